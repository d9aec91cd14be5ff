/*
 * Turns each command of a Direct PDU into a long-address HART frame, hands it to the responder and
 * gathers the replies into one response body. Subscription commands go to the Subscriptions object
 * instead and add no turnaround. Commands run one after another, and the first without a usable
 * reply ends the call with an error status and no body; the effects of those already run remain.
 */
#include "hartsim/direct_pdu.h"

#include <algorithm>
#include <cstring>

#include "core/frame.h"
#include "core/hartip_message.h"
#include "core/hartip_v2.h"

namespace hart::sim {
namespace {

constexpr uint8_t kCommandExtended = 31;
// A command 31 frame carries the extended number before the data.
constexpr size_t kExtendedHead = 2;

}  // namespace

DirectAnswer ServeDirectPdu(FrameResponder& responder, const InstrumentConfig& device,
                            Subscriptions& subscriptions, const uint8_t* body, size_t length,
                            size_t maxBody, uint64_t nowUs) {
  DirectAnswer answer;
  hartip::DirectPdu request;
  if (hartip::ParseDirectRequest(body, length, request) != hartip::DirectCheck::kOk) {
    answer.errorStatus = hartip::kStatusTooFewDataBytes;
    return answer;
  }
  // The mask keeps the id's upper bits out of the byte it shares with the master bit: 0xE5
  // contributes 0x25.
  const uint8_t address[kLongAddressSize] = {
      static_cast<uint8_t>(kPrimaryMasterBit | (device.manufacturerId & 0x3F)), device.deviceType,
      device.deviceId[0], device.deviceId[1], device.deviceId[2]};
  hartip::DirectPdu response;
  for (const hartip::DirectCommand& command : request.commands) {
    hartip::DirectCommand out;
    out.number = command.number;
    if (command.number == hartip::kCommandReadSubscription ||
        command.number == hartip::kCommandWriteSubscription) {
      out.responseCode =
          subscriptions.Serve(command.number, command.data.data(), command.data.size(), out.data);
      response.commands.push_back(std::move(out));
      continue;
    }
    const bool extended = command.number > 0xFF;
    // The frame's data: an extended command's number first.
    uint8_t data[kExtendedHead + 0xFF];
    size_t count = 0;
    if (extended) {
      data[count++] = static_cast<uint8_t>(command.number >> 8);
      data[count++] = static_cast<uint8_t>(command.number);
    }
    // The frame's byte count is one byte, so an extended command has room for 253 bytes of its own
    // data; more is reported as no device reply.
    const bool fits = count + command.data.size() <= 0xFF;
    if (fits && !command.data.empty()) {
      std::memcpy(data + count, command.data.data(), command.data.size());
      count += command.data.size();
    }
    uint8_t frame[hartip::kMaxFrameSize];
    const size_t n =
        !fits ? 0
              : BuildLongRequest(frame, sizeof frame, 0, address,
                                 extended ? kCommandExtended : static_cast<uint8_t>(command.number),
                                 data, static_cast<uint8_t>(count));
    std::vector<uint8_t> reply;
    uint32_t turnaroundUs = 0;
    if (n == 0 || !responder.Answer(frame, n, nowUs, reply, turnaroundUs)) {
      answer.errorStatus = hartip::kStatusNoDeviceReply;
      return answer;
    }
    // The longest pause counts, not the sum: 20 ms and 50 ms give 50 ms.
    answer.turnaroundUs = std::max(answer.turnaroundUs, turnaroundUs);
    // The reply: delimiter, address, command, byte count, response code,
    // device status, data, check byte.
    const size_t head = 1 + kLongAddressSize + 2;
    // The size test comes first so later reads stay inside the reply; a checksum that includes the
    // check byte is 0 for an intact frame.
    if (reply.size() < head + 3 || reply[0] != kLongReplyDelimiter ||
        FrameLengthByCount(reply.data(), reply.size()) != reply.size() ||
        ComputeChecksum(reply.data(), reply.size()) != 0) {
      answer.errorStatus = hartip::kStatusNoDeviceReply;
      return answer;
    }
    out.responseCode = reply[head];
    // Each reply overwrites this, so the status sent is that of the last instrument reply.
    response.deviceStatus = reply[head + 1];
    auto from = reply.begin() + static_cast<long>(head + 2);
    // Leaves out the check byte. With fewer than two data bytes the skip below stops here, leaving
    // the data empty.
    auto to = reply.end() - 1;
    // An extended command's reply repeats its number first.
    if (extended) from += std::min<long>(kExtendedHead, to - from);
    out.data.assign(from, to);
    response.commands.push_back(std::move(out));
  }
  answer.body = hartip::EncodeDirectResponse(response);
  if (answer.body.empty() || answer.body.size() > maxBody) {
    answer.body.clear();
    answer.errorStatus = hartip::kStatusMessageTooLong;
  }
  return answer;
}

}  // namespace hart::sim

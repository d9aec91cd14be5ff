// The HART-IP client's messages to the server itself that version 2 adds:
// Read Audit Log (and, beside it, the subscriptions and Direct PDU). Each
// goes out in the session the transport has, in its version, and its
// answer is judged as every answer is (sequence number, message id,
// header); its body is read with core/hartip_v2.h's checks.
#include <algorithm>

#include "core/frame.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {
namespace {

// A HART command byte stops at 255, so a higher command travels as command 31 with its own 16-bit
// number leading the data, high byte first.
constexpr uint8_t kCommandExtended = 31;

std::string Records(size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

// Sends through Request and turns each outcome into a body or a reason; whyNot is left untouched
// on success. It sets no WatchScope itself, so a public caller such as ReadAuditLog must have one
// in place first for problems to reach that call's watch.
std::optional<std::vector<uint8_t>> HartIpTransport::AskServer(hartip::MessageId id,
                                                               const std::vector<uint8_t>& body,
                                                               TransactWatch& watch,
                                                               std::string& whyNot) {
  if (!EnsureSession(watch)) {
    whyNot = problem_.empty() ? "no session with the server" : problem_;
    return std::nullopt;
  }
  const Answer answer = Request(id, body.data(), body.size(), options_.replyTimeoutMs, watch,
                                KeyStops::kNo, kUdpSends);
  switch (answer.outcome) {
    case Outcome::kAnswer:
      SetProblem("");
      return answer.body;
    case Outcome::kStatus:
      // A refusal is still an answer: the way to the server works, so an earlier problem is
      // cleared although this call fails.
      SetProblem("");
      whyNot = "the server refused it, " + HartIpStatusWords(answer.status);
      // The server no longer knows the session, so ours goes too and the next EnsureSession opens
      // a new one; the empty reason keeps this from becoming a problem.
      if (answer.status == hartip::kStatusNoSession) DropSession("");
      return std::nullopt;
    case Outcome::kTimeout:
      whyNot = "no answer within " + std::to_string(options_.replyTimeoutMs) + " ms (time-out)";
      SetProblem(whyNot);
      return std::nullopt;
    case Outcome::kLost:
      whyNot = problem_.empty() ? "the server closed the session" : problem_;
      return std::nullopt;
    case Outcome::kStopped:
      whyNot = "the program is ending";
      return std::nullopt;
  }
  return std::nullopt;
}

// Collects the log over several requests and gives all or nothing: when a later one fails, the
// records already gathered are discarded with it.
std::optional<hartip::AuditLog> HartIpTransport::ReadAuditLog(TransactWatch& watch,
                                                              std::string& whyNot) {
  WatchScope scope(*this, watch);
  hartip::AuditLog whole;
  // The server answers as many records as fit in one message: the rest are
  // asked for from the first not yet had, until an answer brings none.
  size_t first = 0;
  // An answer with records moves `first` on by at least one, so the loop ends even against a
  // server that never sends an empty one. If the first answer holds 10 records, the second request
  // starts at record 10 and asks for kMaxAuditRecords - 10.
  for (bool firstAnswer = true; first < hartip::kMaxAuditRecords; firstAnswer = false) {
    uint8_t request[hartip::kAuditLogRequestSize];
    hartip::EncodeAuditLogRequest(
        {static_cast<uint8_t>(first), static_cast<uint8_t>(hartip::kMaxAuditRecords - first)},
        request);
    std::string why;
    const auto body =
        AskServer(hartip::MessageId::kReadAuditLog,
                  std::vector<uint8_t>(request, request + sizeof request), watch, why);
    if (!body) {
      whyNot = "Read Audit Log: " + why;
      return std::nullopt;
    }
    hartip::AuditLog part;
    const hartip::AuditCheck check =
        hartip::ParseAuditLogResponse(body->data(), body->size(), part);
    if (check != hartip::AuditCheck::kOk) {
      whyNot =
          std::string("Read Audit Log: the answer does not read: ") + hartip::AuditCheckText(check);
      return std::nullopt;
    }
    if (firstAnswer) {
      whole = part;
      whole.records.clear();
    }
    // Tested after the copy above, so an empty log is still returned with its other fields rather
    // than as a failure.
    if (part.records.empty()) break;
    // Never more than asked for, whatever the answer says.
    const size_t room = hartip::kMaxAuditRecords - first;
    const size_t taken = std::min(part.records.size(), room);
    whole.records.insert(whole.records.end(), part.records.begin(),
                         part.records.begin() + static_cast<long>(taken));
    first += taken;
  }
  whole.firstRecord = 0;
  return whole;
}

void HartIpTransport::TakePublished(const hartip::Header& h, const std::vector<uint8_t>& message,
                                    const NetEndpoint& from) {
  const NetEndpoint local = socket_->Local();
  const uint8_t* body = message.data() + hartip::kHeaderSize;
  // The message must hold at least a whole header: the body's length is found by subtraction and
  // would wrap around on a shorter one.
  const size_t length = message.size() - hartip::kHeaderSize;
  // A published Token-Passing PDU is one burst frame, nothing around it.
  const uint8_t delimiter = length > 0 ? body[0] : 0;
  const bool burst = delimiter == kShortBurstDelimiter || delimiter == kLongBurstDelimiter;
  if (!publishListener_) {
    Record(false, message, from, local, "publish message, not asked for: ignored");
    return;
  }
  if (h.id != hartip::MessageId::kTokenPassingPdu || !burst ||
      CheckLoneFrame(body, length, delimiter) != LoneFrame::kWhole) {
    Record(false, message, from, local,
           "publish message, not one burst frame: ignored (sequence number " +
               std::to_string(h.sequence) + ")");
    return;
  }
  Record(false, message, from, local,
         "publish message " + std::to_string(h.sequence) + ": a burst frame, command " +
             std::to_string(body[1 + AddressSizeOf(delimiter)]));
  // AwaitPublished watches this count to see that a message came, so frames ignored above must not
  // raise it.
  ++published_;
  publishListener_(std::vector<uint8_t>(body, body + length), clock_.NowUs());
}

bool HartIpTransport::Subscribe(const hartip::Subscription& subscription, TransactWatch& watch,
                                std::string& whyNot) {
  WatchScope scope(*this, watch);
  if (!EnsureSession(watch)) {
    whyNot = problem_.empty() ? "no session with the server" : problem_;
    return false;
  }
  // Command 533 in command 31, to the server at polling address 0.
  uint8_t data[2 + hartip::kSubscriptionSize] = {
      static_cast<uint8_t>(hartip::kCommandWriteSubscription >> 8),
      static_cast<uint8_t>(hartip::kCommandWriteSubscription & 0xFF)};
  hartip::EncodeSubscription(subscription, data + 2);
  uint8_t frame[hartip::kMaxFrameSize];
  const size_t n =
      BuildShortRequest(frame, sizeof frame, 0, 0, kCommandExtended, data, sizeof data);
  std::vector<uint8_t> reply;
  if (!ExchangeFrame(std::vector<uint8_t>(frame, frame + n), watch, reply, KeyStops::kNo, false)) {
    whyNot = "no answer to Write Subscription (command 533)";
    if (!problem_.empty()) whyNot += ": " + problem_;
    return false;
  }
  // The reply: delimiter, address, 31, byte count, response code, device
  // status, then 533 and the subscription as the server keeps it.
  const size_t at = 1 + kShortAddressSize;
  // With the one-byte short address `at` is 2, the index of the command byte: the response code is
  // then at 4, 533 at 6 and 7, and the shortest reply taken is 9 bytes, check byte included. The
  // size is tested first, so the later reads stay inside the reply.
  const bool fits = reply.size() >= at + 2 + 2 + 2 + 1 && reply[at] == kCommandExtended &&
                    ComputeChecksum(reply.data(), reply.size()) == 0;
  // 0x0215 is 533, high byte first. This comes before the response code, so a server that answers
  // command 31 without repeating 533 is told apart from one that knows 533 and refuses it.
  if (!fits || reply[at + 4] != 0x02 || reply[at + 5] != 0x15) {
    whyNot = "the server does not take subscriptions (command 533)";
    return false;
  }
  const uint8_t rc = reply[at + 2];
  if (rc != 0) {
    whyNot = "Write Subscription (command 533) refused, response code " + std::to_string(rc);
    return false;
  }
  return true;
}

// Unlike Subscribe this opens no session: a new one would have no subscription, so there would be
// nothing to wait for. The count is taken on entry, so only messages handed over during this call
// end the wait.
bool HartIpTransport::AwaitPublished(uint64_t untilUs, TransactWatch& watch) {
  WatchScope scope(*this, watch);
  const uint64_t before = published_;
  for (;;) {
    if (!SessionOpen() || Ending()) return false;
    // Comes before the deadline test, so a call whose untilUs has already passed still takes what
    // has arrived.
    Drain();
    if (!SessionOpen()) return false;
    const uint64_t nowUs = clock_.NowUs();
    if (nowUs >= untilUs || published_ != before) return true;
    if (nowUs >= IdleDueUs()) ServiceIdle(watch);
    // Sleeps until the earlier of the two moments at most, so a long wait does not run past the
    // next Keep Alive.
    socket_->WaitReadable(std::min(untilUs, IdleDueUs()));
  }
}

// Serves the trace alone: a body that does not read gives no note instead of an error, since
// ReadAuditLog and ExchangeDirect parse their answers themselves. A request for two commands gives
// "Direct PDU: commands 1, 3", an answer to one "Direct PDU: command 3 (response code 0)".
std::string HartIpTransport::MessageNote(bool request, hartip::MessageId id, const uint8_t* body,
                                         size_t length) {
  if (id == hartip::MessageId::kDirectPdu) {
    hartip::DirectPdu pdu;
    const hartip::DirectCheck check = request ? hartip::ParseDirectRequest(body, length, pdu)
                                              : hartip::ParseDirectResponse(body, length, pdu);
    if (check != hartip::DirectCheck::kOk) return "";
    std::string note = "Direct PDU: command";
    note += pdu.commands.size() == 1 ? " " : "s ";
    for (size_t i = 0; i < pdu.commands.size(); ++i) {
      note += (i > 0 ? ", " : "") + std::to_string(pdu.commands[i].number);
      if (!request) note += " (response code " + std::to_string(pdu.commands[i].responseCode) + ")";
    }
    return note;
  }
  if (id == hartip::MessageId::kReadAuditLog) {
    if (request) {
      hartip::AuditLogRequest asked;
      if (!hartip::ParseAuditLogRequest(body, length, asked)) return "";
      return "Read Audit Log: " + Records(asked.count) + " from record " +
             std::to_string(asked.firstRecord);
    }
    hartip::AuditLog log;
    if (hartip::ParseAuditLogResponse(body, length, log) != hartip::AuditCheck::kOk) return "";
    return "Read Audit Log: " + Records(log.records.size()) + " from record " +
           std::to_string(log.firstRecord);
  }
  return "";
}

// The refusal is kept as the number of the session it happened in, so it lapses by itself: a mark
// of 3 stops holding once sessionsOpened_ is 4. With no session open the answer is yes, since the
// next one gets a new number.
bool HartIpTransport::DirectPduMayWork() const {
  return directRefusedIn_ == 0 || directRefusedIn_ != sessionsOpened_ || !SessionOpen();
}

std::optional<hartip::DirectPdu> HartIpTransport::ExchangeDirect(const hartip::DirectPdu& request,
                                                                 TransactWatch& watch,
                                                                 std::string& whyNot) {
  WatchScope scope(*this, watch);
  if (Ending()) {
    whyNot = "the program is ending";
    return std::nullopt;
  }
  if (!EnsureSession(watch)) {
    whyNot = problem_.empty() ? "no session with the server" : problem_;
    return std::nullopt;
  }
  // Asked only once a session is open: EnsureSession may have replaced the one that refused, and
  // the new one has not been tried yet.
  if (!DirectPduMayWork()) {
    whyNot = "the server takes no Direct PDU";
    return std::nullopt;
  }
  const std::vector<uint8_t> body = hartip::EncodeDirectRequest(request);
  // Nothing has been sent yet, so the session is not marked as refusing and a smaller request can
  // still be tried.
  if (body.empty()) {
    whyNot = "the commands do not fit one Direct PDU";
    return std::nullopt;
  }
  const Answer answer = Request(hartip::MessageId::kDirectPdu, body.data(), body.size(),
                                options_.replyTimeoutMs, watch, KeyStops::kYes, kUdpSends);
  hartip::DirectPdu reply;
  switch (answer.outcome) {
    case Outcome::kAnswer: {
      SetProblem("");
      const hartip::DirectCheck check =
          hartip::ParseDirectResponse(answer.body.data(), answer.body.size(), reply);
      if (check != hartip::DirectCheck::kOk) {
        directRefusedIn_ = sessionsOpened_;
        whyNot =
            std::string("the Direct PDU's answer does not read: ") + hartip::DirectCheckText(check);
        return std::nullopt;
      }
      // One answer for each command asked, in their order.
      bool same = reply.commands.size() == request.commands.size();
      // A caller can then match replies to commands by position: 1, 2, 3 answered as 1, 3, 2 or as
      // 1, 2 is turned down whole and marks the session like a refusal.
      for (size_t i = 0; same && i < reply.commands.size(); ++i) {
        same = reply.commands[i].number == request.commands[i].number;
      }
      if (!same) {
        directRefusedIn_ = sessionsOpened_;
        whyNot = "the Direct PDU's answer holds other commands than asked";
        return std::nullopt;
      }
      return reply;
    }
    case Outcome::kStatus:
      SetProblem("");
      directRefusedIn_ = sessionsOpened_;
      whyNot = "the server refused the Direct PDU, " + HartIpStatusWords(answer.status);
      // With the session dropped the mark just set no longer counts, so a Direct PDU can be tried
      // again in the next one.
      if (answer.status == hartip::kStatusNoSession) DropSession("");
      return std::nullopt;
    case Outcome::kTimeout:
      // A server that ignores message ids it does not know stays silent:
      // it is not asked again in this session.
      directRefusedIn_ = sessionsOpened_;
      // Unlike AskServer, this sets no problem: the silence is put down to the Direct PDU, not to
      // the way to the server.
      whyNot = "no answer to the Direct PDU within " + std::to_string(options_.replyTimeoutMs) +
               " ms (time-out)";
      return std::nullopt;
    case Outcome::kLost:
      whyNot = problem_.empty() ? "the server closed the session" : problem_;
      return std::nullopt;
    case Outcome::kStopped:
      whyNot = "stopped";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hart

/*
 * Records line traffic in a pcapng file, with remarks in the packet comments. Sent bytes become a
 * packet at once, while received characters gather in a burst until a verdict, the next send, the
 * end of reception, the size limit or the destructor closes it. Both paths meet in WritePacket,
 * which wraps the frame as a HART-IP message and shifts its time to the wall clock. A verdict has
 * to arrive before its burst is closed otherwise, or it is written as a record of its own with no
 * frame.
 */
#include "trace/frame_trace.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "core/frame.h"

namespace hart::trace {

namespace {

constexpr const char* kInterfaceDescription =
    "HART line, 1200 baud 8O1; each frame shown as a HART-IP pass-through message";

size_t LeadingPreambles(const uint8_t* bytes, size_t count) {
  size_t n = 0;
  while (n < count && bytes[n] == kPreamble) ++n;
  return n;
}

}  // namespace

std::string FrameTrace::Printable(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return text;
}

uint64_t WallClockUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The cast comes before the multiplication so that it is done in 64 bits. Nanoseconds are cut,
  // not rounded: 2 s and 1,999 ns give 2,000,001.
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

std::unique_ptr<FrameTrace> FrameTrace::Create(const std::string& path, TraceSide side,
                                               const std::string& application,
                                               uint64_t epochUsAtClockZero, std::string& whyNot) {
  auto writer = std::make_unique<PcapngWriter>();
  std::string reason;
  if (!writer->Create(path, reason)) {
    whyNot = path + ": " + reason;
    return nullptr;
  }
  auto trace =
      std::make_unique<FrameTrace>(std::move(writer), path, side, application, epochUsAtClockZero);
  // The constructor writes the section header but cannot return an error, so a failure there is
  // picked up here. `writer` has been moved from by now, hence trace->writer_.
  if (trace->Stopped()) {
    whyNot = path + ": " + trace->writer_->Error();
    return nullptr;
  }
  return trace;
}

FrameTrace::FrameTrace(std::unique_ptr<PcapngWriter> writer, std::string fileName, TraceSide side,
                       const std::string& application, uint64_t epochUsAtClockZero)
    : writer_(std::move(writer)),
      fileName_(std::move(fileName)),
      side_(side),
      epochUsAtClockZero_(epochUsAtClockZero) {
  writer_->WriteSectionHeader(Printable(application));
  NoteFailure();
}

FrameTrace::~FrameTrace() {
  // Characters still waiting are written without a verdict; the writer is a member and so still
  // alive here.
  EndBurst(nullptr);
  ReleaseHeld(nullptr);
}

void FrameTrace::OnStop(std::function<void(const std::string& message)> report) {
  onStop_ = std::move(report);
}

void FrameTrace::LineOpened(const std::string& name) {
  if (Stopped()) return;
  interface_ = writer_->WriteInterface(kLinkTypeRawIp, Printable(name), kInterfaceDescription);
  NoteFailure();
}

void FrameTrace::Sent(const uint8_t* bytes, size_t count, uint64_t startUs) {
  // Whatever came in before belongs to the exchange before this one.
  EndBurst(nullptr);
  if (count == 0) return;
  lastUs_ = std::max(lastUs_, startUs);
  const bool fromMaster = side_ == TraceSide::kMaster;
  // A request takes a new sequence number and the reply after it uses the same one. On the
  // instrument's side the number goes up in EndBurst, when a request is found.
  if (fromMaster) ++sequence_;
  // Preambles are counted in the comment and left out of the packet: 5 of them before 9 other
  // bytes give a 9-byte body and "5 preambles".
  const size_t preambles = LeadingPreambles(bytes, count);
  WritePacket(fromMaster, bytes + preambles, count - preambles, startUs,
              std::to_string(preambles) + (preambles == 1 ? " preamble" : " preambles"));
}

void FrameTrace::Received(uint8_t data, uint8_t status, uint64_t arrivalUs) {
  // A full burst is written first, so this character opens a new one with its own start time.
  if (burst_.size() >= kMaxBurstCharacters) EndBurst(nullptr);
  if (burst_.empty()) burstStartUs_ = arrivalUs;
  lastUs_ = std::max(lastUs_, arrivalUs);
  burst_.push_back(TracedChar{data, status});
}

void FrameTrace::ReceiveEnded() { EndBurst(nullptr); }

void FrameTrace::ReplyJudged(const FrameVerdict& verdict) {
  if (holding_) {
    ReleaseHeld(&verdict);
    return;
  }
  if (netInterface_ >= 0) return;  // a verdict on a HART-IP reply already written
  if (!burst_.empty()) {
    EndBurst(&verdict);
    return;
  }
  // A verdict on nothing at all (no reply came): a record with no frame.
  WritePacket(side_ != TraceSide::kMaster, nullptr, 0, lastUs_,
              "nothing received; " + VerdictText(verdict));
}

void FrameTrace::EndBurst(const FrameVerdict* verdict) {
  if (burst_.empty()) return;
  std::vector<TracedChar> burst;
  // The swap leaves burst_ empty, so closing the burst again does nothing.
  burst.swap(burst_);
  const bool requests = side_ == TraceSide::kInstrument;
  const FrameSpan span = LocateFrame(burst, requests);
  if (requests && span.found) ++sequence_;
  std::vector<uint8_t> frame;
  if (span.found) {
    for (size_t i = span.delimiter; i < span.end; ++i) frame.push_back(burst[i].data);
  }
  WritePacket(requests, frame.data(), frame.size(), burstStartUs_,
              DescribeReceived(burst, span, verdict));
}

void FrameTrace::WritePacket(bool fromMaster, const uint8_t* body, size_t length, uint64_t atUs,
                             const std::string& comment) {
  if (Stopped()) return;
  // A packet has to refer to an interface, so one with a default name is written if LineOpened has
  // not supplied it.
  if (interface_ < 0) {
    interface_ = writer_->WriteInterface(kLinkTypeRawIp, "HART line", kInterfaceDescription);
    if (interface_ < 0) return NoteFailure();
  }
  const std::vector<uint8_t> packet = HartIpPacket(
      fromMaster, fromMaster ? kHartIpRequest : kHartIpResponse, sequence_, ++ipId_, body, length);
  writer_->WritePacket(static_cast<uint32_t>(interface_), epochUsAtClockZero_ + atUs, packet.data(),
                       packet.size(), Printable(comment));
  NoteFailure();
}

void FrameTrace::NoteFailure() {
  // Just the first failure is kept and reported. One in the constructor comes before OnStop can
  // set a callback, so Create passes it on through `whyNot`.
  if (!writer_->Failed() || !stopMessage_.empty()) return;
  stopMessage_ = "trace " + Printable(fileName_) + " stopped: " + writer_->Error() +
                 " (it holds the traffic up to then)";
  if (onStop_) onStop_(stopMessage_);
}

}  // namespace hart::trace

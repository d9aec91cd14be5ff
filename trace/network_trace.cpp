// The HART-IP side of the frame trace: messages as they went between the
// master and the server, on the real addresses and ports.
#include <algorithm>

#include "core/hartip_message.h"
#include "trace/frame_trace.h"
#include "trace/hart_ip.h"

namespace hart::trace {

namespace {

constexpr const char* kNetDescription =
    "HART-IP messages as they went between the master and the server";
// The TCP sequence numbers the trace starts each connection at, each way;
// only their differences mean anything.
constexpr uint32_t kLocalFirstSequence = 1000;
constexpr uint32_t kRemoteFirstSequence = 5000;

// A Token-Passing PDU response: the reply whose verdict the checker gives.
bool IsPduReply(const uint8_t* bytes, size_t count) {
  hartip::Header h;
  return hartip::ParseHeader(bytes, count, h) == hartip::HeaderCheck::kOk &&
         h.type == hartip::MessageType::kResponse && h.id == hartip::MessageId::kTokenPassingPdu;
}

}  // namespace

bool FrameTrace::NetInterface(const NetEndpoint& remote, bool udp) {
  if (Stopped()) return false;
  if (netInterface_ >= 0) return true;
  const std::string name = "HART-IP " + remote.Text() + (udp ? " (UDP)" : " (TCP)");
  netInterface_ = writer_->WriteInterface(kLinkTypeRawIp, Printable(name), kNetDescription);
  NoteFailure();
  return netInterface_ >= 0;
}

void FrameTrace::WriteSegment(const Segment& s) {
  if (!NetInterface(s.sent ? s.to : s.from, s.udp)) return;
  lastUs_ = std::max(lastUs_, s.atUs);
  TcpSegment tcp;
  if (!s.udp) {
    uint32_t& own = s.sent ? localNext_ : remoteNext_;
    tcp.sequence = own;
    tcp.acknowledgement = s.sent ? remoteNext_ : localNext_;
    tcp.flags = s.tcpFlags;
    // SYN and FIN count as one byte of the stream, as data do.
    own += static_cast<uint32_t>(s.bytes.size()) + ((s.tcpFlags & (kTcpSyn | kTcpFin)) ? 1 : 0);
  }
  const std::vector<uint8_t> packet =
      IpPacket(s.from, s.to, s.udp ? nullptr : &tcp, ++ipId_, s.bytes.data(), s.bytes.size());
  writer_->WritePacket(static_cast<uint32_t>(netInterface_), epochUsAtClockZero_ + s.atUs,
                       packet.data(), packet.size(), Printable(s.comment));
  NoteFailure();
}

void FrameTrace::ReleaseHeld(const FrameVerdict* verdict) {
  if (!holding_) return;
  holding_ = false;
  if (verdict != nullptr) {
    held_.comment = held_.comment.empty() ? VerdictText(*verdict)
                                          : held_.comment + "; " + VerdictText(*verdict);
  }
  WriteSegment(held_);
}

void FrameTrace::ChannelOpened(bool udp, const NetEndpoint& local, const NetEndpoint& remote,
                               uint64_t atUs) {
  EndBurst(nullptr);
  ReleaseHeld(nullptr);
  if (udp) {
    NetInterface(remote, udp);
    return;
  }
  // The handshake, so that a reader sees the connection from its start.
  localNext_ = kLocalFirstSequence;
  remoteNext_ = kRemoteFirstSequence;
  WriteSegment(Segment{false, true, local, remote, {}, kTcpSyn, atUs, "connection opened"});
  WriteSegment(Segment{false, false, remote, local, {}, kTcpSyn | kTcpAck, atUs, ""});
  WriteSegment(Segment{false, true, local, remote, {}, kTcpAck, atUs, ""});
}

void FrameTrace::ChannelClosed(bool udp, const NetEndpoint& local, const NetEndpoint& remote,
                               uint64_t atUs, const std::string& why) {
  ReleaseHeld(nullptr);
  if (udp) return;
  // The side that ended it: the client, unless it says why it was ended.
  const bool byClient = why.empty();
  WriteSegment(Segment{false,
                       byClient,
                       byClient ? local : remote,
                       byClient ? remote : local,
                       {},
                       kTcpFin | kTcpAck,
                       atUs,
                       byClient ? "connection closed" : "connection ended: " + why});
}

void FrameTrace::Message(bool udp, bool sent, const NetEndpoint& from, const NetEndpoint& to,
                         const uint8_t* bytes, size_t count, uint64_t atUs,
                         const std::string& note) {
  EndBurst(nullptr);
  ReleaseHeld(nullptr);
  Segment s{udp,
            sent,
            from,
            to,
            std::vector<uint8_t>(bytes, bytes + count),
            static_cast<uint8_t>(kTcpPush | kTcpAck),
            atUs,
            note};
  // A reply taken as it is waits for the checker's verdict.
  if (!sent && note.empty() && IsPduReply(bytes, count)) {
    held_ = std::move(s);
    holding_ = true;
    return;
  }
  WriteSegment(s);
}

}  // namespace hart::trace

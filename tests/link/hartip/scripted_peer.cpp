/*
 * Runs a HART-IP server inside the test's own thread, with no real network and no real waiting.
 * The client's Send passes its bytes straight to Hear, which cuts them into messages, records them
 * and has Answer build replies; Push queues those by due time, and the client's Receive takes them
 * once the virtual clock gets there. WaitReadable is what moves that clock. The queue and the
 * closed and UDP flags live in the peer, and dialer and sockets hold plain references to it, so
 * peer and clock must outlive both. Opening a new connection empties the queue.
 */
#include "tests/link/hartip/scripted_peer.h"

#include <algorithm>

namespace hart::testing {

using hartip::Header;
using hartip::MessageId;
using hartip::MessageType;

std::vector<uint8_t> Message(MessageType type, MessageId id, uint16_t sequence, uint8_t status,
                             const std::vector<uint8_t>& body) {
  Header h;
  h.type = type;
  h.id = id;
  h.sequence = sequence;
  h.status = status;
  return hartip::EncodeMessage(h, body.data(), body.size());
}

namespace {

NetEndpoint Loopback(uint16_t port, uint8_t last = 1) {
  NetEndpoint e;
  e.address[0] = 127;
  e.address[3] = last;
  e.port = port;
  return e;
}

class PeerSocket final : public NetSocket {
 public:
  PeerSocket(ScriptedPeer& peer, VirtualClock& clock, bool udp)
      : peer_(peer), clock_(clock), udp_(udp), to_(Loopback(ScriptedPeer::kServerPort)) {}

  bool Udp() const override { return udp_; }
  NetEndpoint Local() const override { return Loopback(50000); }
  NetEndpoint Peer() const override { return to_; }
  // Takes effect at once: later sends report the new port as `toPort` in `heard`, and messages
  // with `fromPort` 0 appear to come from it.
  bool Redirect(const NetEndpoint& peer, std::string&) override {
    to_ = peer;
    return true;
  }
  bool Send(const uint8_t* bytes, size_t count, std::string& whyNot) override {
    if (peer_.closed) {
      whyNot = "the server dropped the connection";
      return false;
    }
    // The whole answer is built and queued before Send returns, so a reply with no delay can be
    // received right away.
    peer_.Hear(bytes, count, to_.port);
    return true;
  }
  Got Receive(std::vector<uint8_t>& out, size_t max, NetEndpoint& from, std::string&) override {
    // Looking at the front is enough, since Push keeps the queue sorted by due time.
    if (!peer_.toClient.empty() && peer_.toClient.front().dueUs <= clock_.NowUs()) {
      // Copied out, because pop_front destroys the entry.
      const ScriptedPeer::Outgoing m = peer_.toClient.front().message;
      peer_.toClient.pop_front();
      out.assign(m.bytes.begin(),
                 m.bytes.begin() + static_cast<long>(std::min(max, m.bytes.size())));
      from = m.fromLastAddressByte != 0
                 ? Loopback(m.fromPort ? m.fromPort : to_.port, m.fromLastAddressByte)
                 : Loopback(m.fromPort ? m.fromPort : to_.port);
      return Got::kData;
    }
    // A TCP close shows only when the queue is empty, so a message still waiting for its time is
    // delivered first. UDP has no close to report and just stays silent.
    if (peer_.closed && peer_.toClient.empty()) return udp_ ? Got::kNothing : Got::kClosed;
    return Got::kNothing;
  }
  void WaitReadable(uint64_t deadlineUs) override {
    // Receive will report the close at once, so no virtual time may pass here.
    if (peer_.closed && peer_.toClient.empty() && !udp_) return;
    uint64_t wakeUs = deadlineUs;
    // Wakes for the first message due or the deadline, whichever is earlier: with a reply due at
    // 20'000 and a deadline of 50'000 the clock stops at 20'000.
    if (!peer_.toClient.empty()) wakeUs = std::min(wakeUs, peer_.toClient.front().dueUs);
    clock_.SleepUntilUs(wakeUs);
  }

 private:
  ScriptedPeer& peer_;
  VirtualClock& clock_;
  bool udp_;
  NetEndpoint to_;
};

class PeerDialer final : public NetDialer {
 public:
  PeerDialer(ScriptedPeer& peer, VirtualClock& clock) : peer_(peer), clock_(clock) {}
  std::unique_ptr<NetSocket> Open(const std::string&, uint16_t, bool udp, uint64_t,
                                  std::string& whyNot) override {
    // Checked before any state changes, so a refused attempt is not counted in `opened`.
    if (!peer_.refuseOpen.empty()) {
      whyNot = peer_.refuseOpen;
      return nullptr;
    }
    ++peer_.opened;
    peer_.udp = udp;
    peer_.closed = false;
    peer_.toClient.clear();
    return std::make_unique<PeerSocket>(peer_, clock_, udp);
  }

 private:
  ScriptedPeer& peer_;
  VirtualClock& clock_;
};

}  // namespace

std::unique_ptr<NetDialer> ScriptedPeer::Dialer() {
  return std::make_unique<PeerDialer>(*this, clock_);
}

void ScriptedPeer::Push(Outgoing message) {
  // The due time is fixed at the moment of the push and read before `message` is moved from.
  const uint64_t dueUs = clock_.NowUs() + message.delayUs;
  toClient.push_back(Pending{std::move(message), dueUs});
  // A message with a shorter delay overtakes one pushed earlier: delays of 20'000 and then 0
  // arrive in reverse. The sort is stable, so messages due at the same time keep the order they
  // were pushed in.
  std::stable_sort(toClient.begin(), toClient.end(),
                   [](const Pending& a, const Pending& b) { return a.dueUs < b.dueUs; });
}

void ScriptedPeer::CloseConnection() { closed = true; }

void ScriptedPeer::Hear(const uint8_t* bytes, size_t count, uint16_t toPort) {
  std::vector<std::vector<uint8_t>> messages;
  // A datagram is one message as it stands. Stream bytes may hold part of a message or several, so
  // the framer keeps what is incomplete until the next call.
  if (udp) {
    messages.emplace_back(bytes, bytes + count);
  } else {
    framer_.Feed(bytes, count);
    std::vector<uint8_t> m;
    while (framer_.Next(m) == hartip::StreamFramer::Result::kMessage) messages.push_back(m);
  }
  for (const std::vector<uint8_t>& m : messages) {
    Header h;
    // A message whose header does not parse is neither recorded in `heard` nor answered.
    if (hartip::ParseHeader(m.data(), m.size(), h) != hartip::HeaderCheck::kOk) continue;
    std::vector<uint8_t> body(m.begin() + hartip::kHeaderSize, m.end());
    // Recorded before it is answered, so a responder or meddler that looks at `heard` finds the
    // current request at its end.
    heard.push_back(Heard{h, body, toPort, clock_.NowUs()});
    Answer(h, body);
  }
}

void ScriptedPeer::Answer(const Header& request, const std::vector<uint8_t>& body) {
  Outgoing answer;
  switch (request.id) {
    case MessageId::kSessionInitiate: {
      hartip::SessionInitiate asked;
      hartip::ParseSessionInitiate(body.data(), body.size(), asked);
      hartip::SessionInitiate given = asked;
      // The answer repeats what the client asked for, except the timer: asked for 60'000 with
      // `timerGivenMs` at 5'000, the client is given 5'000.
      if (timerGivenMs != 0) given.inactivityTimerMs = timerGivenMs;
      uint8_t b[hartip::kSessionInitiateBodySize];
      hartip::EncodeSessionInitiate(given, b);
      answer.bytes = Message(MessageType::kResponse, request.id, request.sequence, initiateStatus,
                             std::vector<uint8_t>(b, b + sizeof b));
      if (udp) answer.fromPort = udpSessionPort;
      break;
    }
    case MessageId::kSessionClose:
    case MessageId::kKeepAlive:
      answer.bytes = Message(MessageType::kResponse, request.id, request.sequence, 0, {});
      break;
    case MessageId::kTokenPassingPdu: {
      const std::vector<uint8_t> reply = responder ? responder(body) : std::vector<uint8_t>{};
      // An empty reply, or no responder set at all, becomes an error message sent without delay; a
      // real reply waits for `turnaroundUs`.
      answer.bytes = reply.empty()
                         ? Message(MessageType::kError, request.id, request.sequence,
                                   hartip::kStatusNoDeviceReply, {})
                         : Message(MessageType::kResponse, request.id, request.sequence, 0, reply);
      answer.delayUs = reply.empty() ? 0 : turnaroundUs;
      break;
    }
    default:
      answer.bytes = Message(MessageType::kNak, request.id, request.sequence,
                             hartip::kStatusNotImplemented, {});
      break;
  }
  // With `udpSessionPort` set to 0 the port stays 0, and answers come from whatever port the
  // client sends to.
  if (udp && answer.fromPort == 0 && request.id != MessageId::kSessionInitiate) {
    answer.fromPort = udpSessionPort;
  }
  // The meddler runs last, when port and delay are already filled in, so it can change those as
  // well as the bytes.
  std::vector<Outgoing> out = meddle ? meddle(request, answer) : std::vector<Outgoing>{answer};
  for (Outgoing& o : out) Push(std::move(o));
}

}  // namespace hart::testing

// A frame trace: everything one side of the HART line sent and received, as
// a pcapng file that Wireshark and tshark decode with their HART-IP
// dissector (see trace/hart_ip.h for the packets, trace/pcapng_writer.h for
// the file). Over HART-IP it records the messages as they really went,
// between the real endpoints, over TCP or UDP (trace/network_trace.cpp).
//
// The trace is a LineObserver. What was sent becomes one packet; what was
// received is gathered until the receiver ends the burst or judges it, and
// then becomes one packet: the frame found in it, the part of a frame cut
// short, or no body at all when no frame was found, so that nothing that
// came over the line is missing. The packet's comment tells the rest.
//
// Times are the Clock's microseconds; `epochUsAtClockZero` (the wall-clock
// time at which the Clock read 0) turns them into the file's times.
//
// When the file cannot be written any more (the disk is full) the trace
// stops: it reports once, through the stop handler, and from then on does
// nothing, so the program's own work goes on as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "trace/hart_ip.h"
#include "trace/pcapng_writer.h"

namespace hart::trace {

enum class TraceSide {
  kMaster,      // sends requests, receives replies (hartmenu, tagprobe)
  kInstrument,  // receives requests, sends replies (hartsim)
};

class FrameTrace final : public LineObserver, public MessageObserver {
 public:
  // Creates or replaces the file at `path` and writes its section header,
  // which names `application` ("tagprobe 4.3"). Null, with the reason in
  // `whyNot`, when the file cannot be created.
  static std::unique_ptr<FrameTrace> Create(const std::string& path, TraceSide side,
                                            const std::string& application,
                                            uint64_t epochUsAtClockZero, std::string& whyNot);
  // A trace into a writer whose file is open (and empty, or ends with whole
  // blocks); `fileName` names it in the stop message.
  FrameTrace(std::unique_ptr<PcapngWriter> writer, std::string fileName, TraceSide side,
             const std::string& application, uint64_t epochUsAtClockZero);
  // Writes the burst still being gathered.
  ~FrameTrace() override;

  // Called once, with a message naming the file and the reason, when the
  // trace stops because the file cannot be written.
  void OnStop(std::function<void(const std::string& message)> report);
  bool Stopped() const { return writer_->Failed(); }
  // The message the stop handler got ("" while the trace runs).
  const std::string& StopMessage() const { return stopMessage_; }

  // LineObserver
  void LineOpened(const std::string& name) override;
  void Sent(const uint8_t* bytes, size_t count, uint64_t startUs) override;
  void Received(uint8_t data, uint8_t status, uint64_t arrivalUs) override;
  void ReceiveEnded() override;
  // A checker's verdict, on the line's burst or on the HART-IP reply held
  // for it.
  void ReplyJudged(const FrameVerdict& verdict) override;

  // MessageObserver. A TCP connection is shown with its handshake and its
  // end; each message is one segment (or datagram) with its note as the
  // comment; a Token-Passing reply waits for the checker's verdict, which
  // joins its comment.
  void ChannelOpened(bool udp, const NetEndpoint& local, const NetEndpoint& remote,
                     uint64_t atUs) override;
  void ChannelClosed(bool udp, const NetEndpoint& local, const NetEndpoint& remote, uint64_t atUs,
                     const std::string& why) override;
  void Message(bool udp, bool sent, const NetEndpoint& from, const NetEndpoint& to,
               const uint8_t* bytes, size_t count, uint64_t atUs, const std::string& note) override;

  // A burst longer than this is written and a new one begun (a line that
  // never falls quiet must not grow the trace's memory).
  static constexpr size_t kMaxBurstCharacters = 1024;

 private:
  // What goes into the file's names and comments: printable ASCII only.
  // Bytes from the line are already hexadecimal; this also keeps a device
  // name from carrying terminal escapes into someone's Wireshark or shell.
  static std::string Printable(std::string text);

  void EndBurst(const FrameVerdict* verdict);
  void WritePacket(bool fromMaster, const uint8_t* body, size_t length, uint64_t atUs,
                   const std::string& comment);
  void NoteFailure();

  // HART-IP: the connection as the trace shows it, and the reply that waits
  // for its verdict.
  struct Segment {
    bool udp = false;
    bool sent = false;
    NetEndpoint from, to;
    std::vector<uint8_t> bytes;
    uint8_t tcpFlags = 0;
    uint64_t atUs = 0;
    std::string comment;
  };
  void WriteSegment(const Segment& segment);
  void ReleaseHeld(const FrameVerdict* verdict);
  bool NetInterface(const NetEndpoint& remote, bool udp);
  int netInterface_ = -1;
  uint32_t localNext_ = 0;  // TCP sequence numbers, each way
  uint32_t remoteNext_ = 0;
  bool holding_ = false;
  Segment held_;

  std::unique_ptr<PcapngWriter> writer_;
  std::string fileName_;
  TraceSide side_;
  uint64_t epochUsAtClockZero_;
  int interface_ = -1;
  uint16_t sequence_ = 0;  // of the last request
  uint16_t ipId_ = 0;
  std::vector<TracedChar> burst_;
  uint64_t burstStartUs_ = 0;
  uint64_t lastUs_ = 0;  // the latest time reported
  std::function<void(const std::string&)> onStop_;
  std::string stopMessage_;
};

// Microseconds since 1970 now, for epochUsAtClockZero (subtract the Clock's
// reading taken at the same moment).
uint64_t WallClockUs();

}  // namespace hart::trace

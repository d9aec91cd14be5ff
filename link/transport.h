// The seam between the master and whatever carries its frames: one
// transaction, "send this request frame, give back what came back and how".
//
// The attempt loop of the command exchange, the reply checks and the search
// sit above it and are the same whatever is below: the modem line (each
// request keyed on RTS, the reply gathered in the tick windows), HART-IP
// (the frame in a message, its reply in another), or a channel of an I/O
// system (the frame wrapped in command 77 to it). Each transport owns its
// line: its port or socket, its buffers and its timing. It hands back what
// came back as the line delivers it, so one set of checks judges every
// reply: the characters, their error flags, and the LinkResult that says
// how it went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/line/modem_port.h"
#include "link/line/transact.h"

namespace hart {

struct FrameVerdict;
class HartIpTransport;

// What a transport may ask of its caller while it waits. The link draws
// nothing: what it has to say goes through here.
class TransactWatch {
 public:
  virtual ~TransactWatch() = default;
  // A key press is waiting (it is not taken). A transport that waits longer
  // than the line's tick windows ends its wait early when one is, so that a
  // key still stops a waiting exchange.
  virtual bool KeyWaiting() = 0;
  // The way to the instruments failed, in words for the user ("connection
  // refused", "session refused: all sessions in use"); "" once it works
  // again.
  virtual void LinkProblem(const std::string& /*problem*/) {}
  // The security of the session just opened, for the status row: "TLS
  // 1.3, TLS_AES_128_GCM_SHA256"; "" for a session in the clear.
  virtual void LinkSecurity(const std::string& /*security*/) {}
  // What the user must hear of at once though the way works: a session
  // that fell back to HART-IP version 1, in the clear. A program says it on
  // standard error (a screen on its status row).
  virtual void LinkWarning(const std::string& /*warning*/) {}
};

// What one transaction brought back: how it went, and the characters taken,
// data bytes and error flags from index 0. They lie in the transport's own
// receive buffers and stay there until its next transaction.
struct Received {
  LinkResult link = kLinkNoReply;
  const uint8_t* data = nullptr;
  const uint8_t* status = nullptr;

  // The characters to look at: none after no reply or a busy line.
  size_t Characters() const { return LinkNoUsableReply(link) ? 0 : LinkCharacters(link); }
};

// A modem under a transport whose control lines the program may drive
// itself: DTR powers it, RTS keys it, and both light its lamps; a listener
// that never keys hears the line through its port.
class ModemLines {
 public:
  // The port the modem is on (the no-port value when it could not be
  // opened).
  virtual ModemPort& Port() = 0;

 protected:
  ~ModemLines() = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // One transaction: the request frame[0 .. frameLength-1], preambles first,
  // as the line sends it. The result says how many characters came back, or
  // that nothing usable came (no reply, line busy).
  virtual Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) = 0;

  // A reply checker's verdict on what the last transaction handed back, for
  // a record of the traffic (the trace). Every checker calls it once per
  // reply it judges.
  virtual void ReplyJudged(const FrameVerdict& verdict) = 0;

  // The modem whose control lines (and so its lamps) the program may drive,
  // when there is one under this transport; null where there is none
  // (HART-IP, a channel of an I/O system).
  virtual ModemLines* Lines() { return nullptr; }

  // The HART-IP client under this transport, when there is one, for the
  // messages addressed to the server itself (its audit log, subscriptions
  // to published bursts); null for a modem line.
  virtual HartIpTransport* HartIp() { return nullptr; }

  // Opens the way to the instruments before the first transaction (HART-IP:
  // a session), so that the user learns at once whether it works. False
  // when it cannot (the watch was told why); each transaction tries again.
  virtual bool Connect(TransactWatch& /*watch*/) { return true; }

  // Ends the way to the instruments at the end of the program.
  virtual void Close() = 0;

  // Work to do while the master is idle between transactions (HART-IP
  // keeps its session alive): the Clock time it is next due, kNeverDue when
  // there is none, and the work itself, which never waits long.
  static constexpr uint64_t kNeverDue = UINT64_MAX;
  virtual uint64_t IdleDueUs() const { return kNeverDue; }
  virtual void ServiceIdle(TransactWatch& /*watch*/) {}
};

// The modem line: the request keyed on RTS on its port, the reply gathered
// in the tick windows of one build (Transact, link/line/transact.h).
class ModemLineTransport final : public Transport, public ModemLines {
 public:
  // `timing` and `clock` must outlive the transport.
  ModemLineTransport(ModemPort port, const TransactTiming& timing, Clock& clock);

  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override;
  void ReplyJudged(const FrameVerdict& verdict) override;
  ModemLines* Lines() override { return this; }
  // The modem lines go off and the port is given back.
  void Close() override;

  ModemPort& Port() override { return line_.port; }
  const TransactTiming& Timing() const { return timing_; }
  // The port and buffers as the last transaction left them.
  const ModemLine& Line() const { return line_; }

 private:
  ModemLine line_;
  const TransactTiming& timing_;
  Clock& clock_;
};

// Receive buffers of a transport that takes whole reply frames (HART-IP, a
// channel of an I/O system), and the reply handed up in them as the line
// delivers one: two preambles first, no line errors. What does not fit is
// cut, and so is a frame known to be cut (`cut`); the result says so.
struct FrameBuffers {
  uint8_t rxData[kFrameBufferBytes] = {};
  uint8_t rxStatus[kFrameBufferBytes] = {};

  Received Deliver(const uint8_t* frame, size_t length, bool cut = false);
};

// A modem line on `port` as every program starts it: the receive FIFO set
// to raise its interrupt for every byte where the UART has one, DTR on
// (it powers the modem), RTS off (the modem listens).
std::unique_ptr<ModemLineTransport> StartModemLine(ModemPort port, const TransactTiming& timing,
                                                   Clock& clock);

}  // namespace hart

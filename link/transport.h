// The seam between the master and whatever carries its frames: one
// transaction, "send this request frame, give back what came back and how".
//
// The attempt loop of the command exchange, the reply checks and the search
// sit above it and are the same whatever is below: the modem line (each
// request keyed on RTS, the reply gathered in the tick windows) or HART-IP
// (the frame in a message, its reply in another). A transport hands back
// what came back as the line delivers it, so one set of checks judges every
// reply: the characters in session.rxData, their error flags in rxStatus,
// and the LinkResult that says how it went.
#pragma once

#include <cstdint>
#include <string>

#include "link/master_session.h"
#include "link/transact.h"

namespace hart {

struct FrameVerdict;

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
};

class Transport {
 public:
  virtual ~Transport() = default;

  // One transaction. The request is in session.txFrame[0 .. frameLength-1],
  // preambles first, as the line sends it. What came back is left in
  // session.rxData / rxStatus from index 0, and the result says how many
  // characters that is, or that nothing usable came (no reply, line busy).
  virtual LinkResult Transact(MasterSession& session, uint8_t frameLength,
                              TransactWatch& watch) = 0;

  // A reply checker's verdict on what the last transaction handed back, for
  // a record of the traffic (the trace). Every checker calls it once per
  // reply it judges.
  virtual void ReplyJudged(MasterSession& session, const FrameVerdict& verdict) = 0;

  // True when there is a modem under this transport whose control lines
  // (and so its lamps) the master drives: session.port is then that modem.
  virtual bool HasModemLines() const = 0;

  // Opens the way to the instruments before the first transaction (HART-IP:
  // a session), so that the user learns at once whether it works. False
  // when it cannot (the watch was told why); each transaction tries again.
  virtual bool Connect(TransactWatch& /*watch*/) { return true; }

  // Ends the way to the instruments at the end of the program.
  virtual void Close(MasterSession& session) = 0;

  // Work to do while the master is idle between transactions (HART-IP
  // keeps its session alive): the Clock time it is next due, kNeverDue when
  // there is none, and the work itself, which never waits long.
  static constexpr uint64_t kNeverDue = UINT64_MAX;
  virtual uint64_t IdleDueUs() const { return kNeverDue; }
  virtual void ServiceIdle(TransactWatch& /*watch*/) {}
};

// The modem line: the request keyed on RTS on session.port, the reply
// gathered in the tick windows of one build (Transact, link/transact.h).
class ModemLineTransport final : public Transport {
 public:
  // `clock` must outlive the transport.
  ModemLineTransport(const TransactTiming& timing, Clock& clock) : timing_(timing), clock_(clock) {}

  LinkResult Transact(MasterSession& session, uint8_t frameLength, TransactWatch& watch) override;
  void ReplyJudged(MasterSession& session, const FrameVerdict& verdict) override;
  bool HasModemLines() const override { return true; }
  // The modem lines go off and the port is given back.
  void Close(MasterSession& session) override;

  const TransactTiming& Timing() const { return timing_; }

 private:
  const TransactTiming& timing_;
  Clock& clock_;
};

}  // namespace hart

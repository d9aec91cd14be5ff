// A port opened: the transport that reaches its instruments (the link's
// factory makes it from a port name), under the name the user gave it, the
// clock and loop its waits go through, and where what its link warns of is
// said: the program that opened it says that in its own words.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "link/transport.h"

namespace hart {
class Clock;
class FiberLoop;
}  // namespace hart

namespace hart::reading {

class OpenPort {
 public:
  // `transport` reaches the instruments of the port named `name`; its waits
  // are measured on `clock`.
  OpenPort(std::string name, Clock& clock, std::unique_ptr<Transport> transport)
      : name_(std::move(name)), clock_(clock), transport_(std::move(transport)) {}
  ~OpenPort();
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

  // The port as the user named it ("/dev/ttyUSB0", "sim").
  const std::string& Name() const { return name_; }
  Clock& TimeOf() { return clock_; }
  Transport& Carrier() { return *transport_; }
  // The modem lines when the frames go over a modem line (serial or the
  // simulated loop), for a listener; null otherwise.
  ModemLines* Line() { return transport_ ? transport_->Lines() : nullptr; }

  // The loop this port's waits go through, when they do (its clock is then
  // the loop's): a watch runs the ports as flows of that loop, together in
  // one thread. Null: the port waits on a clock of its own.
  void RunOn(FiberLoop* loop) { loop_ = loop; }
  // The same, for a loop the port keeps alive: its clock is the port's.
  void RunOn(std::shared_ptr<FiberLoop> loop) {
    loop_ = loop.get();
    keptLoop_ = std::move(loop);
  }
  FiberLoop* Loop() const { return loop_; }
  // Gives the port back (the modem lines go off); also done on destruction.
  void Close();

  // Where a warning about the way to the instruments goes (a session that
  // fell back to the clear), as one line without its end: the port's name,
  // ": ", the warning. The program that opened the port says it, under its
  // own name or in its own log; until one is given, the line goes to
  // standard error as it stands.
  using Warnings = std::function<void(const std::string& line)>;
  void SayWarningsTo(Warnings warnings) { warnings_ = std::move(warnings); }
  void Warn(const std::string& warning) const;

 private:
  // Destroyed last: the transport waits on its clock until it is closed.
  std::shared_ptr<FiberLoop> keptLoop_;
  std::string name_;
  Clock& clock_;
  std::unique_ptr<Transport> transport_;
  FiberLoop* loop_ = nullptr;
  bool closed_ = false;
  Warnings warnings_;
};

}  // namespace hart::reading

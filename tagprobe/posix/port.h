// The tag reader's port and console on a POSIX system (its pauses are the
// platform clock's).
//
// The port is taken with the lock the master takes (platform/serial_line.h),
// every setting of the raw line is made whatever an earlier program left,
// and the settings found are put back when it is closed. The line
// discipline is asked to mark characters received with a parity or framing
// error (PARMRK), so each byte read comes with its line error bits.
#pragma once

#include <termios.h>

#include <string>

#include "platform/marked_bytes.h"
#include "tagprobe/probe_port.h"

namespace hart {

// "COMn" names the n-th serial port, /dev/ttyS(n-1); any other name is a
// device path used as it stands.
std::string ProbeDevicePath(const std::string& name);

class PosixProbePort final : public ProbePort {
 public:
  ~PosixProbePort() override;
  bool Open(const std::string& name) override;
  void Purge() override;
  void PurgeInput() override;
  bool SetLine() override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  size_t QueuedBytes() override;
  size_t Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) override;
  void Write(const uint8_t* bytes, size_t count) override;
  void Close() override;
  std::string WhyNot() const override { return whyNot_; }

 private:
  void ChangeModemLine(int line, bool on);
  int fd_ = -1;
  std::string path_;
  termios found_{};  // the port's settings when opened, put back on close
  std::string whyNot_;
  MarkedByteDecoder decoder_;
};

// For the fatal-signal hooks (platform/signals.h): switches RTS and DTR off,
// puts the settings found back and gives up exclusive use of the port that
// is open, as Close does, so the modem stops sending and the next program
// can open the port. Async-signal-safe (ioctl and tcsetattr only); the
// descriptor and its flock are left to the exit.
void ReleaseProbePortOnSignal();

class StdioProbeConsole final : public ProbeConsole {
 public:
  void Print(const std::string& text) override;
  void PrintError(const std::string& text) override;
  void ReadCharacter() override;
  std::string Failure() const override { return failure_; }

 private:
  std::string failure_;
};

}  // namespace hart

// The tag reader's port, clock and console on a POSIX system.
#pragma once

#include <string>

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
  bool SetLine() override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  size_t QueuedBytes() override;
  size_t Read(uint8_t* buffer, size_t count) override;
  void Write(const uint8_t* bytes, size_t count) override;
  void Close() override;

 private:
  void ChangeModemLine(int line, bool on);
  int fd_ = -1;
};

class PosixProbeSleeper final : public ProbeSleeper {
 public:
  void SleepMs(uint32_t pauseMs) override;
};

class StdioProbeConsole final : public ProbeConsole {
 public:
  void Print(const std::string& text) override;
  void ReadCharacter() override;
};

}  // namespace hart

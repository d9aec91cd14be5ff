// A pcapng capture file, written block by block as it goes.
//
// Every block is one write to the file, so a session that crashes or is
// killed leaves a file that reads up to its last packet. All fields are
// little-endian:
//
//   +------+--------+----------------------------+--------+
//   | type | length | body, padded to 4 bytes    | length |
//   +------+--------+----------------------------+--------+
//
//   Section Header Block       type 0x0A0D0D0A: byte-order magic, version
//                              1.0, section length unknown, options
//   Interface Description      type 1: link type, snap length, options
//   Enhanced Packet Block      type 6: interface, timestamp (microseconds
//                              since 1970), captured and original length,
//                              the packet padded to 4 bytes, options
//
// Options: code (2 bytes), length (2), value padded to 4; the list ends with
// code 0. Comments (code 1) and names are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hart::trace {

// Raw IPv4 or IPv6 packets, no link-layer header.
inline constexpr uint16_t kLinkTypeRawIp = 101;

class PcapngWriter {
 public:
  PcapngWriter() = default;
  ~PcapngWriter();
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  // Creates `path`, or empties it when it exists (as tcpdump -w does), and
  // keeps it locked (flock) while it is written. False with the reason when
  // it cannot: the operating system's, kNotAFile for anything but a regular
  // file (a FIFO, a device), or kInUse when another program writes a trace
  // into it; such a file is left as it was.
  bool Create(const std::string& path, std::string& whyNot);
  static constexpr const char* kNotAFile = "not a regular file (a trace is written to a file)";
  static constexpr const char* kInUse = "another program is writing a trace into it";
  // Writes to a descriptor opened elsewhere, from its current end; takes it
  // over and closes it.
  void Adopt(int fd);

  bool WriteSectionHeader(const std::string& application);
  // Returns the new interface's number, or -1 when it could not be written.
  int WriteInterface(uint16_t linkType, const std::string& name, const std::string& description);
  bool WritePacket(uint32_t interfaceId, uint64_t timestampUs, const uint8_t* packet, size_t length,
                   const std::string& comment);

  // A write failed (the disk is full, the file went away): nothing more is
  // written, and the file ends with the last block written whole.
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

 private:
  bool WriteBlock(uint32_t type, const std::vector<uint8_t>& body);

  int fd_ = -1;
  uint64_t written_ = 0;  // bytes of whole blocks in the file
  uint32_t interfaces_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace hart::trace

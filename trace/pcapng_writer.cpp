#include "trace/pcapng_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hart::trace {

namespace {

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptShbUserApplication = 4;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfDescription = 3;
constexpr uint16_t kOptIfTimestampResolution = 9;
constexpr uint8_t kMicroseconds = 6;  // 10^-6 seconds
// An option's value is at most 65535 bytes; longer text is cut.
constexpr size_t kMaxOptionBytes = 0xFFFC;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Pad4(std::vector<uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

void PutBytes(std::vector<uint8_t>& out, const uint8_t* bytes, size_t count) {
  if (count > 0) out.insert(out.end(), bytes, bytes + count);
  Pad4(out);
}

void PutOption(std::vector<uint8_t>& out, uint16_t code, const std::string& value) {
  if (value.empty()) return;
  const size_t length = std::min(value.size(), kMaxOptionBytes);
  Put16(out, code);
  Put16(out, static_cast<uint16_t>(length));
  PutBytes(out, reinterpret_cast<const uint8_t*>(value.data()), length);
}

void EndOptions(std::vector<uint8_t>& out) {
  Put16(out, kOptEnd);
  Put16(out, 0);
}

}  // namespace

PcapngWriter::~PcapngWriter() {
  if (fd_ >= 0) close(fd_);
}

bool PcapngWriter::Create(const std::string& path, std::string& whyNot) {
  // A FIFO or a device would block the program, or take blocks that can
  // never be cut back: a trace is a file of its own. The look before the
  // open keeps a FIFO from being opened at all; the one after it holds
  // whatever the name led to by then. Neither open nor lock waits.
  struct stat before {};
  if (stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
    whyNot = kNotAFile;
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    whyNot = std::strerror(errno);
    return false;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    whyNot = kNotAFile;
    return false;
  }
  // One writer per file: two programs tracing into one would interleave
  // their blocks into a file no reader can take apart. The file is emptied
  // only once it is this program's.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    whyNot = errno == EWOULDBLOCK ? kInUse : std::strerror(errno);
    close(fd);
    return false;
  }
  if (ftruncate(fd, 0) != 0) {
    whyNot = std::strerror(errno);
    close(fd);
    return false;
  }
  Adopt(fd);
  return true;
}

void PcapngWriter::Adopt(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  const off_t end = lseek(fd, 0, SEEK_END);
  written_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  interfaces_ = 0;
  failed_ = false;
  error_.clear();
}

bool PcapngWriter::WriteSectionHeader(const std::string& application) {
  std::vector<uint8_t> body;
  Put32(body, kByteOrderMagic);
  Put16(body, 1);  // version 1.0
  Put16(body, 0);
  Put32(body, 0xFFFFFFFF);  // section length not known: -1
  Put32(body, 0xFFFFFFFF);
  PutOption(body, kOptShbUserApplication, application);
  EndOptions(body);
  return WriteBlock(kSectionHeaderBlock, body);
}

int PcapngWriter::WriteInterface(uint16_t linkType, const std::string& name,
                                 const std::string& description) {
  std::vector<uint8_t> body;
  Put16(body, linkType);
  Put16(body, 0);
  Put32(body, 0);  // no snap length limit
  PutOption(body, kOptIfName, name);
  PutOption(body, kOptIfDescription, description);
  Put16(body, kOptIfTimestampResolution);
  Put16(body, 1);
  PutBytes(body, &kMicroseconds, 1);
  EndOptions(body);
  if (!WriteBlock(kInterfaceBlock, body)) return -1;
  return static_cast<int>(interfaces_++);
}

bool PcapngWriter::WritePacket(uint32_t interfaceId, uint64_t timestampUs, const uint8_t* packet,
                               size_t length, const std::string& comment) {
  std::vector<uint8_t> body;
  Put32(body, interfaceId);
  Put32(body, static_cast<uint32_t>(timestampUs >> 32));
  Put32(body, static_cast<uint32_t>(timestampUs));
  Put32(body, static_cast<uint32_t>(length));
  Put32(body, static_cast<uint32_t>(length));
  PutBytes(body, packet, length);
  PutOption(body, kOptComment, comment);
  EndOptions(body);
  return WriteBlock(kEnhancedPacketBlock, body);
}

bool PcapngWriter::WriteBlock(uint32_t type, const std::vector<uint8_t>& body) {
  if (fd_ < 0 || failed_) return false;
  const uint32_t total = static_cast<uint32_t>(body.size() + 12);
  std::vector<uint8_t> block;
  block.reserve(total);
  Put32(block, type);
  Put32(block, total);
  block.insert(block.end(), body.begin(), body.end());
  Put32(block, total);

  size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = write(fd_, block.data() + done, block.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error_ = n < 0 ? std::strerror(errno) : "nothing more could be written";
      failed_ = true;
      // A block written in part would make the whole file unreadable after
      // it; cut it off so the file ends with the last whole block.
      if (done > 0 && ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        error_ += "; the last block is incomplete";
      }
      return false;
    }
  }
  written_ += block.size();
  return true;
}

}  // namespace hart::trace

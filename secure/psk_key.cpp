#include "secure/psk_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace hart::secure {
namespace {

// A key line is never longer than this (identity, ':', the longest key in
// hex, CR LF); a key file that is, is not one.
constexpr size_t kMaxLineBytes = kMaxIdentityChars + 1 + 2 * kMaxKeyBytes + 2;

size_t PageBytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

size_t PagesFor(size_t bytes) {
  const size_t page = PageBytes();
  return (bytes + page - 1) / page * page;
}

// Memory for secrets: pages of their own, left out of core dumps and of the
// children of a fork, locked in memory where the limits allow it (a key
// that reached swap would outlive the process). Null, with why, when the
// pages cannot be had or cannot be kept out of core dumps.
uint8_t* SecretAlloc(size_t bytes, std::string& whyNot) {
  const size_t length = PagesFor(bytes);
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    whyNot = std::string("no memory for the key: ") + std::strerror(errno);
    return nullptr;
  }
  if (madvise(at, length, MADV_DONTDUMP) != 0) {
    whyNot = std::string("the key cannot be kept out of core dumps here: ") + std::strerror(errno);
    munmap(at, length);
    return nullptr;
  }
#ifdef MADV_WIPEONFORK
  madvise(at, length, MADV_WIPEONFORK);  // a kernel before 4.14 keeps the copy: no worse
#endif
  mlock(at, length);  // over RLIMIT_MEMLOCK the page stays unlocked, still out of dumps
  return static_cast<uint8_t*>(at);
}

void SecretFree(uint8_t* at, size_t bytes) {
  if (at == nullptr) return;
  const size_t length = PagesFor(bytes);
  OPENSSL_cleanse(at, length);
  munlock(at, length);
  munmap(at, length);
}

// A page for a secret while it is being read, wiped and given back at the
// end of the scope.
class SecretScratch {
 public:
  SecretScratch(size_t bytes, std::string& whyNot)
      : bytes_(bytes), at_(SecretAlloc(bytes, whyNot)) {}
  ~SecretScratch() { SecretFree(at_, bytes_); }
  SecretScratch(const SecretScratch&) = delete;
  SecretScratch& operator=(const SecretScratch&) = delete;
  uint8_t* Data() { return at_; }

 private:
  size_t bytes_;
  uint8_t* at_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The environment variable's value wiped where it lies (the block the
// program was started with, which /proc/PID/environ shows), then the
// variable removed.
void WipeVariable(const char* name) {
  char* value = std::getenv(name);
  if (value != nullptr) OPENSSL_cleanse(value, std::strlen(value));
  unsetenv(name);
}

}  // namespace

PskKey::~PskKey() { SecretFree(bytes_, size_); }

PskKey::PskKey(PskKey&& other) noexcept
    : identity_(std::move(other.identity_)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PskKey& PskKey::operator=(PskKey&& other) noexcept {
  if (this != &other) {
    SecretFree(bytes_, size_);
    identity_ = std::move(other.identity_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool PskKey::FromLine(const char* text, size_t length, PskKey& out, std::string& whyNot) {
  const void* colonAt = std::memchr(text, ':', length);
  if (colonAt == nullptr) {
    whyNot = "no ':' between the identity and the key (IDENTITY:HEXKEY)";
    return false;
  }
  const size_t colon = static_cast<size_t>(static_cast<const char*>(colonAt) - text);
  if (colon == 0) {
    whyNot = "no identity before the ':' (IDENTITY:HEXKEY)";
    return false;
  }
  if (colon > kMaxIdentityChars) {
    whyNot = "the identity is longer than " + std::to_string(kMaxIdentityChars) + " characters";
    return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e) {
      whyNot = "the identity holds a character that is not printable";
      return false;
    }
  }
  const char* hex = text + colon + 1;
  const size_t digits = length - colon - 1;
  for (size_t i = 0; i < digits; ++i) {
    if (HexDigit(hex[i]) < 0) {
      whyNot = "the key is not hexadecimal (IDENTITY:HEXKEY, one line)";
      return false;
    }
  }
  if (digits % 2 != 0) {
    whyNot = "the key has an odd number of hexadecimal digits";
    return false;
  }
  const size_t bytes = digits / 2;
  if (bytes < kMinKeyBytes) {
    whyNot = "the key is " + std::to_string(bytes) + " bytes; at least " +
             std::to_string(kMinKeyBytes) + " (" + std::to_string(2 * kMinKeyBytes) +
             " hexadecimal digits) are needed";
    return false;
  }
  if (bytes > kMaxKeyBytes) {
    whyNot = "the key is longer than " + std::to_string(kMaxKeyBytes) + " bytes";
    return false;
  }
  PskKey key;
  key.bytes_ = SecretAlloc(bytes, whyNot);
  if (key.bytes_ == nullptr) return false;
  key.size_ = bytes;
  for (size_t i = 0; i < bytes; ++i) {
    key.bytes_[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  key.identity_.assign(text, colon);
  out = std::move(key);
  return true;
}

bool LoadPskFile(const std::string& path, PskKey& out, std::string& whyNot) {
  // Not blocking: a FIFO put in the key's place must not hang the program
  // (it is refused below as not a regular file).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    whyNot = path + ": " + std::strerror(errno);
    return false;
  }
  // The checks are made on the file opened, not on its name, so that the
  // file read is the file checked.
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    why = "owned by uid " + std::to_string(st.st_uid) + ", not by the user running this (uid " +
          std::to_string(geteuid()) + ")";
  } else if ((st.st_mode & 077) != 0) {
    const char* open = (st.st_mode & 044) != 0   ? "readable by others"
                       : (st.st_mode & 022) != 0 ? "writable by others"
                                                 : "open to others";
    why = std::string(open) + " (mode " + Mode(st.st_mode) + "); chmod 600 " + path;
  } else if (st.st_size > static_cast<off_t>(kMaxLineBytes)) {
    why = "longer than one IDENTITY:HEXKEY line";
  }
  if (!why.empty()) {
    close(fd);
    whyNot = path + ": " + why;
    return false;
  }

  SecretScratch text(kMaxLineBytes + 1, why);
  if (text.Data() == nullptr) {
    close(fd);
    whyNot = path + ": " + why;
    return false;
  }
  size_t length = 0;
  while (length <= kMaxLineBytes) {
    const ssize_t n = read(fd, text.Data() + length, kMaxLineBytes + 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  const char* line = reinterpret_cast<const char*>(text.Data());
  if (why.empty() && length > kMaxLineBytes) why = "longer than one IDENTITY:HEXKEY line";
  if (why.empty()) {
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length == 0) {
      why = "empty; it should hold one IDENTITY:HEXKEY line";
    } else if (std::memchr(line, '\n', length) != nullptr) {
      why = "more than one line; it should hold one IDENTITY:HEXKEY line";
    } else {
      PskKey::FromLine(line, length, out, why);
    }
  }
  if (!why.empty()) {
    whyNot = path + ": " + why;
    return false;
  }
  return true;
}

EnvironmentKey LoadPskFromEnvironment(PskKey& out, std::string& whyNot) {
  const char* value = std::getenv(kKeyVariable);
  const char* file = std::getenv(kKeyFileVariable);
  const std::string path = file != nullptr ? file : "";
  if (value == nullptr && file == nullptr) return EnvironmentKey::kNone;
  std::string why;
  bool loaded = false;
  if (value != nullptr && file != nullptr) {
    why = std::string("both ") + kKeyVariable + " and " + kKeyFileVariable + " are set; set one";
  } else if (value != nullptr) {
    loaded = PskKey::FromLine(value, std::strlen(value), out, why);
    if (!loaded) why = std::string(kKeyVariable) + ": " + why;
  }
  WipeVariable(kKeyVariable);
  unsetenv(kKeyFileVariable);
  if (file != nullptr && value == nullptr) loaded = LoadPskFile(path, out, why);
  if (!loaded) {
    whyNot = why;
    return EnvironmentKey::kRefused;
  }
  return EnvironmentKey::kLoaded;
}

EnvironmentKey LoadProgramKey(const std::string& path, PskKey& out, std::string& whyNot) {
  if (path.empty()) return LoadPskFromEnvironment(out, whyNot);
  // The file named on the command line stands; the environment's key is
  // wiped all the same.
  PskKey ignored;
  std::string unused;
  LoadPskFromEnvironment(ignored, unused);
  return LoadPskFile(path, out, whyNot) ? EnvironmentKey::kLoaded : EnvironmentKey::kRefused;
}

}  // namespace hart::secure

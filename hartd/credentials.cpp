/*
 * Reads a user name and password from a small file closed to all but its owner. ReadCredentials
 * checks the opened file, reads it whole and splits it into lines; credentials is filled only when
 * every check passes, otherwise whyNot says what failed. The working copies are wiped either way.
 */
#include "hartd/credentials.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hart::hartd {
namespace {

constexpr size_t kLargestFileBytes = 4096;

void WipeText(std::string& text) {
  // Zeroed before clear(), which sets the size to 0; explicit_bzero, because a compiler may drop a
  // plain memset here.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

void Credentials::Wipe() {
  WipeText(user);
  WipeText(password);
}

bool ReadCredentials(const std::string& path, Credentials& credentials, std::string& whyNot) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    whyNot = "cannot read the credentials file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat about {};
  // Asked of the descriptor, not the path, so that the file checked is the file read.
  if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
    close(fd);
    whyNot = "the credentials file " + path + " is not a regular file";
    return false;
  }
  if ((about.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    whyNot = "the credentials file " + path +
             " may be read or written by others than its owner: chmod 600 it";
    return false;
  }
  // The extra byte tells a file of exactly 4096 bytes from a longer one, which is refused.
  char buffer[kLargestFileBytes + 1];
  size_t size = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
    if (size == sizeof buffer) break;
  }
  close(fd);
  std::string text(buffer, size);
  explicit_bzero(buffer, sizeof buffer);
  bool ok = size <= kLargestFileBytes;
  std::string lines[2];
  size_t start = 0;
  for (int i = 0; ok && i < 2; ++i) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos && i == 0) {
      ok = false;
      break;
    }
    lines[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!lines[i].empty() && lines[i].back() == '\r') lines[i].pop_back();
    // For "ana\r\npw\n" the first pass finds end 4, keeps "ana" and starts again at 5; the second
    // keeps "pw" and leaves start at 8, the size.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // Nothing after the password but an empty line's end.
  ok = ok && text.find_first_not_of("\r\n", start) == std::string::npos && !lines[0].empty();
  if (ok) {
    // Copied, not moved: a moved short string leaves its bytes behind.
    credentials.user = lines[0];
    credentials.password = lines[1];
  }
  WipeText(lines[0]);
  WipeText(lines[1]);
  WipeText(text);
  if (!ok) {
    whyNot = "the credentials file " + path + " is not two lines: the user name, then the password";
  }
  return ok;
}

}  // namespace hart::hartd

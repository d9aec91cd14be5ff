/*
 * Pushes text straight to a descriptor, going round until it is all out or the output has stopped
 * for good. The mutex is held for the whole loop, so texts from several threads do not mix, and
 * Failure() reads its reason under the same lock.
 */
#include "reading/file_output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/signals.h"

namespace hart::reading {

void FileOutput::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t whole = text.size();
  while (!text.empty() && !stopped_) {
    const ssize_t n = write(fd_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A write that returns 0 sets no errno, so 0 stands for it here and gets its own words below.
    const int error = n < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A descriptor another program made non-blocking: wait until the
      // reader makes room, as a blocking write would.
      pollfd ready{fd_, POLLOUT, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    stopped_ = true;
    if (error == EPIPE) {
      RequestEnd(SIGPIPE);
      return;
    }
    failure_ = name_ + ": " + (error != 0 ? std::strerror(error) : "nothing more could be written");
    if (text.size() < whole) failure_ += " (the last record is cut short)";
  }
}

std::string FileOutput::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

}  // namespace hart::reading

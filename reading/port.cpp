/*
 * Closes a port's transport at most once, whether asked to or on destruction, and passes a warning
 * on as one line led by the port's name.
 */
#include "reading/port.h"

#include <cstdio>

#include "platform/fiber_loop.h"

namespace hart::reading {

OpenPort::~OpenPort() { Close(); }

void OpenPort::Close() {
  if (closed_) return;
  closed_ = true;
  if (transport_) transport_->Close();
}

void OpenPort::Warn(const std::string& warning) const {
  const std::string line = name_ + ": " + warning;
  if (warnings_) {
    warnings_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace hart::reading

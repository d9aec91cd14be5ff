#include "reading/port.h"

#include "platform/fiber_loop.h"

namespace hart::reading {

OpenPort::~OpenPort() { Close(); }

void OpenPort::Close() {
  if (closed_) return;
  closed_ = true;
  if (transport_) transport_->Close();
}

}  // namespace hart::reading

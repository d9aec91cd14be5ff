#include "master/idle_work.h"

namespace hart {

bool IdleWorkBackend::WaitKey(uint64_t deadlineUs) {
  for (;;) {
    const uint64_t dueUs =
        transport_ != nullptr && watch_ != nullptr ? transport_->IdleDueUs() : Transport::kNeverDue;
    if (dueUs >= deadlineUs) return inner_.WaitKey(deadlineUs);
    if (inner_.WaitKey(dueUs)) return true;
    // Each piece of work moves the next due time on (or ends it).
    transport_->ServiceIdle(*watch_);
  }
}

}  // namespace hart

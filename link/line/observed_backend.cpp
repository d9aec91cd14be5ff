/*
 * Relays port calls to a wrapped backend and reports the traffic to an observer. Received
 * characters reach the observer through Show, whether a caller reads them or FlushRx and Close
 * drain them first.
 */
#include "link/line/observed_backend.h"

#include <iterator>
#include <utility>

#include "platform/clock.h"

namespace hart {

ObservedBackend::ObservedBackend(std::unique_ptr<PortBackend> inner, Clock& clock,
                                 LineObserver& observer)
    : inner_(std::move(inner)), clock_(clock), observer_(observer) {}

void ObservedBackend::Show(const RxChar* chars, size_t count) {
  if (count == 0) return;
  // One clock reading serves the whole batch, so characters taken together carry the same time.
  const uint64_t nowUs = clock_.NowUs();
  for (size_t i = 0; i < count; ++i) observer_.Received(chars[i].data, chars[i].status, nowUs);
}

void ObservedBackend::TakeArrived() {
  RxChar chars[64];
  size_t n = 0;
  // A full buffer may mean more is waiting: 130 characters come as 64, 64 and 2, and the short
  // read ends the loop.
  do {
    n = inner_->ReadArrived(chars, std::size(chars));
    Show(chars, n);
  } while (n == std::size(chars));
}

void ObservedBackend::FlushRx() {
  TakeArrived();
  inner_->FlushRx();
  observer_.ReceiveEnded();
}

size_t ObservedBackend::Write(const uint8_t* bytes, size_t count) {
  const uint64_t startUs = clock_.NowUs();
  const size_t queued = inner_->Write(bytes, count);
  // Only the accepted bytes are reported; the caller may offer the rest again.
  if (queued > 0) observer_.Sent(bytes, queued, startUs);
  return queued;
}

size_t ObservedBackend::ReadArrived(RxChar* out, size_t max) {
  const size_t n = inner_->ReadArrived(out, max);
  Show(out, n);
  return n;
}

void ObservedBackend::Close(uint8_t keepMask) {
  // Drain before closing, because a closed SerialBackend returns no characters.
  TakeArrived();
  observer_.ReceiveEnded();
  inner_->Close(keepMask);
}

PortMap::Opener ObservedOpener(PortMap::Opener inner, std::string lineName, Clock& clock,
                               LineObserver& observer) {
  return [inner = std::move(inner), lineName = std::move(lineName), &clock, &observer](
             const LineSettings& settings, std::string& whyNot) -> std::unique_ptr<PortBackend> {
    // An empty opener yields null and leaves whyNot untouched.
    std::unique_ptr<PortBackend> backend = inner ? inner(settings, whyNot) : nullptr;
    if (!backend) return nullptr;
    observer.LineOpened(lineName);
    return std::make_unique<ObservedBackend>(std::move(backend), clock, observer);
  };
}

}  // namespace hart

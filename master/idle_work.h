// The master spends most of its time waiting for keys, and the transport
// may have work meanwhile (HART-IP keeps its session alive with Keep Alive).
// This backend stands between the text UI kit and the terminal and does
// that work whenever it falls due during a wait for a key. It knows nothing
// of HART-IP: only when the transport's work is due.
#pragma once

#include <cstdint>

#include "link/transport.h"
#include "ui/backend.h"

namespace hart {

class IdleWorkBackend final : public ui::Backend {
 public:
  explicit IdleWorkBackend(ui::Backend& inner) : inner_(inner) {}

  // From now on the idle work of `transport` is done, and what it has to
  // say goes to `watch`; null stops it.
  void Serve(Transport* transport, TransactWatch* watch) {
    transport_ = transport;
    watch_ = watch;
  }

  void Present(const ui::Screen& screen) override { inner_.Present(screen); }
  bool KeyAvailable() override { return inner_.KeyAvailable(); }
  int TakeKey() override { return inner_.TakeKey(); }
  bool WaitKey(uint64_t deadlineUs) override;

 private:
  ui::Backend& inner_;
  Transport* transport_ = nullptr;
  TransactWatch* watch_ = nullptr;
};

}  // namespace hart

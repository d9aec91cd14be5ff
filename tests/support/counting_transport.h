// A transport with nothing behind it, as a HART-IP connection has no modem
// lines to drive: it only counts the transactions it is asked to carry, and
// none of them gets a reply.
#pragma once

#include "link/transport.h"

namespace hart::testing {

class CountingTransport final : public Transport {
 public:
  Received Transact(const uint8_t*, uint8_t, TransactWatch&) override {
    ++transactions;
    return Received{};
  }
  void ReplyJudged(const FrameVerdict&) override {}
  void Close() override {}
  int transactions = 0;
};

}  // namespace hart::testing

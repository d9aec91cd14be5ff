// A transport with nothing behind it, as a HART-IP connection has no modem
// lines to drive: it only counts the transactions it is asked to carry, and
// none of them gets a reply.
#pragma once

#include "link/transport.h"

namespace hart::testing {

class CountingTransport final : public Transport {
 public:
  LinkResult Transact(MasterSession&, uint8_t, TransactWatch&) override {
    ++transactions;
    return kLinkNoReply;
  }
  void ReplyJudged(MasterSession&, const FrameVerdict&) override {}
  bool HasModemLines() const override { return false; }
  void Close(MasterSession&) override {}
  int transactions = 0;
};

}  // namespace hart::testing

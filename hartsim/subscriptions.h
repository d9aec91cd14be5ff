// A HART-IP session's subscriptions to published messages: command 533
// (Write Subscription) and 532 (Read Subscription), which the server
// answers itself, carried in command 31 (the extended commands) in a
// Token-Passing PDU's frame or as they are in a Direct PDU; and whether a
// burst frame of an instrument goes to the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hartip_v2.h"

namespace hart::sim {

// The response codes of 532 and 533.
inline constexpr uint8_t kRcSubscriptionTooFewBytes = 5;

class Subscriptions {
 public:
  // At most this many devices, one subscription each (all of them counting
  // as one): a client cannot grow the server's memory.
  static constexpr size_t kMaxPerSession = 16;

  // 533 or 532 with its request data: the response code, and the reply's
  // data (identifier and flags) in `reply`. 533 with flags 0 removes the
  // subscription; one device more than kMaxPerSession is refused with
  // response code 65.
  uint8_t Serve(uint16_t command, const uint8_t* data, size_t length, std::vector<uint8_t>& reply);
  // Whether a frame of the device with `uniqueId` under `flag`
  // (kSubscribeProcessData for a burst) goes to the session.
  bool Wants(const uint8_t uniqueId[hartip::kUniqueIdSize], uint16_t flag) const;
  bool Any() const { return !list_.empty(); }

 private:
  std::vector<hartip::Subscription> list_;
};

// Command 31 in a whole request frame, carrying command 532 or 533: their
// number, and where its own data begin and how many. False for any other
// frame.
bool SubscriptionCommandIn(const uint8_t* frame, size_t length, uint16_t& command,
                           const uint8_t*& data, size_t& dataLength);

// The unique identifier (expanded device type, device id) of a long frame's
// address, the master and burst bits cleared; false for a short frame.
bool UniqueIdOf(const uint8_t* frame, size_t length, uint8_t out[hartip::kUniqueIdSize]);

}  // namespace hart::sim

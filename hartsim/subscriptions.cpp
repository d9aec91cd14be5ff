/*
 * Keeps a session's subscriptions in a list, answers the commands that read or change it, and
 * tests published frames against it. SubscriptionCommandIn unpacks a request frame into the
 * arguments Serve takes, and UniqueIdOf extracts an identifier in the form Wants compares with the
 * stored entries.
 */
#include "hartsim/subscriptions.h"

#include <algorithm>
#include <cstring>

#include "core/frame.h"

namespace hart::sim {
namespace {

constexpr uint8_t kCommandExtended = 31;
constexpr uint8_t kRcSuccess = 0;
constexpr uint8_t kRcTooManySubscriptions = 65;

bool SameDevice(const hartip::Subscription& s, const uint8_t uniqueId[hartip::kUniqueIdSize]) {
  return std::memcmp(s.uniqueId, uniqueId, hartip::kUniqueIdSize) == 0;
}

}  // namespace

// The reply is built from `asked` on success only; a refusal returns early and leaves `reply` as
// it was.
uint8_t Subscriptions::Serve(uint16_t command, const uint8_t* data, size_t length,
                             std::vector<uint8_t>& reply) {
  hartip::Subscription asked;
  if (command == hartip::kCommandWriteSubscription) {
    if (!hartip::ParseSubscription(data, length, asked)) return kRcSubscriptionTooFewBytes;
    auto same = std::find_if(list_.begin(), list_.end(), [&](const hartip::Subscription& s) {
      return SameDevice(s, asked.uniqueId);
    });
    // Removing a subscription that is not in the list still succeeds.
    if (asked.flags == 0) {
      if (same != list_.end()) list_.erase(same);
    } else if (same != list_.end()) {
      // Tested before the limit, so a full list still accepts new flags for a device it holds.
      same->flags = asked.flags;
    } else if (list_.size() >= kMaxPerSession) {
      return kRcTooManySubscriptions;
    } else {
      list_.push_back(asked);
    }
  } else {
    if (!hartip::ParseSubscriptionQuery(data, length, asked.uniqueId)) {
      return kRcSubscriptionTooFewBytes;
    }
    for (const hartip::Subscription& s : list_) {
      if (SameDevice(s, asked.uniqueId)) asked.flags = s.flags;
    }
  }
  uint8_t out[hartip::kSubscriptionSize];
  hartip::EncodeSubscription(asked, out);
  reply.assign(out, out + sizeof out);
  return kRcSuccess;
}

bool Subscriptions::Wants(const uint8_t uniqueId[hartip::kUniqueIdSize], uint16_t flag) const {
  for (const hartip::Subscription& s : list_) {
    // An entry for every device matches whatever `uniqueId` is, but its flags must still share a
    // bit with `flag`.
    if ((s.flags & flag) != 0 && (s.EveryDevice() || SameDevice(s, uniqueId))) return true;
  }
  return false;
}

bool SubscriptionCommandIn(const uint8_t* frame, size_t length, uint16_t& command,
                           const uint8_t*& data, size_t& dataLength) {
  if (length == 0 || FrameLengthByCount(frame, length) != length) return false;
  const size_t at = 1 + AddressSizeOf(frame[0]);
  // Command, byte count, then the extended command's number (2).
  if (at + 2 > length || frame[at] != kCommandExtended || frame[at + 1] < 2) return false;
  const uint8_t* own = frame + at + 2;
  // High byte first: 0x02 0x15 gives 533. `command` is overwritten even when the number is then
  // rejected.
  command = static_cast<uint16_t>(own[0] << 8 | own[1]);
  if (command != hartip::kCommandReadSubscription && command != hartip::kCommandWriteSubscription) {
    return false;
  }
  // Points into the caller's frame, so it is valid only as long as that buffer.
  data = own + 2;
  // The byte count includes the two number bytes: 7 leaves 5, and 2 leaves none.
  dataLength = frame[at + 1] - 2u;
  return true;
}

bool UniqueIdOf(const uint8_t* frame, size_t length, uint8_t out[hartip::kUniqueIdSize]) {
  if (length < 1 + kLongAddressSize || AddressSizeOf(frame[0]) != kLongAddressSize) return false;
  std::memcpy(out, frame + 1, hartip::kUniqueIdSize);
  // 0xA6 becomes 0x26; with the top two bits left in, one device's frames could compare as
  // different devices.
  out[0] &= 0x3F;
  return true;
}

}  // namespace hart::sim

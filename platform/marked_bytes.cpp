#include "platform/marked_bytes.h"

namespace hart {

size_t MarkedByteDecoder::Decode(const uint8_t* bytes, size_t count, RxChar* out,
                                 uint8_t markedStatus) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case State::kPlain:
        if (b == 0xFF) {
          state_ = State::kAfterFf;
        } else {
          out[n++] = RxChar{kStatusDataReady, b};
        }
        break;
      case State::kAfterFf:
        if (b == 0xFF) {
          out[n++] = RxChar{kStatusDataReady, 0xFF};
          state_ = State::kPlain;
        } else if (b == 0x00) {
          state_ = State::kAfterFfNul;
        } else {
          // Not an escape the line discipline makes: the stream is damaged.
          // Keep the byte, marked as an error so no frame is built on it; the
          // lone 0xFF is dropped (its slot may lie in an earlier call).
          out[n++] = RxChar{static_cast<uint8_t>(markedStatus | kStatusDataReady), b};
          state_ = State::kPlain;
        }
        break;
      case State::kAfterFfNul:
        out[n++] = b == 0x00 ? RxChar{kBreakStatus, 0x00}
                             : RxChar{static_cast<uint8_t>(markedStatus | kStatusDataReady), b};
        state_ = State::kPlain;
        break;
    }
  }
  return n;
}

}  // namespace hart

/*
 * Maps the outcome of a reply check to an accept flag and fixed wording; only kOk accepts, and its
 * reason stays empty.
 */
#include "core/line_observer.h"

#include "core/frame.h"

namespace hart {

FrameVerdict VerdictOf(ReplyCheck check) {
  switch (check) {
    case ReplyCheck::kOk:
      return {true, ""};
    case ReplyCheck::kNotFound:
      return {false, "no reply delimiter after two preambles"};
    case ReplyCheck::kTooShort:
      return {false, "address and command do not follow the delimiter"};
    case ReplyCheck::kAddressMismatch:
      return {false, "address echo differs from the request"};
    case ReplyCheck::kCommandMismatch:
      return {false, "command echo differs from the request"};
    case ReplyCheck::kBadByteCount:
      return {false, "byte count below 2 or more data than the reply buffer holds"};
    case ReplyCheck::kCutShort:
      return {false, "frame cut short before its check byte"};
    case ReplyCheck::kBadChecksum:
      return {false, "check byte wrong"};
    case ReplyCheck::kLineError:
      return {false, "line error on a character of the frame"};
  }
  // No default label above, so a compiler that checks switches can point out an enumerator left
  // without a case. A value outside the enumerators lands here and is refused.
  return {false, "unknown reply check"};
}

}  // namespace hart

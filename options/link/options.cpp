#include "options/link/options.h"

#include <string>

#include "link/hartip/transport.h"

namespace hart::cli {

void AddReplyTimeoutOption(OptionTable& table, uint32_t& replyTimeoutMs) {
  table.Number("--reply-timeout", "MS",
               "wait at most MS milliseconds for the answer to one\n"
               "request over HART-IP (" +
                   std::to_string(kMinReplyTimeoutMs) + " to " +
                   std::to_string(kMaxReplyTimeoutMs) + ", default " +
                   std::to_string(HartIpOptions{}.replyTimeoutMs) + ")",
               kMinReplyTimeoutMs, kMaxReplyTimeoutMs,
               [&replyTimeoutMs](unsigned long ms) { replyTimeoutMs = static_cast<uint32_t>(ms); });
}

}  // namespace hart::cli

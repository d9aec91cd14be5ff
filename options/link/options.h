// Options that every program reaching instruments through the link takes
// in the same words: here the reply time-out of HART-IP.
#pragma once

#include <cstdint>

#include "options/option_table.h"

namespace hart::cli {

// --reply-timeout MS: the longest wait for the answer to one request over
// HART-IP, into `replyTimeoutMs`.
void AddReplyTimeoutOption(OptionTable& table, uint32_t& replyTimeoutMs);

}  // namespace hart::cli

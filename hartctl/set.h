// hartctl set TARGET FIELD=VALUE...: writes identity and configuration
// fields, each packed as the instrument's universal revision needs, and
// reads every one back to prove it took.
#pragma once

#include "hartctl/app.h"

namespace hart::ctl {

int Set(const Options& options, OpenPort& port, Environment& env);

}  // namespace hart::ctl

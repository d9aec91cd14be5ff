// audit: a HART-IP server's audit log, one record per session it keeps
// (who connected from where, when, how the session ended, what went
// through it), read with Read Audit Log.
#pragma once

#include "hartctl/app.h"

namespace hart::ctl {

int Audit(const Options& options, OpenPort& port, Environment& env);

}  // namespace hart::ctl

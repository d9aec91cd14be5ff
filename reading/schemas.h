// The records of every command, field by field. The manual page lists the
// same fields; new ones go at the end of a schema, and none is ever renamed.
#pragma once

#include "reading/records.h"

namespace hart::reading {

const Schema& ScanSchema();
const Schema& InfoSchema();
const Schema& ReadSchema();
const Schema& WatchSchema();
const Schema& CmdSchema();
const Schema& IoSchema();
const Schema& ListenSchema();
const Schema& SetSchema();
// The records of a dry run of set: the same fields, the table one field a
// line, showing the frames.
const Schema& SetDryRunSchema();
const Schema& PortsSchema();
const Schema& AuditSchema();

// The device variables of command 9 a reading carries (codes 0 to 3).
inline constexpr int kReadDeviceVariables = 4;

}  // namespace hart::reading

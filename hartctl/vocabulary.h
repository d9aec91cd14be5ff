// The reading library's words as hartctl's own: its records and their
// schemas, its text, its targets, its ports and its talk with the
// instruments are the ones every command writes and takes.
#pragma once

#include "reading/file_output.h"
#include "reading/port.h"
#include "reading/reading.h"
#include "reading/records.h"
#include "reading/schemas.h"
#include "reading/talk.h"
#include "reading/target.h"
#include "reading/text.h"

namespace hart::ctl {

// reading/records.h
using reading::Column;
using reading::Fields;
using reading::Format;
using reading::JsonText;
using reading::kEveryColumn;
using reading::Layout;
using reading::NamedValue;
using reading::Output;
using reading::PlainText;
using reading::Record;
using reading::RecordWriter;
using reading::Schema;
using reading::TableColumns;
using reading::Value;
using reading::Whole;
// reading/schemas.h
using reading::AuditSchema;
using reading::CmdSchema;
using reading::InfoSchema;
using reading::IoSchema;
using reading::kReadDeviceVariables;
using reading::ListenSchema;
using reading::PortsSchema;
using reading::ReadSchema;
using reading::ScanSchema;
using reading::SetDryRunSchema;
using reading::SetSchema;
using reading::WatchSchema;
// reading/text.h
using reading::CsvCell;
using reading::EscapeText;
using reading::FloatText;
using reading::Hex;
using reading::HexByte;
using reading::IsHexDigits;
using reading::IsoDate;
using reading::IsoTimeUtc;
using reading::JsonString;
// reading/file_output.h
using reading::FileOutput;
// reading/target.h
using reading::LongTagText;
using reading::PackedAsciiText;
using reading::ParseTarget;
using reading::Target;
// reading/port.h
using reading::OpenPort;
// reading/talk.h
using reading::CarriesData;
using reading::DeviceIdText;
using reading::Found;
using reading::kFindAttempts;
using reading::NotImplemented;
using reading::PortTalk;
using reading::RefusedCommands;
using reading::Reply;
using reading::StatusBitNames;
using reading::Trimmed;
// reading/reading.h
using reading::PutDeviceVariables;
using reading::PutReply;
using reading::Reading;
using reading::ReadNames;
using reading::TakeReading;
using reading::Watched;

}  // namespace hart::ctl

// A reading of an instrument: command 3 and command 9 into a record, judged
// as the master judges every reply; and the reading step that every program
// reading instruments again and again takes (hartctl watch, hartd): the
// record's time, port and target, the instrument looked for where it is not
// known, the reading, and its outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/replies.h"
#include "reading/records.h"
#include "reading/talk.h"
#include "reading/target.h"

namespace hart::reading {

// What came of a reading.
enum class Reading {
  kTaken,    // the values are in the record
  kRefused,  // the instrument answered, with no values (an error); the record says why
  kNoReply,  // no valid reply to command 3
};

// One reading of `found` into `record` (ReadSchema or WatchSchema):
// command 3, and command 9 for the device variables where the instrument
// has it. The response code and its words go into the record whenever a
// reply came; the values only from a reply that may carry them. Anything
// but kTaken comes with why. An instrument without command 9 (its revision
// has none, or it answers Command Not Implemented) leaves the device
// variables empty and the reading taken; a command it refused so is noted
// in `refused`, where given, and not asked again.
Reading TakeReading(PortTalk& talk, const Found& found, Record& record, std::string& whyNot,
                    RefusedCommands* refused = nullptr);
// The reading one reply carries, into `record` as TakeReading puts it: its
// response code, and the values of command 1 (the primary variable), 3
// (the dynamic variables and the loop current) or 9 (device variables)
// where it may carry them. kRefused, with why, for an error or another
// command.
Reading PutReply(uint8_t command, const Reply& reply, Record& record, std::string& whyNot);
// Command 9's device variables (codes 0 to 3) into `record`.
void PutDeviceVariables(const std::vector<uint8_t>& data, Record& record);

// Command 13's tag, descriptor and date, or nothing.
std::optional<TagDescriptorDate> ReadNames(PortTalk& talk, const Found& found);

// An instrument read again and again on one port: its target, and where it
// was found, while it answers.
struct Watched {
  Target target;
  std::optional<Found> found;
  RefusedCommands refused = {};  // by the instrument found, in this run
  bool read = false;             // the instrument found was read at least once
  // Of the last ReadWatched: how long the reading itself took on the port's
  // clock (the search before it not counted; 0 when there was no reading),
  // and whether it was the first of the instrument found, which also
  // learns which commands it refuses.
  uint64_t readingUs = 0;
  bool firstReading = false;
};

// A record of WatchSchema for a reading of `target` on `port` at `unixUs`
// (microseconds since 1970): its time, port and target.
Record WatchRecord(const std::string& port, const Target& target, uint64_t unixUs);
// The same, a failed reading: not ok, and why.
Record FailedReading(const std::string& port, const Target& target, uint64_t unixUs,
                     const std::string& why);

// One reading of `watched` on the port `talk` speaks on, at `unixUs`, as a
// record of WatchSchema: where the instrument is not known it is looked for
// first; then TakeReading, no command asked that the instrument refused;
// then ok, or the error (with what the transport said, where the
// instrument was not found). An instrument that stops answering may have
// been replaced or moved: it is forgotten, to be looked for again at its
// next reading, and what it refused is asked again; one that answered with
// an error is still there. Nothing when an end was requested while it was taken: a reading
// cut short by the end is no reading.
std::optional<Record> ReadWatched(PortTalk& talk, Watched& watched, uint64_t unixUs);

}  // namespace hart::reading

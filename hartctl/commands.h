// The commands that read once: scan, info, read, cmd and io; and the
// reading that read and watch share.
#pragma once

#include <string>

#include "hartctl/app.h"
#include "hartctl/talk.h"

namespace hart::ctl {

// "PT-101 on /dev/ttyUSB0"
std::string Where(const Target& target, const OpenPort& port);

// Finds `target`; where it is not there, says why on the error stream.
std::optional<Found> FindOrSay(PortTalk& talk, const Target& target, Environment& env);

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

int Scan(const Options& options, OpenPort& port, Environment& env);
int Info(const Options& options, OpenPort& port, Environment& env);
int Read(const Options& options, OpenPort& port, Environment& env);
int Cmd(const Options& options, OpenPort& port, Environment& env);
int Io(const Options& options, OpenPort& port, Environment& env);

}  // namespace hart::ctl

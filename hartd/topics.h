// Where a collector publishes, on the broker:
//
//   PREFIX/SITE/PORT/TARGET   each reading of an instrument: the JSON
//                             record hartctl --json watch writes, retained
//   PREFIX/status/COLLECTOR   "online" while the collector runs, "offline"
//                             when it ended or was lost (its last will),
//                             retained
//
// TARGET is the instrument as the plant names it (its tag, long tag, polling
// address or long address), so its topic stays where it is when the
// instrument is given a new tag. Each of SITE, PORT, TARGET and COLLECTOR is
// one topic level: %, /, + and #, blanks and control characters in it are
// written as %XX (hexadecimal, capitals), so "hartip://10.0.0.5/0/3" reads
// "hartip:%2F%2F10.0.0.5%2F0%2F3". Nothing else is changed: UTF-8 stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hart::hartd {

std::string TopicLevel(std::string_view text);
// The text of a level written by TopicLevel; a % not followed by two
// hexadecimal digits stays as it is.
std::string UnescapeLevel(std::string_view level);

std::string ReadingTopic(const std::string& prefix, const std::string& site,
                         const std::string& port, const std::string& target);
std::string StatusTopic(const std::string& prefix, const std::string& collector);

// A reading topic taken apart (its levels unescaped); nothing when `topic`
// is not PREFIX/SITE/PORT/TARGET.
struct ReadingPlace {
  std::string site, port, target;
};
std::optional<ReadingPlace> ParseReadingTopic(const std::string& prefix, std::string_view topic);
// The collector of a status topic; nothing when it is not one.
std::optional<std::string> ParseStatusTopic(const std::string& prefix, std::string_view topic);

}  // namespace hart::hartd

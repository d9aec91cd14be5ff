// "User-Defined Command": any HART command 0-253 sent to the selected
// instrument with request data from a command file, the data bytes of its
// reply written to a response file. Both files are named after the command
// number as typed (6, 06 and 006 are three pairs of files, all command 6).
//
// Command file: hexadecimal numbers separated by any white space, line ends
// included: the count of data bytes (0-60), then that many values, each
// sent as its low eight bits. Anything after the last value is ignored. It
// is a regular file of at most 64 KiB, read whole; anything else is refused
// with a message and nothing is sent.
//
// Response file, each line ending in CR LF, lower-case hexadecimal without
// leading zeros:
//   <k> (byte count)
//   <data byte 1>
//   ...
//   <data byte k>
// An existing response file is replaced only where its owner lets the user
// write it, and the new one keeps its permissions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "link/exchange.h"
#include "master/actions.h"
#include "master/response_screens.h"
#include "master/screen_kit.h"

namespace hart {
namespace {

constexpr uint8_t kHighestCommand = 253;
constexpr size_t kMaxDigits = 3;
constexpr uint8_t kReplyRoom = 60;
constexpr uint32_t kAfterExchangeMs = 1000;
// A command file holds at most 61 short numbers; one larger than this is
// not what the user meant to send (and part of it would be a number cut in
// two), so it is refused.
constexpr size_t kCommandFileLimit = 64 * 1024;

constexpr const char* kContinuePrompt = "\n\n    Hit any key to continue.";

// What a command file gave, or why it cannot be sent.
enum class CommandFileFault {
  kNone,
  kMissing,
  kDirectory,
  kNotAFile,  // a FIFO, a device, a socket
  kUnreadable,
  kTooLarge,
  kNotHex,
  kTooMany,
  kTooFew
};
struct CommandFile {
  CommandFileFault fault = CommandFileFault::kNone;
  uint8_t count = 0;
  uint8_t data[kMaxRequestData] = {};
};

// Reads the numbers of a command file one at a time, as "%x" reads them: a
// sign and a 0x prefix are allowed, a value beyond the range reads as the
// largest one, and a negative one wraps (so -1 reads as all ones).
class HexReader {
 public:
  explicit HexReader(std::string text) : text_(std::move(text)) {}
  enum class Next { kValue, kEnd, kNotHex };
  Next Read(uint64_t& value) {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ == text_.size()) return Next::kEnd;
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    value = std::strtoull(start, &end, 16);
    if (end == start) return Next::kNotHex;
    at_ += static_cast<size_t>(end - start);
    return Next::kValue;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// The whole text of a command file, or why there is none. The file is
// opened without blocking (a FIFO in its place would otherwise hold the
// program until something wrote into it) and read only when it is a
// regular file.
CommandFileFault ReadWhole(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return CommandFileFault::kMissing;
  struct stat st {};
  CommandFileFault fault = CommandFileFault::kNone;
  if (::fstat(fd, &st) != 0) {
    fault = CommandFileFault::kUnreadable;
  } else if (S_ISDIR(st.st_mode)) {
    fault = CommandFileFault::kDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    fault = CommandFileFault::kNotAFile;
  } else if (static_cast<uintmax_t>(st.st_size) > kCommandFileLimit) {
    fault = CommandFileFault::kTooLarge;
  }
  // One byte more than the limit tells a file that grew meanwhile.
  char buffer[4096];
  while (fault == CommandFileFault::kNone) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fault = CommandFileFault::kUnreadable;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kCommandFileLimit) fault = CommandFileFault::kTooLarge;
  }
  ::close(fd);
  return fault;
}

CommandFile ReadCommandFile(const std::string& path) {
  CommandFile file;
  std::string text;
  file.fault = ReadWhole(path, text);
  if (file.fault != CommandFileFault::kNone) return file;

  HexReader reader(std::move(text));
  uint64_t value = 0;
  switch (reader.Read(value)) {
    case HexReader::Next::kValue:
      break;
    case HexReader::Next::kEnd:
    case HexReader::Next::kNotHex:
      file.fault = CommandFileFault::kNotHex;
      return file;
  }
  if (value > kMaxRequestData) {
    file.fault = CommandFileFault::kTooMany;
    return file;
  }
  file.count = static_cast<uint8_t>(value);
  for (uint8_t i = 0; i < file.count; ++i) {
    switch (reader.Read(value)) {
      case HexReader::Next::kValue:
        file.data[i] = static_cast<uint8_t>(value & 0xFF);
        break;
      case HexReader::Next::kEnd:
        file.fault = CommandFileFault::kTooFew;
        return file;
      case HexReader::Next::kNotHex:
        file.fault = CommandFileFault::kNotHex;
        return file;
    }
  }
  return file;
}

std::string ResponseFileText(const uint8_t* data, uint8_t count) {
  char line[32];
  std::snprintf(line, sizeof line, "%x (byte count)\r\n", count);
  std::string text = line;
  for (uint8_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%x\r\n", data[i]);
    text += line;
  }
  return text;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to `path` so that the file there is either the earlier one
// or the whole new one: the new text goes to a file beside it, which takes
// its place only once it is written and flushed to the disk. An earlier
// file is replaced only when it is a regular file the user may write, and
// the new one keeps its permissions. One whose owner took every write
// permission away stays as it is even for a user (root) whom the system
// would let write it, as rm asks before removing it.
bool ReplaceFile(const std::string& path, const std::string& text) {
  struct stat earlier {};
  const bool exists = ::stat(path.c_str(), &earlier) == 0;
  if (exists && (!S_ISREG(earlier.st_mode) || (earlier.st_mode & 0222) == 0 ||
                 ::access(path.c_str(), W_OK) != 0)) {
    return false;
  }
  const std::string temporary = path + ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool kept = !exists || ::fchmod(fd, earlier.st_mode & 07777) == 0;
  const bool written = kept && WriteAll(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}

std::string FilePath(const MasterContext& context, const std::string& name) {
  if (context.fileDirectory.empty()) return name;
  return context.fileDirectory + "/" + name;
}

// `lead` and the command number in decimal, ending the line.
std::string CommandLine(const char* lead, uint8_t command) {
  return lead + std::to_string(command) + "\n";
}

// A message in the cleared window, then a key.
void Tell(ui::TextUi& ui, std::initializer_list<const char*> lines,
          const char* keyPrompt = kContinuePrompt) {
  ShowMessage(ui, lines, keyPrompt);
}

// Asks for the command number until one of 0-253 is typed. False on Esc.
// The answer is one to three digits and nothing else, so the names it gives
// stay in the command files' directory.
bool AskCommandNumber(ui::TextUi& ui, std::string& answer, uint8_t& command) {
  for (;;) {
    ui.ClearWindow();
    answer.clear();
    if (ui.EntryField(answer, "'\n\n  Enter command number: '!R!#!R!##") != 0) return false;
    const std::optional<int> typed = TypedNumber(answer);
    if (!typed || answer.size() > kMaxDigits ||
        answer.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (*typed <= kHighestCommand) {
      command = static_cast<uint8_t>(*typed);
      return true;
    }
    Tell(ui, {"\n\n  Error -- Number must be less than 254"}, "\n\n  Hit any key to continue.");
  }
}

// Says why a command file is not sent. False when there is nothing to say.
bool RefuseCommandFile(ui::TextUi& ui, CommandFileFault fault) {
  switch (fault) {
    case CommandFileFault::kNone:
      return false;
    case CommandFileFault::kMissing:
      Tell(ui, {"\n\n    Error -- Specified Command File\n", "     doesn't exist."});
      break;
    case CommandFileFault::kDirectory:
      Tell(ui, {"\n\n    Error -- Specified Command File\n", "     is a directory."});
      break;
    case CommandFileFault::kNotAFile:
      Tell(ui, {"\n\n    Error -- Specified Command File\n", "     is not a regular file."});
      break;
    case CommandFileFault::kUnreadable:
      Tell(ui, {"\n\n    Error -- Specified Command File\n", "     cannot be read."});
      break;
    case CommandFileFault::kTooLarge:
      Tell(ui, {"\n\n    Error -- Command file is larger\n", "    than 64 KiB: nothing sent."});
      break;
    case CommandFileFault::kTooMany:
      Tell(ui, {"\n\n    Error -- Too many command bytes"});
      break;
    case CommandFileFault::kTooFew:
      Tell(ui, {"\n\n    Error -- Too few command bytes"});
      break;
    case CommandFileFault::kNotHex:
      Tell(ui, {"\n\n    Error -- Command file holds a value\n", "    that is not a hex number."});
      break;
  }
  return true;
}

void SendUserCommand(MasterContext& context, const std::string& answer, uint8_t command) {
  ui::TextUi& ui = context.ui;
  const CommandFile request = ReadCommandFile(FilePath(context, answer + ".CMD"));
  if (RefuseCommandFile(ui, request.fault)) return;

  ui.ClearWindow();
  ui.PrintText("\n\n    Sending User Command %d ... ", command);
  // The reply is the whole result: one longer than the room is refused, not
  // cut.
  uint8_t reply[kReplyRoom] = {};
  const ExchangeResult result = RunCommand(context, command, request.data, request.count, reply,
                                           sizeof reply, LongerReply::kRefuse);
  ui.Delay(kAfterExchangeMs);

  if (result.KeyWaiting()) {
    // The exchange stopped before an attempt: there is no reply to write,
    // and an earlier response file stays as it is.
    Tell(ui, {CommandLine("\n\n    User Command ", command).c_str(),
              "    not sent or not confirmed:\n", "    a key was pressed.\n"});
    return;
  }
  if (result.TooLong()) {
    // The instrument answered (and was not asked again), but its reply does
    // not fit: there is nothing whole to write, and an earlier response
    // file stays as it is.
    Tell(ui, {CommandLine("\n\n   Error -- User Command ", command).c_str(),
              "    The reply is longer than the\n", "    master can take; no response\n",
              "    file was written.\n"});
    return;
  }
  if (!result.Replied()) {
    Tell(ui, {CommandLine("\n\n   Error -- User Command ", command).c_str(), "    Failed.\n"});
    return;
  }
  // A reply that reports an error or a warning still gives its (usually
  // empty) data, and the file is written as for any reply; but the
  // instrument's answer is shown first, as every other screen shows it, so
  // a refusal does not pass for an empty success.
  if (context.session.responseCode != 0) ReportResponseCode(context, command);
  const uint8_t count = std::min(result.DataCount(), kReplyRoom);
  if (!ReplaceFile(FilePath(context, answer + ".RSP"), ResponseFileText(reply, count))) {
    Tell(ui, {"\n\n     Error -- Couldn't open response file\n"},
         "\n\n     Hit any key to continue.");
    return;
  }
  Tell(ui, {"\n\n    Response file written."});
}

}  // namespace

void RunUserCommand(MasterContext& context) {
  if (!EnsureInstrumentSelected(context)) return;
  ui::TextUi& ui = context.ui;
  const ScopedWindow window(ui, 5, 10, 15, 70, ui::kBorderSingleAcrossDoubleSides, 0x1F, 0x1F);
  std::string answer;
  uint8_t command = 0;
  if (AskCommandNumber(ui, answer, command)) SendUserCommand(context, answer, command);
}

}  // namespace hart

/*
 * Reads a command line against a table of rows, and writes the help from the same rows, so the two
 * agree on names and values. A program chains the registering calls first, then hands argv to
 * Parse, and gives the result to Answered, which prints what is due and says whether to go on.
 * Parse runs each row's callback as it reaches the argument, so what came before a bad argument
 * has already taken effect when the error is returned.
 */
#include "program/option_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "hart_version.h"

namespace hart::cli {

namespace {

// A quoted argument keeps no more of itself than this.
constexpr size_t kQuotedChars = 40;
// Option names (with their value) up to this wide share one column of help
// text; a wider one has its help after two blanks.
constexpr size_t kNameColumnChars = 20;

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The help of one row, its first line after the name and the others under it.
void AppendRow(std::string& out, const std::string& left, const std::string& help, size_t column) {
  std::string line = "  " + left;
  // `line` already has its two leading blanks. At column 13, "  --help" is 8 wide and gets 5
  // blanks; a name that would leave fewer than two gets exactly two, which also keeps the
  // subtraction from going below zero.
  line += line.size() + 2 > column ? std::string(2, ' ') : std::string(column - line.size(), ' ');
  size_t start = 0;
  bool first = true;
  // `<=` lets an empty help text through once, so the name still gets its line.
  while (start <= help.size()) {
    const size_t end = help.find('\n', start);
    const std::string piece = help.substr(start, end == std::string::npos ? end : end - start);
    out += first ? line : std::string(column, ' ');
    out += piece + "\n";
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string Quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string quoted(1, '"');
  quoted.append(text.substr(0, kQuotedChars));
  // The dots stand outside the closing quote, so they cannot be taken for part of the argument.
  quoted.append(text.size() > kQuotedChars ? "\"..." : "\"");
  return quoted;
}

// `value` is written only on success. Bases other than 16 take decimal digits only, each below the
// base.
bool ParseNumber(std::string_view text, unsigned long low, unsigned long high, unsigned long& value,
                 int base) {
  if (base == 0) {
    // Base 0 means hexadecimal after 0x and decimal otherwise; a leading zero does not make it
    // octal, so "010" is ten. "0x" alone leaves nothing and is refused below.
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    base = hex ? 16 : 10;
  }
  if (text.empty()) return false;
  // strtoul by itself would skip leading blanks and take a sign, turning "-1" into a huge number;
  // only plain digits get as far as that call.
  for (const char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (digit < 0 || digit >= base) return false;
  }
  // A string_view need not end in a NUL, which strtoul relies on.
  const std::string digits(text);
  errno = 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(digits.c_str(), &end, base);
  // errno catches a number too large for unsigned long, which strtoul would otherwise return as
  // ULONG_MAX, a value that `high` may allow.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseFloat(std::string_view text, float& value) {
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty()) return false;
  // With the character check below, this keeps out forms strtof accepts: leading blanks, "+1",
  // "inf", "nan" and hexadecimal. "-.5" and "1e3" pass.
  if (std::isdigit(static_cast<unsigned char>(digits[0])) == 0 && digits[0] != '.') return false;
  if (digits.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  const std::string all(text);
  errno = 0;
  char* end = nullptr;
  const float parsed = std::strtof(all.c_str(), &end);
  // A number beyond the range of float, such as 1e99, sets errno; `*end` catches leftovers, as in
  // "1.2.3".
  if (errno != 0 || end == all.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

OptionTable::OptionTable(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

// The value name stays empty, and that is what makes the row a flag for Parse and for the help.
OptionTable& OptionTable::Flag(std::string name, std::string help, std::function<void()> set) {
  Row row;
  row.name = std::move(name);
  row.help = std::move(help);
  row.set = std::move(set);
  rows_.push_back(std::move(row));
  return *this;
}

// `valueName` must not be empty: Parse would take the row for a flag and call `set`, which is not
// filled here.
OptionTable& OptionTable::Value(std::string name, std::string valueName, std::string help,
                                TakeValue take) {
  Row row;
  row.name = std::move(name);
  row.valueName = std::move(valueName);
  row.help = std::move(help);
  row.take = std::move(take);
  rows_.push_back(std::move(row));
  return *this;
}

OptionTable& OptionTable::Number(std::string name, std::string valueName, std::string help,
                                 unsigned long low, unsigned long high,
                                 std::function<void(unsigned long)> take) {
  // The limits are captured by value because the callback runs later, in Parse. A number out of
  // range returns false there, and `take` is not called.
  return Value(std::move(name), std::move(valueName), std::move(help),
               [low, high, take = std::move(take)](const std::string& text) {
                 unsigned long number = 0;
                 if (!ParseNumber(text, low, high, number)) return false;
                 take(number);
                 return true;
               });
}

// `most` is how many such arguments the command line may carry: with 2, Parse refuses the third.
OptionTable& OptionTable::Positional(std::string valueName, std::string help, TakeValue take,
                                     int most) {
  Row row;
  row.valueName = std::move(valueName);
  row.help = std::move(help);
  row.take = std::move(take);
  row.positional = true;
  row.most = most;
  rows_.push_back(std::move(row));
  return *this;
}

// The heading travels in `help` and has no name; Find and the synopsis pass over such a row.
OptionTable& OptionTable::Section(std::string heading) {
  Row row;
  row.help = std::move(heading);
  row.heading = true;
  rows_.push_back(std::move(row));
  return *this;
}

// Marks the row added last, so it must directly follow that option. It only adds "..." to the
// synopsis: Parse takes an option as often as it comes, with or without the mark.
OptionTable& OptionTable::Repeatable() {
  if (!rows_.empty()) rows_.back().repeatable = true;
  return *this;
}

OptionTable& OptionTable::Synopsis(std::string synopsis) {
  synopsis_ = std::move(synopsis);
  return *this;
}

OptionTable& OptionTable::Epilogue(std::string text) {
  epilogue_ = std::move(text);
  return *this;
}

const OptionTable::Row* OptionTable::Find(std::string_view name) const {
  for (const Row& row : rows_) {
    if (!row.heading && !row.positional && row.name == name) return &row;
  }
  return nullptr;
}

ParseResult OptionTable::Parse(int argc, const char* const* argv) const {
  ParseResult result;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  int positionals = 0;
  const Row* positional = nullptr;
  for (const Row& row : rows_) {
    // One row serves all positional arguments; where several are registered, the last one does.
    if (row.positional) positional = &row;
  }
  auto fail = [&](std::string error) {
    // Once help was asked for, a later mistake still shows the help: "--help --bogus" is no error,
    // while "--bogus --help" stops at the first argument.
    result.outcome = help ? ParseOutcome::kShowHelp : ParseOutcome::kUsageError;
    if (!help) result.error = std::move(error);
    return result;
  };

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // A lone "-" and an empty argument count as positional, and so does everything after "--". A
    // negative number such as "-5" needs that "--" before it to be positional.
    const bool looksLikeOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!looksLikeOption) {
      if (positional == nullptr || positionals == positional->most) {
        return fail("unexpected argument " + Quoted(arg));
      }
      ++positionals;
      if (!positional->take(arg)) {
        return fail("bad value for " + positional->valueName + ": " + Quoted(arg));
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = arg.find('=');
    // Split at the first '=', so "--name=a=b" has the value "a=b". With no '=' the name is the
    // whole argument.
    const std::string name = arg.substr(0, equals);
    const bool builtIn = IsHelp(name) || name == "--version";
    // Only names with two dashes are looked up, which leaves "-h" as the one short option.
    const Row* row = arg.rfind("--", 0) == 0 ? Find(name) : nullptr;
    if (row == nullptr && !builtIn) return fail("unknown option " + Quoted(name));
    // `row` may be null for a built-in name, so `builtIn` has to be tested first.
    if (builtIn || row->valueName.empty()) {
      if (equals != std::string::npos) return fail("option " + name + " takes no value");
      if (IsHelp(name)) {
        help = true;
      } else if (builtIn) {
        version = true;
      } else {
        row->set();
      }
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc && argv[i + 1] != nullptr) {
      // The next argument is the value whatever it looks like, so "-5" works here and "--help"
      // would be swallowed as well. Moving `i` on keeps it from being read again as an argument.
      value = argv[++i];
    }
    // An empty value counts as missing, whether from "--name=" or from an empty next argument.
    if (value.empty()) return fail("option " + name + " needs a value (" + row->valueName + ")");
    if (!row->take(value)) return fail("bad value for " + name + ": " + Quoted(value));
  }
  // Help wins over version when both are given, in either order.
  if (help) {
    result.outcome = ParseOutcome::kShowHelp;
  } else if (version) {
    result.outcome = ParseOutcome::kShowVersion;
  }
  return result;
}

std::string OptionTable::MadeSynopsis() const {
  // The options first, then the positional arguments.
  std::string options;
  std::string positionals;
  for (const Row& row : rows_) {
    if (row.heading) continue;
    std::string& to = row.positional ? positionals : options;
    if (!to.empty()) to += ' ';
    if (row.positional) {
      to += "[" + row.valueName + "]" + (row.most > 1 ? "..." : "");
    } else {
      to += "[" + row.name + (row.valueName.empty() ? "" : " " + row.valueName) + "]" +
            (row.repeatable ? "..." : "");
    }
  }
  // The blank between the two groups is added only when both have something in them.
  return options.empty() || positionals.empty() ? options + positionals
                                                : options + " " + positionals;
}

std::string OptionTable::Usage() const {
  std::string usage = "Usage: " + program_;
  const std::string synopsis = synopsis_.empty() ? MadeSynopsis() : synopsis_;
  if (!synopsis.empty()) usage += " " + synopsis;
  usage += "\n" + summary_;

  auto left = [](const Row& row) {
    if (row.positional) return row.valueName;
    return row.name + (row.valueName.empty() ? "" : " " + row.valueName);
  };
  // Starts from the wider of the two built-in names, since their rows share the column too.
  size_t widest = std::string("--version").size();
  for (const Row& row : rows_) {
    // A name over the limit is left out, so one long option does not push all the help to the
    // right.
    if (!row.heading && left(row).size() <= kNameColumnChars) {
      widest = std::max(widest, left(row).size());
    }
  }
  // Two blanks before the name and two after: 13 with nothing wider than "--version", at most 24.
  const size_t column = 2 + widest + 2;
  usage += "\n";
  bool sections = false;
  for (const Row& row : rows_) {
    if (row.heading) {
      // The blank line goes between sections, not before the first.
      if (sections) usage += "\n";
      usage += row.help + "\n";
      sections = true;
      continue;
    }
    AppendRow(usage, left(row), row.help, column);
  }
  // Where the options stand in sections, --help and --version stand apart.
  if (sections) usage += "\n";
  AppendRow(usage, "--help", "show this text", column);
  AppendRow(usage, "--version", "show the version", column);
  if (!epilogue_.empty()) usage += "\n" + epilogue_;
  return usage;
}

std::string OptionTable::VersionText() const { return program_ + " " + kVersion + "\n"; }

// An empty result tells the caller to carry on; a number is the exit status to end with.
std::optional<int> OptionTable::Answered(const ParseResult& result) const {
  switch (result.outcome) {
    case ParseOutcome::kRun:
      return std::nullopt;
    case ParseOutcome::kShowHelp:
      std::fputs(Usage().c_str(), stdout);
      return 0;
    case ParseOutcome::kShowVersion:
      std::fputs(VersionText().c_str(), stdout);
      return 0;
    case ParseOutcome::kUsageError:
      break;
  }
  return UsageError(result.error);
}

int OptionTable::UsageError(const std::string& error) const {
  // Goes to stderr, usage included, so stdout carries only help or version text that was asked
  // for. The status is returned, and ending the program is left to the caller.
  std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), error.c_str(), Usage().c_str());
  return kExitUsage;
}

}  // namespace hart::cli

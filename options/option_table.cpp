/*
 * Keeps one list of rows and uses it both to parse a command line and to print its help, so a row
 * added for parsing shows up in the usage as well. The builder calls append rows in the order they
 * are to be shown; Repeatable and Short change the row added last, so they must follow it
 * directly. Parse walks the arguments once and runs the rows' callbacks as it goes. Answered then
 * turns the outcome into printed text and an exit status, or into nothing when the program is to
 * run.
 */
#include "options/option_table.h"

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

// Both spellings work without a row in the table. Where the table has short names, Parse meets -h
// in its letter loop instead.
bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Every line of the usage fits a terminal of 80 columns, with one to spare.
constexpr size_t kUsageColumns = 79;

// Appends `words` as lines of at most kUsageColumns: the first after
// `first`, the others after `indent` blanks. A word wider than the room
// stands alone on its line.
void AppendWrapped(std::string& out, const std::vector<std::string>& words, std::string first,
                   size_t indent) {
  std::string line = std::move(first);
  bool empty = true;  // no word on this line yet
  for (const std::string& word : words) {
    // The 1 is the blank before the word: after 70 columns a word of 8 still fits (79), one of 9
    // goes to the next line. The test on `empty` keeps a too wide word from wrapping again and
    // leaving a blank line behind.
    if (!empty && line.size() + 1 + word.size() > kUsageColumns) {
      out += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  // Written even when there were no words, so `first` is not lost: a row without help still shows
  // its name.
  out += line + "\n";
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    // With no further blank, find gives npos and min makes it the end of the text. Runs of blanks
    // give end == start and so no empty words.
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Unlike Words, this keeps empty pieces, because blank lines matter in the layout: "a\n\nb\n"
// gives "a", "" and "b". The final line end adds no fourth line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t LeadingBlanks(const std::string& line) {
  // A line of nothing but blanks counts as indentation over its whole length.
  return std::min(line.find_first_not_of(' '), line.size());
}

// The summary and the epilogue line by line, as written (they may be laid
// out as tables); a line too long for the columns goes on under its own
// indentation.
void AppendText(std::string& out, const std::string& text) {
  for (const std::string& line : Lines(text)) {
    if (line.size() <= kUsageColumns) {
      out += line + "\n";
      continue;
    }
    const size_t indent = LeadingBlanks(line);
    // Words drops the indentation, so it is handed back as the start of the first line. Runs of
    // blanks inside such a long line shrink to one.
    AppendWrapped(out, Words(line), line.substr(0, indent), indent);
  }
}

// The help of one row after its name, filled to the columns under it as
// running text; a line of the help that begins with blanks begins a new
// paragraph, indented by them.
void AppendRow(std::string& out, const std::string& left, const std::string& help, size_t column) {
  std::string first = "  " + left;
  // Pads the name to the help column, but with two blanks at least. For column 24, a name of 20
  // characters ends at 22 and is padded to 24; one of 21 ends at 23, and its help starts at 25
  // while the lines after it start at 24.
  first +=
      first.size() + 2 > column ? std::string(2, ' ') : std::string(column - first.size(), ' ');
  std::vector<std::string> words;
  size_t lead = 0;
  // Writes the paragraph gathered so far. Only the first one stands beside the name; clearing
  // `first` makes later ones start with blanks up to the column. It reads `lead` when called, so
  // it must run before `lead` changes.
  auto flush = [&] {
    AppendWrapped(out, words,
                  (first.empty() ? std::string(column, ' ') : first) + std::string(lead, ' '),
                  column + lead);
    first.clear();
    words.clear();
  };
  for (const std::string& line : Lines(help)) {
    const size_t blanks = LeadingBlanks(line);
    if (blanks > 0 && (!words.empty() || !first.empty())) {
      if (!words.empty()) flush();
      lead = blanks;
    }
    // A line without leading blanks continues the current paragraph and keeps its indent: "a\n
    // b\nc" gives "a", then "b c" indented by two.
    for (std::string& word : Words(line)) words.push_back(std::move(word));
  }
  flush();
}

}  // namespace

std::string Quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string quoted(1, '"');
  quoted.append(text.substr(0, kQuotedChars));
  // Text of exactly 40 characters is shown whole. From 41 on the dots stand after the closing
  // quote, so they can't be taken for part of the argument.
  quoted.append(text.size() > kQuotedChars ? "\"..." : "\"");
  return quoted;
}

// Accepts digits of the base and nothing else, within low and high inclusive. On false `value` is
// left untouched.
bool ParseNumber(std::string_view text, unsigned long low, unsigned long high, unsigned long& value,
                 int base) {
  // Base 0 means hexadecimal after 0x, else decimal. There is no octal, so "010" is ten, and "0x"
  // alone is left empty and refused below.
  if (base == 0) {
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    base = hex ? 16 : 10;
  }
  if (text.empty()) return false;
  // Checked by hand because strtoul would also take leading white space and a sign, and would turn
  // "-1" into a huge number instead of refusing it.
  for (const char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (digit < 0 || digit >= base) return false;
  }
  const std::string digits(text);
  errno = 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(digits.c_str(), &end, base);
  // errno catches a number too large for unsigned long, which strtoul would otherwise pass off as
  // the largest value.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// Takes plain decimal notation with an optional minus sign and exponent. As in ParseNumber,
// `value` changes only on success.
bool ParseFloat(std::string_view text, float& value) {
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty()) return false;
  // Shuts out what strtof would accept beyond that: "+1", " 1", "inf" and "nan" here, and
  // hexadecimal floats such as "0x1p3" by the character set below.
  if (std::isdigit(static_cast<unsigned char>(digits[0])) == 0 && digits[0] != '.') return false;
  if (digits.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  const std::string all(text);
  errno = 0;
  char* end = nullptr;
  const float parsed = std::strtof(all.c_str(), &end);
  // The character set still lets through "." (nothing converted), "1-2" (conversion stops at the
  // minus) and "1e50" (beyond a float's range); these tests refuse them.
  if (errno != 0 || end == all.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

OptionTable::OptionTable(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

// The valueName left empty is what tells Parse that the option takes no value and that `set`, not
// `take`, is to be called.
OptionTable& OptionTable::Flag(std::string name, std::string help, std::function<void()> set) {
  Row row;
  row.name = std::move(name);
  row.help = std::move(help);
  row.set = std::move(set);
  rows_.push_back(std::move(row));
  return *this;
}

// `valueName` must not be empty, or Parse would treat the row as a flag and call its unset `set`.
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
  // Built on Value, so a number that doesn't parse or is out of range becomes Parse's "bad value"
  // message, and the caller's `take` isn't called.
  return Value(std::move(name), std::move(valueName), std::move(help),
               [low, high, take = std::move(take)](const std::string& text) {
                 unsigned long number = 0;
                 if (!ParseNumber(text, low, high, number)) return false;
                 take(number);
                 return true;
               });
}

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

OptionTable& OptionTable::Section(std::string heading) {
  Row row;
  // A heading borrows the help field for its words. The lookups skip such rows, and Usage prints
  // them without a name column.
  row.help = std::move(heading);
  row.heading = true;
  rows_.push_back(std::move(row));
  return *this;
}

OptionTable& OptionTable::Repeatable() {
  // Affects only the "..." in the synopsis. Parse doesn't count repeats: an option given twice
  // runs its callback twice.
  if (!rows_.empty()) rows_.back().repeatable = true;
  return *this;
}

OptionTable& OptionTable::Short(char letter) {
  // The letter h is of no use here, since Parse takes it for help before it looks at the rows.
  if (!rows_.empty()) rows_.back().shortName = letter;
  return *this;
}

OptionTable& OptionTable::OneLineMistakes() {
  oneLineMistakes_ = true;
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

// The pointer leads into rows_ and holds only until another row is added. Of two rows with the
// same name the first is found.
const OptionTable::Row* OptionTable::Find(std::string_view name) const {
  for (const Row& row : rows_) {
    if (!row.heading && !row.positional && row.name == name) return &row;
  }
  return nullptr;
}

const OptionTable::Row* OptionTable::FindShort(char letter) const {
  for (const Row& row : rows_) {
    if (!row.heading && !row.positional && row.shortName == letter) return &row;
  }
  return nullptr;
}

// A single short name changes the whole table: Parse then reads one-dash arguments letter by
// letter, and Usage gives every name four more columns.
bool OptionTable::HasShortNames() const {
  for (const Row& row : rows_) {
    if (row.shortName != 0) return true;
  }
  return false;
}

// Callbacks run as soon as their argument is read, so when a later argument is wrong the earlier
// settings have already been made. Callers must look at the outcome before using them.
ParseResult OptionTable::Parse(int argc, const char* const* argv) const {
  ParseResult result;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  int positionals = 0;
  const Row* positional = nullptr;
  for (const Row& row : rows_) {
    // One row takes all positional arguments; with several in the table it is the last.
    if (row.positional) positional = &row;
  }
  auto fail = [&](std::string error) {
    // Help asked for before the mistake wins over it: "--help --bad" shows the help, "--bad
    // --help" is a usage error. An earlier --version has no such effect.
    result.outcome = help ? ParseOutcome::kShowHelp : ParseOutcome::kUsageError;
    if (!help) result.error = std::move(error);
    return result;
  };
  // Hands `value` to an option's row, as the user named the option.
  auto take = [&](const Row& row, const std::string& name, const std::string& value) {
    // An empty value stands both for "--port=" and for a "--port" with nothing after it, so one
    // message serves both.
    if (value.empty()) return "option " + name + " needs a value (" + row.valueName + ")";
    if (!row.take(value)) return "bad value for " + name + ": " + Quoted(value);
    return std::string();
  };
  const bool shortNames = HasShortNames();

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // A lone "-" and an empty argument count as positional, and so does everything after "--", a
    // second "--" included.
    const bool looksLikeOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!looksLikeOption) {
      // Tested before counting: with `most` 2 the third argument is refused.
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
    // Short names, where the table has them: each letter an option; a
    // value is the rest of the argument, or the next one.
    if (shortNames && arg[1] != '-') {
      // With v a flag and p taking a value, "-vp502" sets v and then gives p the rest, "502". In
      // "-vp 502" the rest is empty, so the next argument is used.
      for (size_t at = 1; at < arg.size(); ++at) {
        const char letter = arg[at];
        const std::string name = std::string("-") + letter;
        if (letter == 'h') {
          help = true;
          continue;
        }
        const Row* row = FindShort(letter);
        if (row == nullptr) return fail("unknown option " + Quoted(name));
        if (row->valueName.empty()) {
          row->set();
          continue;
        }
        std::string value = arg.substr(at + 1);
        // The next argument is taken whatever it looks like, so "-p -v" gives p the value "-v".
        // Raising `i` keeps the outer loop from reading it again.
        if (value.empty() && i + 1 < argc && argv[i + 1] != nullptr) value = argv[++i];
        if (std::string error = take(*row, name, value); !error.empty()) return fail(error);
        // The rest of the argument was the value, not more letters.
        break;
      }
      continue;
    }
    // Only the first equals sign divides: "--set=a=b" is the name "--set" with the value "a=b".
    // Without one, npos makes substr return the whole argument.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const bool builtIn = IsHelp(name) || name == "--version";
    // One-dash arguments that get here, in a table without short names, are unknown unless they
    // are -h.
    const Row* row = arg.rfind("--", 0) == 0 ? Find(name) : nullptr;
    if (row == nullptr && !builtIn) return fail("unknown option " + Quoted(name));
    // `builtIn` must be tested first, because `row` may be null for a built-in name.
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
      value = argv[++i];
    }
    if (std::string error = take(*row, name, value); !error.empty()) return fail(error);
  }
  // Help outranks version when both were given, in either order.
  if (help) {
    result.outcome = ParseOutcome::kShowHelp;
  } else if (version) {
    result.outcome = ParseOutcome::kShowVersion;
  }
  return result;
}

std::vector<std::string> OptionTable::MadeSynopsis() const {
  // The options first, then the positional arguments.
  std::vector<std::string> options;
  std::vector<std::string> positionals;
  for (const Row& row : rows_) {
    if (row.heading) continue;
    if (row.positional) {
      positionals.push_back("[" + row.valueName + "]" + (row.most > 1 ? "..." : ""));
    } else {
      // Each option stays one string, blanks included, so wrapping can't part "[--port PORT]".
      options.push_back("[" + row.name + (row.valueName.empty() ? "" : " " + row.valueName) + "]" +
                        (row.repeatable ? "..." : ""));
    }
  }
  options.insert(options.end(), positionals.begin(), positionals.end());
  return options;
}

std::string OptionTable::Usage() const {
  // The usage line goes on under its first option where it is too long.
  std::string usage;
  const std::string start = "Usage: " + program_;
  // A synopsis set by hand is split at its blanks instead, so a line may break inside its
  // brackets.
  const std::vector<std::string> synopsis = synopsis_.empty() ? MadeSynopsis() : Words(synopsis_);
  // The indent is the width of the start and one blank: "Usage: prog" has 11 characters, so
  // further lines begin after 12 blanks, under the first option. Without words the trailing blank
  // is left off.
  AppendWrapped(usage, synopsis, synopsis.empty() ? start : start + " ", start.size() + 1);
  AppendText(usage, summary_);

  // Where options have short names, the long names stand in a column of
  // their own after them: "-p, --port PORT" above "    --timing a|b".
  const bool shortNames = HasShortNames();
  // As wide as "-p, ", so long names line up whether or not their row has a letter.
  const std::string noShort = shortNames ? "    " : "";
  auto left = [&noShort](const Row& row) {
    if (row.positional) return row.valueName;
    const std::string names = row.shortName != 0
                                  ? std::string("-") + row.shortName + ", " + row.name
                                  : noShort + row.name;
    return names + (row.valueName.empty() ? "" : " " + row.valueName);
  };
  const size_t nameColumnChars = kNameColumnChars + noShort.size();
  // Starts from --version, which has no row but shares the column.
  size_t widest = noShort.size() + std::string("--version").size();
  for (const Row& row : rows_) {
    // Names over the limit are left out of the measure, so one long name doesn't push the help of
    // all the others to the right.
    if (!row.heading && left(row).size() <= nameColumnChars) {
      widest = std::max(widest, left(row).size());
    }
  }
  // Two blanks before the name and two after: a widest name of 20 puts the help at column 24.
  const size_t column = 2 + widest + 2;
  usage += "\n";
  bool sections = false;
  for (const Row& row : rows_) {
    if (row.heading) {
      // The first heading already has the blank line written before the rows.
      if (sections) usage += "\n";
      usage += row.help + "\n";
      sections = true;
      continue;
    }
    AppendRow(usage, left(row), row.help, column);
  }
  // Where the options stand in sections, --help and --version stand apart.
  if (sections) usage += "\n";
  AppendRow(usage, shortNames ? "-h, --help" : "--help", "show this text", column);
  AppendRow(usage, noShort + "--version", "show the version", column);
  if (!epilogue_.empty()) {
    usage += "\n";
    AppendText(usage, epilogue_);
  }
  return usage;
}

std::string OptionTable::VersionText() const { return program_ + " " + kVersion + "\n"; }

// Gives nothing only when the program is to go on; otherwise the text is already printed and the
// number is the exit status to return.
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

// Without oneLineMistakes_ the whole usage follows the error, so the error itself stands above a
// long text.
std::string OptionTable::MistakeText(const std::string& error) const {
  if (oneLineMistakes_) return program_ + ": " + error + "; try '" + program_ + " --help'\n";
  return program_ + ": " + error + "\n" + Usage();
}

// Mistakes go to stderr, while help and version that were asked for go to stdout, where they can
// be piped.
int OptionTable::UsageError(const std::string& error) const {
  std::fputs(MistakeText(error).c_str(), stderr);
  return kExitUsage;
}

}  // namespace hart::cli

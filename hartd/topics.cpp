/*
 * Builds the broker's topic names and takes them apart again. On the way out each name is escaped
 * to fit one level before the slashes are added; on the way in the topic is split at its slashes
 * first and the names are unescaped after, so a slash inside a name never splits it. The prefix is
 * used as given in both directions.
 */
#include "hartd/topics.h"

#include <vector>

namespace hart::hartd {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> levels;
  size_t start = 0;
  for (;;) {
    const size_t slash = topic.find('/', start);
    // After the last slash the count is npos - start, which substr cuts to what is left. "a//b"
    // gives an empty middle level, and an empty text gives one empty level.
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return levels;
}

// The levels after `prefix/`, or nothing when the topic is not under it.
std::optional<std::vector<std::string_view>> Under(const std::string& prefix,
                                                   std::string_view topic) {
  // The size test comes first so that a character after the prefix exists. It must be a slash, or
  // prefix "hart" would also take "hartley/x".
  if (topic.size() <= prefix.size() || topic.substr(0, prefix.size()) != prefix ||
      topic[prefix.size()] != '/') {
    return std::nullopt;
  }
  return Levels(topic.substr(prefix.size() + 1));
}

}  // namespace

std::string TopicLevel(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string level;
  for (char c : text) {
    // Unsigned, because where char is signed a UTF-8 byte would be negative, pass for a control
    // character and be escaped.
    const auto b = static_cast<unsigned char>(c);
    if (c == '%' || c == '/' || c == '+' || c == '#' || b <= 0x20 || b == 0x7F) {
      level += '%';
      level += kHex[b >> 4];
      level += kHex[b & 0x0F];
    } else {
      level += c;
    }
  }
  return level;
}

std::string UnescapeLevel(std::string_view level) {
  std::string text;
  for (size_t i = 0; i < level.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, the slash. The result is not read again, so "%252F" becomes
    // "%2F" and stops there.
    if (level[i] == '%' && i + 2 < level.size() && HexValue(level[i + 1]) >= 0 &&
        HexValue(level[i + 2]) >= 0) {
      text += static_cast<char>(HexValue(level[i + 1]) * 16 + HexValue(level[i + 2]));
      i += 2;
    } else {
      text += level[i];
    }
  }
  return text;
}

std::string ReadingTopic(const std::string& prefix, const std::string& site,
                         const std::string& port, const std::string& target) {
  return prefix + "/" + TopicLevel(site) + "/" + TopicLevel(port) + "/" + TopicLevel(target);
}

std::string StatusTopic(const std::string& prefix, const std::string& collector) {
  return prefix + "/status/" + TopicLevel(collector);
}

std::optional<ReadingPlace> ParseReadingTopic(const std::string& prefix, std::string_view topic) {
  const auto levels = Under(prefix, topic);
  // The count tells the two kinds apart: a status topic has two levels here, a reading three, even
  // for a site called "status".
  if (!levels || levels->size() != 3) return std::nullopt;
  return ReadingPlace{UnescapeLevel((*levels)[0]), UnescapeLevel((*levels)[1]),
                      UnescapeLevel((*levels)[2])};
}

std::optional<std::string> ParseStatusTopic(const std::string& prefix, std::string_view topic) {
  const auto levels = Under(prefix, topic);
  if (!levels || levels->size() != 2 || (*levels)[0] != "status") return std::nullopt;
  return UnescapeLevel((*levels)[1]);
}

}  // namespace hart::hartd

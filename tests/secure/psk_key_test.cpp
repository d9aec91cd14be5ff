// Keys: what a key file must be, what the environment may hold, and where
// the key bytes live.
#include "secure/psk_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace hart::secure {
namespace {

constexpr char kHex[] = "00112233445566778899aabbccddeeff";

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Each row: how the file is made, and what comes of loading it ("" when it
// loads, else the words of the refusal after "FILE: ").
TEST(PskKeyFile, OnlyAnOwnersFileWithOneGoodLine) {
  test::TempDir dir("psk");
  ASSERT_TRUE(dir.Made());
  const std::string file = dir.File("key.psk");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string refusal;
  };
  const std::string line = std::string("plant-gw:") + kHex;
  const Case cases[] = {
      {"mode 0600", [&] { Write(file, line + "\n", 0600); }, ""},
      {"mode 0400, no newline", [&] { Write(file, line, 0400); }, ""},
      {"CR LF", [&] { Write(file, line + "\r\n", 0600); }, ""},
      {"upper-case hex", [&] { Write(file, "plant-gw:00112233445566778899AABBCCDDEEFF", 0600); },
       ""},
      {"mode 0644", [&] { Write(file, line, 0644); },
       "readable by others (mode 0644); chmod 600 " + file},
      {"mode 0640", [&] { Write(file, line, 0640); },
       "readable by others (mode 0640); chmod 600 " + file},
      {"mode 0620", [&] { Write(file, line, 0620); },
       "writable by others (mode 0620); chmod 600 " + file},
      {"mode 0601", [&] { Write(file, line, 0601); },
       "open to others (mode 0601); chmod 600 " + file},
      {"a short key", [&] { Write(file, "plant-gw:00112233445566778899aabbccddee", 0600); },
       "the key is 15 bytes; at least 16 (32 hexadecimal digits) are needed"},
      {"bad hex", [&] { Write(file, "plant-gw:00112233445566778899aabbccddeeffgg", 0600); },
       "the key is not hexadecimal (IDENTITY:HEXKEY, one line)"},
      {"odd digits", [&] { Write(file, line + "0", 0600); },
       "the key has an odd number of hexadecimal digits"},
      {"two lines", [&] { Write(file, line + "\n" + line + "\n", 0600); },
       "more than one line; it should hold one IDENTITY:HEXKEY line"},
      {"no identity", [&] { Write(file, std::string(":") + kHex, 0600); },
       "no identity before the ':' (IDENTITY:HEXKEY)"},
      {"no colon", [&] { Write(file, kHex, 0600); },
       "no ':' between the identity and the key (IDENTITY:HEXKEY)"},
      {"an unprintable identity", [&] { Write(file, std::string("pl\x1b[2Jant:") + kHex, 0600); },
       "the identity holds a character that is not printable"},
      {"empty", [&] { Write(file, "", 0600); }, "empty; it should hold one IDENTITY:HEXKEY line"},
      {"too long", [&] { Write(file, line + std::string(2000, '0'), 0600); },
       "longer than one IDENTITY:HEXKEY line"},
      {"a directory",
       [&] {
         std::remove(file.c_str());
         mkdir(file.c_str(), 0700);
       },
       "not a regular file"},
      {"a FIFO (not waited on)",
       [&] {
         rmdir(file.c_str());
         mkfifo(file.c_str(), 0600);
       },
       "not a regular file"},
      {"missing", [&] { std::remove(file.c_str()); }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    PskKey key;
    std::string why;
    const bool loaded = LoadPskFile(file, key, why);
    if (c.refusal.empty()) {
      EXPECT_TRUE(loaded) << why;
      EXPECT_EQ(key.Identity(), "plant-gw");
      ASSERT_EQ(key.Size(), 16u);
      EXPECT_EQ(key.Bytes()[0], 0x00);
      EXPECT_EQ(key.Bytes()[10], 0xaa);
      EXPECT_EQ(key.Bytes()[15], 0xff);
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_TRUE(key.Empty());
      EXPECT_EQ(why, file + ": " + c.refusal);
      EXPECT_EQ(why.find("00112233"), std::string::npos) << "the words hold the key";
    }
    std::remove(file.c_str());
  }
}

// A symbolic link is followed, and the file it leads to is what is judged:
// one of the user's own is taken, another user's is not.
TEST(PskKeyFile, ALinkIsJudgedByItsFile) {
  test::TempDir dir("psk");
  ASSERT_TRUE(dir.Made());
  const std::string own = dir.File("own.psk");
  const std::string link = dir.File("link.psk");
  Write(own, std::string("gw:") + kHex, 0600);
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  PskKey key;
  std::string why;
  EXPECT_TRUE(LoadPskFile(link, key, why)) << why;

  // Another user's file: as root one is made (chown), otherwise a file of
  // root's stands in.
  std::string others = "/etc/passwd";
  uid_t owner = 0;
  if (geteuid() == 0) {
    others = dir.File("others.psk");
    owner = 65534;
    Write(others, std::string("gw:") + kHex, 0600);
    ASSERT_EQ(chown(others.c_str(), owner, owner), 0);
  }
  const std::string otherLink = dir.File("other-link.psk");
  ASSERT_EQ(symlink(others.c_str(), otherLink.c_str()), 0);
  PskKey refused;
  EXPECT_FALSE(LoadPskFile(otherLink, refused, why));
  EXPECT_EQ(why, otherLink + ": owned by uid " + std::to_string(owner) +
                     ", not by the user running this (uid " + std::to_string(geteuid()) + ")");
}

// The environment: HARTIP_PSK holds a key line, HARTIP_PSK_FILE names a
// file; each is gone once read, whatever came of it.
TEST(PskKeyEnvironment, ReadOnceAndTakenAway) {
  test::TempDir dir("psk");
  ASSERT_TRUE(dir.Made());
  const std::string file = dir.File("key.psk");
  Write(file, std::string("from-file:") + kHex + "\n", 0600);
  struct Case {
    const char* name;
    const char* key;
    const char* keyFile;
    EnvironmentKey expected;
    std::string identityOrRefusal;
  };
  const std::string keyLine = std::string("from-env:") + kHex;
  const Case cases[] = {
      {"neither", nullptr, nullptr, EnvironmentKey::kNone, ""},
      {"HARTIP_PSK", keyLine.c_str(), nullptr, EnvironmentKey::kLoaded, "from-env"},
      {"HARTIP_PSK_FILE", nullptr, file.c_str(), EnvironmentKey::kLoaded, "from-file"},
      {"a short key", "id:0011", nullptr, EnvironmentKey::kRefused,
       "HARTIP_PSK: the key is 2 bytes; at least 16 (32 hexadecimal digits) are needed"},
      {"a file not the user's alone", nullptr, "/etc/passwd", EnvironmentKey::kRefused,
       "/etc/passwd: "},
      {"both", keyLine.c_str(), file.c_str(), EnvironmentKey::kRefused,
       "both HARTIP_PSK and HARTIP_PSK_FILE are set; set one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key != nullptr) setenv(kKeyVariable, c.key, 1);
    if (c.keyFile != nullptr) setenv(kKeyFileVariable, c.keyFile, 1);
    PskKey key;
    std::string why;
    const EnvironmentKey got = LoadPskFromEnvironment(key, why);
    EXPECT_EQ(got, c.expected) << why;
    if (got == EnvironmentKey::kLoaded) {
      EXPECT_EQ(key.Identity(), c.identityOrRefusal);
    }
    if (got == EnvironmentKey::kRefused) {
      EXPECT_EQ(why.rfind(c.identityOrRefusal, 0), 0u) << why;
    }
    EXPECT_EQ(std::getenv(kKeyVariable), nullptr);
    EXPECT_EQ(std::getenv(kKeyFileVariable), nullptr);
  }
}

// The flags of the mapping that holds `at`, from /proc/self/smaps.
std::string VmFlagsOf(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<uintptr_t>(at);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = address >= from && address < to;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

// The key bytes sit on a page that core dumps leave out ("dd"), whether the
// key came from a file or the environment; a move hands the page on, and
// nothing is left behind in the key moved from.
TEST(PskKeyMemory, KeyBytesStayOutOfCoreDumps) {
  PskKey key;
  std::string why;
  const std::string line = std::string("gw:") + kHex;
  ASSERT_TRUE(PskKey::FromLine(line.data(), line.size(), key, why)) << why;
  const std::string flags = VmFlagsOf(key.Bytes());
  ASSERT_FALSE(flags.empty()) << "no mapping holds the key";
  std::istringstream words(flags);
  bool dontDump = false;
  for (std::string word; words >> word;) dontDump = dontDump || word == "dd";
  EXPECT_TRUE(dontDump) << flags;

  const uint8_t* bytes = key.Bytes();
  PskKey moved = std::move(key);
  EXPECT_TRUE(key.Empty());  // NOLINT: a moved-from key is empty by design
  EXPECT_EQ(key.Size(), 0u);
  EXPECT_EQ(moved.Bytes(), bytes);
  EXPECT_EQ(moved.Size(), 16u);
}

}  // namespace
}  // namespace hart::secure

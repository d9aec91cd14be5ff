// The key in a running program is not in its core file, nor in its
// environment once read: a program holds a random key (key_holder), its
// core is taken with gcore, and the core and /proc/PID/environ are searched
// for the key's bytes and its hexadecimal text. The same search finds a copy
// of the key put in ordinary memory, so a miss means the key is not there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace hart::test {
namespace {

struct RandomKey {
  RandomKey() {
    std::random_device random;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
      const auto byte = static_cast<unsigned char>(random());
      bytes += static_cast<char>(byte);
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
  }
  std::string bytes;  // raw
  std::string hex;    // as the key file holds it
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The core of the running program `pid`, as gcore writes it ("" when it
// could not, or it is too large to be a small program's).
std::string CoreOf(int pid, const TempDir& dir) {
  const std::string prefix = dir.File("core");
  Child gcore({"/usr/bin/env", "gcore", "-o", prefix, std::to_string(pid)}, true);
  gcore.ReadAll();
  gcore.Wait();
  const std::string core = prefix + "." + std::to_string(pid);
  struct stat st {};
  constexpr off_t kMostBytes = off_t{256} << 20;
  if (stat(core.c_str(), &st) != 0) return "";
  if (st.st_size > kMostBytes) {
    ADD_FAILURE() << "a core of " << st.st_size << " bytes";
    return "";
  }
  return ReadFile(core);
}

struct Held {
  std::string core;
  std::string environment;
};

// Starts key_holder with `args`, waits until it holds the key, and takes
// its core and its environment.
Held HoldAndDump(std::vector<std::string> args, const TempDir& dir) {
  args.insert(args.begin(), KEY_HOLDER_PATH);
  Child holder(args, false, true);
  EXPECT_TRUE(holder.Started());
  EXPECT_EQ(holder.ReadLine(), "ready");
  Held held;
  held.environment = ReadFile("/proc/" + std::to_string(holder.Pid()) + "/environ");
  held.core = CoreOf(holder.Pid(), dir);
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  return held;
}

bool Holds(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(KeyInCore, NotInTheCoreNorInTheEnvironment) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built with AddressSanitizer, whose shadow memory makes a core of terabytes";
#endif
  TempDir dir("psk_core");
  ASSERT_TRUE(dir.Made());
  const RandomKey key;
  const std::string file = dir.File("key.psk");
  std::ofstream(file) << "core-test:" << key.hex << "\n";
  chmod(file.c_str(), 0600);

  {
    SCOPED_TRACE("a copy in ordinary memory is found");
    const Held held = HoldAndDump({"file", file, "--leak"}, dir);
    if (held.core.empty()) {
      GTEST_SKIP() << "gcore takes no core here (ptrace refused?); PskKeyMemory checks the key's "
                      "page through /proc/self/smaps instead";
    }
    EXPECT_TRUE(Holds(held.core, key.bytes));
  }
  {
    SCOPED_TRACE("from a key file");
    const Held held = HoldAndDump({"file", file}, dir);
    ASSERT_FALSE(held.core.empty());
    EXPECT_FALSE(Holds(held.core, key.bytes));
    EXPECT_FALSE(Holds(held.core, key.hex));
  }
  {
    SCOPED_TRACE("with secure sessions open (TLS 1.2, TLS 1.3, DTLS 1.2, both ends)");
    const Held held = HoldAndDump({"file", file, "--sessions"}, dir);
    ASSERT_FALSE(held.core.empty());
    EXPECT_FALSE(Holds(held.core, key.bytes));
    EXPECT_FALSE(Holds(held.core, key.hex));
  }
  {
    SCOPED_TRACE("from HARTIP_PSK");
    // Set for the child to inherit, then forgotten here.
    setenv("HARTIP_PSK", ("core-test:" + key.hex).c_str(), 1);
    const Held held = HoldAndDump({"env"}, dir);
    unsetenv("HARTIP_PSK");
    ASSERT_FALSE(held.core.empty());
    EXPECT_FALSE(Holds(held.core, key.bytes));
    EXPECT_FALSE(Holds(held.core, key.hex));
    EXPECT_FALSE(Holds(held.environment, key.hex));
    // The name stays in the block the program started with: the value was
    // wiped where it lay.
    EXPECT_TRUE(Holds(held.environment, "HARTIP_PSK=")) << held.environment;
  }
}

}  // namespace
}  // namespace hart::test

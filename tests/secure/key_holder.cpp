// A program that holds a key the way the programs do, for the test that
// looks for the key in its core file and its environment:
//   key_holder file PATH [--leak]   the key of a key file
//   key_holder env [--leak]         the key of HARTIP_PSK or HARTIP_PSK_FILE
// Says "ready" on standard output once the key is held, then waits for the
// end of its standard input. --leak also copies the key bytes to ordinary
// memory, as a key handled carelessly would be: the test's proof that it
// would find them.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "secure/psk_key.h"

int main(int argc, char** argv) {
  using hart::secure::PskKey;
  if (argc < 2) return 2;
  const std::string from = argv[1];
  const bool leak = std::string(argv[argc - 1]) == "--leak";
  PskKey key;
  std::string why;
  bool held = false;
  if (from == "file" && argc >= 3) {
    held = hart::secure::LoadPskFile(argv[2], key, why);
  } else if (from == "env") {
    held = hart::secure::LoadPskFromEnvironment(key, why) == hart::secure::EnvironmentKey::kLoaded;
  }
  if (!held) {
    std::fprintf(stderr, "key_holder: %s\n", why.c_str());
    return 1;
  }
  std::unique_ptr<volatile unsigned char[]> copy;
  if (leak) {
    copy = std::make_unique<volatile unsigned char[]>(key.Size());
    for (size_t i = 0; i < key.Size(); ++i) copy[i] = key.Bytes()[i];
  }
  // gcore is the test's child, not this program's parent: where Yama
  // allows only a parent to attach (ptrace_scope 1), it needs leave.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::printf("ready\n");
  std::fflush(stdout);
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

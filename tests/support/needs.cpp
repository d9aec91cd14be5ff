// Linked into a test program that needs more than the build: HART_TEST_NEEDS
// names what ("tmux tshark pty"). Where one of them is missing, none of the
// program's tests runs and the program reports them skipped with the reason,
// so a machine without tmux or tshark skips them instead of failing them.

#include "tests/support/needs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Needs final : public testing::Environment {
 public:
  void SetUp() override {
    const std::string why = hart::test::Missing(HART_TEST_NEEDS);
    // Skipped here, GoogleTest runs no test and prints only this message;
    // the marker is the one CTest reads as "skipped".
    if (!why.empty()) GTEST_SKIP() << "[  SKIPPED ] " << why;
  }
};

testing::Environment* const kNeeds = testing::AddGlobalTestEnvironment(new Needs);

}  // namespace

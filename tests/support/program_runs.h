// A program of the project run by an end-to-end test: to its end, with
// what it wrote and its status; or started, with the first line it printed
// (the path of its pseudo-terminal, its URL), and left running.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace hart::test {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs `argv` to its end, standard output and error read.
inline Ran RunToEnd(const std::vector<std::string>& argv) {
  Child child(argv, true);
  EXPECT_TRUE(child.Started());
  Ran ran;
  ran.out = child.ReadAll();
  ran.err = child.ReadAllErrors();
  ran.status = child.Wait();
  return ran;
}

// Starts `argv`; the first line it prints (a path or URL) in `where`.
inline std::unique_ptr<Child> StartForItsFirstLine(const std::vector<std::string>& argv,
                                                   std::string& where) {
  auto child = std::make_unique<Child>(argv);
  EXPECT_TRUE(child->Started());
  where = child->ReadLine();
  EXPECT_FALSE(where.empty()) << argv.front() << " printed no path";
  return child;
}

}  // namespace hart::test

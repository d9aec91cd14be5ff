// Standard output or standard error as hartctl writes them: every Write goes
// to the descriptor at once, whole (there is no buffer to lose at the end).
//
// A reader that went away (the end of a pipe, EPIPE) ends the program as
// SIGPIPE would, once the ports are given back, without a word, as programs
// in a pipe end. Any other write that fails (a full disk, a file-size limit,
// /dev/full) stops the output for good, and Failure() says why; the records
// written before it stay as they are.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "reading/records.h"

namespace hart::reading {

class FileOutput final : public Output {
 public:
  // `name` names the stream in Failure() ("standard output").
  FileOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void Write(std::string_view text) override;
  void Flush() override {}
  std::string Failure() const override;

 private:
  const int fd_;
  const std::string name_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::string failure_;
};

}  // namespace hart::reading

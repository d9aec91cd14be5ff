// Reading a trace back the way a user does: with tshark and its HART-IP
// dissector. tshark is a Debian package that scripts/setup installs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace hart::test {

// One row per packet of `file`, the fields in the order asked for; a field
// the packet does not have is "". `decodeAs` names ports to read as
// HART-IP beside 5094 ("tcp.port==40312"). A tshark that is missing or
// fails is a test failure, with what it said.
inline std::vector<std::vector<std::string>> TsharkFields(
    const std::string& file, const std::vector<std::string>& fields,
    const std::vector<std::string>& decodeAs = {}) {
  std::string command = "tshark -r '" + file + "' -T fields -E separator=/t -E quote=n";
  for (const std::string& port : decodeAs) command += " -d '" + port + ",hart_ip'";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>&1";
  std::vector<std::vector<std::string>> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run tshark";
    return rows;
  }
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "tshark failed (scripts/setup installs it): " << out;
    return rows;
  }
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // Running as root, tshark warns first; that is no packet.
    if (line.rfind("Running as user", 0) == 0) continue;
    std::vector<std::string> row;
    size_t from = 0;
    for (;;) {
      const size_t tab = line.find('\t', from);
      row.push_back(line.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

// A packet's time as tshark gives frame.time_epoch ("1700000010.123456000"),
// in microseconds.
inline uint64_t EpochUs(const std::string& text) {
  const size_t dot = text.find('.');
  const std::string fraction = (dot == std::string::npos ? "" : text.substr(dot + 1)) + "000000";
  return std::stoull(text.substr(0, dot)) * 1'000'000 + std::stoull(fraction.substr(0, 6));
}

}  // namespace hart::test

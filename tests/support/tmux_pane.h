// A private tmux server with one 80x25 pane running a shell, for end-to-end
// tests of programs on a real terminal: keys go in with send-keys, the screen
// comes back with capture-pane. Real time, generous time-outs, no assertions
// on how long anything took.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hart::test {

// How long a wait for the pane or a program lasts before it counts as failed.
constexpr auto kPatience = std::chrono::seconds(15);

// Runs a command line through the shell and returns its standard output.
inline std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class TmuxPane {
 public:
  TmuxPane() {
    char tmpl[] = "/tmp/hart-terminal-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    // The server's socket lives in the private directory, so it goes with it.
    if (!dir_.empty()) socket_ = dir_ + "/tmux.sock";
  }
  ~TmuxPane() {
    if (started_) RunShell(Tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) RunShell("rm -rf " + Quote(dir_));
  }

  const std::string& Dir() const { return dir_; }

  std::string Tmux(const std::string& args) const {
    return "tmux -S " + Quote(socket_) + " -u -f /dev/null " + args;
  }

  // A shell in an 80x25 window; `locale` is what the programs in it use.
  bool Start(const std::string& locale) {
    int status = -1;
    RunShell(Tmux("new-session -d -s probe -x 80 -y 25 -e LC_ALL=" + locale + " -e PS1='$ ' sh") +
                 " 2>&1",
             &status);
    started_ = true;
    return status == 0;
  }

  void Type(const std::string& text) { RunShell(Tmux("send-keys -t probe -l " + Quote(text))); }
  void Hex(const std::string& bytes) { RunShell(Tmux("send-keys -t probe -H " + bytes)); }
  void Key(const std::string& keyName) { RunShell(Tmux("send-keys -t probe " + keyName)); }
  void Resize(int cols, int rows) {
    RunShell(
        Tmux("resize-window -t probe -x " + std::to_string(cols) + " -y " + std::to_string(rows)));
  }
  std::string Capture() { return RunShell(Tmux("capture-pane -p -t probe")); }
  std::string CaptureWithColours() { return RunShell(Tmux("capture-pane -p -e -t probe")); }
  std::string Format(const std::string& format) {
    return RunShell(Tmux("display-message -p -t probe " + Quote(format)));
  }
  // Polls a tmux format (pane modes, cursor) until it reads `expected`: the
  // pane takes the program's output in its own time. Returns the last value.
  std::string WaitForFormat(const std::string& format, const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const std::string value = Format(format);
      if (value == expected || std::chrono::steady_clock::now() > end) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Polls the pane until `accept` holds for its text or the patience ends.
  bool WaitFor(const std::function<bool(const std::string&)>& accept,
               std::chrono::seconds patience = kPatience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      last_ = Capture();
      if (accept(last_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool WaitForText(const std::string& text, std::chrono::seconds patience = kPatience) {
    return WaitFor([&](const std::string& pane) { return pane.find(text) != std::string::npos; },
                   patience);
  }
  // Waits until the program in the pane has read every byte typed so far
  // (the pane's terminal holds no unread input): keys that change nothing on
  // the screen have then been seen and dealt with all the same.
  bool WaitInputTaken() {
    std::string tty = Format("#{pane_tty}");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < end) {
      int unread = -1;
      taken = ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    return taken;
  }

  const std::string& Last() const { return last_; }

 private:
  std::string dir_;
  std::string socket_;
  bool started_ = false;
  std::string last_;
};

// Waits until the file at `path` holds a process id and a newline (written by
// the program or the shell that starts it); -1 when none comes.
inline pid_t WaitForPid(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    const std::string pid = ReadFile(path);
    if (!pid.empty() && pid.back() == '\n') return static_cast<pid_t>(std::atoi(pid.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

inline bool WaitGone(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline bool HasLine(const std::string& pane, const std::string& line) {
  for (const std::string& l : Lines(pane)) {
    if (l == line) return true;
  }
  return false;
}

inline void ExpectShellUsable(TmuxPane& pane) {
  // Restored: no alternate screen, cursor shown, arrows in normal mode.
  EXPECT_EQ(pane.WaitForFormat("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}", "0 1 0\n"),
            "0 1 0\n");
  pane.Type("echo o''k");
  pane.Key("Enter");
  EXPECT_TRUE(pane.WaitFor([](const std::string& p) { return HasLine(p, "ok"); })) << pane.Last();
  // Echo is back on: the typed command shows up as typed.
  EXPECT_NE(pane.Last().find("echo o''k"), std::string::npos) << pane.Last();
}

}  // namespace hart::test

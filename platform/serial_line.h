// The raw serial line the HART programs speak on, set up the same way by
// each of them (the master's serial backend, the tag reader, the simulator
// on a device it serves), and the lock that keeps a second one off a port.
//
// A port keeps the settings the last program left on it. Each program
// therefore sets every flag its line relies on, whatever it finds, and
// keeps only what the line does not use; it puts back what it found when it
// leaves.
#pragma once

#include <termios.h>

#include <string>

namespace hart {

// What the line discipline does with a character that came with a parity or
// framing error: hand it over marked (PARMRK: FF 00 X, and FF FF for a data
// byte FF), or drop it.
enum class LineErrors { kMark, kDrop };

struct RawLine {
  speed_t speed;  // B1200, ...
  int dataBits;   // 5 to 8
  char parity;    // 'N', 'O' or 'E'
  int stopBits;   // 1 or 2
  LineErrors errors;
};

// The HART line: 1200 baud, 8 data bits, odd parity, one stop bit.
inline constexpr RawLine kHartLine{B1200, 8, 'O', 1, LineErrors::kMark};

// True for the far end of a pseudo-terminal: it has no wire, so no parity,
// no other character size than 8 bits and no modem-control lines.
bool IsPseudoTerminal(int fd);

// The settings of `line`, whatever `found` holds: no line editing, echo,
// signals, character translation (case mapping included), output
// processing or flow control; the carrier line ignored; a break as a marked
// NUL (or dropped, as errors are); reads that return at once. From `found`
// only what the raw line does not use is kept (the control characters,
// HUPCL). A pseudo-terminal is asked for no parity, since it has none: a
// request for parity where an earlier program left PARODD behind is refused
// by its driver.
termios RawLineTermios(const termios& found, const RawLine& line, bool pseudoTerminal);

// tcsetattr(TCSANOW), again after EINTR. Returns 0 or -1 (errno set).
int SetTermios(int fd, const termios& settings);

// The port for this program alone: an flock on the device, which every
// program here takes and which holds for root as well, then the
// exclusive-use mark (TIOCEXCL) that keeps other programs out, root aside.
// Returns "" once it is locked, otherwise why not: kPortTaken when another
// program holds it, or the operating system's words.
inline constexpr const char* kPortTaken = "in use by another program";
std::string LockPort(int fd);
// Clears the exclusive-use mark (it would stay on the device while another
// program holds it open) and gives the flock back.
void UnlockPort(int fd);

}  // namespace hart

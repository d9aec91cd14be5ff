// A pre-shared key and the identity it goes with, as secure HART-IP
// sessions use them, and where they come from.
//
// The key bytes live on a page of their own that core dumps leave out
// (MADV_DONTDUMP) and that is kept out of swap where the system allows it
// (mlock); they are wiped when the key goes. A PskKey cannot be copied and
// has no way of being printed: its identity is the only part of it that may
// be shown. The secure channel shares one key among all its sessions
// (std::shared_ptr<const PskKey>).
//
// Where keys come from:
//   - a key file: one line, IDENTITY:HEXKEY, with or without a newline at
//     its end (CR LF too). IDENTITY is 1 to 128 printable characters
//     without ':'; HEXKEY an even number of hexadecimal digits, 32 at least
//     (16 bytes) and 512 at most. The file must be a regular file (a
//     symbolic link is followed) owned by the effective user, whom alone it
//     may be open to (mode 0600 or 0400), or it is refused with the reason
//     and the way to mend it: "keys.psk: readable by others (mode 0644);
//     chmod 600 keys.psk".
//   - the environment: HARTIP_PSK holding IDENTITY:HEXKEY, or
//     HARTIP_PSK_FILE naming a key file. Either is taken out of the
//     environment once read (HARTIP_PSK's value is wiped where it lies, so
//     /proc/PID/environ no longer shows it) and so never reaches a child
//     process. Both at once are refused as ambiguous.
// A key never comes from the command line, where every user sees it (ps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace hart::secure {

inline constexpr size_t kMinKeyBytes = 16;
inline constexpr size_t kMaxKeyBytes = 256;
inline constexpr size_t kMaxIdentityChars = 128;

inline constexpr char kKeyVariable[] = "HARTIP_PSK";
inline constexpr char kKeyFileVariable[] = "HARTIP_PSK_FILE";

class PskKey {
 public:
  // No key (Empty()).
  PskKey() = default;
  // Wipes the key bytes and gives their page back.
  ~PskKey();
  PskKey(PskKey&& other) noexcept;
  PskKey& operator=(PskKey&& other) noexcept;
  PskKey(const PskKey&) = delete;
  PskKey& operator=(const PskKey&) = delete;
  // Nothing prints a key: its identity is Identity().
  friend std::ostream& operator<<(std::ostream&, const PskKey&) = delete;

  // From the text of one key line, IDENTITY:HEXKEY, without its newline.
  // False with the reason in words ("the key is 8 bytes; at least 16 are
  // needed"); the words never hold the key's digits. `text` is the
  // caller's to wipe.
  static bool FromLine(const char* text, size_t length, PskKey& out, std::string& whyNot);

  bool Empty() const { return bytes_ == nullptr; }
  const std::string& Identity() const { return identity_; }
  size_t Size() const { return size_; }
  // The key bytes, for the secure channel's handshake alone.
  const uint8_t* Bytes() const { return bytes_; }

 private:
  std::string identity_;
  uint8_t* bytes_ = nullptr;  // on a page of their own (secure/psk_key.cpp)
  size_t size_ = 0;
};

// Reads the key of the key file at `path`. False, with the reason in words
// that name the file, when it cannot be read, is not only its owner's, or
// does not hold one good key line.
bool LoadPskFile(const std::string& path, PskKey& out, std::string& whyNot);

enum class EnvironmentKey {
  kNone,     // neither variable is set
  kLoaded,   // `out` holds the key
  kRefused,  // one is set, but its key cannot be used: `whyNot` says why
};
// The key that HARTIP_PSK holds or HARTIP_PSK_FILE names; both variables
// are gone from the environment afterwards, whatever came of them.
EnvironmentKey LoadPskFromEnvironment(PskKey& out, std::string& whyNot);

// A program's key: the key file at `path` (a --psk-file) where one is
// named, else the environment's. The environment's variables are taken out
// of it either way, so no child process inherits them.
EnvironmentKey LoadProgramKey(const std::string& path, PskKey& out, std::string& whyNot);

}  // namespace hart::secure

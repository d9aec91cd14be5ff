// Options that every program reaching instruments through the link takes
// in the same words: the reply time-out of HART-IP, and the key of its
// secure sessions.
#pragma once

#include <cstdint>
#include <string>

#include "options/option_table.h"

namespace hart {
struct HartIpOptions;
}

namespace hart::cli {

// --reply-timeout MS: the longest wait for the answer to one request over
// HART-IP, into `replyTimeoutMs`.
void AddReplyTimeoutOption(OptionTable& table, uint32_t& replyTimeoutMs);

// Secure HART-IP sessions (version 2): where the key comes from, and
// whether a server that cannot open one may be used in the clear.
struct SecureSessionOptions {
  std::string pskFile;  // --psk-file; empty: the environment's key, if any
  bool allowInsecure = false;
};
// --psk-file FILE and --allow-insecure. No option takes the key itself.
void AddSecureSessionOptions(OptionTable& table, SecureSessionOptions& options);

// The key of --psk-file, or else of the environment (HARTIP_PSK,
// HARTIP_PSK_FILE, taken out of it whatever comes of them), made into the
// client's TLS and DTLS settings in `hartIp`, with allowInsecure. Without a
// key `hartIp` gets none and its sessions are version 1. False, with why in
// words that name the file ("keys.psk: readable by others (mode 0644);
// chmod 600 keys.psk"), for the program to say before it starts.
bool LoadSecureSessions(const SecureSessionOptions& options, HartIpOptions& hartIp,
                        std::string& whyNot);

// The words of the options' help, for manual pages and tests.
inline constexpr char kPskFileHelp[] =
    "secure HART-IP sessions (version 2, TLS or DTLS) with the\n"
    "pre-shared key in FILE, one IDENTITY:HEXKEY line, which only\n"
    "its owner may read; without it, the key of HARTIP_PSK or\n"
    "HARTIP_PSK_FILE, else sessions in the clear (version 1)";
inline constexpr char kAllowInsecureHelp[] =
    "with a key, use a server that cannot open a secure session\n"
    "in the clear (version 1), and say so; without it such a\n"
    "server is refused";

}  // namespace hart::cli

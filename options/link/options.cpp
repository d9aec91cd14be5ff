/*
 * Binds the shared link options to variables the caller owns. The two Add functions put rows into
 * an OptionTable whose callbacks write through captured references, so those variables must
 * outlive the table's parsing. LoadSecureSessions comes after the parsing, when the options hold
 * their final values, and turns them into settings in `hartIp`.
 */
#include "options/link/options.h"

#include <memory>
#include <string>

#include "link/hartip/transport.h"
#include "secure/psk_key.h"
#include "secure/secure_channel.h"

namespace hart::cli {

void AddReplyTimeoutOption(OptionTable& table, uint32_t& replyTimeoutMs) {
  // The table checks the range before it runs the callback, so a refused number leaves
  // replyTimeoutMs as it was.
  table.Number("--reply-timeout", "MS",
               "wait at most MS milliseconds for the answer to one\n"
               "request over HART-IP (" +
                   std::to_string(kMinReplyTimeoutMs) + " to " +
                   std::to_string(kMaxReplyTimeoutMs) + ", default " +
                   std::to_string(HartIpOptions{}.replyTimeoutMs) + ")",
               kMinReplyTimeoutMs, kMaxReplyTimeoutMs,
               [&replyTimeoutMs](unsigned long ms) { replyTimeoutMs = static_cast<uint32_t>(ms); });
}

void AddSecureSessionOptions(OptionTable& table, SecureSessionOptions& options) {
  table.Value("--psk-file", "FILE", kPskFileHelp, [&options](const std::string& file) {
    options.pskFile = file;
    return true;
  });
  table.Flag("--allow-insecure", kAllowInsecureHelp, [&options] { options.allowInsecure = true; });
}

bool LoadSecureSessions(const SecureSessionOptions& options, HartIpOptions& hartIp,
                        std::string& whyNot) {
  // Set before the key is looked for, so it holds whichever way the function returns.
  hartIp.allowInsecure = options.allowInsecure;
  auto key = std::make_shared<secure::PskKey>();
  switch (secure::LoadProgramKey(options.pskFile, *key, whyNot)) {
    case secure::EnvironmentKey::kNone:
      return true;
    case secure::EnvironmentKey::kRefused:
      return false;
    case secure::EnvironmentKey::kLoaded:
      break;
  }
  // Having a key is not yet success: the contexts must be made from it too, and a failure there is
  // also returned as false.
  return secure::MakeContexts(secure::Role::kClient, std::move(key), hartIp.tls, hartIp.dtls,
                              whyNot);
}

}  // namespace hart::cli

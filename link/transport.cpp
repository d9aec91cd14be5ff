#include "link/transport.h"

#include "core/line_observer.h"

namespace hart {

LinkResult ModemLineTransport::Transact(MasterSession& session, uint8_t frameLength,
                                        TransactWatch& /*watch*/) {
  // A transaction on the line is short and is never interrupted: a waiting
  // key is seen by the attempt loop before the next one.
  return hart::Transact(session, timing_, clock_, frameLength);
}

void ModemLineTransport::ReplyJudged(MasterSession& session, const FrameVerdict& verdict) {
  PortReplyJudged(session.port, verdict);
}

void ModemLineTransport::Close(MasterSession& session) {
  constexpr uint8_t kKeepNoLines = 0;
  PortClose(session.port, kKeepNoLines);
}

}  // namespace hart

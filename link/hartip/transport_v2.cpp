// The HART-IP client's messages to the server itself that version 2 adds:
// Read Audit Log (and, beside it, the subscriptions and Direct PDU). Each
// goes out in the session the transport has, in its version, and its
// answer is judged as every answer is (sequence number, message id,
// header); its body is read with core/hartip_v2.h's checks.
#include <algorithm>

#include "link/hartip/transport.h"

namespace hart {

std::optional<std::vector<uint8_t>> HartIpTransport::AskServer(hartip::MessageId id,
                                                               const std::vector<uint8_t>& body,
                                                               TransactWatch& watch,
                                                               std::string& whyNot) {
  if (!EnsureSession(watch)) {
    whyNot = problem_.empty() ? "no session with the server" : problem_;
    return std::nullopt;
  }
  const Answer answer =
      Request(id, body.data(), body.size(), options_.replyTimeoutMs, watch, KeyStops::kNo);
  switch (answer.outcome) {
    case Outcome::kAnswer:
      SetProblem("");
      return answer.body;
    case Outcome::kStatus:
      SetProblem("");
      whyNot = "the server refused it, " + HartIpStatusWords(answer.status);
      if (answer.status == hartip::kStatusNoSession) DropSession("");
      return std::nullopt;
    case Outcome::kTimeout:
      whyNot = "no answer within " + std::to_string(options_.replyTimeoutMs) + " ms (time-out)";
      SetProblem(whyNot);
      return std::nullopt;
    case Outcome::kLost:
      whyNot = problem_.empty() ? "the server closed the session" : problem_;
      return std::nullopt;
    case Outcome::kStopped:
      whyNot = "the program is ending";
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<hartip::AuditLog> HartIpTransport::ReadAuditLog(TransactWatch& watch,
                                                              std::string& whyNot) {
  WatchScope scope(*this, watch);
  hartip::AuditLog whole;
  // The server answers as many records as fit in one message: the rest are
  // asked for from the first not yet had, until an answer brings none.
  size_t first = 0;
  for (bool firstAnswer = true; first < hartip::kMaxAuditRecords; firstAnswer = false) {
    uint8_t request[hartip::kAuditLogRequestSize];
    hartip::EncodeAuditLogRequest(
        {static_cast<uint8_t>(first), static_cast<uint8_t>(hartip::kMaxAuditRecords - first)},
        request);
    std::string why;
    const auto body =
        AskServer(hartip::MessageId::kReadAuditLog,
                  std::vector<uint8_t>(request, request + sizeof request), watch, why);
    if (!body) {
      whyNot = "Read Audit Log: " + why;
      return std::nullopt;
    }
    hartip::AuditLog part;
    const hartip::AuditCheck check =
        hartip::ParseAuditLogResponse(body->data(), body->size(), part);
    if (check != hartip::AuditCheck::kOk) {
      whyNot =
          std::string("Read Audit Log: the answer does not read: ") + hartip::AuditCheckText(check);
      return std::nullopt;
    }
    if (firstAnswer) {
      whole = part;
      whole.records.clear();
    }
    if (part.records.empty()) break;
    // Never more than asked for, whatever the answer says.
    const size_t room = hartip::kMaxAuditRecords - first;
    const size_t taken = std::min(part.records.size(), room);
    whole.records.insert(whole.records.end(), part.records.begin(),
                         part.records.begin() + static_cast<long>(taken));
    first += taken;
  }
  whole.firstRecord = 0;
  return whole;
}

}  // namespace hart

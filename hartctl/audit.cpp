/*
 * Fetches a HART-IP server's audit log in one read and writes its sessions as records until they
 * run out or an end is requested. Audit gets the server from the port's carrier, and AuditRecordOf
 * joins one session with the figures of the server as a whole. A port without a server or a failed
 * read returns before a writer exists, so the record output stays untouched.
 */
#include "hartctl/audit.h"

#include "core/hartip_v2.h"
#include "hartctl/vocabulary.h"
#include "link/exchange.h"
#include "link/hartip/transport.h"
#include "platform/net_address.h"
#include "platform/signals.h"

namespace hart::ctl {
namespace {

int64_t Whole(uint64_t value) { return static_cast<int64_t>(value); }

// IsoTimeUtc takes microseconds: 90 seconds go in as 90,000,000. The parameter is 64 bits wide, so
// a narrower count is widened before it is multiplied.
std::string TimeText(uint64_t seconds) { return IsoTimeUtc(seconds * 1'000'000); }

// Each flag that is set, by its name.
std::vector<std::string> FlagNames(uint16_t flags) {
  std::vector<std::string> names;
  // One bit at a time gives a list with an entry per flag, lowest bit first: 0x0005 asks for the
  // names of 0x0001 and 0x0004.
  for (unsigned bit = 0; bit < 16; ++bit) {
    const uint16_t one = static_cast<uint16_t>(1u << bit);
    if ((flags & one) != 0) names.push_back(hartip::SessionFlagNames(one));
  }
  return names;
}

// The caller keeps index below log.records.size(); it is not checked here.
Record AuditRecordOf(const std::string& port, const hartip::AuditLog& log, size_t index) {
  const hartip::AuditRecord& a = log.records[index];
  Record r(AuditSchema());
  r.Set("port", port);
  r.Set("record", Whole(index));
  const SocketAddress client = SocketAddress::FromBytes(a.ipv6, a.clientAddress, a.clientPort);
  r.Set("client", client.HostText());
  r.Set("client_port", Whole(a.clientPort));
  r.Set("server_port", Whole(a.serverPort));
  r.Set("connected", TimeText(a.connectTime));
  // A disconnect time of 0 marks a session still open; "disconnected" is then left unset rather
  // than shown as a time.
  r.Set("open", a.disconnectTime == 0);
  if (a.disconnectTime != 0) r.Set("disconnected", TimeText(a.disconnectTime));
  r.Set("flags", FlagNames(a.status));
  r.Set("status_flags", Whole(a.status));
  r.Set("requests", Whole(a.requestCount));
  r.Set("responses", Whole(a.responseCount));
  r.Set("publishes", Whole(a.publishCount));
  r.Set("config_changes_at_start", Whole(a.configChangesAtStart));
  r.Set("config_changes_at_end", Whole(a.configChangesAtEnd));
  r.Set("server_start", TimeText(log.startTime));
  r.Set("server_status_flags", Whole(log.serverStatus));
  r.Set("sessions_since_start", Whole(log.sessionsSinceStart));
  return r;
}

}  // namespace

int Audit(const Options& options, OpenPort& port, Environment& env) {
  HartIpTransport* server = port.Carrier().HartIp();
  if (server == nullptr) {
    Say(env, port.Name() + ": audit reads a HART-IP server's audit log; this port is none");
    return kExitFailed;
  }
  UnattendedDisplay watch;
  std::string why;
  const std::optional<hartip::AuditLog> log = server->ReadAuditLog(watch, why);
  if (!log) {
    // After a requested end the failed read is not reported, but the status still says failed.
    if (!Ending()) Say(env, port.Name() + ": " + why);
    return kExitFailed;
  }
  RecordWriter writer(LayoutOf(options, env), AuditSchema(), env.out);
  for (size_t i = 0; i < log->records.size() && !Ending(); ++i) {
    writer.Write(AuditRecordOf(port.Name(), *log, i));
  }
  writer.Finish();
  return kExitOk;
}

}  // namespace hart::ctl

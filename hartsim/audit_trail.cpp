/*
 * Keeps a bounded queue of session records in memory and answers range queries on it. Open appends
 * under consecutive numbers and evicts only from the front, so the queue stays sorted without gaps
 * and Find can turn a number into an index. Close and Changes alter only entries still marked
 * open. A session can outlive its record; later calls with its number then find nothing.
 */
#include "hartsim/audit_trail.h"

#include <algorithm>
#include <cstring>

namespace hart::sim {

AuditTrail::AuditTrail(uint64_t startTime, size_t capacity)
    : startTime_(startTime), capacity_(std::clamp<size_t>(capacity, 1, hartip::kMaxAuditRecords)) {}

uint64_t AuditTrail::Open(const SocketAddress& client, uint16_t serverPort, uint64_t nowS,
                          uint16_t changes) {
  if (records_.size() >= capacity_) {
    records_.pop_front();
    lost_ = true;
  }
  Entry entry{nextId_++, true, {}};
  hartip::AuditRecord& r = entry.record;
  r.ipv6 = client.Ipv6();
  if (const uint8_t* bytes = client.Bytes())
    std::memcpy(r.clientAddress, bytes, client.ByteCount());
  r.clientPort = client.Port();
  r.serverPort = serverPort;
  r.connectTime = nowS;
  r.configChangesAtStart = r.configChangesAtEnd = changes;
  ++opened_;
  records_.push_back(entry);
  return entry.id;
}

hartip::AuditRecord* AuditTrail::Find(uint64_t id) {
  // Records are in the order of their numbers; the oldest may have gone.
  if (records_.empty() || id < records_.front().id) return nullptr;
  // With records 5 to 8 held, number 7 gives index 2, and 9 gives 4, past the end.
  const uint64_t at = id - records_.front().id;
  return at < records_.size() ? &records_[at].record : nullptr;
}

void AuditTrail::Close(uint64_t id, uint64_t nowS, uint16_t changes, uint16_t flags) {
  hartip::AuditRecord* r = Find(id);
  if (r == nullptr) return;
  Entry& entry = records_[id - records_.front().id];
  if (!entry.open) return;
  entry.open = false;
  // A clock at 0 is stored as 1, so a closed record's disconnect time is nonzero.
  r->disconnectTime = std::max<uint64_t>(nowS, 1);
  r->configChangesAtEnd = changes;
  r->status |= flags;
}

void AuditTrail::Changes(uint16_t changes) {
  for (Entry& entry : records_) {
    if (entry.open) entry.record.configChangesAtEnd = changes;
  }
}

hartip::AuditLog AuditTrail::Answer(const hartip::AuditLogRequest& request, size_t maxRecords,
                                    uint16_t serverStatus) const {
  hartip::AuditLog log;
  log.startTime = startTime_;
  log.serverStatus = serverStatus | (lost_ ? hartip::kServerStatusRecordsLost : 0);
  log.sessionsSinceStart = opened_;
  log.firstRecord = request.firstRecord;
  const size_t wanted = std::min<size_t>({request.count, maxRecords, hartip::kMaxAuditRecords});
  // The start is a position among the records held, not a session number, so it shifts as old ones
  // are evicted.
  for (size_t i = request.firstRecord; i < records_.size() && log.records.size() < wanted; ++i) {
    log.records.push_back(records_[i].record);
  }
  return log;
}

size_t AuditRecordsFitting(size_t maxMessageSize) {
  const size_t room = hartip::kHeaderSize + hartip::kAuditLogHeadSize;
  if (maxMessageSize <= room) return 0;
  // Rounds down: a record that would fit only in part is left out.
  return std::min((maxMessageSize - room) / hartip::kAuditRecordSize, hartip::kMaxAuditRecords);
}

}  // namespace hart::sim

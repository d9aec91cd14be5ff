// The server's audit log: one record per session (per TCP connection, and
// per UDP Session Initiate), kept in memory, the oldest dropped past
// kMaxAuditRecords. Read Audit Log answers from it.
//
// Times are wall-clock seconds since 1970 UTC, as the server's owner gives
// them; the record counts what went through the session as it goes and is
// closed, with how the session ended, when its socket goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/hartip_v2.h"
#include "platform/net_address.h"

namespace hart::sim {

class AuditTrail {
 public:
  // `capacity`: the records held at most (kMaxAuditRecords, as one answer
  // can count them).
  explicit AuditTrail(uint64_t startTime, size_t capacity = hartip::kMaxAuditRecords);

  // A new record for a session from `client` to the server's `serverPort`,
  // opened at `nowS` with the configuration change counter `changes`.
  // Returns its number, by which the session finds it again.
  uint64_t Open(const SocketAddress& client, uint16_t serverPort, uint64_t nowS, uint16_t changes);
  // The record of session `id`; null once it was dropped to make room.
  hartip::AuditRecord* Find(uint64_t id);
  // The session ended at `nowS`: its disconnect time and end counter are
  // set, and `flags` (kSession...) added to its status.
  void Close(uint64_t id, uint64_t nowS, uint16_t changes, uint16_t flags);
  // The configuration change counter of every open record moves to
  // `changes` (a write went through).
  void Changes(uint16_t changes);

  // The answer to a Read Audit Log request: at most `request.count` records
  // from `request.firstRecord` (0: the oldest held), and at most
  // `maxRecords` (what fits in the session's message); an empty list past
  // the end. `serverStatus` carries kServerStatusInsecureAllowed where
  // version 1 is let in; kServerStatusRecordsLost is added when records
  // were dropped.
  hartip::AuditLog Answer(const hartip::AuditLogRequest& request, size_t maxRecords,
                          uint16_t serverStatus) const;

  size_t Size() const { return records_.size(); }

 private:
  struct Entry {
    uint64_t id;
    bool open;
    hartip::AuditRecord record;
  };
  uint64_t startTime_;
  size_t capacity_;
  uint64_t nextId_ = 1;
  uint32_t opened_ = 0;
  bool lost_ = false;
  std::deque<Entry> records_;
};

// How many audit records fit in one message of `maxMessageSize` bytes.
size_t AuditRecordsFitting(size_t maxMessageSize);

}  // namespace hart::sim

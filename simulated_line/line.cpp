/*
 * Simulates a half-duplex serial line that moves only when asked: operations that depend on the
 * time first call Advance, which replays in time order what has happened up to the clock's present
 * moment. Written characters wait in txQueue_ with their start times; Advance removes them as they
 * finish and passes the audible ones to Hear, whose responder may produce a reply that PutReply
 * shapes with the staged faults. Replies, bursts, noise and another master's characters all end up
 * in arrivals_, sorted by time, from which ReadArrived takes them. replyStartUs_ and replyEndUs_
 * tie the two directions together, since they decide which master characters go unheard.
 */
#include "simulated_line/line.h"

#include <algorithm>
#include <utility>

#include "core/frame.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

namespace {

constexpr uint64_t kCharacterUs = WireTimeUs(1);

// Drops the older half of a full log.
template <typename T>
void KeepRecent(std::vector<T>& log, size_t maxEntries) {
  // Dropping half at once keeps the cost of erasing from the front rare: a log of 65536 entries
  // falls to 32768 and then grows again without moving anything.
  if (log.size() >= maxEntries)
    log.erase(log.begin(), log.begin() + static_cast<long>(maxEntries / 2));
}
// What the modem's transmit buffer holds.
constexpr size_t kTxBufferCharacters = kTxBufferBytes;

}  // namespace

// An empty responder makes Hear stop after noting the time, so written characters are still logged
// but nobody answers them.
SimulatedLine::SimulatedLine(Clock& clock) : SimulatedLine(LineResponder{}, clock) {}

SimulatedLine::SimulatedLine(LineResponder responder, Clock& clock)
    : clock_(clock), responder_(std::move(responder)) {
  // The log opens with the initial line state, so its first entry is a starting point and not a
  // change.
  lineLog_.push_back(LineChange{clock_.NowUs(), lines_});
}

SimulatedLine::~SimulatedLine() = default;

void SimulatedLine::AddTraffic(uint64_t startUs, uint64_t durationUs, uint8_t byte) {
  // Counts from 1 because a character arrives when its last bit does; one that would not finish
  // within durationUs is left out.
  for (uint64_t k = 1; WireTimeUs(k) <= durationUs; ++k) {
    AddArrival(startUs + WireTimeUs(k), byte, 0);
  }
}

void SimulatedLine::Inject(uint64_t startUs, const std::vector<uint8_t>& bytes, uint8_t status) {
  for (size_t k = 0; k < bytes.size(); ++k) {
    AddArrival(startUs + WireTimeUs(k + 1), bytes[k], status);
  }
}

void SimulatedLine::AddReplyFault(const ReplyFault& fault) { faults_.push_back(fault); }

void SimulatedLine::HandOverInBatches(uint64_t periodUs, uint64_t phaseUs) {
  batchPeriodUs_ = periodUs;
  // The remainder moves the phase into the first period (period 16000, phase 20000 gives 4000),
  // and the test for 0 avoids dividing by zero.
  batchPhaseUs_ = periodUs == 0 ? 0 : phaseUs % periodUs;
}

void SimulatedLine::SetScenario(const LineScenario& scenario) {
  for (const LineScenario::Traffic& t : scenario.traffic)
    AddTraffic(t.startUs, t.durationUs, t.byte);
  for (const LineScenario::Noise& n : scenario.noise) Inject(n.startUs, n.bytes, n.status);
  for (const ReplyFault& f : scenario.replyFaults) AddReplyFault(f);
}

const std::vector<SentCharacter>& SimulatedLine::SentLog() {
  Advance();
  return sentLog_;
}

void SimulatedLine::AddArrival(uint64_t atUs, uint8_t data, uint8_t status) {
  if (batchPeriodUs_ != 0) {
    // The end of the batch period the character came in: the grid's first
    // moment at or after it (the grid's moments before its phase do not
    // exist, so an early character waits for the first one).
    const uint64_t sincePhaseUs = atUs > batchPhaseUs_ ? atUs - batchPhaseUs_ : 0;
    // Rounds up to whole periods. With period 16000 and phase 0, a character at 9000 gives 24999 /
    // 16000 = 1 and is readable at 16000; one at exactly 16000 also gives 1 and does not wait for
    // the next batch.
    const uint64_t periods = (sincePhaseUs + batchPeriodUs_ - 1) / batchPeriodUs_;
    atUs = batchPhaseUs_ + periods * batchPeriodUs_;
  }
  const Arrival a{atUs, RxChar{static_cast<uint8_t>(status | kStatusDataReady), data}};
  // Equal times keep the order they were added in.
  auto at = std::upper_bound(arrivals_.begin(), arrivals_.end(), atUs,
                             [](uint64_t t, const Arrival& other) { return t < other.atUs; });
  arrivals_.insert(at, a);
}

// Handling one event per pass matters, because a character can trigger a reply that changes both
// the next burst's start and whether the following characters are heard.
void SimulatedLine::Advance() {
  const uint64_t nowUs = clock_.NowUs();
  for (;;) {
    // The next thing to happen, in the order of time: a character of this
    // port's master or of another one finishing, or a burst starting. A
    // burst waits for a master character that started before it; one that
    // starts after the burst talks over it.
    const uint64_t txStartUs = txQueue_.empty() ? UINT64_MAX : txQueue_.front().startUs;
    const uint64_t otherStartUs = otherMaster_.empty() ? UINT64_MAX : otherMaster_.front().startUs;
    const uint64_t burstUs = NextBurstStartUs();
    const uint64_t firstCharStartUs = std::min(txStartUs, otherStartUs);
    if (burstUs <= nowUs && burstUs <= firstCharStartUs) {
      PutBurst(burstUs);
      continue;
    }
    // The test for UINT64_MAX must come first, as adding a character time to it would wrap round
    // to a small number and look like a finished character.
    if (firstCharStartUs == UINT64_MAX || firstCharStartUs + kCharacterUs > nowUs) return;
    const bool ours = txStartUs <= otherStartUs;
    const Queued q = ours ? txQueue_.front() : otherMaster_.front();
    const uint64_t endUs = q.startUs + kCharacterUs;
    if (ours) {
      txQueue_.erase(txQueue_.begin());
      // The lines have not changed since the last call, so their state now
      // is their state when this character finished.
      const bool keyed = (lines_ & kLineRts) != 0;
      // The modems are half duplex: an instrument sending its reply does
      // not hear the master talking over it.
      const bool heard = keyed && !(endUs > replyStartUs_ && q.startUs < replyEndUs_);
      KeepRecent(sentLog_, kMaxLogEntries);
      sentLog_.push_back(SentCharacter{q.startUs, endUs, q.byte, keyed, heard});
      if (heard) Hear(q.byte, endUs);
    } else {
      otherMaster_.erase(otherMaster_.begin());
      // This port hears the other master as it hears an instrument.
      AddArrival(endUs, q.byte, 0);
      // The same overlap rule as for this port's characters, but without RTS, which keys only this
      // port's modem. The comparisons are strict, so a character ending exactly when a reply
      // starts is still heard.
      if (!(endUs > replyStartUs_ && q.startUs < replyEndUs_)) Hear(q.byte, endUs);
    }
  }
}

void SimulatedLine::Hear(uint8_t byte, uint64_t endUs) {
  // Noted even without an answer, because NextBurstStartUs needs it to hold a burst back after a
  // request.
  lastHeardEndUs_ = endUs;
  if (!responder_) return;
  std::vector<uint8_t> reply;
  uint32_t turnaroundUs = 0;
  if (responder_(byte, 0, endUs, reply, turnaroundUs))
    PutReply(std::move(reply), endUs, turnaroundUs);
}

uint64_t SimulatedLine::NextBurstStartUs() const {
  if (!loop_) return UINT64_MAX;
  const uint64_t dueUs = loop_->NextBurstDueUs();
  if (dueUs == kNoBurst) return UINT64_MAX;
  return BurstStartUs(dueUs, lastHeardEndUs_, replyEndUs_);
}

// Shares the reply span with PutReply, so master characters overlapping a burst go unheard. Reply
// faults are neither applied to bursts nor used up by them.
void SimulatedLine::PutBurst(uint64_t startUs) {
  std::vector<uint8_t> frame;
  if (!loop_->TakeBurst(startUs, frame)) return;
  ++burstsSent_;
  uint64_t cursorUs = startUs;
  replyStartUs_ = startUs;
  for (uint8_t b : frame) {
    cursorUs += kCharacterUs;
    AddArrival(cursorUs, b, 0);
  }
  replyEndUs_ = cursorUs;
}

void SimulatedLine::OtherMasterSends(uint64_t startUs, const std::vector<uint8_t>& frame) {
  for (size_t k = 0; k < frame.size(); ++k) {
    otherMaster_.push_back(Queued{startUs + WireTimeUs(k), frame[k]});
  }
  // Frames may be added in any order, but Advance looks only at the front, so the queue must stay
  // sorted by start; the stable sort keeps characters with equal starts in the order they were
  // added.
  std::stable_sort(otherMaster_.begin(), otherMaster_.end(),
                   [](const Queued& a, const Queued& b) { return a.startUs < b.startUs; });
}

void SimulatedLine::PutReply(std::vector<uint8_t> reply, uint64_t requestEndUs,
                             uint32_t turnaroundUs) {
  struct Out {
    uint8_t byte;
    uint8_t status;
    uint64_t gapBeforeUs;
  };
  std::vector<Out> chars;
  chars.reserve(reply.size());
  for (uint8_t b : reply) chars.push_back(Out{b, 0, 0});

  bool silent = false;
  int64_t turnaround = turnaroundUs;
  std::vector<uint8_t> garbage;
  size_t flood = 0;
  // Every fault counts its characters in the whole reply, so the shortest
  // cut is made once all of them have marked it.
  size_t keepChars = chars.size();
  for (ReplyFault& f : faults_) {
    silent = silent || f.silence;
    if (f.turnaroundUs >= 0) turnaround = f.turnaroundUs;
    garbage.insert(garbage.end(), f.garbageBefore.begin(), f.garbageBefore.end());
    const long size = static_cast<long>(chars.size());
    for (const ReplyFault::Flag& flag : f.flags) {
      // A negative index counts back from the end: -1 in a reply of 12 characters marks character
      // 11. Indexes outside the reply are ignored.
      const long at = flag.index < 0 ? size + flag.index : flag.index;
      if (at >= 0 && at < size) chars[static_cast<size_t>(at)].status |= flag.status;
    }
    // The pause is stored as a gap before the following character, so a pause after the last one
    // has no effect.
    if (f.pauseAfter >= 0 && static_cast<size_t>(f.pauseAfter) + 1 < chars.size()) {
      chars[static_cast<size_t>(f.pauseAfter) + 1].gapBeforeUs += f.pauseUs;
    }
    if (f.cutAfter >= 0) keepChars = std::min(keepChars, static_cast<size_t>(f.cutAfter));
    flood += f.floodCharacters;
  }
  chars.resize(keepChars);
  // Faults counted in replies wear out; those for every reply stay.
  std::vector<ReplyFault> kept;
  for (ReplyFault& f : faults_) {
    // A fault with replies 1 drops to 0 here and is removed, one with 3 stays with 2, and 0 is
    // tested first so that it never counts down.
    if (f.replies == 0 || --f.replies > 0) kept.push_back(std::move(f));
  }
  faults_ = std::move(kept);
  // Returns only after the faults have been counted down, so a silenced reply uses up one of their
  // replies too.
  if (silent) return;
  ++repliesSent_;

  // Added after the cut, so a flood follows even a shortened reply; the values wrap after 0xFF.
  for (size_t k = 0; k < flood; ++k) chars.push_back(Out{static_cast<uint8_t>(k), 0, 0});
  uint64_t cursorUs = requestEndUs + static_cast<uint64_t>(std::max<int64_t>(turnaround, 0));
  for (uint8_t b : garbage) {
    cursorUs += kCharacterUs;
    AddArrival(cursorUs, b, 0);
  }
  // Set after the garbage, so the span in which masters go unheard covers the reply with its
  // pauses and flood, but not the garbage before it.
  replyStartUs_ = cursorUs;
  for (const Out& c : chars) {
    cursorUs += c.gapBeforeUs + kCharacterUs;
    AddArrival(cursorUs, c.byte, c.status);
  }
  replyEndUs_ = cursorUs;
}

uint64_t SimulatedLine::NextEventUs() const {
  uint64_t next = NextBurstStartUs();
  // A queued character counts at its end and not its start, since that is when Advance acts on it.
  if (!txQueue_.empty()) next = std::min(next, txQueue_.front().startUs + kCharacterUs);
  if (!otherMaster_.empty()) next = std::min(next, otherMaster_.front().startUs + kCharacterUs);
  if (!arrivals_.empty()) next = std::min(next, arrivals_.front().atUs);
  return next;
}

void SimulatedLine::SetLines(bool on, uint8_t mask) {
  // Must run before lines_ changes: characters that have already finished are judged by the RTS
  // state they finished under, and one still leaving by the new state.
  Advance();
  const uint8_t before = lines_;
  lines_ = on ? static_cast<uint8_t>(lines_ | mask) : static_cast<uint8_t>(lines_ & ~mask);
  if (lines_ != before) {
    KeepRecent(lineLog_, kMaxLogEntries);
    lineLog_.push_back(LineChange{clock_.NowUs(), lines_});
  }
}

void SimulatedLine::FlushTx() {
  Advance();
  const uint64_t nowUs = clock_.NowUs();
  // The character shifting out cannot be called back.
  auto firstWaiting = std::find_if(txQueue_.begin(), txQueue_.end(),
                                   [nowUs](const Queued& q) { return q.startUs > nowUs; });
  txQueue_.erase(firstWaiting, txQueue_.end());
  // Pulls the end of transmission back to the character still leaving, or to now at the latest, so
  // the next Write does not wait behind discarded characters.
  txEndUs_ = txQueue_.empty() ? std::min(txEndUs_, nowUs) : txQueue_.back().startUs + kCharacterUs;
}

void SimulatedLine::FlushRx() {
  Advance();
  const uint64_t nowUs = clock_.NowUs();
  // As arrivals_ is sorted, all that is readable now lies before the first future entry;
  // characters still on their way survive the flush.
  auto firstFuture = std::find_if(arrivals_.begin(), arrivals_.end(),
                                  [nowUs](const Arrival& a) { return a.atUs > nowUs; });
  arrivals_.erase(arrivals_.begin(), firstFuture);
}

size_t SimulatedLine::Write(const uint8_t* bytes, size_t count) {
  Advance();
  if (!open_) return 0;
  const uint64_t nowUs = clock_.NowUs();
  size_t queued = 0;
  // The character being shifted out still occupies a place in the buffer. When it is full the rest
  // is refused, and the caller learns from the returned count how many were taken.
  while (queued < count && txQueue_.size() < kTxBufferCharacters) {
    // Follows on from the last queued character without a gap, or starts now if the line has been
    // idle.
    const uint64_t startUs = std::max(nowUs, txEndUs_);
    txQueue_.push_back(Queued{startUs, bytes[queued]});
    txEndUs_ = startUs + kCharacterUs;
    ++queued;
  }
  return queued;
}

size_t SimulatedLine::TxPending() {
  Advance();
  const uint64_t nowUs = clock_.NowUs();
  // Leaves out the character being shifted out, so this can be 0 while the last one is still on
  // the line; WaitTxEmpty waits for its end.
  return static_cast<size_t>(std::count_if(txQueue_.begin(), txQueue_.end(),
                                           [nowUs](const Queued& q) { return q.startUs > nowUs; }));
}

void SimulatedLine::WaitTxEmpty() {
  Advance();
  if (txQueue_.empty()) return;
  clock_.SleepUntilUs(txEndUs_);
  // Delivers the last character, so that any reply to it is already scheduled on return.
  Advance();
}

size_t SimulatedLine::ReadArrived(RxChar* out, size_t max) {
  Advance();
  const uint64_t nowUs = clock_.NowUs();
  size_t n = 0;
  while (n < max && n < arrivals_.size() && arrivals_[n].atUs <= nowUs) {
    out[n] = arrivals_[n].ch;
    ++n;
  }
  arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<long>(n));
  return n;
}

// Returns at the deadline or once a character is readable, without telling which; ReadArrived
// shows it. Each pass runs Advance again because what happened during the sleep may have added
// arrivals.
void SimulatedLine::WaitRx(uint64_t deadlineUs) {
  for (;;) {
    Advance();
    const uint64_t nowUs = clock_.NowUs();
    if (nowUs >= deadlineUs) return;
    if (!arrivals_.empty() && arrivals_.front().atUs <= nowUs) return;
    clock_.SleepUntilUs(std::min(NextEventUs(), deadlineUs));
  }
}

void SimulatedLine::Close(uint8_t keepMask) {
  Advance();
  // Discards unfinished characters, including the one being shifted out, which FlushTx would have
  // kept.
  txQueue_.clear();
  open_ = false;
  // Turns off the lines not in keepMask: keeping only kLineDtr drops RTS and leaves DTR as it was.
  SetLines(false, static_cast<uint8_t>(~keepMask));
}

}  // namespace hart::sim

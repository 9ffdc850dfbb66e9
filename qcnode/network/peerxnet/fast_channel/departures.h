// The members a channel removed, as one node remembers them.
//
// A member leaves by its own signed removal report; it is evicted when its
// peers found it silent. Both stay out of the member lists this node
// receives while remembered (CHANNEL_DEPARTED_MEMORY_TIME), however the
// lists travelled:
// - one that left, under any proof, until its own later word: a message on
//   its own authenticated connection received CHANNEL_LEAVE_WORD_MARGIN after
//   its report, or a claim it signed after its report (its new join). Its
//   report goes on in this node's whole member lists, so a node that took it
//   in from a list made before the removal drops it again.
// - one evicted, under the proof it had, for CHANNEL_EVICTED_FILTER_TIME,
//   until it answers (its own word) or a member that reached it vouches for
//   it. An evicted member whose endpoint was known is probed meanwhile
//   (TakeDueProbes): once the two sides of a partition reach each other
//   again, its answer brings it back.
//
// The record also keeps the last own word of every member heard directly,
// so that a leave report that arrives in a list after its author came back
// removes nothing.
//
// Plain records guarded by the channel's member lock; every operation takes
// the local time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/fast_channel/members.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::fast_channel {

inline constexpr int64_t CHANNEL_DEPARTED_MEMORY_TIME = 600'000'000'000;
inline constexpr int64_t CHANNEL_EVICTED_FILTER_TIME = 120'000'000'000;
// An evicted member is probed at every health pass this long, then every
// CHANNEL_PROBE_LATE_INTERVAL until its record ends.
inline constexpr int64_t CHANNEL_PROBE_EARLY_TIME = 180'000'000'000;
inline constexpr int64_t CHANNEL_PROBE_LATE_INTERVAL = 40'000'000'000;
// A message of a member that left counts as its return only this long after
// its report (one sent before the report may arrive after it).
inline constexpr int64_t CHANNEL_LEAVE_WORD_MARGIN = 10'000'000'000;
// Records kept per channel; past that the oldest goes.
inline constexpr size_t MAX_DEPARTED_RECORDS = 4096;
// Leave reports a whole list carries, the newest first.
inline constexpr size_t MAX_LEAVE_REPORTS_IN_LIST = 32;
// Evicted members probed per channel and pass.
inline constexpr size_t MAX_PROBES_PER_PASS = 16;

enum class Departure : uint8_t { Evicted = 1, Left = 2 };

struct departedMember {
  ChMemberID dna = 0;
  Departure kind = Departure::Evicted;
  Bytes memberProof;            // the proof it had here; empty when it was not held
  types::LocalTime at = 0;      // when recorded here
  int64_t leftAt = 0;           // Left: the time of its report, on its clock
  Bytes report;                 // Left: that signed report
  std::optional<peer::Endpoint2> ep;  // Evicted: where it was reached
  types::LocalTime nextProbe = 0;
  bool keepsOut = true;  // Evicted: kept out of lists (while the filter time runs)
};

class MemberDepartures {
 public:
  // A leave reported at `leftAt` with its signed report. An older leave
  // record of the member gives way; an eviction record becomes this one
  // (keeping its proof when `proof` is empty). False when a newer leave
  // record was there already, or the member's own word came after it.
  bool Left(ChMemberID dna, const Bytes& proof, int64_t leftAt, Bytes report, types::LocalTime now);
  // An eviction; a leave record of the member stays as it is.
  void Evicted(ChMemberID dna, const Bytes& proof, std::optional<peer::Endpoint2> ep, types::LocalTime now);
  // The member's own word: on its own connection now (claimedAt none), or
  // a claim it signed at `claimedAt` (its clock). Ends its eviction record
  // and a leave record it came after; the eviction record ended is
  // returned.
  std::optional<departedMember> OwnWord(ChMemberID dna, std::optional<int64_t> claimedAt, types::LocalTime now);
  // A member that reached `dna` says it is alive: an eviction record ends
  // (returned); a leave record stays.
  std::optional<departedMember> Vouched(ChMemberID dna, types::LocalTime now);
  // The member is kept out of received lists under this proof.
  bool KeepsOut(ChMemberID dna, const Bytes& proof, types::LocalTime now) const;
  // Evicted members are kept out of lists no more (they are still probed):
  // a node that was left without any peer was most likely the one cut off,
  // and its view of who fell silent does not hold.
  void LiftEvictionFilters();
  // The member left (a leave record).
  bool HasLeft(ChMemberID dna, types::LocalTime now) const;
  // The leave reports to carry in a whole list, the newest first.
  std::vector<Bytes> LeaveReports(types::LocalTime now) const;
  // Evicted members with an endpoint whose probe is due, at most
  // MAX_PROBES_PER_PASS; each is given its next probe time.
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> TakeDueProbes(types::LocalTime now);
  // This signed leave report is the one recorded for its member.
  bool HasReport(const Bytes& report) const;
  const departedMember* Find(ChMemberID dna) const;
  size_t Len() const { return records.size(); }
  // Records forgotten because MAX_DEPARTED_RECORDS were held (logged at the
  // first and every 1,024th).
  uint64_t Forgotten() const { return forgotten; }

 private:
  void prune(types::LocalTime now);
  std::vector<departedMember>::iterator findIt(ChMemberID dna);

  std::vector<departedMember> records;  // oldest first
  // The time of each member's last own word heard here (local clock).
  std::map<ChMemberID, types::LocalTime> lastWord;
  uint64_t forgotten = 0;
};

}  // namespace qc::network::peerxnet::fast_channel

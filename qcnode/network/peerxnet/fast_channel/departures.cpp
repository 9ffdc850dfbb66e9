/*
 * Keeps at most one record per removed member and answers from it who stays out of received lists.
 * Left and Evicted erase the member's earlier record and append the new one at the back, so the
 * vector stays in order of recording, which prune and LeaveReports rely on. OwnWord and Vouched
 * take records out again. The methods that add records and TakeDueProbes prune first; KeepsOut,
 * HasLeft and LeaveReports are const and check a record's age themselves.
 */
#include "network/peerxnet/fast_channel/departures.h"

#include <algorithm>

#include "network/netsub/prober/utils/utils.h"

namespace qc::network::peerxnet::fast_channel {

std::vector<departedMember>::iterator MemberDepartures::findIt(ChMemberID dna) {
  return std::find_if(records.begin(), records.end(), [dna](const departedMember& r) { return r.dna == dna; });
}

const departedMember* MemberDepartures::Find(ChMemberID dna) const {
  for (const departedMember& r : records)
    if (r.dna == dna) return &r;
  return nullptr;
}

void MemberDepartures::prune(types::LocalTime now) {
  std::erase_if(records, [now](const departedMember& r) { return now - r.at >= CHANNEL_DEPARTED_MEMORY_TIME; });
  // At the bound one record more is dropped, so that the one the caller appends next still fits:
  // 4096 held become 4095, then 4096 again.
  while (records.size() >= MAX_DEPARTED_RECORDS) {
    records.erase(records.begin());
    if (++forgotten == 1 || forgotten % 1024 == 0)
      netsub::prober::utils::PrintError("CHL: removed-member records full (%d) : %d oldest forgotten",
                                        MAX_DEPARTED_RECORDS, forgotten);
  }
  std::erase_if(lastWord, [now](const auto& w) { return now - w.second >= CHANNEL_DEPARTED_MEMORY_TIME; });
}

bool MemberDepartures::Left(ChMemberID dna, const Bytes& proof, int64_t leftAt, Bytes report, types::LocalTime now) {
  prune(now);
  // The word is on the local clock and leftAt on the member's. With the 10 s margin and a report
  // at 100 s, a word heard at 110 s still lets the report in, one at 111 s refuses it.
  if (auto w = lastWord.find(dna); w != lastWord.end() && w->second > leftAt + CHANNEL_LEAVE_WORD_MARGIN) return false;
  departedMember rec;
  rec.dna = dna;
  rec.kind = Departure::Left;
  rec.memberProof = proof;
  rec.at = now;
  rec.leftAt = leftAt;
  rec.report = std::move(report);
  if (auto it = findIt(dna); it != records.end()) {
    // An equal time is refused too, so the same report arriving in many lists does not renew `at`
    // and stretch the memory time.
    if (it->kind == Departure::Left && it->leftAt >= leftAt) return false;
    // The old proof has to be copied before the erase, which invalidates the iterator.
    if (rec.memberProof.empty()) rec.memberProof = it->memberProof;
    records.erase(it);
  }
  records.push_back(std::move(rec));
  return true;
}

void MemberDepartures::Evicted(ChMemberID dna, const Bytes& proof, std::optional<peer::Endpoint2> ep,
                               types::LocalTime now) {
  prune(now);
  auto it = findIt(dna);
  if (it != records.end()) {
    // Replacing a leave by an eviction would shorten how long the member stays out and tie it to
    // one proof.
    if (it->kind == Departure::Left) return;
    if (!ep) ep = it->ep;
    records.erase(it);
  }
  departedMember rec;
  rec.dna = dna;
  rec.memberProof = proof;
  rec.at = now;
  rec.ep = std::move(ep);
  // Due at once: the next TakeDueProbes picks it up if an endpoint is known.
  rec.nextProbe = now;
  records.push_back(std::move(rec));
}

std::optional<departedMember> MemberDepartures::OwnWord(ChMemberID dna, std::optional<int64_t> claimedAt,
                                                        types::LocalTime now) {
  // Only a word on the connection is timed locally; a claim carries the member's own clock and
  // must not enter lastWord.
  if (!claimedAt) {
    types::LocalTime& w = lastWord[dna];
    w = std::max(w, now);
  }
  auto it = findIt(dna);
  if (it == records.end()) return std::nullopt;
  if (it->kind == Departure::Left) {
    // For a report at 100 s, a claim signed 1 ns later ends the record, while a connection word
    // must come after 110 s.
    const bool after = claimedAt ? *claimedAt > it->leftAt : now > it->leftAt + CHANNEL_LEAVE_WORD_MARGIN;
    if (after) records.erase(it);
    return std::nullopt;
  }
  departedMember out = std::move(*it);
  records.erase(it);
  return out;
}

std::optional<departedMember> MemberDepartures::Vouched(ChMemberID dna, types::LocalTime) {
  auto it = findIt(dna);
  // Another member's word cannot undo a leave, which the member signed itself.
  if (it == records.end() || it->kind != Departure::Evicted) return std::nullopt;
  departedMember out = std::move(*it);
  records.erase(it);
  return out;
}

bool MemberDepartures::HasReport(const Bytes& report) const {
  for (const departedMember& r : records)
    if (r.kind == Departure::Left && r.report == report) return true;
  return false;
}

bool MemberDepartures::KeepsOut(ChMemberID dna, const Bytes& proof, types::LocalTime now) const {
  const departedMember* r = Find(dna);
  if (!r || now - r->at >= CHANNEL_DEPARTED_MEMORY_TIME) return false;
  if (r->kind == Departure::Left) return true;
  // An evicted member that shows up with a different proof is let in straight away.
  return r->keepsOut && r->memberProof == proof && now - r->at < CHANNEL_EVICTED_FILTER_TIME;
}

void MemberDepartures::LiftEvictionFilters() {
  for (departedMember& r : records)
    if (r.kind == Departure::Evicted) r.keepsOut = false;
}

bool MemberDepartures::HasLeft(ChMemberID dna, types::LocalTime now) const {
  const departedMember* r = Find(dna);
  return r && r->kind == Departure::Left && now - r->at < CHANNEL_DEPARTED_MEMORY_TIME;
}

std::vector<Bytes> MemberDepartures::LeaveReports(types::LocalTime now) const {
  std::vector<Bytes> out;
  for (auto it = records.rbegin(); it != records.rend() && out.size() < MAX_LEAVE_REPORTS_IN_LIST; ++it)
    if (it->kind == Departure::Left && !it->report.empty() && now - it->at < CHANNEL_DEPARTED_MEMORY_TIME)
      out.push_back(it->report);
  return out;
}

std::vector<std::pair<ChMemberID, peer::Endpoint2>> MemberDepartures::TakeDueProbes(types::LocalTime now) {
  prune(now);
  // These pointers stay valid because records is neither extended nor shortened after the prune
  // above.
  std::vector<departedMember*> due;
  for (departedMember& r : records)
    if (r.kind == Departure::Evicted && r.ep && r.nextProbe <= now) due.push_back(&r);
  // The longest waiting first: past the bound the others come next time.
  std::stable_sort(due.begin(), due.end(),
                   [](const departedMember* a, const departedMember* b) { return a->nextProbe < b->nextProbe; });
  // Those cut off keep their earlier nextProbe and so sort ahead of the ones probed now.
  if (due.size() > MAX_PROBES_PER_PASS) due.resize(MAX_PROBES_PER_PASS);
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> out;
  out.reserve(due.size());
  for (departedMember* r : due) {
    // A member recorded 30 s ago is due again 1 ns from now, one recorded 180 s ago only after 40
    // s.
    out.emplace_back(r->dna, *r->ep);
    // Early on, again at the next pass.
    r->nextProbe = now - r->at < CHANNEL_PROBE_EARLY_TIME ? now + 1 : now + CHANNEL_PROBE_LATE_INTERVAL;
  }
  return out;
}

}  // namespace qc::network::peerxnet::fast_channel

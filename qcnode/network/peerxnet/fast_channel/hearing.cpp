/*
 * Keeps one record per member of whether it was ever heard, and picks out those that stay silent.
 * TakeDueAsks stamps the asks that Pass later weighs, so a silent member is reported only once an
 * ask has gone unanswered long enough or the cap skipped it. Pass also drops state for members no
 * longer held.
 */
#include "network/peerxnet/fast_channel/hearing.h"

#include <unordered_set>

namespace qc::network::peerxnet::fast_channel {

// A repeated call keeps the existing record, so learntAt is not restarted and heard is not
// cleared.
void MemberHearing::Learnt(ChMemberID dna, types::LocalTime now) { recs.try_emplace(dna, heardRec{now}); }

void MemberHearing::Heard(ChMemberID dna, types::LocalTime now) {
  recs.try_emplace(dna, heardRec{now}).first->second.heard = true;
}

void MemberHearing::Forget(ChMemberID dna) { recs.erase(dna); }

std::vector<ChMemberID> MemberHearing::Pass(const std::vector<ChMemberID>& held, types::LocalTime now) {
  const std::unordered_set<ChMemberID> members(held.begin(), held.end());
  std::erase_if(recs, [&](const auto& r) { return !members.contains(r.first); });
  std::erase_if(vouchedBy, [&](const auto& v) { return !members.contains(v.first); });
  std::vector<ChMemberID> unheard;
  for (ChMemberID dna : held) {
    auto [it, made] = recs.try_emplace(dna, heardRec{now});
    heardRec& r = it->second;
    if (made || r.heard) continue;
    const bool askedInVain = r.unasked || (r.firstAsk != 0 && now - r.firstAsk >= CHANNEL_UNHEARD_ASK_ANSWER_TIME);
    // The increment stands first so that the pass counts even while the time or ask condition
    // still fails.
    if (++r.passes >= CHANNEL_UNHEARD_PASSES && now - r.learntAt >= CHANNEL_UNHEARD_MEMBER_TIME && askedInVain)
      unheard.push_back(dna);
  }
  return unheard;
}

std::vector<ChMemberID> MemberHearing::TakeDueAsks(types::LocalTime now, size_t* unasked) {
  std::vector<ChMemberID> due;
  size_t past = 0;
  for (auto& [dna, r] : recs) {
    if (r.heard || now - r.learntAt < CHANNEL_UNHEARD_MEMBER_TIME - CHANNEL_UNHEARD_ASK_LEAD) continue;
    if (r.firstAsk != 0 && now - r.lastAsk < CHANNEL_UNHEARD_ASK_INTERVAL) continue;
    if (due.size() >= MAX_UNHEARD_ASKS_PER_PASS) {
      if (!r.unasked) ++past;
      // Stays set, so the member enters the count once and Pass need not wait for an ask.
      r.unasked = true;
      continue;
    }
    if (r.firstAsk == 0) r.firstAsk = now;
    r.lastAsk = now;
    due.push_back(dna);
  }
  if (unasked) *unasked = past;
  return due;
}

bool MemberHearing::VouchedBeyondPeers(ChMemberID sender, ChMemberID member, types::LocalTime now) {
  std::unordered_map<ChMemberID, types::LocalTime>& spoke = vouchedBy[sender];
  std::erase_if(spoke, [now](const auto& v) { return now - v.second >= CHANNEL_UNHEARD_MEMBER_TIME; });
  // At the cap a sender can still renew a member it already vouched for; a new one must wait until
  // an entry expires.
  if (!spoke.contains(member) && spoke.size() >= MAX_MEMBERS_VOUCHED_PER_SENDER) return false;
  spoke[member] = now;
  Heard(member, now);
  return true;
}

bool MemberHearing::EverHeard(ChMemberID dna) const {
  auto it = recs.find(dna);
  return it != recs.end() && it->second.heard;
}

}  // namespace qc::network::peerxnet::fast_channel

#include "network/peerxnet/fast_channel/hearing.h"

#include <unordered_set>

namespace qc::network::peerxnet::fast_channel {

void MemberHearing::Learnt(ChMemberID dna, types::LocalTime now) { recs.try_emplace(dna, heardRec{now, now, 0}); }

void MemberHearing::Heard(ChMemberID dna, bool own, types::LocalTime now) {
  heardRec& r = recs.try_emplace(dna, heardRec{now, now, 0}).first->second;
  r.everHeard = true;
  r.heardAt = std::max(r.heardAt, now);
  r.passes = 0;
  r.firstAsk = 0;
  r.unasked = false;
  if (own) {
    r.wordAt = r.worded ? std::max(r.wordAt, now) : now;
    r.worded = true;
  }
}

int64_t MemberHearing::unheardLimit(const heardRec& r) {
  return r.everHeard ? CHANNEL_SILENT_MEMBER_TIME : CHANNEL_UNHEARD_MEMBER_TIME;
}

void MemberHearing::Forget(ChMemberID dna) { recs.erase(dna); }

std::vector<ChMemberID> MemberHearing::Pass(const std::vector<ChMemberID>& held, types::LocalTime now) {
  const std::unordered_set<ChMemberID> members(held.begin(), held.end());
  std::erase_if(recs, [&](const auto& r) { return !members.contains(r.first); });
  std::erase_if(vouchedBy, [&](const auto& v) { return !members.contains(v.first); });
  std::vector<ChMemberID> unheard;
  for (ChMemberID dna : held) {
    auto [it, made] = recs.try_emplace(dna, heardRec{now, now, 0});
    if (made) continue;
    heardRec& r = it->second;
    const bool askedInVain = r.unasked || (r.firstAsk != 0 && now - r.firstAsk >= CHANNEL_UNHEARD_ASK_ANSWER_TIME);
    if (++r.passes >= CHANNEL_UNHEARD_PASSES && now - r.heardAt >= unheardLimit(r) && askedInVain)
      unheard.push_back(dna);
  }
  return unheard;
}

std::vector<ChMemberID> MemberHearing::TakeDueAsks(types::LocalTime now, size_t* unasked) {
  std::vector<ChMemberID> due;
  size_t past = 0;
  for (auto& [dna, r] : recs) {
    if (now - r.heardAt < unheardLimit(r) - CHANNEL_UNHEARD_ASK_LEAD) continue;
    if (r.firstAsk != 0 && now - r.lastAsk < CHANNEL_UNHEARD_ASK_INTERVAL) continue;
    if (due.size() >= MAX_UNHEARD_ASKS_PER_PASS) {
      if (!r.unasked) ++past;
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
  if (!spoke.contains(member) && spoke.size() >= MAX_MEMBERS_VOUCHED_PER_SENDER) return false;
  spoke[member] = now;
  Heard(member, false, now);
  return true;
}

bool MemberHearing::Wordless(ChMemberID dna, types::LocalTime now) const {
  auto it = recs.find(dna);
  if (it == recs.end()) return false;
  return now - it->second.wordAt >= (it->second.worded ? CHANNEL_WORDLESS_TIME : CHANNEL_FIRST_WORD_TIME);
}

bool MemberHearing::EverHeard(ChMemberID dna) const {
  auto it = recs.find(dna);
  return it != recs.end() && it->second.everHeard;
}

}  // namespace qc::network::peerxnet::fast_channel

// Test support of the world info: small world round states, vote lists and a
// committee whose members sign with real validation keys.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/keys/validationkey.h"

namespace qc::ledger::testing {

using difflist::DiffList;
using testing::Addr;
using types::Address;
using types::BlockHeight;
using types::Digest;
using types::RoundNum;

// A record at height with NextRound and PrevNextRound, one shard whose
// difference is 1, and the given root hash.
inline world::WorldRoundState MakeTestWRS(BlockHeight height, RoundNum nextRound, RoundNum prevNextRound,
                                          const Digest& root) {
  world::WorldRoundState w;
  w.Core.Height = height;
  w.Core.NextRound = nextRound;
  w.Core.PrevNextRound = prevNextRound;
  w.Core.RootHash = root;
  w.Core.RoundDiffs = DiffList({1});
  w.Core.TotalTxCount = 100 + nextRound;
  return w;
}

// Votes of the voters Addr(n) with made-up signatures.
inline std::shared_ptr<world::WRSSignInfo> MakeTestSignInfo(std::initializer_list<int> voters) {
  auto si = std::make_shared<world::WRSSignInfo>();
  for (int n : voters) {
    roundstate::VoteInfo v;
    v.Voter = Addr(static_cast<uint8_t>(n));
    v.Weight = static_cast<uint16_t>(n);
    v.Sign[0] = static_cast<uint8_t>(n);
    si->Validators.push_back(v);
  }
  return si;
}

// A world committee: members Addr(1) ... Addr(n), each with a validation key;
// a vote is the member's signature over the record's state hash.
class TestWorldCommittee final : public world::IWorldVoteChecker {
 public:
  explicit TestWorldCommittee(int members) {
    for (int i = 1; i <= members; ++i) {
      Result<types::VKeyPair> kp = types::GenerateValidationKey(nullptr);
      keys_[Addr(static_cast<uint8_t>(i))] = *kp;
    }
  }
  roundstate::VoteInfo Vote(const world::WorldRoundState& wrs, int member) const {
    roundstate::VoteInfo v;
    v.Voter = Addr(static_cast<uint8_t>(member));
    v.Weight = 1;
    const Digest h = wrs.CalculateHash();
    auto it = keys_.find(v.Voter);
    if (it != keys_.end()) v.Sign = *types::SignByValidationKey(&it->second.sk, h);
    return v;
  }
  std::shared_ptr<world::WRSSignInfo> Votes(const world::WorldRoundState& wrs,
                                            std::initializer_list<int> members) const {
    auto si = std::make_shared<world::WRSSignInfo>();
    for (int m : members) si->Validators.push_back(Vote(wrs, m));
    return si;
  }
  bool CheckWorldVote(const world::WorldRoundState& wrs, const roundstate::VoteInfo& vote) const override {
    auto it = keys_.find(vote.Voter);
    if (it == keys_.end()) return false;
    const Digest h = wrs.CalculateHash();
    return types::VerifyByValidationKey(&it->second.pk, h, &vote.Sign);
  }

 private:
  std::map<Address, types::VKeyPair> keys_;
};

}  // namespace qc::ledger::testing

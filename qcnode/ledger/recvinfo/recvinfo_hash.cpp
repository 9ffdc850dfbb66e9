// The receive hash of the holder's lists (recvhash.h builds it), kept for
// the rounds a validated round state confirmed.
#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;

namespace {

// Cached rounds are kept while they are at least round - 5.
constexpr RoundNum recvinfoHashCacheDepth = 5;

}  // namespace

// A cached tree is found by confirmingRound alone; confirmedRound matters only when a tree is
// built. A missing tree or root gives nullptr, and that result is not cached.
std::shared_ptr<RecvHashMerkleTree> RecvInfoHolder::GenerateRecvHashMerkleTree(RoundNum confirmedRound,
                                                                               RoundNum confirmingRound) {
  if (auto it = cachedRecvHashMerkleTree.find(confirmingRound); it != cachedRecvHashMerkleTree.end()) return it->second;
  std::shared_ptr<RecvHashMerkleTree> t =
      generateRecvHashMerkleTree(_ledger, accountInfos, confirmedRound, confirmingRound, tag());
  if (!t || !t->RootMerkleTree) return nullptr;
  std::shared_ptr<RoundState> rs = _ledger->GetValidatedRoundState(confirmingRound);
  // The tree is cached only when the state of exactly this round carries the same root. Otherwise
  // it is still returned, but the next call builds it again, because the lists behind it may yet
  // change.
  if (rs && rs->Core.NextRound == confirmingRound && rs->Core.RecvHash == *t->RootMerkleTree->GetRootHash()) {
    cachedRecvHashMerkleTree[confirmingRound] = t;
    // The test keeps the subtraction from going below zero. For confirmingRound 12, keys below 7
    // are erased and 7 to 12 stay.
    if (confirmingRound > recvinfoHashCacheDepth)
      cachedRecvHashMerkleTree.erase(cachedRecvHashMerkleTree.begin(),
                                     cachedRecvHashMerkleTree.lower_bound(confirmingRound - recvinfoHashCacheDepth));
  }
  return t;
}

Digest RecvInfoHolder::CalculateHashWithPolka(RoundNum confirmedRound, RoundNum confirmingRound) {
  // A confirmedRound that is not below confirmingRound is passed on as 0, so (9, 9) builds with
  // (0, 9).
  std::shared_ptr<RecvHashMerkleTree> t =
      GenerateRecvHashMerkleTree(confirmedRound < confirmingRound ? confirmedRound : 0, confirmingRound);
  return t && t->RootMerkleTree ? *t->RootMerkleTree->GetRootHash() : types::BlankDigest;
}

void RecvInfoHolder::UpdateAddShardRound(AccountRecvList& recvList, RoundNum round) {
  if (!recvList.accountInfo) return;
  // Changes the entries in memory; nothing is written to "inc" here.
  for (const IncentiveRecvInfoPtr& e : recvList.accountInfo->incentiveRecvInfos) e->AddShardRound = round;
}

}  // namespace qc::ledger::recvinfo

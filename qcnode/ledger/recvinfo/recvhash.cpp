/*
 * Computes the digest of a receive list as a two-level Merkle tree: the infos of one account form
 * a tree, and the account roots form the tree above. CalculateRecvListHash goes through
 * generateRecvHashMerkleTree, which picks the accounts and rounds and has
 * generateAccountRecvHashMerkleTree gather the leaves, partly through CollectTxRecvInfosData. An
 * info whose hash is blank yields no leaf, and an account without leaves yields no root.
 */
#include "ledger/recvinfo/recvhash.h"

#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

namespace clog = util::clog;

namespace {

bool recvhashDetailLog(RoundNum confirmingRound) {
  return types::TF_TEST_RECV_HASH_DETAIL_LOG && confirmingRound >= types::TF_TEST_RECV_LOG_START_ROUND;
}

}  // namespace

// Leaves go in as received, timed out, then incentive infos. With the received ones first, an
// index from CollectTxRecvInfosData for that list is also the leaf's position in this tree; a
// timeout's index has to be raised by the number of received leaves, so with 3 of them index 1 is
// leaf 4, counted from 0. Returns null when no leaf is left.
std::shared_ptr<types::MerkleTree> generateAccountRecvHashMerkleTree(const accountRecvInfo& accInfo,
                                                                     RoundNum confirmedRound,
                                                                     RoundNum confirmingRound) {
  std::vector<Digest> leaves =
      CollectTxRecvInfosData(RI_RECEIVE, accInfo.txRecvInfos, confirmedRound, confirmingRound, nullptr)
          .first;
  std::vector<Digest> timeouts = CollectTxRecvInfosData(RI_TIMEOUT, accInfo.timeoutRecvInfos,
                                                                        confirmedRound, confirmingRound, nullptr)
                                     .first;
  leaves.insert(leaves.end(), timeouts.begin(), timeouts.end());
  const bool logIt = recvhashDetailLog(confirmingRound);
  for (const IncentiveRecvInfoPtr& e : accInfo.incentiveRecvInfos) {
    const Digest h = e->calculateHash(confirmedRound, confirmingRound);
    if (h == types::BlankDigest) continue;
    leaves.push_back(h);
    if (logIt)
      clog::Printf(clog::CL_Ledger, clog::L_RecvListLog, false,
                   "    incentive recv info hash > shard : %d, get round : %d, add round : %d, hash : %.2x\n",
                   e->EarnedShard, e->EarnedRound, e->AddRound, h);
  }
  if (leaves.empty()) return nullptr;
  return types::MerkleTree::BuildMerkleTreeFromDigestArray(leaves);
}

std::shared_ptr<RecvHashMerkleTree> generateRecvHashMerkleTree(IValidReceiverChecker* l,
                                                               const AccountRecvInfoMap& accountInfos,
                                                               RoundNum confirmedRound, RoundNum confirmingRound,
                                                               int tag) {
  if (!l) return nullptr;
  // Zero stands for "not given" and is resolved once from the caller's confirming round, so all
  // accounts share one confirmed round.
  if (confirmedRound == 0) confirmedRound = l->GetRecvHashConfirmedRound(confirmingRound);
  const bool logIt = recvhashDetailLog(confirmingRound);
  if (logIt)
    clog::Printf(clog::CL_Ledger, clog::L_RecvListLog, false, "N%d#%02d : recv hash detail > round:%d\n", l->GetShard(),
                 tag, confirmingRound);
  auto out = std::make_shared<RecvHashMerkleTree>();
  std::vector<Digest> roots;
  // The map is ordered by the 24 address bytes, as the root tree needs.
  for (const auto& [receiver, acc] : accountInfos) {
    if (!acc || !l->isValidReceiverForRecvList(receiver, confirmingRound, true)) continue;
    // The confirming round of the leaves is looked up per account and may differ from the
    // caller's, which is used for the receiver check above.
    const RoundNum ra = l->GetAccountConfirmingHashRound(receiver, confirmingRound);
    std::shared_ptr<types::MerkleTree> tree = generateAccountRecvHashMerkleTree(*acc, confirmedRound, ra);
    if (!tree) continue;
    // The root is copied out before the tree is moved into the map; after the move, tree is null.
    const Digest root = *tree->GetRootHash();
    if (logIt)
      clog::Printf(clog::CL_Ledger, clog::L_RecvListLog, false, "  account recv hash > addr : %.2x, hash : %.2x\n",
                   receiver, root);
    out->AccountMerkleTreeMap[receiver] = std::move(tree);
    roots.push_back(root);
  }
  // Without any root the result is null rather than an empty tree, which CalculateRecvListHash
  // turns into the blank digest.
  if (roots.empty()) return nullptr;
  out->RootMerkleTree = types::MerkleTree::BuildMerkleTreeFromDigestArray(roots);
  return out;
}

// A missing snapshot, a null checker and a list without leaves all give the blank digest, so a
// caller cannot tell them apart.
Digest CalculateRecvListHash(IValidReceiverChecker* l, const RecvInfoListSnapshot* recvList, RoundNum confirmedRound,
                             RoundNum confirmingRound, int tag) {
  if (!recvList || !recvList->accountInfos) return types::BlankDigest;
  std::shared_ptr<RecvHashMerkleTree> t =
      generateRecvHashMerkleTree(l, *recvList->accountInfos, confirmedRound, confirmingRound, tag);
  return t && t->RootMerkleTree ? *t->RootMerkleTree->GetRootHash() : types::BlankDigest;
}

// The index is the position of info among the returned hashes, not in list: if the second of four
// entries hashes to blank and info equals the third, it is 1. It stays -1 when info is null,
// matches nothing or matches an entry with a blank hash.
std::pair<std::vector<Digest>, int> CollectTxRecvInfosData(int riType, const TxRecvInfos& list, RoundNum confirmedRound,
                                                           RoundNum confirmingRound, const txRecvInfo* info) {
  std::vector<Digest> out;
  out.reserve(list.size());
  int index = -1;
  const bool logIt = types::TF_TEST_RECV_HASH_DETAIL_LOG && confirmingRound >= types::TF_TEST_RECV_LOG_START_ROUND;
  for (const TxRecvInfoPtr& e : list) {
    const Digest h = e->calculateHash(riType, confirmedRound, confirmingRound);
    if (h == types::BlankDigest) continue;
    // Taken before the push, so the current size is the position this hash will get. If several
    // entries match, the last one wins.
    if (info && info->isEqual(*e)) index = static_cast<int>(out.size());
    out.push_back(h);
    if (logIt) {
      clog::Printf(clog::CL_Ledger, clog::L_RecvListLog, false,
                   "    recv info hash > sender : %.2x, sender height : %d, hash : %.2x\n", e->Sender,
                   e->TxiLead && e->TxiLead->Tx ? e->TxiLead->Tx->Height : 0, h);
    }
  }
  return {std::move(out), index};
}

}  // namespace qc::ledger::recvinfo

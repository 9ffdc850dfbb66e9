// The receive hash of a shard round state: per receiver a Merkle tree over
// the hashes of its counting entries (receive list, then timeout list, then
// incentive list, each in list order), and a root tree over the receivers'
// roots in ascending address order. Trees carry an odd level's first node up
// unchanged and pair the rest left to right (leaves a, b, c give
// H(a || H(b || c))). No counting entry anywhere gives BlankDigest.
//
// For the round state with NextRound R: confirmingRound is R, confirmedRound
// C the round up to which activations and timeouts count as settled (0 lets
// the builder take GetRecvHashConfirmedRound(R)), and each receiver's
// entries are cut at its confirming hash round Ra.
//
// Runs on the node's processing thread only.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfo_ledgerif.h"
#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/recvinfo/recvinfoexchange.h"
#include "types/assets/merkle.h"

namespace qc::ledger::recvinfo {

struct RecvHashMerkleTree {
  std::shared_ptr<types::MerkleTree> RootMerkleTree;
  // Only receivers that gave a leaf to RootMerkleTree.
  std::map<types::Address, std::shared_ptr<types::MerkleTree>> AccountMerkleTreeMap;
};

// The hashes of a list's entries that count for the round state (blank
// ones left out), in list order, and the place among them of the entry
// equal to `info` (-1 when none is, or no `info` is given).
std::pair<std::vector<Digest>, int> CollectTxRecvInfosData(int riType, const TxRecvInfos& list, RoundNum confirmedRound,
                                                           RoundNum confirmingRound, const txRecvInfo* info);
// None when no entry of the receiver counts.
std::shared_ptr<types::MerkleTree> generateAccountRecvHashMerkleTree(const accountRecvInfo& accInfo,
                                                                     RoundNum confirmedRound, RoundNum confirmingRound);
// None when no receiver contributes.
std::shared_ptr<RecvHashMerkleTree> generateRecvHashMerkleTree(IValidReceiverChecker* l,
                                                               const AccountRecvInfoMap& accountInfos,
                                                               RoundNum confirmedRound, RoundNum confirmingRound,
                                                               int tag);
// The root over a snapshot's lists; BlankDigest when nothing counts.
types::Digest CalculateRecvListHash(IValidReceiverChecker* l, const RecvInfoListSnapshot* recvList,
                                    RoundNum confirmedRound, RoundNum confirmingRound, int tag);

}  // namespace qc::ledger::recvinfo

// Distributed receive-info snapshots: splitting the sync rounds over the
// answering peers, the serving node's snapshot with one Merkle multi-proof
// per round against the round's receive hash, and the syncing node's check
// of what it received against its own round states.
//
// Everything checked here comes from a peer: failed checks are returned as
// errors and logged, never raised as assertions.
#include <algorithm>
#include <cstdint>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;

namespace clog = util::clog;
using util::strfmt::Sprintf;

// Starts with one set per round not yet received, then merges the adjacent pair with the smallest
// combined count until at most count sets remain. With entry counts 5, 1, 2, 4 and count 2, the
// pair sums are 6, 3, 6, so 1 and 2 merge to give 5, 3, 4; the sums 8 and 7 then merge 3 and 4,
// leaving 5 and 7. Having fewer open rounds than count gives fewer sets, not empty ones.
std::vector<DistributedRounds> DistributeSyncRounds(const SyncRounds& rounds, int count) {
  std::vector<DistributedRounds> sets;
  if (rounds.GetCount() == 0 || count <= 0) return sets;
  for (int i = 0; i < rounds.GetCount(); ++i) {
    // A received round is left out altogether, so the rounds inside one merged set can have gaps
    // between them.
    if (rounds.srs[static_cast<size_t>(i)].received) continue;
    DistributedRounds d;
    d.rounds.push_back(rounds.srs[static_cast<size_t>(i)].round);
    d.count = rounds.GetRoundCountAt(i);
    // Only the first round of the whole sync carries this flag. A merge keeps the left set's flag,
    // so it stays with the first set; if round 0 of the list is already received, no set has it.
    d.inclPrunedR = i == 0;
    sets.push_back(std::move(d));
  }
  // count is at least 1 here, so the loop body sees at least two sets and best + 1 is a valid
  // index.
  while (sets.size() > static_cast<size_t>(count)) {
    size_t best = 0;
    int64_t bestSum = INT64_MAX;
    for (size_t b = 0; b + 1 < sets.size(); ++b) {
      const int64_t sum = static_cast<int64_t>(sets[b].count) + static_cast<int64_t>(sets[b + 1].count);
      // The strict comparison makes the leftmost of equal sums win, so the same rounds and count
      // give the same split.
      if (sum < bestSum) {
        bestSum = sum;
        best = b;
      }
    }
    DistributedRounds& a = sets[best];
    const DistributedRounds& n = sets[best + 1];
    // Appending the right neighbour's rounds to the left set keeps the order the rounds had in the
    // sync list. The erase must come after this copy, since n refers to the element it removes.
    a.rounds.insert(a.rounds.end(), n.rounds.begin(), n.rounds.end());
    a.count = static_cast<int>(bestSum);
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  return sets;
}

// Records the goal round in the holder before splitting, and does so even when no round is left to
// ask for and the result is empty.
std::vector<DistributedRounds> RecvInfoHolder::StartDistributedSyncInfo(const SyncRounds& srs, int count,
                                                                        RoundNum hashRound) {
  distributedSyncHashRound = hashRound;
  return DistributeSyncRounds(srs, count);
}

// Collects what hashing a round's entries needs: the confirmed round that goes with its receive
// hash, and the hash itself from the ledger's round state. Both the proving and the checking side
// use it, so each compares against its own ledger.
Result<ConfirmInfo> GetConfirmInfoInLedger(ILedgerForRecvInfoHolder* ledger, RoundNum round) {
  // A null ledger takes the same path as an absent round state. The NextRound test also refuses a
  // state that belongs to a round other than the one asked for.
  std::shared_ptr<RoundState> rs = ledger ? ledger->GetValidatedRoundStateIncPolka(round) : nullptr;
  if (!rs || rs->Core.NextRound != round) return Error::Text("no RS");
  return ConfirmInfo{ledger->GetRecvHashConfirmedRound(round), round, rs->Core.RecvHash};
}

// Detail text for a failed receive or timeout entry. A missing lead, vtx or follow prints
// confirmed round 0, as an unconfirmed one does; the flag printed before each value tells the two
// apart.
std::string makeTxiHashStr(const std::string& str, const Address& receiver, RoundNum confirmedRound,
                           RoundNum confirmingRound, RoundNum round, const txRecvInfo& info, const Digest& hash) {
  auto cr = [](const auto& s) { return s ? s->ConfirmedRound : RoundNum{0}; };
  return Sprintf(
      ":%s: confirmedRound:%v, confirmingRound:%v, round:%v, rcvr:%.2x, sender:%.2x, height:%v, lead:%v, leadCR:%v, "
      "vtx:%v, vtxCR%v, follow:%v, followCR:%v, hash:%.2x\n",
      str, confirmedRound, confirmingRound, round, receiver, info.Sender, info.GetKey().Height, info.TxiLead != nullptr,
      cr(info.TxiLead), info.VtxiLead != nullptr, cr(info.VtxiLead), info.TxiFollow != nullptr, cr(info.TxiFollow),
      hash);
}

std::string makeIncenHashStr(const Address& receiver, RoundNum confirmedRound, RoundNum confirmingRound,
                             RoundNum round, const incentiveRecvInfo& info, const Digest& hash) {
  return Sprintf(
      ":incen: confirmedRound:%v, confirmingRound:%v, round:%v, rcvr:%.2x, shrd:%v, grnd:%v, arnd:%v, follow:%v, "
      "followCR:%v, hash:%.2x\n",
      confirmedRound, confirmingRound, round, receiver, info.EarnedShard, info.EarnedRound, info.AddRound,
      info.TxiFollow != nullptr, info.TxiFollow ? info.TxiFollow->ConfirmedRound : RoundNum{0}, hash);
}

namespace {

// One leaf of the receiver's tree and its path up to the root tree's root,
// joined into the multi-proof.
Error rxexJoinLeaf(types::MerkleProofMulti& mpm, const types::MerkleTree& account, const types::MerkleTree& root,
                   const Digest& h, std::vector<Digest>& data) {
  // A blank digest is refused before the lookup, so it can never enter the proof as an entry's
  // hash.
  if (h == types::BlankDigest) return Error::Text("a hash cannot be blank");
  auto [leaf, found] = account.FindIndex(h);
  if (!found) return Error::Text("cannot find accountMerkleTree index");
  types::MerkleProof p = account.GenerateProof(nullptr, leaf);
  // The trees are chained by value: the root hash of a receiver's tree is looked up as a leaf of
  // the root tree, and the path from the entry is then extended by the path from that leaf.
  auto [rootIdx, rootFound] = root.FindIndex(*account.GetRootHash());
  if (!rootFound) return Error::Text("cannot find RootMerkleTree index");
  data.push_back(h);
  types::MerkleProof full = root.GenerateProof(&p, rootIdx);
  return mpm.JoinProof(full, h, false);
}

Error rxexWithDetail(const Error& err, const std::string& detail) { return Error::Text(err.text() + detail); }

}  // namespace

// Hashes a receiver's receive, incentive and timeout entries and joins each one's path into mpm,
// also collecting the hashes in data. A null record adds nothing and succeeds. On an error mpm and
// data may hold part of the entries, and GenerateMultiProofAt then drops them.
Error RecvInfoHolder::makeProofsAndData(types::MerkleProofMulti& mpm, const accountRecvInfo* infos,
                                        const RecvHashMerkleTree& tree, const Address& receiver,
                                        RoundNum confirmedRound, RoundNum round, std::vector<Digest>& data) {
  if (!infos) return {};
  // One lookup serves all three lists of this receiver. The value goes into each hash, so
  // makeProofData has to obtain it for the same receiver and round or the digests would not match.
  const RoundNum ra = _ledger->GetAccountConfirmingHashRound(receiver, round);
  // A receiver with a record but no tree is an error even when its lists are empty.
  auto it = tree.AccountMerkleTreeMap.find(receiver);
  if (it == tree.AccountMerkleTreeMap.end() || !it->second || !tree.RootMerkleTree)
    return Error::Text("accountMerkleTree == nil");
  const types::MerkleTree& account = *it->second;
  const types::MerkleTree& root = *tree.RootMerkleTree;
  for (const TxRecvInfoPtr& e : infos->txRecvInfos) {
    const Digest h = e->calculateHash(RI_RECEIVE, confirmedRound, ra);
    if (Error err = rxexJoinLeaf(mpm, account, root, h, data))
      return rxexWithDetail(err, makeTxiHashStr("tx", receiver, confirmedRound, ra, round, *e, h));
  }
  for (const IncentiveRecvInfoPtr& e : infos->incentiveRecvInfos) {
    const Digest h = e->calculateHash(confirmedRound, ra);
    if (Error err = rxexJoinLeaf(mpm, account, root, h, data))
      return rxexWithDetail(err, makeIncenHashStr(receiver, confirmedRound, ra, round, *e, h));
  }
  for (const TxRecvInfoPtr& e : infos->timeoutRecvInfos) {
    const Digest h = e->calculateHash(RI_TIMEOUT, confirmedRound, ra);
    if (Error err = rxexJoinLeaf(mpm, account, root, h, data))
      return rxexWithDetail(err, makeTxiHashStr("time", receiver, confirmedRound, ra, round, *e, h));
  }
  return {};
}

// The checking side's counterpart of makeProofsAndData: it computes the same digests from the
// received entries but needs no trees. A change to the hash arguments or to the lists covered must
// be made in both, or proofs stop verifying.
void RecvInfoHolder::makeProofData(const accountRecvInfo* infos, const Address& receiver, RoundNum confirmedRound,
                                   RoundNum round, std::vector<Digest>& data) {
  if (!infos) return;
  const RoundNum ra = _ledger->GetAccountConfirmingHashRound(receiver, round);
  for (const TxRecvInfoPtr& e : infos->txRecvInfos) data.push_back(e->calculateHash(RI_RECEIVE, confirmedRound, ra));
  for (const IncentiveRecvInfoPtr& e : infos->incentiveRecvInfos) data.push_back(e->calculateHash(confirmedRound, ra));
  for (const TxRecvInfoPtr& e : infos->timeoutRecvInfos) data.push_back(e->calculateHash(RI_TIMEOUT, confirmedRound, ra));
}

std::pair<Error, std::shared_ptr<types::MerkleProofMulti>> RecvInfoHolder::GenerateMultiProofAt(
    RoundNum round, const RecvSnapshot& recvSnapshot) {
  Result<ConfirmInfo> ci = GetConfirmInfoInLedger(_ledger, round);
  if (!ci.ok()) return {ci.error(), nullptr};
  // The trees are built from this holder's lists with the confirmed round of the receive hash, the
  // same value that is later used to hash the single entries.
  std::shared_ptr<RecvHashMerkleTree> t = GenerateRecvHashMerkleTree(ci->confirmedRound, round);
  // Without a root tree the result is a null proof and no error, so callers must handle a null
  // proof as a normal outcome.
  if (!t || !t->RootMerkleTree) return {Error(), nullptr};
  // The node's own lists must reproduce the round's receive hash first; otherwise the paths would
  // lead to a root that the syncing node's check against its round state refuses.
  if (*t->RootMerkleTree->GetRootHash() != ci->recvHash)
    return {Error::Text(Sprintf("GenerateMultiProofAt - GetRootHash().Compare(recvHash) != 0, round:%v", round)),
            nullptr};
  auto mpm = std::make_shared<types::MerkleProofMulti>();
  std::vector<Digest> data;
  // The clamp keeps a negative count from turning into a huge size_t; the value is only a capacity
  // hint.
  data.reserve(static_cast<size_t>(std::max(recvSnapshot.count, 0)));
  if (recvSnapshot.snapshot && recvSnapshot.snapshot->accountInfos) {
    for (const auto& [receiver, acc] : *recvSnapshot.snapshot->accountInfos) {
      if (Error err = makeProofsAndData(*mpm, acc.get(), *t, receiver, ci->confirmedRound, round, data))
        return {err, nullptr};
    }
  }
  // With the debug switch on, the joined proof is checked at once the way the receiving side does
  // it, on a copy of mpm. A snapshot without hashed entries skips this.
  if (types::TF_DISTRIBUTED_SYNC_DEBUG && !data.empty()) {
    clog::Printf(clog::CL_LedgerSync, 3, false, "N%d#%02d round:%v, data:%v\n", shard(), tag(), round, data.size());
    types::MerkleProofMulti check = *mpm;
    if (!check.VerifyProof(data, ci->recvHash, false, true)) return {Error::Text("mpm.VerifyProof not ok"), nullptr};
  }
  return {Error(), mpm};
}

std::tuple<Error, RecvInfoListSnapshotPtr, types::MerkleProofMultis> RecvInfoHolder::GenerateDistributedSnapshotAndProof(
    const DistributedRounds& dr, uint32_t traceTag) {
  // Returns the combined snapshot to send and one snapshot per round, where rss[i] belongs to
  // dr.rounds[i]. Only the combined one is sent; the receiving node splits it by round again in
  // VerifyDistributedRecvInfos.
  auto [fs, rss] = CreateDistributedSnapshotBetween(dr, accountInfos, true);
  types::MerkleProofMultis proofs;
  proofs.resize(dr.rounds.size());
  for (size_t i = 0; i < dr.rounds.size(); ++i) {
    const RoundNum r = dr.rounds[i];
    auto [err, proof] = GenerateMultiProofAt(r, rss[i]);
    // One failing round discards the whole answer, including the proofs already made.
    if (err) return {err, nullptr, {}};
    if (proof) {
      auto [n, trimming] = proof->Bin.DbgGetCountAndTrimmingFlag();
      clog::Printf(clog::CL_LedgerSync, 3, false,
                   "N%d#%02d GenerateDistributedSnapshotAndProof - dr:%v, count:%v, isTrimming:%v, traceTag(%x)\n",
                   shard(), tag(), r, n, trimming, traceTag);
    } else {
      clog::Printf(clog::CL_LedgerSync, 3, false,
                   "N%d#%02d GenerateDistributedSnapshotAndProof - dr:%v, proof == nil, traceTag(%x)\n", shard(),
                   tag(), r, traceTag);
    }
    // A null proof still takes its slot, because the verifier matches proofs to rounds by index.
    proofs[i] = std::move(proof);
  }
  return {Error(), fs.snapshot, std::move(proofs)};
}

// Recomputes the digests of each round's hashed entries and checks them with the proof at the same
// index. The hash to reach comes from this node's own round state, not from the reply, so a round
// without such a state is an error.
Error RecvInfoHolder::VerifyDistributedRecvInfosProof(const DistributedRounds& dr, const RecvSnapshots& rss,
                                                      types::MerkleProofMultis& proofs) {
  for (size_t i = 0; i < dr.rounds.size(); ++i) {
    const RoundNum r = dr.rounds[i];
    Result<ConfirmInfo> ci = GetConfirmInfoInLedger(_ledger, r);
    if (!ci.ok()) return ci.error();
    std::vector<Digest> data;
    if (i < rss.size() && rss[i].snapshot && rss[i].snapshot->accountInfos)
      for (const auto& [receiver, acc] : *rss[i].snapshot->accountInfos)
        makeProofData(acc.get(), receiver, ci->confirmedRound, r, data);
    // A round with no hashed entries needs no proof, which also covers a null proof sent for it.
    if (data.empty()) continue;
    // A reply with fewer proofs than rounds lacks this round's proof.
    types::MerkleProofMulti* proof = i < proofs.size() ? proofs[i].get() : nullptr;
    if (proof && proof->VerifyProof(data, ci->recvHash, false, true)) continue;
    clog::Printf(clog::CL_LedgerSync, 2, false,
                 "N%d#%02d VerifyDistributedRecvInfosProof - round:%v, data:%v, proof:%v\n", shard(), tag(), r,
                 data.size(), proof != nullptr);
    return Error::Text(Sprintf("VerifyDistributedRecvInfosProof.VerifyProof not ok - round:%v", r));
  }
  return {};
}

// Entries outside a round's receive hash cannot be proven by a Merkle path, so each is instead
// tested against the inclusion rules for that round and must come out as INCL_SETTLED. The first
// one that does not ends the check.
Error RecvInfoHolder::VerifyDistributedRecvInfosNoHash(const DistributedRounds& dr, const RecvSnapshots& rss) {
  for (size_t i = 0; i < dr.rounds.size() && i < rss.size(); ++i) {
    const RoundNum r = dr.rounds[i];
    if (!rss[i].unhashedSnapshot || !rss[i].unhashedSnapshot->accountInfos) continue;
    const ReceiverRounds w{r, _ledger->GetRecvHashPrevValidatedRound(r), r - 1};
    for (const auto& [receiver, acc] : *rss[i].unhashedSnapshot->accountInfos) {
      if (!acc) continue;
      auto owner2 = [](const Address& a) { return std::vector<uint8_t>{a[0], a[1]}; };
      for (const TxRecvInfoPtr& e : acc->txRecvInfos)
        if (isIncludeTxRecvInfoAt(w, false, 0, *e, receiver) != INCL_SETTLED)
          return Error::Text(Sprintf("NoHash.txRecvInfos VerifyProof not ok - rcvr:%.2x, onr:%v, ldh:%v", receiver,
                                     owner2(e->Sender), e->GetKey().Height));
      for (const IncentiveRecvInfoPtr& e : acc->incentiveRecvInfos)
        if (isIncludeIncentiveInfoAt(w, false, 0, *e, receiver) != INCL_SETTLED)
          return Error::Text(Sprintf("NoHash.incentiveRecvInfos VerifyProof not ok - rcvr:%.2x, shrd:%v, grnd:%v, arnd:%v",
                                     receiver, e->EarnedShard, e->EarnedRound, e->AddRound));
      for (const TxRecvInfoPtr& e : acc->timeoutRecvInfos)
        if (isIncludeTxRecvInfoAt(w, false, 0, *e, receiver) != INCL_SETTLED)
          return Error::Text(Sprintf("NoHash.timeoutRecvInfos VerifyProof not ok - rcvr:%.2x, onr:%v, ldh:%v", receiver,
                                     owner2(e->Sender), e->GetKey().Height));
    }
  }
  return {};
}

namespace {
// Lists from a peer must be in the holder's order, one entry per key: the
// holder's lookups rely on it, and a proof does not fix the order.
Error rxexCheckOrder(const RecvInfoListSnapshot& s) {
  if (!s.accountInfos) return {};
  for (const auto& [addr, acc] : *s.accountInfos) {
    if (!acc) return Error::Text("receive lists without a record");
    // The null test comes before Compare dereferences the entry, and its predecessor was tested
    // one step earlier. Equal keys fail as well as descending ones: keys 5, 7, 7 are refused at
    // the third entry.
    for (const TxRecvInfos* l : {&acc->txRecvInfos, &acc->timeoutRecvInfos})
      for (size_t i = 0; i < l->size(); ++i)
        if (!(*l)[i] || (i > 0 && Compare(*(*l)[i - 1], *(*l)[i]) >= 0))
          return Error::Text("receive list not in key order");
    for (size_t i = 1; i < acc->incentiveRecvInfos.size(); ++i)
      if (!acc->incentiveRecvInfos[i] || compare(*acc->incentiveRecvInfos[i - 1], *acc->incentiveRecvInfos[i]) >= 0)
        return Error::Text("incentive list not in order");
  }
  return {};
}
}  // namespace

// Checks the order of the lists, splits them by round, then applies the proof check to the hashed
// part and the inclusion rules to the rest. The order check comes first because the later steps
// dereference the entries.
std::pair<Error, RecvSnapshots> RecvInfoHolder::VerifyDistributedRecvInfos(const DistributedRounds& dr,
                                                                           const RecvInfoListSnapshot& recvList,
                                                                           types::MerkleProofMultis& proofs) {
  if (Error err = rxexCheckOrder(recvList)) return {err, {}};
  // Stands in for a missing map, so a reply without lists is split like an empty one.
  static const AccountRecvInfoMap none;
  auto [fs, rss] = CreateDistributedSnapshotBetween(dr, recvList.accountInfos ? *recvList.accountInfos : none, false);
  if (Error err = VerifyDistributedRecvInfosProof(dr, rss, proofs)) return {err, std::move(rss)};
  if (Error err = VerifyDistributedRecvInfosNoHash(dr, rss)) return {err, std::move(rss)};
  // The two parts are joined only after both checks. Merged earlier, the unhashed entries would be
  // hashed along with the others and the round's proof would not cover them.
  for (RecvSnapshot& s : rss) s.snapshot->Merge(s.unhashedSnapshot.get());
  return {Error(), std::move(rss)};
}

// Nothing in srs changes until the reply has passed verification and all its rounds are found. For
// rounds 6 and 8 with 8 absent from srs, the call fails and 6 stays unmarked too.
Error RecvInfoHolder::SetDistributedRecvInfos(const DistributedRounds& dr, SyncRounds& srs,
                                              const RecvInfoListSnapshot& recvList, types::MerkleProofMultis& proofs) {
  auto [err, rss] = VerifyDistributedRecvInfos(dr, recvList, proofs);
  if (err) return err;
  // Every round must be there before any is marked.
  for (RoundNum r : dr.rounds) {
    auto it = std::find_if(srs.srs.begin(), srs.srs.end(), [r](const SyncRound& s) { return s.round == r; });
    if (it == srs.srs.end()) return Error::Text("no round to update as received");
  }
  return srs.SetReceivedRounds(dr.rounds, rss);
}

}  // namespace qc::ledger::recvinfo

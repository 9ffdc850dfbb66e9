/*
 * Builds and checks Merkle proofs that a receiver's entry or whole list is part of the receive
 * hash in a validated round state. The holder's builders go through proofTreesOf, which rebuilds
 * the trees for a pair of rounds and refuses them unless their root equals the expected hash.
 * RecvInfoProver sits on top: it picks the round to prove in, decides whether this node answers,
 * and checks a finished entry proof before handing it out. The receiving side recomputes the leaf
 * hash from the carried entry or list and the proof's own rounds, then folds it up to the round
 * state's hash.
 */
#include "ledger/recvinfo/recvinfo_proof.h"

#include "ledger/recvinfo/recvhash.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;
using world::IShardRSView;

// The static is created on the first call and shared by later ones, so the returned reference
// stays valid and can be used during another file's static initialisation.
const Error& ErrRecvInfoNotExist() {
  static const Error e = Error::Text("recv info to confirm does not exist");
  return e;
}

const Error& ErrOwnerNotExist() {
  static const Error e = Error::Text("owner does not exist");
  return e;
}

namespace {

// Carries text, while TxTimeoutProof::Verify reports a missing round state with the coded E_NoRS;
// callers that compare codes must keep the two apart.
Error proofErrNoRS() { return Error::Text("no RS"); }

// The trees of (C, R) checked against the expected receive hash, and the
// owner's tree.
struct ProofTrees {
  // Shared ownership keeps the trees alive for as long as a proof is being cut, even if the holder
  // drops its own reference.
  std::shared_ptr<RecvHashMerkleTree> trees;
  std::shared_ptr<types::MerkleTree> owner;
  // The owner's root among the root tree's leaves; -1 when missing.
  int ownerIndex() const {
    // The leaves of the root tree are the receivers' own tree roots, so the owner is found by hash
    // and not by address. Needs owner set, which proofTreesOf ensures on success.
    auto [idx, found] = trees->RootMerkleTree->FindIndex(*owner->GetRootHash());
    return found ? idx : -1;
  }
};

// On success both pointers of the result are set. Failures are told apart: no trees for these
// rounds, trees that differ from the expected hash, or an owner without a tree.
Result<ProofTrees> proofTreesOf(RecvInfoHolder& h, const Address& owner, RoundNum confirmedRound,
                                RoundNum confirmingRound, const Digest& recvHash) {
  ProofTrees out;
  out.trees = h.GenerateRecvHashMerkleTree(confirmedRound, confirmingRound);
  if (!out.trees || !out.trees->RootMerkleTree) return ErrRecvInfoNotExist();
  // Lists may have changed since the round state was made. A proof cut from such trees would fold
  // to a root that no verifier expects, so it stops here.
  if (*out.trees->RootMerkleTree->GetRootHash() != recvHash) return Error::Text("recvList does not match to RS");
  auto it = out.trees->AccountMerkleTreeMap.find(owner);
  if (it == out.trees->AccountMerkleTreeMap.end() || !it->second) return ErrOwnerNotExist();
  out.owner = it->second;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

bool RecvInfoProof::VerifyRecvInfoProof(const txRecvInfo& recvInfo, const Digest& checkHash) const {
  // The hash is recomputed from the entry at hand with the proof's rounds, so a proof made for
  // another entry does not fold to checkHash.
  const Digest d = recvInfo.calculateHash(RI_RECEIVE, ConfirmedRound, ConfirmingRound);
  if (d == types::BlankDigest) return false;
  return RecvInfoProof.VerifyProof(d, checkHash, false);
}

Error RecvInfoProof::Write(Writer& w) const {
  if (Error e = RecvInfoProof.Write(w)) return e;
  return types::BinaryWrites(w, ConfirmedRound, ConfirmingRound);
}

Error RecvInfoProof::Read(ByteReader& r) {
  if (Error e = RecvInfoProof.Read(r)) return e;
  return types::BinaryReads(r, ConfirmedRound, ConfirmingRound);
}

Error MsgRecvInfoProof::Marshal(Writer& w) const {
  // Checked before the first write, so a message without an entry leaves the writer untouched.
  if (!RecvInfo) return Error::Text("receive entry without lead");
  if (Error e = types::BinaryWrites(w, Shard)) return e;
  if (Error e = RecvInfoProof.Write(w)) return e;
  return RecvInfo->Write(w);
}

Error MsgRecvInfoProof::Unmarshal(ByteReader& r) {
  // A new object rather than the old one refilled: copies of this message share the entry by
  // pointer and would change with it. It is set before anything is read, so after an error it is
  // non-null but possibly incomplete.
  RecvInfo = std::make_shared<txRecvInfo>();
  // The qualified name is needed because the member RecvInfoProof hides the type of the same name
  // in this scope.
  RecvInfoProof = qc::ledger::recvinfo::RecvInfoProof{};
  if (Error e = types::BinaryReads(r, Shard)) return e;
  if (Error e = RecvInfoProof.Read(r)) return e;
  return RecvInfo->Read(r);
}

// The bool says whether the proof folds to the receive hash; an Error means the question could not
// be put, because of the entry, the rounds or a missing round state. A wrong sibling therefore
// gives false without an error.
std::pair<bool, Error> TxTimeoutProof::Verify(IShardRSView& wi) const {
  // Only a lead that waits without follow or VM state can have timed out;
  // a proof of an activated entry must not pass as one.
  if (!RecvInfo || !RecvInfo->TxiLead || !RecvInfo->TxiLead->Tx || RecvInfo->TxiFollow || RecvInfo->VtxiLead) {
    return {false, Error::Text("no timeout entry")};
  }
  // The carried shard chooses whose round states are consulted, so a shard unknown to the view
  // ends in E_NoRS.
  const ShardNum s = Shard;
  const RoundNum T = types::GetRevocableInfoFromTx(RecvInfo->TxiLead->Tx.get()).from;
  if (T == 0) return {false, Error::Text("no timeout entry")};
  std::shared_ptr<RoundState> v = wi.GetValidatedRoundState(s, T);
  if (!v) return {false, util::cerrors::New(util::cerrors::E_NoRS)};
  // c becomes the first validated round at or after the limit T, and n the one after it; the proof
  // must be made at n or later. With rounds 8, 10, 12, 14, 16 and T = 12, c = 12 and n = 14. With
  // T = 13 the state found is 12, so c moves to 14 and n = 16.
  RoundNum c = v->Core.NextRound;
  if (c < T) c = wi.GetNextValidatedRound(s, c);
  const RoundNum n = wi.GetNextValidatedRound(s, c);
  const RoundNum confirming = RecvInfoProof.ConfirmingRound;
  if (n <= T || n > confirming) return {false, util::cerrors::New(util::cerrors::E_InvalidRound)};
  std::shared_ptr<RoundState> w = wi.GetValidatedRoundState(s, confirming);
  // The state must be the one of exactly the confirming round, since an earlier state's receive
  // hash covers other rounds.
  if (!w || w->Core.NextRound != confirming) return {false, util::cerrors::New(util::cerrors::E_NoRS)};
  return {RecvInfoProof.VerifyRecvInfoProof(*RecvInfo, w->Core.RecvHash), Error()};
}

// ---------------------------------------------------------------------------
// Lists of one receiver.

Digest CalculateAccountRecvListHash(const AccountRecvList& accInfo, RoundNum confirmedRound,
                                    RoundNum confirmingRound) {
  if (!accInfo.accountInfo) return types::BlankDigest;
  // A null tree means that no entry of the lists counts for these rounds; it is mapped to
  // BlankDigest, which VerifyRecvList refuses.
  std::shared_ptr<types::MerkleTree> t =
      generateAccountRecvHashMerkleTree(*accInfo.accountInfo, confirmedRound, confirmingRound);
  return t ? *t->GetRootHash() : types::BlankDigest;
}

bool AccountRecvListProof::VerifyRecvList(const AccountRecvList& recvInfos, const Digest& checkHash) const {
  const Digest h = CalculateAccountRecvListHash(recvInfos, confirmedRound, confirmingRound);
  if (h == types::BlankDigest) return false;
  return Proof.VerifyProof(h, checkHash, false);
}

Result<AccountRecvListProof> RecvInfoHolder::GenerateRecvListProof(const Address& owner, RoundNum confirmingRound) {
  Result<ConfirmInfo> ci = GetConfirmInfoInLedger(_ledger, confirmingRound);
  if (!ci.ok()) return ci.error();
  const RoundNum c = ci->confirmedRound, r = ci->round;
  const Digest recvHash = ci->recvHash;
  AccountRecvListProof out;
  // The rounds travel with the proof because VerifyRecvList has to rebuild the receiver's tree
  // with the same pair.
  out.confirmedRound = c;
  out.confirmingRound = r;
  Result<ProofTrees> t = proofTreesOf(*this, owner, c, r, recvHash);
  if (!t.ok()) return t.error();
  const int idx = t->ownerIndex();
  if (idx < 0) return Error::Text("no index");
  out.Proof = t->trees->RootMerkleTree->GenerateProof(nullptr, idx);
  return out;
}

Result<types::MerkleProof> RecvInfoHolder::GenerateAccountRecvProof(const Address& owner, RoundNum confirmingRound) {
  std::shared_ptr<RoundState> rs = _ledger ? _ledger->GetValidatedRoundStateIncPolka(confirmingRound) : nullptr;
  if (!rs || rs->Core.NextRound != confirmingRound) return proofErrNoRS();
  // Passes 0 as the confirmed round, so the trees generated for (0, confirmingRound) must still
  // match the round state's hash; otherwise the mismatch error comes back.
  Result<ProofTrees> t = proofTreesOf(*this, owner, 0, confirmingRound, rs->Core.RecvHash);
  if (!t.ok()) return t.error();
  const int idx = t->ownerIndex();
  if (idx < 0) return Error::Text("no index");
  return t->trees->RootMerkleTree->GenerateProof(nullptr, idx);
}

Result<types::MerkleProof> RecvInfoHolder::GenerateAccountTxRecvInfoProof(const Address& owner, const txRecvInfo& info,
                                                                          RoundNum confirmedRound,
                                                                          RoundNum confirmingRound,
                                                                          const Digest& recvHash) {
  Result<ProofTrees> t = proofTreesOf(*this, owner, confirmedRound, confirmingRound, recvHash);
  if (!t.ok()) return t.error();
  const Digest d = info.calculateHash(RI_RECEIVE, confirmedRound, confirmingRound);
  // A blank hash marks an entry that does not count in these rounds, so it is not searched for and
  // ends as "no tx index".
  auto [leaf, found] = d == types::BlankDigest ? std::pair<int, bool>{-1, false} : t->owner->FindIndex(d);
  if (!found) return Error::Text("no tx index");
  types::MerkleProof p = t->owner->GenerateProof(nullptr, leaf);
  const int idx = t->ownerIndex();
  if (idx < 0) return Error::Text("no account index");
  // Joins two levels: p leads from the entry to the owner's root, and the root tree's path is
  // added to it. One VerifyProof call can then fold from the entry's hash to recvHash.
  return t->trees->RootMerkleTree->GenerateProof(&p, idx);
}

void RecvInfoHolder::AppendRecvList(const Address& addr, const AccountRecvList& recvList,
                                    const TxCanceledFn& onTxCanceled) {
  // Without accountInfo there is nothing to append. The pointers passed below point into recvList,
  // which keeps ownership.
  if (!recvList.accountInfo) return;
  appendTxRecvLists(RI_RECEIVE, addr, &recvList.accountInfo->txRecvInfos, onTxCanceled);
  appendTxRecvLists(RI_TIMEOUT, addr, &recvList.accountInfo->timeoutRecvInfos, onTxCanceled);
  appendIncentiveRecvLists(addr, &recvList.accountInfo->incentiveRecvInfos);
}

// ---------------------------------------------------------------------------
// The ledger's side.

RoundNum RecvInfoProver::nextValidatedAfter(RoundNum round) {
  // The ledger falls back to its latest validated state when none lies above round, so the result
  // can be equal to or below round; 0 means no validated state at all.
  std::shared_ptr<RoundState> rs = pl_->getNextValidatedRoundStateAfter(round);
  return rs ? rs->Core.NextRound : 0;
}

bool RecvInfoProver::CanSendRecvInfoProof(const Address& receiver, RoundNum confirmingRound) {
  // For such a receiver the selection alone decides, and account state is not looked at. With 10
  // percent of 50 validators, the first 5 answer.
  if (receiver[23] == 1) return pl_->IsRandomSelectedNode(confirmingRound, 10);
  // An account held at that round settles the matter: if it is outgoing the answer is no, even for
  // a selected node.
  if (pl_->HasAccountAt(receiver, confirmingRound)) return !pl_->IsAccountOutgoingAt(receiver, confirmingRound);
  return pl_->IsHomeShardAndIsAccountNotOpened(receiver) && pl_->IsRandomSelectedNode(confirmingRound, 10);
}

Result<RoundNum> RecvInfoProver::GetConfirmingRoundOfRecvInfo(const txRecvInfo& info) {
  const RoundNum L = l_->GetLatestValidatedRound();
  const RoundNum P = l_->GetPrevValidatedRound(L);
  // A timed-out lead is proven two validated steps past its limit, matching what
  // TxTimeoutProof::Verify demands. With rounds 8 to 16 in steps of 2, limit 12 gives 14; limit 13
  // lies between rounds, so T first moves to 14 and the result is 16.
  if (info.TxiLead && info.IsActivationTimeout(P)) {
    RoundNum T = types::GetRevocableInfoFromTx(info.TxiLead->Tx.get()).from;
    if (T < l_->GetPrunedRound()) return Error::Text("timeout round is smaller than pruned round");
    std::shared_ptr<RoundState> v = l_->GetValidatedRoundState(T);
    if (v && v->Core.NextRound < T) T = nextValidatedAfter(T);
    return nextValidatedAfter(T);
  }
  if (info.TxiFollow) {
    const RoundNum Q = l_->GetPrevValidatedRound(P);
    const RoundNum F = info.TxiFollow->ConfirmedRound;
    // A follow confirmed this early takes the entry out of the latest hash, so an older round is
    // used. With L = 16, P = 14, Q = 12 and F = 9, 9 <= 11 holds and the answer is 10.
    if (F != 0 && F <= Q - 1) return nextValidatedAfter(F);
  }
  return L;
}

std::pair<std::optional<RecvInfoProof>, Error> RecvInfoProver::generateRecvInfoProofInRound(const Address& receiver,
                                                                                           const txRecvInfo& info,
                                                                                           RoundNum confirmingRound) {
  Result<ConfirmInfo> ci = GetConfirmInfoInLedger(l_, confirmingRound);
  // A missing round state, an entry that does not count and a failed build all come back as absent
  // without error; the self-check below is the one source of an error here.
  if (!ci.ok()) return {std::nullopt, Error()};
  const RoundNum c = ci->confirmedRound;
  const Digest recvHash = ci->recvHash;
  if (!info.CanAddInCalculatingRecvHash(RI_RECEIVE, c, confirmingRound)) return {std::nullopt, Error()};
  Result<types::MerkleProof> p = h_->GenerateAccountTxRecvInfoProof(receiver, info, c, confirmingRound, recvHash);
  if (!p.ok()) return {std::nullopt, Error()};
  RecvInfoProof out;
  out.RecvInfoProof = std::move(*p);
  out.ConfirmedRound = c;
  out.ConfirmingRound = confirmingRound;
  if (!out.VerifyRecvInfoProof(info, recvHash)) return {std::nullopt, Error::Text("VerifyRecvInfoProof failed")};
  return {std::move(out), Error()};
}

std::pair<std::optional<RecvInfoProof>, Error> RecvInfoProver::GenerateRecvInfoProof(const Address& addr,
                                                                                    const txRecvInfo& info) {
  Result<RoundNum> r = GetConfirmingRoundOfRecvInfo(info);
  if (!r.ok() || !CanSendRecvInfoProof(addr, *r)) return {std::nullopt, Error()};
  return generateRecvInfoProofInRound(addr, info, *r);
}

std::optional<TxTimeoutProof> RecvInfoProver::MakeTimeoutProof(const Address& receiver, const txRecvInfo& info,
                                                               RoundNum confirmingRound) {
  // The error is dropped, so callers see just an absent proof. Whether confirmingRound is late
  // enough is not tested here: a proof made too early is built and then refused by Verify.
  auto [p, err] = generateRecvInfoProofInRound(receiver, info, confirmingRound);
  if (!p) return std::nullopt;
  TxTimeoutProof out;
  out.Shard = l_->GetShard();
  // A clone, so later changes to the holder's entry, such as a follow, do not alter a proof
  // already made.
  out.RecvInfo = info.clone();
  out.RecvInfoProof = std::move(*p);
  return out;
}

}  // namespace qc::ledger::recvinfo

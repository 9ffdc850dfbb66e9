// Ledger proofs: runs of transactions, stored-data heads and key-setting
// transactions proven against one round's account hash, and the check of a
// transaction proof against the round states and chains held here.
//
// A generator that fails returns its error and no partly built proof.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ledger/proof/managedata_proof.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::proof {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::GenerateAddrProofAtSnapshot;
using account::generateChainTxProof;
using account::IStoredDataChain;
using account::makeLatestStoredDataProof;
using account::SummaryInfo;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using store::LatestStoredDataProof;
using store::ShardTxProofWithNegativeInfo;
using store::TxListWithProof;
using store::TxListWithShardProof;
using store::verifyTxProof;
using types::StoredDataInfo;

namespace {

namespace cerrors = qc::util::cerrors;

// The link hash of a transaction (blank when it cannot be computed).
Digest proofLinkHash(const TxPtr& tx) {
  if (!tx) return Digest{};
  Result<Digest> h = types::CalculateLinkHash(tx.get());
  return h.ok() ? *h : Digest{};
}

// The saved transaction of the height, searched from the back.
TxPtr proofSavedTx(const std::vector<TxPtr>& saved, TxHeight h) {
  // The early break relies on saved being in ascending height order. With heights 5, 6, 8 and h =
  // 7, the search passes 8, meets 6 and stops with null. Null entries are skipped.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (!*it) continue;
    if ((*it)->Height == h) return *it;
    if ((*it)->Height < h) break;
  }
  return nullptr;
}

// Room for a proof through the account trie from a distance of `distance`
// heights in a trie of `leaves` leaves.
int proofRoom(int64_t distance, uint64_t leaves) {
  // The logarithms need positive input, so a zero distance or an empty trie asks for no room.
  if (distance <= 0 || leaves == 0) return 0;
  // Distance 100 and 1024 leaves give floor(20 * 2) + floor(2 * 10) = 60. The room grows with the
  // logarithm of the distance, since the path through the chain can jump over heights.
  const double r = std::floor(20.0 * std::log10(static_cast<double>(distance))) +
                   std::floor(2.0 * std::log2(static_cast<double>(leaves)));
  return r < 0 ? 0 : static_cast<int>(r);
}

const Digest* proofSibling(const types::MerkleProof& p, int i) {
  // Null for an index outside the proof lets callers report a too short proof apart from a wrong
  // hash.
  if (i < 0 || i >= p.GetCount()) return nullptr;
  return p.GetSiblingAt(i).second;
}

}  // namespace

Result<std::shared_ptr<AccountMPTSnapshot>> LedgerProofs::checkedProofSnapshot(RoundNum round) {
  std::shared_ptr<AccountMPTSnapshot> snap = GetAccountsSnapshot(round);
  if (!snap || !snap->extmpt) return Error::Text("invalid round or account MPT is not available");
  RoundStatePtr v = roundStates.GetValidatedRoundState(round);
  // Proofs built on this snapshot end at its root, while VerifyTxProof compares with the AcctHash
  // of a round state. If the two differed here, a finished proof could not verify.
  if (!v || v->Core.NextRound != round || v->Core.AcctHash != snap->GetRootHash())
    return Error::Text("RS and snapshot does not match");
  return snap;
}

Result<TxListWithProof> LedgerProofs::GenerateInstantTxProof(const Address& addr, TxHeight base, int count,
                                                       TxHeight target) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  if (base < 0 || count <= 0) return cerrors::New(cerrors::E_InvalidHeight);
  const TxHeight last = base + count - 1;
  // Only an explicit target is tested here, because -1 still stands for the chain head and is
  // resolved below. Base 10 with count 3 gives last = 12, so target 11 is refused.
  if (target != -1 && target < last) return cerrors::New(cerrors::E_InvalidHeight);
  const TxHeight chainHeight = a->getTxChainHeight();
  if (target == -1) target = chainHeight - 1;
  // Repeats the range test on the resolved target. On an empty chain -1 resolves to -1 again, and
  // last > target rejects it.
  if (target >= chainHeight || last > target) return cerrors::New(cerrors::E_InvalidHeight);

  AccountsStorage& st = getAccountsStorage();
  TxListWithProof out;
  out.Addr = addr;
  // Zero marks an instant proof: VerifyTxProof then looks for the goal in the account's own chain
  // instead of a round state.
  out.CheckRoundP1 = 0;
  out.Txs.resize(static_cast<size_t>(count));
  // Txs ends up in ascending order with base at index 0. One height that cannot be read fails the
  // whole proof.
  for (TxHeight h = last; h >= base; --h) {
    Result<TxPtr> tx = a->getTx(h, st);
    if (!tx.ok()) return tx.error();
    out.Txs[static_cast<size_t>(h - base)] = *tx;
  }
  types::MerkleProof room;
  // When the run ends at the chain head the difference is negative (chain height 20, base 17,
  // count 3 gives -1), hence the clamp to 0.
  room.Init(static_cast<int>(std::max<TxHeight>(0, chainHeight - base - count - 1)));
  Result<std::optional<types::MerkleProof>> path =
      holdTxChain && holdTxChain->ProvesAccountTxs(addr)
          ? holdTxChain->GenerateTxProof(addr, &room, {}, last, target)
          : a->generateTxProof(&room, {}, last, target, st);
  if (!path.ok()) return path.error();
  // A missing path is not an error; the freshly initialised proof is used in its place.
  out.Proof = *path ? std::move(**path) : std::move(room);
  return out;
}

// Builds the proof from the bottom up: the run of transactions, the links from its last one to the
// last one before the check round, the account's hash at that round, then the path through the
// account trie.
Result<TxListWithProof> LedgerProofs::GenerateTxProof(const Address& addr, const std::vector<TxPtr>& savedTxs,
                                                TxHeight base, int count, RoundNum checkRound, RoundNum lastRound) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  const TxHeight chainHeight = a->getTxChainHeight();
  if (base < 0 || base >= chainHeight) return Error::Text("invalid base");
  // A count that is not positive, or that runs past the head, is cut to what the chain has: chain
  // height 20, base 15 and count 10 give 5.
  if (count <= 0 || base + count > chainHeight) count = static_cast<int>(chainHeight - base);
  AccountsStorage& st = getAccountsStorage();

  // The held chain answers when the ledger no longer holds the first one.
  bool useHeld = false;
  const TxHeight firstHeight = !savedTxs.empty() && savedTxs.front() ? savedTxs.front()->Height : base;
  // The probe is the front saved transaction, or base when there is none. If the ledger cannot
  // give it, both the run and the link path below read from the held chain.
  if (!GetAccountTx(addr, firstHeight).ok() && holdTxChain && holdTxChain->Holds(addr)) useHeld = true;

  const TxHeight last = base + count - 1;
  TxListWithProof out;
  out.Addr = addr;
  out.Txs.resize(static_cast<size_t>(count));
  for (TxHeight h = last; h >= base; --h) {
    Result<TxPtr> tx = useHeld ? holdTxChain->GetAccountTx(addr, h) : a->getTx(h, st);
    TxPtr got = tx.ok() ? *tx : nullptr;
    if (!got) {
      got = proofSavedTx(savedTxs, h);
      if (!got) return tx.ok() ? Error::Text("no txs") : tx.error();
      // Saved transactions fill gaps above base only; the one at base must come from the ledger or
      // the held chain. A run of one therefore gets nothing from savedTxs.
      if (h == base) return Error::Text("no txs");
    }
    out.Txs[static_cast<size_t>(h - base)] = got;
  }
  const TxPtr& lastTx = out.Txs.back();
  // The account hash of a round covers only transactions before that round. With the last
  // transaction in round 50 and checkRound 50, the proof moves to lastRound if that is 60, and
  // fails if it is 50.
  if (lastTx->Round >= checkRound) {
    if (lastTx->Round >= lastRound) return Error::Text("lastRound is older than tx");
    checkRound = lastRound;
  }
  auto [checkHeight, tx, herr] = a->getRoundTxHeight(checkRound, false, st);
  (void)tx;
  if (herr) return herr;
  // checkHeight is one past the last transaction the check round covers. With checkHeight 18, a
  // run ending at 17 passes and one ending at 18 is refused.
  if (checkHeight - 1 < last) return Error::Text("lastRound is older than tx");

  // Must follow the choice above, since checkRound may have become lastRound.
  Result<std::shared_ptr<AccountMPTSnapshot>> snap = checkedProofSnapshot(checkRound);
  if (!snap.ok()) return snap.error();
  // The trie commits to the account as it stood at checkRound, so its hash must come from this
  // record and not from the current one in a.
  AccountPtr atRound = (*snap)->GetAccountAtRound(addr, checkRound);
  if (!atRound) return cerrors::New(cerrors::E_AddrNotExist);

  types::MerkleProof proof;
  proof.Init(proofRoom(checkHeight - base - count, (*snap)->GetCount()));
  // Reads from the same source as the run above; with the held chain a failed read becomes null.
  auto getTx = [&](TxHeight h) -> TxPtr {
    if (useHeld) {
      Result<TxPtr> r = holdTxChain->GetAccountTx(addr, h);
      return r.ok() ? *r : nullptr;
    }
    return a->txAtHeight(h, st);
  };
  Result<std::optional<types::MerkleProof>> path = generateChainTxProof(&proof, savedTxs, last, checkHeight - 1, getTx);
  if (!path.ok()) return path.error();
  if (*path) proof = std::move(**path);
  // The order of these steps is fixed: link path first, then the account's hash, then the trie
  // path. Each extends the same proof one level nearer the root.
  auto [withHash, cerr] = atRound->generateProofFromTxChainHash(std::move(proof), checkRound, st);
  if (cerr) return cerr;
  out.Proof = std::move(withHash);
  if (Error e = (*snap)->GenerateProof(out.Proof, addr)) return e;
  // Stored plus one so that round 0 stays distinct from the 0 of an instant proof; round 99 is
  // kept as 100.
  out.CheckRoundP1 = checkRound + 1;
  return out;
}

std::pair<bool, Error> LedgerProofs::VerifyTxProof(const TxListWithProof& p) {
  const int n = static_cast<int>(p.Txs.size());
  if (n == 0 || !p.Txs.front()) return {false, Error::Text("no tx")};
  if (p.CheckRoundP1 != 0) {
    RoundStatePtr rs = roundStates.GetRoundState(p.CheckRoundP1 - 1);
    // A blank account hash is no usable goal, so it counts as an invalid round.
    if (!rs || rs->Core.AcctHash.IsBlank()) return {false, Error::Text("invalid check round")};
    return verifyTxProof(p.Txs, n, p.Proof, rs->Core.AcctHash);
  }
  // An instant proof ends at the link hash of a transaction of the
  // account's own chain: at the height a path without jumps reaches, or at
  // the chain head.
  AccountPtr a = aliveAccount(p.Addr);
  if (!a) return {false, cerrors::New(cerrors::E_InvalidAccount)};
  AccountsStorage& st = getAccountsStorage();
  const TxHeight first = p.Txs.front()->Height;
  const TxHeight chainHeight = a->getTxChainHeight();
  const TxHeight summaryHeight = a->summary ? a->summary->Height : 0;
  // Finds the link hash at height t, from the transaction itself if it can be read. With a summary
  // at height 15, height 14 is still answered by the summary's TxLink after its transaction is
  // gone. Without a summary, summaryHeight is 0 and a missing height gives the first error.
  auto goalAt = [&](TxHeight t) -> Result<Digest> {
    if (TxPtr tx = a->txAtHeight(t, st)) return proofLinkHash(tx);
    if (a->summary && t == summaryHeight - 1) return a->summary->TxLink;
    if (t >= summaryHeight) return Error::Text("target height is higher than summary height");
    return Error::Text("unable to determine target hash");
  };
  // Without jumps each sibling moves the path up one height: first 10, three transactions and 7
  // siblings reach 10 + 3 + 7 - 1 = 19. A path with jumps has fewer siblings, so this height falls
  // short of its real end.
  const TxHeight straight = first + n + p.Proof.GetCount() - 1;
  Result<Digest> goal = goalAt(straight);
  if (goal.ok()) {
    auto r = verifyTxProof(p.Txs, n, p.Proof, *goal);
    // Only a plain mismatch goes on to the chain head; a match or an error is final.
    if (r.first || r.second) return r;
  }
  // Skipped when the head is the height just tried, as the goal would be the same.
  if (chainHeight - 1 != straight && chainHeight > 0) {
    Result<Digest> head = goalAt(chainHeight - 1);
    if (head.ok()) return verifyTxProof(p.Txs, n, p.Proof, *head);
  }
  // No goal could be found at all, which is reported as an error; a goal that merely did not match
  // gives false without one.
  if (!goal.ok()) return {false, goal.error()};
  return {false, Error()};
}

// Picks the case by where the latest stored data lives: 1 for a transaction still in the chain, 2
// for a summary followed by transactions, 3 for a summary with none after it. The height and count
// fit the parameters of the three GenerateStoredDataHashProof methods.
std::tuple<int, TxHeight, TxHeight, Error> LedgerProofs::SelectLatestStoredDataProof(const Address& addr,
                                                                             RoundNum lastRound) {
  auto fail = [](Error e) { return std::tuple<int, TxHeight, TxHeight, Error>{-1, -1, -1, std::move(e)}; };
  AccountPtr a = aliveAccount(addr);
  if (!a) return fail(Error::Text("invalid account"));
  AccountsStorage& st = getAccountsStorage();
  // The largest round puts no upper limit on the search, so data posted at or after lastRound is
  // found too and refused below.
  auto [sdHeight, sdTx] = a->getStoredDataHeight(std::numeric_limits<RoundNum>::max(), st);
  if (sdTx) {
    if (sdTx->Round >= lastRound) return fail(Error::Text("lastRound is older than last TxPostData"));
    auto [h, tx, err] = a->getRoundTxHeight(lastRound, true, st);
    (void)tx;
    if (err) return fail(err);
    // The count runs from the stored data to the last transaction before lastRound: sdHeight 40
    // and h 45 give 5, heights 40 to 44.
    return {1, sdHeight, h - sdHeight, Error()};
  }
  Result<std::shared_ptr<SummaryInfo>> s = GetAccountSummary(addr, lastRound);
  if (!s.ok()) return fail(s.error());
  // Without a summary the run starts at height 0.
  const TxHeight sh = *s ? (*s)->Height : 0;
  auto [h, tx, err] = a->getRoundTxHeight(lastRound, false, st);
  (void)tx;
  if (err) return fail(err);
  // A summary at height 30 and h = 34 give case 2 with 4 transactions from height 30; h = 30 gives
  // case 3.
  if (h > sh) return {2, sh, h - sh, Error()};
  if (h == sh) return {3, sh, 0, Error()};
  return fail(Error::Text("invalid count"));
}

Result<LatestStoredDataProof> LedgerProofs::GenerateStoredDataHashProofFromLedger(const Address& addr, TxHeight lastHeight,
                                                                            int count, RoundNum lastRound) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  if (lastHeight < 0 || lastHeight >= a->getTxChainHeight()) return Error::Text("invalid last height");
  if (!a->txAtHeight(lastHeight, getAccountsStorage())) return Error::Text("no last txs");
  // With lastRound passed as both rounds there is no later round to move to, so a run ending at or
  // after lastRound is refused.
  Result<TxListWithProof> txs = GenerateTxProof(addr, {}, lastHeight, count, lastRound, lastRound);
  if (!txs.ok()) return txs.error();
  if (txs->Txs.empty()) return Error::Text("tx not found");
  Result<std::shared_ptr<AccountMPTSnapshot>> snap = checkedProofSnapshot(lastRound);
  if (!snap.ok()) return snap.error();

  LatestStoredDataProof out;
  out.Addr = addr;
  // Only the transactions are kept; their link path is dropped, because the run itself must reach
  // the account's chain hash.
  out.LatestTxs = std::move(txs->Txs);
  if (Error e = GenerateAddrProofAtSnapshot(out.LatestTxsProof, addr, **snap)) return e;
  const Digest* chain = proofSibling(out.LatestTxsProof, 1);
  if (!chain) return Error::Text("too short siblings");
  // Holds only if the run ends at the account's last transaction as of lastRound. If that is
  // height 44, a run from 40 with count 5 passes and one with count 4 fails.
  if (*chain != proofLinkHash(out.LatestTxs.back())) return Error::Text("tx link hash mismatch");
  out.CheckRoundP1 = lastRound + 1;
  return out;
}

Result<LatestStoredDataProof> LedgerProofs::GenerateStoredDataHashProofFromSummary(const Address& addr, TxHeight lastHeight,
                                                                             int count, RoundNum lastRound) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  if (lastHeight < 0 || lastHeight >= a->getTxChainHeight()) return Error::Text("invalid last height");
  AccountsStorage& st = getAccountsStorage();
  if (!a->txAtHeight(lastHeight, st)) return Error::Text("no latest txs");
  Result<TxListWithProof> txs = GenerateTxProof(addr, {}, lastHeight, count, lastRound, lastRound);
  if (!txs.ok()) return txs.error();
  if (txs->Txs.empty()) return Error::Text("tx not found");
  Result<std::shared_ptr<AccountMPTSnapshot>> snap = checkedProofSnapshot(lastRound);
  if (!snap.ok()) return snap.error();
  // The data hash and links must be those of the account at lastRound, which the snapshot's root
  // commits to.
  AccountPtr atRound = (*snap)->GetAccountAtRound(addr, lastRound);
  if (!atRound) return cerrors::New(cerrors::E_AddrNotExist);

  LatestStoredDataProof out;
  out.Addr = addr;
  out.LatestTxs = std::move(txs->Txs);
  auto [proof, dataHash, txLink, perr] = atRound->generateProofFromStoredDataHash(types::MerkleProof{}, lastRound, st);
  if (perr) return perr;
  out.LatestTxsProof = std::move(proof);
  out.SummaryDataHash = dataHash;
  out.SummaryTxLink = txLink;
  // The siblings at 0 and 4 carry the link before the run and the account's chain hash. Checking
  // both ends shows that the run starts right after the summary and reaches the account's last
  // transaction at that round.
  const Digest* link = proofSibling(out.LatestTxsProof, 0);
  const Digest* chain = proofSibling(out.LatestTxsProof, 4);
  if (!link || !chain) return Error::Text("too short siblings");
  if (*chain != proofLinkHash(out.LatestTxs.back())) return Error::Text("tx chain hash mismatch");
  if (*link != out.LatestTxs.front()->PrevLink) return Error::Text("tx link hash mismatch");
  // Extended only after the checks, so that the test for too few siblings counts the account's own
  // part and not the trie path.
  if (Error e = (*snap)->GenerateProof(out.LatestTxsProof, addr)) return e;
  out.CheckRoundP1 = lastRound + 1;
  return out;
}

Result<LatestStoredDataProof> LedgerProofs::GenerateStoredDataHashProofFromSummaryNoTx(const Address& addr,
                                                                                 TxHeight lastHeight,
                                                                                 RoundNum lastRound) {
  (void)lastHeight;
  if (!rawAccount(addr)) return cerrors::New(cerrors::E_InvalidAccount);
  Result<std::shared_ptr<AccountMPTSnapshot>> snap = checkedProofSnapshot(lastRound);
  if (!snap.ok()) return snap.error();
  AccountPtr atRound = (*snap)->GetAccountAtRound(addr, lastRound);
  if (!atRound) return cerrors::New(cerrors::E_AddrNotExist);

  LatestStoredDataProof out;
  out.Addr = addr;
  // No transactions go with this proof, so LatestTxs stays empty and the summary's hashes alone
  // must lead to the account hash.
  auto [proof, dataHash, txLink, perr] =
      atRound->generateProofFromStoredDataHash(types::MerkleProof{}, lastRound, getAccountsStorage());
  if (perr) return perr;
  out.LatestTxsProof = std::move(proof);
  out.SummaryDataHash = dataHash;
  out.SummaryTxLink = txLink;
  const Digest* chain = proofSibling(out.LatestTxsProof, 4);
  if (!chain || !proofSibling(out.LatestTxsProof, 0)) return Error::Text("too short siblings");
  // With nothing after the summary, the account's chain hash must be the summary's own link. The
  // sibling at 0 has no transaction to be compared with, so only its presence is checked.
  if (*chain != txLink) return Error::Text("tx link hash mismatch");
  if (Error e = (*snap)->GenerateProof(out.LatestTxsProof, addr)) return e;
  out.CheckRoundP1 = lastRound + 1;
  return out;
}

Result<types::MerkleProofMulti> LedgerProofs::GenerateLatestStoredDataProof(const Address& addr, TxHeight height,
                                                                      TxHeight label, TxHeight prevHeight) {
  std::unique_ptr<IStoredDataChain> held = holdTxChain ? holdTxChain->StoredDataChain(addr) : nullptr;
  if (!held) return Error::Text("invalid hold account");
  // The held top itself is allowed: with top 20, heights 0 to 20 pass. The height is only checked
  // for range; label and prevHeight select the write to prove.
  if (height < 0 || height >= holdTxChain->HeldTopHeight(addr) + 1) return Error::Text("invalid height");
  auto [proof, err] = makeLatestStoredDataProof(accounts, *held, StoredDataInfo{label, prevHeight});
  if (err) return err;
  return proof;
}

// Errors travel in out.err, next to the summary and any proofs made before the failure, so err has
// to be read first.
LedgerProofs::AccountKeyInfoProofs LedgerProofs::GenerateAccountKeyInfoProof(const Address& addr, RoundNum round,
                                                                 const TxPtr& keyTx, const TxPtr& vkeyTx,
                                                                 const TxPtr& reprTx) {
  AccountKeyInfoProofs out;
  Result<std::shared_ptr<SummaryInfo>> s = GetAccountSummary(addr, round);
  if (!s.ok()) {
    out.err = s.error();
    return out;
  }
  out.summary = *s;
  // With no transaction to prove, the summary alone is the answer, and pruned transactions do not
  // matter.
  if (!keyTx && !vkeyTx && !reprTx) return out;
  Result<TxPtr> before = GetAccountTxBeforeRound(addr, round);
  if (!before.ok()) {
    out.err = before.error();
    return out;
  }
  // The look-up can succeed with a null transaction, which is treated as pruned history.
  if (!*before) {
    out.err = Error::Text("tx were pruned");
    return out;
  }
  // One target for all three makes the proofs end at the same link hash. A key transaction above
  // it, say at 30 with target 29, is refused by GenerateInstantTxProof.
  const TxHeight target = (*before)->Height;
  // The pairs hold pointers so that the loop fills the optionals inside out; a transaction not
  // given leaves its slot empty.
  for (auto [tx, slot] : {std::pair{&keyTx, &out.keyProof}, std::pair{&vkeyTx, &out.vkeyProof},
                          std::pair{&reprTx, &out.reprProof}}) {
    if (!*tx) continue;
    Result<TxListWithProof> p = GenerateInstantTxProof(addr, (*tx)->Height, 1, target);
    if (!p.ok()) {
      out.err = p.error();
      return out;
    }
    *slot = std::move(*p);
  }
  return out;
}

Result<ShardTxProofWithNegativeInfo> LedgerProofs::GenerateTxNegativeProof(const Address& addr, TxHeight base,
                                                                     RoundNum checkRound) {
  Result<TxListWithShardProof> sp = GenerateTxShardProof(addr, base, 1, checkRound);
  if (!sp.ok()) return sp.error();
  // The shard proof was asked for a single transaction, and the hash elements below describe
  // exactly that one.
  if (sp->Txs.size() != 1 || !sp->Txs.front()) return Error::Text("no tx");
  Result<types::TxHashElements> el = types::GetTxHashElements(*sp->Txs.front());
  if (!el.ok()) return el.error();
  ShardTxProofWithNegativeInfo out;
  out.Proof.Shard = shard;
  // Taken from the shard proof and not from the checkRound argument, so that round and proof
  // belong together.
  out.Proof.Round = sp->CheckRound;
  out.Proof.Addr = std::move(sp->AddrProof);
  out.Proof.Tx = std::move(sp->TxsProof);
  out.NegativeInfo = std::make_shared<types::TxHashElements>(std::move(*el));
  return out;
}

}  // namespace qc::ledger::proof

/*
 * Tracks the labelled data an account has stored and proves entries of it with a Merkle trie. The
 * list is rebuilt by walking the account's transactions backwards, each label is hashed with its
 * previous height into a leaf, and the trie over the leaves gives a root to compare with the one
 * recorded for the account. One builder proves a change against both the old and the new root,
 * another proves a current entry, and a verifier checks a single entry using nothing but a hash
 * and a proof.
 */
#include "ledger/account/storeddata.h"

#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using types::Address;
using types::RoundNum;
using types::TxHeight;

// The leaf covers the label and the previous height in this order, so a new write to a label
// changes its leaf. Altering the order or the fields would change the roots as well.
Digest MakeStoredDataHash(const StoredDataInfo& info) {
  types::Buffer b;
  (void)types::BinaryWrites(b, info.Label, info.PrevHeight);
  return types::GetDigest(b.View());
}

std::unique_ptr<StoredDataTrie> buildStaticStoredDataTrie(const std::vector<TxHeight>& labels,
                                                          const std::vector<Digest>& hashes) {
  auto t = std::make_unique<StoredDataTrie>();
  t->InitStaticTrie(labels.size() + 1);
  // Labels and hashes are paired by position, and the loop ends with the shorter list.
  for (size_t i = 0; i < labels.size() && i < hashes.size(); ++i) t->Add(labels[i], hashes[i]);
  return t;
}

// Collects the sibling hashes that the trie reports for the label. With skipBlank, blank siblings
// are left out of the proof; the multi proof below passes false and so keeps them.
MerkleProof generateProofFromStoredDataTrie(StoredDataTrie& trie, TxHeight label, bool skipBlank) {
  MerkleProof p;
  (void)trie.BuildMerkleProof(nullptr, label, [&](int, int, int side, const Digest& sibling) {
    if (!(skipBlank && sibling == types::BlankDigest)) p.AddHash(side, sibling);
    return Error();
  });
  return p;
}

MerkleProofMulti generateMultiProofFromStoredDataTrie(StoredDataTrie& trie, const std::vector<TxHeight>& labels) {
  MerkleProofMulti m;
  for (TxHeight l : labels) {
    MerkleProof p = generateProofFromStoredDataTrie(trie, l, false);
    // Supplies the leaf hash to join with its path; a label without a hash is joined as a zero
    // digest.
    auto [h, d] = trie.LookupHash(l, nullptr);
    (void)d;
    (void)m.JoinProof(p, h ? *h : Digest{}, true);
  }
  return m;
}

// Maps each label to the previous height of its latest write before the round. Transactions count
// only if they are of one of the three data types and carry data.
std::map<TxHeight, TxHeight> getStoredDataList(IStoredDataChain& held, RoundNum round) {
  std::map<TxHeight, TxHeight> out;
  for (TxPtr t = held.TxBeforeRound(round); t; t = held.GetPrevTx(t)) {
    types::StoredDataView sd = types::GetStoredDataInfoFromTx(t.get());
    const bool stores =
        t->Type == types::TX_POST_DATA || t->Type == types::TX_POST_DATA_FEE || t->Type == types::TX_ACTIVATE_DATA_SA;
    // emplace keeps the entry that is already there. As the walk goes from new to old, the newest
    // write of a label wins: if it has previous height 12 and an older one has 0, the map holds
    // 12.
    if (stores && !sd.data.empty()) out.emplace(sd.label, sd.prev);
  }
  return out;
}

std::vector<StoredDataInfo> sortStoredDataList(const std::map<TxHeight, TxHeight>& list) {
  std::vector<StoredDataInfo> out;
  for (const auto& [l, p] : list) out.push_back(StoredDataInfo{l, p});  // a map: ascending signed labels
  return out;
}

// Finds the height of the newest post-data transaction with this label before the round, or 0 if
// there is none. Other transactions are passed one by one; from a post-data transaction the walk
// jumps straight to the previous write it names.
TxHeight getStoredDataHeightByLabel(IStoredDataChain& held, RoundNum round, TxHeight label) {
  TxPtr t = held.TxBeforeRound(round);
  // Bounds the walk to 1 << 24 steps, after which the label counts as not found.
  for (int guard = 0; t && guard < (1 << 24); ++guard) {
    if (t->Type == types::TX_POST_DATA || t->Type == types::TX_POST_DATA_FEE) {
      // The cast relies on the type check above: only these two types are read as TxPostData here.
      const auto& p = static_cast<const types::TxPostData&>(*t);
      // A write at or after the round cannot be the answer, but its link is still followed to
      // earlier ones.
      if (t->Round < round) {
        if (p.Label == label) return t->Height;
        // Previous height 0 ends the chain of writes, so nothing older is left to look at.
        if (p.PrevStoredData == 0) return 0;
      }
      // The previous write must lie below: a link that does not go down
      // would loop.
      if (p.PrevStoredData < 0 || p.PrevStoredData >= t->Height) return 0;
      t = held.GetTx(p.PrevStoredData);
      continue;
    }
    t = held.GetPrevTx(t);
  }
  return 0;
}

namespace {
Error aliveNow(Accounts& accounts, const Address& a) {
  if (!accounts.getAccount(a)) return cerrors::Newf(cerrors::E_InvalidAccount, "invalid account %.2x", a);
  return {};
}
}  // namespace

// Builds the trie as it will be after U and a proof for the one label that changes. Since the
// other leaves stay as they are, the same sibling hashes must lead from the old leaf to the
// recorded root and from the new leaf to the new root; both are checked before anything is
// returned.
std::tuple<MerkleProofMulti, Digest, Error> makeStoredDataProofToUpdate(Accounts& accounts, RoundNum round,
                                                                        IStoredDataChain& held,
                                                                        const StoredDataInfo& U) {
  // The list stops before the round it is given, so round + 1 takes in the writes of this round
  // too.
  std::map<TxHeight, TxHeight> list = getStoredDataList(held, round + 1);
  const Digest hu = MakeStoredDataHash(U);
  std::vector<TxHeight> labels, changed;
  std::vector<Digest> values, oldHashes, newHashes;
  // A label not stored so far has no old leaf; an empty digest stands for it in the check against
  // the old root.
  if (!list.count(U.Label)) {
    labels.push_back(U.Label);
    values.push_back(hu);
    changed.push_back(U.Label);
    oldHashes.push_back(Digest{});
    newHashes.push_back(hu);
  }
  for (const auto& e : sortStoredDataList(list)) {
    Digest leaf = MakeStoredDataHash(e);
    // An existing label keeps its place and has its leaf replaced. With {3: 0, 7: 12} and U = (7,
    // 20), the old leaf is the hash of (7, 12) and the new one that of (7, 20), while label 3 is
    // untouched.
    if (e.Label == U.Label) {
      oldHashes.push_back(leaf);
      changed.push_back(U.Label);
      newHashes.push_back(hu);
      leaf = hu;
    }
    labels.push_back(e.Label);
    values.push_back(leaf);
  }
  auto trie = buildStaticStoredDataTrie(labels, values);
  const Digest root = trie->GetRootHash(nullptr);
  MerkleProofMulti proof = generateMultiProofFromStoredDataTrie(*trie, changed);
  AccountPtr acc = accounts.getAccount(held.Addr());
  // Has to come before acc is dereferenced below, since the lookup gives null for an unknown
  // account.
  if (Error e = aliveNow(accounts, held.Addr())) return {MerkleProofMulti{}, Digest{}, e};
  const Digest oldRoot = acc->getLatestStoredDataHash(*accounts.accountStorage);
  // Fails when the list rebuilt from the transactions does not agree with the root recorded for
  // the account.
  if (!proof.VerifyProof(oldHashes, oldRoot, true, true)) {
    util::assert::Should(false, "old stored data hash mismatch");
    return {MerkleProofMulti{}, Digest{}, Error::Text("old stored data hash mismatch")};
  }
  if (!proof.VerifyProof(newHashes, root, true, true)) {
    util::assert::Should(false, "new stored data hash mismatch");
    return {MerkleProofMulti{}, Digest{}, Error::Text("new stored data hash mismatch")};
  }
  return {proof, root, Error()};
}

// Needs neither the account nor its transactions. A null hash or proof is an error, and the check
// runs on a copy, so the caller's proof stays unchanged.
Error verifyStoredDataForPostDataTxBlock(const StoredDataInfo& U, const Digest* hash, const MerkleProofMulti* proof) {
  if (!hash || !proof) return Error::Text("stored data hash or proof is nil");
  MerkleProofMulti p = *proof;
  if (!p.VerifyProof({MakeStoredDataHash(U)}, *hash, true, false)) return Error::Text("new stored data hash mismatch");
  return {};
}

// Proves that T is the current entry of its label. Nothing is added to the list here, so the
// rebuilt root must equal the recorded one as it stands.
std::pair<MerkleProofMulti, Error> makeLatestStoredDataProof(Accounts& accounts, IStoredDataChain& held,
                                                             const StoredDataInfo& T) {
  std::map<TxHeight, TxHeight> list = getStoredDataList(held, LatestRound);
  auto it = list.find(T.Label);
  if (it == list.end()) return {MerkleProofMulti{}, Error::Text("label not exist")};
  // The label alone is not enough: if its latest write has previous height 20, a T that names 12
  // describes an older entry and is refused.
  if (it->second != T.PrevHeight) return {MerkleProofMulti{}, Error::Text("prevHeight mismatch")};
  std::vector<TxHeight> labels;
  std::vector<Digest> values;
  for (const auto& e : sortStoredDataList(list)) {
    labels.push_back(e.Label);
    values.push_back(MakeStoredDataHash(e));
  }
  auto trie = buildStaticStoredDataTrie(labels, values);
  const Digest root = trie->GetRootHash(nullptr);
  MerkleProofMulti proof = generateMultiProofFromStoredDataTrie(*trie, {T.Label});
  if (Error e = aliveNow(accounts, held.Addr())) return {MerkleProofMulti{}, e};
  AccountPtr acc = accounts.getAccount(held.Addr());
  // Compares the root built from the transactions with the account's record, so that no proof is
  // given for a root the account does not hold.
  if (acc->getLatestStoredDataHash(*accounts.accountStorage) != root)
    return {MerkleProofMulti{}, Error::Text("data hash mismatch")};
  // The check works on a copy, and the proof returned is the one as built.
  MerkleProofMulti check = proof;
  if (!check.VerifyProof({MakeStoredDataHash(T)}, root, true, false)) {
    util::assert::Should(false, "new stored data hash mismatch");
    return {MerkleProofMulti{}, Error::Text("new stored data hash mismatch")};
  }
  return {proof, Error()};
}

}  // namespace qc::ledger::account

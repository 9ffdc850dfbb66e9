/*
 * Keeps a record for each referred transaction, with its referrers, the round it was confirmed or
 * rejected in and the proofs of that, and hashes the decisions round by round. The holder has two
 * views of the same data: indexed, sorted by key, and hashed, a list of round nodes linked from
 * newest to oldest. A transaction is added first and decided later; the decision goes into the
 * record and into the node of its round, whose hash covers all older nodes. Pruning or syncing may
 * cut the list, and the oldest node then carries a fixed link in place of what is gone. With a
 * table set, changes are also written there.
 */
#include "ledger/express/expresstxrefinfo.h"

#include <algorithm>

#include "ledger/recvinfo/recvinfo.h"
#include "ledger/store/failedwrites.h"
#include "types/tx/txbody.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::express {

using types::TxHeight;

using recvinfo::isSameSignedTx;
using recvinfo::TxRecvInfoPtr;
using roundstate::RoundState;
using store::ExpressTxRefStorage;
using store::ShardTxProofWithNegativeInfo;
using store::TableBatch;
using types::ByteView;
using world::FindProofRoundState;
using world::IShardRSView;

namespace {

ByteView xrefView(const Digest& d) { return ByteView(d.data(), d.size()); }

// Order matters: a is the left half and b the right. GenerateProof depends on this when it names
// the side of each hash.
Digest xrefSum(const Digest& a, const Digest& b) { return types::GetSumDigest({xrefView(a), xrefView(b)}); }

// Blank for a missing transaction and for one that cannot be hashed, so that comparing referrers
// never fails.
Digest xrefLinkOf(const types::TxData* tx) {
  if (!tx) return types::BlankDigest;
  Result<Digest> h = types::CalculateLinkHash(tx);
  return h.ok() ? *h : types::BlankDigest;
}

// Null for a null pointer as well as for another transaction type; callers test the result.
const types::TxTransferCoinExpress* asExpress(const types::TxData* tx) {
  return dynamic_cast<const types::TxTransferCoinExpress*>(tx);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

bool ExpressTxRefProof::Verify(const RefTxInfo& key, const Digest& goal) const {
  // The decision is part of the leaf, so a proof made for a rejected key does not verify as
  // confirmed. True means verified here, whereas the checks of the shard transaction proof return
  // an error.
  return Proof.VerifyProof(ExpressKeyLeaf(key, Positive), goal, false);
}

Error ExpressTxRefProof::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, Shard, Round)) return e;
  if (Error e = Proof.Write(w)) return e;
  return types::BinaryWrites(w, Positive);
}

// The fields must be read in the order Write puts them.
Error ExpressTxRefProof::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, Shard, Round)) return e;
  if (Error e = Proof.Read(r)) return e;
  return types::BinaryReads(r, Positive);
}

// Orders by address, then height, then link hash. A pair without a transaction counts as height 0
// with a blank link, so two such pairs of one address are equal. The referrer lists are sorted and
// freed of duplicates by this order, so changing it breaks lookups in lists already held.
int _compareAddrTxPair(const AddrTxPair& a, const AddrTxPair& b) {
  if (int c = std::memcmp(a.Addr.data(), b.Addr.data(), a.Addr.size())) return c < 0 ? -1 : 1;
  const TxHeight ha = a.Tx ? a.Tx->Height : 0, hb = b.Tx ? b.Tx->Height : 0;
  if (ha != hb) return ha < hb ? -1 : 1;
  const Digest la = xrefLinkOf(a.Tx.get()), lb = xrefLinkOf(b.Tx.get());
  return types::CompareDigest(la, lb);
}

// Compares the transaction's height and link hash with the key. Only as many bytes of the hash are
// compared as RefLink holds.
bool ExpressTxRefInfo::KeyMatchesTx() const {
  if (!Tx || Tx->Height != Key.RefIndex) return false;
  Result<Digest> h = types::CalculateLinkHash(Tx.get());
  return h.ok() && std::equal(Key.RefLink.begin(), Key.RefLink.end(), h->begin());
}

// Accepts the list in any order and inserts each pair at its sorted place; pairs already held are
// skipped. True if at least one was new.
bool ExpressTxRefInfo::AddReferrers(const std::vector<AddrTxPair>& list) {
  bool added = false;
  for (const AddrTxPair& p : list) {
    auto it = std::lower_bound(Referrers.begin(), Referrers.end(), p,
                               [](const AddrTxPair& a, const AddrTxPair& b) { return _compareAddrTxPair(a, b) < 0; });
    if (it != Referrers.end() && _compareAddrTxPair(*it, p) == 0) continue;
    Referrers.insert(it, p);
    added = true;
  }
  return added;
}

// Counterpart of AddReferrers: pairs that are not held are ignored, and the result tells whether
// the record changed and needs writing.
bool ExpressTxRefInfo::removeReferrers(const std::vector<AddrTxPair>& list) {
  bool removed = false;
  for (const AddrTxPair& p : list) {
    auto it = std::lower_bound(Referrers.begin(), Referrers.end(), p,
                               [](const AddrTxPair& a, const AddrTxPair& b) { return _compareAddrTxPair(a, b) < 0; });
    if (it == Referrers.end() || _compareAddrTxPair(*it, p) != 0) continue;
    Referrers.erase(it);
    removed = true;
  }
  return removed;
}

// The address fills the leading bytes and the rest stays zero. CheckProofs uses this as the
// account's key in the shard transaction proof.
Digest ExpressAddrDigest(const Address& addr) {
  Digest d{};
  std::copy(addr.begin(), addr.end(), d.begin());
  return d;
}

// Tries the list proof first, then the shard transaction proof. The flag says confirmed or
// rejected and has a meaning only when the error is empty.
std::pair<Error, bool> ExpressTxRefInfo::CheckProofs(IShardRSView& wi) const {
  if (const ExpressTxRefProof* p = Proofs.RefList.get()) {
    std::shared_ptr<RoundState> rs = FindProofRoundState(wi, p->Shard, p->Round);
    if (rs) {
      // A proof can be checked only against the state of its own round. For a proof of round 20, a
      // state at 18 reports an outdated round state, one at 20 is used, and one at 25 leaves this
      // proof aside and moves on to the next.
      if (rs->Core.NextRound < p->Round) return {util::cerrors::New(util::cerrors::E_OutdatedRS), false};
      if (rs->Core.NextRound == p->Round) {
        if (p->Verify(Key, rs->Core.ExpressTxRefHash)) return {Error(), p->Positive};
        return {Error::Text("proof verification failed (ref list)"), false};
      }
    }
  }
  if (const ShardTxProofWithNegativeInfo* p = Proofs.ShardTx.get()) {
    std::shared_ptr<RoundState> rs = FindProofRoundState(wi, p->Proof.Shard, p->Proof.Round);
    if (rs) {
      if (rs->Core.NextRound < p->Proof.Round) return {util::cerrors::New(util::cerrors::E_OutdatedRS), false};
      if (rs->Core.NextRound == p->Proof.Round) {
        const Digest addr = ExpressAddrDigest(Key.RefAddr);
        // A negative proof that holds is a valid answer: no error, with the flag false for
        // rejected.
        if (p->IsNegativeProof()) {
          if (!Tx || p->VerifyNegative(addr, rs->Core.AcctHash, Tx->Height)) {
            return {Error::Text("proof verification failed (shard tx, neg)"), false};
          }
          return {Error(), false};
        }
        Result<Digest> link = types::CalculateLinkHash(Tx.get());
        if (!Tx || !link.ok() || p->Verify(addr, *link, rs->Core.AcctHash)) {
          return {Error::Text("proof verification failed (shard tx)"), false};
        }
        return {Error(), true};
      }
    }
  }
  return {Error::Text("not checked"), false};
}

// Read must take the fields in exactly this order; the two proofs are optional and come last.
Error ExpressTxRefInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, Key, Confirmed, Rejected)) return e;
  if (Error e = types::WriteTx(Tx.get(), w)) return e;
  if (Error e = types::BinaryWriteSlice(w, Referrers, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteOptional(w, Proofs.RefList, types::IWriteFn)) return e;
  return types::BinaryWriteOptional(w, Proofs.ShardTx, types::IWriteFn);
}

Error ExpressTxRefInfo::Read(ByteReader& r) {
  *this = ExpressTxRefInfo{};
  if (Error e = types::BinaryReads(r, Key, Confirmed, Rejected)) return e;
  if (Error e = types::ReadTxFunc(r, Tx)) return e;
  if (Error e = types::BinaryReadSlice(r, Referrers, ExpressReferrerMinSize, types::IReadFn)) return e;
  if (Error e = types::BinaryReadOptional(r, Proofs.RefList, types::IReadFn)) return e;
  return types::BinaryReadOptional(r, Proofs.ShardTx, types::IReadFn);
}

// ---------------------------------------------------------------------------
// The round chain.

Digest ExpressKeyLeaf(const RefTxInfo& key, bool positive) {
  types::Buffer b(37);
  (void)types::BinaryWrites(b, key, positive);
  // Key and decision are hashed together, so the same key gives different leaves for confirmed and
  // rejected.
  return types::GetDigest(b.View());
}

// A binary search, which relies on insertToHashed keeping the keys sorted. Returns -1 if the key
// is not in this round.
int confirmedKeys::find(const RefTxInfo& key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const hashedInfo& a, const RefTxInfo& k) { return types::Compare(a.key, k) < 0; });
  if (it == keys.end() || types::Compare(it->key, key) != 0) return -1;
  return static_cast<int>(it - keys.begin());
}

// In key order, so the position find returns is also the index of the leaf.
std::vector<Digest> confirmedKeys::leaves() const {
  std::vector<Digest> out;
  out.reserve(keys.size());
  for (const hashedInfo& k : keys) out.push_back(ExpressKeyLeaf(k.key, k.positive));
  return out;
}

// Needs at least one key. A node made by SetHashedBottomInfo has none until a decision of its
// round is inserted.
Digest confirmedKeys::CalculateHash() const {
  if (keys.empty()) {
    util::assert::Should(false, "");
    return types::BlankDigest;
  }
  std::vector<Digest> l = leaves();
  return types::ReduceDigestArray(l, true);
}

std::optional<types::MerkleProof> confirmedKeys::GenerateProof(const RefTxInfo& key) const {
  const int i = find(key);
  if (i < 0) return std::nullopt;
  std::vector<Digest> l = leaves();
  // The last argument has to agree with the one in CalculateHash, or the proof would not lead to
  // the same root.
  return types::GenerateProofFromDigestArray(nullptr, l, i, true).first;
}

// Computed on first use and kept; whoever changes the keys must call ResetHash on the node.
Digest hashedRefInfo::keyRoot() const {
  if (!cachedRoot) cachedRoot = confirmed.CalculateHash();
  return *cachedRoot;
}

Digest hashedRefInfo::roundHash() const {
  types::Buffer b(4);
  (void)types::BinaryWrites(b, round);
  return types::GetDigest(b.View());
}

namespace {

// The node's hash; the older nodes' hashes are computed oldest first so that
// a long chain needs no deep recursion.
Digest xrefNodeHash(const hashedRefInfo* n) {
  std::vector<const hashedRefInfo*> open;
  // Collects nodes from n towards older ones and stops at a cached hash or after a node with a
  // fixed link, since nothing older is needed. With nodes 30, 20 and 10 and only 10 cached, it
  // collects 30 and 20 and then computes 20 before 30.
  for (const hashedRefInfo* p = n; p && !p->cachedHash; p = p->fixedLink ? nullptr : p->prev.get()) open.push_back(p);
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    const hashedRefInfo* p = *it;
    Digest link = types::BlankDigest;
    if (p->fixedLink) {
      link = *p->fixedLink;
    } else if (p->prev) {
      link = *p->prev->cachedHash;  // computed just before, or cached
    }
    // A node's hash is the sum of two parts: the round hash with the key root on the left, and the
    // link to everything older on the right.
    p->cachedHash = xrefSum(xrefSum(p->roundHash(), p->keyRoot()), link);
  }
  return *n->cachedHash;
}

// What the node hashes as its older part: the fixed link if there is one, else the hash of the
// next older node, or blank at the true start of the chain.
Digest xrefLinkOfNode(const hashedRefInfo* n) {
  if (n->fixedLink) return *n->fixedLink;
  if (n->prev) return xrefNodeHash(n->prev.get());
  return types::BlankDigest;
}

}  // namespace

// ---------------------------------------------------------------------------
// The holder.

void ExpressTxRefInfoHolder::Reset(ExpressTxRefStorage* table) {
  // Forgets what is in memory and switches the table; the table's own rows are neither read nor
  // deleted. readStorage loads them.
  storage = table;
  hashed.reset();
  indexed.clear();
}

// The index holds only until the next insert or erase.
int ExpressTxRefInfoHolder::indexOf(const RefTxInfo& key) const {
  auto it = std::lower_bound(indexed.begin(), indexed.end(), key, [](const ExpressTxRefInfoPtr& a, const RefTxInfo& k) {
    return types::Compare(a->Key, k) < 0;
  });
  if (it == indexed.end() || types::Compare((*it)->Key, key) != 0) return -1;
  return static_cast<int>(it - indexed.begin());
}

// Keeps the vector sorted by key with one record per key. A record under the same key is replaced,
// so pointers taken earlier go on showing the old one.
void ExpressTxRefInfoHolder::insertIndexed(const ExpressTxRefInfoPtr& info) {
  auto it = std::lower_bound(indexed.begin(), indexed.end(), info->Key,
                             [](const ExpressTxRefInfoPtr& a, const RefTxInfo& k) { return types::Compare(a->Key, k) < 0; });
  if (it != indexed.end() && types::Compare((*it)->Key, info->Key) == 0) {
    *it = info;
  } else {
    indexed.insert(it, info);
  }
}

// Hands out the held record, not a copy; a change made through it reaches the table only when the
// record is written again.
ExpressTxRefInfoPtr ExpressTxRefInfoHolder::GetInfo(const RefTxInfo& key) const {
  const int i = indexOf(key);
  return i < 0 ? nullptr : indexed[static_cast<size_t>(i)];
}

TxPtr ExpressTxRefInfoHolder::GetTx(const RefTxInfo& key) const {
  ExpressTxRefInfoPtr info = GetInfo(key);
  return info ? info->Tx : nullptr;
}

// Adding a known transaction only merges the referrers; its decision and proofs stay. A different
// transaction under the same key is reported and changes nothing. New records start undecided.
void ExpressTxRefInfoHolder::AddTx(const Address& owner, const TxPtr& tx, std::vector<AddrTxPair> referrers) {
  if (!tx) return;
  Result<RefTxInfo> key = types::MakeRefTxInfo(owner, *tx);
  if (!key.ok()) return;
  if (ExpressTxRefInfoPtr info = GetInfo(*key)) {
    if (!isSameSignedTx(info->Tx.get(), tx.get())) {
      util::assert::Should(false, "this should not happen");
      return;
    }
    info->AddReferrers(referrers);
    (void)writeInfoToStorage(*info);
    return;
  }
  auto info = std::make_shared<ExpressTxRefInfo>();
  info->Key = *key;
  info->Tx = tx;
  // Kept in referrer order without duplicates, whatever order it came in.
  info->AddReferrers(referrers);
  insertIndexed(info);
  (void)writeInfoToStorage(*info);
}

void ExpressTxRefInfoHolder::setDecision(const RefTxInfo& key, RoundNum round, bool positive) {
  // A key belongs to the node of one round only; finding it in another means that it was decided
  // twice.
  for (const hashedRefInfo* n = hashed.get(); n; n = n->prev.get()) {
    if (n->round != round && n->confirmed.find(key) >= 0) {
      util::assert::Should(false, "this tx has already confirmed round");
    }
  }
  if (ExpressTxRefInfoPtr info = GetInfo(key)) {
    if (positive) {
      // Repeating a decision with the same round is accepted. A record confirmed at 12 may be
      // confirmed at 12 again, but 14 or a rejection trips the check.
      util::assert::Should(info->Rejected == 0 && (info->Confirmed == 0 || info->Confirmed == round), "");
      info->Confirmed = round;
    } else {
      util::assert::Should(info->Confirmed == 0 && (info->Rejected == 0 || info->Rejected == round), "");
      info->Rejected = round;
    }
    (void)writeInfoToStorage(*info);
  } else {
    util::assert::Should(false, "this should not happen");
  }
  insertToHashed(round, key, positive);
}

void ExpressTxRefInfoHolder::SetConfirmedRound(const RefTxInfo& key, RoundNum round) { setDecision(key, round, true); }

void ExpressTxRefInfoHolder::SetRejectedRound(const RefTxInfo& key, RoundNum round) { setDecision(key, round, false); }

// The record stays even when its last referrer goes; prune decides when to drop it.
void ExpressTxRefInfoHolder::RemoveReferrer(const RefTxInfo& key, const AddrTxPair& referrer) {
  ExpressTxRefInfoPtr info = GetInfo(key);
  if (!info) return;
  info->removeReferrers({referrer});
  (void)writeInfoToStorage(*info);
}

// Walks the whole list from the newest node; null if the chain is empty.
HashedRefInfoPtr ExpressTxRefInfoHolder::oldest() const {
  HashedRefInfoPtr n = hashed;
  while (n && n->prev) n = n->prev;
  return n;
}

// Adds a decision to the node of its round, creating the node where the round order needs it.
// Decisions may arrive in any round order.
void ExpressTxRefInfoHolder::insertToHashed(RoundNum round, const RefTxInfo& key, bool positive) {
  // The nodes newer than the changed one lose their hashes.
  for (hashedRefInfo* n = hashed.get(); n; n = n->prev.get()) {
    if (n->round == round) {
      // Already listed, so nothing changes and the cached hashes stay valid. This makes repeated
      // calls harmless.
      if (n->confirmed.find(key) >= 0) return;
      auto& ks = n->confirmed.keys;
      auto it = std::lower_bound(ks.begin(), ks.end(), key,
                                 [](const hashedInfo& a, const RefTxInfo& k) { return types::Compare(a.key, k) < 0; });
      ks.insert(it, hashedInfo{key, positive});
      // Runs from the newest node down to n itself, as all of these include n's keys. Older nodes
      // do not depend on n and keep their hashes.
      for (hashedRefInfo* m = hashed.get(); m != n->prev.get(); m = m->prev.get()) m->ResetHash();
      return;
    }
  }
  auto node = std::make_shared<hashedRefInfo>();
  node->round = round;
  node->confirmed.keys.push_back(hashedInfo{key, positive});
  // A new newest node is in nobody's hash yet, so no cache needs resetting.
  if (!hashed || hashed->round < round) {
    node->prev = hashed;
    hashed = node;
    return;
  }
  // Ends at the oldest node that is still newer than the round. With nodes 30, 20 and 10,
  // inserting 15 stops at 20 and places the new node between 20 and 10.
  hashedRefInfo* v = hashed.get();
  while (v->prev && v->prev->round > round) v = v->prev.get();
  // If v had a fixed link it was the bottom, and the new node now becomes the oldest. The fixed
  // link must go, because otherwise v would keep hashing it and leave the new node out; the stored
  // bottom is then updated as well.
  const bool belowFixed = v->fixedLink.has_value();
  node->prev = v->prev;
  v->prev = node;
  v->fixedLink.reset();
  for (hashedRefInfo* m = hashed.get(); m != node.get(); m = m->prev.get()) m->ResetHash();
  if (belowFixed) persistBottom();
}

// Covers decisions of rounds strictly below the given one. With nodes 20, 15 and 10, round 20
// gives the hash of node 15 and round 10 gives the blank digest.
Digest ExpressTxRefInfoHolder::GetHash(RoundNum round) const {
  const hashedRefInfo* n = hashed.get();
  while (n && n->round >= round) n = n->prev.get();
  return n ? xrefNodeHash(n) : types::BlankDigest;
}

// The proof fits GetHash of the same round: both skip nodes at or above it. None is given for a
// key not decided before that round.
std::optional<types::MerkleProof> ExpressTxRefInfoHolder::GenerateProof(RoundNum round, const RefTxInfo& key) const {
  const hashedRefInfo* n = hashed.get();
  while (n && n->round >= round) n = n->prev.get();
  std::vector<const hashedRefInfo*> passed;
  for (; n; n = n->prev.get()) {
    if (n->confirmed.find(key) >= 0) break;
    // These newer nodes lie between the key's node and the hash to prove; the proof has to climb
    // through them.
    passed.push_back(n);
  }
  if (!n) return std::nullopt;
  std::optional<types::MerkleProof> p = n->confirmed.GenerateProof(key);
  if (!p) return std::nullopt;
  // The side tells where the added hash stands: 1 is left, 0 is right. From the key root the round
  // hash comes on the left, then the older link on the right, just as xrefNodeHash combines them.
  p->AddHash(1, n->roundHash());
  p->AddHash(0, xrefLinkOfNode(n));
  // The list was filled from the newest node down, so it is walked backwards, from the node next
  // above the key's up to the newest. What is proved so far is the right half each time.
  for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
    p->AddHash(1, xrefSum((*it)->roundHash(), (*it)->keyRoot()));
  }
  return p;
}

// Round 0 with a blank link stands for an empty chain. An oldest node without a fixed link also
// gives a blank link, but with its own round.
std::pair<RoundNum, Digest> ExpressTxRefInfoHolder::GetHashedBottomInfo() const {
  HashedRefInfoPtr n = oldest();
  if (!n) return {0, types::BlankDigest};
  return {n->round, n->fixedLink ? *n->fixedLink : types::BlankDigest};
}

// Allowed only on an empty chain, so it must come before any decision is added. The node has no
// keys yet; decisions of the same round join it.
void ExpressTxRefInfoHolder::SetHashedBottomInfo(RoundNum round, const Digest& link) {
  if (hashed) {
    util::assert::Should(false, "");
    return;
  }
  hashed = std::make_shared<hashedRefInfo>();
  hashed->round = round;
  hashed->fixedLink = link;
  persistBottom();
}

// Makes the table agree with the oldest node: its fixed link is stored, and a leftover entry is
// deleted when there is none.
void ExpressTxRefInfoHolder::persistBottom() {
  if (!storage) return;
  HashedRefInfoPtr n = oldest();
  if (n && n->fixedLink) {
    store::NoteFailedWrite("xtxrf", storage->WriteBottomInfo(n->round, *n->fixedLink));
  } else {
    store::NoteFailedWrite("xtxrf", storage->DelBottomInfo());
  }
}

// With the same round, this and GetCurrentDataAfter split the records so that each one is in
// exactly one of the two lists. The records are shared with the holder.
std::vector<ExpressTxRefInfoPtr> ExpressTxRefInfoHolder::GetConfirmedDataBefore(RoundNum round) const {
  std::vector<ExpressTxRefInfoPtr> out;
  for (const ExpressTxRefInfoPtr& i : indexed) {
    if (i->IsDecidedBefore(round)) out.push_back(i);
  }
  return out;
}

std::vector<ExpressTxRefInfoPtr> ExpressTxRefInfoHolder::GetCurrentDataAfter(RoundNum round) const {
  std::vector<ExpressTxRefInfoPtr> out;
  for (const ExpressTxRefInfoPtr& i : indexed) {
    if (!i->IsDecidedBefore(round)) out.push_back(i);
  }
  return out;
}

// Starts from an empty list, so a fixed link is lost and has to be set again by the caller. The
// records come in key order, not round order, which insertToHashed copes with.
void ExpressTxRefInfoHolder::rebuildHashed() {
  hashed.reset();
  for (const ExpressTxRefInfoPtr& i : indexed) {
    if (i->Confirmed != 0) {
      insertToHashed(i->Confirmed, i->Key, true);
    } else if (i->Rejected != 0) {
      insertToHashed(i->Rejected, i->Key, false);
    }
  }
}

// Replaces the decisions before the round with those received and keeps them only if the chain
// then hashes to the given value; otherwise the replaced records are put back and the result is
// false. Records decided later or not at all stay unless a received one has the same key.
bool ExpressTxRefInfoHolder::RestoreConfirmedDataBefore(RoundNum round, const Digest& hash,
                                                        const std::vector<ExpressTxRefInfoPtr>& records,
                                                        RoundNum bottomRound, const Digest& bottomLink) {
  util::assert::Should(storage != nullptr, "");
  // A record from a peer must name its own transaction: the chain hash
  // covers keys only, so a foreign transaction under a genuine key would
  // pass the hash check.
  for (const ExpressTxRefInfoPtr& r : records) {
    // Checked for all records before anything is changed, so a refusal here needs no undoing.
    if (!r || !r->KeyMatchesTx() || (r->Confirmed != 0 && r->Rejected != 0)) return false;
  }
  hashed.reset();
  std::vector<ExpressTxRefInfoPtr> backup, kept;
  for (const ExpressTxRefInfoPtr& i : indexed) {
    if (i->IsDecidedBefore(round)) {
      backup.push_back(i);
      if (storage) store::NoteFailedWrite("xtxrf", storage->Del(i->Key));
    } else {
      kept.push_back(i);
    }
  }
  indexed = std::move(kept);
  for (const ExpressTxRefInfoPtr& r : records) {
    const int i = indexOf(r->Key);
    // A received record may also replace one that was kept above because it is undecided or
    // decided later. It goes to the backup first so that a failed check can bring it back.
    if (i >= 0) {
      backup.push_back(indexed[static_cast<size_t>(i)]);
      indexed.erase(indexed.begin() + i);
      if (storage) store::NoteFailedWrite("xtxrf", storage->Del(r->Key));
    }
    insertIndexed(r);
  }
  rebuildHashed();
  for (const ExpressTxRefInfoPtr& i : indexed) (void)writeInfoToStorage(*i);
  HashedRefInfoPtr bottom = oldest();
  if (bottom && bottom->round == bottomRound) {
    bottom->fixedLink = bottomLink;
    // The bottom link enters the hash of every node above it, so all caches go.
    for (hashedRefInfo* m = hashed.get(); m; m = m->prev.get()) m->ResetHash();
  }
  // An oldest node newer than the bottom round (or older, without a node of
  // that round) fixes no link; the hash check below then decides.
  if (GetHash(round) == hash) {
    for (const ExpressTxRefInfoPtr& b : backup) {
      // A replaced decision that the accepted data does not contain must not stay in the chain.
      // AddTx brings the transaction and its referrers back as an undecided record.
      if (indexOf(b->Key) < 0 && b->IsDecided()) AddTx(b->Key.RefAddr, b->Tx, b->Referrers);
    }
    persistBottom();
    return true;
  }
  hashed.reset();
  kept.clear();
  for (const ExpressTxRefInfoPtr& i : indexed) {
    if (i->IsDecidedBefore(round)) {
      if (storage) store::NoteFailedWrite("xtxrf", storage->Del(i->Key));
    } else {
      kept.push_back(i);
    }
  }
  indexed = std::move(kept);
  for (const ExpressTxRefInfoPtr& b : backup) {
    // Replaces a received record of the same key, so the earlier one wins again.
    insertIndexed(b);
    (void)writeInfoToStorage(*b);
  }
  rebuildHashed();
  persistBottom();
  return false;
}

// Merges records that are undecided or decided at the round or later. Records whose key does not
// fit their transaction are skipped one by one; the others are still taken.
void ExpressTxRefInfoHolder::AddCurrentDataAfter(RoundNum round, const std::vector<ExpressTxRefInfoPtr>& records) {
  for (const ExpressTxRefInfoPtr& r : records) {
    if (!r || r->IsDecidedBefore(round) || !r->KeyMatchesTx()) continue;
    // A record decided both ways is not a record of this system.
    if (r->Confirmed != 0 && r->Rejected != 0) continue;
    ExpressTxRefInfoPtr mine = GetInfo(r->Key);
    if (!mine) {
      // The received list may be unsorted or hold duplicates, while the searches in it need order.
      // It is taken out and inserted again through AddReferrers.
      std::vector<AddrTxPair> refs = std::move(r->Referrers);
      r->Referrers.clear();
      r->AddReferrers(refs);
      insertIndexed(r);
      mine = r;
    } else {
      // A decision is taken over only by an undecided record, so that a
      // record never ends up confirmed and rejected.
      if (!mine->IsDecided()) {
        if (r->Confirmed != 0) mine->Confirmed = r->Confirmed;
        if (r->Rejected != 0) mine->Rejected = r->Rejected;
      }
      mine->AddReferrers(r->Referrers);
      if (r->Proofs.RefList) mine->Proofs.RefList = r->Proofs.RefList;
      if (r->Proofs.ShardTx) mine->Proofs.ShardTx = r->Proofs.ShardTx;
    }
    // Enters the chain only if the held record has the same decision. If ours is confirmed at 30
    // and the received one at 32, ours stays and nothing is inserted.
    if (r->Confirmed != 0 && r->Confirmed == mine->Confirmed) {
      insertToHashed(r->Confirmed, r->Key, true);
    } else if (r->Rejected != 0 && r->Rejected == mine->Rejected) {
      insertToHashed(r->Rejected, r->Key, false);
    }
    (void)writeInfoToStorage(*mine);
  }
  // Consistency of the source chains (reported only).
  for (const ExpressTxRefInfoPtr& start : indexed) {
    const types::TxData* tx = start->Tx.get();
    // Follows the sources of express transfers; the step limit ends the walk if they form a loop.
    for (size_t steps = 0; tx && tx->Type == types::TX_TRANSFER_COIN_EXPRESS && steps <= indexed.size(); ++steps) {
      const types::TxTransferCoinExpress* x = asExpress(tx);
      if (!x) {
        util::assert::Should(false, "");
        break;
      }
      ExpressTxRefInfoPtr src = GetInfo(x->Source);
      if (!src) {
        // A missing source is accepted only for a record that nothing refers to.
        util::assert::Should(start->Referrers.empty(), "");
        break;
      }
      tx = src->Tx.get();
    }
  }
}

// Follows the sources from the key on, and each record on the way must be confirmed. An empty
// error means all are. For a transfer whose source is an ordinary transaction, both records are
// looked at.
Error ExpressTxRefInfoHolder::AreAllRefTxsConfirmed(const RefTxInfo& key) const {
  RefTxInfo k = key;
  // Each step moves to an older source; a chain longer than the records
  // held can only be a loop.
  for (size_t steps = 0; steps <= indexed.size(); ++steps) {
    ExpressTxRefInfoPtr info = GetInfo(k);
    if (!info) {
      util::assert::Should(false, "");
      return Error::Text("ref tx not found");
    }
    if (info->Rejected != 0) return util::cerrors::New(util::cerrors::E_RejectedRefTx);
    if (info->Confirmed == 0) return Error::Text("ref tx not confirmed");
    // A transaction of another type has no source to follow, so the chain ends here with success.
    if (!info->Tx || info->Tx->Type != types::TX_TRANSFER_COIN_EXPRESS) return {};
    const types::TxTransferCoinExpress* x = asExpress(info->Tx.get());
    if (!x) return Error::Text("invalid ref tx");
    k = x->Source;
  }
  return Error::Text("invalid ref tx");
}

void ExpressTxRefInfoHolder::ForEach(const std::function<void(const ExpressTxRefInfoPtr&)>& callback) {
  // Works on a copy of the list, so the callback may add or remove records without disturbing the
  // loop.
  const std::vector<ExpressTxRefInfoPtr> all = indexed;
  for (const ExpressTxRefInfoPtr& i : all) {
    if (!i->IsDecided()) callback(i);
  }
}

// Drops finished referrers, then decided records that nobody refers to, and cuts the chain below
// P. Decided records still in use are carried over to round L with a proof, because the node that
// holds their decision is about to go.
void ExpressTxRefInfoHolder::prune(RoundNum latestValidatedRound, RoundNum pruneRound, ShardNum ownShard,
                                   const RecvInfoLookup& lookup) {
  const RoundNum L = latestValidatedRound, P = pruneRound;
  std::unique_ptr<TableBatch> batch;
  // The changes to records and bottom link are gathered here and written by a single commit at the
  // end.
  if (storage) batch = std::make_unique<TableBatch>(*storage);
  auto put = [&](const ExpressTxRefInfo& i) {
    if (!batch) return;
    store::NoteFailedWrite("xtxrf", batch->Put(ExpressTxRefStorage::makeKey(i.Key), [&](Writer& w) {
      return ExpressTxRefStorage::writeValue(w, i.Tx.get(), i.Confirmed, i.Rejected, i.Proofs.RefList.get(),
                                             i.Proofs.ShardTx.get(), i.Referrers);
    }));
  };
  std::vector<ExpressTxRefInfoPtr> kept;
  kept.reserve(indexed.size());
  for (const ExpressTxRefInfoPtr& i : indexed) {
    std::vector<AddrTxPair> finished;
    for (const AddrTxPair& ref : i->Referrers) {
      // Without a lookup no referrer counts as live, so all are removed.
      auto [same, entry] = lookup ? lookup(ref.Addr, ref.Tx) : std::pair<bool, TxRecvInfoPtr>{false, nullptr};
      // Live means the entry is there, belongs to the same transaction, and nothing following it
      // was confirmed before P. With P at 100, a follower confirmed at 99 ends the referrer, while
      // 0 (unconfirmed) or 100 keeps it.
      const bool live = entry && same &&
                        (!entry->TxiFollow || entry->TxiFollow->ConfirmedRound == 0 ||
                         entry->TxiFollow->ConfirmedRound >= P);
      if (!live) finished.push_back(ref);
    }
    bool changed = i->removeReferrers(finished);
    if (i->IsDecidedBefore(P)) {
      if (i->Referrers.empty()) {
        if (batch) batch->Delete(ExpressTxRefStorage::makeKey(i->Key));
        // Leaving it out of kept removes it from memory too. Undecided records do not get here,
        // even without referrers.
        continue;
      }
      const bool positive = i->Confirmed != 0;
      auto proof = std::make_shared<ExpressTxRefProof>();
      proof->Shard = ownShard;
      proof->Round = L;
      proof->Positive = positive;
      // Proves the old decision against the hash for round L, so it has to be made while the old
      // node is still in the chain. Nodes at L are not part of that hash, so records moved there
      // earlier in this loop do not disturb it.
      if (std::optional<types::MerkleProof> p = GenerateProof(L, i->Key)) proof->Proof = std::move(*p);
      i->Proofs.RefList = proof;
      if (positive) {
        i->Confirmed = L;
      } else {
        i->Rejected = L;
      }
      // The key now stands in its old node and in that of L. The cut below removes the old one,
      // which relies on L not lying below P.
      insertToHashed(L, i->Key, positive);
      changed = true;
    }
    if (changed) put(*i);
    kept.push_back(i);
  }
  indexed = std::move(kept);
  // The cut: the oldest node kept carries the hash of what is cut away.
  if (hashed && hashed->round < P) {
    hashed.reset();
  } else {
    for (hashedRefInfo* n = hashed.get(); n; n = n->prev.get()) {
      if (n->prev && n->prev->round < P) {
        // The link has to be computed before the older nodes are released. With nodes 40, 30, 20
        // and 10 and P at 25, node 30 takes the hash of node 20 as its fixed link, so the hashes
        // of 30 and 40 stay what they were.
        const Digest link = xrefLinkOfNode(n);
        n->prev.reset();
        n->fixedLink = link;
        break;
      }
    }
  }
  if (batch) {
    HashedRefInfoPtr bottom = oldest();
    if (bottom && bottom->fixedLink) {
      const Digest link = *bottom->fixedLink;
      const RoundNum r = bottom->round;
      store::NoteFailedWrite("xtxrf", batch->Put(ExpressTxRefStorage::BottomInfoKey(), [&](Writer& w) {
        return ExpressTxRefStorage::writeBottomValue(w, r, link);
      }));
    } else {
      batch->Delete(ExpressTxRefStorage::BottomInfoKey());
    }
    store::NoteFailedWrite("xtxrf", batch->Commit());
  }
}

Error ExpressTxRefInfoHolder::writeInfoToStorage(const ExpressTxRefInfo& info) {
  // A holder without a table works in memory only, as the scratch one in
  // RestoreConfirmedDataFromPeer does.
  if (!storage) return {};
  // An index of the chain's transactions, synced again from peers when its
  // hash disagrees: a failed write is counted, not kept.
  Error err = storage->Write(info.Key, info.Tx.get(), info.Confirmed, info.Rejected, info.Proofs.RefList.get(),
                        info.Proofs.ShardTx.get(), info.Referrers);
  store::NoteFailedWrite("xtxrf", err);
  return err;
}

Error ExpressTxRefInfoHolder::writeStorage(int pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= indexed.size()) return Error::Text("index out of range");
  return writeInfoToStorage(*indexed[static_cast<size_t>(pos)]);
}

// Returns the number of records read, the number of keys in the table and the first error. Reading
// stops at a record that fails; those read before it stay loaded.
std::tuple<int, int, Error> ExpressTxRefInfoHolder::readStorage() {
  hashed.reset();
  indexed.clear();
  if (!storage) return {0, 0, Error()};
  std::vector<RefTxInfo> keys;
  if (Error e = storage->GetKeys(keys)) return {0, 0, e};
  int read = 0;
  Error err;
  for (const RefTxInfo& k : keys) {
    auto [v, e] = storage->Read<ExpressTxRefProof>(k);
    if (e) {
      err = e;
      break;
    }
    auto info = std::make_shared<ExpressTxRefInfo>();
    info->Key = k;
    info->Tx = v.Tx;
    info->Confirmed = v.Confirmed;
    info->Rejected = v.Rejected;
    info->Proofs.RefList = v.RefListProof;
    info->Proofs.ShardTx = v.ShardTxProof;
    info->AddReferrers(v.Referrers);
    insertIndexed(info);
    ++read;
  }
  // The bottom link a prune or a sync fixed comes first, so that the nodes
  // rebuilt above it hash as before the restart.
  Result<std::optional<std::pair<RoundNum, Digest>>> bottom = storage->ReadBottomInfo();
  if (bottom.ok() && bottom->has_value()) {
    hashed = std::make_shared<hashedRefInfo>();
    hashed->round = (*bottom)->first;
    hashed->fixedLink = (*bottom)->second;
  }
  // Does the work of rebuildHashed without calling it, since that would throw away the bottom node
  // just set. Decisions of the bottom's own round join that node.
  for (const ExpressTxRefInfoPtr& i : indexed) {
    if (i->Confirmed != 0) {
      insertToHashed(i->Confirmed, i->Key, true);
    } else if (i->Rejected != 0) {
      insertToHashed(i->Rejected, i->Key, false);
    }
  }
  return {read, static_cast<int>(keys.size()), err};
}

// Rehearses the received data in a holder without a table and compares hashes first, so data that
// does not fit is refused before h is touched.
Error RestoreConfirmedDataFromPeer(ExpressTxRefInfoHolder& h, RoundNum goalRound, const Digest& goalHash,
                                   const std::vector<ExpressTxRefInfoPtr>& records, RoundNum bottomRound,
                                   const Digest& bottomLink) {
  ExpressTxRefInfoHolder scratch;
  scratch.Reset(nullptr);
  // An empty chain answers round 0 and the zero link: no bottom node.
  if (bottomRound != 0 || bottomLink != types::BlankDigest) scratch.SetHashedBottomInfo(bottomRound, bottomLink);
  for (const ExpressTxRefInfoPtr& r : records) {
    if (!r || !r->Tx || !r->IsDecidedBefore(goalRound)) continue;
    scratch.AddTx(r->Key.RefAddr, r->Tx, r->Referrers);
    // The key is derived again from the transaction instead of taken from the record, so the hash
    // stands for the transactions actually received.
    Result<RefTxInfo> key = types::MakeRefTxInfo(r->Key.RefAddr, *r->Tx);
    if (!key.ok()) continue;
    if (r->Confirmed != 0) {
      scratch.SetConfirmedRound(*key, r->Confirmed);
    } else {
      scratch.SetRejectedRound(*key, r->Rejected);
    }
  }
  const Digest received = scratch.GetHash(goalRound);
  if (received != goalHash) {
    return Error::Text(
        util::strfmt::Sprintf("received incorrect data, receivedHash:%.4x, goalHash:%.4x", received, goalHash));
  }
  // Here h checks the records once more and does its own hash comparison; if that fails it puts
  // back the records it replaced.
  if (!h.RestoreConfirmedDataBefore(goalRound, goalHash, records, bottomRound, bottomLink)) {
    return Error::Text("failed to restore data");
  }
  return {};
}

}  // namespace qc::ledger::express

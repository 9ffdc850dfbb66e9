// VM preview records, the per-account results, the contract pools and
// chains, the round hash tables and the sync records.
#include "ledger/vmpreview/contract_preview.h"

#include "ledger/vmrecord/vmbalance.h"

#include <limits>
#include <algorithm>

#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::vmpreview {

using types::TxData;

using account::Account;
using account::AccountPtr;
using recvinfo::TxRecvInfoPtr;
using store::AccountsStorage;
using store::AccountVmPreviewLists;
using store::keysByPrefix;
using store::TableBatch;
using store::VmPreviewKindConflicting;
using store::VmPreviewKindResult;
using store::VmPreviewResultStorage;
using types::Bytes;
using types::ByteView;
using types::Currency;
using types::TokenID;

namespace {

constexpr uint64_t kPreviewConflictListMin = 76;
constexpr uint64_t kPreviewResultsMin = 104;
constexpr uint64_t kPreviewConflictingMin = 29;
constexpr uint64_t kPreviewPoolMin = 104;
// An entry is at least its address and three empty lists: 24 + 1 + 1 + 1.
// (A larger minimum refuses a written snapshot that ends in an entry whose
// previews have all gone since the snapshot was taken.)
constexpr uint64_t kPreviewSnapshotEntryMin = 27;

// Only the previews are compared; Contract and BlockHeight are ignored, so the same preview
// recorded under another contract or block height still counts as the same. Two records without a
// preview are equal, one with and one without are not.
bool previewSame(const VmPreviewResultInfo& a, const VmPreviewResultInfo& b) {
  if (!a.Vtx || !b.Vtx) return a.Vtx == b.Vtx;
  return a.Vtx->Equal(*b.Vtx);
}

// Orders calls by caller address, then height. Results and Conflicting are kept in this order, and
// the binary searches and insertion points on both lists depend on it.
int previewCmpCall(const Address& ac, TxHeight ah, const Address& bc, TxHeight bh) {
  if (int c = ac.Compare(bc)) return c;
  return ah < bh ? -1 : (ah > bh ? 1 : 0);
}

// Digest of a record's written form, the last key of the pool order.
Digest previewRecordDigest(const VmPreviewResultInfo& i) {
  types::Buffer b;
  // A record that cannot be written gets the zero digest, so two such records tie on this last key
  // instead of raising an error inside a sort.
  if (i.Write(b)) return Digest{};
  return types::GetDigest(b.View());
}

// Height, then pool order: the order of a conflicting list.
void previewSortConflicting(std::vector<VmPreviewResultInfo>& list) {
  // The comparison dereferences Vtx, so records without a preview must have been dropped before a
  // list gets here.
  std::sort(list.begin(), list.end(), [](const VmPreviewResultInfo& a, const VmPreviewResultInfo& b) {
    return _cmpVmPreviewResultInfoForVtxPool(a, b) < 0;
  });
}

// Binary search of a height-ordered sequence by height only: the first probe
// that hits, else the insertion point.
template <class Seq>
std::pair<size_t, bool> previewProbeHeight(const Seq& seq, TxHeight key) {
  // The elements need a preview and ascending heights. With heights 3, 5, 5, 5, 9 and key 5 the
  // first probe is index 2, and that is returned although index 1 also has height 5. Key 4 misses
  // and gives index 1, where it would be inserted.
  size_t low = 0, high = seq.size();
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const TxHeight h = seq[mid].Vtx->Height;
    if (h == key) return {mid, true};
    if (key < h) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return {low, false};
}

// 0: keep old; 1: take new; 2: conflict.
int previewPrecedence(const types::VmTxState& oldV, const types::VmTxState& newV) {
  // A hashed preview beats an unhashed one whatever their ExecIndex: an old unhashed preview at 9
  // gives way to a new hashed one at 1. ExecIndex decides only between two of the same sort. A
  // result of 2 says the ranks are equal, not that the previews differ, so callers must still test
  // for a duplicate.
  const bool oh = IsHashedPreview(oldV), nh = IsHashedPreview(newV);
  if (oh && !nh) return 0;
  if (!oh && nh) return 1;
  if (newV.ExecIndex < oldV.ExecIndex) return 0;
  if (newV.ExecIndex > oldV.ExecIndex) return 1;
  return 2;
}

// Records without a preview have no call and no pool key: left out.
void previewDropEmpty(std::vector<VmPreviewResultInfo>& v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](const VmPreviewResultInfo& i) { return !i.Vtx; }), v.end());
}
void previewDropEmpty(AccountVmPreviewLists<VmPreviewResultInfo>& l) {
  previewDropEmpty(l.Results);
  previewDropEmpty(l.VtxPool);
  // An entry whose list runs empty is removed as well, because receivePreviewVtx reads the first
  // record of a conflicting list to rank a new preview against it.
  for (auto& c : l.Conflicting) previewDropEmpty(c.List);
  l.Conflicting.erase(std::remove_if(l.Conflicting.begin(), l.Conflicting.end(),
                                     [](const ConflictingVmPreview& c) { return c.List.empty(); }),
                      l.Conflicting.end());
}

// Store failures end here: they are logged and not returned, so the methods that use this carry on
// and may hold in memory what the store did not take.
void previewLogDropped(const Error& e, const char* what) {
  if (e) util::clog::Printf(util::clog::CL_Ledger, 2, false, "vm preview %s failed: %v\n", what, e.text());
}

// The batch to queue into: the caller's, else `own` (committed by the
// caller of this helper through previewCommitOwn).
TableBatch* previewBatch(TableBatch* given, std::optional<TableBatch>& own, VmPreviewResultStorage& st) {
  // With a caller's batch, `own` stays empty and previewCommitOwn then does nothing, which leaves
  // the commit to the caller. Otherwise the returned pointer points into `own`, which must live
  // until the commit.
  if (given) return given;
  own.emplace(st);
  return &*own;
}
void previewCommitOwn(std::optional<TableBatch>& own) {
  if (own) previewLogDropped(own->Commit(), "write");
}

void previewQueueRecord(TableBatch& b, const Bytes& key, const VmPreviewResultInfo& info) {
  (void)b.Put(key, [&info](Writer& w) { return info.Write(w); });
}

// Queues the deletion of every stored record under the prefix.
void previewQueueDelPrefix(TableBatch& b, const VmPreviewResultStorage& st, const Bytes& prefix) {
  // The keys come from a scan of the store, so records that are only queued in a batch so far are
  // not found. If the scan fails, nothing is queued for deletion.
  auto [keys, err] = keysByPrefix(st, prefix);
  if (err) return previewLogDropped(err, "scan");
  for (const Bytes& k : keys) b.Delete(k);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

Error VmPreviewResultInfo::Write(Writer& w) const {
  // Read takes the fields in this same order. The written form also feeds previewRecordDigest, so
  // a change here alters the tie-break of the pool order as well as the stored bytes.
  if (Error e = types::BinaryWrites(w, Contract, BlockHeight)) return e;
  return types::BinaryWriteOptional(w, Vtx, types::IWriteFn);
}

Error VmPreviewResultInfo::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, Contract, BlockHeight)) return e;
  if (Error e = types::BinaryReadOptional(r, Vtx, types::IReadFn)) return e;
  return {};
}

Error WriteConflictingVmPreview(Writer& w, const ConflictingVmPreview& c) {
  if (Error e = types::BinaryWrites(w, c.Caller, c.Height)) return e;
  return types::BinaryWriteSlice(w, c.List, types::IWriteFn);
}

Error ReadConflictingVmPreview(ByteReader& r, ConflictingVmPreview& c) {
  if (Error e = types::BinaryReads(r, c.Caller, c.Height)) return e;
  return types::BinaryReadSlice(r, c.List, kPreviewConflictListMin, types::IReadFn);
}

// "Hashed" means that the preview carries a state hash other than the blank digest. Precedence,
// pool replacement and the choice of the main chain all turn on this test.
bool IsHashedPreview(const types::VmTxState& v) { return v.VMStateHash != types::BlankDigest; }

// Both records must have a preview. Height comes first because previewProbeHeight searches the
// sorted pool by height. The digests, which mean writing out both records, are computed only when
// height, ExecIndex and state hash all tie.
int _cmpVmPreviewResultInfoForVtxPool(const VmPreviewResultInfo& a, const VmPreviewResultInfo& b) {
  const types::VmTxState& x = *a.Vtx;
  const types::VmTxState& y = *b.Vtx;
  if (x.Height != y.Height) return x.Height < y.Height ? -1 : 1;
  if (x.ExecIndex != y.ExecIndex) return x.ExecIndex < y.ExecIndex ? -1 : 1;
  if (x.VMStateHash != y.VMStateHash) return types::CompareDigest(x.VMStateHash, y.VMStateHash);
  return types::CompareDigest(previewRecordDigest(a), previewRecordDigest(b));
}

// ---------------------------------------------------------------------------
// Chain predicates and order

bool isSameChain(const vmPreviewChain& a, const vmPreviewChain& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!previewSame(a[i], b[i])) return false;
  return true;
}

// Looks for `shorter` as an unbroken run: B, C is found in A, B, C, D at offset 1, but A, C is
// not. An empty chain is a subchain of any chain. The bound adds the offset to the size instead of
// subtracting sizes, so it cannot wrap below zero.
bool isSubchainOf(const vmPreviewChain& shorter, const vmPreviewChain& longer) {
  if (shorter.size() > longer.size()) return false;
  for (size_t o = 0; o + shorter.size() <= longer.size(); ++o) {
    bool all = true;
    for (size_t j = 0; j < shorter.size() && all; ++j) all = previewSame(shorter[j], longer[o + j]);
    if (all) return true;
  }
  return false;
}

// True when the candidate's previews all occur in `main` in the same order and at least one
// preview of `main` was passed over before the last match. For main A, B, C both A, C and B, C
// qualify, the latter because A was passed over; the prefix A, B does not, since the walk ends
// before C is looked at.
bool hasInternalGap(const vmPreviewChain& candidate, const vmPreviewChain& main) {
  if (candidate.size() >= main.size()) return false;
  size_t ci = 0, mi = 0;
  bool skipped = false;
  while (ci < candidate.size() && mi < main.size()) {
    if (previewSame(candidate[ci], main[mi])) {
      ++ci;
    } else {
      skipped = true;
    }
    ++mi;
  }
  return ci == candidate.size() && skipped;
}

// The test runs one way only: a candidate that adds nothing to a found chain is redundant, while a
// candidate that contains a found chain is not, and the shorter one then stays in the list beside
// it.
bool isRedundantChain(const vmPreviewChain& candidate, const std::vector<vmPreviewChain>& existing) {
  for (const vmPreviewChain& c : existing)
    if (isSameChain(c, candidate) || isSubchainOf(candidate, c) || hasInternalGap(candidate, c)) return true;
  return false;
}

// Negative means that `a` ranks first. In order, more hashed previews win, then the higher top
// ExecIndex, then more previews at that index, then the longer chain, then the higher last height.
// With 2 hashed previews in `a` and 3 in `b` the result is 3 - 2 = 1, so `b` goes first.
int _cmpVmPreviewChainForMainChain(const vmPreviewChain& a, const vmPreviewChain& b) {
  struct stats {
    int hashCount = 0, maxExec = 0, execCount = 0;
  };
  auto of = [](const vmPreviewChain& c) {
    stats s;
    for (const auto& e : c) {
      if (IsHashedPreview(*e.Vtx)) ++s.hashCount;
      s.maxExec = std::max<int>(s.maxExec, e.Vtx->ExecIndex);
    }
    // This needs its own pass, because the highest ExecIndex is known only after the whole chain
    // has been seen.
    for (const auto& e : c)
      if (e.Vtx->ExecIndex == s.maxExec) ++s.execCount;
    return s;
  };
  const stats sa = of(a), sb = of(b);
  if (sa.hashCount != sb.hashCount) return sb.hashCount - sa.hashCount;
  if (sa.maxExec != sb.maxExec) return sb.maxExec - sa.maxExec;
  if (sa.execCount != sb.execCount) return sb.execCount - sa.execCount;
  if (a.size() != b.size()) return b.size() > a.size() ? 1 : -1;
  if (a.empty()) return 0;
  const TxHeight la = a.back().Vtx->Height, lb = b.back().Vtx->Height;
  if (la != lb) return lb > la ? 1 : -1;
  // Both chains have the same size here, so one index serves both. The walk starts at the newest
  // end and stops at the first position where either preview is hashed; if both are, the digest
  // comparison is final, even when it gives 0.
  for (size_t i = a.size(); i-- > 0;) {
    const bool ha = IsHashedPreview(*a[i].Vtx), hb = IsHashedPreview(*b[i].Vtx);
    if (!ha && !hb) continue;
    if (ha && hb) return types::CompareDigest(a[i].Vtx->VMStateHash, b[i].Vtx->VMStateHash);
    return ha ? -1 : 1;
  }
  // Reached only when neither chain holds a hashed preview. The newest position where the
  // ExecIndex differs decides, the higher index first.
  for (size_t i = a.size(); i-- > 0;)
    if (a[i].Vtx->ExecIndex != b[i].Vtx->ExecIndex) return int(b[i].Vtx->ExecIndex) - int(a[i].Vtx->ExecIndex);
  return 0;
}

namespace {

// The main-chain order made total: chains it ranks equal are ordered by
// their elements in pool order, then the shorter first.
bool previewChainBefore(const vmPreviewChain& a, const vmPreviewChain& b) {
  // Without the further keys, chains that the main-chain order ranks equal could come out of
  // std::sort in an order that depends on their input order, and the first chain after sorting
  // becomes the main chain.
  if (int c = _cmpVmPreviewChainForMainChain(a, b)) return c < 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = _cmpVmPreviewResultInfoForVtxPool(a[i], b[i])) return c < 0;
  return a.size() < b.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Balance check of a chain step

Error verifyPreviewBalances(const types::VmTxState& vtx, const vmPreviewChain& chain, Account* account,
                            AccountsStorage& st, const PreviewRecvInfoFn& getRecvInfo,
                            const VtxBalanceCheckFn& check) {
  // The transaction that the preview refers to supplies the received amounts, so a preview whose
  // reference cannot be resolved is rejected before any balance is compared.
  TxRecvInfoPtr ri = getRecvInfo ? getRecvInfo(vtx.RefLink) : nullptr;
  if (!ri || !ri->TxiLead || !ri->TxiLead->Tx) return Error::Text("recv info is not found");
  if (!check) return Error::Text("vtx balance check is not installed");
  const TxData* lead = ri->TxiLead->Tx.get();
  const Currency received = types::GetSentAmountFromLeadTx(lead);
  const types::TokenValues receivedTokens = types::GetSentTokenAmountsFromLeadTx(lead);
  // Height 0 has no predecessor, so the check starts from a zero balance and no tokens.
  if (vtx.Height == 0) return check(Currency{}, received, {}, receivedTokens, vtx);
  Currency old;
  bool found = false;
  std::map<TokenID, Currency> tokens;
  // Walks back from the newest step below the preview's height. The first step met supplies the
  // balance, and since emplace does not overwrite, the newest value of each token stays. With
  // token T at 4 in step 5 and at 10 in step 6, a preview at height 7 is checked against 10.
  for (size_t i = chain.size(); i-- > 0;) {
    const types::VmTxState& e = *chain[i].Vtx;
    if (e.Height >= vtx.Height) continue;
    if (!found) old = e.Balance;
    for (const auto& p : e.TokenBalances) {
      // The pair's index points into the token table of the same preview, so it must be checked
      // against that table before it is used.
      if (p.Index >= e.TokenIdTable.size()) return Error::Text("invalid token index");
      tokens.emplace(e.TokenIdTable[p.Index], p.TokenValue);
    }
    found = true;
  }
  if (account) {
    // The account's own chain fills in what the preview chain does not state, read at the height
    // just below the chain's first step: a chain starting at height 5 falls back to height 4.
    // Tokens already found in the preview chain keep their values, as emplace leaves them alone.
    const TxHeight top = (chain.empty() ? vtx.Height : chain.front().Vtx->Height) - 1;
    if (!found) old = account->getBalanceAtHeight(top, st);
    for (auto& [id, amount] : account->getTokenListAtHeight(top, st)) tokens.emplace(id, amount);
  }
  types::TokenValues oldTokens;
  for (auto& [id, amount] : tokens) oldTokens.push_back(types::TokenValuePair{id, amount});
  return check(old, received, oldTokens, receivedTokens, vtx);
}

// ---------------------------------------------------------------------------
// Per-account results

Error AccountVmPreviewResult::Write(Writer& w) {
  // Loading first makes an entry that has not yet been read write its stored records instead of
  // empty lists; this is why Write is not const.
  ReadFromStorage();
  if (Error e = types::BinaryWrites(w, Addr)) return e;
  if (Error e = types::BinaryWriteSlice(w, Results, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteSlice(w, Conflicting, WriteConflictingVmPreview)) return e;
  return types::BinaryWriteSlice(w, VtxPool, types::IWriteFn);
}

Error AccountVmPreviewResult::Read(ByteReader& r) {
  // Chains are not part of the written form, so old ones are dropped. With `cached` false and no
  // store attached, the searches find nothing in the lists read here; callers use the lists
  // directly or call ReadFromStorage, which then keeps them and only sets the flag.
  cached = false;
  VtxChains.clear();
  if (Error e = types::BinaryReads(r, Addr)) return e;
  if (Error e = types::BinaryReadSlice(r, Results, kPreviewResultsMin, types::IReadFn)) return e;
  if (Error e = types::BinaryReadSlice(r, Conflicting, kPreviewConflictingMin, ReadConflictingVmPreview)) return e;
  if (Error e = types::BinaryReadSlice(r, VtxPool, kPreviewPoolMin, types::IReadFn)) return e;
  // A record without its preview is of no use to anyone and would have no key.
  for (const auto& i : Results)
    if (!i.Vtx) return types::ErrNilValue("VmTxState");
  for (const auto& c : Conflicting)
    for (const auto& i : c.List)
      if (!i.Vtx) return types::ErrNilValue("VmTxState");
  for (const auto& i : VtxPool)
    if (!i.Vtx) return types::ErrNilValue("VmTxState");
  return {};
}

// Runs at most once until clearCache. It loads the three stored lists but builds no chains; those
// come from rebuildChainsFromPool.
void AccountVmPreviewResult::ReadFromStorage() {
  if (cached) return;
  if (storage) {
    AccountVmPreviewLists<VmPreviewResultInfo> l = storage->ReadAccountInfo<VmPreviewResultInfo>(Addr);
    previewDropEmpty(l);
    Results = std::move(l.Results);
    Conflicting = std::move(l.Conflicting);
    VtxPool = std::move(l.VtxPool);
  }
  cached = true;
}

std::optional<VmPreviewResultInfo> AccountVmPreviewResult::searchResults(const Address& caller, TxHeight h) const {
  // An entry that is not loaded asks the store for this one record and leaves the cache as it is,
  // so a single lookup does not load the whole account.
  if (!cached) {
    if (!storage) return std::nullopt;
    Result<VmPreviewResultInfo> r = storage->ReadAccountResult<VmPreviewResultInfo>(Addr, caller, h);
    if (!r.ok() || !r->Vtx) return std::nullopt;
    return *r;
  }
  // The searched value 0 is a dummy: lower_bound requires one, while the lambda compares against
  // the captured caller and height.
  auto it = std::lower_bound(Results.begin(), Results.end(), 0, [&](const VmPreviewResultInfo& e, int) {
    return previewCmpCall(e.GetKey0(), e.GetKey1(), caller, h) < 0;
  });
  if (it == Results.end() || previewCmpCall(it->GetKey0(), it->GetKey1(), caller, h) != 0) return std::nullopt;
  return *it;
}

std::optional<ConflictingVmPreview> AccountVmPreviewResult::searchConflicting(const Address& caller,
                                                                             TxHeight h) const {
  if (!cached) {
    if (!storage) return std::nullopt;
    std::optional<ConflictingVmPreview> c = storage->ReadAccountConflicting<VmPreviewResultInfo>(Addr, caller, h);
    // A list read from the store may lose its empty records here. If none remain, the call counts
    // as not conflicting.
    if (c) previewDropEmpty(c->List);
    if (c && c->List.empty()) return std::nullopt;
    return c;
  }
  auto it = std::lower_bound(Conflicting.begin(), Conflicting.end(), 0, [&](const ConflictingVmPreview& e, int) {
    return previewCmpCall(e.Caller, e.Height, caller, h) < 0;
  });
  if (it == Conflicting.end() || previewCmpCall(it->Caller, it->Height, caller, h) != 0) return std::nullopt;
  return *it;
}

// Replaces the record of the same caller and height, or inserts it at its sorted place. Loaded
// lists and the store are updated separately; an entry that is neither loaded nor attached to a
// store keeps nothing.
void AccountVmPreviewResult::insertAtResults(const VmPreviewResultInfo& info, TableBatch* batch) {
  if (!info.Vtx) return;
  if (cached) {
    auto it = std::lower_bound(Results.begin(), Results.end(), 0, [&](const VmPreviewResultInfo& e, int) {
      return previewCmpCall(e.GetKey0(), e.GetKey1(), info.GetKey0(), info.GetKey1()) < 0;
    });
    if (it != Results.end() && previewCmpCall(it->GetKey0(), it->GetKey1(), info.GetKey0(), info.GetKey1()) == 0) {
      *it = info;
    } else {
      Results.insert(it, info);
    }
  }
  if (!storage) return;
  std::optional<TableBatch> own;
  TableBatch* b = previewBatch(batch, own, *storage);
  previewQueueRecord(*b, VmPreviewResultStorage::resultKey(Addr, VmPreviewKindResult, info.GetKey0(), info.GetKey1()),
                     info);
  previewCommitOwn(own);
}

void AccountVmPreviewResult::insertAtConflicting(const ConflictingVmPreview& info, TableBatch* batch) {
  // The position in the list is part of the store key as a 16-bit number, so 65536 records, with
  // positions 0 to 65535, are the most that fit; one more would wrap to 0 and reuse the first key.
  // The refusal comes before the cache is touched, so memory and store stay in step.
  if (info.List.size() > 0x10000) return previewLogDropped(Error::Text("too many conflicting results"), "write");
  if (cached) {
    auto it = std::lower_bound(Conflicting.begin(), Conflicting.end(), 0, [&](const ConflictingVmPreview& e, int) {
      return previewCmpCall(e.Caller, e.Height, info.Caller, info.Height) < 0;
    });
    if (it != Conflicting.end() && previewCmpCall(it->Caller, it->Height, info.Caller, info.Height) == 0) {
      *it = info;
    } else {
      Conflicting.insert(it, info);
    }
  }
  if (!storage) return;
  std::optional<TableBatch> own;
  TableBatch* b = previewBatch(batch, own, *storage);
  // The old records are removed first because the new list may be shorter. If three records were
  // replaced by two without this, the old third one would come back at the next read.
  previewQueueDelPrefix(*b, *storage,
                        VmPreviewResultStorage::resultKey(Addr, VmPreviewKindConflicting, info.Caller, info.Height));
  for (size_t i = 0; i < info.List.size(); ++i)
    previewQueueRecord(
        *b, VmPreviewResultStorage::conflictingKey(Addr, info.Caller, info.Height, static_cast<uint16_t>(i)),
        info.List[i]);
  previewCommitOwn(own);
}

void AccountVmPreviewResult::deleteAtResults(const Address& caller, TxHeight h, TableBatch* batch) {
  if (cached) {
    auto it = std::find_if(Results.begin(), Results.end(), [&](const VmPreviewResultInfo& e) {
      return previewCmpCall(e.GetKey0(), e.GetKey1(), caller, h) == 0;
    });
    if (it != Results.end()) Results.erase(it);
  }
  if (!storage) return;
  std::optional<TableBatch> own;
  TableBatch* b = previewBatch(batch, own, *storage);
  // The deletion is queued whether or not the cache held the record, since an entry that is not
  // loaded cannot tell.
  b->Delete(VmPreviewResultStorage::resultKey(Addr, VmPreviewKindResult, caller, h));
  previewCommitOwn(own);
}

void AccountVmPreviewResult::deleteAtConflicting(const Address& caller, TxHeight h, TableBatch* batch) {
  if (cached) {
    auto it = std::find_if(Conflicting.begin(), Conflicting.end(), [&](const ConflictingVmPreview& e) {
      return previewCmpCall(e.Caller, e.Height, caller, h) == 0;
    });
    if (it != Conflicting.end()) Conflicting.erase(it);
  }
  if (!storage) return;
  std::optional<TableBatch> own;
  TableBatch* b = previewBatch(batch, own, *storage);
  previewQueueDelPrefix(*b, *storage, VmPreviewResultStorage::resultKey(Addr, VmPreviewKindConflicting, caller, h));
  previewCommitOwn(own);
}

// Keeps Addr and the store, so that the next ReadFromStorage can load the entry again.
void AccountVmPreviewResult::clearCache() {
  Results.clear();
  Conflicting.clear();
  VtxPool.clear();
  VtxChains.clear();
  cached = false;
}

// ---------------------------------------------------------------------------
// Pool and chains

void AccountVmPreviewResult::insertIntoVtxPool(const VmPreviewResultInfo& info, TableBatch* batch) {
  if (!info.Vtx || !storage) return;
  // The pool is changed in the store only. Dropping the loaded lists and chains makes the next
  // read pick up the change; the drop happens even if the preview is then refused.
  if (cached) clearCache();
  const bool hashed = IsHashedPreview(*info.Vtx);
  // Only previews at the same height compete. At a height holding an unhashed preview with
  // ExecIndex 2, a new unhashed one at 1 is refused, another at 2 is kept beside it, one at 3
  // replaces it, and a hashed one replaces it whatever its index.
  std::vector<VmPreviewResultInfo> held = storage->ReadVtxFromPool<VmPreviewResultInfo>(Addr, info.Vtx->Height);
  // Refusals first, so that nothing is deleted for a preview that is not kept.
  for (const auto& e : held) {
    if (!e.Vtx) continue;
    if (!hashed && IsHashedPreview(*e.Vtx)) return;
    // An unhashed preview below an unhashed one of higher ExecIndex would
    // stay or go depending on the order of arrival; it is refused.
    if (!hashed && e.Vtx->ExecIndex > info.Vtx->ExecIndex) return;
  }
  // The new key is made before any deletion is queued, so a preview without a usable key leaves
  // the held ones untouched.
  Result<Bytes> key = VmPreviewResultStorage::poolKey(Addr, info.Vtx.get());
  if (!key.ok()) return previewLogDropped(key.error(), "write");
  std::optional<TableBatch> own;
  TableBatch* b = previewBatch(batch, own, *storage);
  for (const auto& e : held) {
    // Held hashed previews are never removed here, so several different ones can share a height;
    // the chain search then treats them as alternatives.
    if (!e.Vtx || IsHashedPreview(*e.Vtx)) continue;
    if (!hashed && info.Vtx->ExecIndex <= e.Vtx->ExecIndex) continue;
    if (Result<Bytes> k = VmPreviewResultStorage::poolKey(Addr, e.Vtx.get()); k.ok()) b->Delete(*k);
  }
  previewQueueRecord(*b, *key, info);
  previewCommitOwn(own);
}

void AccountVmPreviewResult::delFromVtxPool(TxHeight height) {
  if (storage) {
    TableBatch b(*storage);
    previewQueueDelPrefix(b, *storage, VmPreviewResultStorage::poolPrefix(Addr, height));
    previewLogDropped(b.Commit(), "delete");
  }
  if (!cached) return;
  VtxPool.erase(std::remove_if(VtxPool.begin(), VtxPool.end(),
                               [height](const VmPreviewResultInfo& e) { return e.Vtx->Height == height; }),
                VtxPool.end());
  // Chains ascend in height, so the first step tells what to do. Deleting height 5 leaves chain 6,
  // 7 alone, turns 5, 6 into 6 and removes a chain of only 5. The index stays put after a removal
  // because the next chain moves into its place.
  for (size_t i = 0; i < VtxChains.size();) {
    vmPreviewChain& c = VtxChains[i];
    const TxHeight first = c.front().Vtx->Height;
    if (first > height) {
      ++i;
    } else if (first == height) {
      c.erase(c.begin());
      if (c.empty()) {
        VtxChains.erase(VtxChains.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    } else {
      // A chain that starts below the deleted height may hold it further on or continue past it.
      // Instead of cutting such a chain, everything loaded is dropped, and the chains must be
      // built again.
      clearCache();
      return;
    }
  }
}

void AccountVmPreviewResult::sortVtxPool() {
  std::sort(VtxPool.begin(), VtxPool.end(), [](const VmPreviewResultInfo& a, const VmPreviewResultInfo& b) {
    return _cmpVmPreviewResultInfoForVtxPool(a, b) < 0;
  });
}

namespace {

// One search for the chains of a contract's pool: what it found so far and
// what each extension reads.
struct previewChainSearch {
  const std::vector<VmPreviewResultInfo>& pool;
  std::vector<vmPreviewChain> result;
  Account* account;
  AccountsStorage& st;
  const PreviewRecvInfoFn& getRecvInfo;
  const VtxBalanceCheckFn& check;
  const VmPreviewChainSearchLimits& limits;
  // Counts balance checks over the whole rebuild, across all starting previews, so that a pool
  // with many alternatives cannot make the search run without bound.
  size_t checks = 0;
  bool exhausted() const { return checks >= limits.maxBalanceChecks || result.size() >= limits.maxChains; }
};

// Depth-first search: it extends `base`, which must not be empty, with pool previews above its
// last height that pass the balance check. The pool must already be in pool order.
void extendPreviewChain(const vmPreviewChain& base, previewChainSearch& s) {
  // If a found chain already covers `base`, following it further would repeat work, so the search
  // stops here.
  for (const vmPreviewChain& c : s.result)
    if (isSubchainOf(base, c) || hasInternalGap(base, c)) return;
  const TxHeight last = base.back().Vtx->Height;
  // A chain ending at the highest height has nothing above it.
  const size_t start = last == std::numeric_limits<TxHeight>::max() ? s.pool.size()
                                                                     : previewProbeHeight(s.pool, last + 1).first;
  bool extended = false;
  for (size_t i = start; i < s.pool.size(); ++i) {
    if (s.exhausted()) break;
    const VmPreviewResultInfo& info = s.pool[i];
    bool skip = false;
    // When a found chain contains both `base` and this preview, `base` followed by the preview is
    // covered too. Skipping it here saves a balance check, which counts towards the limit.
    for (const vmPreviewChain& c : s.result) {
      auto [j, hit] = previewProbeHeight(c, info.Vtx->Height);
      if (hit && previewSame(c[j], info) && (isSubchainOf(base, c) || hasInternalGap(base, c))) {
        skip = true;
        break;
      }
    }
    if (skip) continue;
    ++s.checks;
    if (verifyPreviewBalances(*info.Vtx, base, s.account, s.st, s.getRecvInfo, s.check)) continue;
    // The count is fixed before the loop because splicing appends to the same list, and the new
    // chains contain this preview themselves. Elements are reached by index, since an append may
    // move the list and invalidate references.
    const size_t before = s.result.size();
    for (size_t k = 0; k < before; ++k) {
      auto [j, hit] = previewProbeHeight(s.result[k], info.Vtx->Height);
      if (!hit || !previewSame(s.result[k][j], info)) continue;
      // Joins `base` to the part of a found chain that starts at this preview. With base 1, 2 and
      // a found chain 3, 4, the preview at height 3 gives 1, 2, 3, 4 without searching beyond 3
      // again.
      vmPreviewChain spliced = base;
      spliced.insert(spliced.end(), s.result[k].begin() + static_cast<std::ptrdiff_t>(j), s.result[k].end());
      if (spliced.size() > base.size() && !isRedundantChain(spliced, s.result)) {
        s.result.push_back(std::move(spliced));
        extended = true;
      }
    }
    // Recurses only while nothing has extended `base` yet; once a splice has succeeded, the
    // continuation from this preview is already in the results.
    if (!extended) {
      vmPreviewChain next = base;
      next.push_back(info);
      extendPreviewChain(next, s);
    }
    extended = true;
  }
  // A base that was extended is not stored by itself. One that could not be extended, or whose
  // search hit a limit first, is stored as far as it got unless a found chain already covers it.
  if (extended) return;
  if (isRedundantChain(base, s.result)) return;
  s.result.push_back(base);
}

}  // namespace

void AccountVmPreviewResult::rebuildChainsFromPool(Account* account, AccountsStorage& st,
                                                   const PreviewRecvInfoFn& getRecvInfo,
                                                   const VtxBalanceCheckFn& check,
                                                   const VmPreviewChainSearchLimits& limits) {
  // VtxPool must have been sorted by sortVtxPool, because the search finds its starting point by a
  // binary search on height.
  previewChainSearch s{VtxPool, {}, account, st, getRecvInfo, check, limits};
  for (const VmPreviewResultInfo& e : VtxPool) {
    // Only the chain limit ends this loop. Once the balance checks are used up, the remaining
    // previews still go through, but no longer grow, and are stored as chains of one if not
    // redundant.
    if (s.result.size() >= limits.maxChains) break;
    extendPreviewChain(vmPreviewChain{e}, s);
  }
  finalizeChains(std::move(s.result));
}

void AccountVmPreviewResult::finalizeChains(std::vector<vmPreviewChain> all) {
  VtxChains.clear();
  if (all.empty()) return;
  std::sort(all.begin(), all.end(), previewChainBefore);
  // The best-ranked chain goes first and is the main chain, which SearchFromVtxChain and
  // calculatePreviewHash read by position 0. It is copied and not moved because the loop below
  // still compares against it. Other chains stay only if they have at least two steps and are not
  // the main chain with steps left out.
  VtxChains.push_back(all[0]);
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].size() >= 2 && !hasInternalGap(all[i], all[0])) VtxChains.push_back(std::move(all[i]));
}

std::shared_ptr<types::VmTxState> AccountVmPreviewResult::SearchFromVtxChain(const Address& caller,
                                                                            TxHeight height) const {
  // Besides the loaded lists, the chains must have been built, since loading alone leaves them
  // empty and the search then returns null. Only the main chain is searched.
  util::assert::Should(cached, "SearchFromVtxChain on an uncached entry");
  if (VtxChains.empty()) return nullptr;
  for (const auto& e : VtxChains[0])
    if (e.Vtx->RefLink.RefAddr == caller && e.Vtx->RefLink.RefIndex == height) return e.Vtx;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Hash tables and snapshots

Error VmPreviewHashTable::Write(Writer& w) const {
  if (Error e = types::BinaryWriteOptional(w, hmt, types::IWriteFn)) return e;
  return types::BinaryWrites(w, hmtRound);
}

Error VmPreviewHashTable::Read(ByteReader& r) {
  if (Error e = types::BinaryReadOptional(r, hmt, types::IReadFn)) return e;
  return types::BinaryReads(r, hmtRound);
}

// A round without a tree and a tree without a root both give the blank digest, so callers cannot
// tell the two apart by this value.
Digest VmPreviewHashTable::GetRootHash() const {
  if (!hmt) return types::BlankDigest;
  const Digest* d = hmt->GetRootHash();
  return d ? *d : types::BlankDigest;
}

Error VmPreviewResultSnapshot::Write(Writer& w) const {
  if (Error e = types::WriteCount7(w, list.size())) return e;
  for (const AccountVmPreviewResultPtr& a : list) {
    // The count is already written by now, so after an error the output is incomplete and must be
    // discarded.
    if (!a) return types::ErrNilValue("AccountVmPreviewResult");
    if (Error e = a->Write(w)) return e;
  }
  return {};
}

Error VmPreviewResultSnapshot::Read(ByteReader& r) {
  list.clear();
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (count == 0) return {};
  // The count comes from the input and is checked against the minimum entry size before any entry
  // is made. If a later entry fails to read, the list keeps those read before it, so a failed
  // snapshot must not be used.
  if (Error e = types::CheckListCount(r, count, kPreviewSnapshotEntryMin)) return e;
  for (uint64_t i = 0; i < count; ++i) {
    auto a = std::make_shared<AccountVmPreviewResult>();
    if (Error e = a->Read(r)) return e;
    list.push_back(std::move(a));
  }
  return {};
}

bool VerifyVmPreviewProof(const types::VmTxState& vtx, const types::MerkleProof& previewProof,
                          const Digest& previewHash) {
  Result<Digest> d = vtx.CalculatePreviewHash();
  if (!d.ok()) return false;
  return previewProof.VerifyProof(*d, previewHash, true);
}

// ---------------------------------------------------------------------------
// The ledger's preview results

std::tuple<AccountVmPreviewResultPtr, size_t, bool> VmPreviewResults::getAccountVmPreviewResult(const Address& addr,
                                                                                               bool insert) {
  // The list is sorted by address with one entry per account. On a miss, `low` is the place where
  // the address belongs, and it is returned as the position.
  size_t low = 0, high = list.size();
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const int c = addr.Compare(list[mid]->Addr);
    if (c == 0) return {list[mid], mid, true};
    if (c < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  auto e = std::make_shared<AccountVmPreviewResult>();
  e->Addr = addr;
  // A new entry is attached to the store but not loaded, so it can still find and change stored
  // records. With `insert` false it stays outside the list, and the position does not refer to it.
  e->storage = storage;
  if (insert) list.insert(list.begin() + static_cast<std::ptrdiff_t>(low), e);
  return {e, low, false};
}

void VmPreviewResults::receivePreviewVtx(const Address& receiver, const Address& contract,
                                         const std::shared_ptr<types::VmTxState>& vtx) {
  if (!vtx) return;
  auto [entry, pos, existed] = getAccountVmPreviewResult(receiver, true);
  const Address& caller = vtx->RefLink.RefAddr;
  const TxHeight h = vtx->RefLink.RefIndex;
  const VmPreviewResultInfo fresh{contract, vtx, 0};
  // The whole step reaches the store in one write.
  std::optional<TableBatch> batch;
  if (storage) batch.emplace(*storage);
  TableBatch* b = batch ? &*batch : nullptr;
  auto finish = [&] {
    if (batch) previewLogDropped(batch->Commit(), "write");
  };
  // Conflicts are looked up before single results. A first preview goes to Results; a different
  // one of equal rank moves both to Conflicting; a later one of higher rank deletes that conflict
  // and stands alone in Results again.
  if (std::optional<ConflictingVmPreview> cv = entry->searchConflicting(caller, h); cv && !cv->List.empty()) {
    // The first record stands for the whole list, since this method only adds a preview that ranks
    // equal with it.
    const int p = previewPrecedence(*cv->List[0].Vtx, *vtx);
    // Nothing has been queued at this point, so there is no batch to commit.
    if (p == 0) return;
    if (p == 2) {
      for (const auto& e : cv->List)
        if (previewSame(e, fresh)) return;
      cv->List.push_back(fresh);
      previewSortConflicting(cv->List);
      entry->insertAtConflicting(*cv, b);
      return finish();
    }
    entry->deleteAtConflicting(caller, h, b);
  }
  if (std::optional<VmPreviewResultInfo> r = entry->searchResults(caller, h)) {
    const int p = previewPrecedence(*r->Vtx, *vtx);
    if (p == 0) return finish();
    if (p == 2) {
      if (previewSame(*r, fresh)) return finish();
      entry->deleteAtResults(caller, h, b);
      ConflictingVmPreview cv{caller, h, {fresh, VmPreviewResultInfo{r->Contract, r->Vtx, 0}}};
      previewSortConflicting(cv.List);
      entry->insertAtConflicting(cv, b);
      return finish();
    }
  }
  // Reached for a new call, after a conflict was overruled, or when the new preview outranks the
  // held result. In the last case the record of the same call is overwritten, so no deletion is
  // needed.
  entry->insertAtResults(fresh, b);
  finish();
}

void VmPreviewResults::deleteVmPreviewResult(const Address& receiver, const Address& caller, TxHeight callIndex) {
  // No entry is inserted for a deletion: a detached one is enough to remove the stored records.
  auto [entry, pos, existed] = getAccountVmPreviewResult(receiver, false);
  std::optional<TableBatch> batch;
  if (storage) batch.emplace(*storage);
  entry->deleteAtResults(caller, callIndex, batch ? &*batch : nullptr);
  entry->deleteAtConflicting(caller, callIndex, batch ? &*batch : nullptr);
  if (batch) previewLogDropped(batch->Commit(), "delete");
  // Empty lists mean something only in a loaded entry; in one that is not loaded they merely have
  // not been read. The pool is not considered, and removing the entry from the list leaves the
  // stored pool records alone.
  if (existed && entry->cached && entry->Results.empty() && entry->Conflicting.empty())
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(pos));
}

void VmPreviewResults::prune(const std::function<bool(const types::VmTxState&)>& isDeletable) {
  if (storage) {
    // Keys are copied during the scan and deleted afterwards, so the store is not changed while it
    // is being walked.
    std::vector<Bytes> doomed;
    storage->ScanAllVtx<VmPreviewResultInfo>(
        [&](ByteView key, const Address&, const std::shared_ptr<types::VmTxState>& vtx) {
          if (vtx && isDeletable(*vtx)) doomed.emplace_back(key.begin(), key.end());
        });
    for (const Bytes& k : doomed) previewLogDropped(util::storage::Del(*storage, k), "delete");
  }
  // Loaded entries may still hold deleted records, so all are dropped and made again on demand.
  list.clear();
}

std::pair<std::optional<Digest>, Error> VmPreviewResults::calculatePreviewHash(RoundNum round, AccountsStorage& st,
                                                                               const GetAccountFn& getAccount,
                                                                               const GetRecvInfoFn& getRecvInfo) {
  if (!storage) return {std::nullopt, Error::Text("no preview table")};
  auto [stored, readErr] = storage->ReadHashTable(round);
  // A table already stored for the round is the answer, even if the pool has changed since. A
  // stored round without a tree gives no hash and no error. After a read error the table is
  // computed anew.
  if (!readErr) {
    if (!stored) return {std::nullopt, {}};
    const Digest* root = stored->GetRootHash();
    return {root ? std::optional<Digest>(*root) : std::nullopt, {}};
  }
  (void)getSnapshot();
  std::vector<Digest> digests;
  for (const AccountVmPreviewResultPtr& e : list) {
    if (e->VtxPool.empty()) continue;
    // The snapshot call above has loaded each entry from the store. Sorting must come before the
    // rebuild, which searches the pool by height.
    e->sortVtxPool();
    AccountPtr account = getAccount ? getAccount(e->Addr) : nullptr;
    const Address addr = e->Addr;
    e->rebuildChainsFromPool(
        account.get(), st,
        [&](const types::RefTxInfo& ref) { return getRecvInfo ? getRecvInfo(addr, ref) : nullptr; }, balanceCheck,
        limits);
    if (e->VtxChains.empty()) continue;
    for (const VmPreviewResultInfo& i : e->VtxChains[0]) {
      // A preview counts only from the round after its referenced one: for round 10, a RefTxRound
      // of 9 is taken and 10 is left out.
      if (static_cast<RoundNum>(i.Vtx->RefTxRound + 1) > round) continue;
      Result<Digest> d = i.Vtx->CalculatePreviewHash();
      // One preview that cannot be hashed ends the calculation before a table is written, so a
      // later call for the round computes it again.
      if (!d.ok()) return {std::nullopt, d.error()};
      digests.push_back(*d);
    }
  }
  std::unique_ptr<types::MerkleTree> tree =
      types::MerkleTree::BuildMerkleTreeFromDigestArray(digests, types::CompareDigest);
  // The table is written even when there is no tree. A write error other than code 10 is returned
  // together with the root, so callers must look at both values.
  Error err = storage->WriteHashTable(tree.get(), round);
  if (util::cerrors::ErrCode(err) == 10) err = {};
  if (!tree) return {std::nullopt, err};
  const Digest* root = tree->GetRootHash();
  return {root ? std::optional<Digest>(*root) : std::nullopt, err};
}

std::optional<types::MerkleProof> VmPreviewResults::generatePreviewProof(types::MerkleProof mp, RoundNum round,
                                                                         const types::VmTxState& vtx) {
  if (!storage) return std::nullopt;
  // The proof comes from the stored table only; a round that calculatePreviewHash or
  // applyHashTable has not written yields none.
  auto [tree, err] = storage->ReadHashTable(round);
  if (err || !tree) return std::nullopt;
  Result<Digest> d = vtx.CalculatePreviewHash();
  if (!d.ok()) return std::nullopt;
  // The comparison must be the one the tree was built with in calculatePreviewHash, or the search
  // could miss a digest that is present.
  auto [index, found] = tree->FindIndex(*d, types::CompareDigest);
  if (!found) return std::nullopt;
  return tree->GenerateProof(&mp, index);
}

std::vector<VmPreviewHashTable> VmPreviewResults::getHashTable() const {
  std::vector<VmPreviewHashTable> out;
  if (!storage) return out;
  storage->ScanAllHashTables([&](const types::MerkleTree* mt, RoundNum r) {
    // The tree is copied, so the returned tables stay valid after the scan has ended.
    out.push_back(VmPreviewHashTable{mt ? std::make_shared<types::MerkleTree>(*mt) : nullptr, r});
  });
  return out;
}

Error VmPreviewResults::applyHashTable(const std::vector<VmPreviewHashTable>& other, RoundNum hashRound) {
  if (!storage) return Error::Text("no preview table");
  // The first table's round is the lowest one replaced, so the tables must start with their
  // earliest round. With 8 to 11 stored and tables for 10 and 11 given, 8 and 9 stay. An empty
  // list removes the rounds from hashRound on.
  const RoundNum base = other.empty() ? hashRound : other[0].hmtRound;
  std::vector<RoundNum> doomed;
  storage->ScanAllHashTables([&](const types::MerkleTree*, RoundNum r) {
    if (r >= base) doomed.push_back(r);
  });
  for (RoundNum r : doomed) previewLogDropped(storage->DelHashTable(r), "delete");
  // Stops at the first failed write. The old tables are gone by then and those written before the
  // failure remain, so an error leaves the range incomplete.
  for (const VmPreviewHashTable& t : other)
    if (Error e = storage->WriteHashTable(t.hmt.get(), t.hmtRound)) return e;
  return {};
}

void VmPreviewResults::pruneHmt(RoundNum pruneRound) {
  if (!storage) return;
  std::vector<RoundNum> doomed;
  storage->ScanAllHashTables([&](const types::MerkleTree*, RoundNum r) {
    // The prune round itself stays: with pruneRound 10, round 9 is deleted and 10 is kept.
    if (r < pruneRound) doomed.push_back(r);
  });
  for (RoundNum r : doomed) previewLogDropped(storage->DelHashTable(r), "delete");
}

VmPreviewResultSnapshot VmPreviewResults::getSnapshot() {
  // The list is rebuilt from the store, so chains built earlier are lost. Without a store the
  // result is empty.
  list.clear();
  if (storage) {
    for (auto& l : storage->GenerateSnapshot<VmPreviewResultInfo>()) {
      previewDropEmpty(l);
      if (l.Empty()) continue;
      auto e = std::make_shared<AccountVmPreviewResult>();
      static_cast<AccountVmPreviewLists<VmPreviewResultInfo>&>(*e) = std::move(l);
      e->storage = storage;
      e->cached = true;
      // getAccountVmPreviewResult searches this list by address, so GenerateSnapshot has to
      // deliver the accounts in ascending address order.
      list.push_back(std::move(e));
    }
  }
  // The snapshot shares its entries with the list, so a later change to an entry, such as sorting
  // its pool or building chains, shows in both.
  return VmPreviewResultSnapshot{list};
}

Error VmPreviewResults::applySnapshot(const VmPreviewResultSnapshot& other, RoundNum round) {
  // Previews up to `round` give way to the snapshot, while later ones stay and are merged with it.
  // For round 10, a RefTxRound of 9 is removed and 10 is kept. This also empties the list, so the
  // entries used below start unloaded.
  prune([round](const types::VmTxState& v) { return static_cast<RoundNum>(v.RefTxRound + 1) <= round; });
  for (const AccountVmPreviewResultPtr& n : other.list) {
    if (!n || n->Empty()) continue;
    auto [e, pos, existed] = getAccountVmPreviewResult(n->Addr, true);
    // No batch is passed, so each change is committed at once. The searches and pool reads below
    // go to the store and must see the changes made before them.
    for (const VmPreviewResultInfo& r : n->Results) e->insertAtResults(r);
    for (const ConflictingVmPreview& cv : n->Conflicting) {
      // A call that the snapshot holds as conflicting must not remain as a single result as well,
      // so the held result is removed.
      e->deleteAtResults(cv.Caller, cv.Height);
      if (std::optional<ConflictingVmPreview> held = e->searchConflicting(cv.Caller, cv.Height)) {
        for (const VmPreviewResultInfo& i : cv.List) {
          if (!i.Vtx) continue;
          // Merging adds only previews not yet held, so applying the same snapshot twice does not
          // lengthen the list.
          const bool known = std::any_of(held->List.begin(), held->List.end(),
                                         [&](const VmPreviewResultInfo& h) { return previewSame(h, i); });
          if (!known) held->List.push_back(i);
        }
        previewSortConflicting(held->List);
        e->insertAtConflicting(*held);
      } else {
        e->insertAtConflicting(cv);
      }
    }
    // Goes through the usual pool rules, so a snapshot's unhashed preview does not displace a
    // hashed one kept at the same height.
    for (const VmPreviewResultInfo& p : n->VtxPool) e->insertIntoVtxPool(p);
  }
  return {};
}

Error vmPreviewActivationBalanceCheck(const Currency& orgBalance, const Currency& recvAmount,
                                      const types::TokenValues& orgTokens, const types::TokenValues& recvTokens,
                                      const types::VmTxState& vtx) {
  Result<types::TokenValues> r = vmrecord::verifyVtxInOutBalances(orgBalance, recvAmount, orgTokens, recvTokens, vtx);
  // Only success or failure matters to the chain search, so the token values of a successful check
  // are dropped.
  return r.ok() ? Error() : r.error();
}

}  // namespace qc::ledger::vmpreview

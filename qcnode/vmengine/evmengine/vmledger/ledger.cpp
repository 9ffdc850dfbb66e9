/*
 * Keeps the in-memory side of the engine's ledger in step with its stores: the chain of round
 * states, the accounts map and the reference to the latest executed transaction. ReadLedgerData
 * loads them in a fixed order, round states, accounts, each account's transaction index and jump
 * links, then the etc records, and finally checks the newest round state's hash and signatures.
 * Later signature updates go through roundStateToUpdate, an optional check and
 * applyRoundStateUpdate, which stores before it changes memory. Signature checks are driven by
 * callbacks: key answers may come during the call or later, share one state object, and hold the
 * ledger only weakly. Changes to accounts must also keep the cached alive count and the snapshot
 * cache honest.
 */
#include "vmengine/evmengine/vmledger/ledger.h"

#include <algorithm>
#include <set>

#include "crypto/ecschnorr/ecschnorr.h"
#include "ledger/store/storageset.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::vmledger {


// --- the round-state chain ---

VmRoundStatePtr vmRoundStateChain::getRoundState(BlockHeight height, VmLedgerStorage& st) {
  // The index decides which height answers for the one asked, and the cache is then keyed by that
  // found height h. On a cache miss the loader reads the store.
  auto [h, found] = index.GetClosestPosE(height);
  if (!found) return nullptr;
  auto [rs, err] = rsCache.GetLRUCachedValue(RoundStateCacheLimit, h, false, [&](BlockHeight k) {
    util::LRUcache::Fetched<VmRoundStatePtr> f;
    Result<VmRoundStatePtr> r = st.roundStateStorage.Read(k);
    if (!r.ok()) {
      f.err = r.error();
      return f;
    }
    f.value = *r;
    f.valid = true;
    return f;
  });
  // A store failure ends as nullptr, the same answer as an empty index, so callers can't tell the
  // two apart.
  if (err) return nullptr;
  return rs;
}

VmRoundStatePtr vmRoundStateChain::getLatestRoundState(VmLedgerStorage& st) {
  auto [top, found] = index.GetTopPosE();
  // A top position of 0 counts as no round state, so callers such as GetLatestBlockHeight get
  // nullptr and fall back to 0.
  if (!found || top == 0) return nullptr;
  return getRoundState(top, st);
}

VmRoundStatePtr vmRoundStateChain::getValidatedRoundState(BlockHeight height, VmLedgerStorage& st) {
  // Steps back from the state found for the height until one is not blank. Each step asks for
  // Core.Height - 1, so the walk relies on that look-up giving a lower entry. Height 0 is tested
  // before the subtraction, which would otherwise go below the first height.
  VmRoundStatePtr rs = getRoundState(height, st);
  while (rs) {
    if (!rs->IsBlank()) return rs;
    if (rs->Core.Height == 0) return nullptr;
    rs = getRoundState(rs->Core.Height - 1, st);
  }
  return nullptr;
}

VmRoundStatePtr vmRoundStateChain::pushRoundState(const VmRoundState* rs) {
  // A null state is the request to forget the whole chain in memory; the stored records are not
  // touched.
  if (!rs) {
    rsCache.Clear();
    index.Clear();
    return nullptr;
  }
  // The chain keeps its own deep copy, so the caller may go on changing or destroy rs.
  // readRoundStateData depends on this, as it pushes a local variable.
  VmRoundStatePtr copy = rs->DeepCopy();
  rsCache.PutValue(RoundStateCacheLimit, copy->Core.Height, copy, true);
  index.InsertPos(copy->Core.Height);
  return copy;
}

void vmRoundStateChain::deleteBefore(BlockHeight height) {
  // The entry at height itself stays. Cache and index are cut at the same bound, so the index does
  // not lead to a state dropped from the cache alone.
  rsCache.DelValuesIf([&](const BlockHeight& h, const VmRoundStatePtr&) { return h < height; });
  index.CutBottomBeforePos(height);
}

void vmRoundStateChain::deleteAfter(BlockHeight height) {
  rsCache.DelValuesIf([&](const BlockHeight& h, const VmRoundStatePtr&) { return h > height; });
  // The index cut takes the first position to drop, hence the + 1: with height 10 the cache loses
  // 11 and above, and the index is cut from 11.
  index.CutTopFromPos(height + 1);
}

// --- life cycle ---

void VmLedger::Init() {
  accounts.accounts.clear();
  accounts.debugAccounts.clear();
  accounts.aliveCount = 0;
  // Marking the count dirty makes the next getAliveCount walk the map instead of trusting the 0
  // set here.
  accounts.aliveCountDirty = true;
  snapshotCache.Clear();
}

BlockHeight VmLedger::GetLatestBlockHeight() {
  VmRoundStatePtr rs = GetLatestRoundState();
  return rs ? rs->Core.Height : 0;
}

RoundNum VmLedger::GetLatestNextRound() {
  VmRoundStatePtr rs = GetLatestRoundState();
  return rs ? rs->Core.NextRound : 0;
}

Result<RoundNum> VmLedger::readRoundStateData() {
  std::vector<BlockHeight> heights;
  if (Error err = storage.roundStateStorage.GetKeys(heights)) return err;
  if (heights.empty()) return RoundNum{0};
  // Ascending order is required: each state is compared with the one before it through PrevLink,
  // and pushed so that the next can be checked against it.
  std::sort(heights.begin(), heights.end());
  // If the chain already holds a state, the lowest stored one must link to it. With an empty
  // chain, the first record has no predecessor and is taken without a link check.
  VmRoundStatePtr prev = GetLatestRoundState();
  for (BlockHeight h : heights) {
    // The raw bytes are fetched and parsed separately so the two failures stay distinct. A store
    // that can't deliver the record leaves loadedDataCorrupt unset, while bytes that don't parse
    // set it, and ClearLoadedData deletes stored records only in the second case.
    Result<types::Bytes> raw = storage.roundStateStorage.Dump(h);
    if (!raw.ok()) return raw.error();
    VmRoundState rs;
    types::BytesReader r(*raw);
    if (Error err = rs.Read(r)) {
      loadedDataCorrupt = true;
      return err;
    }
    if (prev && prev->CalculateLinkHash() != rs.Core.PrevLink) {
      loadedDataCorrupt = true;
      return Error::Text(util::strfmt::Sprintf(
          "db stored round state link mismatch current next round %d, hash = %x\n new state's prev next round %d, "
          "prevllink = %x",
          prev->Core.NextRound, prev->CalculateLinkHash().Byte(), rs.Core.PrevNextRound, rs.Core.PrevLink.Byte()));
    }
    prev = rsChain.pushRoundState(&rs);
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readRoundStateData ok. (incen_r#%d, r#%d)\n", tag(), 0,
               prev->Core.NextRound);
  // prev is set here, because an empty key list returned 0 earlier and each pass through the loop
  // assigns it.
  return prev->Core.NextRound;
}

Error VmLedger::readAccountsData() {
  snapshotCache.Clear();
  std::vector<Address> keys;
  if (Error err = storage.accountsStorage.accountStorage.GetKeys(keys)) return err;
  for (const Address& a : keys) {
    Result<VmAccountPtr> acc = storage.accountsStorage.accountStorage.Read(a);
    if (!acc.ok()) return acc.error();
    if (Error err = bindAccount(*acc)) return err;
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readAccountsData ok. (accountsCount=%d)\n", tag(), keys.size());
  return {};
}

Error VmLedger::readTxsData(RoundNum maxRound) {
  (void)maxRound;
  int64_t accs = 0, txs = 0;
  const VmTxStorage& st = storage.accountsStorage.txStorage;
  // Taken as none, an index that does not read would have the account's
  // next transactions written over its stored ones.
  auto unread = [&](const char* what, const Address& addr, const Error& why) {
    return LedgerRecordUnread(util::strfmt::Sprintf("the %s of account %x", what, types::ByteView(addr)), st.Dbpath(),
                              why.text());
  };
  // Walks the accounts already bound in memory, so readAccountsData must have run first; with an
  // empty map nothing would be read.
  for (auto& [addr, a] : accounts.accounts) {
    HeightChunks chunks;
    if (Error e = st.ReadTxIndex(addr, chunks)) {
      // A missing index is normal for an account without stored transactions, and the account then
      // keeps the chunks it has. Any other failure stops the load.
      if (!util::storage::IsNotStored(e)) return unread("transactions' index", addr, e);
    } else {
      a->heightChunks = std::move(chunks);
    }
    std::map<TxHeight, Digest> links;
    if (Error e = st.ReadJumpLinks(addr, links)) {
      if (!util::storage::IsNotStored(e)) return unread("jump links", addr, e);
    } else {
      a->jumpLinks = std::move(links);
    }
    // Both ends of a chunk are included, so a chunk from 5 to 9 adds 9 - 5 + 1 = 5 transactions to
    // the logged total.
    for (const auto& c : a->heightChunks.Chunks()) txs += static_cast<int64_t>(c.Top) - c.Bottom + 1;
    ++accs;
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readTxsData ok. (acc=%d, tx=%d)\n", tag(), accs, txs);
  return {};
}

Error LedgerRecordUnread(const std::string& what, const std::string& table, const std::string& why) {
  return Error::Text(util::strfmt::Sprintf("%s of the engine's ledger in %s does not read (%s)", what, table, why));
}

namespace {
// A stored etc value of exactly the field's length (true), or none stored
// (false); a read the store fails, or a value of another length, is the
// error naming the record and its table.
template <size_t N>
Result<bool> readEtcField(const ledger::store::EtcStorage& etc, const char* key, std::array<uint8_t, N>& out) {
  Result<types::Bytes> v = etc.Read(key);
  const std::string record = std::string("record ") + key;
  if (!v.ok()) {
    if (util::storage::IsNotStored(v.error())) return false;
    return LedgerRecordUnread(record, etc.Dbpath(), v.error().text());
  }
  // The length is checked before the copy, so out stays untouched on each path that doesn't return
  // true, and callers can rely on the default they put there.
  if (v->size() != N)
    return LedgerRecordUnread(record, etc.Dbpath(), util::strfmt::Sprintf("it holds %d bytes, not %d", v->size(), N));
  std::copy(v->begin(), v->end(), out.begin());
  return true;
}
}  // namespace

Error VmLedger::readEtcInfo() {
  // All three or nothing: a reference made of what did read would name
  // another transaction.
  RefTxInfo ref = latestExecutedTxLink;
  Result<bool> owner = readEtcField(storage.etcStorage, EtcLatestExecutedTxOwner,
                                    static_cast<std::array<uint8_t, 24>&>(ref.RefAddr));
  if (!owner.ok()) return owner.error();
  std::array<uint8_t, 4> h{};
  Result<bool> height = readEtcField(storage.etcStorage, EtcLatestExecutedTxHeight, h);
  if (!height.ok()) return height.error();
  // Big-endian, matching storeLatestExecutedRef: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  if (*height)
    ref.RefIndex = static_cast<TxHeight>(uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3]);
  Result<bool> link = readEtcField(storage.etcStorage, EtcLatestExecutedTxLink,
                                   static_cast<std::array<uint8_t, 8>&>(ref.RefLink));
  if (!link.ok()) return link.error();
  latestExecutedTxLink = ref;
  return {};
}

Error VmLedger::verifyLatestRoundState(const GetVPKeyFn& getVPKey, ResultFn onResult) {
  // The key answers may arrive after the ledger is gone, so the callback holds a weak pointer, and
  // the tag is copied now to be usable in the log line then.
  std::weak_ptr<VmLedger> weak = weak_from_this();
  const int t = tag();
  ResultFn wrapped = [weak, t, onResult = std::move(onResult)](Error err) {
    auto self = weak.lock();
    if (!self) {
      util::clog::Printf(util::clog::CL_Ledger, 2, false, "N#%02d - round state check answered after the ledger was closed\n", t);
      return;
    }
    if (!err) {
      VmRoundStatePtr v = self->GetLatestValidatedRoundState();
      // A good verdict moves the consensus lock up to the next round of the latest state that is
      // not blank, or passes 0 if there is none. setAccountAliveFlagAtRound then ignores changes
      // below the lock.
      self->ProceedConsensusLock(v ? v->Core.NextRound : 0);
    }
    if (onResult) onResult(std::move(err));
  };
  VmRoundStatePtr latest = GetLatestRoundState();
  // A ledger without round states has nothing to verify and counts as success, reported through
  // the callback before this returns.
  if (!latest) {
    wrapped(Error());
    return {};
  }
  // The state hash first: a check that fails here must not be followed by a
  // success delivered later.
  VmAccountsSnapshotPtr snap = GetAccountsSnapshot(latest->Core.NextRound);
  // This error and the hash mismatch are returned without calling onResult. Callers must look at
  // the returned error as well as wait for the callback.
  if (!snap) return ErrRoundSnapshotNil;
  if (snap->GetRootHash() != latest->Core.Hash) return ErrStateHashMismatched;
  return verifyRSSign(latest->SignInfo, *latest, getVPKey, std::move(wrapped));
}

Error VmLedger::ReadLedgerData(const GetVPKeyFn& getVPKey, ResultFn onResult) {
  // Both marks describe one load and are reset first, so a retry isn't judged by the result of an
  // earlier attempt.
  loadedDataCorrupt = false;
  executedRefUnread = Error{};
  // The lambda gathers the four steps so that any failure reaches the one place that records it.
  // The order matters: transaction data is attached to accounts, which must be loaded before it.
  Error err = [&]() -> Error {
    Result<RoundNum> maxRound = readRoundStateData();
    if (!maxRound.ok()) return maxRound.error();
    if (Error e = readAccountsData()) return e;
    if (Error e = readTxsData(*maxRound)) return e;
    return readEtcInfo();
  }();
  if (err) {
    // The failure is also remembered, because an early stop means the etc records were not taken
    // over and latestExecutedTxLink doesn't reflect the store.
    executedRefUnread = err;
    return err;
  }
  return verifyLatestRoundState(getVPKey, std::move(onResult));
}

void VmLedger::SetExecutedRefUnread(Error why) {
  // The old reference is emptied along with recording the reason, so it can't be mistaken for the
  // one that could not be read.
  latestExecutedTxLink = RefTxInfo{};
  executedRefUnread = std::move(why);
}

void VmLedger::ClearLoadedData() {
  // The chain in memory is dropped in either case; stored round states are deleted only if the
  // last load found them unparsable or wrongly linked. After a plain store failure they stay for
  // another load.
  rsChain.pushRoundState(nullptr);
  if (!loadedDataCorrupt) return;
  std::vector<BlockHeight> heights;
  // When the keys can't be listed, loadedDataCorrupt stays set, so a later call tries the deletion
  // again.
  if (storage.roundStateStorage.GetKeys(heights)) return;
  for (BlockHeight h : heights) (void)storage.roundStateStorage.Del(h);
  loadedDataCorrupt = false;
}

// --- round-state updates and verification ---

Result<VmRoundStatePtr> VmLedger::roundStateToUpdate(BlockHeight height, const Address& proposer,
                                                     const std::vector<const VoteInfo*>* votes,
                                                     const VmRSSignInfo* multiSign) {
  // Exactly one kind of signature must be given. applyRoundStateUpdate relies on this: it
  // dereferences multiSign whenever votes is null.
  if (votes && multiSign) return Error::Text("both normal & multi signature");
  if (!votes && !multiSign) return Error::Text("neither normal nor multi signature");
  // Only the latest round state can take signatures, and both height and proposer must match, so
  // votes for another proposal at the same height are refused.
  VmRoundStatePtr rs = GetLatestRoundState();
  if (!rs) return util::cerrors::Newf(util::cerrors::E_NoRS, "no round state to update");
  if (rs->Core.Height != height || rs->Proposer != proposer) return Error::Text("not matching round state to update");
  // A multi-signature replaces the single votes, so one that still carries validators is refused
  // rather than having them silently dropped.
  if (multiSign && !multiSign->Validators.empty())
    return Error::Text("invalid multi-sign info (include validators info)");
  return rs;
}

Error VmLedger::applyRoundStateUpdate(VmRoundState& rs, const std::vector<const VoteInfo*>* votes,
                                      const VmRSSignInfo* multiSign) {
  // All changes go to a copy, which is stored before it replaces rs. If the write fails, memory
  // still agrees with the stored record.
  VmRoundState updated = rs;
  if (votes) {
    bool appended = false;
    for (const VoteInfo* v : *votes) {
      if (!v) continue;
      auto it = std::find_if(updated.SignInfo.Validators.begin(), updated.SignInfo.Validators.end(),
                             [&](const VoteInfo& e) { return e.Voter == v->Voter; });
      if (it != updated.SignInfo.Validators.end()) {
        // A voter already held keeps the first vote; a differing one trips the assertion and is
        // not taken over.
        util::assert::Should(*it == *v, "voter info mismatch");
        continue;
      }
      updated.SignInfo.Validators.push_back(*v);
      appended = true;
    }
    // When every vote given was null or already held, nothing is written to the store.
    if (!appended) return {};
    if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
      std::sort(updated.SignInfo.Validators.begin(), updated.SignInfo.Validators.end(),
                [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  } else {
    // The single votes give way to the aggregate; from here on the signers are named by Cosigners.
    updated.SignInfo.Validators.clear();
    updated.SignInfo.AggregatedNonce = multiSign->AggregatedNonce;
    updated.SignInfo.MultiSign = multiSign->MultiSign;
    updated.SignInfo.Cosigners = multiSign->Cosigners;
  }
  if (Error err = storage.roundStateStorage.Write(updated.Core.Height, updated)) return err;
  rs = std::move(updated);
  return {};
}

Error VmLedger::updateRoundStateUnchecked(BlockHeight height, const Address& proposer,
                                          const std::vector<const VoteInfo*>* votes, const VmRSSignInfo* multiSign) {
  // Checks that the update fits the latest state but verifies no signature, so the caller must
  // already have established that the votes or the multi-signature are valid.
  Result<VmRoundStatePtr> rs = roundStateToUpdate(height, proposer, votes, multiSign);
  if (!rs.ok()) return rs.error();
  return applyRoundStateUpdate(**rs, votes, multiSign);
}

Error VmLedger::UpdateRoundState(BlockHeight height, const Address& proposer, const std::vector<const VoteInfo*>* votes,
                                 const VmRSSignInfo* multiSign) {
  Result<VmRoundStatePtr> rs = roundStateToUpdate(height, proposer, votes, multiSign);
  if (!rs.ok()) return rs.error();
  // Verification comes before any change, so a refused signature reaches neither the store nor the
  // state in memory.
  if (Error err = votes ? verifyAddedVotes(*votes, **rs) : verifyAddedMultiSign(*multiSign, **rs)) return err;
  return applyRoundStateUpdate(**rs, votes, multiSign);
}

Error VmLedger::verifyAddedVotes(const std::vector<const VoteInfo*>& votes, const VmRoundState& rs) {
  // Both committee functions are needed: the weight decides whether a voter belongs to the round,
  // and the key checks the signature.
  if (!committeeKey || !committeeWeight) return ErrNoCommittee;
  // Only the votes of voters not yet held are added and checked; a voter
  // held with another vote, or named twice, is a repeated voter.
  std::set<Address> seen;
  std::vector<VoteInfo> added;
  for (const VoteInfo* v : votes) {
    if (!v) continue;
    // The set covers repeats within this call, while the search below covers voters held from
    // before. With A and B held, the votes B (unchanged) and C lead to a check of C alone; B with
    // a different vote, or C given twice, is ErrRepeatedVoter.
    if (!seen.insert(v->Voter).second) return ErrRepeatedVoter;
    auto it = std::find_if(rs.SignInfo.Validators.begin(), rs.SignInfo.Validators.end(),
                           [&](const VoteInfo& e) { return e.Voter == v->Voter; });
    if (it != rs.SignInfo.Validators.end()) {
      if (!(*it == *v)) return ErrRepeatedVoter;
      continue;
    }
    if (committeeWeight(v->Voter, rs.Core.NextRound) <= 0) return util::cerrors::New(util::cerrors::E_VoterNotExist);
    added.push_back(*v);
  }
  // Nothing new is a success. It has to be caught here, because verifyVoterSigns answers an empty
  // list with ErrNoSignsToVerify.
  if (added.empty()) return {};
  // The last argument turns weighing off: these are only the newly added votes, so their
  // signatures are checked but not their total weight.
  return verdictDuringCall(
      [&](ResultFn onResult) { (void)verifyVoterSigns(added, rs, committeeKey, std::move(onResult), false); });
}

Error VmLedger::verifyAddedMultiSign(const VmRSSignInfo& multiSign, const VmRoundState& rs) {
  if (!committeeKey) return ErrNoCommittee;
  // Presence and exact sizes are checked before any key is looked up, so a malformed
  // multi-signature costs no look-ups.
  if (!multiSign.AggregatedNonce || multiSign.AggregatedNonce->size() != AggregatedNonceSize || !multiSign.MultiSign ||
      multiSign.MultiSign->size() != MultiSignSize)
    return Error::Text("invalid multi-sign size");
  return verdictDuringCall(
      [&](ResultFn onResult) { (void)verifyRSMultiSign(multiSign, rs, committeeKey, std::move(onResult)); });
}

Error VmLedger::UpdateVmRSMultiSign(RoundNum round, std::shared_ptr<const Bytes> aggNonce,
                                    std::shared_ptr<const Bytes> multisign, std::vector<Address> coSigners) {
  VmRoundStatePtr rs = GetLatestRoundState();
  if (!rs) return Error::Text("no vmrs @UpdateVmRSMultiSign()");
  // The multi-signature belongs to one round; if the chain has moved on since it was collected, it
  // must not be attached to the newer state.
  if (rs->Core.NextRound != round) return Error::Text("not matching vmrs round @UpdateVmRSMultiSign()");
  VmRSSignInfo si;
  si.AggregatedNonce = std::move(aggNonce);
  si.MultiSign = std::move(multisign);
  si.Cosigners = std::move(coSigners);
  if (Error err = verifyAddedMultiSign(si, *rs)) return err;
  if (applyRoundStateUpdate(*rs, nullptr, &si)) return Error::Text("vmrs store failed @UpdateVmRSMultiSign()");
  return {};
}

namespace {

// The state one verification's answers share until its verdict is out.
struct verifyState {
  // Key answers still to come. It is set to the full number before the first look-up, since
  // answers may arrive during the look-up itself and must not bring it to 0 early.
  size_t pending = 0;
  Error failure;
  bool delivered = false;
  ResultFn onResult;
  // Used by the multi-signature check only, with one slot per cosigner.
  std::vector<crypto::ecschnorr::ByteVec> keys;
};

void deliverVerdict(const std::shared_ptr<verifyState>& st, Error verdict) {
  // The caller's callback runs at most once, whichever path reaches a verdict first.
  if (st->delivered) return;
  st->delivered = true;
  if (st->onResult) st->onResult(std::move(verdict));
}

}  // namespace

Error VmLedger::verifyRSVoterSigns(const std::vector<VoteInfo>& votes, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                                   ResultFn onResult) {
  // Passing true asks for the voters' weight as well as their signatures, as befits the full set
  // of votes of a round state.
  return verifyVoterSigns(votes, rs, getVPKey, std::move(onResult), true);
}

Error VmLedger::verifyVoterSigns(const std::vector<VoteInfo>& votes, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                                 ResultFn onResult, bool weigh) {
  if (votes.empty() || !getVPKey) {
    if (onResult) onResult(ErrNoSignsToVerify);
    return {};
  }
  {
    // Repeats are turned away before any key is looked up, so the list later given to
    // checkVoteWeight names each voter once.
    std::set<Address> seen;
    for (const VoteInfo& v : votes)
      if (!seen.insert(v.Voter).second) {
        if (onResult) onResult(ErrRepeatedVoter);
        return {};
      }
  }
  // The message is serialized once and shared by the answers, which may run after rs and the
  // caller's votes are gone; voters is copied for the same reason.
  auto msg = std::make_shared<Bytes>();
  SerializeRSInfo(*msg, rs.Proposer, rs.Core);
  auto st = std::make_shared<verifyState>();
  st->pending = votes.size();
  st->onResult = std::move(onResult);
  std::weak_ptr<VmLedger> weak = weak_from_this();
  const int t = tag();
  const RoundNum round = rs.Core.NextRound;
  auto voters = std::make_shared<std::vector<VoteInfo>>(votes);
  // The last answer: the signatures' verdict, then (when weighed) the
  // members' weight.
  auto finish = [weak, t, st, voters, round, weigh]() {
    // A failed signature decides the verdict before weight is considered. If several answers fail,
    // the last one recorded is the error reported.
    if (st->failure || !weigh) {
      deliverVerdict(st, st->failure);
      return;
    }
    auto self = weak.lock();
    if (!self) {
      util::clog::Printf(util::clog::CL_Ledger, 2, false, "N#%02d - key answer after the ledger was closed\n", t);
      return;
    }
    deliverVerdict(st, self->checkVoteWeight(*voters, round));
  };
  for (const VoteInfo& v : votes) {
    // One flag per look-up, so each voter lowers pending once, even if its answer is called twice
    // or the look-up both answers and returns an error.
    auto answered = std::make_shared<bool>(false);
    VPKeyAnswer answer = [weak, t, st, msg, sign = v.Sign, answered, finish](const types::VPublicKey* key) -> Error {
      if (*answered) return {};
      *answered = true;
      auto self = weak.lock();
      // Once the ledger is gone pending is no longer lowered, so finish doesn't run and onResult
      // gets no verdict, only the log line.
      if (!self) {
        util::clog::Printf(util::clog::CL_Ledger, 2, false, "N#%02d - key answer after the ledger was closed\n", t);
        return {};
      }
      if (!key) {
        st->failure = util::cerrors::New(util::cerrors::E_VoterNotExist);
      } else if (!self->checkedSigns.Verify(key, *msg, &sign)) {
        st->failure = types::GetVerifyErrorV("voter sign is wrong", key, &sign);
      }
      // A failure doesn't end the check early. With three votes pending goes 3, 2, 1, 0, and
      // finish runs on the step to 0, whatever order the answers come in.
      if (--st->pending == 0) finish();
      return {};
    };
    if (Error err = getVPKey(v.Voter, rs.Core.NextRound, answer)) {
      // A look-up that fails counts as its answer: the verdict still comes.
      if (!*answered) {
        *answered = true;
        st->failure = err;
        if (--st->pending == 0) finish();
      }
    }
  }
  return {};
}

Error VmLedger::verifyRSMultiSign(const VmRSSignInfo& signInfo, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                                  ResultFn onResult) {
  if (signInfo.Cosigners.empty() || !getVPKey || !signInfo.MultiSign || !signInfo.AggregatedNonce) {
    if (onResult) onResult(ErrNoSignsToVerify);
    return {};
  }
  auto msg = std::make_shared<Bytes>();
  SerializeRSInfo(*msg, rs.Proposer, rs.Core);
  auto st = std::make_shared<verifyState>();
  st->pending = signInfo.Cosigners.size();
  // The slots are sized in advance so each answer can fill its own index, and the keys stay in
  // cosigner order although answers may come in another.
  st->keys.resize(signInfo.Cosigners.size());
  st->onResult = std::move(onResult);
  std::weak_ptr<VmLedger> weak = weak_from_this();
  const int t = tag();
  auto nonce = signInfo.AggregatedNonce;
  auto ms = signInfo.MultiSign;
  const RoundNum round = rs.Core.NextRound;
  // checkVoteWeight takes votes, so each cosigner is wrapped in one that has only Voter filled in.
  auto cosigners = std::make_shared<std::vector<VoteInfo>>();
  for (const Address& a : signInfo.Cosigners) {
    VoteInfo v;
    v.Voter = a;
    cosigners->push_back(v);
  }
  auto finish = [st, msg, nonce, ms, weak, t, round, cosigners]() {
    if (st->failure) {
      deliverVerdict(st, st->failure);
      return;
    }
    // Runs only after all the keys are in and none failed, as the aggregate can't be checked
    // signer by signer. The weight is asked for last, once the multi-signature itself has held.
    Result<bool> ok = crypto::ecschnorr::VerifyMultiSignature(st->keys, *msg, *nonce, *ms);
    if (!ok.ok()) {
      deliverVerdict(st, ok.error());
    } else if (!*ok) {
      deliverVerdict(st, Error::Text("schnorr Multi-Signature invalid"));
    } else if (auto self = weak.lock()) {
      deliverVerdict(st, self->checkVoteWeight(*cosigners, round));
    } else {
      util::clog::Printf(util::clog::CL_Ledger, 2, false, "N#%02d - key answer after the ledger was closed\n", t);
    }
  };
  for (size_t i = 0; i < signInfo.Cosigners.size(); ++i) {
    auto answered = std::make_shared<bool>(false);
    VPKeyAnswer answer = [weak, t, st, i, answered, finish](const types::VPublicKey* key) -> Error {
      if (*answered) return {};
      *answered = true;
      if (weak.expired()) {
        util::clog::Printf(util::clog::CL_Ledger, 2, false, "N#%02d - key answer after the ledger was closed\n", t);
        return {};
      }
      if (!key)
        st->failure = util::cerrors::New(util::cerrors::E_VoterNotExist);
      else
        st->keys[i].assign(key->begin(), key->end());
      if (--st->pending == 0) finish();
      return {};
    };
    if (Error err = getVPKey(signInfo.Cosigners[i], rs.Core.NextRound, answer)) {
      if (!*answered) {
        *answered = true;
        st->failure = err;
        if (--st->pending == 0) finish();
      }
    }
  }
  return {};
}

Error VmLedger::verifyRSSign(const VmRSSignInfo& signInfo, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                             ResultFn onResult) {
  // The multi-signature is preferred when the switch is on and one is present; otherwise the
  // single votes are verified, and an empty list there ends in ErrNoSignsToVerify.
  if (types::TF_USE_VMRS_MULTI_SIGN && signInfo.MultiSign) return verifyRSMultiSign(signInfo, rs, getVPKey, std::move(onResult));
  return verifyRSVoterSigns(signInfo.Validators, rs, getVPKey, std::move(onResult));
}

// --- accounts ---

std::pair<VmAccountPtr, bool> VmLedger::getAccount(const Address& addr) {
  auto it = accounts.accounts.find(addr);
  // An account that is in the map but not alive at the last round is reported as not found, so a
  // miss here does not prove that the address is unknown.
  if (it == accounts.accounts.end() || !it->second->isAliveAtRound(lastRound())) return {nullptr, false};
  return {it->second, true};
}

Error VmLedger::bindAccount(const VmAccountPtr& account) {
  if (!account) return Error::Text("no account to bind");
  auto& slot = accounts.accounts[account->addr];
  if (slot == account) return {};
  // The old slot's state must be read before the slot is overwritten. A new address has an empty
  // slot and counts as not alive, so binding an account that is alive marks the count dirty.
  const bool before = slot && slot->isCountedAliveAtEnd();
  slot = account;
  if (types::TF_USE_STRING_ACCOUNT_KEY)
    accounts.debugAccounts[util::strfmt::Sprintf("0x%x", types::ByteView(account->addr))] = account;
  if (before != account->isCountedAliveAtEnd()) accounts.aliveCountDirty = true;
  return {};
}

uint32_t VmLedger::getAliveCount(RoundNum last) {
  // The cached count holds for one round only; asking for another round recounts even when no
  // account has changed.
  if (!accounts.aliveCountDirty && last == accounts.aliveCountRound) return accounts.aliveCount;
  uint32_t n = 0;
  for (const auto& [a, acc] : accounts.accounts) n += acc->isAliveAtRound(last) ? 1 : 0;
  accounts.aliveCount = n;
  accounts.aliveCountRound = last;
  accounts.aliveCountDirty = false;
  return n;
}

Error VmLedger::_enumAccounts(bool ordered, bool all, RoundNum last, const AccountFn& cb) {
  // The map is ordered by address already, so both orders are the same walk.
  (void)ordered;
  for (const auto& [a, acc] : accounts.accounts) {
    if (!all && !acc->isAliveAtRound(last)) continue;
    // The first error from the callback ends the walk and is returned. The callback must not add
    // or remove accounts, because the map is being iterated.
    if (Error err = cb(*acc)) return err;
  }
  return {};
}

Error VmLedger::enumChangedAccounts(RoundNum baseRound, RoundNum round, const AccountFn& cb) {
  // Accounts not alive at the last round are left out before their activity is looked at, so one
  // that died between the two rounds is not passed to cb.
  return _enumAccounts(false, false, lastRound(), [&](VmAccount& a) {
    if (!a.hasActivityBetweenRounds(baseRound, round, accountsStorage())) return Error();
    return cb(a);
  });
}

void VmLedger::setAccountAliveFlagAtRound(VmAccount& account, bool on, RoundNum round) {
  // Rounds below the consensus lock are settled and the call is silently ignored; the lock's own
  // round can still be changed.
  if (round < consensusLock) return;
  account.aliveFlags.SetAtPos(on ? 1 : 0, round, false);
  // A changed flag can alter both the count and the snapshots built from the accounts, so both
  // caches are invalidated together.
  accounts.aliveCountDirty = true;
  snapshotCache.Clear();
}

Error VmLedger::removeAccount(const Address& addr) {
  auto it = accounts.accounts.find(addr);
  if (it != accounts.accounts.end()) {
    // Must be looked at before the erase, which may destroy the account.
    if (it->second->isCountedAliveAtEnd()) accounts.aliveCountDirty = true;
    accounts.accounts.erase(it);
  }
  snapshotCache.Clear();
  if (types::TF_USE_STRING_ACCOUNT_KEY) accounts.debugAccounts.erase(util::strfmt::Sprintf("0x%x", types::ByteView(addr)));
  // The account record first: a kill before the second batch leaves the
  // account gone and only unreachable records behind.
  if (Error err = storage.accountsStorage.accountStorage.Del(addr)) return err;
  // The heights come from the stored index, as the account in memory is already erased. If the
  // index doesn't read, the list stays empty and DelAccountTxs is still called for the address.
  HeightChunks chunks;
  std::vector<TxHeight> heights;
  if (!storage.accountsStorage.txStorage.ReadTxIndex(addr, chunks))
    for (const auto& c : chunks.Chunks())
      for (TxHeight h = c.Bottom; h <= c.Top; ++h) heights.push_back(h);
  return storage.accountsStorage.txStorage.DelAccountTxs(addr, heights);
}

// --- latest executed transaction ---

bool VmLedger::SetLatestExecutedTx(const Address& addr, const VmTxData& tx) {
  latestExecutedTxLink.RefAddr = addr;
  latestExecutedTxLink.RefIndex = tx.Height();
  latestExecutedTxLink.RefLink = vmtypes::CalculateVmTxLinkHash(&tx).GetShortDigest();
  // Memory is updated first, so a false result means that only the stored copy is behind.
  return storeLatestExecutedRef();
}

bool VmLedger::SetLatestExecutedTxLink(const RefTxInfo& ref) {
  latestExecutedTxLink = ref;
  return storeLatestExecutedRef();
}

Result<bool> VmLedger::RecordsExecutedTx() const {
  Address owner{};
  Result<bool> read =
      readEtcField(storage.etcStorage, EtcLatestExecutedTxOwner, static_cast<std::array<uint8_t, 24>&>(owner));
  if (!read.ok()) return read.error();
  // An owner record holding the zero address counts as no executed transaction, the same as a
  // missing record.
  return *read && owner != Address{};
}

Result<bool> VmLedger::StoreRecordsContractBlocks() const {
  Result<bool> executed = RecordsExecutedTx();
  // A read error and a plain yes both end the question here; the separate marker is consulted only
  // when no executed transaction is recorded.
  if (!executed.ok() || *executed) return executed;
  std::array<uint8_t, 1> stored{};
  Result<bool> read = readEtcField(storage.etcStorage, EtcContractChainStored, stored);
  if (!read.ok()) return read.error();
  return *read && stored[0] == 1;
}

Error VmLedger::MarkContractChainStored() {
  if (!ledger::store::IsStorageEnabled()) return {};
  std::array<uint8_t, 1> stored{};
  // Written only over nothing: a record that does not read stays as it is.
  Result<bool> read = readEtcField(storage.etcStorage, EtcContractChainStored, stored);
  if (!read.ok()) return read.error();
  if (*read && stored[0] == 1) return {};
  const uint8_t one = 1;
  return storage.etcStorage.Write(EtcContractChainStored, types::ByteView(&one, 1));
}

Result<std::optional<uint64_t>> VmLedger::RecordedContractChainHead() const {
  std::array<uint8_t, 8> b{};
  Result<bool> read = readEtcField(storage.etcStorage, EtcContractChainHead, b);
  if (!read.ok()) return read.error();
  // Nothing stored gives an empty optional, which keeps it apart from a recorded head of number 0.
  if (!*read) return std::optional<uint64_t>{};
  uint64_t number = 0;
  for (uint8_t x : b) number = (number << 8) | x;
  return std::optional<uint64_t>{number};
}

Error VmLedger::RecordContractChainHead(uint64_t number) {
  if (!ledger::store::IsStorageEnabled()) return {};
  std::array<uint8_t, 8> b{};
  // Fills the bytes from the last to the first, giving the big-endian form
  // RecordedContractChainHead reads: 258 puts 2 in b[7], 1 in b[6] and 0 in the rest.
  for (int i = 7; i >= 0; --i, number >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(number);
  return storage.etcStorage.Write(EtcContractChainHead, types::ByteView(b));
}

bool VmLedger::storeLatestExecutedRef() {
  // With storage disabled there is nothing to write, and this counts as success.
  if (!ledger::store::IsStorageEnabled()) return true;
  const RefTxInfo& r = latestExecutedTxLink;
  const uint32_t h = static_cast<uint32_t>(r.RefIndex);
  const uint8_t hb[4] = {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
                         static_cast<uint8_t>(h)};
  // The three records go out in one batch because readEtcInfo joins them into a single reference,
  // and parts from two different transactions would name neither.
  Error err = WriteBatch(storage.etcStorage, [&](util::storage::IBatch& b) {
    (void)b.Put(util::storage::TextKey(EtcLatestExecutedTxOwner), types::ByteView(r.RefAddr));
    (void)b.Put(util::storage::TextKey(EtcLatestExecutedTxHeight), types::ByteView(hb, 4));
    (void)b.Put(util::storage::TextKey(EtcLatestExecutedTxLink), types::ByteView(r.RefLink));
    return Error();
  });
  return !err;
}

}  // namespace qc::vmengine::evmengine::vmledger

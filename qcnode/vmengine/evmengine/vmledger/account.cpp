/*
 * Keeps a contract account's transaction chain in step between memory and storage, and answers
 * questions about it by height and by round. Methods that change the held ranges edit a copy of
 * heightChunks, write it through storage and install it in the account only when the write
 * succeeded, so a failed write leaves the old ranges in force. Reads by height go through getTx,
 * which draws on the summary's record, the cache and the table; reads by round first turn the
 * round into a height through roundHeight. A new record gets its jump link from setupTxJumpLink
 * before pushTx stores it, and updateRoundTxHeight must then be called separately, because pushTx
 * leaves the round heights alone.
 */
#include "vmengine/evmengine/vmledger/account.h"

#include <algorithm>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/storage.h"

namespace qc::vmengine::evmengine::vmledger {


namespace {

// 10^exp for exp 1..9; 0 beyond.
int64_t pow10i(int exp) {
  // Callers pass the last digit of a height plus one, so exp reaches 10, which still fits in 64
  // bits. The 0 returned for it means that heights ending in 9 neither make nor receive a jump.
  int64_t r = 1;
  for (int i = 0; i < exp; ++i) r *= 10;
  return exp <= 9 ? r : 0;
}

}  // namespace

// --- round heights ---

std::tuple<TxHeight, VmTxPtr, Error> RoundHeightCache::GetRoundHeight(const Address&, RoundNum round, bool returnBeforeTx,
                                                                      TxHeight topHeight, const GetVmTxFn& getTx) {
  if (auto it = map_.find(round); it != map_.end()) {
    const TxHeight h = it->second;
    // At height 0 there is no record below, so the answer is a null record without an error;
    // callers that ask for the record must allow for that.
    if (!returnBeforeTx || h <= 0) return {h, nullptr, Error()};
    VmTxPtr tx = getTx(h - 1);
    if (!tx) return {h, nullptr, ErrNotFound};
    return {h, tx, Error()};
  }
  TxHeight h = topHeight;
  VmTxPtr tx = topHeight > 0 ? getTx(topHeight - 1) : nullptr;
  // Walks down until a record of an earlier round appears. With rounds 3, 5, 5, 8 at heights 0 to
  // 3 and round 5 asked, h goes 4, 3, 2, 1 and stops at record 0, giving 1. h follows the record's
  // own height because the loader may return one lower than requested, as loadClosest does across
  // gaps.
  while (tx && tx->GetBaseInfo().Round >= round) {
    h = tx->Height();
    if (h == 0) break;
    tx = getTx(h - 1);
  }
  if (tx && tx->GetBaseInfo().Round < round) {
    // A result equal to topHeight is not remembered: another record of an earlier round could
    // still be pushed and would raise it.
    if (h < topHeight) map_[round] = h;
    return {h, tx, Error()};
  }
  return {h, nullptr, ErrNotFound};
}

void RoundHeightCache::CutRoundHeight(TxHeight index, bool before) {
  // An entry equal to index survives in both directions.
  std::erase_if(map_, [&](const auto& e) { return before ? e.second < index : e.second > index; });
}

// --- jump links and proofs ---

std::pair<uint8_t, TxHeight> VmTxJumpTarget(TxHeight height) {
  if (height < 0) return {0, 0};
  // The last digit picks the jump length, and the modulo test requires the digits between it and
  // the place of D to be zero. For 2002, L is 2 and D is 1000, 2002 mod 1000 is 2, and the target
  // is 1002 with exponent 3. For 111 the remainder is 11 instead of 1, so there is no jump.
  const int L = height % 10;
  const int64_t D = pow10i(L + 1);
  if (D == 0 || height < L + D || height % D != L) return {0, 0};
  return {static_cast<uint8_t>(L + 1), static_cast<TxHeight>(height - D)};
}

std::optional<TxHeight> VmTxJumperOf(TxHeight height) {
  if (height < 0) return std::nullopt;
  const int L = height % 10;
  const int64_t D = pow10i(L + 1);
  if (D == 0 || height % D != L) return std::nullopt;
  // The inverse of VmTxJumpTarget: 1 is reached from 101 and 2 from 1002, while 11 is reached from
  // nowhere. The sum is taken in 64 bits because 2000000008 + 10^9 exceeds the height range, in
  // which case no jumper exists.
  const int64_t t = static_cast<int64_t>(height) + D;
  if (t > INT32_MAX) return std::nullopt;
  return static_cast<TxHeight>(t);
}

std::vector<TxHeight> VmTxJumpTargetsBelow(TxHeight height) {
  std::vector<TxHeight> out;
  for (int L = 0; L < static_cast<int>(MaxKeptJumpLinks); ++L) {
    const int64_t D = pow10i(L + 1);
    const int64_t top = static_cast<int64_t>(height) - 1;
    // Longer jumps start at still higher last digits, so none of them can have a candidate either.
    if (top < L) break;
    // The highest height below `height` whose jump is of this length.
    const int64_t h = top - (top - L) % D;
    // One candidate a length is enough, since the next lower one, h - D, is jumped to from h
    // itself, which lies below height. For height 105 the loop finds 100, 101 and then 2 to 8,
    // reached from 110, 201, 1002 and so on.
    auto j = VmTxJumperOf(static_cast<TxHeight>(h));
    if (j && *j >= height) out.push_back(static_cast<TxHeight>(h));
  }
  // The loop yields heights by jump length, not in ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

VmTxJumpLinkResult GenerateVmTxJumpLink(TxHeight height, TxHeight top, const GetVmTxFn& getTx) {
  VmTxChain::JumpLinkResult r = VmTxChain::GenerateObjJumpLink(height, top, getTx);
  return {r.exp, r.link, std::move(r.proof), std::move(r.err)};
}

Result<std::optional<MerkleProof>> GenerateVmTxProof(const MerkleProof* proof, const std::vector<VmTxPtr>& savedTxs,
                                                     TxHeight from, TxHeight to, const GetVmTxFn& getTx) {
  return VmTxChain::GenerateObjProof(proof, savedTxs, from, to, getTx);
}

// --- chain keeping ---

TxHeight VmAccount::getTxChainHeight() const {
  const TxHeight s = summary ? summary->Height : 0;
  if (heightChunks.GetChunkCount() == 0) return s;
  return std::max(s, heightChunks.GetTopPos() + 1);
}

std::pair<VmTxPtr, Error> VmAccount::getTx(TxHeight height, VmAccountsStorage* storage) {
  if (heightChunks.GetChunkCount() == 0) {
    // The summary carries its own record, so that one height can be answered even when no range
    // holds it.
    if (summary && summary->Tx && summary->Tx->Height() == height) return {summary->Tx, Error()};
    return {nullptr, util::cerrors::New(util::cerrors::E_InvalidHeight)};
  }
  if (height < 0 || !heightChunks.HasPos(height)) {
    if (summary && summary->Tx && summary->Tx->Height() == height) return {summary->Tx, Error()};
    return {nullptr, util::cerrors::New(util::cerrors::E_InvalidHeight)};
  }
  // Storage is consulted only when the cache lacks the height, so a null storage becomes an error
  // only at that point.
  auto [tx, err] = txCache.GetLRUCachedValue(txCacheLimit, height, false, [&](TxHeight h) {
    util::LRUcache::Fetched<VmTxPtr> f;
    if (!storage) {
      f.err = ErrStorageNil;
      return f;
    }
    auto [t, e] = storage->txStorage.Read(addr, h);
    if (e) {
      f.err = e;
      return f;
    }
    f.value = std::move(t);
    f.valid = true;
    return f;
  });
  if (err) return {nullptr, err};
  if (height + 1 == getTxChainHeight()) debugTopTx = tx;
  return {tx, Error()};
}

VmTxPtr VmAccount::getLatestTx(VmAccountsStorage* storage) {
  const TxHeight h = getTxChainHeight();
  if (h <= 0) return nullptr;
  return getTx(h - 1, storage).first;
}

VmTxPtr VmAccount::getPrevTx(const VmTxPtr& tx, VmAccountsStorage* storage) {
  if (!tx || tx->Height() <= 0) return nullptr;
  return getTx(tx->Height() - 1, storage).first;
}

GetVmTxFn VmAccount::txLoader(VmAccountsStorage* storage) {
  // The loader holds plain pointers to this account and the storage and must not outlive either.
  // Read errors reach its user as a null record.
  return [this, storage](TxHeight h) { return getTx(h, storage).first; };
}

VmTxPtr VmAccount::loadClosest(TxHeight h, VmAccountsStorage* storage) {
  if (heightChunks.GetChunkCount() == 0) return getTx(h, storage).first;
  const TxHeight p = heightChunks.GetClosestPos(h);
  if (p < 0) {
    if (summary && summary->Tx && summary->Tx->Height() <= h) return summary->Tx;
    return nullptr;
  }
  // The summary's record may lie in a gap between held ranges. With 10..20 and 30..40 held, h = 25
  // and the summary's record at 24, the closest held height is 20 but 24 is the right answer.
  if (summary && summary->Tx && summary->Tx->Height() > p && summary->Tx->Height() <= h) return summary->Tx;
  return getTx(p, storage).first;
}

VmTxPtr VmAccount::getLatestLinkedTxFromRound(RoundNum round, VmAccountsStorage* storage) {
  auto [h, tx, err] = getRoundTxHeight(round, false, storage);
  (void)tx;
  if (err) return nullptr;
  // h - 1 is the last record before the round; from there the result moves up to the end of the
  // same unbroken range. With 0..9 and 15..20 held and h = 6, it is record 9, not 20.
  const TxHeight top = heightChunks.GetTopPosInSameChunk(h - 1);
  if (top < 0) return nullptr;
  return getTx(top, storage).first;
}

Error VmAccount::pushTx(const VmTxPtr& tx, VmAccountsStorage* storage) {
  if (!tx) return Error::Text("no transaction to push");
  if (!storage) return ErrStorageNil;
  const TxHeight h = tx->Height();
  HeightChunks grown = heightChunks;
  grown.AddPosAtTop(h);
  if (Error err = storage->txStorage.WriteTxWithIndex(addr, *tx, grown)) return err;
  heightChunks = std::move(grown);
  debugTopTx = tx;
  txCache.PutValue(txCacheLimit, h, tx, true);
  return {};
}

void VmAccount::updateRoundTxHeight(const VmTxPtr& oldTop, RoundNum round, TxHeight height) {
  if (!oldTop) {
    roundHeight.UpdateRoundHeight(addr, round, height);
    return;
  }
  // Rounds skipped since the old top all start at the new height: an old top of round 5 and a new
  // record of round 8 at height 12 set rounds 6, 7 and 8 to 12. A record of the same round as the
  // old top changes nothing, since that round's start is already fixed. The r != 0 test ends the
  // loop should the counter wrap.
  for (RoundNum r = oldTop->GetBaseInfo().Round + 1; r <= round && r != 0; ++r) roundHeight.UpdateRoundHeight(addr, r, height);
}

Error VmAccount::rewindTxChain(TxHeight index, VmAccountsStorage* storage,
                               const std::function<void(const Address&, const VmTxPtr&)>& callback) {
  TxHeight h = getTxChainHeight();
  if (index >= h || index < 0) return ErrInvalidIndex;
  if (!storage) return ErrStorageNil;
  std::vector<TxHeight> removed;
  std::vector<VmTxPtr> seen;
  VmTxPtr tx = getLatestTx(storage);
  // Collects records from the top down to index: with chain height 10 and index 7 these are 9, 8
  // and 7.
  while (index < h && tx) {
    seen.push_back(tx);
    --h;
    removed.push_back(h);
    tx = getPrevTx(tx, storage);
  }
  HeightChunks cut = heightChunks;
  cut.CutTopFromPos(index);
  // The callback sees each record top down before the batch deletes them.
  if (callback)
    for (const auto& t : seen) callback(addr, t);
  if (Error err = storage->txStorage.DelTxsWithIndex(addr, removed, cut)) return err;
  for (TxHeight r : removed) txCache.DelValue(r);
  heightChunks = std::move(cut);
  // Also drops entries equal to index. They are right for the shortened chain, but a new record
  // pushed at index with an earlier round would make them wrong, the same reason GetRoundHeight
  // does not remember its topHeight.
  roundHeight.CutRoundHeight(index - 1, false);
  if (debugTopTx && debugTopTx->Height() >= index) debugTopTx = nullptr;
  return {};
}

Error VmAccount::cutBottomHeightChunk(TxHeight height, VmAccountsStorage* storage, bool deleteTxs) {
  if (!storage) return ErrStorageNil;
  // Keep the links of dropped records that a jump at or above `height`
  // reaches; drop kept links nobody at or above `height` needs any more.
  std::map<TxHeight, Digest> keep;
  for (const auto& [h, d] : jumpLinks) {
    auto j = VmTxJumperOf(h);
    // For a cut at 105 the kept link of 2 stays because 1002 will need it, while that of 90 goes
    // because its jumper 100 is already below the cut.
    if (j && *j >= height) keep[h] = d;
  }
  for (const auto& c : heightChunks.Chunks()) {
    for (TxHeight h = c.Bottom; h <= c.Top && h < height; ++h) {
      auto j = VmTxJumperOf(h);
      if (!j || *j < height) continue;
      // The record above, when cached, names this one's link: no hashing.
      VmTxPtr above;
      // The fetch function returns nothing valid, so this asks the cache alone and never causes a
      // table read.
      if (heightChunks.HasPos(h + 1))
        above = txCache.GetLRUCachedValue(txCacheLimit, h + 1, false, [](TxHeight) { return util::LRUcache::Fetched<VmTxPtr>(); }).first;
      if (above && above->Height() == h + 1) {
        keep[h] = above->GetBaseInfo().PrevLink;
        continue;
      }
      auto [tx, err] = getTx(h, storage);
      // Giving up here is harmless to the account, as neither the ranges nor the kept links have
      // been changed yet.
      if (err) return err;
      keep[h] = vmtypes::CalculateVmTxLinkHash(tx);
    }
  }
  std::vector<TxHeight> dropped;
  if (deleteTxs)
    for (const auto& c : heightChunks.Chunks())
      for (TxHeight h = c.Bottom; h <= c.Top && h < height; ++h) dropped.push_back(h);
  HeightChunks cut = heightChunks;
  cut.CutBottomBeforePos(height);
  if (Error err = storage->txStorage.CutTxsWithIndexAndJumpLinks(addr, dropped, cut, keep)) return err;
  heightChunks = std::move(cut);
  jumpLinks = std::move(keep);
  txCache.DelValuesIf([&](const TxHeight& h, const VmTxPtr&) { return h < height; });
  return {};
}

std::map<TxHeight, Digest> VmAccount::jumpLinksBelow(TxHeight height, VmAccountsStorage* storage) {
  std::map<TxHeight, Digest> out;
  for (TxHeight h : VmTxJumpTargetsBelow(height)) {
    // A kept link is preferred because it saves reading and hashing the record.
    if (auto it = jumpLinks.find(h); it != jumpLinks.end()) {
      out[h] = it->second;
    } else if (VmTxPtr t = getTx(h, storage).first) {
      out[h] = vmtypes::CalculateVmTxLinkHash(t);
    }
  }
  return out;
}

Error VmAccount::cutTopHeightChunk(TxHeight height, VmAccountsStorage* storage) {
  if (!storage) return ErrStorageNil;
  HeightChunks cut = heightChunks;
  cut.CutTopFromPos(height);
  // Writes the index alone: unlike rewindTxChain, this leaves the records above the cut in the
  // table.
  if (Error err = storage->txStorage.WriteTxIndex(addr, cut)) return err;
  heightChunks = std::move(cut);
  txCache.DelValuesIf([&](const TxHeight& h, const VmTxPtr&) { return h >= height; });
  return {};
}

Error VmAccount::insertToHeightChunk(TxHeight height, VmAccountsStorage* storage) {
  if (!storage) return ErrStorageNil;
  HeightChunks grown = heightChunks;
  // Marks the height as held without storing a record, so the record has to reach the table by
  // another way for getTx to read it.
  grown.InsertPos(height);
  if (Error err = storage->txStorage.WriteTxIndex(addr, grown)) return err;
  heightChunks = std::move(grown);
  return {};
}

VmTxPtr VmAccount::readBottommostTx(VmAccountsStorage* storage) {
  if (heightChunks.GetChunkCount() == 0) return nullptr;
  const TxHeight first = heightChunks.GetBottomPos();
  for (TxHeight h = first; h >= 0; h = heightChunks.GetNextPos(h)) {
    auto [tx, err] = getTx(h, storage);
    if (!err && tx) {
      // Heights below the first readable record are dropped from the index so the next call starts
      // there. If that fails, the index stays as it was and the record is still returned.
      if (h != first) (void)cutBottomHeightChunk(h, storage);
      return tx;
    }
  }
  return nullptr;
}

std::tuple<TxHeight, VmTxPtr, Error> VmAccount::getRoundTxHeight(RoundNum round, bool returnBeforeTx,
                                                                 VmAccountsStorage* storage) {
  return roundHeight.GetRoundHeight(addr, round, returnBeforeTx, getTxChainHeight(),
                                    [&](TxHeight h) { return loadClosest(h, storage); });
}

VmTxPtr VmAccount::findTxAtRound(RoundNum round, VmAccountsStorage* storage) {
  auto [h, tx, err] = getRoundTxHeight(round, true, storage);
  (void)h;
  if (!err) return tx;
  // Returns the newest record before the round, not one of the round itself. When the lookup
  // fails, this steps down one height at a time and ends at the first height that cannot be read.
  for (VmTxPtr t = getLatestTx(storage); t; t = getPrevTx(t, storage))
    if (t->GetBaseInfo().Round < round) return t;
  return nullptr;
}

Result<std::optional<JumpLinkProof>> VmAccount::setupTxJumpLink(VmTxData& tx, VmAccountsStorage* storage) {
  vmtypes::VmTxBase& base = tx.GetBaseInfo();
  const TxHeight height = tx.Height();
  auto [dist, target] = VmTxJumpTarget(height);
  if (dist == 0) {
    base.JumpDist = 0;
    // Clears whatever the record carried before, so that no stale link remains at a height that
    // makes no jump.
    base.JumpLink.reset();
    return std::optional<JumpLinkProof>();
  }
  std::optional<Digest> link;
  auto [t, err] = getTx(target, storage);
  // The held record comes first, ahead of the kept link, because a proof can only be built when
  // the target record is at hand.
  if (!err && t) {
    link = vmtypes::CalculateVmTxLinkHash(t);
  } else if (auto it = jumpLinks.find(target); it != jumpLinks.end()) {
    link = it->second;
  } else {
    return ErrJumpTargetMissing;
  }
  std::optional<JumpLinkProof> proof;
  if (!err && t) {
    TxHeight top = 0;
    if (heightChunks.GetChunkCount() > 0)
      top = heightChunks.GetClosestPos(height - 1);
    else if (summary)
      top = summary->Height - 1;
    VmTxJumpLinkResult r = GenerateVmTxJumpLink(height, top, txLoader(storage));
    // The proof is optional: if the walk fails or arrives at another link, the record still gets
    // its link and the caller gets no proof.
    if (!r.err && r.link && *r.link == *link) proof = std::move(r.proof);
  }
  base.JumpDist = dist;
  base.JumpLink = *link;
  return proof;
}

Result<std::optional<MerkleProof>> VmAccount::generateTxProof(const MerkleProof* proof, const std::vector<VmTxPtr>& savedTxs,
                                                              TxHeight from, TxHeight to, VmAccountsStorage* storage) {
  return GenerateVmTxProof(proof, savedTxs, from, to, txLoader(storage));
}

// --- alive flags ---

bool VmAccount::af_isAliveAtPos(const AliveFlags& flags, RoundNum pos) {
  // pos is one below the round being asked about: isAliveAtRound(8) looks at the event in effect
  // at 7, so a flag switched on at 8 counts from round 9.
  return afev_isAlive(*flags.GetEventAtPos(pos, true).second);
}

bool VmAccount::isAliveAt(RoundNum round, VmAccountsStorage* storage) {
  if (!isAliveAtRound(round)) return false;
  // Without a summary the flag is not enough: the round must also resolve to a height, and the
  // walk grants that only on finding a record of an earlier round.
  if (summary) return true;
  auto [h, tx, err] = getRoundTxHeight(round, false, storage);
  (void)h, (void)tx;
  return !err;
}

}  // namespace qc::vmengine::evmengine::vmledger

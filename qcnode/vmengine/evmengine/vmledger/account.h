// A VM account: a contract account's chain of VM transactions (heights 0, 1,
// 2, ..., each linked to the one below by PrevLink and at some heights to an
// older one by a jump link), its on/off alive flags by round, and an optional
// summary that stands in for the pruned bottom of the chain.
//
// Chain keeping: the held heights are ranges (heightChunks) whose records sit
// in the transaction table; at most five records stay cached. The chain
// height is the larger of the summary's Height and the last range's Top + 1.
// A record and the height index that names it are written in one batch.
//
// Jump links depend on the height alone: height t with L = t mod 10 and
// D = 10^(L+1) jumps back to t - D when t >= L + D and t mod D = L (10, 20,
// 90, 100 back 10; 101 back 100; 1002 back 1000; none for 1..9, 11, 12). The
// link is the link hash of the record at t - D. Pruning keeps the link
// hashes of pruned records that later jump links will reach (jumpLinks,
// stored with the height index), and an accounts diff that sets a summary
// carries the ones below it (at most one a jump length, nine in all); a
// target that is neither held nor kept is the error ErrJumpTargetMissing,
// which sends the runner to sync instead of letting it build a record other
// runners would hash differently.
//
// Round heights: roundHeight maps a round R to the number of records whose
// Round is below R, filled by pushes and walks and never stored.
//
// Values over the chain (link hash at a round, the leaf of the accounts
// snapshot; balances, state hash, code, summaries) are in accounthash.cpp.
// Alive rule: alive at round R when the event in effect at R - 1 is on.
//
// No locks: an account is used on the VM engine's processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "types/assets/merkle.h"
#include "util/chunklist/heightchunks.h"
#include "types/HSMT/hsmt.h"
#include "util/LRUcache/LRUcache.h"
#include "util/onofflist/onofflist.h"
#include "vmengine/evmengine/vmledger/summary.h"

namespace qc::vmengine::evmengine::vmledger {

using types::MerkleProof;
using util::chunklist::HeightChunks;
using types::HSMT::JumpLinkProof;

class VmAccountsStorage;

struct onOffTraits {
  static const util::onofflist::Event<RoundNum, uint8_t>& InitialEvent() {
    static const util::onofflist::Event<RoundNum, uint8_t> e{};
    return e;
  }
  static constexpr int EventSize() { return 5; }
};
using AliveFlags = util::onofflist::OnOffList<RoundNum, uint8_t, onOffTraits>;
using AliveEvent = AliveFlags::EventT;

inline constexpr int64_t VmTxCacheLimit = 5;

inline const Error ErrStorageNil = Error::Text("storage is nil");
inline const Error ErrNotFound = Error::Text("not found");
inline const Error ErrInvalidIndex = Error::Text("invalid index");
inline const Error ErrJumpTargetMissing = Error::Text("jump link target is missing");

using GetVmTxFn = std::function<VmTxPtr(TxHeight)>;

class RoundHeightCache {
 public:
  // (height at the start of round, the record below it when asked, error).
  std::tuple<TxHeight, VmTxPtr, Error> GetRoundHeight(const Address& addr, RoundNum round, bool returnBeforeTx,
                                                      TxHeight topHeight, const GetVmTxFn& getTx);
  void UpdateRoundHeight(const Address& addr, RoundNum round, TxHeight height) { (void)addr, map_[round] = height; }
  // before: drop entries below index; else entries above index.
  void CutRoundHeight(TxHeight index, bool before);
  void ClearRoundHeight() { map_.clear(); }
  const std::map<RoundNum, TxHeight>& Map() const { return map_; }

 private:
  std::map<RoundNum, TxHeight> map_;
};

// Traits that let the jump-link and chain-proof functions walk VM chains.
struct vmTxTraits {
  static bool IsNil(const VmTxPtr& tx) { return tx == nullptr; }
  static TxHeight GetIndex(const VmTxPtr& tx) { return tx->Height(); }
  static Digest GetIndexHash(const VmTxPtr& tx) { return types::GetDigest(tx->Height()); }
  static const Digest& GetPrevLink(const VmTxPtr& tx) { return tx->GetBaseInfo().PrevLink; }
  static TxHeight GetPrevIndex(const VmTxPtr& tx) { return tx->Height() - 1; }
  static const Digest* GetJumpLink(const VmTxPtr& tx) { return tx->GetBaseInfo().GetJumpLink(); }
  static uint8_t GetJumpDist(const VmTxPtr& tx) { return tx->GetBaseInfo().JumpDist; }
  static Digest CalculateObjHash(const VmTxPtr& tx) { return vmtypes::CalculateSignedVmTxHash(*tx, false); }
};
using VmTxChain = types::HSMT::Chain<VmTxPtr, TxHeight, vmTxTraits>;

// The jump a record at `height` makes by the height rule: (exponent, target
// height); exponent 0 when it makes none.
std::pair<uint8_t, TxHeight> VmTxJumpTarget(TxHeight height);
// Whether some later height jumps back to `height`; its jumper's height.
std::optional<TxHeight> VmTxJumperOf(TxHeight height);
// The heights below `height` that a jump from `height` or above reaches,
// ascending: at most one a jump length (MaxKeptJumpLinks).
std::vector<TxHeight> VmTxJumpTargetsBelow(TxHeight height);
inline constexpr size_t MaxKeptJumpLinks = 9;

struct VmTxJumpLinkResult {
  uint8_t dist = 0;
  std::optional<Digest> link;
  std::optional<JumpLinkProof> proof;
  Error err;
};
VmTxJumpLinkResult GenerateVmTxJumpLink(TxHeight height, TxHeight top, const GetVmTxFn& getTx);
Result<std::optional<MerkleProof>> GenerateVmTxProof(const MerkleProof* proof, const std::vector<VmTxPtr>& savedTxs,
                                                     TxHeight from, TxHeight to, const GetVmTxFn& getTx);

struct ContractCode {
  BinData SysType;
  BinData BakedCode;
};

// Tells whether the contract state with that hash is present locally.
using CheckStateExistFn = std::function<bool(const Address&, TxHeight, const Digest&)>;

class VmAccount {
 public:
  explicit VmAccount(const Address& a = Address{}) : addr(a) {}
  VmAccount(const VmAccount&) = delete;
  VmAccount& operator=(const VmAccount&) = delete;

  const Address& Addr() const { return addr; }

  // --- chain keeping ---
  TxHeight getTxChainHeight() const;
  std::pair<VmTxPtr, Error> getTx(TxHeight height, VmAccountsStorage* storage);
  VmTxPtr getLatestTx(VmAccountsStorage* storage);
  VmTxPtr getPrevTx(const VmTxPtr& tx, VmAccountsStorage* storage);
  VmTxPtr getLatestLinkedTxFromRound(RoundNum round, VmAccountsStorage* storage);
  // Stores the record and the grown index in one batch, then caches it. On
  // failure nothing changes.
  Error pushTx(const VmTxPtr& tx, VmAccountsStorage* storage);
  // Removes the records at index and above, top down; the callback sees each
  // before it goes. The records and the cut index go in one batch.
  Error rewindTxChain(TxHeight index, VmAccountsStorage* storage,
                      const std::function<void(const Address&, const VmTxPtr&)>& callback);
  // Drops held heights below `height`, first keeping the link hashes of the
  // dropped records that later jump links reach. Returns the write error.
  // With deleteTxs the dropped records are deleted in the same batch.
  Error cutBottomHeightChunk(TxHeight height, VmAccountsStorage* storage, bool deleteTxs = false);
  // The link hashes of the heights below `height` that a jump from `height`
  // or above reaches, from the kept links or the held records; a height the
  // account has neither for is left out.
  std::map<TxHeight, Digest> jumpLinksBelow(TxHeight height, VmAccountsStorage* storage);
  Error cutTopHeightChunk(TxHeight height, VmAccountsStorage* storage);
  Error insertToHeightChunk(TxHeight height, VmAccountsStorage* storage);
  VmTxPtr readBottommostTx(VmAccountsStorage* storage);
  std::tuple<TxHeight, VmTxPtr, Error> getRoundTxHeight(RoundNum round, bool returnBeforeTx, VmAccountsStorage* storage);
  void updateRoundTxHeight(const VmTxPtr& oldTop, RoundNum round, TxHeight height);
  VmTxPtr findTxAtRound(RoundNum round, VmAccountsStorage* storage);
  // Sets the record's jump distance and link by the height rule (before it is
  // pushed); the proof when the records between could be read.
  // ErrJumpTargetMissing when the target is neither held nor kept.
  Result<std::optional<JumpLinkProof>> setupTxJumpLink(VmTxData& tx, VmAccountsStorage* storage);
  Result<std::optional<MerkleProof>> generateTxProof(const MerkleProof* proof, const std::vector<VmTxPtr>& savedTxs,
                                                     TxHeight from, TxHeight to, VmAccountsStorage* storage);
  GetVmTxFn txLoader(VmAccountsStorage* storage);

  // --- alive flags ---
  static bool af_isAliveAtPos(const AliveFlags& flags, RoundNum pos);
  static bool afev_isAlive(const AliveEvent& ev) { return ev.On != 0; }
  bool isAliveAtRound(RoundNum round) const { return af_isAliveAtPos(aliveFlags, round - 1); }
  bool isAliveAt(RoundNum round, VmAccountsStorage* storage);
  bool isCountedAliveAtEnd() const { return afev_isAlive(*aliveFlags.GetLatestEvent(true).second); }

  // --- hashes, balances, summaries ---
  Digest calculateLinkHash(RoundNum round, VmAccountsStorage* storage);
  Result<MerkleProof> generateProofFromTxChainHash(MerkleProof proof, RoundNum round, VmAccountsStorage* storage);
  Digest getTxChainHash(RoundNum round, VmAccountsStorage* storage);
  Digest calculateAliveflagHash(RoundNum round) const;
  Digest calculateSummaryHash(RoundNum round) const;
  int32_t calculateProcessedTxCount(RoundNum from, RoundNum to, VmAccountsStorage* storage);
  bool hasActivityBetweenRounds(RoundNum baseRound, RoundNum round, VmAccountsStorage* storage);
  Currency getBalanceFrom(const VmTxPtr& tx, VmAccountsStorage* storage);
  Currency getLatestBalance(VmAccountsStorage* storage);
  Currency getBalance(RoundNum round, VmAccountsStorage* storage);
  Result<Digest> getVMStateHash(RoundNum round, VmAccountsStorage* storage);
  Result<ContractCode> getContractCode(RoundNum round, VmAccountsStorage* storage);
  // --- token balances (tokens.cpp) ---
  using TokenBalanceFn = std::function<bool(const types::TokenID&, const Currency&)>;
  // The value in the newest readable record that lists the token, else the
  // summary's, else zero.
  Currency getLatestTokenBalance(const types::TokenID& tokenID, VmAccountsStorage* storage);
  // The latest record's list (the summary's when no record is held).
  void enumLatestTokenBalances(VmAccountsStorage* storage, const TokenBalanceFn& cb);
  void enumTokenBalancesFromSummary(RoundNum round, const TokenBalanceFn& cb) const;
  // Each token with its value from the newest record before the round that
  // lists it (the summary is not included).
  std::map<types::TokenID, Currency> getTokenList(RoundNum round, VmAccountsStorage* storage);
  // The positive balances of getTokenList, with the summary's (when not newer
  // than the round) for tokens no record lists, ascending by token id.
  types::TokenValues getOrderedTokenList(RoundNum round, VmAccountsStorage* storage);
  bool isCreatedToken(const types::TokenID& tokenID, VmAccountsStorage* storage);

  // Takes a summary (none drops it); refuses an older one ("vmSummary is too
  // old") and one of the same round with another TxLink ("conflicting
  // vmSummary").
  Error restoreSummaryInfo(VmSummaryPtr s);
  std::pair<TxHeight, std::optional<Digest>> searchContractLatestExistingStateDataKey(VmAccountsStorage* storage,
                                                                                      const CheckStateExistFn& checkExist);
  struct MissingStateSearch {
    TxHeight heightLatestExist = -1;
    TxHeight heightFrom = -1;
    std::optional<Digest> hashExist;
    std::optional<Digest> hashFrom;
  };
  MissingStateSearch searchContractFirstMissingStateDataKey(VmAccountsStorage* storage, const CheckStateExistFn& checkExist);

  Address addr;
  AliveFlags aliveFlags;
  VmTxPtr debugTopTx;
  util::LRUcache::Cache<TxHeight, VmTxPtr> txCache;
  // Records the cache keeps; raised for a step that walks the chain several
  // times (pruning), then put back.
  int64_t txCacheLimit = VmTxCacheLimit;
  HeightChunks heightChunks;
  VmSummaryPtr summary;
  Digest summaryHash{};
  RoundHeightCache roundHeight;
  // Link hashes of pruned records that later jump links reach, by height.
  std::map<TxHeight, Digest> jumpLinks;

 private:
  // The record at the highest held height at or below h.
  VmTxPtr loadClosest(TxHeight h, VmAccountsStorage* storage);
};

using VmAccountPtr = std::shared_ptr<VmAccount>;

Digest CalculateAliveFlagHash(const AliveEvent& ev);
// A new summary of the account as of `round`; ErrSummaryWithoutTx when the
// record below the round cannot be found (a summary without its record would
// not read back).
Result<VmSummaryPtr> makeVmSummaryInfo(VmAccount& a, RoundNum round, RoundNum setRound, const Digest& prevHash,
                                       VmAccountsStorage* storage);
// Makes and installs the summary for `round` (none when the account's is
// newer; the same one when it is of that round).
Result<VmSummaryPtr> prepareSummaryInfo(VmAccount& a, RoundNum round, RoundNum setRound, VmAccountsStorage* storage);
std::pair<VmTxPtr, std::optional<Digest>> searchContractStateDataKeyTxFromHeight(VmAccount& a, TxHeight height,
                                                                                 VmAccountsStorage* storage);

}  // namespace qc::vmengine::evmengine::vmledger

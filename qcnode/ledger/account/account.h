// Account: one account of a shard ledger: its address, alive flags,
// transaction chain (heights held as ranges, transactions in the
// transaction table, an LRU cache of recent ones), the summary that stands
// in for the pruned bottom of the chain, its guests, the per-user cache of
// the newest keys, representative and grant, and the round-to-height index.
//
// The state of an account at round r is the state before round r starts: it
// is read from the newest transaction of an earlier round ("the transaction
// at r"), or from the summary when the walk leaves the kept chain. The
// summary "applies at r" when the account has one and r >= its Round.
//
// Every change of the height chunks is followed by writing the height index
// (TxStorage::WriteTxIndex). pushTx and rewindTxChain keep the index and the
// table consistent: a failed index write restores the chunks exactly as they
// were, and a rewind deletes and reports every held height it cuts, across
// gaps.
//
// Accounts are owned by the accounts container (shared pointers in its
// cache) and used only on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/account_summary.h"
#include "ledger/account/chainwalkmemo.h"
#include "ledger/account/expressindex.h"
#include "ledger/account/guesthistory.h"
#include "ledger/roundheightcache/roundheightcache.h"
#include "ledger/store/storageset.h"
#include "types/tx/tx.h"
#include "types/HSMT/hsmt.h"
#include "util/LRUcache/LRUcache.h"
#include "util/chunklist/heightchunks.h"

namespace qc::ledger::account {

using types::Address;
using types::RoundNum;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

inline constexpr int64_t MIN_ACCOUNTTX_CACHE_LIMIT = 12;
inline constexpr int64_t ACCOUNT_CACHE_LIMIT = 1000;
inline constexpr RoundNum LatestRound = 0xFFFFFFFFu;

inline constexpr int IndexOfTxChainHashFromAddressHash = 1;
inline constexpr int IndexOfTxLinkFromStoredDataHashInSummary = 0;
inline constexpr int IndexOfTxChainHashFromStoredDataHashInSummary = 4;

using Grant = uint32_t;

// Enter / leave / stay classes of an account between two rounds.
inline constexpr int AFC_Stay = 0;
inline constexpr int AFC_Enter = 1;
inline constexpr int AFC_Leave = 2;
inline constexpr int AFC_Off = 3;

struct userAccountCache {
  struct Pkey {
    std::optional<types::FlexPublicKey> key;
    ShortDigest keyBindHash{};
    RoundNum round = 0;
    TxHeight pos = 0;
  } cachedPkey;
  struct Vpkey {
    std::optional<types::VPublicKey> key;
    RoundNum round = 0;
    TxHeight pos = 0;
  } cachedVpkey;
  struct Repr {
    std::optional<Address> addr;
    RoundNum round = 0;
    TxHeight pos = 0;
  } cachedRepr;
  struct GrantCache {
    RoundNum baseRound = 1;
    TxHeight baseHeight = 0;
    Grant baseGrant = 0;
    // The grant left at round availableRound after the transaction at
    // availableHeight (availableRound 0: not known).
    TxHeight availableHeight = 0;
    Grant availableGrant = 0;
    RoundNum availableRound = 0;
  } cachedGrant;
  void clearGrant() { cachedGrant = GrantCache{}; }
};

struct RoundGrant {
  types::TxRoundNum round = 0;
  TxHeight roundHeightBottom = 0;
  TxHeight roundHeightTop = 0;
  Grant grant = 0;
};

// The grant a transaction of the kind costs; none for the kinds whose
// application and creation do not check the grant (contract kinds cost 0).
std::optional<Grant> GrantCostOfKind(types::TxType t);
Grant GrantCostOf(const TxData& tx);

// Whether tx's jump link is backed by the proof (true for a transaction
// without a jump link).
bool VerifyTxJumpLink(const TxPtr& tx, const types::HSMT::JumpLinkProof* proof);
// The path from the link hash of the transaction at `from` to the link hash
// of the one at `to` over any chain of account transactions (the account's
// own or a held chain), appended to a copy of *proof when given; none when
// from == to. getTx answers none for a height it does not hold; the saved
// transactions stand in for those.
Result<std::optional<MerkleProof>> generateChainTxProof(const MerkleProof* proof, const std::vector<TxPtr>& savedTxs,
                                                        TxHeight from, TxHeight to,
                                                        const std::function<TxPtr(TxHeight)>& getTx);

// Which of the summary walks' values (txcarries flags) a transaction of
// the owner's chain may carry.
uint16_t TxCarriesOf(const Address& owner, const TxData& tx);

class Account;
using AccountPtr = std::shared_ptr<Account>;

// An account's leaf hash recomputed with its four parts kept, for the lines
// that show which part two tries disagree on: h = S(S(h0, S(S(afH, gH), siH)),
// txH), h0 the address padded to 32 bytes, S BLAKE2b-256 of 64 bytes.
struct DebugHash {
  Address addr{};
  Digest h{};
  Digest txH{};
  Digest afH{};
  Digest gH{};
  Digest siH{};
};

class Account {
 public:
  Account() = default;
  explicit Account(const Address& addr);

  const Address& Addr() const { return addr; }
  uint8_t Class() const { return addr[23]; }
  bool IsUser() const { return userCache != nullptr; }

  // ---- chain ----
  TxHeight getTxChainHeight() const;
  TxHeight getNextHeight(store::AccountsStorage& st);
  RoundNum getLatestRoundOfActivity(store::AccountsStorage& st);
  Error pushTx(const TxPtr& tx, store::AccountsStorage& st);
  Result<TxPtr> getTx(TxHeight height, store::AccountsStorage& st);
  TxPtr getLatestTx(store::AccountsStorage& st);
  TxPtr getPrevTx(const TxPtr& tx, store::AccountsStorage& st);
  // The express transfers met walking the chain down from its newest
  // transaction while the transactions are of `round` or later, newest
  // first; the walk ends at a gap or a transaction that cannot be read, as
  // getLatestTx and getPrevTx end it. Inside the express index's stretch
  // only the express transfers are read.
  std::vector<TxPtr> expressTxsDownToRound(RoundNum round, store::AccountsStorage& st);
  // Walks through the kind index (chainWalks.kinds). The height a walk
  // down from h reads next: h itself where the index does not cover it,
  // else the highest height at or below h whose transaction may carry one
  // of `carries` (txcarries flags) or is of a round before minRound, or the
  // one just below the index's stretch when there is none.
  TxHeight heightToRead(TxHeight h, uint16_t carries, RoundNum minRound = 0);
  // getPrevTx, past the transactions the index knows to carry none of
  // `carries` and to be of minRound or later: a walk whose step reads only
  // those values and stops at a transaction of a round before minRound
  // answers through it as through getPrevTx.
  TxPtr prevTxFor(const TxPtr& tx, uint16_t carries, RoundNum minRound, store::AccountsStorage& st);
  // Whether the transaction at h may carry one of `carries`: true unless
  // the index knows it does not.
  bool mayCarry(TxHeight h, uint16_t carries);
  // The index's record of h; none where it does not cover h.
  const TxKindRecord* kindRecordAt(TxHeight h);
  std::tuple<TxHeight, TxPtr, Error> getRoundTxHeight(RoundNum round, bool returnBeforeTx, store::AccountsStorage& st);
  // The newest transaction of a round before `round` (none when there is none).
  TxPtr txAtRound(RoundNum round, store::AccountsStorage& st);
  // getTx without its error (none when not held or unreadable).
  TxPtr txAtHeight(TxHeight height, store::AccountsStorage& st);
  TxPtr getLatestLinkedTxFromRound(RoundNum round, store::AccountsStorage& st);
  void cutBottomHeightChunk(TxHeight height, store::AccountsStorage& st);
  void cutTopHeightChunk(TxHeight height, store::AccountsStorage& st);
  void insertToHeightChunk(TxHeight height, store::AccountsStorage& st);
  TxPtr readBottommostTx(store::AccountsStorage& st);
  Error rewindTxChain(TxHeight index, store::AccountsStorage& st,
                      const std::function<void(const Address&, const TxPtr&)>& onRemoved);
  Result<std::optional<types::HSMT::JumpLinkProof>> setupTxJumpLink(TxData& tx, store::AccountsStorage& st);
  Result<std::optional<MerkleProof>> generateTxProof(const MerkleProof* proof, const std::vector<TxPtr>& savedTxs,
                                                     TxHeight from, TxHeight to, store::AccountsStorage& st);
  // The newest transaction that refers to the sender's transaction at
  // senderHeight with the link (an activation of it, or an express transfer
  // spent from it), met walking the chain down from its newest transaction
  // while the transactions are of confirmedRound or later, across gaps; the
  // walk ends at a transaction that cannot be read. Inside the express
  // index's stretch only the transactions that refer to that height are read.
  TxPtr searchFollowTx(const Address& sender, TxHeight senderHeight, const ShortDigest& txLink, RoundNum confirmedRound,
                       store::AccountsStorage& st);
  void setGenesisAccount(const Address& address, const types::TxGenesisAccount& tx);
  std::pair<TxPtr, std::optional<Digest>> searchContractStateDataKeyTxFromHeight(TxHeight height,
                                                                                 store::AccountsStorage& st);
  using CheckExistFn = std::function<bool(const Address&, TxHeight, const Digest&)>;
  std::pair<TxHeight, std::optional<Digest>> searchContractLatestExistingStateDataKey(store::AccountsStorage& st,
                                                                                      const CheckExistFn& checkExist);
  std::tuple<TxHeight, TxHeight, std::optional<Digest>, std::optional<Digest>> searchContractFirstMissingStateDataKey(
      store::AccountsStorage& st, const CheckExistFn& checkExist);
  Error restoreSummaryInfo(const std::shared_ptr<SummaryInfo>& s);
  void updateRoundTxHeight(RoundNum round, TxHeight height) { roundHeight.Update(round, height); }
  void delTxCache(TxHeight height) { txCache.DelValue(height); }
  void pruneTxCache(RoundNum pruneRound);
  int64_t calculateTxCacheSize(RoundNum topRound, RoundNum bottomRound, store::AccountsStorage& st);
  // The summary applies at round r.
  bool summaryApplies(RoundNum r) const { return summary && r >= summary->Round; }

  // ---- state at a round ----
  std::tuple<std::optional<types::FlexPublicKey>, ShortDigest, TxPtr, RoundNum> getPublicKeyRaw(
      RoundNum round, store::AccountsStorage& st);
  std::tuple<std::optional<types::FlexPublicKey>, TxPtr, ShortDigest> getPublicKeyInfo(RoundNum round,
                                                                                       store::AccountsStorage& st);
  void updateCachedKey(const types::FlexPublicKey& key, const ShortDigest& kbh, RoundNum round, TxHeight pos);
  void updateCachedVKey(const types::VPublicKey& key, RoundNum round, TxHeight pos);
  void updateCachedRepr(const Address& addr, RoundNum round, TxHeight pos);
  void rewindCachedKeys(TxHeight pos);
  std::tuple<types::VPublicKey, TxPtr, RoundNum> getValidatePublicKeyRaw(RoundNum round, store::AccountsStorage& st);
  std::pair<types::VPublicKey, TxPtr> getValidatePublicKey(RoundNum round, store::AccountsStorage& st);
  std::tuple<Address, TxPtr, RoundNum> getTargetRepresentativeWithTxRaw(RoundNum round, store::AccountsStorage& st);
  std::pair<Address, TxPtr> getTargetRepresentativeWithTx(RoundNum round, store::AccountsStorage& st);
  std::pair<Grant, Grant> getGrant(RoundNum round, store::AccountsStorage& st);
  std::pair<Grant, Grant> getGrantCache(RoundNum round, bool useCache, store::AccountsStorage& st);
  std::vector<RoundGrant> getUsedGrant(RoundNum round, const TxPtr& from, TxHeight baseHeight,
                                       store::AccountsStorage& st);
  std::pair<TxHeight, TxPtr> getStoredDataHeight(RoundNum round, store::AccountsStorage& st);
  Currency getLatestBalance(store::AccountsStorage& st);
  Currency getBalance(RoundNum round, store::AccountsStorage& st);
  Currency getBalanceAtHeight(TxHeight height, store::AccountsStorage& st);
  std::pair<Currency, int16_t> getSumBalance(RoundNum round, RoundNum pivotRound, store::AccountsStorage& st);
  // The sum of getBalance(r) for r in (lo, hi], one look-up per transaction
  // round rather than per round.
  Currency sumBalancesBetween(RoundNum lo, RoundNum hi, store::AccountsStorage& st);
  Currency getLatestLockBalance(const Address* vmeId, store::AccountsStorage& st);
  Currency getLockBalance(const Address* vmeId, RoundNum round, store::AccountsStorage& st);
  Currency getLockBalanceFromSummary(const Address* vmeId, RoundNum round) const;
  std::pair<TxPtr, Digest> getLatestAssetHash(store::AccountsStorage& st);
  Digest getAssetHash(RoundNum round, store::AccountsStorage& st);
  TxHeight calculateProcessedTxCount(RoundNum from, RoundNum to, store::AccountsStorage& st);
  Currency calculateNetShardBalanceChange(RoundNum base, RoundNum current, store::AccountsStorage& st, int splitPos);

  // ---- alive flags ----
  bool isAlive(RoundNum r) const { return af_isAliveAtPos(aliveFlags, r - 1); }
  bool isExistedBefore(RoundNum r) const { return isAlive(r); }
  bool isAliveAt(RoundNum r) const { return isAlive(r); }
  bool isCountedAliveAtEnd() const { return afev_isAlive(aliveFlags.GetLatestV()); }
  bool isImmigrating() const { return aliveFlags.GetLatestEvent(true).second->On == AF_immigrating; }
  bool isAwakeAt(RoundNum r) const;
  std::optional<RoundNum> hasAccountAtRound(RoundNum r) const;
  bool isAliveAtLeastOnceBetween(RoundNum from, RoundNum to) const;

  // ---- token lists ----
  std::map<TokenID, Currency> getTokenList(RoundNum round, store::AccountsStorage& st);
  std::map<TokenID, Currency> getTokenListAtHeight(TxHeight height, store::AccountsStorage& st);
  types::TokenValues getOrderedTokenList(RoundNum round, store::AccountsStorage& st);
  bool isCreatedToken(const TokenID& id, store::AccountsStorage& st);
  Digest getTokenHashFrom(const TxPtr& tx, store::AccountsStorage& st);
  Digest getTokenHash(RoundNum round, store::AccountsStorage& st);
  Digest getLatestTokenHash(store::AccountsStorage& st);
  bool isReliableNodeAtRound(const TokenID* reliableToken, RoundNum round, store::AccountsStorage& st);

  // ---- stored data ----
  Digest getStoredDataHashFrom(const TxPtr& tx, store::AccountsStorage& st);
  Digest getStoredDataHash(RoundNum round, store::AccountsStorage& st);
  Digest getLatestStoredDataHash(store::AccountsStorage& st);

  // ---- guests ----
  Result<GuestsHolderPtr> GetGuestHolder(store::AccountsStorage& st);
  void MakeGuestHolder();
  void RestoreGuests(GuestsHolderPtr holder, RoundNum round);
  bool HasGuests() const { return guestsHolder != nullptr; }
  void SetNeedWriteGuests(bool v) { needWriteGuests = v; }
  bool NeedWriteGuests() const { return needWriteGuests; }

  // ---- leaf hash and proofs ----
  Digest calculateLinkHash(RoundNum round, store::AccountsStorage& st);
  Digest calculateLinkHashForce(RoundNum round, store::AccountsStorage& st);
  // The leaf hash at the round with its parts, all taken at the confirming
  // hash round; blank address and digests for an account not alive then.
  // Its h equals calculateLinkHash(round, st).
  DebugHash DebugCalculateLinkHash(RoundNum round, store::AccountsStorage& st);
  RoundNum GetConfirmingHashRound(RoundNum confirmingRound) const;
  Digest getTxChainHash(RoundNum round, store::AccountsStorage& st);
  Digest calculateAliveflagHash(RoundNum round) const;
  Digest calculateGuestsHash(RoundNum round, store::AccountsStorage& st);
  ShortDigest calculateGuestsSyncHash(RoundNum round, store::AccountsStorage& st);
  Digest summaryHashAt(RoundNum c) const;
  std::pair<MerkleProof, Error> generateProofFromTxChainHash(MerkleProof proof, RoundNum round,
                                                             store::AccountsStorage& st);
  std::pair<MerkleProof, Error> generateProofFromAddress(MerkleProof proof, RoundNum round, store::AccountsStorage& st);
  std::pair<MerkleProof, Error> generateProofFromSummary(MerkleProof proof, RoundNum round, store::AccountsStorage& st);
  std::tuple<MerkleProof, Digest, Digest, Error> generateProofFromStoredDataHash(MerkleProof proof, RoundNum round,
                                                                                 store::AccountsStorage& st);

  // ---- fields ----
  Address addr{};
  AliveFlags aliveFlags;
  TxPtr debugTopTx;
  util::LRUcache::Cache<TxHeight, TxPtr> txCache;
  int64_t txCacheSize = MIN_ACCOUNTTX_CACHE_LIMIT;
  util::chunklist::HeightChunks heightChunks;
  // Follows every change of the chain made through pushTx and the chunk
  // cuts and insertions below; a change of heightChunks made past them
  // must clear it.
  ExpressTxIndex expressIndex;
  // What the summary's walks and the reliable-node question last found, and
  // the kind index pushes keep; cut and cleared as the express index is.
  ChainWalkMemos chainWalks;
  std::shared_ptr<SummaryInfo> summary;
  Digest summaryHash{};
  GuestsHolderPtr guestsHolder;
  bool needWriteGuests = false;
  std::unique_ptr<userAccountCache> userCache;
  roundheightcache::RoundHeight roundHeight;

 private:
  struct LeafParts {
    Digest h0, h1_0_0, h1_0_1, h1_0, h1_1, h1, h01, h2, leaf;
  };
  LeafParts leafParts(RoundNum c, store::AccountsStorage& st);
  std::pair<MerkleProof, Error> appendLeafSiblings(MerkleProof proof, RoundNum round, bool atConfirmingRound,
                                                   std::initializer_list<std::pair<int, Digest LeafParts::*>> siblings,
                                                   store::AccountsStorage& st);
  void writeIndex(store::AccountsStorage& st);
  // Clears the express index when its stretch no longer ends at the top of
  // the chain's top chunk.
  void dropStaleExpressIndex();
  // Whether the kind index may be trusted (cleared when not).
  bool kindIndexFits();
  void bisectStateDataKeys(TxHeight n, store::AccountsStorage& st, const CheckExistFn& checkExist,
                           const std::function<void(TxHeight, const Digest&, bool)>& onProbe);
  // The first digest `get` finds walking back from `from`, else the
  // summary's field (blank without a summary).
  Digest firstCarriedDigest(const TxPtr& from, const Digest* (*get)(const TxData*), Digest SummaryInfo::*field,
                            store::AccountsStorage& st);
  // The same at a round: the summary's field at exactly its round, else the
  // walk from the transaction at the round, else the summary when it applies.
  // The walk from the transaction at the round goes through the memo and
  // the kind index (`carries` flags what get may find).
  Digest carriedDigestAtRound(RoundNum round, const Digest* (*get)(const TxData*), Digest SummaryInfo::*field,
                              FirstCarrierMemo<Digest>& memo, uint16_t carries, store::AccountsStorage& st);
  // The value the first transaction from `from` down carries (`probe`
  // answers it for one transaction), none when the walk leaves the chain
  // first: as a walk through getPrevTx answers, with the transactions the
  // memo covers not read again, nor those the kind index knows carry none
  // of `carries`.
  template <class V, class Probe>
  std::optional<V> firstCarrierFrom(const TxPtr& from, FirstCarrierMemo<V>& memo, uint16_t carries, const Probe& probe,
                                    store::AccountsStorage& st);
  TxPtr loaderTx(TxHeight h, store::AccountsStorage& st);
};

// Enter / leave / stay class between two alive-flag events.
int checkAccountEnterLeaveStay(const AliveFlagEvent& evFrom, const AliveFlagEvent& evTo, int nodeSplitPos);

}  // namespace qc::ledger::account

namespace qc::ledger::store {

// The account table's view of an account record.
template <>
struct AccountStorageTraits<account::AccountPtr> {
  using A = account::AccountPtr;
  using AliveFlags = account::AliveFlags;
  using Summary = account::SummaryInfo;
  using Guests = account::GuestsHolder;
  static const Address& Addr(const A& a) { return a->addr; }
  static const AliveFlags& GetAliveFlags(const A& a) { return a->aliveFlags; }
  static const Guests* GetGuests(const A& a) { return a->guestsHolder.get(); }
  static bool NeedWriteGuests(const A& a) { return a->needWriteGuests; }
  static void SetNeedWriteGuests(A& a, bool v) { a->needWriteGuests = v; }
  static const Summary* GetSummary(const A& a) { return a->summary.get(); }
  static A New(const Address& addr, account::AliveFlags&& flags, bool hasGuests) {
    auto a = std::make_shared<account::Account>(addr);
    a->aliveFlags = std::move(flags);
    if (hasGuests) a->guestsHolder = std::make_shared<account::GuestsHolder>();
    return a;
  }
  static void InstallSummary(A& a, Summary&& s) {
    (void)a->restoreSummaryInfo(std::make_shared<Summary>(std::move(s)));
  }
  static void InstallGuests(A& a, Guests&& g) { a->guestsHolder = std::make_shared<Guests>(std::move(g)); }
};
}  // namespace qc::ledger::store

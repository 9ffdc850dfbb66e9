// What the shard ledger uses of the parts of the node that are built on top
// of it: the node's held-account chain and the committee weights of the
// running consensus. The ledger holds each through the interface below; the node
// installs the real objects, tests install small stand-ins.
//
// Rooms it includes: ledger/account and ledger/sync (the interfaces the
// held-account chain extends). Ownership: interfaces only; the node owns
// the objects behind them and outlives the ledgers that use them.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/account/pivotstate.h"
#include "ledger/account/storeddata.h"
#include "ledger/sync/syncdata.h"
#include "types/core/address.h"
#include "types/assets/assetobject.h"
#include "types/keys/keybind.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "types/tx/vmtxstate.h"
#include "types/HSMT/hsmt.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger {

using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TokenID;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

namespace assetstorage {
class AssetStorage;
}
}  // namespace qc::ledger

namespace qc::ledger::core {

// The node's held-account chain as a ledger sees it. Host() is the blank
// address before the node has a host.
//
// Errors of the numbered table: 37 "no account" for an address that is not
// held; InsertAccountTx answers 7 "conflicting tx" for another transaction at
// the height and 59 "prev link mismatched" for a broken link below it.
class ILedgerHoldTxChain : public sync::IHoldTxChain, public account::IAccountsHoldChain {
 public:
  // The node's local shard (the shard of its own ledger).
  virtual ShardNum LocalShard() const = 0;
  // The held transaction at the height, error 37 when the account is not held.
  virtual Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) = 0;
  // Sets the jump link of tx from the held chain; error 1 "addr not exist"
  // for an address that is not held.
  virtual Result<std::optional<types::HSMT::JumpLinkProof>> setupTxJumpLink(const Address& addr, TxData& tx) = 0;

  // ---- proofs over held chains ----
  // True when the account is held and its latest alive-flag hash is not
  // blank: the held chain then builds the account's transaction paths.
  virtual bool ProvesAccountTxs(const Address& addr) const = 0;
  // The path from the link hash of the held transaction at `from` to the
  // link hash of the one at `to` (none when from == to), appended to a copy
  // of *proof when given; the saved transactions stand in for heights the
  // chain does not hold. Error 37 when the account is not held.
  virtual Result<std::optional<types::MerkleProof>> GenerateTxProof(const Address& addr,
                                                                    const types::MerkleProof* proof,
                                                                    const std::vector<TxPtr>& savedTxs,
                                                                    TxHeight from, TxHeight to) = 0;
  // The held account's chain as the stored-data proofs read it; none when
  // the account is not held.
  virtual std::unique_ptr<account::IStoredDataChain> StoredDataChain(const Address& addr) = 0;

  // ---- key binds of accounts being opened ----
  // The open-account key bind of addr whose hash is keyBindHash; none.
  virtual std::shared_ptr<types::KeyBindInfo> GetOpenAccountKeyBind(const Address& addr,
                                                                   const Digest& keyBindHash) = 0;
  // Sets and stores a held account's key bind from the round; error 37 when
  // the account is not held.
  virtual Error SetAccountKeyBindInfo(const Address& addr, const types::KeyBindInfo& keyBind, RoundNum round) = 0;
  // Forgets and deletes the open-account key binds of addr (false: none).
  virtual bool RemoveOpenAccountKeyBind(const Address& addr) = 0;

  // ---- pruning ----
  // The held account's summary moves up to the one the ledger made at a
  // prune; error 37 for an account that is not held.
  virtual Error SetAccountSummary(const Address& addr, const std::shared_ptr<account::SummaryInfo>& summary) = 0;
  // Drops the held account's token-balance history below the prune round;
  // error 37 for an account that is not held.
  virtual Error PruneTokenBalances(const Address& addr, RoundNum pruneRound) = 0;

  // --- held token balances (read by transaction creation) ---
  // The held account's positive token balances ordered by token id, when
  // they hash to tokenHash; "old token hash does not match" otherwise.
  virtual Result<types::TokenValues> GetLatestOrderedTokenList(const Address& addr, const Digest& tokenHash) = 0;
  // The positive token balances at the round (LatestRound: the latest),
  // ordered by token id.
  virtual Result<types::TokenValues> GetOrderedTokenList(const Address& addr, RoundNum round) = 0;
  // The latest balance of one token (zero when the account has none).
  virtual Result<Currency> GetLatestTokenBalance(const Address& addr, const TokenID& tokenID) = 0;

  // --- held asset stores ---
  // The account's asset store, opened on first use; 17 "invalid account"
  // for an account that is not held.
  virtual Result<assetstorage::AssetStorage*> GetAssetStorage(const Address& addr) = 0;
  // Rebuilds the account's store from its held asset transactions: the
  // resulting asset hash, the transactions replayed.
  virtual std::tuple<Digest, std::vector<TxPtr>, Error> RestoreAssetStorage(const Address& addr, int limitCount) = 0;
};

// The asset objects of the held accounts, as the creation of a close and
// of its activation reads them.
class IHeldAssetObjects {
 public:
  virtual ~IHeldAssetObjects() = default;
  // Every asset object of the held account, ordered, with one proof of all
  // of them against the account's asset hash.
  virtual Result<types::AssetProofObjects> GetOrderedAssetObjectList(const Address& addr) = 0;
  // The received objects entered into the held account's asset store: the
  // new asset hash and the objects with the proof to carry.
  virtual Result<std::pair<Digest, types::AssetProofObjects>> ProcessActivateAssetObjects(
      const Address& addr, const types::AssetProofObjects& received) = 0;
};

// The committee weights of the running consensus, as the round-state chain
// counts the votes of a round state. (The pivot-state data the round states
// and incentive entries carry is the ledger's own: its pivot maker and epoch
// state answer for it.)
class IPivotData {
 public:
  virtual ~IPivotData() = default;
  // 0 for an account that is not a committee member at the round.
  virtual int64_t GetCommitteeWeight(const Address& addr, RoundNum round) = 0;
  virtual int64_t GetTotalCommitteeWeight(RoundNum round) = 0;
};

// The hour (age-time unit) of a round, as every node of the network counts
// it; none when the round's time is not known.
class IRoundClock {
 public:
  virtual ~IRoundClock() = default;
  virtual std::optional<types::AgeTimeUnitNum> HourOfRound(RoundNum round) = 0;
};

}  // namespace qc::ledger::core

namespace qc::ledger {
// The room's names as the ledger's users know them.
using core::ILedgerHoldTxChain;
using core::IHeldAssetObjects;
using core::IPivotData;
using core::IRoundClock;
}  // namespace qc::ledger

// What the shard ledger uses of the parts of the node that are built on top
// of it: the node's held-account chain and the committee weights of the
// running consensus. The ledger holds each through the interface below; the node
// installs the real objects, tests install small stand-ins.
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

#include "ledger/accounts.h"
#include "ledger/pivotstate.h"
#include "ledger/syncdata.h"
#include "types/address.h"
#include "types/assetobject.h"
#include "types/tokenlist.h"
#include "types/tx.h"
#include "util/HSMT/hsmt.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger {

namespace assetstorage {
class AssetStorage;
}

// The node's held-account chain as a ledger sees it. Host() is the blank
// address before the node has a host.
//
// Errors of the numbered table: 37 "no account" for an address that is not
// held; InsertAccountTx answers 7 "conflicting tx" for another transaction at
// the height and 59 "prev link mismatched" for a broken link below it.
class ILedgerHoldTxChain : public IHoldTxChain, public IAccountsHoldChain {
 public:
  // The node's local shard (the shard of its own ledger).
  virtual ShardNum LocalShard() const = 0;
  // The held transaction at the height, error 37 when the account is not held.
  virtual Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) = 0;
  // Sets the jump link of tx from the held chain; error 1 "addr not exist"
  // for an address that is not held.
  virtual Result<std::optional<util::HSMT::JumpLinkProof>> setupTxJumpLink(const Address& addr, TxData& tx) = 0;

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
  // for an account that is not held (and from a chain without stores).
  virtual Result<assetstorage::AssetStorage*> GetAssetStorage(const Address& addr) {
    return util::cerrors::New(util::cerrors::E_InvalidAccount);
  }
  // Rebuilds the account's store from its held asset transactions: the
  // resulting asset hash, the transactions replayed.
  virtual std::tuple<Digest, std::vector<TxPtr>, Error> RestoreAssetStorage(const Address& addr, int limitCount) {
    return {Digest{}, {}, Error::Text("restore asset storage failed")};
  }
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

// The committee weights of the running consensus and the pivot-state data
// the round states and incentive entries carry.
class IPivotData {
 public:
  virtual ~IPivotData() = default;
  virtual int64_t GetCommitteeWeight(const Address& addr, RoundNum round) = 0;
  virtual int64_t GetTotalCommitteeWeight(RoundNum round) = 0;
  // None when the epoch has no pivot state of startRound.
  virtual std::optional<Digest> CombinedPivotSummaryHash(RoundNum startRound, RoundNum endRound) = 0;
  // The verified vote-cast-count proof of owner in the pivot state of
  // pivotRound; none when there is none or it does not verify.
  virtual std::shared_ptr<types::MerkleProof> VoteCastCountProof(RoundNum pivotRound, const Address& owner,
                                                                 const PivotSummaryInfo& summary) = 0;
};

// The hour (age-time unit) of a round, as every node of the network counts
// it; none when the round's time is not known.
class IRoundClock {
 public:
  virtual ~IRoundClock() = default;
  virtual std::optional<types::AgeTimeUnitNum> HourOfRound(RoundNum round) = 0;
};

}  // namespace qc::ledger

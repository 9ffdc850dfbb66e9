// The shard ledger as the ledger's account sync sees it, for the sync
// elements that apply accounts (the accounts and the current-list sync).
#pragma once

#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "ledger/sync/syncdata.h"
#include "ledger/world/evicted.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/tx/eventproc.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
class Ledger;
namespace roundstate {
struct RoundState;
}
}  // namespace qc::ledger

namespace qc::node::localproc::sync::lsview {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;

// The openings of an answer whose signatures were already checked. An
// opening (or genesis) transaction carries the key it is signed with, so
// its check depends on its own content alone: an apply that meets one of
// them again need not check it a second time. Entries are digests of the
// transaction's hash and signature, so a transaction that differs in either
// is checked anew.
class CheckedOpenings {
 public:
  // What the check of tx covers: none for a transaction whose check depends
  // on more than its content (every other kind, or one without a key
  // signature).
  static std::optional<Digest> Of(const types::TxData& tx) {
    if (tx.Type != types::TX_OPEN_ACCOUNT && tx.Type != types::TX_GENESIS_ACCOUNT) return std::nullopt;
    const types::FlexSignature* sig = tx.GetSignature();
    if (!sig || (sig->alg == 0 && sig->v.empty())) return std::nullopt;
    Result<Digest> h = types::calculateTxHash(tx, false);
    if (!h.ok()) return std::nullopt;
    types::Bytes covered(h->begin(), h->end());
    const types::Bytes s = sig->ToBytes();
    covered.insert(covered.end(), s.begin(), s.end());
    return types::GetDigest(covered);
  }
  // Notes tx as checked (after its check passed).
  void Add(const types::TxData& tx) {
    if (std::optional<Digest> d = Of(tx)) seen_.insert(*d);
  }
  bool Has(const types::TxData& tx) const {
    if (seen_.empty()) return false;
    std::optional<Digest> d = Of(tx);
    return d && seen_.count(*d) > 0;
  }

 private:
  std::set<Digest> seen_;
};

// The ledger core as account sync sees it. The validated round state at
// the goal round is the goal the node core handed over (none: the ledger's
// own validated round states only).
class SyncLedgerView final : public ledger::sync::ISyncLedger {
 public:
  SyncLedgerView(ledger::Ledger& l, const ledger::roundstate::RoundState* goal) : l(l), goal(goal) {}
  RoundNum SetRound() const override;
  std::pair<RoundNum, RoundNum> RoundStateSpan() const override;
  std::optional<Digest> GetRSAccountHash(RoundNum round) const override;
  std::optional<std::pair<RoundNum, Digest>> ValidatedRoundStateAt(RoundNum round) const override;
  Error verifyTxSign(const ledger::account::AccountPtr& account, const types::TxData& tx, RoundNum round) override;
  // Openings whose signatures need no second check (none: every
  // transaction is checked).
  const CheckedOpenings* checked = nullptr;
  ledger::world::bhRecord& BecomeHostRecord() override;
  Error storeBecomeHostRecord() override;
  types::TxPtr isAccountEmigrating(const ledger::account::AccountPtr& account, RoundNum round) override;
  Error AddAFPendingAddr(const Address& addr) override;
  void RecordContractAddress(const ledger::account::AccountPtr&) override {}
  // With the debug registry and the cross-node switch on: the synced
  // snapshot of the round against the one its proposer recorded.
  void DebugCompareAccountsSnapshotToProposer(RoundNum round) override;

 private:
  ledger::Ledger& l;
  const ledger::roundstate::RoundState* goal;
};

class SyncRecvView final : public ledger::sync::ISyncRecvInfo {
 public:
  explicit SyncRecvView(ledger::Ledger& l) : l(l) {}
  bool RemoveTx(const Address& addr, const types::TxPtr& tx, RoundNum confirmedRound) override;
  bool MontRemoveTx(const Address& addr, const types::TxPtr& tx) override;
  std::tuple<Address, types::TxPtr, Error> GetSourceTxLead(const Address&, const types::TxPtr&) override {
    return {Address{}, nullptr, Error::Text("no source lead")};
  }

 private:
  ledger::Ledger& l;
};

class SyncNoHold final : public ledger::sync::IHoldTxChain {
 public:
  Address Host() const override { return Address{}; }
  bool IsLocalShard(ShardNum) const override { return false; }
  types::IEventProc* EventProc() override { return types::DummyEventProc; }
  bool Holds(const Address&) const override { return false; }
  types::TxHeight HeldTopHeight(const Address&) const override { return -1; }
  types::TxPtr HeldTx(const Address&, types::TxHeight) const override { return nullptr; }
  Error AddAccount(const Address&, RoundNum) override { return {}; }
  Error RemoveAccount(const Address&) override { return {}; }
  Error RemoveAccountTxFrom(const Address&, types::TxHeight) override { return {}; }
  Error InsertAccountTx(const Address&, const types::TxPtr&) override { return {}; }
};

// The sync operations over one ledger.
struct LedgerAccountSync {
  explicit LedgerAccountSync(ledger::Ledger& l, const ledger::roundstate::RoundState* goal = nullptr);
  ledger::sync::IHoldTxChain& holdOf(ledger::Ledger& l);
  SyncNoHold noHold;
  SyncLedgerView core;
  SyncRecvView recv;
  ledger::sync::AccountSync sync;
};

}  // namespace qc::node::localproc::sync::lsview

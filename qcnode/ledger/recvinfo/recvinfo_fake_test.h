// Test support of the receive-info holder without the test framework (fuzz
// targets use it too): a fake ledger, a recording event processor and
// transaction builders.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo.h"
#include "ledger/store/storageset.h"
#include "ledger/world/worldinfo_rsview.h"
#include "types/core/currency.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo::recvtest {

// Byte 0 tells test addresses apart, and class and atu go into their own bytes. RAddr(16, contract
// class) and RAddr(16, VM engine class) are therefore two different map keys that share byte 0.
inline Address RAddr(uint8_t b, uint8_t cls = 0, uint8_t atu = 0) {
  Address a{};
  a[0] = b;
  a[1] = 0x33;
  a[20] = atu;
  a[23] = cls;
  return a;
}

// A transfer of `amount` coins from its sender to target.
inline TxPtr Transfer(const Address& target, TxHeight height, types::TxRoundNum round, int64_t amount = 1,
                      uint8_t salt = 0) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = height;
  tx->Round = round;
  // The salt goes into the time stamp and the first link byte, so two transfers with the same
  // target, height, round and amount can still differ in content. The second link byte holds the
  // height modulo 256: height 300 gives 44.
  tx->TimeStamp = 1000 + salt;
  tx->PrevLink[0] = salt;
  tx->PrevLink[1] = static_cast<uint8_t>(height);
  tx->Target = target;
  tx->Amount = types::CurrencyFromI64(amount);
  return tx;
}

// A lead whose activation limit is round + timeLock, after which
// afterTarget may take it back.
inline TxPtr ProvideScript(const Address& target, const Address& afterTarget, TxHeight height, types::TxRoundNum round,
                           RoundNum timeLock) {
  auto tx = std::make_shared<types::TxProvideScript>();
  tx->Type = types::TX_PROVIDE_SCRIPT;
  tx->Height = height;
  tx->Round = round;
  tx->TimeStamp = 2000;
  tx->Target = target;
  tx->TargetAfterTimeLock = afterTarget;
  tx->TimeLock = timeLock;
  tx->Amount = types::CurrencyFromI64(3);
  return tx;
}

// The follow names its lead by sender and height and leaves the short link at its default. A
// lookup that also compares the link, as SearchFollowTx does, needs ActivateLead instead.
inline TxPtr Activate(TxHeight height, types::TxRoundNum round, const Address& sender, TxHeight leadHeight,
                      uint8_t salt = 0) {
  auto tx = std::make_shared<types::TxActivateCoin>();
  tx->Type = types::TX_ACTIVATE_COIN;
  tx->Height = height;
  tx->Round = round;
  tx->TimeStamp = 3000 + salt;
  tx->RefLink.RefAddr = sender;
  tx->RefLink.RefIndex = leadHeight;
  tx->Amount = types::CurrencyFromI64(1);
  return tx;
}

// Refers to its lead as Activate does, by sender and height with the short link left unset.
inline TxPtr Revoke(TxHeight height, types::TxRoundNum round, const Address& sender, TxHeight leadHeight) {
  auto tx = std::make_shared<types::TxRevoke>();
  tx->Type = types::TX_REVOKE;
  tx->Height = height;
  tx->Round = round;
  tx->TimeStamp = 4000;
  tx->RefLink.RefAddr = sender;
  tx->RefLink.RefIndex = leadHeight;
  return tx;
}

// Records every event as one text line.
class RecordingEvents final : public types::IEventProc {
 public:
  // Lines stand in the order the events came in. Events whose override has an empty body leave no
  // trace here, so a test that compares the whole vector does not notice them.
  std::vector<std::string> lines;
  // A transaction is shown by its height alone, and a null one as "-", so an event without a
  // transaction still gives a readable line.
  static std::string h(const TxPtr& tx) { return tx ? std::to_string(tx->Height) : "-"; }
  // Prints byte 0 only: addresses that differ just in class or atu look the same in the lines.
  static std::string a(const Address& x) { return std::to_string(x[0]); }
  void OnActivateIncentive(const Address& x, const TxPtr& t) override { add("ActivateIncentive " + a(x) + " " + h(t)); }
  void OnActivateTx(const Address& x, const TxPtr& t, const Address& s, const TxPtr& l) override {
    // The order is account, height of t, the second address, height of l. With RAddr(13), a follow
    // at height 11, RAddr(11) and a lead at height 0 the line reads "ActivateTx 13 11 11 0".
    add("ActivateTx " + a(x) + " " + h(t) + " " + a(s) + " " + h(l));
  }
  void OnAddTx(const Address&, const TxPtr&) override {}
  void OnCancelTxList(const Address&, const std::vector<TxPtr>&) override {}
  void OnConfirmTx(const Address& x, const TxPtr& t) override { add("ConfirmTx " + a(x) + " " + h(t)); }
  void OnConfirmWRS(RoundNum) override {}
  void OnCriticalError(std::string_view) override {}
  void OnHolderAccountOpen(const Address&, TxHeight) override {}
  void OnHolderKeyChange(const Address&, const types::FlexPublicKey&, TxHeight) override {}
  void OnHolderValidationKeyChange(const Address&, const types::VPublicKey&) override {}
  void OnNotifySubscriber(const Address&, const types::SubscribeEvents&) override {}
  void OnPruneTx(const Address&, TxHeight) override {}
  void OnPushRS(ShardNum, RoundNum, bool) override {}
  void OnReceiveTx(const Address& x, const Address& s, const TxPtr& t) override {
    add("ReceiveTx " + a(x) + " " + a(s) + " " + h(t));
  }
  void OnReceiveVtx(const Address& x, const VmTxState& v) override {
    add("ReceiveVtx " + a(x) + " " + std::to_string(v.Height));
  }
  void OnRejectTx(const Address& s, const TxPtr& t) override { add("RejectTx " + a(s) + " " + h(t)); }
  void OnRewindTx(const Address&, TxHeight) override {}
  void OnTimeoutTx(const Address& s, const TxPtr& t) override { add("TimeoutTx " + a(s) + " " + h(t)); }
  void OnUnreceiveTx(const Address& x, const Address& s, const TxPtr& t) override {
    add("UnreceiveTx " + a(x) + " " + a(s) + " " + h(t));
  }

 private:
  void add(std::string s) { lines.push_back(std::move(s)); }
};

// A ledger with account chains, validated rounds and switches per address.
class FakeRecvLedger final : public ILedgerForRecvInfoHolder {
 public:
  std::map<Address, std::map<TxHeight, TxPtr>> chains;
  std::set<RoundNum> validated;  // NextRounds of validated round states
  RoundNum pruned = 0;
  RoundNum lock = 0;     // consensus lock
  // Upper bound for GetLatestValidatedRound, and also the answer of getLastRound and of a
  // confirmation round held back by the lock. It starts at 0, so a test sets it before it expects
  // a validated round above 0 from there.
  RoundNum current = 0;  // the world's current round
  std::set<Address> invalidReceivers, noUpdate, movedToSplit;
  std::map<Address, account::AliveFlagEvent> aliveFlags;
  // A plain pointer that the fake does not own: a RecordingEvents put here has to outlive its use
  // by the holder.
  types::IEventProc* events = types::DummyEventProc;
  // Each RewindAccountChain call with its address and height, noted even when the chain had
  // nothing to remove.
  std::vector<std::pair<Address, TxHeight>> rewinds;
  std::vector<TxPtr> canceled;
  // Stored round states by NextRound (all of them count as validated), and
  // the addresses for which no incentive proof can be made.
  std::map<RoundNum, std::shared_ptr<roundstate::RoundState>> roundStates;
  std::set<Address> noIncentiveProof;

  // The key is the transaction's own height, so a second push at the same height replaces the
  // first. The transaction must not be null.
  void Push(const Address& owner, const TxPtr& tx) { chains[owner][tx->Height] = tx; }

  // Receivers whose confirming hash round is not R itself.
  std::map<Address, RoundNum> confirmingHashRounds;
  RoundNum GetAccountConfirmingHashRound(const Address& a, RoundNum r) override {
    auto it = confirmingHashRounds.find(a);
    return it == confirmingHashRounds.end() ? r : it->second;
  }
  // An owner without a chain and a height missing from a chain fail with different codes. Since
  // RewindAccountChain creates an empty chain for an unknown address, a lookup there gives the
  // second code afterwards.
  Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) override {
    auto it = chains.find(addr);
    if (it == chains.end()) return util::cerrors::New(17);
    auto t = it->second.find(height);
    if (t == it->second.end()) return util::cerrors::New(21);
    return t->second;
  }
  RoundNum GetLatestValidatedRound() override {
    // The last validated round at or below current: with validated {10} and current 20 the answer
    // is 10, with current 9 it is 0.
    auto it = validated.upper_bound(current);
    return it == validated.begin() ? 0 : *std::prev(it);
  }
  // Goes back two validated rounds, each step strictly below the one before. With validated {10,
  // 20, 30}, round 30 gives 20 and then 10; round 20 gives 10 and then 0.
  RoundNum GetRecvHashConfirmedRound(RoundNum r) override { return GetPrevValidatedRound(GetPrevValidatedRound(r)); }
  ShardNum GetShard() override { return 1; }
  bool isValidReceiverForRecvList(const Address& a, RoundNum r, bool) override {
    // A receiver can be refused at every round through invalidReceivers, or at one exact round
    // through invalidAt.
    return invalidReceivers.count(a) == 0 && invalidAt.count({a, r}) == 0;
  }
  void AddCanceledSyncTx(const Address&, const TxPtr& tx) override { canceled.push_back(tx); }
  bool CanUpdateAccount(const Address& a, RoundNum) override { return noUpdate.count(a) == 0; }
  std::shared_ptr<types::MerkleProof> CreateIncentiveProof(const Address& a, RoundNum earnRound,
                                                           const account::PivotSummaryInfo& s) override {
    if (noIncentiveProof.count(a)) return nullptr;
    auto p = std::make_shared<types::MerkleProof>();
    // The digest is built from the address, the earning round and the vote count, so a test can
    // tell for which input a proof was made. Each is cut to one byte: earning rounds 1 and 257
    // give the same digest.
    Digest d{};
    d[0] = a[0];
    d[1] = static_cast<uint8_t>(earnRound);
    d[2] = static_cast<uint8_t>(s.VoteCastCount);
    p->AddHash(1, d);
    return p;
  }
  std::optional<account::AliveFlagEvent> GetAccountAliveFlag(const Address& a, RoundNum) override {
    auto it = aliveFlags.find(a);
    if (it == aliveFlags.end()) return std::nullopt;
    return it->second;
  }
  // A round below the lock is answered with the current round, other rounds with themselves. With
  // lock 15 and current 20, round 10 gives 20, round 15 stays 15, and 0 stays 0.
  RoundNum GetConfirmedRoundWithoutBreakingConsensus(RoundNum r) override { return r != 0 && r < lock ? current : r; }
  RoundNum GetPrevValidatedRound(RoundNum r) override {
    // Round 0 has no predecessor, and leaving here keeps r - 1 from being computed for it.
    // Otherwise the search finds the first validated round at or above r and steps one back, so r
    // itself is never the answer.
    if (r == 0) return 0;
    auto it = validated.upper_bound(r - 1);
    return it == validated.begin() ? 0 : *std::prev(it);
  }
  RoundNum GetPrunedRound() override { return pruned; }
  RoundNum GetRecvHashPrevValidatedRound(RoundNum r) override { return GetPrevValidatedRound(r); }
  // The stored state at the closest round at or before r.
  std::shared_ptr<roundstate::RoundState> GetRoundState(RoundNum r) override {
    auto it = roundStates.upper_bound(r);
    return it == roundStates.begin() ? nullptr : std::prev(it)->second;
  }
  std::shared_ptr<roundstate::RoundState> GetValidatedRoundState(RoundNum r) override { return GetRoundState(r); }
  // The polka round state, when one is held, counts beside the stored ones.
  std::shared_ptr<roundstate::RoundState> polka;
  std::shared_ptr<roundstate::RoundState> GetValidatedRoundStateIncPolka(RoundNum r) override {
    // The polka state counts only when it is newer than every stored state and not after r. With
    // stored states 10 and 20 and a polka at 30, round 29 gives the state of 20 and round 30 the
    // polka; a polka at 20 is passed over.
    if (polka && polka->Core.NextRound <= r && (roundStates.empty() || polka->Core.NextRound > roundStates.rbegin()->first))
      return polka;
    return GetRoundState(r);
  }
  std::shared_ptr<roundstate::RoundState> getNextValidatedRoundStateAfter(RoundNum r) override {
    return nextAfter(r, false);
  }
  std::shared_ptr<roundstate::RoundState> getNextValidatedRoundStateAfterIncPolka(RoundNum r) override {
    return nextAfter(r, true);
  }
  // Gives the first state after r, or the newest one when none is after r, so the caller has to
  // compare NextRound to know which it got. With states 10 and 20, r = 10 gives 20, and r = 20
  // gives 20 again. Null comes back only when there is no state at all.
  std::shared_ptr<roundstate::RoundState> nextAfter(RoundNum r, bool incPolka) {
    std::vector<std::shared_ptr<roundstate::RoundState>> all;
    for (const auto& [n, rs] : roundStates)
      if (rs && !rs->IsBlank()) all.push_back(rs);
    // The polka is appended only when it is newer than the last state collected, which keeps the
    // list ascending; the search below takes the first match and relies on that order.
    if (incPolka && polka && (all.empty() || polka->Core.NextRound > all.back()->Core.NextRound)) all.push_back(polka);
    if (all.empty()) return nullptr;
    for (const auto& rs : all)
      if (rs->Core.NextRound > r) return rs;
    return all.back();
  }
  bool IsAccountAliveAtLeastOnceBetween(const Address&, RoundNum, RoundNum) override { return true; }
  // (account, round) pairs at which the account wakes, and at which it is
  // no valid receiver.
  std::set<std::pair<Address, RoundNum>> awakeAt, invalidAt;
  // Rounds asked of IsAccountAwakeAt in call order, without the account, so that a test can check
  // which rounds the holder looked at as well as the result.
  std::vector<RoundNum> awakeAsked;
  bool IsAccountAwakeAt(const Address& a, RoundNum r) override {
    awakeAsked.push_back(r);
    return awakeAt.count({a, r}) != 0;
  }
  bool IsAccountMovedToSplitShard(const Address& a, RoundNum) override { return movedToSplit.count(a) != 0; }
  // The same test as in GetConfirmedRoundWithoutBreakingConsensus, so both agree on which rounds
  // are held back: the lock round itself is not blocked, nor is 0.
  bool IsBlockedByConsensusLock(RoundNum r) override { return r != 0 && r < lock; }
  // Account hashes of other shards' validated round states by (shard, NextRound).
  std::map<std::pair<ShardNum, RoundNum>, Digest> shardAcctHashes;
  std::optional<Digest> GetShardAcctHash(ShardNum shard, RoundNum round) override {
    auto it = shardAcctHashes.find({shard, round});
    if (it == shardAcctHashes.end()) return std::nullopt;
    return it->second;
  }
  Error RewindAccountChain(const Address& addr, TxHeight height, const TxCanceledFn& cb) override {
    rewinds.emplace_back(addr, height);
    // Everything at or above the height goes, lowest height first. The lookup creates an empty
    // chain for an address that has none, and the loop then does nothing.
    auto& chain = chains[addr];
    for (auto it = chain.lower_bound(height); it != chain.end();) {
      // The callback runs before the erase, while the entry still holds the transaction. It must
      // not remove that entry from the chain itself, as the iterator is used right after.
      if (cb) cb(addr, it->second);
      it = chain.erase(it);
    }
    return {};
  }
  TxPtr SearchFollowTx(const Address& receiver, const Address& sender, TxHeight senderHeight, const ShortDigest& link,
                       RoundNum fromRound) override {
    auto it = chains.find(receiver);
    if (it == chains.end()) return nullptr;
    // Searches from the greatest height down and stops at the first transaction older than
    // fromRound, which relies on rounds not falling as heights grow. For rounds 3, 5, 8 and
    // fromRound 5 it looks at 8 and 5 and ends at 3.
    for (auto t = it->second.rbegin(); t != it->second.rend(); ++t) {
      if (t->second->Round < fromRound) break;
      const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(t->second.get());
      // Sender, height and short link must all match; transactions without a reference are
      // skipped.
      if (ref && ref->RefAddr == sender && ref->RefIndex == senderHeight && ref->RefLink == link) return t->second;
    }
    return nullptr;
  }
  std::pair<account::AccountPtr, bool> getAccount(const Address&) override { return {nullptr, false}; }
  // Accounts alive from a round on (alive at r when that round is below r).
  std::map<Address, RoundNum> aliveFrom;
  std::pair<account::AccountPtr, bool> getAccountAtRound(const Address& a, RoundNum) override {
    auto it = aliveFrom.find(a);
    if (it == aliveFrom.end()) return {nullptr, false};
    // A new account is built on each call, so changes a caller makes to it are gone at the next
    // call. The round asked for is ignored: the alive flag carries the start round, and the caller
    // judges by it.
    auto acc = std::make_shared<account::Account>(a);
    acc->aliveFlags.SetAtPos(account::AF_on, it->second, false);
    return {acc, true};
  }
  types::IEventProc* getEventProc() override { return events; }
  RoundNum getLastRound() override { return current; }
};

// A proof of tx in owner's chain against an account hash of (shard, round),
// registered with the fake as validated.
inline store::AddrTxCombinedProof ProveInShard(FakeRecvLedger& l, const Address& owner, const TxPtr& tx, ShardNum shard,
                                               RoundNum round) {
  store::AddrTxCombinedProof p;
  p.Shard = shard;
  p.Round = round;
  Digest s{};
  s[0] = 0x5a;
  s[1] = static_cast<uint8_t>(tx->Height);
  p.Tx.AddHash(0, s);
  // The first part of the proof leads from the transaction's link hash to a chain digest. The
  // sibling has to be added before this, since the result depends on the hashes the proof holds.
  const Digest chain = p.Tx.ComputeProof(*types::CalculateLinkHash(tx.get()), false);
  Digest other{};
  other[0] = 0xa5;
  p.Addr.AddHash(0, other);
  // The chain digest becomes a step of the address proof, which ties the transaction to the owner:
  // another transaction gives another account hash.
  p.Addr.AddHash(0, chain);
  // Registered last, from the finished address proof. A second proof for the same shard and round
  // overwrites this hash, so the earlier proof no longer matches; use another round for each proof
  // that must hold at the same time.
  l.shardAcctHashes[{shard, round}] = p.Addr.ComputeProof(owner.GetDigest(), false);
  return p;
}

// Validated round states of shards by NextRound.
class FakeShardRSView final : public world::IShardRSView {
 public:
  std::map<ShardNum, std::map<RoundNum, std::shared_ptr<roundstate::RoundState>>> shards;
  // A shard with an empty map of states counts as present, although the lookups of its states give
  // null.
  bool HasShard(ShardNum s) override { return shards.count(s) != 0; }
  std::shared_ptr<roundstate::RoundState> GetLatestValidatedRoundState(ShardNum s) override {
    auto it = shards.find(s);
    if (it == shards.end() || it->second.empty()) return nullptr;
    return it->second.rbegin()->second;
  }
  std::shared_ptr<roundstate::RoundState> SearchValidatedRoundState(ShardNum s, RoundNum r) override {
    return GetValidatedRoundState(s, r);
  }
  std::shared_ptr<roundstate::RoundState> GetValidatedRoundState(ShardNum s, RoundNum r) override {
    auto it = shards.find(s);
    if (it == shards.end()) return nullptr;
    // The state at the closest round at or before r, null when all of them are later: with states
    // 10 and 20, r = 19 gives 10 and r = 9 gives null.
    auto at = it->second.upper_bound(r);
    return at == it->second.begin() ? nullptr : std::prev(at)->second;
  }
  RoundNum GetNextValidatedRound(ShardNum s, RoundNum r) override {
    auto it = shards.find(s);
    if (it == shards.end()) return 0;
    auto at = it->second.upper_bound(r);
    // Strictly after r, and 0 when there is none, unlike the ledger fake's nextAfter, which falls
    // back to the newest state.
    return at == it->second.end() ? 0 : at->first;
  }
};

// A call of `contract` of `amount` coins at the caller's `height` (round 9),
// and the VM result's return of `ret` coins to the caller that it causes: the
// return names the call as its reference, so it takes the call's key.
inline TxPtr CallContract(const Address& contract, TxHeight height, int64_t amount) {
  auto call = std::make_shared<types::TxCallContract>();
  call->Type = types::TX_CALL_CONTRACT;
  call->Height = height;
  call->Round = 9;
  call->Target = contract;
  call->Amount = types::CurrencyFromI64(amount);
  return call;
}
inline std::shared_ptr<types::VmTxState> ReturnOfCall(const Address& caller, const TxPtr& call, int64_t ret) {
  auto vtx = std::make_shared<types::VmTxState>();
  vtx->RefLink.RefAddr = caller;
  vtx->RefLink.RefIndex = call->Height;
  const Digest link = *types::CalculateLinkHash(call.get());
  // The reference holds as many leading bytes of the call's link hash as the short link has room
  // for. The hash covers the call as it is now, so the call must not be changed after this.
  std::copy_n(link.begin(), vtx->RefLink.RefLink.size(), vtx->RefLink.RefLink.begin());
  vtx->Height = 2;
  vtx->RetAmount = types::CurrencyFromI64(ret);
  return vtx;
}

// A follow that names its lead by its full reference.
inline TxPtr ActivateLead(TxHeight height, types::TxRoundNum round, const Address& sender, const TxPtr& lead,
                          uint8_t salt = 0) {
  TxPtr f = Activate(height, round, sender, lead->Height, salt);
  // Activate builds a TxActivateCoin, which is what makes this cast valid. With the link filled
  // in, SearchFollowTx can find the follow by its whole reference.
  static_cast<types::TxActivateCoin*>(f.get())->RefLink.RefLink = shortLinkOf(lead.get());
  return f;
}

}  // namespace qc::ledger::recvinfo::recvtest

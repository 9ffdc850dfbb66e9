// Conflict decisions: the conflicting marks at the receivers.
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/tx/txfields.h"

namespace qc::node::txprocess::resolver {

// Hands the main constructor two callbacks that set and withdraw the marks through this same
// object. They capture `this`, so they must not be called once the resolver is gone.
ConflictResolver::ConflictResolver(INode* node)
    : ConflictResolver(
          node, [this](const types::Address& owner, const types::TxPtr& tx) { (void)AddConflictingTx(owner, tx); },
          [this](const types::Address& owner, const types::TxPtr& tx) { (void)RemoveConflictingTx(owner, tx); }) {}

bool ConflictResolver::AddConflictingTx(const types::Address& owner, const types::TxPtr& tx) {
  return markConflictingTx(owner, tx, false);
}

bool ConflictResolver::RemoveConflictingTx(const types::Address& owner, const types::TxPtr& tx) {
  return markConflictingTx(owner, tx, true);
}

// Sets or withdraws the conflicting mark where the receiver's account lives, here or in another
// shard. False means there is no transaction or it has no target; true only means the mark was
// attempted, and it is also returned when there is no local ledger.
bool ConflictResolver::markConflictingTx(const types::Address& owner, const types::TxPtr& tx, bool withdraw) {
  if (!tx) return false;
  const types::Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return false;
  const types::Address receiver = *target;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return true;
  // Setting a mark also takes the transaction off this list; withdrawing the mark does not put it
  // back, which is left to ConfirmConflict.
  if (!withdraw) l->GetMontList().RemoveTx(owner, tx);
  // The callbacks capture by value and get the ledger as an argument, so they can still run after
  // this call has returned.
  auto markHere = [owner, tx, withdraw](ledger::Ledger& led) {
    if (withdraw) (void)led.roundStates.RemoveConflictingTx(tx);
    else (void)led.roundStates.AddConflictingTx(owner, tx);
  };
  auto sendTo = [this, owner, tx, withdraw](types::ShardNum shard) {
    if (noticeHooks_.SendToShard) noticeHooks_.SendToShard(shard, owner, tx, withdraw);
  };
  // The receiver is looked up at the transaction's own round. If it is here, the mark is set at
  // once, and the hook gets `sendTo` so that it can pass the mark on to another shard.
  if (l->HasAccountAtRound(receiver, tx->Round)) {
    markHere(*l);
    if (noticeHooks_.WhenOutgoing) noticeHooks_.WhenOutgoing(receiver, sendTo);
    return true;
  }
  INode* node = node_;
  // The fallback when the working shard cannot be learned; without world information it gives
  // shard 0.
  auto homeShard = [node, receiver]() -> types::ShardNum {
    ledger::world::WorldInfo* w = node->GetWorldInfo();
    return w ? w->GetHomeShard(&receiver) : 0;
  };
  (void)node_->RequestAccountWorkingShard(
      receiver, node_->GetRound(), true,
      [node, markHere, sendTo, homeShard](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        // The answer may still name the local shard although the check above did not find the
        // receiver; then the mark is set in the ledger current at that moment, not the one read
        // earlier.
        const types::ShardNum shard = ws ? ws->Shard : homeShard();
        if (shard == node->GetLocalShard()) {
          if (auto led = node->GetLocalLedger()) markHere(*led);
        } else {
          sendTo(shard);
        }
        return {};
      },
      [sendTo, homeShard](WaitEvent) { sendTo(homeShard()); });
  return true;
}

}  // namespace qc::node::txprocess::resolver

// ---- records and decisions ----
namespace qc::node::txprocess::resolver {

namespace cerrv = util::cerrors;

bool ConflictResolver::isTaskNodeOf(const types::Address& owner) {
  network::NetFacade* f = node_->GetNetFacade();
  return f && f->IsSelectedForTask(types::ByteView(owner.data(), owner.size()), 16, false);
}

// One chain whose first transaction lies in a locked round is enough to lock the whole record;
// later transactions of a chain are not looked at.
bool ConflictResolver::isLockedRecord(const ConflictInfo& rec, ledger::Ledger& l) const {
  for (const auto& c : rec.Chains())
    if (!c.empty() && l.IsBlockedByConsensusLock(c.front()->Round)) return true;
  return false;
}

// Records the host's vote for the present winner without sending anything. A first vote gets 0, a
// vote for another transaction at 2 is replaced with 3, and a vote already for the winner is left
// alone.
void ConflictResolver::addMyVoteInfo(ConflictInfo& rec) {
  std::optional<types::Address> host = node_->GetHost();
  ElectionInfo& el = rec.Election();
  if (!host || !el.Winner) return;
  const VoteInfo* v = el.Votes.GetVoteInfo(*host);
  if (v && types::IsSameTx(v->Tx.get(), el.Winner.get())) return;
  (void)el.Votes.AddVoteInfo(*host, el.Winner, v ? v->Seq + 1 : 0);
}

// Moves the votes that came before the record into its election. The record must be open first:
// without one the function returns before Take, and the votes stay pending.
void ConflictResolver::mergeVoteInfo(const types::Address& owner, types::TxHeight h) {
  ConflictInfo* rec = conflicts_.Get(owner, h);
  if (!rec) return;
  std::optional<VoteAggregator> pending = pendingVotes_.Take(types::TxKey{owner, h});
  if (!pending) return;
  for (const auto& [voter, v] : pending->Votes()) (void)rec->Election().Votes.AddVoteInfo(voter, v.Tx, v.Seq);
}

// Lets a flex-signed transaction take over without waiting for votes. The choice is made among the
// held transaction and the two given; null means nothing was changed. Otherwise the winner is set
// and its chain replaces the ledger's from that height.
types::TxPtr ConflictResolver::checkNChangeVSignatureTx(ConflictInfo& rec, const types::Address& owner,
                                                        types::TxHeight h, const types::TxPtr& tx1,
                                                        const types::TxPtr& tx2) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return nullptr;
  Result<types::TxPtr> held = l->GetAccountTx(owner, h);
  if (!held.ok() || !*held) return nullptr;
  types::TxPtr chosen = PreferFlexSigned(*held, tx1, tx2);
  if (!chosen) return nullptr;
  rec.Election().Winner = chosen;
  (void)ReplaceConflictWinner(rec, chosen);
  return chosen;
}

// Keeps one record per account, at its lowest conflicting height. With a record at 7, a conflict
// at 5 replaces it, one at 7 joins it, and one at 9 is not recorded. True is returned only when a
// new record was opened, so false is not a failure by itself.
bool ConflictResolver::AddConflictInfo(const types::Address& owner, types::TxHeight h, const types::TxPtr& tx1,
                                       const types::TxPtr& tx2) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !tx1 || !tx2) return false;
  const bool locked = l->IsBlockedByConsensusLock(tx1->Round) || l->IsBlockedByConsensusLock(tx2->Round);
  if (ConflictInfo* rec = conflicts_.Get(owner)) {
    if (rec->Height() > h) {
      // The lower conflict takes the account's one record.
      conflicts_.Erase(owner);
    } else if (rec->Height() < h) {
      // Above an undecided height neither transaction can stand yet, so both leave the record. If
      // the ledger holds one of them, its chain is rewound from that height, and the callback
      // notes the canceled transactions.
      conflicts_.RemoveTx(*rec, tx1);
      conflicts_.RemoveTx(*rec, tx2);
      Result<types::TxPtr> held = l->GetAccountTx(owner, tx1->Height);
      if (held.ok() && *held &&
          (types::IsSameTx(held->get(), tx1.get()) || types::IsSameTx(held->get(), tx2.get()))) {
        ledger::Ledger* lp = l.get();
        (void)l->RewindAccountChain(owner, tx1->Height,
                                    [lp](const types::Address& a, const types::TxPtr& t) { lp->AddCanceledSyncTx(a, t); });
      }
      return false;
    } else {
      (void)conflicts_.AddTx(*rec, tx1);
      (void)conflicts_.AddTx(*rec, tx2);
      // Once set, the lock is kept here even if the new pair is not locked. The pair still joins
      // the record, but no winner is changed and no votes are counted.
      rec->Locked = rec->Locked || locked;
      if (rec->Locked) return false;
      if (checkNChangeVSignatureTx(*rec, owner, h, tx1, tx2)) {
        if (isTaskNodeOf(owner)) addMyVoteInfo(*rec);
        rec->Election().CheckNClearVSigTxVote();
      }
      ProcessVoteInfo(owner, h);
      return false;
    }
  }
  ConflictInfo& rec = conflicts_.Open(owner, h);
  // The first argument starts as the winner, so the order in which callers pass the two
  // transactions matters.
  rec.Election().Winner = tx1;
  rec.Locked = locked;
  (void)conflicts_.AddTx(rec, tx1);
  (void)conflicts_.AddTx(rec, tx2);
  mergeVoteInfo(owner, h);
  // A locked record keeps its transactions and merged votes, but returns before anything touches
  // the ledger.
  if (locked) return true;
  (void)checkNChangeVSignatureTx(rec, owner, h, tx1, tx2);
  // Read after a possible change of winner, so these are the followers of the chain now in the
  // ledger: for a conflict at 5, everything from 6 up. They are collected first and added to the
  // record once the walk is over.
  std::vector<types::TxPtr> above;
  (void)l->EnumAccountTxFrom(owner, h + 1, [&above](const types::Address&, const types::TxPtr& t) { above.push_back(t); });
  if (ConflictInfo* r = conflicts_.Get(owner, h))
    for (const auto& t : above) (void)conflicts_.AddTx(*r, t);
  // Looked up again because the pushes and additions above may have changed or removed the record;
  // the reference `rec` must not be used from here on.
  ConflictInfo* r = conflicts_.Get(owner, h);
  if (!r) return true;
  if (isTaskNodeOf(owner)) addMyVoteInfo(*r);
  r->Election().CheckNClearVSigTxVote();
  ProcessVoteInfo(owner, h);
  return true;
}

// Swaps the ledger's chain for the winner's. The rewind has to come first, since the losing
// transaction occupies the winner's height. If the record has no chain for the winner, the ledger
// stays rewound and no error is returned; a failed push stops the rest and keeps those already
// made.
Error ConflictResolver::ReplaceConflictWinner(ConflictInfo& rec, const types::TxPtr& winner) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !winner) return Error::Text("invalid tx");
  debugLog("replaceConflictWinner  - caller:unknown, txOwner:%.2x, height:%v", rec.Owner(), winner->Height);
  (void)l->RewindAccountChain(rec.Owner(), winner->Height, nullptr);
  const TxChain* chain = rec.GetTxChain(winner);
  if (!chain) return {};
  const TxChain copy = *chain;  // pushes may change the record
  const types::Address owner = rec.Owner();
  for (const auto& t : copy)
    if (Error err = PushTxToLedger(owner, t)) return err;
  return {};
}

// Takes a further transaction of an account in conflict and moves the ledger forward along its
// chain. The record must start at or below the transaction's height, otherwise an error is
// returned.
Error ConflictResolver::AddConflictingTxAndPushToLedger(const types::Address& owner, const types::TxPtr& tx) {
  ConflictInfo* rec = conflicts_.Get(owner);
  if (!rec || !tx || rec->Height() > tx->Height) return Error::Text("not found conflict info");
  (void)conflicts_.AddTx(*rec, tx);
  return pushUnpushedConflictingTxChain(*rec);
}

// Pushes what the ledger lacks of the chain it is already on. For a record at 5 with a chain from
// 5 to 9 and an end position of 8, the latest held height is 7; the loop starts at index 3 and
// pushes 8 and 9.
Error ConflictResolver::pushUnpushedConflictingTxChain(ConflictInfo& rec) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return Error::Text("tx chain not found");
  auto [top, err] = l->GetAccountTxBlockEndPosition(rec.Owner());
  if (err) return err;
  auto [link, lerr] = l->GetAccountLatestTxLink(rec.Owner());
  if (lerr) return lerr;
  // The chain is found by the height and link of the ledger's latest transaction, so that a rival
  // chain is not pushed on top of it.
  const TxChain* chain = rec.GetTxChainFromHeightAndLink(top - 1, link);
  if (!chain) return Error::Text("tx chain not found");
  const TxChain copy = *chain;
  const types::Address owner = rec.Owner();
  // Negative when the ledger ends below the record, as with end position 5 and record height 7,
  // which gives -2; the loop then starts at index 0.
  const int64_t from = static_cast<int64_t>(top) - rec.Height();
  for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < copy.size(); ++i)
    if (copy[i]->Height >= top)
      if (Error e = PushTxToLedger(owner, copy[i])) return e;
  return {};
}

// Votes live in the record if there is one for the height, else among the pending ones. The
// pointer leads into that store, so read it before adding or merging votes. Null means no vote is
// known.
const VoteInfo* ConflictResolver::GetVoteInfo(const types::Address& voter, const types::Address& owner,
                                              const types::TxPtr& tx) {
  if (!tx) return nullptr;
  if (ConflictInfo* rec = conflicts_.Get(owner, tx->Height)) return rec->Election().Votes.GetVoteInfo(voter);
  const VoteAggregator* pending = pendingVotes_.Get(types::TxKey{owner, tx->Height});
  return pending ? pending->GetVoteInfo(voter) : nullptr;
}

bool ConflictResolver::AddVoteInfo(const types::Address& voter, const types::Address& owner, const types::TxPtr& tx,
                                   uint64_t seq) {
  if (!tx) return false;
  if (ConflictInfo* rec = conflicts_.Get(owner, tx->Height)) {
    // While the winner is flex-signed, votes for a transaction without such a signature are
    // refused; otherwise they could undo the choice made by checkNChangeVSignatureTx.
    const types::TxPtr& w = rec->Election().Winner;
    if (!HasFlexSign(tx) && HasFlexSign(w)) return false;
    return rec->Election().Votes.AddVoteInfo(voter, tx, seq);
  }
  return pendingVotes_.Add(types::TxKey{owner, tx->Height}, voter, tx, seq, localNow());
}

// Weighs the votes for each chain and switches the ledger when the best chain is not the winner's.
// It does nothing for a locked record, so it can be called after any change to votes or chains.
void ConflictResolver::ProcessVoteInfo(const types::Address& owner, types::TxHeight h) {
  ConflictInfo* rec = conflicts_.Get(owner, h);
  if (!rec || rec->Locked || rec->Chains().empty()) return;
  ConflictInfo::CompareFn compared;
  if (types::TF_DEBUG_LOG_CONFLICT_VOTE) {
    compared = [this, rec, &owner, h](size_t choice, const types::Currency& choiceTotal, size_t chain,
                                      const types::Currency& chainTotal) {
      auto link = [&](size_t i) {
        auto d = types::CalculateLinkHash(rec->Chains()[i].front().get());
        return d.ok() ? *d : types::Digest{};
      };
      debugLog("processVoteInfo 1 - txOwner:%.2x, height:%v, oldHash:%.2x, oldBal:%s, newHash:%.2x, newBal:%s", owner,
               h, link(choice), choiceTotal.String(), link(chain), chainTotal.String());
    };
  }
  // With vote stakes, each vote weighs its voter's stake in the pivot state
  // of the winner's round (zero for a voter it does not list); without such
  // a pivot state, one base unit.
  std::shared_ptr<ledger::Ledger> stakeLedger;
  // Points into `stakeLedger`, which is declared outside the block below to keep that ledger alive
  // until ChooseChain has finished.
  const ledger::account::PivotState* pivot = nullptr;
  if (types::TF_USE_VOTE_STAKE_IN_CONFLICT_VOTE && rec->Election().Winner) {
    stakeLedger = node_->GetLocalLedger();
    if (stakeLedger)
      pivot = VoteStakePivotState(stakeLedger->epochs.GetEpochState(), rec->Election().Winner->Round);
  }
  const int best = rec->ChooseChain(
      [&owner, pivot](const types::Address& voter) {
        if (!pivot) return ConflictVoteWeight(owner, voter);
        auto [stake, err] = pivot->GetAccountVoteStake(voter, false);
        if (err) stake = types::Currency{};
        return ConflictVoteWeight(owner, voter, &stake);
      },
      compared);
  if (best < 0) return;
  // Holds its own reference to the transaction, so the steps after the replacement need not read
  // the record, which the pushes may have changed.
  const types::TxPtr choice = rec->Chains()[static_cast<size_t>(best)].front();
  if (types::IsSameTx(choice.get(), rec->Election().Winner.get())) return;
  if (auto key = types::GetTxSignKey(*choice); key.ok())
    printTx(util::clog::CL_ConflictResolver, 5, owner, *choice, "Force [%.2x].\n", *key);
  rec->Election().Winner = choice;
  (void)ReplaceConflictWinner(*rec, choice);
  // Only task nodes announce the switch. The host's earlier vote named another transaction, so one
  // numbered 2 goes out again as 3 and receivers take it as newer.
  if (isTaskNodeOf(owner)) {
    debugLog("processVoteInfo 2 - caller:unknown, txOwner:%.2x, height:%v", owner, h);
    (void)SendConflictVoteAck(nullptr, owner, choice);
  }
}

// Only ever sets locks: a record already locked is skipped, so its lock stays even if its rounds
// are no longer blocked.
void ConflictResolver::CheckLockedRound() {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  for (const auto& owner : conflicts_.Owners())
    if (ConflictInfo* rec = conflicts_.Get(owner); rec && !rec->Locked) rec->Locked = isLockedRecord(*rec, *l);
}

// Works out each lock afresh, so unlike CheckLockedRound it can also release a record.
void ConflictResolver::RecheckLockedRound() {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  for (const auto& owner : conflicts_.Owners())
    if (ConflictInfo* rec = conflicts_.Get(owner)) rec->Locked = isLockedRecord(*rec, *l);
}

// Settles the conflicts that validation has decided and gives out the winning chains. A record
// stays open while a rival can still win; once confirmed it is skipped, so its lists and notices
// are not repeated on the next call.
void ConflictResolver::ConfirmConflict() {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  std::vector<types::Address> owners = conflicts_.Owners();
  // Sorting makes the order of the inserts and notices depend on the addresses alone, not on how
  // the records are stored.
  std::sort(owners.begin(), owners.end());
  for (const auto& owner : owners) {
    if (!l->HasAccount(owner)) {
      conflicts_.Erase(owner);
      continue;
    }
    ConflictInfo* rec = conflicts_.Get(owner);
    if (!rec || rec->Election().IsConfirmed) continue;
    const types::RoundNum v = l->GetLatestValidatedRound();
    Result<types::TxPtr> heldR = l->GetAccountTx(owner, rec->Height());
    const types::TxPtr held = heldR.ok() ? *heldR : nullptr;
    // With nothing held, one chain starting at or after the validated round keeps the conflict
    // open: for round 10, heads at 9 and 11 wait, while 8 and 9 are confirmed with the winner left
    // as it was.
    if (!held) {
      bool open = false;
      for (const auto& c : rec->Chains())
        if (c.front()->Round >= v) open = true;
      if (open) continue;
    } else if (held->Round >= v) {
      // Rivals older than the validated round can no longer win. At round 10 with the held one at
      // 10, a rival at 9 is removed and the conflict confirmed; a rival at 11 keeps it open. A
      // held transaction older than 10 skips this branch and is confirmed at once.
      for (const auto& head : rec->ConflictTxList())
        if (head->Round < v) conflicts_.RemoveTx(*rec, head);
      if (rec->Chains().size() > 1) continue;
    }
    ElectionInfo& el = rec->Election();
    el.IsConfirmed = true;
    if (held) {
      // What the ledger holds counts in the end, even if the election last named another winner.
      el.Winner = held;
      if (const TxChain* chain = rec->GetTxChain(held)) {
        const TxChain copy = *chain;
        // The receive list is filled on each node that gets here, but this second list only where
        // the node holds the account or is a task node for it.
        const bool keep = node_->IsHoldingAccount(owner).first || isTaskNodeOf(owner);
        for (const auto& t : copy) {
          if (types::IsJoiningTx(*t)) continue;
          (void)l->GetReceiveList().InsertTx(owner, t);
          if (keep) (void)l->GetMontList().InsertTx(owner, t);
          if (pushHooks_.NotifyTxToShard) pushHooks_.NotifyTxToShard(owner, t);
        }
      }
    }
    conflicts_.UnmarkAll(*rec);
  }
}

// Removes records that ConfirmConflict has finished with. Their marks were already dealt with by
// UnmarkAll there, so this must not run in its place.
void ConflictResolver::removeUnnecessaryConflict() {
  for (const auto& owner : conflicts_.Owners())
    if (ConflictInfo* rec = conflicts_.Get(owner); rec && rec->Election().IsConfirmed) conflicts_.Erase(owner, false);
}

// The round passed in is not used; ConfirmConflict reads the latest validated round from the
// ledger itself.
void ConflictResolver::ProcessConfirm(types::RoundNum) { ConfirmConflict(); }

}  // namespace qc::node::txprocess::resolver

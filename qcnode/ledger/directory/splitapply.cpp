// Applying a shard split to the ledger (see splitapply.h).
#include "ledger/directory/splitapply.h"

#include <algorithm>
#include <set>

#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::directory {

using account::AccountPtr;
using account::AF_off;
using account::LatestRound;
using account::OnOffState;
using roundstate::IncentiveInfo;
using roundstate::roundStateChain;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using types::TxHeight;
using types::TxPtr;
using world::AccountGroup;
using world::AccountGroups;
using world::CollectedGroups;
using world::ISplitPivotState;
using world::IsStationaryClass;
using world::SortAccountGroups;
using world::SphericalSplit;
using world::splitAccountGroupsBySphericalDistribution;

namespace cerrors = util::cerrors;

namespace {
// The position of the group whose representative is addr (-1 when none).
int64_t findSplitGroup(const AccountGroups& groups, const Address& addr) {
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i].Representative == addr) return static_cast<int64_t>(i);
  return -1;
}

// Fills the table's slots from the collected groups (each found group
// leaves them). A slot without its group, or a row outside the table, is
// an error: the sides would no longer match the plan that was agreed.
Error fillSplitSlots(AccountGroups& collected, const std::map<Address, uint32_t>& index, size_t size,
                     AccountGroups& slots) {
  slots.assign(size, AccountGroup{});
  std::vector<bool> filled(size, false);
  for (const auto& [addr, slot] : index) {
    if (slot >= size) return Error::Text("pivot table slot out of range");
    const int64_t at = findSplitGroup(collected, addr);
    if (at < 0) return Error::Text("no account group for a pivot table slot");
    // The group is moved out before the erase, because erasing shifts the later groups down and
    // the position would then name another one.
    slots[slot] = std::move(collected[static_cast<size_t>(at)]);
    collected.erase(collected.begin() + at);
    filled[slot] = true;
  }
  // Slots stay empty when the index names fewer of them than the table has. With size 3 and an
  // index covering slots 0 and 2, filled[1] is still false here and the fill fails.
  for (bool f : filled)
    if (!f) return Error::Text("no account group for a pivot table slot");
  return {};
}
}  // namespace

// Asks for the height at the round after the given one, so round 20 queries 21. LatestRound is a
// marker, not a number to count on from, and is passed through unchanged.
Result<TxHeight> ShardSplitApplier::GetAccountRoundTxHeight(const AccountPtr& account, RoundNum round) {
  if (!account) return cerrors::New(cerrors::E_InvalidAccount);
  const RoundNum next = round == LatestRound ? round : round + 1;
  auto [h, tx, err] = account->getRoundTxHeight(next, false, *accounts->accountStorage);
  (void)tx;
  if (err) return err;
  return h;
}

// Works in two stages. Groups collected at pivotRound are first dealt out to the two sides, then
// their membership is brought forward to splitRound through the changed list. On failure the
// result may already hold some groups, so callers must look at err before using them.
SplitGroupsResult ShardSplitApplier::CalculateSplitGroups(RoundNum splitRound, RoundNum pivotRound, const Address& host,
                                                          const std::vector<Address>& evictedAddrs) {
  SplitGroupsResult out;
  std::shared_ptr<const ISplitPivotState> pivot;
  // The first match wins, so the order of the ledger's list matters: with start rounds 30, 20 and
  // 10 and a splitRound of 25, the state starting at 20 is taken.
  for (const auto& p : ledger->EpochPivotStates())
    if (p && p->GetEpochStartRound() <= splitRound) {
      pivot = p;
      break;
    }
  if (!pivot || !pivot->HasBranchTable()) {
    out.err = Error::Text("invalid pivot state for split");
    return out;
  }
  CollectedGroups c = splitter->CollectAccountGroup(pivotRound, evictedAddrs, pivot.get());
  out.stationary = std::move(c.stationary);
  if (c.err) {
    out.err = c.err;
    return out;
  }
  SortAccountGroups(c.groups);
  // Both fills draw from the same list, and each takes its groups out of it. An address present in
  // both indexes would be gone by the second fill and make it fail. What is left afterwards is
  // still in sorted order for the distribution below.
  if (Error e = fillSplitSlots(c.groups, pivot->VcIndex(false), pivot->VcTableSize(false), out.oldGroups)) {
    out.err = e;
    return out;
  }
  if (Error e = fillSplitSlots(c.groups, pivot->VcIndex(true), pivot->VcTableSize(true), out.newGroups)) {
    out.err = e;
    return out;
  }
  // Held until the excluded groups have joined oldGroups, so a failed distribution still hands
  // them back in the result.
  Error splitErr;
  // When the tables used up all the groups there is nothing to distribute, and a missing split
  // plane is then no error.
  if (!c.groups.empty()) {
    std::shared_ptr<const IncentiveInfo> incen;
    // The round must lie strictly before the split round, whereas the pivot state above may start
    // in that very round.
    for (const auto& i : ledger->EpochIncentives())
      if (i && i->Round < splitRound) {
        incen = i;
        break;
      }
    if (!incen || !incen->SplitPlane) {
      splitErr = Error::Text("no incentive info with a split plane before the split round");
    } else {
      SphericalSplit sp = splitAccountGroupsBySphericalDistribution(
          c.groups, std::move(out.oldGroups), std::move(out.newGroups), incen->SplitPlane.get(), incen->SplitTrial);
      out.oldGroups = std::move(sp.parent);
      out.newGroups = std::move(sp.newShard);
      splitErr = sp.err;
    }
  }
  for (AccountGroup& g : c.excluded) out.oldGroups.push_back(std::move(g));
  if (splitErr) {
    out.err = splitErr;
    return out;
  }
  std::vector<AccountPtr> changed;
  changed.reserve(static_cast<size_t>(accounts->getAliveCount(splitRound)));
  // Delegates are sifted before groups are removed, because a removed group takes its delegate
  // list with it and delegates that had moved elsewhere would never reach the changed list.
  // Appending comes last, since it looks for a target among the groups that survived.
  collectChangedAccounts(changed, splitRound, out.oldGroups);
  collectChangedAccounts(changed, splitRound, out.newGroups);
  collectNewAccounts(changed, splitRound, pivotRound);
  collectRemovedGroups(changed, splitRound, out.oldGroups);
  collectRemovedGroups(changed, splitRound, out.newGroups);
  appendChangedAccountsToGroups(changed, splitRound, pivotRound, out.oldGroups, out.newGroups, out.stationary);
  // Only representatives are compared, so a host that is just a delegate in a new group gives
  // false.
  out.hostInNewGroup = findSplitGroup(out.newGroups, host) >= 0;
  return out;
}

// A delegate stays only if its representative at the given round is still this group's. One that
// now points elsewhere goes to changed to be placed again, and one that fails
// existsWithLatestFlagOn goes to neither list.
void ShardSplitApplier::collectChangedAccounts(std::vector<AccountPtr>& changed, RoundNum round,
                                               AccountGroups& groups) {
  for (AccountGroup& g : groups) {
    std::vector<Address> keep;
    keep.reserve(g.Delegatees.size());
    for (const Address& d : g.Delegatees) {
      AccountPtr a = accounts->getAccountAtRound(d, round);
      if (!existsWithLatestFlagOn(a)) continue;
      if (splitter->findCurrentTargetRepresentativeOf(a, round) == g.Representative) {
        keep.push_back(d);
        continue;
      }
      changed.push_back(a);
    }
    g.Delegatees = std::move(keep);
  }
}

// Finds accounts that the groups, collected at the pivot, could not contain. With pivot 10 and
// split 20, an account alive from 15 is added, while one alive at both rounds is not. The listing
// reaches to LatestRound, and the two isAlive tests narrow it down.
void ShardSplitApplier::collectNewAccounts(std::vector<AccountPtr>& changed, RoundNum round, RoundNum pivotRound) {
  auto [addrs, err] = accounts->ListChangedAccounts(pivotRound, LatestRound);
  if (err)
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "collectNewAccounts: changed accounts: %v\n", err.text());
  for (const Address& addr : addrs) {
    auto [a, ok] = accounts->getRawAccount(addr);
    if (!ok || !a) continue;
    if (a->isAlive(round) && !a->isAlive(pivotRound)) changed.push_back(a);
  }
}

// A representative that has itself come to follow another one loses its group and is queued in
// changed as a single account, to be placed under its new target.
void ShardSplitApplier::collectRemovedGroups(std::vector<AccountPtr>& changed, RoundNum round, AccountGroups& groups) {
  AccountGroups keep;
  keep.reserve(groups.size());
  for (AccountGroup& g : groups) {
    AccountPtr r = accounts->getAccountAtRound(g.Representative, round);
    if (!existsWithLatestFlagOn(r)) continue;
    if (splitter->findCurrentTargetRepresentativeOf(r, round) != g.Representative) {
      changed.push_back(r);
      continue;
    }
    keep.push_back(std::move(g));
  }
  groups = std::move(keep);
}

void ShardSplitApplier::appendChangedAccountsToGroups(const std::vector<AccountPtr>& changed, RoundNum round,
                                                      RoundNum pivotRound, AccountGroups& oldGroups,
                                                      AccountGroups& newGroups, std::vector<Address>& stationary) {
  AccountsStorage& st = *accounts->accountStorage;
  for (const AccountPtr& A : changed) {
    const Address R = A->getTargetRepresentativeWithTx(round, st).first;
    if (R == Address{}) {
      if (IsStationaryClass(A->Class())) stationary.push_back(A->Addr());
      continue;
    }
    // The new side is searched first, so a representative found there decides the side even before
    // the old groups are looked at.
    if (int64_t i = findSplitGroup(newGroups, R); i >= 0) {
      newGroups[static_cast<size_t>(i)].Delegatees.push_back(A->Addr());
      continue;
    }
    if (int64_t i = findSplitGroup(oldGroups, R); i >= 0) {
      oldGroups[static_cast<size_t>(i)].Delegatees.push_back(A->Addr());
      continue;
    }
    // Reached only when neither side has a group for this account, which now represents itself.
    // Groups created in this method go to the old side; the new side gains delegates only.
    if (R == A->Addr()) {
      oldGroups.push_back(AccountGroup{A->Addr(), {}, 0, {}});
      continue;
    }
    auto [r, ok] = accounts->getRawAccount(R);
    std::optional<RoundNum> since = ok && r ? r->hasAccountAtRound(round) : std::nullopt;
    // A target that did not exist at the round is expected only for an account whose latest
    // transaction is TX_BECOME_GUEST. Either way the account joins no group.
    if (!since) {
      TxPtr latest = A->getLatestTx(st);
      util::assert::Should(latest && latest->Type == types::TX_BECOME_GUEST, "representative %.2x of %.2x is missing",
                           R, A->Addr());
      continue;
    }
    // A representative older than the pivot should have arrived with a collected group, so only a
    // younger one gets a group here. With pivot 10, a since of 9 trips the assertion and a since
    // of 10 passes on to the new group.
    if (*since < pivotRound) {
      util::assert::Should(false, "this should not happen");
      continue;
    }
    oldGroups.push_back(AccountGroup{R, {}, 0, {A->Addr()}});
  }
}

// The round comes first and the marks after it, the order in which Read takes them back. Both must
// change together, or a record left on disk by a stopped run would be misread.
Error SplitMarksRecord::Write(types::Writer& w) const {
  if (Error e = types::BinaryWrites(w, round)) return e;
  return types::BinaryWriteSlice(w, marks, types::IWriteFn);
}

Error SplitMarksRecord::Read(types::ByteReader& r) {
  if (Error e = types::BinaryReads(r, round)) return e;
  return types::BinaryReadSlice(r, marks, sizeof(Address) + 1, types::IReadFn);
}

// Decides at planning time whether an account gets a mark. For round 20, a latest flag event at 19
// or an empty history qualifies, while an event at 20 or later does not, so marking the same round
// again plans nothing for accounts already marked.
bool ShardSplitApplier::takesSplitMark(const Address& addr, RoundNum round) {
  auto [a, ok] = accounts->getRawAccount(addr);
  if (!ok || !a) return false;
  if (ledger->isAccountEmigrating(a, round)) return false;
  return a->aliveFlags.Events().empty() || a->aliveFlags.GetLatestPos() < round;
}

Error ShardSplitApplier::applySplitMark(const SplitMark& m, RoundNum round) {
  auto [a, ok] = accounts->getRawAccount(m.addr);
  if (!ok || !a) return {};
  // Makes a replay harmless: an account whose mark was stored before a stop already has an event
  // at this round and is passed over. Emigration is not asked about again, because the recorded
  // plan is what gets carried out.
  if (!a->aliveFlags.Events().empty() && a->aliveFlags.GetLatestPos() >= round) return {};
  if (m.state == AF_off) return accounts->disableAccount(a, round);
  // The pending entry goes in before the account. If a stop falls between the two writes, the
  // stored account still lacks the mark and the replay does both. In the opposite order the replay
  // would skip the account, and its pending entry would stay missing.
  if (storage)
    if (Error e = storage->afPendingAddrStorage.Write(m.addr)) return e;
  accounts->setAccountAliveFlagAtRound(a, m.state, round);
  return accounts->updateAccount(a, round);
}

// The record is deleted only after the last mark has succeeded. If the third of four marks fails,
// the record stays, and the next FinishPendingSplitMarks passes over the first two and goes on
// from there.
Error ShardSplitApplier::applySplitMarks(const SplitMarksRecord& rec) {
  for (const SplitMark& m : rec.marks)
    if (Error e = applySplitMark(m, rec.round)) return e;
  if (storage) return storage->etcStorage.Del(SplitMarksKey);
  return {};
}

Error ShardSplitApplier::FinishPendingSplitMarks() {
  if (!storage || !storage->etcStorage.GetDataStorage()) return {};
  Result<types::Bytes> raw = storage->etcStorage.Read(SplitMarksKey);
  // No record is the normal case and means nothing is pending. Any other read error is returned,
  // which also keeps AdjustLedger_SetSplittingAccountGroup from overwriting a record it could not
  // read.
  if (!raw.ok()) return cerrors::ErrCode(raw.error()) == cerrors::E_DB_NotFound ? Error() : raw.error();
  SplitMarksRecord rec;
  types::BytesReader r(*raw);
  if (Error e = rec.Read(r)) return e;
  util::clog::Printf(util::clog::CL_Ledger, util::clog::L_MAJOR_INFO, true,
                     "FinishPendingSplitMarks: %d mark(s) of round %d\n", rec.marks.size(), rec.round);
  return applySplitMarks(rec);
}

Error ShardSplitApplier::AdjustLedger_SetSplittingAccountGroup(RoundNum round, const AccountGroups& groups,
                                                               const std::vector<Address>& stationary, OnOffState state,
                                                               bool hostChangedShard) {
  // An earlier application cut off by a stop is finished first.
  if (Error e = FinishPendingSplitMarks()) return e;
  // The whole plan is gathered before any account is touched, so the record written below covers
  // each mark that will be made.
  SplitMarksRecord rec;
  rec.round = round;
  auto plan = [&](const Address& addr, OnOffState s) {
    if (takesSplitMark(addr, round)) rec.marks.push_back(SplitMark{addr, s});
  };
  for (const AccountGroup& g : groups) {
    OnOffState s = state;
    auto [isEvicted, dest, err] = evicted->IsAccountEvicted(g.Representative, round);
    (void)dest;
    (void)err;  // a missing representative is simply not evicted
    // An evicted representative decides for its whole group. If the host stays in its shard the
    // group is skipped, delegates included; if the host changed shard, the representative and its
    // delegates are all planned with AF_off in place of the given state.
    if (isEvicted) {
      if (!hostChangedShard) continue;
      s = AF_off;
    }
    plan(g.Representative, s);
    for (const Address& d : g.Delegatees) plan(d, s);
  }
  for (const Address& a : stationary) plan(a, state);
  if (rec.marks.empty()) return {};
  // The record has to be stored before the first mark, since it is what lets a later run complete
  // a half-marked group. Without storage the marks are applied directly.
  if (storage) {
    types::Buffer b;
    if (Error e = rec.Write(b)) return e;
    if (Error e = storage->etcStorage.Write(SplitMarksKey, b.View())) return e;
  }
  return applySplitMarks(rec);
}

Error ShardSplitApplier::RemoveTxsAfterSplitRound(RoundNum round, const AccountGroups& oldGroups,
                                                  const AccountGroups& newGroups, bool hostChangedShard) {
  // The side the host is not on is the one that leaves: the old groups when it moved to the new
  // shard, the new groups otherwise.
  const AccountGroups& leaving = hostChangedShard ? oldGroups : newGroups;
  AccountsStorage& st = *accounts->accountStorage;
  auto removeOne = [&](const Address& addr) -> Error {
    const AccountPtr a = accounts->getRawAccount(addr).first;
    if (!a) return Error::Text("account not exist");
    Result<TxHeight> h = GetAccountRoundTxHeight(a, round);
    if (!h.ok()) return h.error();
    // Nothing lies beyond the split round, so the account is left alone. With a height of 7 at the
    // round, a chain of height 7 stops here, and one of height 9 is rewound to 7.
    if (*h >= a->getTxChainHeight()) return {};
    if (Error e = accounts->reconcileMPT(round, round, {addr}, nullptr)) return e;
    // The rewind callback returns nothing, so the first guest-history error is kept here and
    // checked afterwards, before the account is written. RemoveMontTx is still called for that
    // transaction and the ones after it.
    Error inner;
    Error e = a->rewindTxChain(*h, st, [&](const Address& owner, const TxPtr& tx) {
      if (Error g = accounts->RewindGuestHistory(a, tx); g && !inner) inner = g;
      ledger->RemoveMontTx(owner, tx);
    });
    if (e) return e;
    if (inner) return inner;
    return accounts->writeAccount(a);
  };
  for (const AccountGroup& g : leaving) {
    if (Error e = removeOne(g.Representative)) return e;
    for (const Address& d : g.Delegatees)
      if (Error e = removeOne(d)) return e;
  }
  return {};
}

Error ShardSplitApplier::AdjustLedger_RollbackToShardSplitRound(
    RoundNum baseRound, const std::function<void(const Address&, const TxPtr&)>& onCancelled) {
  // Rollback does not stop at an error: each step runs, the first failure is remembered and it is
  // returned at the end.
  Error first;
  auto note = [&first](const Error& e) {
    if (e && !first) first = e;
  };
  roundStateChain& chain = roundStates->rsChain;
  // Works down from the newest round, asking the chain again on each pass. With baseRound 20 and
  // an unbroken chain up to 23, it removes 23, 22 and 21 and ends at 20.
  for (RoundNum t = chain.latestNextRound(); t > baseRound; t = chain.latestNextRound()) {
    // The processed mark must not point at a deleted round. It is moved back before the deletion,
    // while the latest state can still tell its previous round.
    if (chain.eventProcessed >= t) {
      RoundStatePtr latest = roundStates->GetLatestRoundState();
      if (latest) chain.eventProcessed = latest->GetPrevRound();
    }
    note(storage->roundStateStorage.Del(t));
    chain.deleteAfter(t - 1);
    // Without this check, a chain that did not get shorter would keep the loop running on the same
    // round forever.
    if (chain.latestNextRound() >= t) {
      note(Error::Text("round-state chain does not shrink"));
      break;
    }
  }

  // The accounts are gathered once up front, because the tree update, the flag cutting and the
  // trimming below all work on this same set.
  std::vector<AccountPtr> changed;
  note(accounts->enumChangedAccounts(baseRound, ledger->WorldRound(), [&](const AccountPtr& a) {
    changed.push_back(a);
    return Error();
  }));
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
    std::sort(changed.begin(), changed.end(),
              [](const AccountPtr& x, const AccountPtr& y) { return x->Addr() < y->Addr(); });
  std::vector<Address> addrs;
  std::map<Address, RoundNum> rounds;
  for (const AccountPtr& a : changed) {
    addrs.push_back(a->Addr());
    rounds[a->Addr()] = baseRound;
  }
  note(accounts->reconcileMPT(baseRound, accounts->accountMPT.GetCurrentRound(), addrs, [&]() {
    for (const AccountPtr& a : changed) {
      // The cut comes first so that the event read next is the one that remains. The hold chain,
      // when there is one, then receives that remaining flag and position, and the account is
      // written with the shortened history.
      a->aliveFlags.CutFrom(baseRound);
      auto [i, ev] = a->aliveFlags.GetLatestEvent(true);
      (void)i;
      if (accounts->holdChain) (void)accounts->holdChain->SetAccountAFHash(a->Addr(), ev->On, ev->Pos);
      note(accounts->writeAccount(a));
    }
  }));
  note(AdjustLedger_TrimAccountsChainAfterRound(rounds, onCancelled, nullptr));
  if (directory) directory->TrimAfterRound(baseRound);
  if (first)
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "AdjustLedger_RollbackToShardSplitRound(%v): %v\n", baseRound, first.text());
  return first;
}

Error ShardSplitApplier::AdjustLedger_TrimAccountsChainAfterRound(
    const std::map<Address, RoundNum>& rounds, const std::function<void(const Address&, const TxPtr&)>& onCancelled,
    const std::function<void(const Address&, const Error&)>& onError) {
  std::map<Address, TxHeight> heights;
  for (const auto& [addr, round] : rounds) {
    auto [a, ok] = accounts->getRawAccount(addr);
    Result<TxHeight> h = ok && a ? GetAccountRoundTxHeight(a, round) : Result<TxHeight>(Error::Text("no account"));
    // An account that is missing or whose height lookup fails is entered with height 0 rather than
    // left out, so each address in rounds reaches RewindAccountsChain.
    heights[addr] = h.ok() ? *h : 0;
  }
  Error first;
  // The caller gets only the first error as the result. onError, which may be empty as in the
  // rollback above, is told of each one with its address.
  ledger->RewindAccountsChain(heights, onCancelled, [&](const Address& addr, const Error& e) {
    if (!first) first = e;
    if (onError) onError(addr, e);
  });
  return first;
}

}  // namespace qc::ledger::directory

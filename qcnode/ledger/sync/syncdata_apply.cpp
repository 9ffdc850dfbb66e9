// Account sync: the requester applies a received diff to its accounts and
// checks the result against the goal round's accounts hash.
#include <algorithm>
#include <set>

#include "ledger/sync/syncdata.h"
#include "types/core/switches.h"
#include "types/tx/tx.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace cerrors = qc::util::cerrors;
namespace clog = qc::util::clog;

namespace qc::ledger::sync {

using account::AccountPtr;
using account::AF_immigrating;
using account::af_isAliveAtPos;
using account::AF_off;
using account::AF_reviving;
using account::AF_splitting0;
using account::AF_splitting1;
using account::AliveFlagEvent;
using account::AliveFlags;
using account::CalculateSummaryHash;
using account::GuestsHolderPtr;
using account::JoinGuests;
using account::LatestRound;
using account::OnOffState;
using account::SummaryInfo;
using store::AccountsStorage;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShortDigest;
using types::TxHeight;
using types::TxPtr;

namespace {

// The code stays E_InvalidAddr whichever list failed, so callers can test for it, and only the
// text in brackets tells which list of the diff held the index.
Error applyInvalidAddr(const char* where) {
  return cerrors::Newf(cerrors::E_InvalidAddr, "invalid addr (%s)", where);
}

Error applyBecomeHostMismatch() { return Error::Text("becomeHostRecords do not match"); }

}  // namespace

// ---------------------------------------------------------------------------
// Accounts created or updated from account infos

std::pair<AccountPtr, Error> AccountSync::prepareImmigrationAccount(const Address& addr,
                                                                    const std::shared_ptr<SummaryInfo>& summary,
                                                                    const AliveFlags& aliveFlag) {
  auto [account, existed] = accounts.createAccount(addr);
  (void)existed;
  if (Error e = account->restoreSummaryInfo(summary)) return {account, e};
  // Set before the caller joins flags: for an unconfirmed diff restoreAccountMigrationInfo takes
  // the join position from the account's own latest event, which for an account prepared here is
  // then the received one.
  account->aliveFlags = aliveFlag;
  return {account, {}};
}

std::pair<AccountPtr, Error> AccountSync::prepareEmigratedAccount(const Address& addr,
                                                                  const std::shared_ptr<SummaryInfo>& summary) {
  // Unlike prepareImmigrationAccount, this takes no alive flags. The account gets them from the
  // join at the end of restoreAccountMigrationInfo.
  auto [account, existed] = accounts.createAccount(addr);
  (void)existed;
  if (Error e = account->restoreSummaryInfo(summary)) return {account, e};
  return {account, {}};
}

// Brings one account to the received state in a fixed order: the account and its summary, then
// guests, then alive flags, then the write to the ledger. An error from the first two steps
// returns before the flags change and before updateAccount runs.
Error AccountSync::restoreAccountMigrationInfo(const Address& addr, const AliveFlags& aliveFlag, bool updateSummary,
                                               const std::shared_ptr<SummaryInfo>& summary, bool updateGuests,
                                               const GuestsHolderPtr& guests, bool unconfirmedDiff,
                                               RoundNum hashRound) {
  const OnOffState latest = aliveFlag.GetLatestEvent(true).second->On;
  // The account keeps its own copy of the received summary.
  std::shared_ptr<SummaryInfo> mine = summary ? std::make_shared<SummaryInfo>(summary->DeepCopy()) : nullptr;
  // A missing account takes the received summary whatever updateSummary says, since it has none of
  // its own. An existing one has its summary replaced only when updateSummary is set.
  auto [account, exists] = accounts.getRawAccount(addr);
  if (!exists || !account) {
    auto [created, err] =
        latest != AF_off ? prepareImmigrationAccount(addr, mine, aliveFlag) : prepareEmigratedAccount(addr, mine);
    if (err) return err;
    account = created;
  } else if (updateSummary) {
    // Summary and hash must change together. With updateSummary set and no received summary, mine
    // is null: the summary is cleared and the hash is computed for the null case.
    account->summary = mine;
    account->summaryHash = CalculateSummaryHash(mine.get());
  }
  if (updateGuests) {
    Result<GuestsHolderPtr> local = account->GetGuestHolder(st());
    if (!local.ok()) return local.error();
    GuestsHolderPtr joined = JoinGuests(local->get(), guests.get(), hashRound, unconfirmedDiff);
    account->RestoreGuests(joined, unconfirmedDiff ? hashRound : 0);
  }
  AliveFlags joined;
  if (unconfirmedDiff) {
    // The join position lies after the account's own last event and not before the goal round.
    // With hashRound 20, a last event at 25 gives 26 and one at 12 gives 20. The sum is done in 64
    // bits so that adding 1 cannot wrap, and the result is capped at LatestRound before it is
    // narrowed.
    const uint64_t p = std::max<uint64_t>(hashRound, static_cast<uint64_t>(account->aliveFlags.GetLatestPos()) + 1);
    const RoundNum pos = static_cast<RoundNum>(std::min<uint64_t>(p, LatestRound));
    joined = util::onofflist::Join(&account->aliveFlags, &aliveFlag, pos);
  } else {
    // The arguments are swapped against the unconfirmed branch: here the received flags come first
    // and the account's own second, joined at the goal round itself.
    joined = util::onofflist::Join(&aliveFlag, &account->aliveFlags, hashRound);
  }
  // An empty join raises the assert but leaves the flags the account had; the function still goes
  // on to write the account.
  if (joined.GetEventCount() > 0) account->aliveFlags = std::move(joined);
  else util::assert::Should(false, "no af");
  const OnOffState now = account->aliveFlags.GetLatestV();
  // These four states put the address on core's pending list. They are read from the joined flags,
  // not from the received ones, because the join may end in a different state.
  if (now == AF_immigrating || now == AF_reviving || now == AF_splitting0 || now == AF_splitting1)
    (void)core.AddAFPendingAddr(addr);
  accounts.accountMPT.dbg_snapshotCache.Clear();
  return accounts.updateAccount(account, hashRound);
}

// ---------------------------------------------------------------------------
// Become-host records

std::pair<bool, Error> AccountSync::dbgCheckBecomeHost(RoundNum hashRound, bool unconfirmedDiff,
                                                       const AccountsHistogram& baseHisto,
                                                       const AccountsHistogramDiff& diff) {
  // Every index is resolved before the local records are touched, so a bad one leaves them
  // unchanged. If an address comes twice, the later record wins.
  std::map<Address, RoundNum> received;
  for (const auto& b : diff.becomeHostInfo) {
    auto a = getAddrFromHistogramPair(&baseHisto, &diff, b.addrIndex);
    if (!a) return {false, applyInvalidAddr("becomeHost info")};
    received[*a] = b.becomeHostRound;
  }
  auto& local = core.BecomeHostRecord();
  if (!types::TF_USE_NEW_BECOME_HOST_SYNC) {
    // The reference makes this a wholesale replacement: local records the peer did not send are
    // dropped, and no comparison takes place.
    local = received;
    return {true, {}};
  }
  if (!types::TF_DEBUG_COMPARE_BECOME_HOST_SYNC) return {true, {}};
  const bool confirmed = !unconfirmedDiff;
  const bool logOn = types::TF_DEBUG_LOG_BECOME_HOST_SYNC;
  auto latestPos = [&](const AccountPtr& a) { return a->aliveFlags.GetLatestEvent(true).second->Pos; };
  size_t count = 0;
  // Counts the local records that are not older than the account's latest alive event, and so
  // still matter. Fewer received records than this means at least one is missing, which settles
  // the mismatch without comparing entries. A record at 9 for an account whose latest event is at
  // 3 counts; one at 2 would not.
  for (const auto& [addr, r] : local) {
    auto [a, ok] = accounts.getRawAccount(addr);
    if (ok && a && r >= latestPos(a)) ++count;
  }
  bool agree = received.size() >= count;
  if (agree) {
    for (const auto& [addr, v] : received) {
      auto [a, ok] = accounts.getRawAccount(addr);
      if (!ok || !a) {
        if (logOn)
          clog::Printf(clog::CL_LedgerSync, 1, false,
                       "N%d#%02d becomeHostRecord not exist v(%v), hashRound:%v, confirmed:%v\n", shard(), tag(), v,
                       hashRound, confirmed);
        continue;
      }
      // A record older than the account's latest alive event has been overtaken by it, so it is
      // not compared. The local count above leaves out such records by the same test.
      if (v < latestPos(a)) {
        if (logOn)
          clog::Printf(clog::CL_LedgerSync, 1, false,
                       "N%d#%02d becomeHostRecord exist but processed. v(%v), hashRound:%v, confirmed:%v, ev.Pos:%v\n",
                       shard(), tag(), v, hashRound, confirmed, latestPos(a));
        continue;
      }
      auto it = local.find(addr);
      const bool have = it != local.end();
      const RoundNum v1 = have ? it->second : 0;
      // An unconfirmed diff needs the same record on both sides. A confirmed one tolerates
      // differences from the goal round on. With hashRound 20, a received 22 without a local
      // record passes and 18 fails; local 21 against received 23 passes, but 19 against 21 fails
      // because one side is below 20.
      if (unconfirmedDiff) {
        if (!have || v1 != v) agree = false;
      } else if (!have) {
        if (v < hashRound) agree = false;
      } else if (v1 != v) {
        if (v1 < hashRound || v < hashRound) agree = false;
      }
      // Logs just the differences that were tolerated; a mismatch that fails the check is reported
      // after the loop.
      if (agree && (!have || v1 != v) && logOn)
        clog::Printf(clog::CL_LedgerSync, 1, false,
                     "N%d#%02d becomeHostRecord !ok || v1(%v) != v(%v), hashRound:%v, confirmed:%v\n", shard(), tag(),
                     v1, v, hashRound, confirmed);
      if (!agree) break;
    }
  }
  if (logOn)
    clog::Printf(clog::CL_LedgerSync, 1, false,
                 "N%d#%02d synced becomeHostRecord (len:%v) == received becomeHostRecord (len:%v):%v, confirmed:%v\n",
                 shard(), tag(), local.size(), received.size(), agree, confirmed);
  if (!agree) {
    util::assert::Should(false, "becomeHostRecords do not match");
    return {false, applyBecomeHostMismatch()};
  }
  return {true, {}};
}

// ---------------------------------------------------------------------------
// The apply

ApplyDiffResult AccountSync::AdjustLedger_ApplyAccountsHistogramDiff(
    bool isTcpSync, RoundNum hashRound, RoundNum lastMatchRound, bool useIblt, bool unconfirmedDiff,
    AccountsHistogram& baseHisto, AccountsHistogramDiff& diff,
    const std::function<void(const Address&, const TxPtr&)>& onTxCancelled, const std::set<Address>* more) {
  ApplyDiffResult res;
  AccountsStorage& s = st();
  const RoundNum from = baseHisto.fromRound;
  // The trie walks its window round by round: a peer's trie round (or a
  // from round) beyond the goal and the world's round would make that walk
  // unbounded.
  const RoundNum limit = std::max(hashRound, worldRound());
  const RoundNum trieFrom = std::min(from, limit);
  // The outer max keeps the window from running backwards. With limit 24 and a from round of 7, a
  // peer round of 0 gives to = 7 and a huge one gives 24.
  const RoundNum to = std::max(trieFrom, std::min(diff.lastUpdatedRound, limit));
  accounts.accountMPT.dbg_snapshotCache.Clear();
  (void)accounts.reconcileMPT(trieFrom, to, {}, nullptr);
  // From here success can only be lowered. It is kept apart from err: a chain that cannot be
  // rewound or restored clears success and the apply goes on, while a malformed diff also sets err
  // and stops it.
  res.success = true;
  auto& emigration = res.moveShardEvents.Emigration;
  // Collects each address the apply looks at, even one without an account yet. The set drives the
  // trie update and the hold check at the end.
  std::set<Address> changed;

  // Indexes from 0 up name entries of the base histogram, negative ones the diff's newAddr list,
  // where -1 is the first. No result means the index names nothing, and the callers treat that as
  // a malformed diff.
  auto resolve = [&](int64_t index) { return getAddrFromHistogramPair(&baseHisto, &diff, index); };
  auto touch = [&](const Address& a) {
    changed.insert(a);
    auto [acc, ok] = accounts.getRawAccount(a);
    if (ok && acc) acc->rewindCachedKeys(-1);
  };
  // Reports an emigration only if the account still counts as alive and the transaction is older
  // than the goal round; one in the goal round itself is left out. It is asked again after later
  // steps because flags and chain may have changed.
  auto noteEmigration = [&](const Address& a) {
    AccountPtr acc = accounts.getAccount(a);
    if (!acc || !acc->isCountedAliveAtEnd()) return;
    if (TxPtr tx = core.isAccountEmigrating(acc, hashRound); tx && tx->Round < hashRound) emigration[a] = tx;
  };
  // For an account alive just before the goal round, cuts the flags at the first event inside
  // [from, hashRound). With from 7, goal 20 and events at 3, 9 and 15, the cut is at 9. The loop
  // is left right after the cut, so it does not walk on over the changed flags.
  auto trimAliveFlags = [&](const Address& a) {
    auto [acc, ok] = accounts.getRawAccount(a);
    if (!ok || !acc || !af_isAliveAtPos(acc->aliveFlags, hashRound - 1)) return;
    for (const AliveFlagEvent& ev : acc->aliveFlags.Events()) {
      if (ev.Pos >= hashRound) break;
      if (ev.Pos >= from) {
        acc->aliveFlags.CutFrom(ev.Pos);
        (void)accounts.updateAccount(acc, hashRound);
        // With the later events gone, an earlier one may leave the account alive again, so its
        // emigration is looked up afresh.
        if (af_isAliveAtPos(acc->aliveFlags, worldRound() - 1)) noteEmigration(a);
        break;
      }
    }
  };

  bool inTxLists = false;
  auto run = [&]() {
    // Account infos.
    for (const ahdAccountInfo& ai : diff.accountInfo) {
      auto a = resolve(ai.addrIndex);
      if (!a) {
        res.err = applyInvalidAddr("accInfo");
        return false;
      }
      touch(*a);
      const AliveFlagEvent* latest = ai.aliveFlag.GetLatestEvent(true).second;
      // Avoids creating an account just to record that it went off before the peer's pruned round.
      // Off at 5 with prunedRound 10 is skipped; off at 10 is not, as the test is strict.
      const bool skip = !accounts.IsRawAccountExist(*a) && latest->On == AF_off && latest->Pos < diff.prunedRound;
      if (!skip) {
        // summaryEmpty says that the peer has no summary, so the local one is cleared. With
        // neither it nor a summary the local one stays, and an unconfirmed diff does not replace
        // it. Guests follow the same pattern but are updated for unconfirmed diffs too.
        const bool updateSummary = !unconfirmedDiff && (ai.summaryEmpty || ai.summary);
        const bool updateGuests = ai.guestsEmpty || ai.guests;
        if (Error e = restoreAccountMigrationInfo(*a, ai.aliveFlag, updateSummary, ai.summary, updateGuests, ai.guests,
                                                  unconfirmedDiff, hashRound)) {
          res.err = e;
          return false;
        }
      }
      noteEmigration(*a);
    }
    // Only a confirmed diff may take something away. These steps run before the received lists so
    // that those are added to chains already rewound.
    if (!unconfirmedDiff) {
      for (const ahdRemoveTxInfo& rm : diff.removeTxInfo) {
        auto a = resolve(rm.addrIndex);
        if (!a) {
          res.err = applyInvalidAddr("remove");
          return false;
        }
        touch(*a);
        TxHeight base = rm.baseP1;
        anchorTx anchor = rm.anchor;
        auto [acc, ok] = accounts.getRawAccount(*a);
        // Without IBLT a removal must not cut below the chain the account had at the histogram's
        // round. The clamp works on copies, since the received baseP1 and anchor are still needed
        // for the checks below.
        if (rm.baseP1 != 0 && !useIblt && ok && acc && af_isAliveAtPos(acc->aliveFlags, from - 1) &&
            af_isAliveAtPos(acc->aliveFlags, hashRound - 1)) {
          auto [F, T, ferr] = acc->getRoundTxHeight(from, true, s);
          (void)ferr;
          if (F >= 1 && rm.baseP1 < F + 1) {
            auto [atGoal, gtx, gerr] = acc->getRoundTxHeight(hashRound, false, s);
            (void)gtx;
            (void)gerr;
            // The chain has nothing between the histogram's round and the goal, so there is
            // nothing to rewind. The continue also passes over the anchor and emigration checks.
            if (F == atGoal) continue;
            // base is one more than the number of transactions kept. With F = 3, base is 4 and the
            // anchor becomes the transaction at height 2, or the summary's link if the chain up to
            // F is known just from the summary.
            base = F + 1;
            if (T) {
              Result<Digest> l = types::CalculateLinkHash(T.get());
              anchor = {T->Height, l.ok() ? ShortOfDigest(*l) : ShortDigest{}};
            } else if (acc->summary && acc->summary->Height == F) {
              anchor = {F - 1, ShortOfDigest(acc->summary->TxLink)};
            }
          }
        }
        // The call stands left of && so that it runs even after an earlier account has failed.
        res.success = rewindTxChainFromTxDiff(*a, hashRound, base, anchor) && res.success;
        // Checks the rewound chain against the received anchor: it must still reach past the
        // anchor's height, and its last transaction must be readable. An anchor at height 1 needs
        // a chain height of at least 2.
        if (res.success && rm.baseP1 != 0 && rm.anchor.height >= 0 && rm.anchor.hash != ShortDigest{}) {
          auto [acc2, ok2] = accounts.getRawAccount(*a);
          const TxHeight end = ok2 && acc2 ? acc2->getTxChainHeight() : -1;
          if (end < static_cast<int64_t>(rm.anchor.height) + 1 || !acc2->getTx(end - 1, s).ok()) res.success = false;
        }
        auto em = emigration.find(*a);
        // The emigration goes if the removal covers its transaction. With baseP1 = 2 only height 0
        // is kept, so an emigration at height 1 is dropped and one at 0 stays.
        if (em != emigration.end() &&
            (rm.baseP1 == 0 || static_cast<int64_t>(em->second->Height) >= static_cast<int64_t>(rm.baseP1) - 1))
          emigration.erase(em);
      }
      for (int16_t nf : diff.notFoundAddr) {
        auto a = resolve(nf);
        if (!a) {
          res.err = applyInvalidAddr("not found addr");
          return false;
        }
        touch(*a);
        trimAliveFlags(*a);
      }
      if (more) {
        for (const Address& a : *more) {
          touch(a);
          (void)rewindTxChainFromTxDiff(a, hashRound, 0, anchorTx{});
          emigration.erase(a);
          trimAliveFlags(a);
        }
      }
    }
    inTxLists = true;
    for (ahdTxDiffInfo& ati : diff.moreTxInfo) {
      auto a = resolve(ati.addrIndex);
      if (!a) {
        res.err = applyInvalidAddr("restore");
        return false;
      }
      if (ati.txs.empty() && !isTcpSync) {
        res.err = Error::Text("invalid empty tx list");
        return false;
      }
      touch(*a);
      // Must come before the sort, whose comparison dereferences every entry. A null entry rejects
      // this list but not the ones after it.
      if (std::any_of(ati.txs.begin(), ati.txs.end(), [](const TxPtr& t) { return !t; })) {
        res.success = false;
        continue;
      }
      std::stable_sort(ati.txs.begin(), ati.txs.end(),
                       [](const TxPtr& x, const TxPtr& y) { return x->Height < y->Height; });
      // After the sort the first entry is the lowest. A list that starts at or below the
      // emigration's height replaces that part of the chain, so the entry is dropped here and
      // noted again below if it still holds.
      auto em = emigration.find(*a);
      if (em != emigration.end() && (ati.txs.empty() || ati.txs.front()->Height >= em->second->Height))
        emigration.erase(em);
      auto [ok, heights] = restoreTxChainFromTxDiff(*a, ati, hashRound, lastMatchRound, unconfirmedDiff, isTcpSync);
      res.success = ok && res.success;
      if (heights.GetChunkCount() > 0) res.newAccountHeights[*a] = std::move(heights);
      noteEmigration(*a);
    }
    return true;
  };

  bool reached = run();

  if (reached) {
    const RoundNum now = worldRound();
    // Runs only once the whole diff has been walked. Each cancelled transaction leaves recv before
    // the callback hears of it, and both lists are cleared afterwards so that the next apply does
    // not report it again.
    for (const auto& [addr, list] : canceledSyncTxs)
      for (const TxPtr& tx : list) {
        recv.MontRemoveTx(addr, tx);
        recv.RemoveTx(addr, tx, now);
        if (onTxCancelled) onTxCancelled(addr, tx);
      }
    ClearRestoredAndCanceledSyncTxs();
    // The eviction records are replaced, not merged. If an index is bad, the entries set before it
    // stay.
    accounts.evictRecord.infos.clear();
    for (const ahdEvictInfo& ev : diff.evictInfo) {
      auto a = resolve(ev.addrIndex);
      if (!a) {
        res.err = applyInvalidAddr("evict info");
        reached = false;
        break;
      }
      accounts.evictRecord.setAccountEvictInfo(*a, ev.evictDest, ev.evictRound, tag());
    }
  }
  if (reached) {
    auto [ok, err] = dbgCheckBecomeHost(hashRound, unconfirmedDiff, baseHisto, diff);
    res.success = ok && res.success;
    // err is still empty whenever this is reached, so the assignment hides no earlier error.
    res.err = err;
  } else {
    res.success = false;
    // A failure inside or after the transaction lists keeps the heights gathered so far, because
    // those chains have already been changed; nothing is rolled back.
    if (!inTxLists) res.newAccountHeights.clear();
  }
  // Always: the touched accounts go to the account trie.
  (void)accounts.reconcileMPT(trieFrom, to, std::vector<Address>(changed.begin(), changed.end()), nullptr);
  const RoundNum now = worldRound();
  const RoundNum validated = accounts.ledger ? accounts.ledger->LatestValidatedRound() : 0;
  for (const Address& a : changed) {
    auto [acc, ok] = accounts.getRawAccount(a);
    if (!ok || !acc) continue;
    if (acc->userCache && af_isAliveAtPos(acc->aliveFlags, now - 1)) {
      // Picks up accounts that this host now represents but does not hold yet. The test against
      // the empty address keeps an account without a representative from matching a host that is
      // not set.
      auto [repr, rtx] = acc->getTargetRepresentativeWithTx(now, s);
      (void)rtx;
      if (repr == hold.Host() && repr != Address{} && !hold.Holds(a)) (void)hold.AddAccount(a, now);
    }
    if (a[23] == 2 && af_isAliveAtPos(acc->aliveFlags, validated - 1)) core.RecordContractAddress(acc);
  }
  return res;
}

// ---------------------------------------------------------------------------

Error AccountSync::InspectSyncedAccounts(RoundNum round) {
  // The pair names the round whose accounts are to be hashed and the hash expected for it. That
  // round, not the argument, is checked against the pruned round and used for the snapshot.
  auto rs = core.ValidatedRoundStateAt(round);
  if (!rs) return cerrors::New(cerrors::E_NoRS);
  const RoundNum next = rs->first;
  if (accounts.ledger && next < accounts.ledger->PrunedRound()) return Error::Text("invalid snapshot");
  auto snap = accounts.GetLedgerAccountsSnapshot(next);
  if (!snap) return Error::Text("invalid snapshot");
  if (snap->GetRootHash() == rs->second) return {};
  // The costly comparison is started only on a mismatch and does not alter the result.
  core.DebugCompareAccountsSnapshotToProposer(round);
  return cerrors::New(cerrors::E_StateHashMismatch);
}

}  // namespace qc::ledger::sync

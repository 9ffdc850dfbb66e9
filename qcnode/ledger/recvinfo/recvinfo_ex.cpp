// Per-round reconstruction of receive lists: cutting a holder's lists, or a
// received copy of them, into the snapshots of the sync rounds of a round set
// (each entry reduced to the parts that count for the round), the settled
// entries of receivers that came alive in a window, and one full snapshot of
// every entry concerned. The lists given are never changed: every snapshot
// entry is a fresh clone.
#include <algorithm>

#include "ledger/recvinfo/recvinfo.h"

namespace qc::ledger::recvinfo {

namespace {

// A missing state reads as round 0, the same as one not confirmed yet, so callers compare rounds
// without a null check.
RoundNum rxexRound(const TxiState* s) { return s ? s->ConfirmedRound : 0; }
RoundNum rxexRound(const VtxiState* s) { return s ? s->ConfirmedRound : 0; }

// Include type of a transfer entry with the awake test already made.
int rxexTxInclude(const TxCondition& c, bool awake, const txRecvInfo& info, RoundNum to) {
  // The condition flags hold the lower bounds of the window; the upper bound is tested here. A
  // part counts when it exists, has a round other than 0 and was confirmed by round to.
  const RoundNum lead = rxexRound(info.TxiLead.get());
  const RoundNum vtx = rxexRound(info.VtxiLead.get());
  const RoundNum follow = rxexRound(info.TxiFollow.get());
  const bool leadBy = c.leadExist && lead != 0 && lead <= to;
  const bool vtxBy = c.vtxExist && vtx != 0 && vtx <= to;
  const bool followBy = c.followExist && follow != 0 && follow <= to;
  // A sleeping receiver gets the parts confirmed inside the window and no more. With a window of
  // 11 to 20, a lead at 12 and a follow at 15 give INCL_LEAD | INCL_FOLLOW; a lead at 8 and the
  // same follow give INCL_FOLLOW alone.
  if (!awake) {
    int t = 0;
    if (c.leadCond && leadBy) t |= INCL_LEAD;
    if (c.vtxCond && vtxBy) t |= INCL_VTX;
    if (c.followCond && followBy) t |= INCL_FOLLOW;
    return t;
  }
  // For an awake receiver a later part brings the earlier ones along: base is everything up to the
  // newest part that falls in the window. Outside the pruned case that window opens one round
  // earlier than for a sleeping receiver.
  int base = 0;
  if (c.AwakeFollowCond && followBy) {
    base = INCL_LEAD | INCL_VTX | INCL_FOLLOW;
  } else if (c.AwakeVtxCond && vtxBy) {
    base = INCL_LEAD | INCL_VTX;
  }
  if (leadBy) {
    // The lead and a later part are both confirmed, but if no later part is recent enough for
    // base, the entry is settled. Window 11 to 20, no vtx: lead 5 and follow 8 give INCL_SETTLED,
    // while follow 10 passes the bound of from - 1 and gives all three parts.
    if (followBy || vtxBy) return base ? base : INCL_SETTLED;
    // A lead still waiting for its follow counts for an awake receiver however old it is.
    return INCL_LEAD;
  }
  if (vtxBy) {
    if (followBy) return base ? base : INCL_SETTLED;
    return INCL_VTX;
  }
  return base;
}

// The payout round of an incentive entry.
RoundNum rxexPayoutRound(const incentiveRecvInfo& info) {
  // A shard round, once set, takes the place of AddRound; 0 means not set.
  return info.AddShardRound != 0 ? info.AddShardRound : info.AddRound;
}

int rxexIncentiveInclude(const ReceiverRounds& w, bool inclPrunedR, RoundNum pruned, bool awake,
                         const incentiveRecvInfo& info) {
  const RoundNum a = rxexPayoutRound(info);
  const RoundNum follow = rxexRound(info.TxiFollow.get());
  const bool followBy = info.TxiFollow && follow != 0 && follow <= w.to;
  bool leadCond, followCond, awakeFollowCond;
  // In the first window of a pruned set the lead has no lower bound, and the follow counts from
  // the pruned round on.
  if (inclPrunedR) {
    leadCond = true;
    followCond = awakeFollowCond = info.TxiFollow && follow >= pruned;
  } else {
    leadCond = a >= w.from;
    followCond = info.TxiFollow && follow >= w.from;
    awakeFollowCond = info.TxiFollow && follow >= w.from - 1;
  }
  if (!awake) {
    int t = 0;
    if (leadCond && a <= w.to) t |= INCL_LEAD;
    if (followCond && followBy) t |= INCL_FOLLOW;
    return t;
  }
  const int base = awakeFollowCond && followBy ? (INCL_LEAD | INCL_FOLLOW) : 0;
  if (w.to < a) return base;
  if (followBy) return base ? base : INCL_SETTLED;
  // No follow was confirmed by the window's end, so base is 0 here and the sum is plain INCL_LEAD.
  return base + INCL_LEAD;
}

// A clone whose lead travels as its link hash (the full list's element of
// an entry whose lead was placed before the round set).
TxRecvInfoPtr rxexHashedLeadClone(const txRecvInfo& c) {
  TxRecvInfoPtr f = c.clone();
  if (f->TxiLead && !f->TxiLead->Hash)
    if (Result<Digest> h = f->TxiLead->GetLinkHash(); h.ok()) f->TxiLead->Hash = *h;
  return f;
}

template <class List>
RoundClones<List> rxexEmptyClones(size_t windows) {
  RoundClones<List> out;
  out.rInfos.resize(windows);
  out.rUnhashedInfos.resize(windows);
  return out;
}

}  // namespace

bool RecvInfoHolder::IsAccountAwakeBetween(const Address& addr, RoundNum from, RoundNum to) {
  if (!_ledger || from > to) return false;
  // No account wakes after the current round: a window that reaches the
  // end of the round space stops there.
  const RoundNum last = std::max(from, _ledger->getLastRound());
  // last is at least from, so from itself is asked even when it lies after the current round. With
  // a current round of 8, the window 5 to 100 asks 5 to 8, and the window 12 to 100 asks 12 alone.
  if (to > last) to = last;
  // The end is tested after the query, so the last round is asked too and r is not stepped past
  // it; a plain r <= to would not end if to were the largest round number.
  for (RoundNum r = from;; ++r) {
    if (_ledger->IsAccountAwakeAt(addr, r)) return true;
    if (r == to) return false;
  }
}

bool RecvInfoHolder::isAwakeBetween(const ReceiverRounds& w, RoundNum activeRound, const Address& receiver) {
  // A known active round answers without asking the ledger; 0 means unknown, and that is what the
  // snapshot path passes.
  if (activeRound != 0) return w.from <= activeRound && activeRound <= w.to;
  return IsAccountAwakeBetween(receiver, w.from, w.to);
}

TxCondition RecvInfoHolder::getTxCondition(const ReceiverRounds& w, bool inclPrunedR, const txRecvInfo& info) {
  TxCondition c;
  const RoundNum p = _ledger ? _ledger->GetPrunedRound() : 0;
  c.leadExist = info.TxiLead != nullptr;
  c.vtxExist = info.VtxiLead != nullptr;
  c.followExist = info.TxiFollow != nullptr;
  const RoundNum lead = rxexRound(info.TxiLead.get());
  const RoundNum vtx = rxexRound(info.VtxiLead.get());
  const RoundNum follow = rxexRound(info.TxiFollow.get());
  // The pruned case takes lead and vtx at whatever confirmed round they have, and follows from the
  // pruned round p on.
  if (inclPrunedR) {
    c.leadCond = c.leadExist && lead != 0;
    c.vtxCond = c.vtxExist && vtx != 0;
    c.followCond = c.followExist && follow >= p;
    c.AwakeVtxCond = c.vtxExist && vtx >= p;
    c.AwakeFollowCond = c.followExist && follow >= p;
  } else {
    c.leadCond = c.leadExist && lead >= w.from;
    c.vtxCond = c.vtxExist && vtx >= w.from;
    c.followCond = c.followExist && follow >= w.from;
    // An awake receiver's window opens one round earlier: with from 11, a vtx at 10 fails vtxCond
    // and passes AwakeVtxCond.
    c.AwakeVtxCond = c.vtxExist && vtx >= w.from - 1;
    c.AwakeFollowCond = c.followExist && follow >= w.from - 1;
  }
  return c;
}

int RecvInfoHolder::isIncludeTxRecvInfoAt(const ReceiverRounds& w, bool inclPrunedR, RoundNum activeRound,
                                          const txRecvInfo& info, const Address& receiver) {
  return rxexTxInclude(getTxCondition(w, inclPrunedR, info), isAwakeBetween(w, activeRound, receiver), info, w.to);
}

int RecvInfoHolder::isIncludeIncentiveInfoAt(const ReceiverRounds& w, bool inclPrunedR, RoundNum activeRound,
                                             const incentiveRecvInfo& info, const Address& receiver) {
  const RoundNum p = _ledger ? _ledger->GetPrunedRound() : 0;
  return rxexIncentiveInclude(w, inclPrunedR, p, isAwakeBetween(w, activeRound, receiver), info);
}

// Turns sync rounds into the windows of one receiver. Rounds at which it is not a valid receiver
// are left out, so the result can be shorter than rounds but keeps their order, and each window
// carries its round for matching it back.
std::vector<ReceiverRounds> RecvInfoHolder::makeEnabledReceiverRounds(const Address& receiver,
                                                                      const std::vector<RoundNum>& rounds) {
  std::vector<ReceiverRounds> out;
  if (!_ledger) return out;
  for (RoundNum r : rounds) {
    if (!_ledger->isValidReceiverForRecvList(receiver, r, true)) continue;
    // The window starts at the previous validated round and ends just before the round that
    // confirms the hash: 11 and 21 give 11 to 20.
    out.push_back(ReceiverRounds{r, _ledger->GetRecvHashPrevValidatedRound(r),
                                 _ledger->GetAccountConfirmingHashRound(receiver, r) - 1});
  }
  return out;
}

RoundClones<TxRecvInfos> RecvInfoHolder::cloneTxEachRound(const Address& receiver,
                                                          const std::vector<ReceiverRounds>& rounds, bool inclPrunedR,
                                                          RoundNum activeRound, const TxRecvInfos& infos,
                                                          bool fullFlag) {
  RoundClones<TxRecvInfos> out = rxexEmptyClones<TxRecvInfos>(rounds.size());
  // The awake test of a window is the same for every entry of the receiver.
  std::vector<int8_t> awake(rounds.size(), -1);
  for (const TxRecvInfoPtr& v : infos) {
    if (!v) continue;
    int added = 0;
    // One entry can appear in several windows, its lead in one and its follow in a later one;
    // added remembers the parts placed so far.
    for (size_t i = 0; i < rounds.size(); ++i) {
      const bool first = inclPrunedR && i == 0;
      const TxCondition cond = getTxCondition(rounds[i], first, *v);
      if (awake[i] < 0) awake[i] = isAwakeBetween(rounds[i], activeRound, receiver) ? 1 : 0;
      const int t = rxexTxInclude(cond, awake[i] != 0, *v, rounds[i].to);
      // A window that would repeat a part already placed is passed over. An awake receiver's open
      // lead, for example, qualifies in window after window and goes into the first one alone.
      if (t == 0 || (t & added) != 0) continue;
      TxRecvInfoPtr c = v->clone();
      bool nextEntry = false;
      switch (t) {
        case INCL_LEAD:
          c->VtxiLead.reset();
          c->TxiFollow.reset();
          out.rInfos[i].push_back(c);
          // The same clone sits in the window list and the full list; that sharing is why the
          // follow case below makes a new clone before it changes the element.
          if (fullFlag) out.fInfo.push_back(c);
          added |= INCL_LEAD;
          break;
        case INCL_VTX:
          c->TxiFollow.reset();
          out.rInfos[i].push_back(c);
          if (fullFlag) {
            if ((added & INCL_LEAD) && !out.fInfo.empty()) {
              // The last full element is this entry's own, as the entries are handled one after
              // another. c still holds the lead beside the vtx, so it can replace the lead-only
              // element.
              out.fInfo.back() = c;
            } else {
              out.fInfo.push_back(rxexHashedLeadClone(*c));
            }
          }
          added |= INCL_VTX;
          break;
        case INCL_LEAD | INCL_VTX:
          c->TxiFollow.reset();
          out.rInfos[i].push_back(c);
          if (fullFlag) out.fInfo.push_back(c);
          added |= INCL_LEAD | INCL_VTX;
          break;
        case INCL_FOLLOW:
        case INCL_VTX | INCL_FOLLOW:
          out.rInfos[i].push_back(c);
          if (fullFlag) {
            if ((added & (INCL_LEAD | INCL_VTX)) && !out.fInfo.empty()) {
              // The full element becomes the union of the parts placed; the
              // earlier window keeps its own clone unchanged.
              TxRecvInfoPtr u = out.fInfo.back()->clone();
              u->TxiFollow = c->TxiFollow;
              if (!(added & INCL_VTX)) u->VtxiLead = c->VtxiLead;
              out.fInfo.back() = std::move(u);
            } else {
              out.fInfo.push_back(rxexHashedLeadClone(*c));
            }
          }
          // A follow finishes the entry. The flag is needed because the break below leaves the
          // switch and not the loop over the windows.
          nextEntry = true;
          break;
        case INCL_LEAD | INCL_FOLLOW:
        case INCL_LEAD | INCL_VTX | INCL_FOLLOW:
          out.rInfos[i].push_back(c);
          if (fullFlag) out.fInfo.push_back(c);
          nextEntry = true;
          break;
        default:  // settled
          out.rUnhashedInfos[i].push_back(c);
          if (fullFlag) out.fInfo.push_back(c);
          nextEntry = true;
          break;
      }
      if (nextEntry) break;
    }
  }
  return out;
}

RoundClones<IncentiveRecvInfos> RecvInfoHolder::cloneIncenEachRound(const Address& receiver,
                                                                    const std::vector<ReceiverRounds>& rounds,
                                                                    bool inclPrunedR, RoundNum activeRound,
                                                                    const IncentiveRecvInfos& infos, bool fullFlag) {
  RoundClones<IncentiveRecvInfos> out = rxexEmptyClones<IncentiveRecvInfos>(rounds.size());
  const RoundNum p = _ledger ? _ledger->GetPrunedRound() : 0;
  std::vector<int8_t> awake(rounds.size(), -1);
  for (const IncentiveRecvInfoPtr& v : infos) {
    if (!v) continue;
    bool added = false, leadAdded = false;
    for (size_t i = 0; i < rounds.size(); ++i) {
      if (awake[i] < 0) awake[i] = isAwakeBetween(rounds[i], activeRound, receiver) ? 1 : 0;
      const int t = rxexIncentiveInclude(rounds[i], inclPrunedR && i == 0, p, awake[i] != 0, *v);
      // Once the lead is placed, a lone follow is the one result that still adds something; every
      // other one is skipped.
      if (t == 0 || (added && t != INCL_FOLLOW)) continue;
      IncentiveRecvInfoPtr c = v->copy();
      if (t == INCL_LEAD) {
        c->TxiFollow.reset();
        out.rInfos[i].push_back(c);
        if (fullFlag) out.fInfo.push_back(c);
        added = leadAdded = true;
        continue;
      }
      if (t == INCL_FOLLOW) {
        out.rInfos[i].push_back(c);
        if (fullFlag) {
          if (leadAdded && !out.fInfo.empty()) {
            // The copy has the payout and the follow together, so unlike for transfers no union
            // has to be built.
            out.fInfo.back() = c;
          } else {
            IncentiveRecvInfoPtr f = c->copy();
            if (!f->Hash) f->Hash = calcRecvPivotAndProofHash(*f);
            out.fInfo.push_back(std::move(f));
          }
        }
      } else if (t == INCL_SETTLED) {
        out.rUnhashedInfos[i].push_back(c);
        if (fullFlag) out.fInfo.push_back(c);
      } else {
        out.rInfos[i].push_back(c);
        if (fullFlag) out.fInfo.push_back(c);
      }
      break;
    }
  }
  return out;
}

namespace {
AccountRecvInfoPtr rxexAccount(const Address& addr, TxRecvInfos tx, IncentiveRecvInfos inc, TxRecvInfos tmo) {
  auto a = std::make_shared<accountRecvInfo>();
  a->addr = addr;
  a->txRecvInfos = std::move(tx);
  a->incentiveRecvInfos = std::move(inc);
  a->timeoutRecvInfos = std::move(tmo);
  return a;
}

int rxexCount(const accountRecvInfo& a) {
  return static_cast<int>(a.txRecvInfos.size() + a.incentiveRecvInfos.size() + a.timeoutRecvInfos.size());
}

// Both halves get an empty map at once, so that collectInfoEachRound can insert into them without
// a null test.
RecvSnapshot rxexEmptySnapshot() {
  RecvSnapshot s;
  s.snapshot = std::make_shared<RecvInfoListSnapshot>();
  s.snapshot->accountInfos = std::make_shared<AccountRecvInfoMap>();
  s.unhashedSnapshot = std::make_shared<RecvInfoListSnapshot>();
  s.unhashedSnapshot->accountInfos = std::make_shared<AccountRecvInfoMap>();
  return s;
}
}  // namespace

void RecvInfoHolder::collectInfoEachRound(RecvSnapshot& fs, RecvSnapshots& rss, const DistributedRounds& dr,
                                          const AccountRecvInfoMap& infos, bool fullFlag) {
  for (const auto& [receiver, acc] : infos) {
    if (!acc) continue;
    const std::vector<ReceiverRounds> windows = makeEnabledReceiverRounds(receiver, dr.rounds);
    if (windows.empty()) continue;
    // The pruned rule belongs to the first round of the set, not to the receiver's first window.
    // With rounds 10, 20, 30 and a receiver valid from 20 on, the first window is for 20 and uses
    // the ordinary bounds.
    const bool first = dr.inclPrunedR && !dr.rounds.empty() && dr.rounds.front() == windows.front().round;
    RoundClones<TxRecvInfos> tx = cloneTxEachRound(receiver, windows, first, 0, acc->txRecvInfos, fullFlag);
    RoundClones<TxRecvInfos> tmo = cloneTxEachRound(receiver, windows, first, 0, acc->timeoutRecvInfos, fullFlag);
    RoundClones<IncentiveRecvInfos> inc =
        cloneIncenEachRound(receiver, windows, first, 0, acc->incentiveRecvInfos, fullFlag);
    if (!tx.fInfo.empty() || !inc.fInfo.empty() || !tmo.fInfo.empty()) {
      AccountRecvInfoPtr a = rxexAccount(receiver, std::move(tx.fInfo), std::move(inc.fInfo), std::move(tmo.fInfo));
      fs.count += rxexCount(*a);
      (*fs.snapshot->accountInfos)[receiver] = std::move(a);
    }
    size_t i = 0;
    // windows is an ordered part of dr.rounds, so one pass pairs them: k walks the rounds and i
    // steps on a match. With rounds 10, 20, 30 and windows 20, 30, the first window lands in
    // rss[1].
    for (size_t k = 0; k < dr.rounds.size() && k < rss.size() && i < windows.size(); ++k) {
      if (dr.rounds[k] != windows[i].round) continue;
      if (!tx.rInfos[i].empty() || !inc.rInfos[i].empty() || !tmo.rInfos[i].empty()) {
        AccountRecvInfoPtr a =
            rxexAccount(receiver, std::move(tx.rInfos[i]), std::move(inc.rInfos[i]), std::move(tmo.rInfos[i]));
        rss[k].count += rxexCount(*a);
        (*rss[k].snapshot->accountInfos)[receiver] = std::move(a);
      }
      // Settled entries go to a map of their own and are not added to count.
      if (!tx.rUnhashedInfos[i].empty() || !inc.rUnhashedInfos[i].empty() || !tmo.rUnhashedInfos[i].empty()) {
        (*rss[k].unhashedSnapshot->accountInfos)[receiver] =
            rxexAccount(receiver, std::move(tx.rUnhashedInfos[i]), std::move(inc.rUnhashedInfos[i]),
                        std::move(tmo.rUnhashedInfos[i]));
      }
      ++i;
    }
  }
}

std::pair<RecvSnapshot, RecvSnapshots> RecvInfoHolder::CreateDistributedSnapshotBetween(
    const DistributedRounds& dr, const AccountRecvInfoMap& infos, bool fullFlag) {
  RecvSnapshot fs = rxexEmptySnapshot();
  RecvSnapshots rss;
  rss.reserve(dr.rounds.size());
  // One snapshot per round, even one that stays empty, keeps rss[k] paired with dr.rounds[k]. With
  // fullFlag off, the full snapshot stays empty.
  for (size_t k = 0; k < dr.rounds.size(); ++k) rss.push_back(rxexEmptySnapshot());
  collectInfoEachRound(fs, rss, dr, infos, fullFlag);
  return {std::move(fs), std::move(rss)};
}

}  // namespace qc::ledger::recvinfo

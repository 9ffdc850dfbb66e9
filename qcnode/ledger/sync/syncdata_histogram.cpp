// Account sync: the consistent round, the requester's histogram, the
// responder's diff and the regeneration of a bulk diff against the
// requester's own accounts.
#include <algorithm>
#include <map>

#include "ledger/sync/syncdata.h"
#include "types/tx/tx.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace clog = qc::util::clog;

namespace qc::ledger::sync {

using account::AccountPtr;
using account::AliveFlagEvent;
using account::AliveFlags;
using account::GuestsHolderPtr;
using account::LatestRound;
using account::SummaryInfo;
using directory::AddrDigestPair;
using store::AccountsStorage;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShortDigest;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

namespace {

// The short form of a transaction's link, as both sides compare it. A transaction whose link
// cannot be calculated gives the zero digest.
ShortDigest histoShortLink(const TxData* tx) {
  Result<Digest> r = types::CalculateLinkHash(tx);
  return r.ok() ? ShortOfDigest(*r) : ShortDigest{};
}

Error histoTooMany(const char* what) { return Error::Text(std::string("too many ") + what); }

// Indexes of a diff: base positions first, then new addresses as -(k+1).
class histoIndexer {
 public:
  explicit histoIndexer(const AccountsHistogram* base) {
    if (base)
      for (size_t i = 0; i < base->info.size(); ++i) index.emplace(base->info[i].addr, static_cast<int64_t>(i));
  }
  // The index of the address (none when it cannot be named in 16 bits).
  std::optional<int16_t> Of(const Address& a) {
    auto it = index.find(a);
    if (it != index.end()) return narrow(it->second);
    if (static_cast<int64_t>(added.size()) >= MaxHistogramNewAddresses) return std::nullopt;
    added.push_back(a);
    const int64_t k = -static_cast<int64_t>(added.size());
    index.emplace(a, k);
    return narrow(k);
  }
  // The address with index -(k+1) is at added[k], so this list must go into the diff in exactly
  // this order.
  std::vector<Address> added;

 private:
  // Indexes are kept in 64 bits and narrowed on the way out: a position of 32768 yields none
  // instead of wrapping round to a negative index that would name a new address.
  static std::optional<int16_t> narrow(int64_t v) {
    if (v < INT16_MIN || v > INT16_MAX) return std::nullopt;
    return static_cast<int16_t>(v);
  }
  std::map<Address, int64_t> index;
};

}  // namespace

// ---------------------------------------------------------------------------
// Consistent round

std::tuple<RoundNum, bool, bool> FindConsistentRound(const ConsistentRoundChain& chain, RoundNum confirmedRound,
                                                     RoundNum prunedRound, uint64_t count,
                                                     const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
                                                     const std::function<std::optional<Digest>(RoundNum)>& getMPTHash) {
  // The result is the last round that matched, whether any did, and whether the walk met no
  // mismatch. With a count of 0 there is nothing to compare and the answer is consistent at round
  // 0.
  if (count == 0) return {0, true, true};
  const RoundNum bot = chain.bottom, top = chain.top;
  // Returned with found false when no round matched, so a caller must look at the flag before
  // taking the round for a match.
  RoundNum result = prunedRound;
  bool found = false;
  const uint64_t to = std::min(top, confirmedRound);
  // With bottom 5, pruned round 8, top 20 and confirmed round 15 this walks 8 to 15. If the start
  // lies above the end, nothing is compared and the third value stays true. The 64-bit counter can
  // step past the greatest value of a narrower RoundNum.
  for (uint64_t r = std::max(bot, prunedRound); r <= to; ++r) {
    const RoundNum rr = static_cast<RoundNum>(r);
    std::optional<Digest> rs = getRSHash(rr);
    // A round without a hash, or with a zero one, proves nothing either way and is passed over.
    if (!rs || *rs == Digest{}) continue;
    std::optional<Digest> mpt = getMPTHash(rr);
    if (!mpt) {
      clog::Printf(clog::CL_Ledger, 1, false,
                   "FindConsistentRound (mptHash == nil): l.available:%v, shard:%v, rs.bot:%v, rs.top:%v, "
                   "prunedRound:%v, confirmedRound:%v, r:%v\n",
                   chain.available, chain.shard, bot, top, prunedRound, confirmedRound, rr);
      return {result, found, false};
    }
    // The first mismatch ends the walk. If 8 and 9 match, 10 has no hash and 11 differs, the
    // result is {9, true, false}, whatever the later rounds hold.
    if (*mpt != *rs) return {result, found, false};
    result = rr;
    found = true;
  }
  return {result, found, true};
}

std::tuple<RoundNum, bool, bool> AccountSync::FindConsistentRound(
    RoundNum confirmedRound, RoundNum prunedRound, uint64_t count,
    const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
    const std::function<std::optional<Digest>(RoundNum)>& getMPTHash) {
  const auto [bot, top] = core.RoundStateSpan();
  // The sync:: is needed: without it the name would find this member function and not the free
  // one.
  return sync::FindConsistentRound(ConsistentRoundChain{bot, top, core.Available(), shard()}, confirmedRound,
                                   prunedRound, count, getRSHash, getMPTHash);
}

// Walks the same range as FindConsistentRound but does not stop at a mismatch: it collects each
// round that differs, and also each one for which the account side has no hash.
std::pair<std::vector<RoundNum>, bool> AccountSync::ListInconsistentRound(
    RoundNum confirmedRound, RoundNum prunedRound, const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
    const std::function<std::optional<Digest>(RoundNum)>& getMPTHash) {
  std::vector<RoundNum> ret;
  auto [bot, top] = core.RoundStateSpan();
  const uint64_t to = std::min(top, confirmedRound);
  for (uint64_t r = std::max(bot, prunedRound); r <= to; ++r) {
    const RoundNum rr = static_cast<RoundNum>(r);
    std::optional<Digest> rs = getRSHash(rr);
    if (!rs) continue;
    std::optional<Digest> mpt = getMPTHash(rr);
    if (!mpt) {
      clog::Printf(clog::CL_Ledger, 1, false,
                   "ListInconsistentRound (mptHash == nil): isLedger.Available:%v, shard:%v, rs.bot:%v, rs.top:%v, "
                   "prunedRound:%v, confirmedRound:%v, r:%v\n",
                   core.Available(), shard(), bot, top, prunedRound, confirmedRound, rr);
      ret.push_back(rr);
      continue;
    }
    // A zero round state hash is no mismatch here. It is tested after the missing account hash, so
    // a round that lacks that hash is listed even if its round state hash is zero.
    if (*mpt != *rs && *rs != Digest{}) ret.push_back(rr);
  }
  // Taken before the return, because ret is empty once it has been moved into the pair.
  const bool inconsistent = !ret.empty();
  return {std::move(ret), inconsistent};
}

// ---------------------------------------------------------------------------
// Requester: histogram

std::optional<accountHistogramInfo> AccountSync::histogramEntry(const AccountPtr& a, RoundNum R, bool unconfirmed) {
  accountHistogramInfo e;
  e.addr = a->addr;
  auto [h, tx, err] = a->getRoundTxHeight(R, true, st());
  (void)h;
  if (!err && tx) {
    e.txHash = histoShortLink(tx.get());
    // txHeight is a count: a top transaction at height 4 gives 5, and an account with neither
    // transaction nor summary keeps the default.
    e.txHeight = tx->Height + 1;
  } else if (a->summary && a->summary->Round <= R) {
    // No transaction up to R, but a summary that ends by then. Its Height is already a count, so
    // nothing is added, and its TxLink stands in for the link of the top transaction.
    e.txHeight = a->summary->Height;
    e.txHash = ShortOfDigest(a->summary->TxLink);
  }
  if (unconfirmed) {
    const AliveFlagEvent* ev = a->aliveFlags.GetLatestEvent(true).second;
    e.aliveFlag = ev->On;
    e.aliveFlagRound = ev->Pos;
    // Narrowed to 16 bits. The responder narrows its own count before it compares, so 65537
    // becomes 1 on both sides.
    e.aliveFlagCount = static_cast<uint16_t>(a->aliveFlags.GetEventCount());
  } else {
    // The state at the end of R - 1, the same cut the responder makes with its snapshot.
    const AliveFlagEvent* ev = a->aliveFlags.GetEventAtPos(R - 1, true).second;
    e.aliveFlag = ev->On;
    e.aliveFlagRound = ev->Pos;
    e.aliveFlagCount = static_cast<uint16_t>(a->aliveFlags.GetEventCountAt(R - 1));
  }
  if (a->summary) {
    e.summaryAnchor = ShortOfDigest(a->summary->CalculateHash());
    e.summaryHeight = a->summary->Height;
  }
  // Left out for an unconfirmed histogram. An absent hash makes the responder send its guests if
  // it has any.
  if (a->HasGuests() && !unconfirmed) e.guestsHash = a->calculateGuestsSyncHash(R, st());
  return e;
}

// Merges two lists in address order: the ordered set diff and the vector changed, which must be
// sorted by address too. With diff {B, D} and changed {A, B, C, E}, A is handled as a pair, B is
// compared once, C is a pair again, D is added unseen, and E is left to the last loop, which runs
// when no IBLT is used.
std::pair<AccountsHistogram, Error> AccountSync::GenerateCurrentAccountHistogram(
    bool useIblt, bool unconfirmedDiff, RoundNum fromRound, RoundNum confirmedRound, const std::set<Address>& diff,
    const std::set<Address>& less, const std::vector<AddrDigestPair>& changed) {
  AccountsHistogram h;
  h.fromRound = fromRound;
  h.info.reserve(std::min<size_t>(diff.size(), static_cast<size_t>(MaxHistogramEntries)));
  const RoundNum R = unconfirmedDiff ? LatestRound : confirmedRound;
  Error err;
  auto add = [&](const AccountPtr& a) {
    // At the limit further accounts are dropped and the first error is kept; the histogram built
    // so far is returned along with it.
    if (static_cast<int64_t>(h.info.size()) >= MaxHistogramEntries) {
      if (!err) err = histoTooMany("histogram entries");
      return;
    }
    if (auto e = histogramEntry(a, R, unconfirmedDiff)) h.info.push_back(*e);
  };
  // The other side's hash is a short one, so the own hash is shortened before the comparison.
  auto differs = [&](const AccountPtr& a, const AddrDigestPair& p) {
    return ShortOfDigest(accounts.getRawAccountHash(a)) != p.Hash;
  };
  // An account with an equal hash needs no entry. One that is unknown here is asked for by address
  // through h.less, but not if the caller has passed its own list of missing addresses.
  auto changedPair = [&](const AddrDigestPair& p) {
    auto [a, ok] = accounts.getRawAccount(p.Addr);
    if (ok && a) {
      if (differs(a, p)) add(a);
    } else if (less.empty()) {
      if (static_cast<int64_t>(h.less.size()) < MaxHistogramNewAddresses) h.less.push_back(p.Addr);
      else if (!err) err = histoTooMany("histogram addresses");
    }
  };
  size_t c = 0;
  for (const Address& k : diff) {
    while (c < changed.size() && changed[c].Addr < k) changedPair(changed[c++]);
    auto [a, ok] = accounts.getRawAccount(k);
    if (!ok || !a) continue;
    if (c < changed.size() && changed[c].Addr == k) {
      // The address is in both lists. The known hash decides, so an account that is in fact equal
      // is not sent; stepping c on keeps it from being handled a second time.
      if (differs(a, changed[c])) add(a);
      ++c;
    } else {
      add(a);
    }
  }
  if (useIblt) {
    for (const Address& a : less) {
      if (static_cast<int64_t>(h.less.size()) >= MaxHistogramNewAddresses) {
        if (!err) err = histoTooMany("histogram addresses");
        break;
      }
      h.less.push_back(a);
    }
  } else {
    while (c < changed.size()) changedPair(changed[c++]);
  }
  return {std::move(h), err};
}

// ---------------------------------------------------------------------------
// Responder: diff

anchorTx AccountSync::setFrom(RoundNum goalRound, const AccountPtr& account, TxHeight from) {
  anchorTx a{from, ShortDigest{}};
  if (!account) return a;
  auto [h, tx, err] = account->getRoundTxHeight(goalRound, true, st());
  const auto& s = account->summary;
  const bool summaryApplies = s && s->Round <= goalRound;
  // h is a count, so the transaction itself stands one lower.
  if (!err) a.height = h - 1;
  else if (summaryApplies) a.height = s->Height - 1;
  if (tx) a.hash = histoShortLink(tx.get());
  else if (summaryApplies) a.hash = ShortOfDigest(s->TxLink);
  return a;
}

std::pair<std::shared_ptr<AccountsHistogramDiff>, Error> AccountSync::GenerateAccountsHistogramDiff(
    bool isTcpSync, bool reqMore, bool unconfirmedDiff, const AccountsHistogram* baseHisto, RoundNum round) {
  // A failed flush gives no diff at all, while an error met later is returned together with the
  // diff built up to that point.
  if (Error e = accounts.flushLazyAccount()) return {nullptr, e};
  // With no base each account is new to the requester, so the whole answer is written with
  // negative indexes.
  static const AccountsHistogram emptyHisto;
  const AccountsHistogram& base = baseHisto ? *baseHisto : emptyHisto;
  if (static_cast<int64_t>(base.info.size()) > MaxHistogramEntries) return {nullptr, histoTooMany("histogram entries")};
  auto diff = std::make_shared<AccountsHistogramDiff>();
  diff->prunedRound = accounts.ledger ? accounts.ledger->PrunedRound() : 0;
  diff->setRound = core.SetRound();
  diff->lastUpdatedRound = accounts.accountMPT.GetCurrentRound();
  const RoundNum R = unconfirmedDiff ? LatestRound : round;
  AccountsStorage& s = st();
  histoIndexer idx(&base);
  Error kept;
  auto indexOf = [&](const Address& a) -> std::optional<int16_t> {
    auto i = idx.Of(a);
    if (!i && !kept) kept = histoTooMany("new addresses");
    return i;
  };

  // The accounts to look at beyond those the base names: changes since the requester's round for
  // an unconfirmed diff, changes since round 0 if more was asked for, otherwise none.
  std::set<Address> changed;
  if (unconfirmedDiff) {
    auto [set, e] = accounts.ListChangedAccounts(base.fromRound, R);
    changed = std::move(set);
    kept = e;
  } else if (reqMore) {
    auto [set, e] = accounts.ListChangedAccounts(0, R);
    changed = std::move(set);
    kept = e;
  }
  // Sorted by address, since it is merged with base.info below; base.info must be in the same
  // order, or accounts that are present would be reported as removed.
  std::map<Address, AccountPtr> compare;
  auto consider = [&](const Address& a, bool fromChanged) {
    if (!fromChanged && changed.count(a)) return;
    auto [acc, ok] = accounts.getRawAccount(a);
    if (ok && acc) compare.emplace(a, acc);
  };
  for (const auto& e : base.info) consider(e.addr, false);
  for (const auto& a : base.less) consider(a, false);
  for (const auto& a : changed) consider(a, true);

  auto addRemoval = [&](size_t g) {
    // A base of 0 tells the requester to rewind the chain to nothing, which removes the account.
    const auto i = static_cast<int16_t>(g);
    diff->removeTxInfo.push_back({i, 0, anchorTx{}});
    diff->notFoundAddr.push_back(i);
  };
  auto addTxs = [&](const AccountPtr& a, int16_t index, TxHeight b, TxHeight t) {
    const TxHeight sh = a->summary ? a->summary->Height : 0;
    util::assert::Should(b >= sh, "invalid bottom height");
    // Heights under the summary exist as part of it and cannot be read one by one, so the bottom
    // is raised to the summary's height.
    b = std::max(b, sh);
    ahdTxDiffInfo info;
    info.addrIndex = index;
    // Newest first: with b 2 and t 4 the list holds heights 4, 3 and 2.
    for (TxHeight h = t; h >= b; --h) {
      Result<TxPtr> r = a->getTx(h, s);
      // A height that cannot be read drops the account's whole list, as a list with a hole would
      // be refused, and the kept error then ends the merge.
      if (!r.ok()) {
        if (!kept) kept = r.error();
        util::assert::Should(false, "invalid tx height");
        return;
      }
      info.txs.push_back(*r);
    }
    // Over TCP an empty list is sent as well.
    if (!info.txs.empty() || isTcpSync) diff->moreTxInfo.push_back(std::move(info));
  };
  auto addInfo = [&](const AccountPtr& a, int16_t index, const AliveFlags& alive, bool withSummary, bool withGuests) {
    ahdAccountInfo ai;
    ai.addrIndex = index;
    ai.aliveFlag = alive;
    // The two empty flags are set whether or not the summary and guests are included, which lets
    // the receiver tell "has none" from "not sent this time".
    ai.summaryEmpty = !a->summary;
    ai.guestsEmpty = !a->HasGuests();
    if (withSummary && a->summary) ai.summary = std::make_shared<SummaryInfo>(a->summary->DeepCopy());
    if (withGuests) {
      Result<GuestsHolderPtr> g = a->GetGuestHolder(s);
      if (g.ok() && *g) ai.guests = (*g)->GenerateSnapshot(R - 1);
    }
    diff->accountInfo.push_back(std::move(ai));
  };

  size_t g = 0;
  for (const auto& [addr, a] : compare) {
    // The count of transactions up to R, taken from the top linked one or else from a summary that
    // ends by R.
    TxHeight H = 0;
    if (TxPtr top = a->getLatestLinkedTxFromRound(R, s)) H = top->Height + 1;
    else if (a->summary && a->summary->Round <= R) H = a->summary->Height;
    // Nothing to offer for this account. g is not moved, so a base entry with this address falls
    // behind and is turned into a removal by one of the later loops.
    if (H <= 0) continue;
    const AliveFlags alive = a->aliveFlags.MakeSnapshot(R - 1);
    const AliveFlagEvent* state = alive.GetLatestEvent(true).second;
    const TxHeight S = a->summary ? a->summary->Height : 0;
    while (g < base.info.size() && base.info[g].addr < addr) addRemoval(g++);
    // The base has no entry for this address: it is sent in full, from the summary up.
    if (g >= base.info.size() || addr < base.info[g].addr) {
      auto i = indexOf(addr);
      if (!i) break;
      addInfo(a, *i, alive, true, true);
      addTxs(a, *i, S, H - 1);
    } else if (!unconfirmedDiff && alive.GetEventCount() == 0) {
      // The requester has the account, but here it has no alive event before R, so for this round
      // it does not exist.
      addRemoval(g++);
    } else {
      const accountHistogramInfo& e = base.info[g];
      const auto index = static_cast<int16_t>(g++);
      const bool aliveDiffers = e.aliveFlagCount != static_cast<uint16_t>(alive.GetEventCount()) ||
                                e.aliveFlagRound != state->Pos || e.aliveFlag != state->On;
      const ShortDigest mySummary = a->summary ? ShortOfDigest(a->summary->CalculateHash()) : ShortDigest{};
      const bool summaryDiffers = mySummary != e.summaryAnchor;
      bool guestsNeeded = a->HasGuests();
      if (e.guestsHash && a->HasGuests()) guestsNeeded = a->calculateGuestsSyncHash(R, s) != *e.guestsHash;
      // The requester's chain is longer. With H 2 and a txHeight of 5 it is told {3, anchor at
      // height 1}: keep two transactions, the upper of which must match the anchor.
      if (H < e.txHeight) diff->removeTxInfo.push_back({index, H + 1, setFrom(R, a, H)});
      // P is the count at which the two chains are compared, and C the link the transaction below
      // it should have; normally these are the requester's top.
      TxHeight P = e.txHeight;
      ShortDigest C = e.txHash;
      // The requester's summary reaches higher than the one here, so the transactions it covers
      // are missing there one by one. Comparing at the own summary agrees by construction, and
      // everything above it is sent.
      if (S < e.summaryHeight) {
        P = S;
        C = a->summary ? ShortOfDigest(a->summary->TxLink) : ShortDigest{};
      }
      if (H >= P) {
        bool agree = true;
        // Height P - 1 may lie in the own summary, and then the read fails and the summary is
        // compared in its place, which fits if it ends exactly at P. With P 0 and no summary there
        // is nothing to compare and the chains agree.
        Result<TxPtr> own = P > 0 ? a->getTx(P - 1, s) : Result<TxPtr>(Error::Text("none"));
        if (own.ok()) agree = histoShortLink(own->get()) == C;
        else if (a->summary) agree = a->summary->Height == P && ShortOfDigest(a->summary->TxLink) == C;
        std::optional<TxHeight> start;
        // With H 5 and P 3, agreement sends heights 4 and 3. Disagreement does not tell where the
        // chains part, so all is sent from 0, or from the summary if there is one. With P equal to
        // H and agreement nothing is sent.
        if (!agree) start = 0;
        else if (P < H) start = P;
        if (start && a->summary && *start < S) start = S;
        if (start) addTxs(a, index, *start, H - 1);
      }
      if (aliveDiffers || summaryDiffers || guestsNeeded) addInfo(a, index, alive, summaryDiffers, guestsNeeded);
    }
    if (kept) break;
  }
  if (!kept)
    while (g < base.info.size()) addRemoval(g++);
  // Evicted accounts and host records may name addresses seen nowhere else, so they too can add to
  // the new addresses.
  for (const Address& a : accounts.evictRecord.getOrderedAddrList()) {
    auto i = indexOf(a);
    if (!i) break;
    const auto& ev = accounts.evictRecord.infos[a];
    diff->evictInfo.push_back({*i, ev.evictDest, ev.evictRound});
  }
  for (const auto& [a, r] : core.BecomeHostRecord()) {
    auto i = indexOf(a);
    if (!i) break;
    diff->becomeHostInfo.push_back({*i, r});
  }
  // Moved last, when no more indexes will be given out.
  diff->newAddr = std::move(idx.added);
  return {diff, kept};
}

// ---------------------------------------------------------------------------
// Requester: regeneration of a bulk diff

std::tuple<AccountsHistogram, AccountsHistogramDiff, Error> AccountSync::RegenerateAccountsHistogramDiff(
    RoundNum /*hashRound*/, const AccountsHistogramDiff& rd) {
  // Turns a diff made without a base into one against this node's own accounts. With own accounts
  // A and C and a received list A, B, the base becomes A, C; A gets index 0, B becomes new address
  // -1, and C, which the sender did not name, is marked for removal.
  AccountsHistogram base;
  AccountsHistogramDiff nd;
  nd.prunedRound = rd.prunedRound;
  nd.setRound = rd.setRound;
  nd.lastUpdatedRound = rd.lastUpdatedRound;
  // New indexes by address: base positions, then the new list.
  std::map<Address, int16_t> remap;
  size_t c = 0;
  Error err;
  auto copyNew = [&](const Address& a) {
    // An address that already has an index keeps it and is not listed twice.
    if (remap.count(a)) return;
    if (static_cast<int64_t>(nd.newAddr.size()) >= MaxHistogramNewAddresses) {
      if (!err) err = histoTooMany("new addresses");
      return;
    }
    nd.newAddr.push_back(a);
    remap.emplace(a, static_cast<int16_t>(-static_cast<int64_t>(nd.newAddr.size())));
  };
  Error walk = accounts._enumAccounts(true, true, 0, [&](const AccountPtr& a) -> Error {
    if (static_cast<int64_t>(base.info.size()) >= MaxHistogramEntries) return histoTooMany("histogram entries");
    while (c < rd.newAddr.size() && rd.newAddr[c] < a->addr) copyNew(rd.newAddr[c++]);
    const auto pos = static_cast<int16_t>(base.info.size());
    // Just the address is filled in: the entry is there to give the index a name.
    accountHistogramInfo e;
    e.addr = a->addr;
    base.info.push_back(e);
    // An assignment, not an emplace: a base position replaces a negative index the address may
    // have been given before.
    remap[a->addr] = pos;
    if (c < rd.newAddr.size() && rd.newAddr[c] == a->addr) {
      ++c;
    } else {
      nd.notFoundAddr.push_back(pos);
      // The same pair of records the responder writes for an account it does not have.
      nd.removeTxInfo.push_back({pos, 0, anchorTx{}});
    }
    return {};
  });
  while (c < rd.newAddr.size()) copyNew(rd.newAddr[c++]);
  // An error of the walk takes the place of one from the copying, because the base is then
  // incomplete.
  if (walk) err = walk;
  // Every record is carried under the index of its address; a record whose
  // index names no address of the received list cannot be carried.
  auto newIndex = [&](int16_t old) -> std::optional<int16_t> {
    // The received diff was made without a base, so an index of 0 or more has nothing to refer to.
    if (old >= 0) return std::nullopt;
    auto a = getAddrFromHistogramPair(nullptr, &rd, old);
    if (!a) return std::nullopt;
    auto it = remap.find(*a);
    if (it == remap.end()) return std::nullopt;
    return it->second;
  };
  auto carry = [&](const auto& from, auto& to) {
    for (const auto& rec : from) {
      auto i = newIndex(rec.addrIndex);
      if (!i) {
        if (!err) err = Error::Text("invalid addr index in received diff");
        // The record is left out and the rest are still carried; the first error is the one
        // reported.
        continue;
      }
      to.push_back(rec);
      to.back().addrIndex = *i;
    }
  };
  // Removals and not-found marks of the received diff are not carried over: those in nd come from
  // the walk over the own accounts.
  carry(rd.moreTxInfo, nd.moreTxInfo);
  carry(rd.accountInfo, nd.accountInfo);
  carry(rd.evictInfo, nd.evictInfo);
  carry(rd.becomeHostInfo, nd.becomeHostInfo);
  return {std::move(base), std::move(nd), err};
}

}  // namespace qc::ledger::sync

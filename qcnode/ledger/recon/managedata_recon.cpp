// Reconciliation data of ledger sync (see managedata_recon.h).
#include "ledger/recon/managedata_recon.h"

#include <algorithm>

#include "ledger/account/accounts.h"
#include "ledger/directory/directory.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recon {

using account::Accounts;
using directory::AddrDigestPair;
using directory::DirectoryInfo;

namespace {

// Keeps the leading bytes of the digest, as many as a ShortDigest holds. Tables and change lists
// both go through here, so the two ends must shorten alike for equal entries to compare equal.
ShortDigest mdShortOf(const Digest& d) {
  ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

}  // namespace

// Gives the number of cells for a table: at least 3, and three times the size when sizeAdjust is
// set. A size of 10 gives 30 with it and 10 without, and a size of 1 gives 9 and 3.
int64_t IBLTCellCount(int64_t tableSize, bool sizeAdjust) {
  int64_t cells = std::max<int64_t>(tableSize, 3);
  if (sizeAdjust) cells *= 3;
  return cells;
}

AddrIBLTPtr generateIBLT(int64_t tableSize, bool sizeAdjust, const IBLTEnum& enumEntries) {
  // Sizes from peers can be anything: keep the product in range before it
  // becomes an allocation.
  const int64_t clamped = std::min<int64_t>(tableSize, MaxIBLTCellCount + 1);
  // Clamping to one above the limit keeps the multiplication small and still lets an oversized
  // request fail the check below. Zero and negative sizes come out as the smallest table.
  const int64_t cells = IBLTCellCount(clamped, sizeAdjust);
  // Null means that the size was refused, so a caller must either check the result or bound the
  // size beforehand.
  if (cells > MaxIBLTCellCount) return nullptr;
  auto t = std::make_shared<AddrIBLT>(static_cast<int>(cells));
  // Two tables can only be subtracted if both place their entries alike, so changing the hash
  // count or function here breaks the exchange with nodes that keep the old ones.
  t->HashCount = types::iblt::kHashCount;
  t->HashFunction = &types::iblt::DefaultHashFunc;
  enumEntries([&](const Address& addr, const Digest& hash) { t->Insert(addr, mdShortOf(hash)); });
  return t;
}

// Chooses among three answers: a table of all entries, a list of everything, or a list of the
// entries changed since a round. The flags in the result tell which one was taken, and ibltInfo or
// aChanged carries the data.
IBLTInfoResult generateIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount,
                                uint64_t aliveCount,
                                const std::function<std::pair<std::set<Address>, Error>(RoundNum, RoundNum)>& listChanged,
                                const IBLTEnum& enumEntries,
                                const std::function<std::optional<Digest>(const Address&)>& getRawHash) {
  IBLTInfoResult r;
  // With aPrunedRound 50, a from round that was not found or one of 40 asks for a table, because
  // changes before the pruned round can no longer be listed in full. A found from round of 60 asks
  // for a list.
  r.useIblt = (!isQFromRoundFound && aPrunedRound != 0) || (qFromRound != 0 && qFromRound < aPrunedRound);
  r.syncAll = !r.useIblt && qFromRound == 0;
  // Outside a full sync the list starts at the lower of the two pruned rounds, so 50 and 30 give
  // 30.
  const RoundNum fromRound = r.syncAll ? 0 : std::min(aPrunedRound, qPrunedRound);
  auto [changed, err] = listChanged(fromRound, hashRound);
  if (err) {
    r.err = err;
    return r;
  }
  // The table has to hold the differences of both sides, so the larger count decides: 40 reported
  // by the peer and 25 found here give 40.
  const uint64_t ibltCount = r.syncAll ? changed.size() : std::max<uint64_t>(qChangedCount, changed.size());
  // A table no peer would take is replaced by the list, like one that would
  // be no smaller than the list.
  const bool tooLarge = ibltCount > static_cast<uint64_t>(MaxIBLTCellCount) / 3;
  // The factor 3 is the one IBLTCellCount applies. With 100 alive entries, a count of 40 would
  // need 120 cells and the list is sent instead, while a count of 30 needs 90 and the table stays.
  if (r.useIblt && (tooLarge || aliveCount < 3 * ibltCount)) {
    // The first list began at fromRound and may lack older entries, so a full sync has to list
    // again from round 0.
    auto [all, err2] = listChanged(0, hashRound);
    if (err2) {
      r.err = err2;
      r.useIblt = false;
      r.syncAll = true;
      return r;
    }
    changed = std::move(all);
    r.useIblt = false;
    r.syncAll = true;
  }
  if (r.useIblt) {
    // Every entry is inserted although the table is sized for the changes only: entries equal on
    // both sides cancel out when the peer subtracts. The check above has bounded the count, so
    // tripling it stays within the cell limit.
    r.ibltInfo = generateIBLT(static_cast<int64_t>(ibltCount), true, enumEntries);
    return r;
  }
  r.aChanged.reserve(changed.size());
  for (const Address& a : changed) {  // std::set: ascending address order
    // An address without a raw hash is left out, so aChanged can be shorter than the list of
    // changes.
    if (auto h = getRawHash(a)) r.aChanged.push_back(AddrDigestPair{a, mdShortOf(*h)});
  }
  return r;
}

// Builds this node's table in the size of the peer's, subtracts the peer's and decodes what is
// left. Entries found only here come out as more, those found only at the peer as less, and those
// with different hashes as diff.
ChangedIBLTResult extractChangedIBLT(RoundNum qPrunedRound, RoundNum aPrunedRound, const AddrIBLT* aIbltInfo,
                                     const IBLTEnum& enumEntries, const std::function<bool(const Address&)>& exist) {
  ChangedIBLTResult r;
  // The peer's pruned round is its word only: a lower one is not a reason to
  // rebuild this node's trie (nor to lower this node's pruned round). Entries
  // whose hashes differ only through pruning come out as diff.
  (void)qPrunedRound;
  (void)aPrunedRound;
  if (!aIbltInfo) {
    r.err = Error::Text("iblt info is nil");
    return r;
  }
  const int64_t cells = aIbltInfo->CellCount();
  // Checked before this node builds its own table, because the peer's cell count decides how much
  // is allocated.
  if (cells > MaxIBLTCellCount) {
    r.err = Error::Text(util::strfmt::Sprintf("iblt cell count %v is over the limit %v", cells, MaxIBLTCellCount));
    return r;
  }
  if (cells < types::iblt::kHashCount) {
    r.err = Error::Text("iblt has too few cells");
    return r;
  }
  // No size adjustment here: the peer's count is already the final one. A table of 90 cells must
  // be met by 90, not by 270, or the two could not be subtracted.
  AddrIBLTPtr q = generateIBLT(cells, false, enumEntries);
  if (!q) {
    r.err = Error::Text("iblt cell count is over the limit");
    return r;
  }
  if (Error e = q->Subtract(*aIbltInfo)) {
    r.err = e;
    return r;
  }
  auto [entries, complete] = q->ListEntries_();
  entries.Classify(&r.more, &r.diff, &r.less);
  r.complete = complete;
  // After an incomplete decode an entry that looks one-sided may have its counterpart among those
  // not decoded. All of more therefore becomes diff, and an entry of less does so if this node has
  // it: with less {A, B} and only A present here, diff gains A and less keeps B.
  if (!complete) {
    r.diff.insert(r.more.begin(), r.more.end());
    r.more.clear();
    for (auto it = r.less.begin(); it != r.less.end();) {
      if (exist(*it)) {
        r.diff.insert(*it);
        // erase returns the next position, so the iterator is stepped on only in the other branch.
        it = r.less.erase(it);
      } else {
        ++it;
      }
    }
  }
  return r;
}

IBLTInfoResult GenerateAccountsIBLTInfo(Accounts& accounts, RoundNum worldRound, bool isQFromRoundFound,
                                        RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                        RoundNum hashRound, uint64_t qChangedCount) {
  // Leaf hashes are compared: the marks still pending go into the trie first.
  if (Error e = accounts.flushLazyAccount()) {
    // On a failed flush only the error is set; no table or list is built from hashes that may be
    // out of date.
    IBLTInfoResult r;
    r.err = e;
    return r;
  }
  return generateIBLTInfo(
      isQFromRoundFound, qFromRound, qPrunedRound, aPrunedRound, hashRound, qChangedCount,
      accounts.getAliveCount(worldRound),
      [&](RoundNum from, RoundNum to) { return accounts.ListChangedAccounts(from, to); },
      [&](const std::function<void(const Address&, const Digest&)>& insert) { (void)accounts.EnumAccountIBLT(insert); },
      [&](const Address& a) { return accounts.GetRawAccountHash(a); });
}

IBLTInfoResult GenerateDirectoryIBLTInfo(DirectoryInfo& directory, bool isQFromRoundFound, RoundNum qFromRound,
                                         RoundNum qPrunedRound, RoundNum aPrunedRound, RoundNum hashRound,
                                         uint64_t qChangedCount) {
  // The directory lists its changes by lower round only, so hashRound has no effect on this
  // answer, unlike on the one for accounts.
  return generateIBLTInfo(
      isQFromRoundFound, qFromRound, qPrunedRound, aPrunedRound, hashRound, qChangedCount,
      static_cast<uint64_t>(directory.GetCount()),
      [&](RoundNum from, RoundNum) { return directory.ListChangedDirectories(from); },
      [&](const std::function<void(const Address&, const Digest&)>& insert) { directory.EnumDirectoryIBLT(insert); },
      [&](const Address& a) { return directory.GetRawDirectoryHash(a); });
}

namespace {

// The course shared by accounts and directory: without a table it lists changes, with one it
// decodes the differences. listChanged takes only the lower round; an upper bound, where there is
// one, is already captured by the caller.
template <class ListAll>
ExtractDiffResult mdExtractDiff(bool useIblt, bool syncAll, RoundNum qFromRound, RoundNum qPrunedRound,
                                RoundNum aPrunedRound, const AddrIBLT* aIbltInfo, const IBLTEnum& enumEntries,
                                const std::function<bool(const Address&)>& exist, ListAll&& listChanged) {
  ExtractDiffResult r;
  if (!useIblt) {
    const RoundNum from = syncAll ? 0 : qFromRound;
    auto [changed, err] = listChanged(from);
    // Reports the round the list really started from, which is 0 for a full sync whatever
    // qFromRound was.
    r.qFromRoundNew = from;
    r.diff = std::move(changed);
    r.err = err;
    return r;
  }
  ChangedIBLTResult c = extractChangedIBLT(qPrunedRound, aPrunedRound, aIbltInfo, enumEntries, exist);
  r.more = std::move(c.more);
  r.less = std::move(c.less);
  r.complete = c.complete;
  if (c.err) {
    // A refused or undecodable table: the flags stay, nothing is reported.
    r.useIbltNew = true;
    r.diff = std::move(c.diff);
    r.err = c.err;
    return r;
  }
  if (!r.more.empty() || !c.diff.empty() || !r.less.empty()) {
    r.useIbltNew = true;
    // The new from round lies just below the pruned round, so 50 gives 49, and 0 stays 0 instead
    // of dropping below the first round.
    r.qFromRoundNew = aPrunedRound == 0 ? 0 : aPrunedRound - 1;
    r.diff = std::move(c.diff);
    return r;
  }
  // The table showed no difference at all, so everything from round 0 is listed and reqMore is
  // set. A decode that was incomplete but gave no entries also ends here; r.complete tells the two
  // apart.
  auto [changed, err] = listChanged(0);
  r.reqMore = true;
  r.diff = std::move(changed);
  r.err = err;
  return r;
}

}  // namespace

ExtractDiffResult ExtractDiffAccounts(Accounts& accounts, bool useIblt, bool syncAll, RoundNum qFromRound,
                                      RoundNum qPrunedRound, RoundNum aPrunedRound, RoundNum hashRound,
                                      const AddrIBLT* aIbltInfo) {
  // Pending marks go into the trie before the table is built or the changes are listed. If that
  // fails, the caller's useIblt is handed back, so the exchange stays in the mode it was in.
  if (Error e = accounts.flushLazyAccount()) {
    ExtractDiffResult r;
    r.useIbltNew = useIblt;
    r.err = e;
    return r;
  }
  return mdExtractDiff(
      useIblt, syncAll, qFromRound, qPrunedRound, aPrunedRound, aIbltInfo,
      [&](const std::function<void(const Address&, const Digest&)>& insert) { (void)accounts.EnumAccountIBLT(insert); },
      [&](const Address& a) { return accounts.IsRawAccountExist(a); },
      [&](RoundNum from) { return accounts.ListChangedAccounts(from, hashRound); });
}

ExtractDiffResult ExtractDiffDirectory(DirectoryInfo& directory, bool useIblt, bool syncAll, RoundNum qFromRound,
                                       RoundNum qPrunedRound, RoundNum aPrunedRound, const AddrIBLT* aIbltInfo) {
  return mdExtractDiff(
      useIblt, syncAll, qFromRound, qPrunedRound, aPrunedRound, aIbltInfo,
      [&](const std::function<void(const Address&, const Digest&)>& insert) { directory.EnumDirectoryIBLT(insert); },
      [&](const Address& a) { return directory.IsRawDirectoryExist(a); },
      [&](RoundNum from) { return directory.ListChangedDirectories(from); });
}

}  // namespace qc::ledger::recon

// ---------------------------------------------------------------------------
// The shard ledger's side.

namespace qc::ledger::recon {

IBLTInfoResult LedgerRecon::GenerateAccountsIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                                RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount) {
  // The full qualification is needed: inside the class the plain name finds this member, which
  // hides the free function. Without a world view the alive count is asked for round 0.
  return ::qc::ledger::recon::GenerateAccountsIBLTInfo(accounts, worldInfo ? worldInfo->GetRound() : 0, isQFromRoundFound,
                                                qFromRound, qPrunedRound, aPrunedRound, hashRound, qChangedCount);
}

IBLTInfoResult LedgerRecon::GenerateDirectoryIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                                 RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount) {
  return ::qc::ledger::recon::GenerateDirectoryIBLTInfo(directory, isQFromRoundFound, qFromRound, qPrunedRound, aPrunedRound,
                                                 hashRound, qChangedCount);
}

ExtractDiffResult LedgerRecon::ExtractDiffAccounts(bool useIblt, bool syncAll, RoundNum qFromRound, RoundNum qPrunedRound,
                                              RoundNum aPrunedRound, RoundNum hashRound, const AddrIBLT* aIbltInfo) {
  return ::qc::ledger::recon::ExtractDiffAccounts(accounts, useIblt, syncAll, qFromRound, qPrunedRound, aPrunedRound, hashRound,
                                           aIbltInfo);
}

ExtractDiffResult LedgerRecon::ExtractDiffDirectory(bool useIblt, bool syncAll, RoundNum qFromRound, RoundNum qPrunedRound,
                                               RoundNum aPrunedRound, const AddrIBLT* aIbltInfo) {
  return ::qc::ledger::recon::ExtractDiffDirectory(directory, useIblt, syncAll, qFromRound, qPrunedRound, aPrunedRound,
                                            aIbltInfo);
}

// Returns a newly made chunk list that the caller owns, so later changes to the account's own
// index do not reach it. Without an account the pointer is null and the error is E_InvalidAccount.
std::pair<std::shared_ptr<util::chunklist::HeightChunks>, Error> LedgerRecon::GetAccountHeightsToDownload(
    const Address& addr, const util::chunklist::HeightChunks& havingIndices) {
  auto [a, ok] = getAccount(addr);
  if (!ok || !a) return {nullptr, util::cerrors::New(util::cerrors::E_InvalidAccount)};
  return {std::make_shared<util::chunklist::HeightChunks>(a->heightChunks.GetChunkListToDownload(havingIndices)),
          Error()};
}

// Takes the same steps as GetAccountHeightsToDownload and fails in the same way; only the
// comparison with havingIndices runs in the upload direction.
std::pair<std::shared_ptr<util::chunklist::HeightChunks>, Error> LedgerRecon::GetAccountHeightsToUpload(
    const Address& addr, const util::chunklist::HeightChunks& havingIndices) {
  auto [a, ok] = getAccount(addr);
  if (!ok || !a) return {nullptr, util::cerrors::New(util::cerrors::E_InvalidAccount)};
  return {std::make_shared<util::chunklist::HeightChunks>(a->heightChunks.GetChunkListToUpload(havingIndices)),
          Error()};
}

}  // namespace qc::ledger::recon

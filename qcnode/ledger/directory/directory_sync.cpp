// Directory sync: histograms, diffs, their written forms, regeneration of a
// bulk diff and its application.
#include <algorithm>

#include "ledger/directory/directory.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::directory {

using account::LatestRound;
using store::DebugLog;
using types::Address;
using types::ByteReader;
using types::KeyAddress;
using types::RoundNum;
using types::Writer;

namespace {

ShortDigest dirShortOf(const Digest& d) {
  ShortDigest s{};
  std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(s.size()), s.begin());
  return s;
}

Error dirTooMany(const char* what) { return Error::Text(std::string("too many ") + what); }

template <class T>
Error dirReadFixedList(ByteReader& r, std::vector<T>& out, uint64_t elemSize, int64_t limit, const char* what) {
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (Error e = types::CheckListCount(r, count, elemSize)) return e;
  if (count > static_cast<uint64_t>(limit)) return dirTooMany(what);
  out.assign(static_cast<size_t>(count), T{});
  for (T& t : out)
    if (Error e = types::BinaryReads(r, t)) return e;
  return {};
}

template <class T>
Error dirWriteFixedList(Writer& w, const std::vector<T>& v, int64_t limit, const char* what) {
  if (v.size() > static_cast<size_t>(limit)) return dirTooMany(what);
  if (Error e = types::WriteCount7(w, v.size())) return e;
  for (const T& t : v)
    if (Error e = types::BinaryWrites(w, t)) return e;
  return {};
}

// The newest block at or before the round, and the round of a block.
template <class Block, class RoundOf>
const Block* dirNewestAtOrBefore(const std::shared_ptr<Block>& head, RoundNum round, RoundOf&& roundOf) {
  for (const Block* b = head.get(); b; b = b->prev.get())
    if (roundOf(*b) <= round) return b;
  return nullptr;
}

RoundNum dirShardRoundOf(const accountDirShardBlock& b) { return b.info.WorkingShard.Round; }
RoundNum dirKeyRoundOf(const accountDirKeyBlock& b) { return b.info.Round; }

// The blocks to send from the newest at or before `round`: those newer than
// the base (round + 1 > baseP1), or the start block alone when the base is
// newer; oldest first.
template <class Block, class Info, class RoundOf>
std::vector<Info> dirBlocksToSend(const std::shared_ptr<Block>& head, RoundNum round, RoundNum baseP1,
                                  RoundOf&& roundOf) {
  std::vector<Info> out;
  const Block* start = dirNewestAtOrBefore(head, round, roundOf);
  if (!start) return out;
  if (static_cast<uint64_t>(roundOf(*start)) + 1 < baseP1) {
    out.push_back(start->info);
    return out;
  }
  for (const Block* b = start; b && static_cast<uint64_t>(roundOf(*b)) + 1 > baseP1; b = b->prev.get())
    out.push_back(b->info);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Written forms

Error DirHistogram::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, fromRound)) return e;
  if (Error e = dirWriteFixedList(w, less, MaxDirNewAddresses, "histogram addresses")) return e;
  if (diff.size() > static_cast<size_t>(MaxDirHistogramEntries)) return dirTooMany("histogram entries");
  if (Error e = types::WriteCount7(w, diff.size())) return e;
  for (const dirHistogramAccount& a : diff)
    if (Error e = types::BinaryWrites(w, a.addr, a.shardRound, a.keyInfoRound, a.disableRound, a.anchor)) return e;
  return {};
}

Error DirHistogram::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, fromRound)) return e;
  if (Error e = dirReadFixedList(r, less, 24, MaxDirNewAddresses, "histogram addresses")) return e;
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (Error e = types::CheckListCount(r, count, minDirHistogramAccountSize)) return e;
  if (count > static_cast<uint64_t>(MaxDirHistogramEntries)) return dirTooMany("histogram entries");
  diff.assign(static_cast<size_t>(count), dirHistogramAccount{});
  for (dirHistogramAccount& a : diff)
    if (Error e = types::BinaryReads(r, a.addr, a.shardRound, a.keyInfoRound, a.disableRound, a.anchor)) return e;
  return {};
}

Error dirHistogramDiffAccount::Write(Writer& w) const {
  if ((shardInfoCount > 0 && static_cast<size_t>(shardInfoCount) != shardInfo.size()) || keyInfoCount < 0 ||
      static_cast<size_t>(keyInfoCount) != keyInfo.size())
    return Error::Text("invalid count");
  if (Error e = types::BinaryWrites(w, addrIndex, shardInfoCount, keyInfoCount, disableRound)) return e;
  if (shardInfoCount > 0)
    for (const AccountDirShardInfo& s : shardInfo)
      if (Error e = s.Write(w)) return e;
  return types::BinaryWriteSlice(w, keyInfo, types::IWriteFn);
}

Error dirHistogramDiffAccount::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, addrIndex, shardInfoCount, keyInfoCount, disableRound)) return e;
  shardInfo.clear();
  if (shardInfoCount > 0) {
    if (Error e = types::CheckListCount(r, static_cast<uint64_t>(shardInfoCount), AccountDirShardInfoSize)) return e;
    shardInfo.resize(static_cast<size_t>(shardInfoCount));
    for (AccountDirShardInfo& s : shardInfo)
      if (Error e = s.Read(r)) return e;
  }
  if (Error e = types::BinaryReadSlice(r, keyInfo, MinAccountDirKeyInfoSize, types::IReadFn)) return e;
  if (keyInfo.size() > static_cast<size_t>(MaxDirBlocks)) return dirTooMany("key blocks");
  // The count must agree with the list: the application trusts it.
  if (keyInfoCount < 0 || static_cast<size_t>(keyInfoCount) != keyInfo.size()) return Error::Text("invalid count");
  return {};
}

Error DirHistogramDiff::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, prunedRound)) return e;
  if (Error e = dirWriteFixedList(w, newAddr, MaxDirNewAddresses, "new addresses")) return e;
  if (Error e = dirWriteFixedList(w, remove, MaxDirHistogramEntries, "removals")) return e;
  if (diff.size() > static_cast<size_t>(MaxDirHistogramEntries) + static_cast<size_t>(MaxDirNewAddresses))
    return dirTooMany("diff entries");
  return types::BinaryWriteSlice(w, diff, types::IWriteFn);
}

Error DirHistogramDiff::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, prunedRound)) return e;
  if (Error e = dirReadFixedList(r, newAddr, 24, MaxDirNewAddresses, "new addresses")) return e;
  if (Error e = dirReadFixedList(r, remove, 2, MaxDirHistogramEntries, "removals")) return e;
  if (Error e = types::BinaryReadSlice(r, diff, 0, types::IReadFn)) return e;
  if (diff.size() > static_cast<size_t>(MaxDirHistogramEntries) + static_cast<size_t>(MaxDirNewAddresses))
    return dirTooMany("diff entries");
  return {};
}

// ---------------------------------------------------------------------------
// Requester: histogram

std::pair<DirHistogram, Error> DirectoryInfo::GenerateCurrentHistogram(bool useIblt, RoundNum fromRound,
                                                                       RoundNum checkRound,
                                                                       const std::set<Address>& diff,
                                                                       const std::set<Address>& less,
                                                                       const std::vector<AddrDigestPair>& changedList) {
  DirHistogram h;
  h.fromRound = fromRound;
  // The raw hashes are the trie's: pending marks are flushed first.
  if (Error e = flushIfLazy()) return {h, e};
  auto add = [&](const accountDirectory& e) {
    dirHistogramAccount a;
    a.addr = e.addr;
    if (const auto* s = dirNewestAtOrBefore(e.shardChain, checkRound, dirShardRoundOf))
      a.shardRound = s->info.WorkingShard.Round;
    if (const auto* k = dirNewestAtOrBefore(e.keyChain, checkRound, dirKeyRoundOf)) a.keyInfoRound = k->info.Round;
    a.disableRound = e.disableRound;
    if (auto rec = getAccDirSnapshot(e, checkRound)) a.anchor = dirShortOf(rec->calculateHash().first);
    h.diff.push_back(a);
  };
  size_t i = 0;
  auto treat = [&](const AddrDigestPair& c) {
    auto it = directory.find(c.Addr.GetKeyAddress());
    if (it != directory.end()) {
      if (dirShortOf(getRawDirctoryHash(*it->second)) != c.Hash) add(*it->second);
    } else if (less.empty()) {
      h.less.push_back(c.Addr);
    }
  };
  for (const Address& a : diff) {
    for (; i < changedList.size() && changedList[i].Addr < a; ++i) treat(changedList[i]);
    auto it = directory.find(a.GetKeyAddress());
    if (it == directory.end()) continue;
    if (i < changedList.size() && changedList[i].Addr == a) {
      if (dirShortOf(getRawDirctoryHash(*it->second)) != changedList[i].Hash) add(*it->second);
      ++i;
    } else {
      add(*it->second);
    }
  }
  if (useIblt) {
    h.less.insert(h.less.end(), less.begin(), less.end());
  } else {
    for (; i < changedList.size(); ++i) treat(changedList[i]);
  }
  if (h.diff.size() > static_cast<size_t>(MaxDirHistogramEntries)) return {h, dirTooMany("histogram entries")};
  if (h.less.size() > static_cast<size_t>(MaxDirNewAddresses)) return {h, dirTooMany("histogram addresses")};
  DebugLog(false, 1, "GenerateCurrentHistogram - diff:%v, less:%v", h.diff.size(), h.less.size());
  return {h, Error()};
}

// ---------------------------------------------------------------------------
// Responder: diff

namespace {
dirHistogramDiffAccount generateDirAccountDiff(const accountDirectory& e, RoundNum round, RoundNum baseShardRoundP1,
                                               RoundNum baseKeyInfoRoundP1, const ShortDigest& anchor) {
  if (auto rec = getAccDirSnapshot(e, round); rec && dirShortOf(rec->calculateHash().first) != anchor) {
    baseShardRoundP1 = 0;
    baseKeyInfoRoundP1 = 0;
  }
  dirHistogramDiffAccount d;
  d.shardInfo = dirBlocksToSend<accountDirShardBlock, AccountDirShardInfo>(e.shardChain, round, baseShardRoundP1,
                                                                           dirShardRoundOf);
  d.keyInfo =
      dirBlocksToSend<accountDirKeyBlock, AccountDirKeyInfo>(e.keyChain, round, baseKeyInfoRoundP1, dirKeyRoundOf);
  d.shardInfoCount = static_cast<int16_t>(std::min<size_t>(d.shardInfo.size(), MaxDirBlocks));
  d.keyInfoCount = static_cast<int16_t>(std::min<size_t>(d.keyInfo.size(), MaxDirBlocks));
  d.disableRound = e.disableRound;
  return d;
}

bool dirBlocksFit(const dirHistogramDiffAccount& d) {
  return d.shardInfo.size() <= static_cast<size_t>(MaxDirBlocks) &&
         d.keyInfo.size() <= static_cast<size_t>(MaxDirBlocks);
}
}  // namespace

std::pair<DirHistogramDiff, Error> DirectoryInfo::GenerateDirectoryDiff(bool reqMore, RoundNum round,
                                                                        const DirHistogram& baseHisto) {
  DirHistogramDiff out;
  const RoundNum P = directoryMPT.prunedRound;
  out.prunedRound = P;
  if (baseHisto.diff.size() > static_cast<size_t>(MaxDirHistogramEntries))
    return {out, dirTooMany("histogram entries")};
  std::set<Address> remembered;
  for (size_t i = 0; i < baseHisto.diff.size(); ++i) {
    const dirHistogramAccount& h = baseHisto.diff[i];
    auto it = directory.find(h.addr.GetKeyAddress());
    if (it == directory.end()) {
      out.remove.push_back(static_cast<int16_t>(i));
      continue;
    }
    remembered.insert(it->second->addr);
    dirHistogramDiffAccount d =
        generateDirAccountDiff(*it->second, round, h.shardRound + 1, h.keyInfoRound + 1, h.anchor);
    if (!dirBlocksFit(d)) return {out, dirTooMany("blocks")};
    d.addrIndex = static_cast<int16_t>(i);
    if (d.shardInfoCount != 0 || d.keyInfoCount > 0 || d.disableRound != h.disableRound) {
      if (d.disableRound != 0 && d.disableRound < P)
        out.remove.push_back(static_cast<int16_t>(i));
      else
        out.diff.push_back(std::move(d));
    }
  }
  Error err;
  auto addNew = [&](const accountDirectory& e) {
    if (err || remembered.count(e.addr)) return;
    dirHistogramDiffAccount d = generateDirAccountDiff(e, round, 0, 0, ShortDigest{});
    if (d.disableRound != 0 && d.disableRound < P) return;
    if (d.shardInfo.empty() && d.keyInfo.empty()) return;
    if (!dirBlocksFit(d)) {
      err = dirTooMany("blocks");
      return;
    }
    if (out.newAddr.size() >= static_cast<size_t>(MaxDirNewAddresses)) {
      err = dirTooMany("new addresses");
      return;
    }
    out.newAddr.push_back(e.addr);
    d.addrIndex = static_cast<int16_t>(-static_cast<int32_t>(out.newAddr.size()));
    out.diff.push_back(std::move(d));
  };
  for (const Address& a : baseHisto.less)
    if (auto it = directory.find(a.GetKeyAddress()); it != directory.end()) addNew(*it->second);
  if (reqMore)
    for (const auto& [k, e] : directory) addNew(*e);
  DebugLog(false, 1, "GenerateDirectoryDiff - diff:%v, remove:%v, newAddr:%v", out.diff.size(), out.remove.size(),
           out.newAddr.size());
  return {out, err};
}

// ---------------------------------------------------------------------------
// Requester: bulk diff against the local directory

std::tuple<DirHistogram, DirHistogramDiff, Error> DirectoryInfo::RegenerateDirectoriesDiff(
    const DirHistogramDiff& rd) const {
  DirHistogram base;
  DirHistogramDiff out;
  out.prunedRound = rd.prunedRound;
  std::vector<bool> inBase;
  size_t a = 0;
  for (const auto& [k, e] : directory) {
    const size_t q = base.diff.size();
    while (a < rd.newAddr.size() && rd.newAddr[a] < e->addr) {
      out.newAddr.push_back(rd.newAddr[a++]);
      inBase.push_back(false);
    }
    dirHistogramAccount h;
    h.addr = e->addr;
    base.diff.push_back(h);
    if (a < rd.newAddr.size() && rd.newAddr[a] == e->addr) {
      inBase.push_back(true);
      ++a;
    } else {
      out.remove.push_back(static_cast<int16_t>(q));
    }
    if (base.diff.size() > static_cast<size_t>(MaxDirHistogramEntries))
      return {base, out, dirTooMany("histogram entries")};
  }
  for (; a < rd.newAddr.size(); ++a) {
    out.newAddr.push_back(rd.newAddr[a]);
    inBase.push_back(false);
  }
  if (out.newAddr.size() > static_cast<size_t>(MaxDirNewAddresses)) return {base, out, dirTooMany("new addresses")};
  size_t cursor = 0;
  int32_t j = 0;
  for (const dirHistogramDiffAccount& d : rd.diff) {
    if (d.addrIndex >= 0) return {base, out, Error::Text("index error")};
    const size_t k = static_cast<size_t>(-(static_cast<int32_t>(d.addrIndex) + 1));
    if (k >= rd.newAddr.size()) return {base, out, Error::Text("index error")};
    dirHistogramDiffAccount n = d;
    if (inBase[k]) {
      while (cursor < base.diff.size() && base.diff[cursor].addr < rd.newAddr[k]) ++cursor;
      if (cursor >= base.diff.size() || base.diff[cursor].addr != rd.newAddr[k])
        return {base, out, Error::Text("index error")};
      n.addrIndex = static_cast<int16_t>(cursor);
    } else {
      n.addrIndex = static_cast<int16_t>(-(++j));
    }
    out.diff.push_back(std::move(n));
  }
  return {base, out, Error()};
}

// ---------------------------------------------------------------------------
// Requester: application

namespace {
struct dirApplyResult {
  bool changed = false;
  RoundNum firstChangedFrom = LatestRound;
  Error err;
};

template <class Block, class Info, class RoundOf, class Apply>
void dirApplyChain(std::shared_ptr<Block>& head, const std::vector<Info>& blocks, bool useIblt, RoundNum F,
                   RoundNum hashRound, RoundOf&& roundOfInfo, Apply&& apply, dirApplyResult& res) {
  if (blocks.empty()) return;
  // Local blocks at or after the sync round, newest first.
  std::vector<Info> saved;
  for (const Block* b = head.get(); b && roundOfInfo(b->info) >= hashRound; b = b->prev.get()) saved.push_back(b->info);
  const RoundNum cut = std::max(F, roundOfInfo(blocks.front()));
  if (head) {
    res.changed = true;
    res.firstChangedFrom = std::min(res.firstChangedFrom, cut);
  }
  std::shared_ptr<Block> h = head;
  while (h && roundOfInfo(h->info) >= cut) h = h->prev;
  head = h;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const RoundNum r = roundOfInfo(blocks[i]);
    if (!useIblt && r < F) continue;
    if (i + 1 < blocks.size() && roundOfInfo(blocks[i + 1]) < F) continue;
    if (!apply(blocks[i], true)) return;
  }
  for (auto it = saved.rbegin(); it != saved.rend(); ++it)
    if (!apply(*it, false)) return;
}

dirApplyResult applyDirAccountDiff(bool useIblt, const dirHistogramDiffAccount& d, accountDirectory& e, RoundNum F,
                                   RoundNum hashRound) {
  dirApplyResult res;
  auto take = [&](const DirRuleResult& r) {
    if (r.err) {
      res.err = r.err;
      return false;
    }
    if (r.changed) {
      res.changed = true;
      res.firstChangedFrom = std::min(res.firstChangedFrom, r.changedFrom);
    }
    return true;
  };
  if (d.shardInfoCount > 0) {
    dirApplyChain(
        e.shardChain, d.shardInfo, useIblt, F, hashRound,
        [](const AccountDirShardInfo& s) { return s.WorkingShard.Round; },
        [&](const AccountDirShardInfo& s, bool force) {
          if (!take(updateAccountShard(e, s.WorkingShard.Round, s.WorkingShard.Shard, UPDATESHARDREASON_SPLITSHARD,
                                       force)))
            return false;
          if (s.DestShardP1 != 0)
            return take(updateAccountShard(e, s.LeaveRound, s.DestShardP1 - 1, UPDATESHARDREASON_EVICTION, false));
          return true;
        },
        res);
    if (res.err) return res;
  }
  if (d.keyInfoCount > 0) {
    dirApplyChain(
        e.keyChain, d.keyInfo, useIblt, F, hashRound, [](const AccountDirKeyInfo& k) { return k.Round; },
        [&](const AccountDirKeyInfo& k, bool force) { return take(updateAccountDirKeyInfo(e, k, force)); }, res);
    if (res.err) return res;
  }
  if (d.disableRound != e.disableRound) {
    if (d.disableRound != 0) res.firstChangedFrom = std::min(res.firstChangedFrom, d.disableRound);
    e.disableRound = d.disableRound;
    res.changed = true;
  }
  return res;
}
}  // namespace

Error DirectoryInfo::ApplyDirectoryDiff(bool useIblt, const DirHistogram& base, const DirHistogramDiff& diff,
                                        RoundNum baseRound, RoundNum prunedRound, RoundNum splitRnd,
                                        const std::set<Address>& more) {
  DirectoryMPT& m = directoryMPT;
  if (prunedRound < diff.prunedRound) m.SetPrunedRound(diff.prunedRound);
  const RoundNum P = m.prunedRound;
  const size_t n = base.diff.size();
  const RoundNum F = useIblt ? P : base.fromRound;
  RoundNum firstChangedFrom = base.fromRound;
  updateDirTypes changedAccounts;

  auto removeAddr = [&](const Address& addr) -> Error {
    const KeyAddress k = addr.GetKeyAddress();
    directory.erase(k);
    changedAccounts[k] = DIMPT_REMOVE;
    return deleteStoredEntry(k);
  };
  auto body = [&]() -> Error {
    for (const dirHistogramDiffAccount& d : diff.diff) {
      Address addr{};
      if (d.addrIndex < 0) {
        const size_t k = static_cast<size_t>(-(static_cast<int32_t>(d.addrIndex) + 1));
        if (k >= diff.newAddr.size()) return Error::Text("index error");
        addr = diff.newAddr[k];
        if (!directory.count(addr.GetKeyAddress())) {
          auto fresh = std::make_shared<accountDirectory>();
          fresh->addr = addr;
          directory[addr.GetKeyAddress()] = fresh;
        }
      } else {
        if (static_cast<size_t>(d.addrIndex) >= n) return Error::Text("index error");
        addr = base.diff[static_cast<size_t>(d.addrIndex)].addr;
      }
      const KeyAddress k = addr.GetKeyAddress();
      auto it = directory.find(k);
      if (it == directory.end()) return cerrors::New(cerrors::E_AddrNotExist);
      AccountDirectoryPtr work = cloneEntry(*it->second);
      dirApplyResult r = applyDirAccountDiff(useIblt, d, *work, F, baseRound);
      if (r.err) return r.err;
      if (r.changed) {
        firstChangedFrom = std::min(firstChangedFrom, r.firstChangedFrom);
        changedAccounts[k] =
            r.firstChangedFrom < P ? DIMPT_UPDATE_BEFORE_PRUNED_ROUND : DIMPT_UPDATE_AFTER_PRUNED_ROUND;
        it->second = work;
        if (Error e = storeEntry(k)) return e;
      }
    }
    for (int16_t idx : diff.remove) {
      if (idx < 0 || static_cast<size_t>(idx) >= n) return Error::Text("index error");
      if (Error e = removeAddr(base.diff[static_cast<size_t>(idx)].addr)) return e;
    }
    for (const Address& a : more)
      if (Error e = removeAddr(a)) return e;
    if (splitRnd < baseRound) splitRound = splitRnd;
    return {};
  };
  Error err = body();
  ClearHashCache();
  if (storage) (void)storage->dirMPTStorage.WriteUInt32(DirmptFromRoundKey, firstChangedFrom);
  // Changes below the histogram's round are re-hashed from their own round.
  if (Error e = ReupdateMpt(&changedAccounts, std::min(base.fromRound, firstChangedFrom)); e && !err) err = e;
  DebugLog(false, 1, "ApplyDirectoryDiff - diff:%v, remove:%v, more:%v, changed:%v, firstChangedFrom:%v, err:%v",
           diff.diff.size(), diff.remove.size(), more.size(), changedAccounts.size(), firstChangedFrom, err.text());
  return err;
}

}  // namespace qc::ledger::directory

// The cross-node checks: the directory, the accounts, this node's confirmed
// receive lists against another node's, and the account-hash table of every
// registered node, with this node's records in the registry (see
// ledger_debugregistry.h for how other nodes are asked).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/debug/ledger_debug.h"
#include "ledger/debug/ledger_debugregistry.h"
#include "ledger/recvinfo/recvinfo_debug.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/codec/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::debug {

using account::AccountMPTSnapshot;
using directory::DirectorySnapshot;
using directory::DirectorySnapshotMPT;
using recvinfo::AccountRecvInfoMap;
using recvinfo::RecvInfoListSnapshot;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using types::Address;
using types::Digest;
using types::KeyAddress;
using types::RoundNum;

namespace {

using DirEntries = std::vector<DebugEntry<KeyAddress>>;

bool ddChecksOn() { return world::ENABLE_LEDGER_DEBUG_INFO && types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW; }

int64_t ddTagOf(const LedgerDebug& l) { return l.Tag ? *l.Tag : 0; }

DirEntries ddEntries(DirectorySnapshotMPT& trie) {
  DirEntries out;
  for (auto it = trie.Begin(); it.Next();) {
    std::optional<Digest> h = it.GetHash();
    out.push_back({it.GetKey(), h ? *h : types::BlankDigest, it.GetKey()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

// The entries of a ledger's directory trie of the round; none when it has
// no snapshot of the round.
std::optional<DirEntries> ddSnapshotEntries(LedgerDebug& l, RoundNum round) {
  std::unique_ptr<DirectorySnapshotMPT> s = l.directory.GetSnapshot(round);
  if (!s) return std::nullopt;
  return ddEntries(*s);
}

// The consistency search of the ledger's directory trie up to the round;
// run for the tries it commits, its result is not needed.
void ddSearchConsistentRound(LedgerDebug& l, RoundNum round) {
  directory::DirectoryInfo& di = l.directory;
  (void)l.FindConsistentRound(
      round, di.GetPrunedRound(), static_cast<uint64_t>(di.GetCount()),
      [&l](RoundNum r) { return l.roundStates.GetRSDirectoryHash(r); },
      [&di](RoundNum r) -> std::optional<Digest> { return di.CalculateDirectoryHash(r); });
}

DirEntries ddCurrentEntries(LedgerDebug& l) {
  DirectorySnapshotMPT* t = l.directory.directoryMPT.extmpt.get();
  return t ? ddEntries(*t) : DirEntries{};
}

bool ddListsDiffer(const util::gutil::CompareLists& r) { return !r.more.empty() || !r.less.empty() || !r.diff.empty(); }

bool ddDiffers(DirEntries a, DirEntries b) {
  DebugEntryIterator<KeyAddress> ia(std::move(a)), ib(std::move(b));
  return ddListsDiffer(DebugCompareSnapshotByKeyAddress(ia, ib));
}

using AccountEntries = std::vector<DebugEntry<Address>>;

AccountEntries ddAccountEntriesAt(LedgerDebug& l, RoundNum round, bool& found) {
  std::shared_ptr<AccountMPTSnapshot> s = l.GetAccountsSnapshot(round);
  found = s != nullptr;
  return s ? DebugAccountEntries(*s) : AccountEntries{};
}

}  // namespace

void LedgerDebug::DebugCompareDirSnapshot(RoundNum round) {
  if (!ddChecksOn()) return;
  roundstate::RoundStatePtr rs = roundStates.GetValidatedRoundState(round);
  if (!rs) return;
  DebugCompareDirSnapshotToProposer(directory.getDirectorySnapshot(round), rs->Proposer, round);
}

void LedgerDebug::DebugCompareDirSnapshotToProposer(const DirectorySnapshot& s, const Address& proposer, RoundNum round) {
  if (!ddChecksOn()) return;
  std::optional<int64_t> proposerTag = DebugFindHostTag(proposer, false);
  if (!proposerTag) return;
  (void)DebugAskNode<DirectorySnapshot>(
      ddTagOf(*this), *proposerTag,
      [round](LedgerDebug& p) {
        std::shared_ptr<DirectorySnapshot> recorded = p.DebugGetProposedDirSnapshot();
        if (recorded && recorded->round == round) return *recorded;
        return p.directory.getDirectorySnapshot(round);
      },
      [mine = s, proposer, round](LedgerDebug& own, DirectorySnapshot theirs) {
        auto [more, less, diff] = directory::DirectoryInfo::compare(mine, theirs);
        util::clog::Printf(util::clog::CL_Ledger, 5, false,
                           "N%d#%02d : directory against proposer %.4s at round %d: more %d, less %d, diff %d\n",
                           own.shard, ddTagOf(own), proposer.EncodeToString(), round, more.size(), less.size(),
                           diff.size());
      });
}

void LedgerDebug::DebugCompareDirSnapshotMPT(RoundNum round) {
  if (!ddChecksOn()) return;
  std::unique_ptr<DirectorySnapshotMPT> s = directory.GetSnapshot(round);
  if (!s) return;
  roundstate::RoundStatePtr rs = roundStates.GetValidatedRoundState(round);
  if (!rs) return;
  DebugCompareDirSnapshotToProposerMPT(*s, rs->Proposer, round);
}

void LedgerDebug::DebugCompareDirSnapshotToProposerMPT(DirectorySnapshotMPT& s, const Address& proposer, RoundNum round) {
  if (!ddChecksOn()) return;
  std::optional<int64_t> proposerTag = DebugFindHostTag(proposer, false);
  if (!proposerTag) return;
  (void)DebugAskNode<std::optional<DirEntries>>(
      ddTagOf(*this), *proposerTag, [round](LedgerDebug& p) { return ddSnapshotEntries(p, round); },
      [mine = ddEntries(s), round](LedgerDebug&, std::optional<DirEntries> theirs) mutable {
        if (theirs && ddDiffers(std::move(mine), std::move(*theirs)))
          util::assert::Should(false, "directory differs from proposer at round:%v", round);
      });
}

void LedgerDebug::DebugCompareDir(RoundNum round, int64_t tag) {
  if (!ddChecksOn()) return;
  std::optional<DirEntries> mine = ddSnapshotEntries(*this, round);
  if (!mine) return;
  struct Theirs {
    std::optional<DirEntries> snapshot;
    DirEntries current;
  };
  (void)DebugAskNode<Theirs>(
      ddTagOf(*this), tag,
      [round](LedgerDebug& other) {
        Theirs t;
        ddSearchConsistentRound(other, round);
        t.snapshot = ddSnapshotEntries(other, round);
        ddSearchConsistentRound(other, round);
        t.current = ddCurrentEntries(other);
        return t;
      },
      [mine = std::move(*mine), round](LedgerDebug& own, Theirs theirs) mutable {
        if (!theirs.snapshot) {
          util::assert::Should(false, "directory snapshot is nil at round:%v", round);
          return;
        }
        if (ddDiffers(std::move(mine), std::move(*theirs.snapshot)))
          util::assert::Should(false, "directory inconsistent detected at round:%v", round);
        if (ddDiffers(ddCurrentEntries(own), std::move(theirs.current)))
          util::assert::Should(false, "current directory inconsistent detected at round:%v", round);
      });
}

// ---- the account hashes of every node ----

namespace {

// One node's line of one round.
struct ddHashRow {
  int64_t tag = 0;
  types::ShardNum shard = 0;
  RoundNum round = 0;
  Digest rsHash{};
  Digest mptHash{};
};

// A node's rows of the rounds from..to: only while it holds accounts, and
// only the rounds its round-state chain covers.
std::vector<ddHashRow> ddRowsOf(LedgerDebug& l, RoundNum from, RoundNum to) {
  std::vector<ddHashRow> rows;
  const auto& idx = l.roundStates.rsChain.index;
  if (l.DebugGetAccountsCount() <= 0 || idx.GetChunkCount() == 0) return rows;
  const RoundNum lo = std::max(from, idx.GetBottomPos()), hi = std::min(to, idx.GetTopPos());
  if (lo > hi) return rows;
  for (RoundNum r = lo;; ++r) {
    ddHashRow row{ddTagOf(l), l.shard, r, types::BlankDigest, types::BlankDigest};
    roundstate::RoundStatePtr rs = l.roundStates.GetRoundState(r);
    if (rs && rs->Core.NextRound == r) row.rsHash = rs->Core.AcctHash;
    if (r >= l.prunedRound)
      if (std::shared_ptr<account::AccountMPTSnapshot> s = l.GetAccountsSnapshot(r)) row.mptHash = s->GetRootHash();
    rows.push_back(row);
    if (r == hi) break;
  }
  return rows;
}

// Gathers the answers of the asked nodes on the asking node's thread and
// writes the table once the last one is in.
struct ddHashTable {
  RoundNum bottom = 0, top = 0;
  size_t pending = 0;
  bool closed = false;  // every question is out
  std::vector<ddHashRow> rows;
  std::function<void(const std::string&)> out;

  void TryWrite() {
    if (!closed || pending > 0) return;
    using util::strfmt::Sprintf;
    std::sort(rows.begin(), rows.end(), [](const ddHashRow& a, const ddHashRow& b) {
      if (a.round != b.round) return a.round > b.round;
      return std::tie(a.shard, a.tag) < std::tie(b.shard, b.tag);
    });
    std::string text = Sprintf("xhash no s ro rshash mpthash %.3x\n", types::BlankDigest);
    text += "xhash ----------------------\n";
    size_t i = 0;
    for (RoundNum r = top;; --r) {
      for (; i < rows.size() && rows[i].round == r; ++i)
        text += Sprintf("xhash %2d %1d %2d %.3x %.3x\n", rows[i].tag, rows[i].shard, r, rows[i].rsHash, rows[i].mptHash);
      text += "xhash ----------------------\n";
      if (r <= bottom) break;
    }
    out(text);
  }
};

}  // namespace

void LedgerDebug::DebugListAccountHsahAllNode(std::function<void(const std::string&)> out) {
  if (!ddChecksOn()) return;
  const auto& idx = roundStates.rsChain.index;
  if (idx.GetChunkCount() == 0) return;
  auto table = std::make_shared<ddHashTable>();
  table->top = idx.GetTopPos();
  table->bottom = std::max(idx.GetBottomPos(), prunedRound);
  if (table->bottom > table->top) return;
  table->out = out ? std::move(out) : [](const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
  };
  const int64_t ownTag = ddTagOf(*this);
  const RoundNum from = table->bottom, to = table->top;
  for (int64_t tag : DebugRegisteredTags()) {
    ++table->pending;
    const bool asked = DebugAskNode<std::vector<ddHashRow>>(
        ownTag, tag, [from, to](LedgerDebug& l) { return ddRowsOf(l, from, to); },
        [table](LedgerDebug&, std::vector<ddHashRow> rows) {
          table->rows.insert(table->rows.end(), rows.begin(), rows.end());
          --table->pending;
          table->TryWrite();
        });
    if (!asked) --table->pending;
  }
  table->closed = true;
  table->TryWrite();
}

void LedgerDebug::DebugCompareRecvInfo(bool useIblt, int64_t aTag, RoundNum lastMatchRoundAfterSync,
                                  RoundNum /*lastMatchRound*/, RoundNum hashRound) {
  if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE || !types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW) return;
  const RoundNum start = debugRecvCompareStart(lastMatchRoundAfterSync, hashRound);
  const RoundNum r0 = recvInfos.GetNextNextValidatedRoundAfterPrunedRound();
  // The answerer's lists travel in their written form: the querier reads
  // fresh records and shares nothing with the answerer's thread.
  struct Answer {
    types::Bytes lists;
    bool written = false;
    bool allMatch = false;
  };
  (void)DebugAskNode<Answer>(
      Tag ? *Tag : 0, aTag,
      [start, hashRound, r0](LedgerDebug& answerer) {
        Answer a;
        recvinfo::RecvInfoListSnapshotPtr s =
            recvinfo::CreateConfirmedRecvInfoListSnapshot(answerer.recvInfos.accountInfos, start, false);
        util::codec::Buffer b;
        a.written = !recvinfo::WriteRecvInfoListSnapshot(b, s.get());
        a.lists = b.Take();
        a.allMatch = answerer.recvInfos.DoAllRecvHashesMatch(hashRound, true).first;
        if (a.allMatch) answerer.debugRecheckRecvHashes(r0, start, "unmatched ars");
        return a;
      },
      [useIblt, aTag, start, r0](LedgerDebug& querier, Answer a) {
        RecvInfoListSnapshot theirs;
        util::codec::BytesReader r(a.lists);
        if (!a.written || theirs.Read(r)) {
          util::assert::Should(false, "answer node's receive lists could not be read");
          return;
        }
        recvinfo::RecvInfoListSnapshotPtr ours =
            recvinfo::CreateConfirmedRecvInfoListSnapshot(querier.recvInfos.accountInfos, start, false);
        static const AccountRecvInfoMap kNone;
        const AccountRecvInfoMap& q = ours && ours->accountInfos ? *ours->accountInfos : kNone;
        const AccountRecvInfoMap& t = theirs.accountInfos ? *theirs.accountInfos : kNone;
        recvinfo::TxRecvInfoComparison c = recvinfo::DebugCompareTxRecvInfoList(q, t);
        if (c.more.empty() && c.less.empty() && c.diff.empty()) {
          querier.DebugRecvLog("Iblt RecvInfo Sync OK!!! useIblt:%v", useIblt);
        } else {
          const int64_t qTag = querier.recvTag;
          querier.DebugRecvLog("q(%v) recvinfo: %s", qTag, recvinfo::debugDumpTxRecvInfos(static_cast<int>(qTag), q));
          querier.DebugRecvLog("a(%v) recvinfo: %s", aTag, recvinfo::debugDumpTxRecvInfos(static_cast<int>(aTag), t));
          util::assert::Should(false, "recv org and iblt results are not same");
        }
        if (!a.allMatch) {
          util::assert::Should(false, "answer node has wrong recvInfo");
          return;
        }
        querier.debugRecheckRecvHashes(r0, start, "unmatched qrs");
      });
}

// ---- the registry's records of this node ----

void LedgerDebug::DebugSetProposedSnapshot(std::shared_ptr<AccountMPTSnapshot> snapshot) {
  debug::DebugSetProposedSnapshot(ddTagOf(*this), std::move(snapshot));
}

void LedgerDebug::DebugSetProposedDirSnapshot(std::shared_ptr<directory::DirectorySnapshot> snapshot) {
  debug::DebugSetProposedDirSnapshot(ddTagOf(*this), std::move(snapshot));
}

std::shared_ptr<AccountMPTSnapshot> LedgerDebug::DebugGetProposedSnapshot() const {
  return debug::DebugGetProposedSnapshot(ddTagOf(*this));
}

std::shared_ptr<directory::DirectorySnapshot> LedgerDebug::DebugGetProposedDirSnapshot() const {
  return debug::DebugGetProposedDirSnapshot(ddTagOf(*this));
}

std::string LedgerDebug::DebugGetNodeId() const {
  std::optional<DebugNodeIdentity> id = DebugGetNodeIdentity(ddTagOf(*this));
  return id ? id->nodeID : std::string();
}

// ---- cross-node checks ----

void DebugSnapshotCompare(int64_t tag1, int64_t tag2, RoundNum round) {
  if (!ddChecksOn()) return;
  struct Theirs {
    bool found = false;
    AccountEntries entries;
  };
  (void)DebugAskNode<Theirs>(
      tag1, tag2,
      [round](LedgerDebug& other) {
        Theirs t;
        t.entries = ddAccountEntriesAt(other, round, t.found);
        return t;
      },
      [round](LedgerDebug& own, Theirs theirs) {
        bool found = false;
        AccountEntries ours = ddAccountEntriesAt(own, round, found);
        if (!found || !theirs.found) {
          util::assert::Should(false, "snapsoht is nil at round:%v", round);
          return;
        }
        DebugEntryIterator<Address> a(std::move(ours)), b(std::move(theirs.entries));
        if (ddListsDiffer(DebugCompareSnapshotByAddress(a, b)))
          util::assert::Should(false, "Sync inconsistent detected at round:%v", round);
      });
}

bool LedgerDebug::DebugCheckAccountsSnapshot(RoundNum round) {
  RoundStatePtr rs = roundStates.GetValidatedRoundState(round);
  if (!rs) return true;
  std::shared_ptr<AccountMPTSnapshot> s = GetAccountsSnapshot(rs->Core.NextRound);
  if (!s) return true;
  if (s->GetRootHash() == rs->Core.AcctHash) return true;
  util::clog::Printf(util::clog::CL_Ledger, 5, false, "snapshot is different from RS!\n");
  DebugCompareAccountsSnapshotToProposer(*s, *rs, rs->Validators);
  return false;
}

void LedgerDebug::DebugCompareAccountsSnapshotToProposer(const AccountMPTSnapshot& snapshot,
                                                    const roundstate::RoundState& rs,
                                                    const std::vector<VoteInfo>& votes) {
  if (!ddChecksOn()) return;
  Address proposer = rs.Proposer;
  if (proposer == Address{}) {
    if (votes.empty()) return;
    proposer = votes.front().Voter;
  }
  // The proposer's record: the largest tag among those of that host.
  std::optional<int64_t> proposerTag = DebugFindHostTag(proposer, true);
  if (!proposerTag) return;
  const RoundNum next = rs.Core.NextRound;
  struct Theirs {
    bool found = false;
    AccountEntries entries;
  };
  AccountEntries mine = DebugAccountEntries(snapshot);
  (void)DebugAskNode<Theirs>(
      ddTagOf(*this), *proposerTag,
      [next](LedgerDebug& p) {
        Theirs t;
        std::shared_ptr<AccountMPTSnapshot> s = p.DebugGetProposedSnapshot();
        if (s && s->GetRound() == next) {
          t.found = true;
          t.entries = DebugAccountEntries(*s);
        } else if (s) {
          t.entries = ddAccountEntriesAt(p, next, t.found);
        }
        return t;
      },
      [mine = std::move(mine), next, proposer](LedgerDebug& own, Theirs theirs) mutable {
        if (!theirs.found) return;
        DebugEntryIterator<Address> a(std::move(mine)), b(std::move(theirs.entries));
        util::gutil::CompareLists r = DebugCompareSnapshotByAddress(a, b);
        util::clog::Printf(util::clog::CL_Ledger, 5, false,
                           "N%d#%02d : accounts against proposer %.4s at round %d: more %d, less %d, diff %d\n",
                           own.shard, ddTagOf(own), proposer.EncodeToString(), next, r.more.size(),
                           r.less.size(), r.diff.size());
      });
}

}  // namespace qc::ledger::debug

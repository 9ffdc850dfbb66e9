/*
 * Tests the directory trie from change marks to committed roots, comparing the lazily flushed trie
 * with a static trie built straight from the entries. Changes made through a DirEnv leave marks,
 * and asking for a hash or snapshot flushes them, so the tests inspect marks before asking for
 * roots. A shared history of changes, some reaching back below rounds already hashed, feeds the
 * rebuild, repair and crash tests. Failures are provoked by closing one table, spoiling one trie
 * record or killing the process during the flush; the checks are then that marks survive, errors
 * are returned or the roots still match.
 */
#include "ledger/directory/directorympt.h"

#include <gtest/gtest.h>

#include "ledger/directory/directory.h"
#include "ledger/directory/directory_test.h"
#include "types/core/switches.h"
#include "util/assert/assertspy_test.h"
#include "util/clog/clog.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::directory {

using testing::Addr;
using types::Address;
using types::KeyAddress;
using types::RoundNum;

namespace {

using namespace testing;

// Keeps the formatted lines that mention the int/ext directory check.
class dmtCheckLines final : public util::clog::ILoggerRuntime {
 public:
  void Print(util::clog::Bits, unsigned, std::string_view) override {}
  // Cuts each kept line to start at the marker and drops trailing newlines, so whatever the logger
  // puts before the marker does not affect the comparison. The marker itself ends the search for
  // the last non-newline character, so that search cannot fail here.
  void Printf(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    std::string l = util::strfmt::Format(format, args);
    const size_t at = l.find("int/ext directory - ");
    if (at != std::string::npos) lines.push_back(l.substr(at, l.find_last_not_of('\n') + 1 - at));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view, util::clog::Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
  std::vector<std::string> lines;
};

// The rebuilt trie (int) against another directory's stored trie (ext): one
// line per differing entry in ascending key order, saying which side has it
// or both leaf hashes (ext first); equal entries give no line.
TEST(DirectoryTrieDebug, TheIntExtCheckNamesEachDifferingEntryInKeyOrder) {
  DirEnv ext, in;
  // The last argument sets the entry's content. Address 1 gets 40 on both sides and is equal; 2
  // and 6 exist only in ext, 4 only in int; 3 and 5 exist in both but differ, for example 3
  // against 63.
  for (uint8_t n : {1, 2, 3, 5, 6}) ext.Add(Addr(n), 3, 3, static_cast<uint8_t>(n == 1 ? 40 : n));
  for (uint8_t n : {1, 3, 4, 5}) in.Add(Addr(n), 3, 3, static_cast<uint8_t>(n == 1 ? 40 : 60 + n));
  constexpr RoundNum r = 5;
  auto snap = ext.di.GetSnapshot(r);
  ASSERT_TRUE(snap);
  auto hashOf = [&](DirEnv& e, uint8_t n) {
    std::optional<Digest> h = e.di.GetRawDirectoryHash(Addr(n));
    EXPECT_TRUE(h) << int{n};
    return util::strfmt::Sprintf("%.3x", h ? *h : Digest{});
  };
  auto key = [](uint8_t n) { return util::strfmt::Sprintf("%.3x", Addr(n).GetKeyAddress()); };
  const std::vector<std::string> want = {
      "int/ext directory - round:5, only ext - kaddr:" + key(2) + ", h:" + hashOf(ext, 2),
      "int/ext directory - round:5, diff - kaddr:" + key(3) + ", ext:" + hashOf(ext, 3) + ", int:" + hashOf(in, 3),
      "int/ext directory - round:5, only int - kaddr:" + key(4) + ", h:" + hashOf(in, 4),
      "int/ext directory - round:5, diff - kaddr:" + key(5) + ", ext:" + hashOf(ext, 5) + ", int:" + hashOf(in, 5),
      "int/ext directory - round:5, only ext - kaddr:" + key(6) + ", h:" + hashOf(ext, 6),
  };

  util::assert::testing::AssertSpy spy;
  auto rec = std::make_shared<dmtCheckLines>();
  util::clog::SetLoggerRuntime(rec);
  // Stays set until the test ends, so the second comparison below also runs with detail logging on
  // and its silence means that nothing differed.
  ScopedSetting<bool> detail(types::TF_DETAIL_LOG_ON_EXTMPT, true);
  in.di.DebugCompareDirectoryMPT(snap.get(), r);
  // The recorder is detached right after the comparison, so lines logged by later setup do not get
  // into it.
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(rec->lines, want);
  // Five differing entries give five lines but one assertion for the whole comparison.
  ASSERT_EQ(spy.messages.size(), 1u);
  EXPECT_TRUE(spy.Saw("Directory unequal detected on int/extmpt"));

  // The same entries on both sides: no line, no assertion.
  DirEnv same;
  for (uint8_t n : {1, 2, 3, 5, 6}) same.Add(Addr(n), 3, 3, static_cast<uint8_t>(n == 1 ? 40 : n));
  spy.messages.clear();
  rec->lines.clear();
  util::clog::SetLoggerRuntime(rec);
  same.di.DebugCompareDirectoryMPT(snap.get(), r);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_TRUE(rec->lines.empty()) << rec->lines.front();
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
}

TEST(DirectoryTrieTraits, KeysAndHashes) {
  KeyAddress k{};
  // Byte 19 holds the last two 4-bit segments: 38 is the high half, 0xA, and 39 the low half, 0xB.
  // Segment 40 lies past the key and reads as 0.
  k[19] = 0xAB;
  EXPECT_EQ(extMptDirectoryTraits::KeySegmentAt(k, 38), 0xA);
  EXPECT_EQ(extMptDirectoryTraits::KeySegmentAt(k, 39), 0xB);
  EXPECT_EQ(extMptDirectoryTraits::KeySegmentAt(k, 40), 0);
  EXPECT_EQ(extMptDirectoryTraits::MarshalKey(k, 40).size(), 20u);
  // Five segments of 4 bits are 20 bits, rounded up to 3 bytes; that is why 4 bytes for a prefix
  // of 5 are refused below.
  EXPECT_EQ(extMptDirectoryTraits::MarshalKey(k, 5).size(), 3u);
  EXPECT_EQ(extMptDirectoryTraits::UnmarshalKey(types::Bytes(4, 0), 5).error().text(), "KeyAddress Size error");
  EXPECT_TRUE(extMptDirectoryTraits::UnmarshalKey(types::Bytes(20, 0), 40).ok());
  EXPECT_EQ(extMptDirectoryTraits::UnmarshalHash(types::Bytes(3, 0)).error().text(), "Hash Size error");
  EXPECT_EQ(intMptDirectoryTraits::KeyBitLimit(k), 160);
  // Bit 152 is the top bit of byte 19 (152 / 8 = 19, remainder 0), and 0xAB has it set.
  EXPECT_EQ(intMptDirectoryTraits::KeyBitAt(k, 152), 1);
}

TEST(DirectoryTrieMarks, CodesByPrunedRound) {
  DirEnv env;
  env.di.directoryMPT.SetPrunedRound(100);
  const KeyAddress k = Addr(1).GetKeyAddress();
  auto stored = [&]() { return *env.st.lazyDirAddrStorage.Read(k); };
  struct Case {
    RoundNum round;
    uint8_t code;
  } cases[] = {{90, DIMPT_UPDATE_BEFORE_PRUNED_ROUND},
               {120, DIMPT_UPDATE_AFTER_PRUNED_ROUND},
               {125, DIMPT_UPDATE_AFTER_PRUNED_ROUND},
               {95, DIMPT_UPDATE_BEFORE_PRUNED_ROUND}};
  // The same key is marked four times, and the code follows the latest mark: the final 95 turns it
  // back from "after" to "before" the pruned round 100. Memory and table must agree after each
  // step.
  for (const Case& c : cases) {
    EXPECT_FALSE(env.di.addLazyDir(k, c.round));
    EXPECT_EQ(env.di.directoryMPT.lazyDirs.at(k), c.code) << c.round;
    EXPECT_EQ(stored(), c.code) << c.round;
  }
  // The lowest of the four rounds is kept although later marks were higher. The rollback round is
  // one more, since a change at round 90 shows in trie round 91.
  EXPECT_EQ(env.di.directoryMPT.changedFrom, 90u);
  EXPECT_EQ(env.di.directoryMPT.rollbackRound, 91u);
  // A failed mark write leaves the key unmarked.
  env.st.lazyDirAddrStorage.GetDataStorage()->Close();
  // A fresh key is needed: the first one is already in the map, so its presence would say nothing
  // about the failed write.
  const KeyAddress k2 = Addr(2).GetKeyAddress();
  EXPECT_TRUE(env.di.addLazyDir(k2, 130));
  EXPECT_EQ(env.di.directoryMPT.lazyDirs.count(k2), 0u);
}

TEST(DirectoryTrie, RebuildListAndBlankHashes) {
  DirEnv env;
  auto e = std::make_shared<accountDirectory>();
  e->addr = Addr(3);
  // Both chains run from newest to oldest through prev: key blocks at 30 and 10, shard blocks at
  // 20 and 5. The cases below are chosen around these four rounds.
  e->keyChain = std::make_shared<accountDirKeyBlock>(accountDirKeyBlock{KeyInfo(30, 1), nullptr});
  e->keyChain->prev = std::make_shared<accountDirKeyBlock>(accountDirKeyBlock{KeyInfo(10, 1), nullptr});
  AccountDirShardInfo s20, s5;
  s20.WorkingShard = {0, 20};
  s5.WorkingShard = {0, 5};
  e->shardChain = std::make_shared<accountDirShardBlock>(accountDirShardBlock{s20, nullptr});
  e->shardChain->prev = std::make_shared<accountDirShardBlock>(accountDirShardBlock{s5, nullptr});
  // Put straight into the map, without a mark, so the rebuild list has to find the entry by its
  // blocks.
  env.di.directory[e->KeyAddr()] = e;
  struct Case {
    RoundNum pruned, from;
    std::optional<uint8_t> code;
  } cases[] = {{0, 0, DIMPT_UPDATE_AFTER_PRUNED_ROUND},
               {6, 0, DIMPT_UPDATE_BEFORE_PRUNED_ROUND},
               {25, 15, DIMPT_UPDATE_BEFORE_PRUNED_ROUND},
               {0, 31, std::nullopt}};
  // Pruned round 0 has no block below it, while 6 has the one at 5. With 25 and a start of 15, the
  // block at 20 lies in between and gives the "before" code. A start of 31 is past the newest
  // block, 30, so the entry is not listed.
  for (const Case& c : cases) {
    env.di.directoryMPT.prunedRound = c.pruned;
    updateDirTypes l = env.di.MakeRebuildList(c.from);
    auto it = l.find(e->KeyAddr());
    EXPECT_EQ(it == l.end() ? std::nullopt : std::optional<uint8_t>(it->second), c.code) << c.pruned << "/" << c.from;
  }
  env.di.directoryMPT.prunedRound = 0;
  // The flush works from marks, so without this one the entry would not reach the trie and the
  // hash at 25 would prove nothing.
  ASSERT_FALSE(env.di.addLazyDir(e->KeyAddr(), 5));
  EXPECT_NE(env.di.CalculateDirectoryHash(25), Digest{});
  EXPECT_EQ(env.di.CalculateDirectoryHash(0), Digest{});
  EXPECT_EQ(env.di.CalculateDirectoryHash(1), Digest{});
}

// A directory whose entries change at rounds 5 to 30, flushed now and then.
void BuildHistory(DirEnv& env, bool flushBetween) {
  // Addresses 20 to 25 enter at rounds 5 to 10 in turn, so address 21 starts at 6 and address 25
  // at 10.
  for (uint8_t i = 0; i < 6; ++i) env.Add(Addr(static_cast<uint8_t>(20 + i)), 5 + i, 5 + i);
  if (flushBetween) (void)env.di.CalculateDirectoryHash(14);
  // With flushes in between, the root of round 14 has already been computed, so this change at 12
  // makes the trie go back.
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(Addr(21), KeyInfo(12, 9), true, true).first);
  ASSERT_TRUE(env.di.UpdateAccountShard(Addr(22), 15, 3, UPDATESHARDREASON_EMIGRATION).first);
  env.di.disableAccount(Addr(23).GetKeyAddress(), 18);
  if (flushBetween) (void)env.di.CalculateDirectoryHash(20);
  // No hash is asked for after this point, so this change and the next stay pending as marks; the
  // repair and crash tests depend on that.
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(Addr(24), KeyInfo(25, 8), true, true).first);
  env.di.disableAccount(Addr(25).GetKeyAddress(), 9);  // reaches back below the trie round
}

std::vector<Digest> StaticRoots(DirectoryInfo& di, RoundNum last) {
  std::vector<Digest> out;
  // Each round's trie is built anew from the entries, which makes these roots a reference
  // independent of the stored trie. Element i is the root of round i + 2.
  for (RoundNum r = 2; r <= last; ++r) out.push_back(di.CreateDirectorySnapshotIntmpt(r).GetRootHash());
  return out;
}
std::vector<Digest> TrieRoots(DirectoryInfo& di, RoundNum last) {
  std::vector<Digest> out;
  // The first call flushes pending marks, so marks have to be counted before this runs.
  for (RoundNum r = 2; r <= last; ++r) out.push_back(di.CalculateDirectoryHash(r));
  return out;
}

TEST(DirectoryTrie, FlushRebuildAndStaticTrieAgree) {
  for (bool between : {false, true}) {
    DirEnv env;
    BuildHistory(env, between);
    const std::vector<Digest> want = StaticRoots(env.di, 32);
    EXPECT_EQ(TrieRoots(env.di, 32), want) << between;
    EXPECT_TRUE(env.di.directoryMPT.lazyDirs.empty());
    EXPECT_EQ(env.LazyStored(), 0u) << "the marks go after the commit";
    // Elements 10 and 20 are rounds 12 and 22. Different roots show that the history really
    // changes the trie, so the equality above is not one between constant values.
    EXPECT_NE(want[10], want[20]);
    EXPECT_FALSE(env.di.RebuildDirectoryMPT(0));
    EXPECT_EQ(TrieRoots(env.di, 32), want) << "rebuilt, " << between;
    // Proofs of an entry verify against the round's hash.
    const Address a = Addr(21);
    auto [view, err] = env.di.GetAccountDirectory(a, 30, true, false);
    ASSERT_FALSE(err);
    auto proof = env.di.GenerateDirectoryProof(nullptr, 30, a);
    ASSERT_TRUE(proof);
    // The proof, the entry's view and this hash must all be of round 30; the check with another
    // key info then shows that the proof is tied to the content.
    const Digest h30 = env.di.CalculateDirectoryHash(30);
    EXPECT_TRUE(DirectoryInfo::VerifyDirectoryProof(a, view.shardInfo, *view.keyInfo, 0, *proof, h30));
    EXPECT_FALSE(DirectoryInfo::VerifyDirectoryProof(a, view.shardInfo, KeyInfo(1, 1), 0, *proof, h30));
    // Validated accounts of [10, 20): the heads of the entries changed there.
    auto va = env.di.CollectValidatedAccounts(10, 20);
    EXPECT_EQ(va.count(Addr(21)), 1u);
    // Address 21 changed its key at 12, inside the range. Address 24 entered at 9 and changed at
    // 25, both outside [10, 20), so it is absent.
    EXPECT_EQ(va.at(Addr(21)).Round, 12u);
    EXPECT_EQ(va.count(Addr(24)), 0u);
  }
}

TEST(DirectoryTrie, KeysBeforeThePrunedRoundAndRemovalsReachTheTrie) {
  DirEnv env;
  env.di.directoryMPT.SetPrunedRound(100);
  const Address a = Addr(30), b = Addr(31), c = Addr(32);
  env.Add(a, 110, 110);
  env.Add(b, 110, 110);
  (void)env.di.CalculateDirectoryHash(140);
  // Sync hands over a removed entry and one whose blocks are older than the
  // pruned round; the flush starts after the pruned round.
  env.di.directory.erase(b.GetKeyAddress());
  // With b gone from the map and the table, only the handed-in removal code can tell the flush to
  // take it out of the trie.
  ASSERT_FALSE(env.di.deleteStoredEntry(b.GetKeyAddress()));
  auto e = std::make_shared<accountDirectory>();
  e->addr = c;
  // The entry is built with the free functions and put into the map directly, so the directory
  // does not mark it. Its blocks at 50 lie below the pruned round 100.
  ASSERT_TRUE(updateAccountDirKeyInfo(*e, KeyInfo(50, 4), false).changed);
  ASSERT_TRUE(updateAccountShard(*e, 50, 0, UPDATESHARDREASON_IMMIGRATION, false).changed);
  env.di.directory[c.GetKeyAddress()] = e;
  const updateDirTypes handed = {{b.GetKeyAddress(), DIMPT_REMOVE},
                                 {c.GetKeyAddress(), DIMPT_UPDATE_BEFORE_PRUNED_ROUND}};
  ASSERT_FALSE(env.di.ReupdateMpt(&handed, 150));
  auto s = env.di.GetSnapshot(160);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->GetHash(b.GetKeyAddress())) << "the removal is not lost";
  EXPECT_TRUE(s->GetHash(c.GetKeyAddress())) << "the entry older than the pruned round is in the trie";
  EXPECT_TRUE(s->GetHash(a.GetKeyAddress()));
  EXPECT_EQ(s->GetRootHash().value(), env.di.CreateDirectorySnapshotIntmpt(160).GetRootHash());
}

TEST(DirectoryTrie, FailedFlushKeepsTheMarks) {
  DirEnv env;
  env.Add(Addr(40), 3, 3);
  env.Add(Addr(41), 4, 4);
  const size_t marks = env.LazyStored();
  // Each address has one mark, as marks are kept by key address.
  ASSERT_EQ(marks, 2u);
  // Only the trie's table is closed; the marks' table stays usable, so a flush that dropped marks
  // too early would show in the counts below.
  env.st.dirMPTStorage.GetDataStorage()->Close();
  EXPECT_FALSE(env.di.GetSnapshot(8));
  EXPECT_EQ(env.LazyStored(), marks);
  EXPECT_EQ(env.di.directoryMPT.lazyDirs.size(), marks);
}

// The repair at start-up over stored trie records: a round that is not
// stored counts as 0, one whose stored value cannot be read stops the
// repair with the store's error, as does a table of marks that cannot be
// listed (the marks would otherwise be lost to the trie).
TEST(DirectoryTrie, ARepairStopsOnTrieRecordsThatCannotBeRead) {
  struct trieCase {
    const char* name;
    const char* key;  // the trie table's record; none: the marks' table is closed
    bool stored;      // the record holds one byte; false: it is deleted
  };
  const trieCase cases[] = {
      {"pruned round not stored", DirmptPrunedRoundKey, false},
      {"pruned round unreadable", DirmptPrunedRoundKey, true},
      {"start round unreadable", DirmptFromRoundKey, true},
      {"marks not listed", nullptr, true},
  };
  for (const trieCase& c : cases) {
    SCOPED_TRACE(c.name);
    DirEnv env;
    BuildHistory(env, true);
    // Gives the pruned-round record a value, so that the cases below have something to delete or
    // spoil.
    env.di.directoryMPT.SetPrunedRound(3);
    ASSERT_GT(env.LazyStored(), 0u) << "marks are pending";
    auto& trie = *env.st.dirMPTStorage.GetDataStorage();
    if (c.key) {
      const util::storage::ByteView key = util::storage::TextKey(c.key);
      ASSERT_TRUE(trie.Read(key).ok()) << "the record is stored";
      // A single byte stands for a stored value that cannot be read as a round, as opposed to a
      // record that is absent.
      ASSERT_FALSE(c.stored ? trie.Write(key, types::Bytes{7}) : trie.Del(key));
    } else {
      env.st.lazyDirAddrStorage.GetDataStorage()->Close();
    }
    const Error err = env.di.RepairMPT();
    // The case with the closed marks' table also has stored set, so it expects an error like the
    // two unreadable records.
    if (c.stored) {
      EXPECT_TRUE(err) << "the repair went on";
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  }
}

// Kill-and-reopen of the flush: marks pending over a trie that must roll
// back; the step is the start-up repair.
[[maybe_unused]] const bool regDirFlush =
    RegisterCrashWriter("dirflush", [](const std::string& folder, const util::storage::StorageFactory& f) {
      DirEnv env(f, folder);
      env.Load();
      // Ends the process at once with a non-zero code, without running destructors or the Close
      // below.
      if (env.di.RepairMPT()) std::_Exit(5);
      env.Close();
    });

void PrepareDir(const std::string& folder) {
  DirEnv env(util::storage::leveldbstorage::Factory(), folder);
  // The flushes in between leave a trie that already holds later rounds, with the last two changes
  // still only marked.
  BuildHistory(env, true);
  env.Close();
}

TEST(DirectoryTrieCrash, KillAtEachWriteOfTheFlush) {
  TempDir dir;
  PrepareDir(dir.Sub("ref"));
  size_t pending = 0;
  std::vector<Digest> want;
  {
    // The reference folder gets the same history as the killed ones and supplies the full number
    // of marks and the expected roots.
    DirEnv env(util::storage::leveldbstorage::Factory(), dir.Sub("ref"));
    env.Load();
    pending = env.LazyStored();
    want = StaticRoots(env.di, 32);
    env.Close();
  }
  ASSERT_GT(pending, 0u);
  KillPointReport rep = ForEachKillPoint("dirflush", PrepareDir, [&](const std::string& folder) {
    DirEnv env(util::storage::leveldbstorage::Factory(), folder);
    env.Load();
    // Counted before any root is asked for, because computing roots flushes the marks and would
    // hide the state the kill left.
    const size_t lazy = env.LazyStored();
    // A count between zero and the full number stays Mixed: the marks are deleted in one batch, so
    // a partial set must not occur.
    CrashState st = CrashState::Mixed;
    if (lazy == 0) {
      // After: the trie holds every change without a repair.
      st = TrieRoots(env.di, 32) == want ? CrashState::After : CrashState::Mixed;
    } else if (lazy >= pending) {
      // Before: every mark is there, and the repair brings the trie up.
      EXPECT_FALSE(env.di.RepairMPT());
      st = TrieRoots(env.di, 32) == want ? CrashState::Before : CrashState::Mixed;
    }
    env.Close();
    return st;
  });
  // Guards against a run with hardly any kill points, which would pass without testing the order
  // of marks, commit and deletion.
  EXPECT_GT(rep.writes, 2);
}

}  // namespace
}  // namespace qc::ledger::directory

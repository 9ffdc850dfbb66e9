/*
 * Exercises the account directory's rules for key updates, shard moves, lookups by round, the
 * cache of foreign shards and pruning. The key rules run on a bare accountDirectory; the other
 * tests build a fresh in-memory DirEnv and go through its DirectoryInfo, then look at the result
 * in memory, in the stored tables, or both. Within such a test the state carries on from one step
 * to the next, so reordering steps or inserting an update changes what later expectations see.
 * Rounds are chosen to sit on the edges of the rules, one below and one at the limit.
 */
#include "ledger/directory/directory.h"

#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"
#include "util/assert/assertspy_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::directory {

using testing::Addr;
using types::Address;
using types::RoundNum;
using types::ShardNum;

namespace {

using namespace testing;
namespace cerrors = qc::util::cerrors;
using util::assert::testing::AssertSpy;

// Runs each case against a new entry whose head is round 10 with master key 1 and validation key
// 3. Expected errors are matched as substrings, and headRound shows whether the chain took the
// record. For example, the same keys at round 20 leave the head at 10, but with force the head
// moves to 20 and changedFrom reports 10, the round of the old head.
TEST(DirectoryKeyRules, Cases) {
  struct Case {
    const char* name;
    AccountDirKeyInfo given;
    bool force;
    bool changed;
    RoundNum changedFrom;
    const char* err;     // substring of the error, or null
    RoundNum headRound;  // the head's round afterwards
  } cases[] = {
      {"same again", KeyInfo(10, 1, 3), false, false, 10, nullptr, 10},
      {"same keys later", KeyInfo(20, 1, 3), false, false, 20, nullptr, 10},
      {"same keys later forced", KeyInfo(20, 1, 3), true, true, 10, nullptr, 20},
      {"older", KeyInfo(5, 2, 3), false, false, 5, "invalid round", 10},
      {"other pkey same round", KeyInfo(10, 2, 3), false, false, 10, "account dir (pkey) overwrite is not allowed", 10},
      {"other vpkey same round", KeyInfo(10, 1, 4), false, false, 10, "account dir (vpkey) overwrite is not allowed",
       10},
      {"other repr same round", KeyInfo(10, 1, 3, 2), false, false, 10, "account dir (repr) overwrite is not allowed",
       10},
      {"other vpkey forced", KeyInfo(10, 1, 4), true, true, 10, nullptr, 10},
      {"new keys later", KeyInfo(30, 2, 3), false, true, 30, nullptr, 30},
  };
  for (const Case& c : cases) {
    // A fresh entry per case keeps one case's accepted update from becoming the next case's head.
    accountDirectory e;
    e.addr = Addr(1);
    // The first record on an empty chain must count as a change; without it the cases below would
    // have no head to conflict with.
    ASSERT_TRUE(updateAccountDirKeyInfo(e, KeyInfo(10, 1, 3), false).changed);
    DirRuleResult r = updateAccountDirKeyInfo(e, c.given, c.force);
    EXPECT_EQ(r.changed, c.changed) << c.name;
    EXPECT_EQ(r.changedFrom, c.changedFrom) << c.name;
    if (c.err) {
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << c.name << ": " << r.err.text();
    } else {
      EXPECT_FALSE(r.err) << c.name;
    }
    EXPECT_EQ(e.keyChain->info.Round, c.headRound) << c.name;
  }
  accountDirectory e;
  // KeyInfo sets a representative by default, so it has to be taken out to reach the refusal of a
  // record without one.
  AccountDirKeyInfo noRepr = KeyInfo(1, 1);
  noRepr.Repr.reset();
  EXPECT_EQ(updateAccountDirKeyInfo(e, noRepr, false).err.text(), "invalid key info");
}

// Checks the two verification flags separately, then that refused calls leave the entry, its
// stored bytes and the lazy marks as they were.
TEST(DirectoryUpdates, EveryKeyUpdateIsVerifiedAndARefusalLeavesNothing) {
  DirEnv env;
  const Address a = Addr(5);
  // A new entry with unverified keys: refused, no entry, no record, no mark.
  for (auto [pk, vpk] : {std::pair{false, true}, std::pair{true, false}}) {
    // The record carries both a master and a validation key, so one true flag out of two is not
    // enough, whichever one it is.
    auto [ch, err] = env.di.UpdateAccountDirKeyInfo(a, KeyInfo(10, 1, 3), pk, vpk);
    EXPECT_FALSE(ch);
    EXPECT_EQ(err.text(), "key info should be verified");
    EXPECT_FALSE(env.di.IsRawDirectoryExist(a));
    EXPECT_FALSE(env.st.dirStorage.Dump(a.GetKeyAddress()).ok());
    EXPECT_EQ(env.LazyStored(), 0u);
  }
  // A blank validation key needs only the master key verified.
  AccountDirKeyInfo blankV = KeyInfo(10, 1);
  // Vpkey is present here but holds the blank key, which is not the same as an absent optional.
  blankV.Vpkey = types::BlankVPublicKey;
  EXPECT_TRUE(env.di.UpdateAccountDirKeyInfo(a, blankV, true, false).first);
  // Keeps the stored bytes of the accepted record so that the refusal below can be compared with
  // them byte for byte.
  const auto stored = env.st.dirStorage.Dump(a.GetKeyAddress());
  ASSERT_TRUE(stored.ok());
  // A second, unverified call cannot change the keys of the entry.
  auto [ch, err] = env.di.UpdateAccountDirKeyInfo(a, KeyInfo(20, 9, 9), false, false);
  EXPECT_FALSE(ch);
  EXPECT_EQ(err.text(), "key info should be verified");
  EXPECT_EQ(env.di.directory.at(a.GetKeyAddress())->keyChain->info.Round, 10u);
  EXPECT_EQ(*env.st.dirStorage.Dump(a.GetKeyAddress()), *stored);
  // The same record passes once both flags are true, which shows that verification was what
  // stopped it before.
  EXPECT_TRUE(env.di.UpdateAccountDirKeyInfo(a, KeyInfo(20, 9, 9), true, true).first);
  // Another creation hour is unusable; a retired entry refuses later keys.
  Address other = a;
  // Byte 20 lies past the 20 bytes of a key address. The call still meets the entry of a, and the
  // refusal comes from the differing address, not from the keys, which are both verified.
  other[20] ^= 1;
  EXPECT_EQ(env.di.UpdateAccountDirKeyInfo(other, KeyInfo(30, 9, 9), true, true).second.text(), "unusable addr");
  // The entry retires at round 25, so the record of round 30 that follows is later than the
  // retirement.
  env.di.disableAccount(a.GetKeyAddress(), 25);
  EXPECT_EQ(env.di.UpdateAccountDirKeyInfo(a, KeyInfo(30, 8, 9), true, true).second.text(),
            "compatible old addr is recently retired. retry after several minutes");
}

// Walks one entry through a placeholder, an entry into shard 1, a leave and a split move. The
// table in the middle relies on the state the steps before it leave behind.
TEST(DirectoryUpdates, ShardRules) {
  DirEnv env;
  const Address a = Addr(6);
  // A shard update does not create an entry; the keys must come first, as the next step does.
  EXPECT_EQ(cerrors::ErrCode(env.di.UpdateAccountShard(a, 5, 1, UPDATESHARDREASON_IMMIGRATION).second),
            cerrors::E_AddrNotExist);
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(a, KeyInfo(3, 1), true, true).first);
  // Looks the entry up again at each call and returns a copy, so it shows the current head even
  // after an update has replaced the entry or its blocks.
  auto head = [&]() { return env.di.directory.at(a.GetKeyAddress())->shardChain->info; };
  // A leave before any working shard makes a placeholder.
  EXPECT_TRUE(env.di.UpdateAccountShard(a, 5, 2, UPDATESHARDREASON_EVICTION).first);
  // Shard -1 stands for no working shard, and the destination is stored plus one: shard 2 becomes
  // 3, which leaves 0 free for no destination.
  EXPECT_EQ(head().WorkingShard.Shard, -1);
  EXPECT_EQ(head().DestShardP1, 3);
  auto [same, e0] = env.di.UpdateAccountShard(a, 5, 1, UPDATESHARDREASON_IMMIGRATION);
  EXPECT_FALSE(same) << "entering the placeholder's round is no change";
  EXPECT_FALSE(e0);
  EXPECT_TRUE(env.di.UpdateAccountShard(a, 8, 1, UPDATESHARDREASON_IMMIGRATION).first);
  struct Case {
    const char* name;
    RoundNum round;
    ShardNum shard;
    UpdateShardReason reason;
    bool changed;
    const char* err;
  } cases[] = {
      {"same shard", 9, 1, UPDATESHARDREASON_IMMIGRATION, false, nullptr},
      {"leave in the entering round", 8, 2, UPDATESHARDREASON_EMIGRATION, false, "invalid leave round"},
      {"older", 7, 3, UPDATESHARDREASON_IMMIGRATION, false, "invalid round"},
      {"other shard same round", 8, 3, UPDATESHARDREASON_IMMIGRATION, false,
       "account dir (shard) overwrite is not allowed"},
      {"leave", 10, 2, UPDATESHARDREASON_EMIGRATION, true, nullptr},
      {"leave again", 10, 2, UPDATESHARDREASON_EMIGRATION, false, nullptr},
      {"other destination same round", 10, 4, UPDATESHARDREASON_EMIGRATION, false,
       "account dir (destination) overwrite is not allowed"},
  };
  // The head is shard 1 entered at round 8. In this order the "leave" case at round 10 is the one
  // that changes the entry; the two cases after it need that recorded leave to be a repeat and a
  // conflict.
  for (const Case& c : cases) {
    // Taken before each call because the accepted leave changes the stored bytes; a refused call
    // must leave exactly these.
    const auto before = env.st.dirStorage.Dump(a.GetKeyAddress());
    auto [ch, err] = env.di.UpdateAccountShard(a, c.round, c.shard, c.reason);
    EXPECT_EQ(ch, c.changed) << c.name;
    if (c.err) {
      EXPECT_NE(err.text().find(c.err), std::string::npos) << c.name << ": " << err.text();
      EXPECT_EQ(*env.st.dirStorage.Dump(a.GetKeyAddress()), *before) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
  }
  // A split move closes the previous block before the new one.
  EXPECT_TRUE(env.di.UpdateAccountShard(a, 12, 5, UPDATESHARDREASON_SPLITSHARD).first);
  // The new head is shard 5 from round 12. The block behind it must show destination 5 + 1 = 6 and
  // leave round 12, not the 3 and 10 of the earlier leave to shard 2.
  const auto& e = *env.di.directory.at(a.GetKeyAddress());
  EXPECT_EQ(e.shardChain->info.WorkingShard, (ShardRoundPair{5, 12}));
  EXPECT_EQ(e.shardChain->prev->info.DestShardP1, 6);
  EXPECT_EQ(e.shardChain->prev->info.LeaveRound, 12u);
}

// An entry written at round 10 is in force from round 11, because a view at round r takes blocks
// with rounds below r. The test then covers the address class, the disable round and enabling
// again.
TEST(DirectoryLookups, VisibilityByRoundDisableAndClass) {
  DirEnv env;
  const Address a = Addr(7);
  env.Add(a, 10, 10);
  struct Case {
    RoundNum round;
    bool found;
  } cases[] = {{10, false}, {11, true}, {30, true}};
  for (const Case& c : cases) {
    auto [v, err] = env.di.GetAccountDirectory(a, c.round, true, false);
    EXPECT_EQ(!err, c.found) << c.round << " " << err.text();
    if (c.round == 10) {
      EXPECT_EQ(err.text(), "empty data");
    }
  }
  Address anyHour = a;
  // Changes the address outside its key part, so the entry is found but its full address no longer
  // matches.
  anyHour[20] ^= 5;
  EXPECT_EQ(env.di.GetAccountDirectory(anyHour, 20, true, false).second.text(), "unusable addr");
  // With this class in byte 23 the mismatch in byte 20 is accepted and the same entry is returned.
  anyHour[23] = types::Max_AccountClass;
  EXPECT_FALSE(env.di.GetAccountDirectory(anyHour, 20, true, false).second);
  // Disabled at 40: visible up to 40, except at the split round.
  env.di.disableAccount(a.GetKeyAddress(), 40);
  EXPECT_FALSE(env.di.GetAccountDirectory(a, 40, true, false).second);
  // Disabled at 40 means gone from 41 on; the step above shows that round 40 itself still sees the
  // entry.
  EXPECT_EQ(cerrors::ErrCode(env.di.GetAccountDirectory(a, 41, true, false).second), cerrors::E_AddrNotExist);
  // The same lookup at round 40 succeeded above; setting splitRound to that round is the sole
  // difference.
  env.di.splitRound = 40;
  EXPECT_TRUE(env.di.GetAccountDirectory(a, 40, true, false).second);
  // Leaf records: the enabled record carries disable round 0.
  const auto& e = *env.di.directory.at(a.GetKeyAddress());
  ASSERT_TRUE(getAccDirSnapshot(e, 30));
  // The entry's own disable round is 40 by now, yet a record at 30 must not show it, or the leaf
  // hash of a past round would change after the fact.
  EXPECT_EQ(getAccDirSnapshot(e, 30)->disableRound, 0u);
  EXPECT_FALSE(getAccDirSnapshot(e, 41));
  // Both blocks are of round 10, so none is below 10 and there is no leaf.
  EXPECT_FALSE(getAccDirSnapshot(e, 10));
  env.di.EnableAccount(a, 50);
  EXPECT_FALSE(env.di.GetAccountDirectory(a, 60, true, false).second);
}

// A cached record lives 20 rounds from the call that refreshed it: cached at 100 it is still found
// at 119, and a refresh at 105 moves its end to 125.
TEST(DirectoryCache, RecordsOfOtherShards) {
  DirEnv env;
  // The env hands DirectoryInfo a pointer to this field, so the change takes effect after
  // construction and makes shard 1 the local one.
  env.shard = 1;
  const Address a = Addr(8);
  const AccountDirKeyInfo k = KeyInfo(90, 1);
  ShardRoundPair local{1, 80}, foreign{2, 80};
  EXPECT_FALSE(env.di.UpdateCachedDirectory(a, &k, &local, 100, false));
  EXPECT_TRUE(env.di.cachedDirectoryMap.empty()) << "the local shard is not cached";
  EXPECT_FALSE(env.di.UpdateCachedDirectory(a, &k, &foreign, 100, true));
  EXPECT_TRUE(env.di.GetAccountDirectory(a, 119, true, true).first.verified);
  EXPECT_TRUE(env.di.searchCachedDirectory(a, 119).first);
  ShardRoundPair later{2, 95};
  const AccountDirKeyInfo older = KeyInfo(50, 9);
  EXPECT_FALSE(env.di.UpdateCachedDirectory(a, &older, &later, 105, false));
  // This reference points into the map, so it must not be used after the expiry lookup below,
  // which erases the record.
  const cachedDirectory& rec = env.di.cachedDirectoryMap.at(a.GetKeyAddress());
  EXPECT_EQ(rec.workingShard.Round, 80u) << "the same shard keeps its first round";
  EXPECT_EQ(rec.keyInfo.Round, 90u) << "older key information is ignored";
  EXPECT_EQ(rec.expireRound, 125u);
  // A different shard must come with a newer round than the cached 80; round 70 is refused.
  ShardRoundPair old{3, 70};
  EXPECT_EQ(env.di.UpdateCachedDirectory(a, &k, &old, 106, false).text(), "old working shard round");
  Address nine = a;
  nine[20] ^= 3;
  EXPECT_EQ(env.di.searchCachedDirectory(nine, 110).second.text(), "unusable addr");
  nine[23] = types::Max_AccountClass;
  EXPECT_TRUE(env.di.searchCachedDirectory(nine, 110).first);
  EXPECT_FALSE(env.di.searchCachedDirectory(a, 125).first) << "expired at its round";
  EXPECT_TRUE(env.di.cachedDirectoryMap.empty());
  // A contract address is cached with a working shard alone.
  const Address contract = Addr(9, types::AccountClass_Contract);
  EXPECT_FALSE(env.di.UpdateCachedDirectory(contract, nullptr, &foreign, 100, false));
  EXPECT_EQ(env.di.cachedDirectoryMap.size(), 1u);
  env.di.PruneCachedDirectory(119);
  EXPECT_EQ(env.di.cachedDirectoryMap.size(), 1u);
  env.di.PruneCachedDirectory(120);
  EXPECT_TRUE(env.di.cachedDirectoryMap.empty());
  EXPECT_FALSE(env.di.UpdateCachedDirectory(contract, nullptr, &foreign, 100, false));
  // The filter returns true for the shards whose records are to go.
  env.di.ClearCachedDirectoryByFilter([](ShardNum s) { return s == 2; });
  EXPECT_TRUE(env.di.cachedDirectoryMap.empty());
}

// The directory prunes 50 rounds behind the round it is given: 50 gives 0, 51 gives 1 and 90 gives
// 40.
TEST(DirectoryPrune, KeepsFiftyRoundsMoreThanAccounts) {
  DirEnv env;
  const Address a = Addr(10), b = Addr(11);
  env.Add(a, 2, 2);
  env.Add(b, 3, 3);
  // Gives a a second key block, so its chain is 20 then 2 and pruning has something to cut.
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(a, KeyInfo(20, 2), true, true).first);
  env.di.disableAccount(b.GetKeyAddress(), 30);
  (void)env.di.CalculateDirectoryHash(40);
  env.di.pruneDirectory(50);
  EXPECT_EQ(env.di.GetPrunedRound(), 0u);
  env.di.pruneDirectory(51);
  EXPECT_EQ(env.di.GetPrunedRound(), 1u);
  env.di.pruneDirectory(90);
  EXPECT_EQ(env.di.GetPrunedRound(), 40u);
  EXPECT_FALSE(env.di.IsRawDirectoryExist(b)) << "disabled before the prune round";
  EXPECT_FALSE(env.st.dirStorage.Dump(b.GetKeyAddress()).ok());
  const auto& e = *env.di.directory.at(a.GetKeyAddress());
  // Both key blocks are below the prune round 40. Block 20 must stay because it is still in force
  // there, while block 2 can no longer be seen by a view from 40 on.
  EXPECT_EQ(e.keyChain->info.Round, 20u);
  EXPECT_EQ(e.keyChain->prev, nullptr) << "only the newest block below the prune round stays";
}

}  // namespace
}  // namespace qc::ledger::directory

/*
 * Runs shard splits and their undoing on a small directory and checks the chains in memory, the
 * stored records and the directory hash. Entries are built through the directory's own update
 * calls, mostly with key and shard rounds of 2, then split at round 20 with pivot 10, so that they
 * count as old enough to move. The constant planes {0, 0, 0, -1} and {0, 0, 0, 1} stand for
 * "everyone moves" and "nobody moves", which leaves the other conditions of the split to decide
 * the result. The last two tests cover disabling by home shard and trimming back to before a
 * split.
 */
#include <gtest/gtest.h>

#include "ledger/directory/directory.h"
#include "ledger/directory/directory_test.h"
#include "ledger/world/splitdata.h"

namespace qc::ledger::directory {

using testing::Addr;
using util::bigmath::Point3;
using util::bigmath::Point4;
using world::IsOnNewHemisphereOfSphere;

namespace {

using namespace testing;

// An entry with keys (representative reprN) from keyRound and working shard
// `shard` from shardRound.
void addDirSplitEntry(DirEnv& env, const Address& a, RoundNum keyRound, RoundNum shardRound, ShardNum shard,
                      const Address& repr) {
  AccountDirKeyInfo k = KeyInfo(keyRound, 7);
  k.Repr = repr;
  // A failed ASSERT leaves just this helper, not the calling test, which then runs on with an
  // incomplete entry.
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(a, k, true, true).first);
  ASSERT_TRUE(env.di.UpdateAccountShard(a, shardRound, shard, UPDATESHARDREASON_IMMIGRATION).first);
}

// The reference leads into the current head block. A split replaces the entry, so tests that
// compare before and after take a copy first.
const AccountDirShardInfo& dirSplitHead(DirEnv& env, const Address& a) {
  return env.di.directory.at(a.GetKeyAddress())->shardChain->info;
}

// Varies byte 0 alone, so the cases differ in nothing but the bits under test.
Address dirSplitRepr(uint8_t b0) {
  Address r = Addr(90);
  r[0] = b0;
  return r;
}

// Every representative of these entries is a reliable host: the address bit
// of parent XOR child alone decides.
TEST(DirectorySplit, ReliableHostsMoveByTheShardBit) {
  // Worked through: 0 and 4 give mask 4, so 0x04 has the bit and moves, while 0x03 lacks it and
  // stays. 1 and 1 give mask 0, which no address can match.
  struct Case {
    ShardNum parent, child;
    uint8_t reprByte0;
    bool moves;
  } cases[] = {
      {1, 3, 0x02, true},                                                                 // mask 2: bit 1 of byte 0
      {1, 3, 0xFD, false},                                                                // every bit but bit 1
      {0, 1, 0x01, true},  {0, 4, 0x04, true}, {0, 4, 0x03, false}, {1, 1, 0xFF, false},  // zero mask keeps every host
  };
  for (const Case& c : cases) {
    DirEnv env;
    const Address a = Addr(10);
    addDirSplitEntry(env, a, 2, 2, c.parent, dirSplitRepr(c.reprByte0));
    const Point4 plane{0, 0, 0, -1};  // would move everyone
    Error err = env.di.ApplySplitShard(20, 10, c.parent, c.child, plane, 1, {}, [](const Address&) { return true; });
    ASSERT_FALSE(err) << err.text();
    const AccountDirShardInfo& h = dirSplitHead(env, a);
    if (c.moves) {
      EXPECT_EQ(h.WorkingShard, (ShardRoundPair{c.child, 20})) << int(c.reprByte0);
      // The block below the new head is the old one, which must now carry the leave: for child 3,
      // DestShardP1 is 4.
      const AccountDirShardInfo& prev = env.di.directory.at(a.GetKeyAddress())->shardChain->prev->info;
      EXPECT_EQ(prev.DestShardP1, c.child + 1);
      EXPECT_EQ(prev.LeaveRound, 20u);
      // Reads the record back from storage, since a move made in memory alone would pass the
      // checks above.
      auto stored = env.st.dirStorage.Read<accountDirectory>(a.GetKeyAddress());
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(stored->shardChain->info.WorkingShard.Shard, c.child) << "the move is stored";
    } else {
      EXPECT_EQ(h.WorkingShard.Shard, c.parent) << int(c.reprByte0);
      EXPECT_EQ(h.DestShardP1, 0);
    }
  }
}

TEST(DirectorySplit, EntriesThatStayInTheParent) {
  DirEnv env;
  const Address moved = Addr(10), late = Addr(11), lateShard = Addr(12), other = Addr(13), excluded = Addr(14),
                disabled = Addr(15), leaving = Addr(16);
  const Address repr = Addr(50), exRepr = Addr(51);
  addDirSplitEntry(env, moved, 2, 2, 0, repr);
  // The pivot is 10 and the test in the split is >=, so a change at exactly round 10 keeps the
  // entry in place.
  addDirSplitEntry(env, late, 10, 2, 0, repr);       // key change at the pivot round
  addDirSplitEntry(env, lateShard, 2, 12, 0, repr);  // shard change after it
  addDirSplitEntry(env, other, 2, 2, 5, repr);       // another shard
  addDirSplitEntry(env, excluded, 2, 2, 0, exRepr);
  addDirSplitEntry(env, disabled, 2, 2, 0, repr);
  // Disabled at 15, before the split round 20, so the entry is passed over.
  env.di.disableAccount(disabled.GetKeyAddress(), 15);
  addDirSplitEntry(env, leaving, 2, 2, 0, repr);
  // Records a leave for shard 6 on the head, whose own round stays 2. The pivot test therefore
  // lets it through, and the recorded destination is what stops the move.
  ASSERT_TRUE(env.di.UpdateAccountShard(leaving, 8, 6, UPDATESHARDREASON_EVICTION).first);
  const AccountDirShardInfo leavingBefore = dirSplitHead(env, leaving);

  const Point4 everyone{0, 0, 0, -1};
  // With a null host callback the plane decides for everyone, and this plane would move them all,
  // so an entry that stays does so because of its own condition.
  ASSERT_FALSE(env.di.ApplySplitShard(20, 10, 0, 1, everyone, 1, {exRepr}, nullptr));
  EXPECT_EQ(dirSplitHead(env, moved).WorkingShard.Shard, 1);
  for (const Address& a : {late, lateShard, excluded, disabled})
    EXPECT_EQ(dirSplitHead(env, a).WorkingShard.Shard, 0) << a[0];
  EXPECT_EQ(dirSplitHead(env, other).WorkingShard.Shard, 5);
  ASSERT_EQ(leavingBefore.DestShardP1, 7);
  EXPECT_EQ(dirSplitHead(env, leaving), leavingBefore) << "an entry already leaving is not moved";

  // Applying the same split again moves nothing twice.
  const AccountDirShardInfo once = dirSplitHead(env, moved);
  // The exclude list is empty this time, but the moved entry now works in shard 1, not in parent
  // 0, and is passed over.
  ASSERT_FALSE(env.di.ApplySplitShard(21, 10, 0, 1, everyone, 1, {}, nullptr));
  EXPECT_EQ(dirSplitHead(env, moved), once);

  // A plane with every point on its positive side moves nothing.
  DirEnv env2;
  addDirSplitEntry(env2, moved, 2, 2, 0, repr);
  ASSERT_FALSE(env2.di.ApplySplitShard(20, 10, 0, 1, Point4{0, 0, 0, 1}, 1, {}, nullptr));
  EXPECT_EQ(dirSplitHead(env2, moved).WorkingShard.Shard, 0);
}

TEST(DirectorySplit, HemisphereFollowsTheSpherePoint) {
  DirEnv env;
  const Address repr = Addr(50);
  addDirSplitEntry(env, Addr(10), 2, 2, 0, repr);
  // Uses trial 2, the same as the splits below, because the point depends on the trial as well as
  // on the address.
  Result<Point3> p = util::bigmath::GeneratePointOnSphere(types::ByteView(repr.data(), repr.size()), 2);
  ASSERT_TRUE(p.ok());
  // The plane through the origin whose normal is the point itself puts the
  // point on the positive side; the opposite normal on the new hemisphere.
  const Point4 keep{p->x, p->y, p->z, 0}, move{-p->x, -p->y, -p->z, 0};
  EXPECT_FALSE(IsOnNewHemisphereOfSphere(repr, 2, keep).first);
  EXPECT_TRUE(IsOnNewHemisphereOfSphere(repr, 2, move).first);
  // The keeping plane comes first: once moved, the entry would no longer work in parent 0 and the
  // second split would pass over it.
  ASSERT_FALSE(env.di.ApplySplitShard(20, 10, 0, 1, keep, 2, {}, nullptr));
  EXPECT_EQ(dirSplitHead(env, Addr(10)).WorkingShard.Shard, 0);
  ASSERT_FALSE(env.di.ApplySplitShard(20, 10, 0, 1, move, 2, {}, nullptr));
  EXPECT_EQ(dirSplitHead(env, Addr(10)).WorkingShard.Shard, 1);
}

TEST(DirectorySplit, SplitDirectoryHidesEntriesOfOtherHomeShardsFromTheSplitRound) {
  DirEnv env;
  // Makes shard 1 the local one, so with four shards the account whose first byte is 5 is at home
  // and the one with 6 is not.
  env.shard = 1;
  Address stay = Addr(10), go = Addr(11);
  stay[0] = 5;  // 5 % 4 = 1
  go[0] = 6;    // 6 % 4 = 2
  env.Add(stay, 2, 2);
  env.Add(go, 2, 2);
  std::vector<Address> removed;
  env.di.SplitDirectory(30, 4, [&](const Address& a) { removed.push_back(a); });
  EXPECT_EQ(removed, std::vector<Address>{go});
  EXPECT_EQ(env.di.GetSplitRound(), 30u);
  // The second of the pair is the error, so false means that the account was found. With
  // disableRound 30 it is still found at 29 and refused from 30 on.
  EXPECT_FALSE(env.di.GetAccountDirectory(go, 29, true, false).second) << "visible before the split round";
  EXPECT_TRUE(env.di.GetAccountDirectory(go, 30, true, false).second) << "hidden at the split round";
  EXPECT_TRUE(env.di.GetAccountDirectory(go, 31, true, false).second);
  EXPECT_FALSE(env.di.GetAccountDirectory(stay, 31, true, false).second);
  auto stored = env.st.dirStorage.Read<accountDirectory>(go.GetKeyAddress());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->disableRound, 30u) << "the disable is stored";
}

TEST(DirectorySplit, TrimAfterRoundUndoesTheRoundAndLater) {
  DirEnv env;
  const Address a = Addr(10), fresh = Addr(11), keyed = Addr(12);
  const Address repr = Addr(50);
  addDirSplitEntry(env, a, 2, 2, 0, repr);
  addDirSplitEntry(env, keyed, 2, 2, 0, repr);
  // Nothing changes after round 2, so the hashes at 20 and 21 must agree. That makes the first one
  // a fair reference for the check at 21 below.
  const Digest before = env.di.CalculateDirectoryHash(20);
  const Digest before21 = env.di.CalculateDirectoryHash(21);
  EXPECT_EQ(before, before21);

  // Moves both a and keyed, as they share the representative and the rounds. Together with the
  // next three changes this gives trimming a pushed block, a fresh entry, a newer key and a
  // disable to undo.
  ASSERT_FALSE(env.di.ApplySplitShard(20, 10, 0, 1, Point4{0, 0, 0, -1}, 1, {}, nullptr));
  addDirSplitEntry(env, fresh, 22, 22, 0, repr);
  ASSERT_TRUE(env.di.UpdateAccountDirKeyInfo(keyed, KeyInfo(23, 9), true, true).first);
  env.di.disableAccount(keyed.GetKeyAddress(), 24);
  EXPECT_NE(env.di.CalculateDirectoryHash(30), before);

  // Round 20 itself is included, so the split goes too and not just the changes at 22, 23 and 24.
  env.di.TrimAfterRound(20);
  const AccountDirShardInfo& h = dirSplitHead(env, a);
  EXPECT_EQ(h.WorkingShard, (ShardRoundPair{0, 2})) << "the pushed block is gone";
  EXPECT_EQ(h.DestShardP1, 0) << "and the recorded leave cleared";
  EXPECT_EQ(h.LeaveRound, 0u);
  const accountDirectory& k = *env.di.directory.at(keyed.GetKeyAddress());
  EXPECT_EQ(k.disableRound, 0u);
  // The key block of round 23 is dropped and the one of round 2 is the head again.
  EXPECT_EQ(k.keyChain->info.Round, 2u);
  ASSERT_TRUE(env.di.directory.count(fresh.GetKeyAddress())) << "an emptied entry stays in memory";
  EXPECT_FALSE(env.di.directory.at(fresh.GetKeyAddress())->keyChain);
  EXPECT_FALSE(env.st.dirStorage.Dump(fresh.GetKeyAddress()).ok()) << "and loses its stored record";
  auto stored = env.st.dirStorage.Read<accountDirectory>(a.GetKeyAddress());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->shardChain->info.WorkingShard.Round, 2u) << "the trimmed entry is stored";
  // Asked for at 21, where the changes of round 20 would show if the trie had kept them.
  EXPECT_EQ(env.di.CalculateDirectoryHash(21), before) << "the trie is back at the split round";
}

}  // namespace
}  // namespace qc::ledger::directory

// The table forms of the directory and of its snapshots, and the chain
// enumerations behind them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/directory/directory.h"
#include "ledger/directory/directory_test.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::testing {
namespace {

using directory::AccountDirKeyInfo;
using directory::AccountDirShardInfo;
using directory::DirectoryInfo;
using util::strfmt::Sprintf;

// An entry whose chains hold the given infos, oldest first.
directory::AccountDirectoryPtr dirdbgEntry(const Address& a, std::vector<AccountDirKeyInfo> keys,
                                           std::vector<AccountDirShardInfo> shards, RoundNum disableRound) {
  auto e = std::make_shared<directory::accountDirectory>();
  e->addr = a;
  e->disableRound = disableRound;
  for (const AccountDirKeyInfo& k : keys) {
    auto b = std::make_shared<directory::accountDirKeyBlock>();
    b->info = k;
    // The old head becomes prev, so the last info given ends up as the head: rounds 3 and then 9
    // give the chain 9, 3.
    b->prev = e->keyChain;
    e->keyChain = b;
  }
  for (const AccountDirShardInfo& s : shards) {
    auto b = std::make_shared<directory::accountDirShardBlock>();
    b->info = s;
    b->prev = e->shardChain;
    e->shardChain = b;
  }
  return e;
}

// destP1 is the destination shard plus one, as ApplySplitShard stores it: 2 means shard 1, and 0
// means no destination.
AccountDirShardInfo dirdbgShard(RoundNum round, ShardNum shard, RoundNum leave, ShardNum destP1) {
  AccountDirShardInfo s;
  s.WorkingShard.Round = round;
  s.WorkingShard.Shard = shard;
  s.LeaveRound = leave;
  s.DestShardP1 = destP1;
  return s;
}

TEST(DirectoryDebug, EmptyDirectoryPrintsTitlesAndHeaderOnlyTables) {
  DirectoryInfo di;
  // There are no rows to widen the columns, so each is as wide as its heading plus one leading
  // space.
  EXPECT_EQ(Sprintf("%v", di),
            "key info >>\n"
            " addr| rnd| pkey| vpkey| repr|\n"
            "shard info >>\n"
            " addr| rnd| shrd| lrnd| dshrd|\n"
            "disableRound >>\n"
            " addr| rnd|\n");
  // Any other verb writes nothing.
  EXPECT_EQ(Sprintf("[%s][%x][%d]", di, di, di), "[][][]");
}

TEST(DirectoryDebug, EntriesNewestFirstWithEmptyCellsForMissingKeys) {
  DirectoryInfo di;
  // Addr(1) = 01 04 07 ..., Addr(2) = 02 05 08 ...
  AccountDirKeyInfo bare;  // no public key, a blank validation key, the blank representative
  bare.Round = 9;
  // Set but blank, not absent: the key table must leave these cells empty just as it does for a
  // missing value.
  bare.Vpkey = types::VPublicKey{};
  bare.Repr = Address{};
  const Address one = Addr(1), two = Addr(2);
  // Account one gets two key blocks and no shard block, so it must fill two rows of the key table
  // and none of the shard table.
  di.directory[one.GetKeyAddress()] = dirdbgEntry(one, {KeyInfo(3, 0xAA, 0x7F, 5), bare}, {}, 0);
  di.directory[two.GetKeyAddress()] =
      dirdbgEntry(two, {KeyInfo(4, 0xBB)}, {dirdbgShard(4, 1, 0, 0), dirdbgShard(20, 3, 30, 2)}, 44);

  std::vector<std::pair<Address, std::vector<RoundNum>>> keyRounds;
  di.DebugEnumKeyInfo([&](const Address& a, const std::vector<const AccountDirKeyInfo*>& infos) {
    std::vector<RoundNum> r;
    for (const AccountDirKeyInfo* k : infos) r.push_back(k->Round);
    keyRounds.emplace_back(a, r);
  });
  // Accounts are expected in address order, 01 before 02, and the rounds newest first, so 9
  // precedes 3 although it was added later.
  EXPECT_EQ(keyRounds, (std::vector<std::pair<Address, std::vector<RoundNum>>>{{one, {9, 3}}, {two, {4}}}));
  std::vector<size_t> shardCounts;
  di.DebugEnumShardInfo(
      [&](const Address&, const std::vector<const AccountDirShardInfo*>& infos) { shardCounts.push_back(infos.size()); });
  // Account one has no shard chain but is still reported, with zero infos.
  EXPECT_EQ(shardCounts, (std::vector<size_t>{0, 2}));

  // The widest cell sets the width of its column: {01 aaaa} has nine characters, so pkey is padded
  // to nine plus the leading space. Account one keeps its disableRound row even though that round
  // is 0.
  EXPECT_EQ(Sprintf("%v", di),
            "key info >>\n"
            "   addr| rnd|      pkey| vpkey|   repr|\n"
            " 010407|   9|          |      |       |\n"
            " 010407|   3| {01 aaaa}|  027f| 05080b|\n"
            " 020508|   4| {01 bbbb}|      | 010407|\n"
            "shard info >>\n"
            "   addr| rnd| shrd| lrnd| dshrd|\n"
            " 020508|  20|    3|   30|     2|\n"
            " 020508|   4|    1|    0|     0|\n"
            "disableRound >>\n"
            "   addr| rnd|\n"
            " 010407|   0|\n"
            " 020508|  44|\n");
}

TEST(DirectoryDebug, SnapshotShowsTwoBytesShardBeforeRoundAndBlankKeys) {
  directory::DirectorySnapshot s;
  s.round = 12;
  directory::accountDirectorySnapshotInfo e;
  e.addr = Addr(1);
  e.keyInfo = KeyInfo(3, 0xAA);
  e.keyInfo.Vpkey = types::VPublicKey{};  // printed, unlike in the directory's table
  // Round 7 and shard 2 differ so that swapped columns would show: shrd must print 2 and srnd 7.
  e.shardInfo = dirdbgShard(7, 2, 0, 0);
  e.disableRound = 0;
  // Neither keys nor shard info are set, so the key cells must stay empty and the numbers print as
  // 0.
  directory::accountDirectorySnapshotInfo bare;
  bare.addr = Addr(2);
  bare.disableRound = 15;
  s.info = {e, bare};
  EXPECT_EQ(Sprintf("%v", s),
            "dir snapshot (r12) >>\n"
            " addr| krnd|      pkey| vpkey| shrd| srnd| drnd|\n"
            " 0104|    3| {01 aaaa}|  0000|    2|    7|    0|\n"
            " 0205|    0|          |      |    0|    0|   15|\n");
  EXPECT_EQ(Sprintf("%s", s), "");
  // A snapshot nobody filled still prints its title, with round 0, and the header row.
  directory::DirectorySnapshot empty;
  EXPECT_EQ(Sprintf("%v", empty), "dir snapshot (r0) >>\n addr| krnd| pkey| vpkey| shrd| srnd| drnd|\n");
}

}  // namespace
}  // namespace qc::ledger::testing

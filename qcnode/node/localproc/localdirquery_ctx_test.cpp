// The directory queries of the local context over the shard ledgers of an
// in-process shard: the handlers its Init registers answer 302 and 303, and
// account-addressed queries reach the account's shard.
#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"
#include "network/protocol/syncelements.h"
#include "node/localproc/localproc.h"
#include "node/localproc/testshard_test.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

constexpr network::MsgType kDqCtxProbe = network::MSG_USER + 92;

Address dqCtxAddr(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + 3 * i);
  return a;
}

// Every node's ledger has the entry: keys from round 5, shard 0 from round 6.
void dqCtxAddEntry(TestShard& shard, const Address& a) {
  for (size_t i = 0; i < shard.Size(); ++i) {
    ledger::directory::DirectoryInfo& dir = shard.Node(i).local->GetDirectory();
    auto [ch, err] = dir.UpdateAccountDirKeyInfo(a, ledger::testing::KeyInfo(5, 7, 9), true, true);
    ASSERT_TRUE(ch) << err.text();
    auto [ch2, err2] = dir.UpdateAccountShard(a, 6, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
    ASSERT_TRUE(ch2) << err2.text();
  }
}

TEST(LocalContextDirectory, BlockedDirectoryAsksTheShard) {
  TestShard shard(4);
  const Address user = dqCtxAddr(1);
  dqCtxAddEntry(shard, user);
  // Node 0 syncs its directory and accounts: it asks the others.
  shard.Node(0).blockedSync = network::protocol::SeDirectory.v | network::protocol::SeAccounts.v;

  int answers = 0;
  std::optional<Address> stored;
  std::optional<ledger::directory::ShardRoundPair> ws;
  std::optional<AccountDirKeyInfo> key;
  ASSERT_FALSE(shard.Ctx(0).RequestAccountDirectory(
      user, 10,
      [&](const Address& s, const ledger::directory::ShardRoundPair* w, const AccountDirKeyInfo* k,
          const types::MerkleProof*, RoundNum, WaitEvent) -> Error {
        ++answers;
        stored = s;
        if (w) ws = *w;
        if (k) key = *k;
        return {};
      },
      nullptr));
  EXPECT_EQ(answers, 0);
  shard.Settle();
  ASSERT_GE(answers, 1);
  EXPECT_EQ(*stored, user);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Shard, 0);
  EXPECT_EQ(ws->Round, 6u);
  ASSERT_TRUE(key && key->Vpkey);
  EXPECT_EQ((*key->Vpkey)[1], 9);

  // The working shard, unproven (no validated round state carries the
  // directory yet), and the validation key with the same flag.
  std::optional<network::protocol::ShardRoundPair> got;
  bool verified = true;
  ASSERT_FALSE(shard.Ctx(0).RequestAccountWorkingShard(
      user, 10, true,
      [&](const network::protocol::ShardRoundPair* w, bool v, WaitEvent) -> Error {
        if (w) got = *w;
        verified = v;
        return {};
      },
      nullptr));
  bool vkVerified = true;
  std::optional<types::VPublicKey> vk;
  ASSERT_FALSE(shard.Ctx(0).RequestAccountValidationKey(
      user, 10,
      [&](const types::VPublicKey* k, bool v, WaitEvent) -> Error {
        if (k) vk = *k;
        vkVerified = v;
        return {};
      },
      nullptr));
  shard.Settle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Shard, 0);
  EXPECT_FALSE(verified);
  ASSERT_TRUE(vk);
  EXPECT_FALSE(vkVerified);
}

TEST(LocalContextDirectory, AccountQueryReachesTheLocalShardAndThisNode) {
  TestShard shard(4);
  const Address user = dqCtxAddr(2);
  dqCtxAddEntry(shard, user);
  std::vector<int> got(shard.Size(), 0);
  for (size_t i = 0; i < shard.Size(); ++i)
    shard.Facade(i).SetQueryHandler(kDqCtxProbe, types::TimeDuration(10 * types::TimeSecond), 0, false, nullptr,
                                    nullptr, [&got, i](const ReplyKey&, const PeerRef&, ByteView) -> Error {
                                      ++got[i];
                                      return {};
                                    });
  shard.Node(0).round = 10;
  network::MarshalWrapper body(types::Bytes{4, 5});
  ASSERT_FALSE(network::protocol::SendQueryToAccount(&shard.Ctx(0), user, kDqCtxProbe, &body, nullptr, nullptr));
  shard.Settle();
  EXPECT_EQ(got, std::vector<int>(shard.Size(), 1));

  // An account no directory has: EQA_NoAccount, nothing sent.
  std::fill(got.begin(), got.end(), 0);
  int noAccount = 0;
  ASSERT_FALSE(network::protocol::SendQueryToAccount(
      &shard.Ctx(0), dqCtxAddr(3), kDqCtxProbe, &body,
      [&](const ReplyKey&, const PeerRef&, ByteView, WaitEvent w) -> Error {
        noAccount += w.IsSet(network::protocol::EQA_NoAccount);
        return {};
      },
      nullptr));
  shard.Settle();
  EXPECT_EQ(noAccount, 1);
  EXPECT_EQ(got, std::vector<int>(shard.Size(), 0));

  // Existence of a key address nobody has: this node's own directory answers
  // at once with a new address.
  const types::KeyAddress ghost = dqCtxAddr(4).GetKeyAddress();
  int calls = 0;
  ASSERT_FALSE(shard.Ctx(0).RequestAccountExistence(
      ghost, true,
      [&](const Address& a, bool exists, WaitEvent) -> Error {
        ++calls;
        EXPECT_FALSE(exists);
        EXPECT_EQ(a.GetKeyAddress(), ghost);
        return {};
      },
      nullptr));
  EXPECT_EQ(calls, 1);
}

// An address of home shard `home` among two.
Address dqCtxAddrIn(uint8_t n, ShardNum home) {
  Address a = dqCtxAddr(n);
  a[0] = static_cast<uint8_t>((a[0] & 0xFE) | (home & 1));
  return a;
}

TEST(LocalContextDirectory, TwoShardsAskTheHomeShard) {
  TestShard shard(5);
  shard.SplitInTwo(3);
  const Address movedOut = dqCtxAddrIn(6, 1);  // works in shard 0
  const Address atHome = dqCtxAddrIn(7, 1);    // works in shard 1
  for (size_t i = 3; i < 5; ++i) {
    ledger::directory::DirectoryInfo& dir = shard.Node(i).local->GetDirectory();
    for (const auto& [a, ws] : {std::pair{movedOut, ShardNum{0}}, std::pair{atHome, ShardNum{1}}}) {
      auto [ch, err] = dir.UpdateAccountDirKeyInfo(a, ledger::testing::KeyInfo(5, 7, 9), true, true);
      ASSERT_TRUE(ch) << err.text();
      auto [ch2, err2] = dir.UpdateAccountShard(a, 6, ws, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
      ASSERT_TRUE(ch2) << err2.text();
    }
  }
  std::vector<int> got(shard.Size(), 0);
  for (size_t i = 0; i < shard.Size(); ++i) {
    shard.Node(i).round = 10;
    shard.Facade(i).SetQueryHandler(kDqCtxProbe, types::TimeDuration(10 * types::TimeSecond), 0, false, nullptr,
                                    nullptr, [&got, i](const ReplyKey&, const PeerRef&, ByteView) -> Error {
                                      ++got[i];
                                      return {};
                                    });
  }
  network::MarshalWrapper body(types::Bytes{6});
  struct Row {
    const char* name;
    Address addr;
    std::vector<int> want;
  } rows[] = {
      {"works in the asker's shard: the local shard and this node", movedOut, {1, 1, 1, 0, 0}},
      {"works in its home shard", atHome, {0, 0, 0, 1, 1}},
  };
  for (const Row& r : rows) {
    std::fill(got.begin(), got.end(), 0);
    ASSERT_FALSE(network::protocol::SendQueryToAccount(&shard.Ctx(0), r.addr, kDqCtxProbe, &body, nullptr, nullptr));
    shard.RunFor(3, [] { return false; });
    EXPECT_EQ(got, r.want) << r.name;
  }
  // Nothing is cached: no validated round state of shard 1 carries the
  // directory yet, so neither answer is proven (and the account working in
  // the asker's shard would not be cached anyway).
  ledger::directory::DirectoryInfo& dir0 = shard.Node(0).local->GetDirectory();
  EXPECT_TRUE(dir0.GetAccountDirectory(atHome, 10, true, true).second);
  EXPECT_TRUE(dir0.GetAccountDirectory(movedOut, 10, true, true).second);

  // Unknown in its home shard: EQA_NoAccount, and a new address.
  int noAccount = 0;
  ASSERT_FALSE(network::protocol::SendQueryToAccount(
      &shard.Ctx(1), dqCtxAddrIn(8, 1), kDqCtxProbe, &body,
      [&](const ReplyKey&, const PeerRef&, ByteView, WaitEvent w) -> Error {
        noAccount += w.IsSet(network::protocol::EQA_NoAccount);
        return {};
      },
      nullptr));
  int existence = 0;
  ASSERT_FALSE(shard.Ctx(1).RequestAccountExistence(
      dqCtxAddrIn(8, 1).GetKeyAddress(), true,
      [&](const Address& a, bool exists, WaitEvent) -> Error {
        ++existence;
        EXPECT_FALSE(exists);
        EXPECT_EQ(a.GetKeyAddress(), dqCtxAddrIn(8, 1).GetKeyAddress());
        return {};
      },
      nullptr));
  shard.RunFor(3, [] { return false; });
  EXPECT_GE(noAccount, 1);
  EXPECT_GE(existence, 1);

  // A proof of shard 1's directory checked against node 0's world view:
  // pending before the round state arrives, verified once it has.
  ledger::directory::DirectoryInfo& dir3 = shard.Node(3).local->GetDirectory();
  std::optional<types::MerkleProof> proof = dir3.GenerateProof(nullptr, 31, atHome);
  ASSERT_TRUE(proof);
  const ledger::directory::ShardRoundPair ws{1, 6};
  const AccountDirKeyInfo key = ledger::testing::KeyInfo(5, 7, 9);
  ledger::world::WorldInfo& w0 = shard.At(0).world;
  auto pushRS = [&](RoundNum round, const types::Digest& dirHash) {
    // The genesis state carries validators, as every stored one must.
    auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
    rs->Core.NextRound = round;
    rs->Core.AcctHash[0] = 1;  // validated
    rs->Core.DirHash = dirHash;
    Error e = w0.GetShardInfo(1)->pushRS(rs, w0.GetShardsStorage());
    ASSERT_FALSE(e) << round << ": " << e.text();
  };
  LocalContext& c0 = shard.Ctx(0);
  pushRS(20, types::Digest{});
  EXPECT_EQ(c0.checkDirectoryProof(atHome, 31, &ws, key, 0, &*proof), std::make_pair(false, true));
  pushRS(31, dir3.CalculateDirectoryHash(31));
  EXPECT_EQ(c0.checkDirectoryProof(atHome, 31, &ws, key, 0, &*proof), std::make_pair(true, false));
  // An older check round is looked up below the latest state.
  pushRS(35, types::Digest{});
  EXPECT_EQ(c0.checkDirectoryProof(atHome, 31, &ws, key, 0, &*proof), std::make_pair(true, false));
  EXPECT_EQ(c0.checkDirectoryProof(atHome, 31, &ws, key, 9, &*proof), std::make_pair(false, false))
      << "another disable round is another leaf";
}

// A context that is gone before its answer arrives: the answer only logs.
TEST(LocalContextDirectory, AnswerAfterTheContextIsGone) {
  TestShard shard(3);
  const Address user = dqCtxAddr(5);
  dqCtxAddEntry(shard, user);
  shard.Node(0).blockedSync = network::protocol::SeDirectory.v;
  int calls = 0;
  ASSERT_FALSE(shard.Ctx(0).RequestAccountWorkingShard(
      user, 10, true, [&](const network::protocol::ShardRoundPair*, bool, WaitEvent) { return ++calls, Error(); }, nullptr));
  shard.At(0).ctx.reset();
  shard.Settle();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qc::node::localproc

namespace qc::node::localproc {
namespace {

// Before Init the requests refuse instead of reaching a missing node.
TEST(LocalContextDirectory, RequestsBeforeInitRefuse) {
  LocalContext c;
  const Address a = dqCtxAddr(9);
  EXPECT_TRUE(c.RequestAccountWorkingShard(a, 1, true, nullptr, nullptr));
  EXPECT_TRUE(c.RequestAccountKeyInfo(a, 1, true, nullptr, nullptr));
  EXPECT_TRUE(c.RequestAccountValidationKey(a, 1, nullptr, nullptr));
  EXPECT_TRUE(c.RequestAccountAddress(a.GetKeyAddress(), true, nullptr, nullptr));
  EXPECT_TRUE(c.RequestAccountExistence(a.GetKeyAddress(), true, nullptr, nullptr));
  EXPECT_TRUE(c.RequestAccountDirectory(a, 1, nullptr, nullptr));
}

}  // namespace
}  // namespace qc::node::localproc

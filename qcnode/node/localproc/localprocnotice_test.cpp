// Directory notices at the home shard: a notice changes the directory only
// when it is proven against a validated round state of the shard that
// vouches for it; one whose state has not arrived waits; world notices are
// cached only when proven.
#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/dir/localprocnotice.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "node/localproc/testshard_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

Address lnAddr(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + 5 * i);
  return a;
}

// A proof of the account's leaf (its leaf check value as the one sibling)
// and the account hash it leads to.
struct lnLeafProof {
  types::MerkleProof proof;
  types::Digest root{};
};
lnLeafProof lnProofOf(const Address& a, const ledger::account::AliveFlagEvent& af, const types::Digest& guests) {
  lnLeafProof p;
  p.proof.AddHash(0, dir::AccountLeafCheckValue(&af, guests, nullptr, 0));
  p.root = p.proof.ComputeProof(dir::AddressLeaf(a), false);
  return p;
}

// Gives node i's world view a validated round state of shard s at round r
// with the account hash.
void lnPushState(TestShard& shard, size_t i, ShardNum s, RoundNum r, const types::Digest& acct,
                 const types::Digest& dir = types::Digest{}) {
  ledger::world::WorldInfo& w = shard.At(i).world;
  auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
  rs->Core.NextRound = r;
  rs->Core.AcctHash = acct;
  rs->Core.DirHash = dir;
  Error e = w.GetShardInfo(s)->pushRS(rs, w.GetShardsStorage());
  ASSERT_FALSE(e) << e.text();
}

network::MessagePtr lnMessage(MsgType id, const network::IMarshal& rec) {
  Result<network::MessagePtr> m = network::MakeMessageIM(id, &rec, 0, 0);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : nullptr;
}

std::optional<ledger::directory::ShardRoundPair> lnWorkingShard(TestShard& shard, size_t i, const Address& a,
                                                                RoundNum r) {
  auto [view, err] = shard.Node(i).local->GetDirectory().GetAccountDirectory(a, r, true, false);
  if (err || !view.shardInfo) return std::nullopt;
  return *view.shardInfo;
}

struct lnFixture {
  // Node 0's world has two shards; the user's home is shard 0, where it
  // works from round 6.
  lnFixture() : shard(2) {
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.Node(i).round = 30;
      shard.At(i).world.SetRound(30);
    }
    const std::vector<ledger::store::ShardBaseInfo> base{ledger::store::ShardBaseInfo{}};
    EXPECT_FALSE(shard.At(0).world.InitShards(2, 2, &base));
    ledger::directory::DirectoryInfo& dir = shard.Node(0).local->GetDirectory();
    auto [ch, err] = dir.UpdateAccountDirKeyInfo(user, ledger::testing::KeyInfo(5, 7, 9), true, true);
    EXPECT_TRUE(ch) << err.text();
    auto [ch2, err2] = dir.UpdateAccountShard(user, 6, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
    EXPECT_TRUE(ch2) << err2.text();
  }
  // A working-shard notice from shard 0 for the user: shard s from round r.
  // The shard whose state proves it: the new shard for reason 1, else the
  // sender.
  static ShardNum Voucher(dir::UpdateShardReason reason) { return reason == dir::USR_WorksInSender ? 1 : 0; }
  dir::msgNotifyAccountDirectory ShardNotice(dir::UpdateShardReason reason, ShardNum s, RoundNum r, bool withProof) {
    dir::msgNotifyAccountDirectory m;
    m.addr = user;
    m.shardType = reason;
    m.shardInfo = ledger::directory::ShardRoundPair{s, r};
    m.checkShard = 0;
    if (withProof) m.addrProof = leaf.proof;
    return m;
  }
  TestShard shard;
  const Address user = lnAddr(4);
  const lnLeafProof leaf = lnProofOf(user, ledger::account::AliveFlagEvent{6, 6}, types::Digest{});
};

// A working-shard notice without a proof, or with one that does not lead to
// the sender's account hash, changes nothing and tells nobody, whatever
// its reason.
TEST(DirectoryNotice, UnprovenNoticesOfEveryReasonChangeNothing) {
  for (dir::UpdateShardReason reason : {dir::USR_WorksInSender, dir::USR_LeavesToRepresentative, dir::USR_LeavesWithGroup,
                                   dir::USR_PlacedBySplit, dir::USR_Enabled}) {
    for (bool withProof : {false, true}) {
      lnFixture f;
      // The state of round 20 exists, with another account hash.
      types::Digest other{};
      other[0] = 0x99;
      lnPushState(f.shard, 0, lnFixture::Voucher(reason), 20, other);
      dir::msgNotifyAccountDirectory m = f.ShardNotice(reason, 1, 20, withProof);
      const Error err = f.shard.Ctx(0).onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m));
      EXPECT_TRUE(err) << int(reason) << " proof " << withProof;
      const auto ws = lnWorkingShard(f.shard, 0, f.user, 25);
      ASSERT_TRUE(ws) << int(reason);
      EXPECT_EQ(ws->Round, 6u) << int(reason) << " proof " << withProof;
      EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), 0u) << int(reason);
      EXPECT_TRUE(f.shard.Ctx(0).pendingNotifyDirMsgs.empty()) << int(reason);
    }
  }
  // A key notice without an address proof is refused too.
  lnFixture f;
  dir::msgNotifyAccountDirectory k;
  k.addr = f.user;
  k.keyInfo = ledger::testing::KeyInfo(20, 8, 9);
  EXPECT_EQ(f.shard.Ctx(0).onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, k)).text(),
            "address proof is invalid");
}

// A proven notice whose state arrives later waits, and is applied once its
// round is confirmed. The world is not told yet: no round state of this
// shard holds the change (the confirmation of one that does tells it).
TEST(DirectoryNotice, ProvenNoticeWaitsForItsRoundState) {
  lnFixture f;
  LocalContext& c = f.shard.Ctx(0);
  dir::msgNotifyAccountDirectory m = f.ShardNotice(dir::USR_WorksInSender, 1, 20, true);
  ASSERT_FALSE(c.onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m)));
  EXPECT_EQ(c.pendingNotifyDirMsgs.size(), 1u);
  EXPECT_EQ(lnWorkingShard(f.shard, 0, f.user, 25)->Round, 6u);
  // Another round confirmed: it keeps waiting.
  c.processPendingNotifyDirMessages(19);
  EXPECT_EQ(c.pendingNotifyDirMsgs.size(), 1u);
  lnPushState(f.shard, 0, 1, 20, f.leaf.root);
  c.processPendingNotifyDirMessages(20);
  EXPECT_TRUE(c.pendingNotifyDirMsgs.empty());
  EXPECT_EQ(lnWorkingShard(f.shard, 0, f.user, 25)->Round, 20u);
  EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), 0u);
  // A waiting notice whose round passed unconfirmed is dropped.
  dir::msgNotifyAccountDirectory late = f.ShardNotice(dir::USR_WorksInSender, 1, 22, true);
  ASSERT_FALSE(c.onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, late)));
  c.processPendingNotifyDirMessages(23);
  EXPECT_TRUE(c.pendingNotifyDirMsgs.empty());
}

// A split placement proven by the sender: applied once; the same notice
// again is refused with error 69 and tells the world nothing more.
TEST(DirectoryNotice, RepeatedSplitNoticeIsRedundant) {
  lnFixture f;
  LocalContext& c = f.shard.Ctx(0);
  lnPushState(f.shard, 0, 0, 20, f.leaf.root);
  dir::msgNotifyAccountDirectory m = f.ShardNotice(dir::USR_PlacedBySplit, 1, 20, true);
  ASSERT_FALSE(c.onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m)));
  EXPECT_EQ(lnWorkingShard(f.shard, 0, f.user, 25)->Round, 20u);
  const size_t told = f.shard.Node(0).CallCount("BroadcastToWorld");
  const Error again = c.onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m));
  EXPECT_EQ(util::cerrors::ErrCode(again), util::cerrors::E_RedundantRequest);
  EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), told);
}

// Leaving (reasons 2 and 3), proven, tells no one.
TEST(DirectoryNotice, LeavingTellsNoOne) {
  for (dir::UpdateShardReason reason : {dir::USR_LeavesToRepresentative, dir::USR_LeavesWithGroup}) {
    lnFixture f;
    lnPushState(f.shard, 0, 0, 20, f.leaf.root);
    dir::msgNotifyAccountDirectory m = f.ShardNotice(reason, 1, 20, true);
    ASSERT_FALSE(f.shard.Ctx(0).onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m)));
    EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), 0u) << int(reason);
  }
}

// A notice from a shard the world does not know yet waits for the split;
// the same notice arriving again adds no second wait.
TEST(DirectoryNotice, NoticeFromAComingShardWaitsOnceForTheSplit) {
  lnFixture f;
  ledger::world::WorldInfo& w = f.shard.At(0).world;
  w.SetGoalShardCount(3);
  // The world record of round 2 over shard 0's validated state of round 1,
  // rooted as the world's committee roots it.
  lnPushState(f.shard, 0, 0, 1, f.shard.genesis.rs->Core.AcctHash);
  const ledger::world::WorldRootHashResult root = w.CalculateWorldRootHash(2);
  auto wrs = std::make_shared<ledger::world::WorldRoundState>();
  wrs->Core.Height = 1;
  wrs->Core.NextRound = 2;
  wrs->Core.AddShardRound = 10;
  wrs->Core.RoundDiffs = root.roundDiffs;
  wrs->Core.RootHash = root.root;
  const ledger::world::WRSPushResult pushed = w.PushWorldRoundState(wrs, nullptr);
  ASSERT_FALSE(pushed.err) << pushed.err.text();
  ASSERT_TRUE(pushed.didWrite);
  ASSERT_TRUE(w.GetLatestValidatedWorldRoundState());
  ASSERT_EQ(w.GetLatestValidatedWorldRoundState()->Core.AddShardRound, 10u) << "the world view took the record";
  dir::msgNotifyAccountDirectory m = f.ShardNotice(dir::USR_PlacedBySplit, 2, 20, true);
  m.checkShard = 2;
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(f.shard.Ctx(0).onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m)));
  EXPECT_EQ(f.shard.Node(0).splitDoneCallbacks.size(), 1u);
}

// The sending side: a working-shard notice with its proof goes to the home
// shard, whose node applies it (and tells the world once a round state of
// its shard holds the change); a key notice without an address proof is not
// sent.
TEST(DirectoryNotice, SentNoticeIsAppliedAtTheHomeShard) {
  lnFixture f;
  lnPushState(f.shard, 0, 1, 20, f.leaf.root);
  LocalContext& sender = f.shard.Ctx(1);
  EXPECT_FALSE(sender.notifyAccountDirectory(f.user, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             dir::USR_KeysOnly));
  const AccountDirKeyInfo key = ledger::testing::KeyInfo(20, 8, 9);
  EXPECT_EQ(sender
                .notifyAccountDirectory(f.user, &key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        dir::USR_KeysOnly)
                .text(),
            "addr proof is needed");
  f.shard.Settle();
  EXPECT_EQ(lnWorkingShard(f.shard, 0, f.user, 25)->Round, 6u);

  const ledger::directory::ShardRoundPair ws{1, 20};
  ASSERT_FALSE(sender.notifyAccountDirectory(f.user, nullptr, &f.leaf.proof, nullptr, nullptr, nullptr, nullptr, &ws,
                                             dir::USR_WorksInSender));
  f.shard.Settle();
  const auto now = lnWorkingShard(f.shard, 0, f.user, 25);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Shard, 1);
  EXPECT_EQ(now->Round, 20u);
  EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), 0u) << "no round state holds the change yet";
}

// A representative change whose key record is of another round sends
// nothing; a group move of accounts this ledger cannot prove sends nothing
// either (the home shard would only refuse it).
TEST(DirectoryNotice, TriggersWithoutAProvableNoticeSendNothing) {
  lnFixture f;
  LocalContext& c = f.shard.Ctx(1);
  const AccountDirKeyInfo key = ledger::testing::KeyInfo(9, 8, 9);
  EXPECT_FALSE(c.UpdateAccountDirectoryByRepr(f.user, 10, key, lnAddr(50), nullptr, nullptr, nullptr));
  c.UpdateAccountGroupDirectory(lnAddr(50), {f.user, lnAddr(51)}, 20, 0, 0);
  c.UpdateAccountGroupDirectory(lnAddr(50), {f.user}, 20, 1, 1);
  c.NotifyToUpdateAccountDirectoryWithAccount(f.user, 20, 0, dir::USR_Enabled, true);
  f.shard.Settle();
  EXPECT_EQ(f.shard.bus.DeliveredCount(MSG_NOTIFY_ACCOUNT_DIRECTORY), 0);
  EXPECT_EQ(lnWorkingShard(f.shard, 0, f.user, 25)->Round, 6u);
}

// World notices: cached only when proven against the home shard's round
// state; a failing or missing proof caches nothing.
TEST(DirectoryNotice, WorldNoticesAreCachedOnlyWhenProven) {
  lnFixture f;
  LocalContext& c = f.shard.Ctx(0);
  const Address stranger = lnAddr(40);
  ledger::directory::DirectoryInfo& dir1 = f.shard.Node(1).local->GetDirectory();
  auto [ch, err] = dir1.UpdateAccountDirKeyInfo(stranger, ledger::testing::KeyInfo(5, 7, 9), true, true);
  ASSERT_TRUE(ch) << err.text();
  auto [ch2, err2] = dir1.UpdateAccountShard(stranger, 6, 1, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
  ASSERT_TRUE(ch2) << err2.text();
  std::optional<types::MerkleProof> proof = dir1.GenerateProof(nullptr, 21, stranger);
  ASSERT_TRUE(proof);

  dir::msgNotifyAccountDirectoryUpdate u;
  u.addr = stranger;
  u.shardInfo = ledger::directory::ShardRoundPair{1, 6};
  u.keyInfo = ledger::testing::KeyInfo(5, 7, 9);
  u.round = 20;
  u.proofRound = 21;
  auto cached = [&] {
    auto [s, e] = f.shard.Node(0).local->GetDirectory().searchCachedDirectory(stranger, 30);
    return !e && s != nullptr;
  };
  // No proof: nothing cached.
  EXPECT_TRUE(c.onReceiveNotifyAccountDirectoryUpdate(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, u)));
  EXPECT_FALSE(cached());
  // Proof before its state: waits.
  lnPushState(f.shard, 0, 0, 15, types::Digest{});
  u.proof = proof;
  EXPECT_FALSE(c.onReceiveNotifyAccountDirectoryUpdate(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, u)));
  EXPECT_EQ(c.pendingNotifyDirUpdateMsgs.size(), 1u);
  EXPECT_FALSE(cached());
  // The state arrives with another directory hash: the proof fails and the
  // waiting notice is dropped uncached.
  types::Digest wrong{};
  wrong[3] = 1;
  lnPushState(f.shard, 0, 0, 21, wrong, wrong);
  c.processPendingNotifyDirMessages(21);
  EXPECT_TRUE(c.pendingNotifyDirUpdateMsgs.empty());
  EXPECT_FALSE(cached());
  EXPECT_TRUE(c.onReceiveNotifyAccountDirectoryUpdate(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, u)));
  EXPECT_FALSE(cached());
  // A state with the right directory hash proves it.
  lnPushState(f.shard, 0, 0, 22, wrong, dir1.CalculateDirectoryHash(22));
  std::optional<types::MerkleProof> proof22 = dir1.GenerateProof(nullptr, 22, stranger);
  ASSERT_TRUE(proof22);
  u.proof = proof22;
  u.proofRound = 22;
  EXPECT_FALSE(c.onReceiveNotifyAccountDirectoryUpdate(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, u)));
  EXPECT_TRUE(cached());
}

// A validated round state of round r, after prev, in the ledger of node i,
// whose directory hash is that of the node's directory at r; gives the hash.
types::Digest lnPushLedgerState(TestShard& shard, size_t i, RoundNum r, RoundNum prev) {
  ledger::Ledger& l = *shard.Node(i).local;
  auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
  rs->Core.NextRound = r;
  rs->Core.PrevNextRound = prev;
  rs->Core.AcctHash[0] = static_cast<uint8_t>(r);
  rs->Core.DirHash = l.GetDirectory().CalculateDirectoryHash(r);
  EXPECT_TRUE(l.roundStates.rsChain.pushRoundState(rs.get()));
  return rs->Core.DirHash;
}

// The world notice of a directory change, made by the home shard's node and
// checked by a node of another shard against the home shard's round state of
// its proof round. A change of round 20 enters the directory trie of round
// 21: the notice sent as soon as the change was applied carried a proof of
// round 20, of the entry as it stood before, and every receiver refused it
// ("dir proof mismatched", as a lone developer network logs for its own
// notice). Now nothing goes out until a round state holds the change; its
// confirmation sends the notice, which the other shard verifies and caches.
TEST(DirectoryNotice, TheWorldHearsOfAChangeWhenARoundStateHoldsItAndAnotherShardCachesIt) {
  TestShard shard(2);
  shard.SplitInTwo(1);  // node 0 in shard 0, the user's home; node 1 in shard 1
  for (size_t i = 0; i < shard.Size(); ++i) {
    shard.Node(i).round = 30;
    shard.At(i).world.SetRound(30);
  }
  const Address user = lnAddr(4);
  ASSERT_EQ(shard.At(1).world.GetHomeShard(&user), 0);
  ledger::directory::DirectoryInfo& dir = shard.Node(0).local->GetDirectory();
  const AccountDirKeyInfo key = ledger::testing::KeyInfo(5, 7, 9);
  ASSERT_TRUE(dir.UpdateAccountDirKeyInfo(user, key, true, true).first);
  ASSERT_TRUE(dir.UpdateAccountShard(user, 6, 1, ledger::directory::UPDATESHARDREASON_IMMIGRATION).first);
  // Round 20 is validated in shard 0 (every world view holds its states);
  // its account hash proves that the user works there from round 20.
  const lnLeafProof leaf = lnProofOf(user, ledger::account::AliveFlagEvent{6, 6}, types::Digest{});
  auto validate = [&](RoundNum r, RoundNum prev) {
    const types::Digest dirHash = lnPushLedgerState(shard, 0, r, prev);
    for (size_t i = 0; i < shard.Size(); ++i) lnPushState(shard, i, 0, r, leaf.root, dirHash);
  };
  validate(20, 1);

  auto log = std::make_shared<consensus::rstest::LogCapture>();
  util::clog::SetLoggerRuntime(log);
  dir::msgNotifyAccountDirectory m;
  m.addr = user;
  m.shardType = dir::USR_WorksInSender;
  m.shardInfo = ledger::directory::ShardRoundPair{0, 20};
  m.addrProof = leaf.proof;
  const Error applied = shard.Ctx(0).onReceiveNotifyAccountDirectory(lnMessage(MSG_NOTIFY_ACCOUNT_DIRECTORY, m));
  shard.Settle();
  const size_t refusedAtOnce = log->Count("dir proof mismatched");
  // Round state 21 holds the change; its confirmation tells the world.
  validate(21, 20);
  shard.Ctx(0).NotifyValidatedDirectoryUpdates(20, 21);
  shard.Settle();
  util::clog::SetLoggerRuntime(nullptr);

  ASSERT_FALSE(applied) << applied.text();
  ASSERT_EQ(lnWorkingShard(shard, 0, user, 25)->Round, 20u) << "the home shard took the change";
  EXPECT_EQ(refusedAtOnce, 0u) << "the notice sent at once was refused";
  EXPECT_EQ(log->Count("dir proof mismatched"), 0u);
  EXPECT_EQ(shard.bus.DeliveredCount(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE), 1) << "one notice";
  auto [cached, err] = shard.Node(1).local->GetDirectory().searchCachedDirectory(user, 30);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(cached) << "node 1 cached the entry";
  EXPECT_TRUE(cached->verified);
  EXPECT_EQ(cached->workingShard.Shard, 0);
  EXPECT_EQ(cached->workingShard.Round, 20u);
  EXPECT_EQ(cached->keyInfo, key);
}

// Only the nodes of the newest shard and of its parent cut their directory,
// once per split.
TEST(DirectorySplit, ParentsAndTheOnceOnlyCut) {
  struct Row {
    ShardNum shard, parent;
  } rows[] = {{5, 1}, {4, 0}, {0, 0}, {3, 1}, {6, 2}};
  for (const Row& r : rows) EXPECT_EQ(ledger::world::GetParentShardOf(r.shard), r.parent) << r.shard;

  TestShard shard(1);
  ledger::world::WorldInfo& w = shard.At(0).world;
  const std::vector<ledger::store::ShardBaseInfo> base{ledger::store::ShardBaseInfo{}, ledger::store::ShardBaseInfo{}};
  ASSERT_FALSE(w.InitShards(3, 3, &base));
  // The newest shard is 2, its parent 0: shard 1 never cuts.
  ledger::directory::DirectoryInfo& dir = shard.Node(0).local->GetDirectory();
  for (uint8_t n = 0; n < 12; ++n) {
    auto [ch, err] = dir.UpdateAccountDirKeyInfo(lnAddr(n), ledger::testing::KeyInfo(5, 7, 9), true, true);
    ASSERT_TRUE(ch) << err.text();
  }
  const int64_t before = dir.GetCount();
  int removed = 0;
  shard.Node(0).local->SetShard(1);
  shard.Ctx(0).CheckAndSplitDirectory(40, [&](const Address&) { ++removed; });
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(dir.GetCount(), before);
  EXPECT_EQ(dir.GetSplitRound(), 0u);

  // The parent cuts once the newest shard has a base round after the last cut.
  shard.Node(0).local->SetShard(0);
  shard.Ctx(0).CheckAndSplitDirectory(40, [&](const Address&) { ++removed; });
  EXPECT_EQ(removed, 0) << "no base round yet";
  const std::vector<ledger::store::ShardBaseInfo> based{ledger::store::ShardBaseInfo{},
                                                        ledger::store::ShardBaseInfo{35, 0}};
  ASSERT_FALSE(w.InitShards(3, 3, &based));
  shard.Ctx(0).CheckAndSplitDirectory(40, [&](const Address& a) {
    ++removed;
    EXPECT_NE(ledger::world::CalculateHomeShard(a, 3), 0) << "only entries that left the shard go";
  });
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, 12);
  EXPECT_EQ(dir.GetSplitRound(), 40u);
  const int once = removed;
  shard.Ctx(0).CheckAndSplitDirectory(41, [&](const Address&) { ++removed; });
  EXPECT_EQ(removed, once);
  EXPECT_EQ(dir.GetSplitRound(), 40u);
}

}  // namespace
}  // namespace qc::node::localproc

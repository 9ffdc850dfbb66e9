// The node's own shard change on disk (the destination ledger in "/l2",
// pre-synced, swapped in, the old ledger deleted once the move round is
// validated), ledger resets to a new shard, the change-shard event, the
// node-enter messages at the destination, and the move-shard event table.
#include <gtest/gtest.h>

#include <filesystem>

#include "ledger/directory/directory_test.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/testshard_test.h"
#include "node/localproc/transshard/transshardproc.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/faultstore_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

// An address whose home shard is 0 of two (first byte even).
Address nmTestAddr(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(2 * n + 4 * i);
  return a;
}

// A transfer at the account's chain height, linked to its latest
// transaction.
types::TxPtr nmTransfer(ledger::Ledger& l, const Address& a, types::TxRoundNum round, int64_t amount) {
  ledger::account::AccountPtr acc = l.accounts.getRawAccount(a).first;
  auto [link, err] = l.GetAccountLatestTxLink(a);
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = acc ? acc->getTxChainHeight() : 0;
  tx->PrevLink = err ? Digest{} : link;
  tx->Round = round;
  tx->TimeStamp = 3;
  tx->Target = nmTestAddr(100);
  tx->Amount = types::CurrencyFromI64(amount);
  tx->Balance = types::CurrencyFromI64(1000000 - amount);
  return tx;
}

network::MessagePtr nmMessage(MsgType id, const network::IMarshal& rec) {
  Result<network::MessagePtr> m = network::MakeMessageIM(id, &rec, 0, 0);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : nullptr;
}

// Node 0 of shard 0 in a world of two shards at round 8, with a host account
// that made a transfer at round 3 and works in shard 0 from round 1.
struct nmFixture {
  nmFixture() : shard(1) {
    Node().round = 8;
    World().SetRound(8);
    const std::vector<ledger::store::ShardBaseInfo> base{ledger::store::ShardBaseInfo{}};
    EXPECT_FALSE(World().InitShards(2, 2, &base));
    ledger::Ledger& l = *Node().local;
    ledger::testing::OpenTestAccount(l, host, 1);
    ledger::testing::AppendTestTx(l, host, nmTransfer(l, host, 3, 10));
    ledger::account::AccountPtr a = l.accounts.getRawAccount(host).first;
    EXPECT_FALSE(l.accounts.updateAccount(a, 3));
    for (RoundNum r = 1; r <= 5; ++r) (void)l.accounts.GetAccountsSnapshot(r);
    // The shard's validated round state of round 5, the move round.
    auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
    rs->Core.NextRound = 5;
    EXPECT_TRUE(l.roundStates.rsChain.pushRoundState(rs.get()));
    PlaceHost(0, 1);
  }
  void PlaceHost(ShardNum s, RoundNum r) {
    ledger::directory::DirectoryInfo& dir = Node().local->GetDirectory();
    (void)dir.UpdateAccountDirKeyInfo(host, ledger::testing::KeyInfo(1, 7, 9), true, true);
    auto [ch, err] = dir.UpdateAccountShard(host, r, s, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
    EXPECT_TRUE(ch) << err.text();
  }
  ledger::world::WorldInfo& World() { return shard.At(0).world; }
  LocalContext& Ctx() { return shard.Ctx(0); }
  lctest::FakeNodeL& Node() { return shard.Node(0); }
  std::string Folder(const char* sub) { return Node().dbFolder + sub; }

  TestShard shard;
  const Address host = nmTestAddr(3);
};

TEST(NodeChangeShard, DestinationLedgerIsPreSyncedSwappedInAndTheOldOneDeletedAfterValidation) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  lctest::FakeNodeL& n = f.Node();
  const LedgerPtr before = n.local;
  // Still working in shard 0: the node announces its accounts, marks them
  // emigrating and pre-syncs a ledger of shard 1 in "/l2".
  const Error first = c.ProcessChangeShard({f.host}, 5, 0, 1);
  ASSERT_FALSE(first) << first.text();
  ASSERT_TRUE(c.HasNodeMoveMsg());
  ASSERT_TRUE(c.destLedger);
  EXPECT_EQ(c.destLedger->GetShard(), 1);
  EXPECT_EQ(c.destLedger->GetDBFolder(), f.Folder("/l2"));
  EXPECT_TRUE(std::filesystem::exists(f.Folder("/l2")));
  // Its first sync is recorded before the presync takes its round states,
  // ahead of the accounts of their voters.
  EXPECT_TRUE(c.destLedger->InFirstSync());
  EXPECT_EQ(n.CallCount("StartPresyncShard"), 1u);
  EXPECT_EQ(n.local->GetAccountLatestAliveFlag(f.host)->On, ledger::account::AF_emigrating);
  // The change-shard event names the host's group and its destination.
  std::optional<ledger::roundstate::ValidatedEvents> ev = c.GetChangeShardEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Addr, f.host);
  EXPECT_EQ(ev->Eviction.DestP1, 2);
  // A second visit re-sends the stored messages and makes no second ledger.
  const auto stored = c.nodeMoveMsg->confirmedMsg;
  ASSERT_FALSE(c.ProcessChangeShard({f.host}, 5, 0, 1));
  EXPECT_EQ(c.nodeMoveMsg->confirmedMsg, stored);
  EXPECT_EQ(n.CallCount("MakeLedger"), 1u);

  // The directory shows shard 1: the pre-sync stops, the destination ledger
  // becomes the local one and a sync of the new shard starts.
  c.pendingUpdateRecvListMsgs.push_back(std::make_shared<transshard::msgNotifyUpdateRecvList>());
  f.PlaceHost(1, 6);
  n.round = 9;
  ASSERT_FALSE(c.ProcessChangeShard({f.host}, 8, 0, 1));
  EXPECT_EQ(n.CallCount("AbortPresync"), 1u);
  EXPECT_EQ(n.local->GetDBFolder(), f.Folder("/l2"));
  EXPECT_EQ(c.oldLedger, before);
  EXPECT_FALSE(c.destLedger);
  EXPECT_TRUE(c.pendingUpdateRecvListMsgs.empty());
  EXPECT_EQ(n.CallCount("StartSyncLocalShard"), 1u);
  EXPECT_EQ(n.CallCount("ClearConflictInfo"), 1u);

  // A clean-up while the old ledger lacks the validated round state of the
  // move round keeps everything.
  c.nodeMoveMsg->round = 6;
  c.changeShardCleanupStep();
  EXPECT_EQ(c.oldLedger, before);
  EXPECT_TRUE(std::filesystem::exists(f.Folder("/l")));
  EXPECT_TRUE(c.HasNodeMoveMsg());
  // The sync of the new shard completes and the old ledger holds the move
  // round's validated state: the old ledger is deleted.
  c.nodeMoveMsg->round = 5;
  n.CompleteSync();
  EXPECT_FALSE(c.oldLedger);
  EXPECT_FALSE(c.HasNodeMoveMsg());
  EXPECT_FALSE(std::filesystem::exists(f.Folder("/l")));
  EXPECT_TRUE(std::filesystem::exists(f.Folder("/l2")));
}

// A destination ledger whose first-sync record the disk refuses is given
// up before its presync: the move's error, and no ledger left.
TEST(NodeChangeShard, ADestinationLedgerWhoseFirstSyncCannotBeRecordedIsGivenUp) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  lctest::FakeNodeL& n = f.Node();
  util::storage::faulttest::StoreFaults faults;
  faults.writes = "/l2/etc";
  n.makeLedgerOp = [&](const std::string& folder, bool reset) -> Result<LedgerPtr> {
    auto l = std::make_shared<ledger::Ledger>();
    l->Tag = std::make_shared<const int64_t>(0);
    const util::storage::StorageFactory stores =
        util::storage::faulttest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults);
    if (Error err = l->SetStorage(stores, n.dbFolder + folder, reset)) return err;
    l->Init(n.world, n.hold);
    l->SetStorageWritable(true);
    return l;
  };
  const Error err = c.ProcessChangeShard({f.host}, 5, 0, 1);
  EXPECT_NE(std::string(err.text()).find("No space left on device"), std::string::npos) << err.text();
  EXPECT_FALSE(c.destLedger);
  EXPECT_EQ(n.CallCount("StartPresyncShard"), 0u);
  EXPECT_EQ(n.CallCount("DeleteLedger"), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.Folder("/l2")));
}

// The clean-up step before any swap (the destination ledger could not be
// made) keeps the move and touches no ledger.
TEST(NodeChangeShard, CleanUpWithoutASwapKeepsTheMove) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  c.nodeMoveMsg = msgNodeMove{5, nullptr, nullptr};
  c.changeShardCleanupStep();
  EXPECT_TRUE(c.HasNodeMoveMsg());
  EXPECT_EQ(f.Node().CallCount("DeleteLedger"), 0u);
  EXPECT_TRUE(f.Node().local);
}

// While syncing, the change is deferred once per host.
TEST(NodeChangeShard, ASyncingNodeDefersTheChangeOncePerHost) {
  nmFixture f;
  f.Node().inSync = true;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.Ctx().ProcessChangeShard({f.host}, 5, 0, 1));
  EXPECT_EQ(f.Node().syncCompleteCallbacks.size(), 1u);
  EXPECT_FALSE(f.Ctx().HasNodeMoveMsg());
  f.Node().inSync = false;
  f.Node().CompleteSync();
  EXPECT_TRUE(f.Ctx().HasNodeMoveMsg());
}

// A world round state confirmed while the node syncs queues one run of the
// waiting messages per round, however often it is confirmed.
TEST(NodeChangeShard, ConfirmedWorldRoundsWhileSyncingQueueOneRunPerRound) {
  nmFixture f;
  f.Node().inSync = true;
  for (RoundNum r : {5u, 5u, 6u, 5u}) f.Ctx().ProcessConfirmWRS(r);
  EXPECT_EQ(f.Node().syncCompleteCallbacks.size(), 2u);
  f.Node().inSync = false;
  f.Node().printed.clear();
  f.Node().CompleteSync();
  EXPECT_EQ(f.Node().PrintedCount("ProcessPendingShardMessages(5)"), 1u);
  EXPECT_EQ(f.Node().PrintedCount("ProcessPendingShardMessages(6)"), 1u);
}

// The change-shard event from whatever part of the move is known; a move
// with only its unconfirmed part gives that part's group, not a crash.
TEST(NodeChangeShard, ChangeShardEventFromTheKnownParts) {
  const Address a = nmTestAddr(1), b = nmTestAddr(2), d = nmTestAddr(4);
  auto confirmed = std::make_shared<transshard::msgConfirmedNodeEnterShard>();
  confirmed->destShard = 3;
  confirmed->accounts.resize(2);
  confirmed->accounts[0].addr = a;
  confirmed->accounts[1].addr = b;
  auto unconfirmed = std::make_shared<transshard::msgUnconfirmedNodeEnterShard>();
  unconfirmed->destShard = 3;
  unconfirmed->accounts.resize(2);
  unconfirmed->accounts[0].addr = a;
  unconfirmed->accounts[1].addr = d;
  struct Case {
    const char* name;
    bool withC, withU;
    bool some;
    std::vector<Address> delegatees;
  } cases[] = {
      {"both parts", true, true, true, {b, d}},
      {"only the confirmed part", true, false, true, {b}},
      {"only the unconfirmed part", false, true, true, {d}},
      {"neither", false, false, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nmFixture f;
    EXPECT_FALSE(f.Ctx().GetChangeShardEvent());
    f.Ctx().nodeMoveMsg = msgNodeMove{5, k.withC ? confirmed : nullptr, k.withU ? unconfirmed : nullptr};
    std::optional<ledger::roundstate::ValidatedEvents> ev = f.Ctx().GetChangeShardEvent();
    ASSERT_EQ(ev.has_value(), k.some);
    if (!ev) continue;
    EXPECT_EQ(ev->Addr, a);
    EXPECT_EQ(ev->Eviction.DestP1, 4);
    EXPECT_EQ(ev->Eviction.Delegatee, k.delegatees);
  }
}

// A reset to a new shard swaps in a destination ledger of that shard; one
// made for another shard is deleted before the new one is made over the
// same folder.
TEST(NodeChangeShard, ResetWithNewShardReplacesADestinationLedgerOfAnotherShard) {
  for (ShardNum made : {1, 0}) {
    SCOPED_TRACE(made);
    nmFixture f;
    LocalContext& c = f.Ctx();
    Result<LedgerPtr> d = makeDestLedger(c, made);
    ASSERT_TRUE(d.ok()) << d.error().text();
    c.destLedger = *d;
    const LedgerPtr first = *d;
    const LedgerPtr before = f.Node().local;
    ASSERT_FALSE(c.ResetLedgerWithNewShard(1));
    EXPECT_EQ(f.Node().local->GetShard(), 1);
    EXPECT_EQ(f.Node().local->GetDBFolder(), f.Folder("/l2"));
    EXPECT_EQ(f.Node().local == first, made == 1);
    EXPECT_FALSE(c.destLedger);
    EXPECT_FALSE(c.oldLedger);
    EXPECT_EQ(f.Node().CallCount("MakeLedger"), made == 1 ? 1u : 2u);
    EXPECT_FALSE(std::filesystem::exists(f.Folder("/l"))) << "the previous ledger is deleted";
    (void)before;
  }
}

// A monitoring list handed over by the old shard: only entries that are the
// account's own transactions in the ledger are watched, and only for a held
// account.
TEST(MontListUpdate, OnlyTheAccountsOwnTransactionsAreTaken) {
  nmFixture f;
  Result<types::TxPtr> own = f.Node().local->GetAccountTx(f.host, 0);
  ASSERT_TRUE(own.ok());
  auto forgedTx = std::make_shared<types::TxTransferCoin>(*std::static_pointer_cast<types::TxTransferCoin>(*own));
  forgedTx->Amount = types::CurrencyFromI64(999);
  forgedTx->ClearHashCache();
  auto entry = [&](const types::TxPtr& tx) {
    auto e = std::make_shared<ledger::TxProofInfo>();
    e->Owner = f.host;
    e->Tx = tx;
    return e;
  };
  struct Case {
    const char* name;
    bool held;
    ShardNum dest;
    bool forged;
    size_t watched;
    const char* err;
  } cases[] = {
      {"held, own transaction", true, 0, false, 1, nullptr},
      {"held, forged transaction", true, 0, true, 0, nullptr},
      {"not held", false, 0, false, 0, nullptr},
      {"another shard", true, 1, false, 0, "not entering this shard"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    nmFixture g;
    if (k.held) g.Node().holdList.push_back(g.host);
    transshard::msgNotifyUpdateMontList m;
    m.addr = g.host;
    m.round = 5;
    m.srcShard = 1;
    m.destShard = k.dest;
    m.montInfos = {entry(k.forged ? types::TxPtr(forgedTx) : *own)};
    types::Buffer b;
    ASSERT_FALSE(m.Marshal(b));
    ReplyKey key;
    key.ID = MSG_NOTIFY_UPDATE_MONT_LIST;
    const Error err = g.Ctx().onReceiveNotifyUpdateMontList(key, PeerRef{}, b.View());
    if (k.err) {
      EXPECT_EQ(err.text(), std::string(k.err));
    }
    EXPECT_EQ(g.Node().local->GetMontList().GetMontInfoList(g.host).size(), k.watched);
  }
}

// Another node's host moves out of the local shard: while the directory
// still shows the old shard its group is announced and marked emigrating;
// once the directory shows the new shard the group leaves the ledger.
TEST(NodeMoveShard, AnotherHostIsAnnouncedThenEmigrated) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  ledger::Ledger& l = *f.Node().local;
  ASSERT_FALSE(c.ProcessNodeMoveShard({f.host}, 5, 0, 1));
  EXPECT_EQ(l.GetAccountLatestAliveFlag(f.host)->On, ledger::account::AF_emigrating);
  EXPECT_EQ(f.Node().PrintedCount("Node_Move_Shard > H"), 1u);
  EXPECT_FALSE(c.destLedger) << "only the node's own move makes a destination ledger";
  f.PlaceHost(1, 6);
  ASSERT_FALSE(c.ProcessNodeMoveShard({f.host}, 8, 0, 1));
  EXPECT_FALSE(l.HasAccountAtRound(f.host, 9)) << "gone from the old shard";
  EXPECT_EQ(f.Node().PrintedCount("emigrate from 0 shard to 1 shard"), 1u);
}

// Node-enter messages at the destination: a host that already lives here is
// ignored, one without a matching eviction record is refused, and a 307
// waits for its 306; waiting node messages of later rounds stay.
TEST(NodeEnter, ArrivalsAreCheckedAgainstTheEvictionRecord) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  transshard::msgConfirmedNodeEnterShard m;
  m.round = 20;
  m.srcShard = 1;
  m.destShard = 0;
  EXPECT_EQ(c.onReceiveConfirmedNodeEnterShard(nmMessage(306, m)).text(), "no account info");
  m.accounts.resize(1);
  m.accounts[0].addr = f.host;  // alive here
  EXPECT_FALSE(c.onReceiveConfirmedNodeEnterShard(nmMessage(306, m)));
  m.accounts[0].addr = nmTestAddr(9);
  EXPECT_EQ(c.onReceiveConfirmedNodeEnterShard(nmMessage(306, m)).text(), "mismatch evict info");
  EXPECT_TRUE(c.pendingConfirmedNodeEnterMsgs.empty());

  for (RoundNum r : {19u, 20u, 21u}) {
    transshard::msgUnconfirmedNodeEnterShard u;
    u.round = r;
    u.srcShard = 1;
    u.destShard = 0;
    u.accounts.resize(1);
    u.accounts[0].addr = nmTestAddr(9);
    ASSERT_FALSE(c.onReceiveUnconfirmedNodeEnterShard(nmMessage(307, u)));
  }
  c.processPendingNodeEnterShardMessages(20);
  std::vector<RoundNum> left;
  for (const auto& u : c.pendingUnconfirmedNodeEnterMsgs) left.push_back(u->round);
  EXPECT_EQ(left, (std::vector<RoundNum>{20, 21}));
}

// Events go to the move-shard table first, and to the maps only then.
TEST(MoveShardEvents, EmigrationEventsKeepTheLatestRoundAndDeleteOnlyTheSameTransaction) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  ledger::Ledger& l = *f.Node().local;
  const Address a = nmTestAddr(5);
  auto tx = [&](types::TxRoundNum round, int64_t amount) {
    types::TxPtr t = nmTransfer(l, a, round, amount);
    return t;
  };
  const types::TxPtr t10 = tx(10, 1), t8 = tx(8, 2), t12 = tx(12, 3);
  c.AddAccountEmigrationEvent(a, t10);
  c.AddAccountEmigrationEvent(a, t8);  // earlier: ignored
  EXPECT_TRUE(types::IsSameTx(c.accountMoveShardEvents.Emigration.at(a).get(), t10.get()));
  c.AddAccountEmigrationEvent(a, t12);
  EXPECT_TRUE(types::IsSameTx(c.accountMoveShardEvents.Emigration.at(a).get(), t12.get()));
  auto [stored, err] = l.evicted.ReadMoveShardEventsFromStorage();
  ASSERT_FALSE(err);
  ASSERT_TRUE(stored.Emigration.count(a));
  EXPECT_TRUE(types::IsSameTx(stored.Emigration.at(a).get(), t12.get()));
  c.DeleteAccountEmigrationEvent(a, t10);  // not the stored one
  EXPECT_TRUE(c.accountMoveShardEvents.Emigration.count(a));
  c.DeleteAccountEmigrationEvent(a, t12);
  EXPECT_FALSE(c.accountMoveShardEvents.Emigration.count(a));
  auto [after, err2] = l.evicted.ReadMoveShardEventsFromStorage();
  ASSERT_FALSE(err2);
  EXPECT_FALSE(after.Emigration.count(a));

  // The per-round visit drops the events of accounts the ledger does not
  // hold, from the table too.
  c.AddAccountEmigrationEvent(a, t12);
  c.AddAccountEvictionEvent(a, ledger::roundstate::EvictionEvent{2, {}});
  c.processAccountMoveShardEvents(9);
  EXPECT_TRUE(c.accountMoveShardEvents.Emigration.empty());
  EXPECT_TRUE(c.accountMoveShardEvents.Eviction.empty());
  auto [gone, err3] = l.evicted.ReadMoveShardEventsFromStorage();
  ASSERT_FALSE(err3);
  EXPECT_TRUE(gone.Emigration.empty());
  EXPECT_TRUE(gone.Eviction.empty());
}

// A validated arrival: the eviction record gets its accepted round and the
// committee member reports the move; a guest of this node's host is taken
// as a guest; while the accounts sync runs the completion waits once per
// distinct event.
TEST(MoveShardEvents, AValidatedArrivalCompletesTheMove) {
  nmFixture f;
  LocalContext& c = f.Ctx();
  const Address myHost = *f.Node().GetHost();
  const Address guest = nmTestAddr(7);
  ledger::testing::OpenTestAccount(*f.Node().local, myHost, 1);
  ledger::directory::DirectoryInfo& dir = f.Node().local->GetDirectory();
  (void)dir.UpdateAccountDirKeyInfo(guest, ledger::testing::KeyInfo(1, 3, 4), true, true);
  auto [ch, err] = dir.UpdateAccountShard(guest, 1, 1, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
  ASSERT_TRUE(ch) << err.text();
  auto ev = std::make_shared<ledger::world::EvictedNodeInfo>();
  ev->Host = guest;
  ev->EvictedRound = 3;
  ev->EvictedShard = 1;
  ev->AssignedShard = 0;
  f.World().GetGlobalInfo().evictedNodeInfos[guest] = {ev};
  const ledger::roundstate::ImmigrationEvent im{7, myHost};

  f.Node().blockedSync = network::protocol::SeAccounts.v;
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(c.ProcessAccountImmigration(guest, 6, im));
  EXPECT_EQ(f.Node().syncCompleteCallbacks.size(), 1u);
  EXPECT_EQ(f.Node().CallCount("AddGuest"), 0u);
  EXPECT_EQ(ev->AcceptedRound, 6u);
  EXPECT_EQ(f.Node().CallCount("NotifyCompleteMoveShard"), 1u) << "reported once, when the record was updated";
  f.Node().blockedSync = 0;
  f.Node().CompleteSync();
  EXPECT_EQ(f.Node().CallCount("AddGuest"), 1u);
  // No arrival round: nothing.
  EXPECT_FALSE(c.ProcessAccountImmigration(guest, 6, ledger::roundstate::ImmigrationEvent{0, myHost}));
  EXPECT_EQ(f.Node().CallCount("AddGuest"), 1u);
}

// A consensus-locked round is refused before anything is looked up.
TEST(MoveShardEvents, AMoveAtALockedRoundIsRefused) {
  nmFixture f;
  f.Node().local->roundStates.consensusLock = 7;
  const types::TxPtr t = nmTransfer(*f.Node().local, f.host, 4, 1);
  EXPECT_EQ(util::cerrors::ErrCode(f.Ctx().ProcessAccountMoveShard(f.host, 5, t)),
            util::cerrors::E_ConsensusLockedRound);
  EXPECT_FALSE(f.Ctx().ProcessAccountMoveShard(f.host, 5, nullptr));
}

}  // namespace
}  // namespace qc::node::localproc

namespace qc::node::localproc {
namespace {

// A moved host group as the source shard sends it: a ledger of shard 1 whose
// host made transfers at rounds 2 and 3 and one at round 6, the records of
// round 5 filled from it, and the destination node's world holding the
// source shard's round state of round 5 (its account hash) and the host's
// eviction from shard 1 to shard 0.
struct nmArrival {
  nmArrival() : f() {
    Result<LedgerPtr> made = f.Node().MakeLedger("/src", true);
    EXPECT_TRUE(made.ok());
    src = *made;
    src->SetShard(1);
    ledger::testing::OpenTestAccount(*src, mover, 1);
    for (uint8_t n : {6, 7}) ledger::testing::OpenTestAccount(*src, nmTestAddr(40 + n), 1);
    ledger::account::AccountPtr a = src->accounts.getRawAccount(mover).first;
    for (types::TxRoundNum r : {2u, 3u}) {
      ledger::testing::AppendTestTx(*src, mover, nmTransfer(*src, mover, r, 10 + r));
      EXPECT_FALSE(src->accounts.updateAccount(a, r));
    }
    for (RoundNum r = 1; r <= 5; ++r) (void)src->accounts.GetAccountsSnapshot(r);
    ledger::testing::AppendTestTx(*src, mover, nmTransfer(*src, mover, 6, 30));
    auto rs = std::make_shared<RoundState>(f.shard.genesis.rs->DeepCopy());
    rs->Core.NextRound = 5;
    rs->Core.AcctHash = src->GetAccountsSnapshot(5)->GetRootHash();
    srcRS = rs;
    EXPECT_TRUE(src->roundStates.rsChain.pushRoundState(rs.get()));

    confirmed.round = unconfirmed.round = 5;
    confirmed.srcShard = unconfirmed.srcShard = 1;
    confirmed.destShard = unconfirmed.destShard = 0;
    confirmed.accounts.resize(1);
    unconfirmed.accounts.resize(1);
    Result<types::TxPtr> moveTx = src->GetAccountTxBeforeRound(mover, 5);
    EXPECT_TRUE(moveTx.ok());
    Error e1 = setConfirmedAccountMoveData(confirmed.accounts[0], *src, mover, 5, *moveTx);
    EXPECT_FALSE(e1) << e1.text();
    Error e2 = setUnconfirmedAccountMoveData(unconfirmed.accounts[0], &f.Node(), *src, mover, 5);
    EXPECT_FALSE(e2) << e2.text();
    auto ev = std::make_shared<ledger::world::EvictedNodeInfo>();
    ev->Host = mover;
    ev->EvictedRound = 4;
    ev->EvictedShard = 1;
    ev->AssignedRound = 5;
    ev->AssignedShard = 0;
    f.World().GetGlobalInfo().evictedNodeInfos[mover] = {ev};
  }
  void PushSourceState() {
    Error e = f.World().GetShardInfo(1)->pushRS(srcRS, f.World().GetShardsStorage());
    ASSERT_FALSE(e) << e.text();
  }
  nmFixture f;
  // A keyless account: its unsigned transfers pass the chain checks.
  const Address mover = [] {
    Address m = nmTestAddr(20);
    m[23] = types::AccountClass_Synthetic;
    return m;
  }();
  LedgerPtr src;
  std::shared_ptr<RoundState> srcRS;
  transshard::msgConfirmedNodeEnterShard confirmed;
  transshard::msgUnconfirmedNodeEnterShard unconfirmed;
};

// The unconfirmed part that comes first waits for the confirmed one, which
// waits for the source round state; once that is confirmed both are
// immigrated and the host holds its whole chain here.
TEST(NodeEnter, AMovedHostIsImmigratedOnceTheSourceRoundStateArrives) {
  nmArrival a;
  LocalContext& c = a.f.Ctx();
  ledger::Ledger& dst = *a.f.Node().local;
  ASSERT_EQ(a.confirmed.accounts[0].txs.size(), 2u);
  ASSERT_EQ(a.unconfirmed.accounts[0].txs.size(), 1u);
  ASSERT_FALSE(c.onReceiveUnconfirmedNodeEnterShard(nmMessage(307, a.unconfirmed)));
  ASSERT_FALSE(c.onReceiveConfirmedNodeEnterShard(nmMessage(306, a.confirmed)));
  EXPECT_EQ(c.pendingConfirmedNodeEnterMsgs.size(), 1u);
  EXPECT_EQ(c.pendingUnconfirmedNodeEnterMsgs.size(), 1u);
  EXPECT_FALSE(dst.HasAccount(a.mover));

  a.PushSourceState();
  c.ProcessPendingShardMessages(5);
  EXPECT_TRUE(c.pendingConfirmedNodeEnterMsgs.empty());
  ASSERT_TRUE(dst.HasAccount(a.mover));
  EXPECT_EQ(dst.GetAccountLatestAliveFlag(a.mover)->On, ledger::account::AF_immigrating);
  // The unconfirmed part went through at the same round's processing.
  c.ProcessPendingShardMessages(5);
  EXPECT_TRUE(c.pendingUnconfirmedNodeEnterMsgs.empty());
  auto [end, err] = dst.GetAccountTxBlockEndPosition(a.mover);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(end, 3);
}

// A confirmed part whose address proof does not lead to the source round
// state's account hash changes nothing.
TEST(NodeEnter, AForgedAddressProofChangesNothing) {
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    nmArrival a;
    a.PushSourceState();
    types::MerkleProof& p = a.confirmed.accounts[0].addrProof;
    if (level >= p.GetCount()) continue;
    p.Siblings[static_cast<size_t>(level)][0] ^= 1;
    EXPECT_TRUE(a.f.Ctx().onReceiveConfirmedNodeEnterShard(nmMessage(306, a.confirmed)));
    EXPECT_FALSE(a.f.Node().local->HasAccount(a.mover));
    EXPECT_TRUE(a.f.Ctx().pendingConfirmedNodeEnterMsgs.empty());
  }
}

}  // namespace
}  // namespace qc::node::localproc

/*
 * Exercises a Node backed by a ledger environment in memory, by setting its state directly and
 * comparing its answers with tables of expected ones. The cases run from host and guest accounts
 * through the cached host key check, blocked sending and transaction requests to the consensus
 * lock and the end of a sync. hostFixture lends the environment's chain, world and ledger to the
 * node and keeps their ownership. An Error tests true when it holds an error, so ASSERT_FALSE
 * around a call demands success, and an expected empty text means the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger_test.h"
#include "node/node.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node {
namespace {

using ledger::testing::LedgerEnv;

// Only the first byte varies, so two test addresses are equal exactly when their numbers are.
Address hostTestAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

// The first byte is the same in every test key and the number goes into the second, so keys with
// different numbers never compare equal.
types::VPublicKey hostTestKey(uint8_t b) {
  types::VPublicKey k{};
  k[0] = 2;
  k[1] = b;
  return k;
}

// A node over a ledger environment in memory (held-account chain, world at
// round 100, ledger of shard 0); the facade is not connected.
struct hostFixture {
  // Declared before the node so that it is destroyed after it: the node holds plain views of these
  // members and must not outlive them.
  LedgerEnv env;
  Node node;
  hostFixture() {
    // A deleter that does nothing, because the environment owns the three objects. The default
    // deleter would free members of env that are destroyed again with the fixture.
    auto keep = [](auto*) {};
    node.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    node.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    node.localLedger = std::shared_ptr<ledger::Ledger>(env.ledger.get(), keep);
  }
  // The host account in the ledger: its genesis transaction binds the key;
  // a validated round state of `validated`.
  void hostInLedger(const Address& host, const types::VPublicKey& vpk, RoundNum validated) {
    ledger::Ledger& l = *env.ledger;
    // The account is opened before its first transaction is appended. The genesis transaction then
    // sits at height 0 and carries the key that the host key check later compares with the node's
    // own.
    ledger::testing::OpenTestAccount(l, host, 1);
    auto g = std::make_shared<types::TxGenesisAccount>();
    g->Type = types::TX_GENESIS_ACCOUNT;
    g->Height = 0;
    g->Round = 1;
    g->Addr = host;
    g->ValidateKey = vpk;
    ledger::testing::AppendTestTx(l, host, g);
    // The second number is the round before: for 39 the ledger gets a validated state of round 39
    // that follows round 38.
    ledger::testing::AddValidatedRS(l, validated, validated - 1);
  }
};

TEST(NodeHostTest, TheHostChangesOnlyAfterItIsCleared) {
  hostFixture f;
  const types::VSecretKey sk{};
  const Address a = hostTestAddr(1);
  // setHost is called on impl, which sets the account alone; SetHostAccount, used further down,
  // also tries to connect.
  ASSERT_FALSE(f.node.impl.setHost(a, sk, hostTestKey(1)));
  struct row {
    const char* name;
    Address addr;
    types::VPublicKey key;
    std::string want;
  };
  // Each refused row differs from the current host in one part only, so the expected text shows
  // which comparison refused it. Repeating the current pair is accepted and changes nothing.
  const row rows[] = {
      {"same address and key", a, hostTestKey(1), ""},
      {"another address", hostTestAddr(2), hostTestKey(1), "host already exists"},
      {"another key", a, hostTestKey(9), "vpkey does not match"},
  };
  for (const row& r : rows) {
    Error err = f.node.impl.setHost(r.addr, sk, r.key);
    EXPECT_EQ(err ? err.text() : std::string(), r.want) << r.name;
    // An assertion and not an expectation, since the next line dereferences the host.
    ASSERT_TRUE(f.node.GetHost());
    EXPECT_EQ(*f.node.GetHost(), a) << r.name;
    EXPECT_EQ(f.node.GetHostValidatePublicKey(), hostTestKey(1)) << r.name;
  }
  f.node.ClearHostAccount();
  EXPECT_FALSE(f.node.GetHost());
  // Address 2 was refused while a host was set; after the clearing it is accepted, so the refusal
  // came from the existing host and not from the address.
  EXPECT_FALSE(f.node.impl.setHost(hostTestAddr(2), sk, hostTestKey(2)));
  EXPECT_EQ(*f.node.GetHost(), hostTestAddr(2));
}

TEST(NodeHostTest, GuestsNeverIncludeTheHost) {
  hostFixture f;
  ASSERT_FALSE(f.node.impl.setHost(hostTestAddr(1), types::VSecretKey{}, hostTestKey(1)));
  // A guest is copied from the ledger: one the ledger lacks is refused.
  EXPECT_TRUE(f.node.impl.AddGuest(hostTestAddr(7)));
  // Each account is opened in the ledger before it is added, which is what guest 7 above lacked.
  for (uint8_t g : {5, 6}) {
    ledger::testing::OpenTestAccount(*f.env.ledger, hostTestAddr(g), 1);
    ASSERT_FALSE(f.node.impl.AddGuest(hostTestAddr(g)));
  }
  std::vector<Address> guests = f.node.GetGuests();
  std::erase(guests, hostTestAddr(7));  // held, though without its chain
  EXPECT_EQ(guests, (std::vector<Address>{hostTestAddr(5), hostTestAddr(6)}));
  // The first member of the answer is true for the host as well, so holding an account does not
  // imply that it is listed among the guests.
  EXPECT_TRUE(f.node.impl.IsHoldingAccount(hostTestAddr(1)).first);
  // Removing guest 5 must not bring the host into the list, so both are counted again afterwards.
  ASSERT_FALSE(f.node.impl.RemoveGuest(hostTestAddr(5)));
  guests = f.node.GetGuests();
  EXPECT_EQ(std::count(guests.begin(), guests.end(), hostTestAddr(5)), 0);
  EXPECT_EQ(std::count(guests.begin(), guests.end(), hostTestAddr(1)), 0);
}

TEST(NodeHostTest, AHostKeyCheckHoldsForTenRounds) {
  hostFixture f;
  const Address host = hostTestAddr(1);
  ASSERT_FALSE(f.node.impl.setHost(host, types::VSecretKey{}, hostTestKey(1)));
  f.hostInLedger(host, hostTestKey(1), 39);
  // The world stands one round after the validated round 39. A check that passes at 40 is
  // remembered with that round, and 40 plus ten rounds makes 50 the first round to be checked
  // afresh.
  f.env.world.SetRound(40);
  ASSERT_TRUE(f.node.IsHostValidateKeyNormal());
  EXPECT_EQ(f.node.impl.GetHostVKeyValidRound(), 40u);
  // The ledger no longer knows the key: the answer stays cached up to round 49.
  f.node.localLedger.reset();
  for (RoundNum r = 41; r <= 49; ++r) {
    f.env.world.SetRound(r);
    EXPECT_TRUE(f.node.IsHostValidateKeyNormal()) << r;
  }
  // At round 50 the cached answer has run out and there is no ledger left to ask, so the check
  // fails and the remembered round goes back to 0.
  f.env.world.SetRound(50);
  EXPECT_FALSE(f.node.IsHostValidateKeyNormal());
  EXPECT_EQ(f.node.impl.GetHostVKeyValidRound(), 0u);
}

TEST(NodeHostTest, TheHostKeyCheckNeedsTheLedgersKeyAndAValidatedRound) {
  struct row {
    const char* name;
    bool inLedger;
    types::VPublicKey ledgerKey;
    RoundNum validated;
    bool want;
  };
  // The last row's key and round are never used, because hostInLedger is skipped for it; they
  // repeat the first row's so that only the missing account differs.
  const row rows[] = {
      {"key known at the validated round", true, hostTestKey(1), 39, true},
      {"the ledger has another key", true, hostTestKey(2), 39, false},
      {"host not in the ledger", false, hostTestKey(1), 39, false},
  };
  for (const row& r : rows) {
    // A new fixture for each row, since a passing answer is cached for several rounds and would
    // leak into the next row.
    hostFixture f;
    const Address host = hostTestAddr(1);
    ASSERT_FALSE(f.node.impl.setHost(host, types::VSecretKey{}, hostTestKey(1)));
    if (r.inLedger) f.hostInLedger(host, r.ledgerKey, r.validated);
    f.env.world.SetRound(40);
    EXPECT_EQ(f.node.IsHostValidateKeyNormal(), r.want) << r.name;
  }
  hostFixture noHost;
  EXPECT_FALSE(noHost.node.IsHostValidateKeyNormal());
}

TEST(NodeHostTest, SendingIsBlockedWithTheFirstReasonThatHolds) {
  struct row {
    const char* name;
    bool host;
    bool enabled;
    int8_t state;
    std::string want;
  };
  // The first row has two reasons at once, no host and sending disabled, and expects the first.
  // The later rows remove one reason at a time, so the order tested is host, then the switch, then
  // the node state.
  const row rows[] = {
      {"no host, sending disabled", false, false, state::NODE_STATE_STABLE, "no host"},
      {"sending disabled", true, false, state::NODE_STATE_STABLE, "blocked"},
      {"syncing", true, true, state::NODE_STATE_IN_SYNC, "node not ready"},
      {"synced", true, true, state::NODE_STATE_SYNC_COMPLETE, ""},
      {"stable", true, true, state::NODE_STATE_STABLE, ""},
  };
  for (const row& r : rows) {
    hostFixture f;
    if (r.host) {
      ASSERT_FALSE(f.node.impl.setHost(hostTestAddr(1), types::VSecretKey{}, hostTestKey(1)));
    }
    f.node.EnableTxSend(r.enabled);
    f.node.impl.State().SetNodeStateDirect(r.state);
    Error err = f.node.IsNodeBlockedSendTx();
    EXPECT_EQ(err ? err.text() : std::string(), r.want) << r.name;
  }
}

TEST(NodeHostTest, AfterEndNodeNoStateQueryHolds) {
  for (int8_t s : {state::NODE_STATE_IN_SYNC, state::NODE_STATE_IN_RESYNC, state::NODE_STATE_SYNC_COMPLETE, state::NODE_STATE_STABLE}) {
    hostFixture f;
    f.node.impl.State().SetNodeStateDirect(s);
    // Shows that at least one query held before the node ended; otherwise the expectations below
    // could pass without EndNode having changed anything.
    ASSERT_TRUE(f.node.IsNodeStateReady() || f.node.IsInSync());
    (void)f.node.EndNode();
    EXPECT_FALSE(f.node.IsNodeStateReady()) << state::NodeStateString(s);
    EXPECT_FALSE(f.node.IsNodeStateStable()) << state::NodeStateString(s);
    EXPECT_FALSE(f.node.IsInSync()) << state::NodeStateString(s);
    EXPECT_EQ(f.node.impl.State().GetNodeState(), state::INACTIVE);
  }
}

TEST(NodeHostTest, ConnectingNeedsAValidConfiguredIdentity) {
  struct row {
    const char* name;
    std::string id;
    std::string pub;
    std::string priv;
    std::string want;
  };
  const std::string goodID(64, 'a');
  // Each row has one bad value, and the fields checked before it are good. Bytes such as \"00\"
  // decode as hexadecimal, so the third row can fail only at the public key and the fourth only at
  // the private key.
  const row rows[] = {
      {"empty node id", "", "00", "00", "invalid node id"},
      {"all-zero node id", std::string(64, '0'), "00", "00", "invalid node id"},
      {"public key not hexadecimal", goodID, "zz", "00", "encoding/hex: invalid byte"},
      {"private key of odd length", goodID, "00", "abc", "encoding/hex: odd length hex string"},
  };
  for (const row& r : rows) {
    hostFixture f;
    f.node.config.SetDefault(state::CFG_NODE_ID, r.id);
    f.node.config.SetDefault(state::CFG_NET_PUBLIC_KEY, r.pub);
    f.node.config.SetDefault(state::CFG_NET_PRIVATE_KEY, r.priv);
    // SetHostAccount sets the host first and then reads the configured identity, which is why an
    // error here still leaves a host behind.
    Error err = f.node.SetHostAccount(hostTestAddr(1), types::VSecretKey{}, hostTestKey(1));
    EXPECT_EQ(err ? err.text() : std::string(), r.want) << r.name;
    // The host is kept even when the connection cannot be made.
    EXPECT_TRUE(f.node.GetHost()) << r.name;
  }
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

TEST(NodeHostTest, ARoundStatePushReportsThePreviousStateOnlyWhenTheLedgerHasIt) {
  hostFixture f;
  ledger::testing::AddValidatedRS(*f.env.ledger, 1, 0);
  ledger::testing::AddValidatedRS(*f.env.ledger, 2, 1);
  std::vector<std::pair<RoundNum, RoundNum>> pushes;
  f.node.SetRSPushCallback(
      [&](ShardNum shard, const ledger::roundstate::RoundState& rs, const ledger::roundstate::RoundState* prev) {
        EXPECT_EQ(shard, 0);
        // Round 0 stands for a missing previous state. No state of round 0 is added to the ledger,
        // so the two cannot be confused.
        pushes.emplace_back(rs.Core.NextRound, prev ? prev->Core.NextRound : 0);
      });
  types::IEventProc* ev = f.node.impl.GetEventProc();
  // Round 2 finds round 1 before it and gives {2, 1}; round 1 has nothing before it and gives {1,
  // 0}; round 7 must not reach the callback at all.
  ev->OnPushRS(0, 2, false);
  ev->OnPushRS(0, 1, false);
  ev->OnPushRS(0, 7, false);  // no such round state
  EXPECT_EQ(pushes, (std::vector<std::pair<RoundNum, RoundNum>>{{2, 1}, {1, 0}}));
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

TEST(NodeHostTest, RequestedTransactionsComeFromTheLedgerAndTheRestFromTheNetwork) {
  hostFixture f;
  ledger::Ledger& l = *f.env.ledger;
  const Address acc = hostTestAddr(9);
  ledger::testing::OpenTestAccount(l, acc, 1);
  // The ledger ends up with heights 0 to 4 of this account, the base for the splits expected
  // below.
  for (int h = 0; h < 5; ++h) {
    types::TxBase b;
    b.Type = types::TX_TRANSFER_COIN_FEE;
    b.Height = h;
    b.Round = 2;
    ledger::testing::AppendTestTx(l, acc, types::CreateTxData(b));
  }
  struct netAsk {
    TxHeight base;
    int count;
    bool ascending;
    bool operator==(const netAsk&) const = default;
  };
  struct row {
    const char* name;
    TxHeight height;
    int count;
    bool ascending;
    std::vector<TxHeight> wantLocal;
    std::vector<netAsk> wantNet;
  };
  // In the first row five heights from 3 upward are 3 to 7: the ledger gives 3 and 4, and the
  // network is asked for the other three from 5. In the last row -1 means the chain's end: the
  // holder reports height 12, so the request starts at 12 - 1 = 11 and goes down.
  const row rows[] = {
      {"up to the ledger's top, then the network", 3, 5, true, {3, 4}, {{5, 3, true}}},
      {"all in the ledger, downward", 4, 3, false, {4, 3, 2}, {}},
      {"first height missing", 7, 2, true, {}, {{7, 2, true}}},
      {"from the holder's chain height, downward", -1, 2, false, {}, {{11, 2, false}}},
  };
  for (const row& r : rows) {
    std::vector<TxHeight> local;
    std::vector<netAsk> asked;
    int done = 0;
    // Stands in for the network and only records the request. It captures variables of this pass
    // of the loop, so it has to be set again for every row before requestTx runs.
    f.node.impl.requestTxDataWithProofFn = [&](const Address& a, TxHeight base, int count, bool asc,
                                               impNode::FnOnRequestedTx, impNode::FnOnRequestDone) {
      EXPECT_EQ(a, acc);
      asked.push_back({base, count, asc});
    };
    f.node.impl.requestChainHeightFn = [](const Address&, std::function<void(Result<TxHeight>)> cb) { cb(12); };
    f.node.impl.requestTx(
        acc, r.height, r.count, r.ascending,
        [&](Node*, const Address&, const TxPtr& tx) { local.push_back(tx->Height); }, [&](const Error&) { ++done; });
    EXPECT_EQ(local, r.wantLocal) << r.name;
    EXPECT_EQ(asked, r.wantNet) << r.name;
    // The recording function never reports an end, so done stays 0 when the network was asked.
    // When the ledger had everything, requestTx itself must report the end exactly once.
    EXPECT_EQ(done, r.wantNet.empty() ? 1 : 0) << r.name << ": the network request ends it";
  }
}

TEST(NodeHostTest, TheStampOfATransactionIsTimedFromTheRoundStart) {
  hostFixture f;
  const types::NetworkTime start = f.node.impl.GetRoundStartTime();
  // The world is at round 100. Round 98 is two rounds back and gives -240 seconds, so a round
  // takes 120 seconds; a stamp of 500 gives 1 second, so a stamp step is 2 milliseconds. Round 101
  // with stamp 60000 is therefore 120 + 120 = 240 seconds.
  const std::tuple<types::TxRoundNum, types::TimeStamp, int64_t> rows[] = {
      {98, 0, -240'000'000'000}, {100, 500, 1'000'000'000}, {101, 60000, 240'000'000'000}};
  for (const auto& [round, stamp, offset] : rows) {
    types::TxBase b;
    b.Round = round;
    b.TimeStamp = stamp;
    TxPtr tx = types::CreateTxData(b);
    EXPECT_EQ(f.node.GetTxNetworkTimeFromTimeStamp(*tx), start + offset) << round;
  }
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

TEST(NodeHostTest, AFailedRoundRollsTheLockBackAndForgetsItsProposal) {
  struct row {
    const char* name;
    RoundNum proposedRound;
    bool withCore;
    RoundNum failedRound;
    bool wantKept;
  };
  // The proposal is forgotten only if its round is the failed one and it has a core; the second
  // and third rows each break one of these conditions.
  const row rows[] = {
      {"the failed round's proposal", 12, true, 12, false},
      {"a proposal of another round", 11, true, 12, true},
      {"the failed round without a core", 12, false, 12, true},
  };
  for (const row& r : rows) {
    hostFixture f;
    ledger::testing::AddValidatedRS(*f.env.ledger, 9, 8);
    LedgerPtr l = f.node.localLedger;
    f.node.impl.ProceedConsensusLock(l, 12);
    f.node.impl.ProceedConsensusLock(l, 10);  // never lowers the lock
    // A lock at 12 blocks round 11. Had the call with 10 lowered it, round 11 would be free
    // already and the rollback below would prove nothing.
    EXPECT_TRUE(l->IsBlockedByConsensusLock(11)) << r.name;
    l->roundStates.lastProposedRS.round = r.proposedRound;
    if (r.withCore) l->roundStates.lastProposedRS.rsCore = ledger::roundstate::RSCore{};
    f.node.impl.RollbackConsensusLock(l, r.failedRound);
    EXPECT_FALSE(l->IsBlockedByConsensusLock(11)) << r.name;
    // A forgotten proposal shows by its round no longer being the one set above.
    EXPECT_EQ(l->roundStates.lastProposedRS.round == r.proposedRound, r.wantKept) << r.name;
  }
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

TEST(NodeHostTest, GuestsInSyncLeaveOutKeyBoundAndEmptyChains) {
  hostFixture f;
  ledger::Ledger& l = *f.env.ledger;
  ASSERT_FALSE(f.node.impl.setHost(hostTestAddr(1), types::VSecretKey{}, hostTestKey(1)));
  for (uint8_t g : {5, 6, 7}) {
    ledger::testing::OpenTestAccount(l, hostTestAddr(g), 1);
    // Guest 6 gets no transaction and stays empty. Guests 5 and 7 get one each, so 7 can be left
    // out only for its key binding.
    if (g != 6) {
      types::TxBase b;
      b.Type = types::TX_TRANSFER_COIN_FEE;
      b.Round = 2;
      ledger::testing::AppendTestTx(l, hostTestAddr(g), types::CreateTxData(b));
    }
    ASSERT_FALSE(f.node.impl.AddGuest(hostTestAddr(g))) << int(g);
  }
  f.node.impl.SetKeyBindInfo(hostTestAddr(7), types::KeyBindInfo{});
  // The second member tells that the account is key bound, which confirms the setup before the
  // list is compared.
  ASSERT_TRUE(f.node.impl.IsHoldingAccount(hostTestAddr(7)).second);
  EXPECT_EQ(f.node.GetGuestsInSyncHoldTxChain(), (std::vector<Address>{hostTestAddr(5)}));
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

// A main sync whose pending and running elements the test sets.
struct hostTestSync final : state::INodeSyncContext {
  SyncElements pending;
  SyncElements running;
  void SetSyncElements(SyncElements se) override { pending.Set(se); }
  // What remains includes what is running, so an element that is being applied counts here even
  // when nothing is pending.
  SyncElements GetRemainingSyncElements() override { return pending | running; }
  SyncElements GetRunningSyncElement() override { return running; }
  void ProcessPendingSyncElements() override {}
  void ClearRunningSyncElement() override { running = SyncElements{}; }
  void Abort() override {}
  void SetGoalRS(const ledger::roundstate::RoundState&, bool) override {}
  void EnqueueSyncErrors(uint32_t) override {}
  void UpdateTcpDownloadServerIP() override {}
  std::shared_ptr<ledger::Ledger> GetLedger() override { return nullptr; }
  void SetLedger(const std::shared_ptr<ledger::Ledger>&) override {}
};

TEST(NodeHostTest, TheLastApplyOfSyncedDataIsTheOnlyStepLeft) {
  struct row {
    const char* name;
    SyncElements pending;
    SyncElements running;
    bool want;
  };
  // The answer needs both queries. With accounts pending, the apply step is running but is not all
  // that remains; with the apply step only pending, it is all that remains but is not running.
  const row rows[] = {
      {"applying, nothing pending", {}, network::protocol::SeApplySyncedData, true},
      {"applying, accounts pending", network::protocol::SeAccounts, network::protocol::SeApplySyncedData, false},
      {"apply pending, not running", network::protocol::SeApplySyncedData, {}, false},
      {"nothing at all", {}, {}, false},
  };
  for (const row& r : rows) {
    hostFixture f;
    auto s = std::make_shared<hostTestSync>();
    s->pending = r.pending;
    s->running = r.running;
    f.node.impl.State().SetMainSync(s);
    EXPECT_EQ(f.node.impl.IsInLastApplySyncedData(), r.want) << r.name;
  }
  // Without a main sync there is nothing to ask, and the answer is false.
  hostFixture none;
  EXPECT_FALSE(none.node.impl.IsInLastApplySyncedData());
}

}  // namespace
}  // namespace qc::node

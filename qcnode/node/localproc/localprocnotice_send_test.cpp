// The directory triggers on ledgers that hold accounts: a representative
// change and the key self-check of held accounts send a notice with the
// proofs of the sender's ledger, which the home shard's node applies; a
// notice whose keys its proofs do not give changes nothing.
#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"
#include "ledger/ledger_test.h"
#include "ledger/roundstate/validatedevents.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/dir/localprocnotice.h"
#include "node/localproc/testshard_test.h"
#include "types/tx/txfields.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

constexpr RoundNum kLstRound = 5;

// One shard of two nodes at round 8. Node 1's ledger holds a user account
// opened at round 3 whose opening names a key and node 1's host as its
// representative, with the ledger's validated round state
// of round 5 over its accounts snapshot; node 0's world view holds that
// round state. Both directories know node 1's host in shard 0. The wrong
// flags give the sender's ledger, or node 0's world view, a round state of
// round 5 with another account hash.
struct lstFixture {
  explicit lstFixture(bool senderStateWrong = false, bool homeStateWrong = false) : shard(2) {
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.Node(i).round = 8;
      shard.At(i).world.SetRound(8);
    }
    ledger::Ledger& l = Sender();
    const types::FlexKeyPair owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    openTx = lctest::OpenAccountWithHost(l, user, 1, 3, Host(1), 50, &owner);
    for (RoundNum r = 1; r <= kLstRound; ++r) (void)l.accounts.GetAccountsSnapshot(r);
    acctHash = l.GetAccountsSnapshot(kLstRound)->GetRootHash();
    types::Digest other = acctHash;
    other[0] ^= 1;
    auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
    rs->Core.NextRound = kLstRound;
    rs->Core.AcctHash = senderStateWrong ? other : acctHash;
    EXPECT_TRUE(l.roundStates.rsChain.pushRoundState(rs.get()));
    PushHomeState(homeStateWrong ? other : acctHash);
    for (size_t i = 0; i < shard.Size(); ++i) {
      ledger::directory::DirectoryInfo& dir = shard.Node(i).local->GetDirectory();
      (void)dir.UpdateAccountDirKeyInfo(Host(1), ledger::testing::KeyInfo(1, 5, 6), true, true);
      auto [ch, err] = dir.UpdateAccountShard(Host(1), 1, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
      EXPECT_TRUE(ch) << err.text();
    }
  }
  ledger::Ledger& Sender() { return *shard.Node(1).local; }
  const Address& Host(size_t i) const { return shard.committee.addrs[i]; }
  void PushHomeState(const types::Digest& acct) {
    ledger::world::WorldInfo& w = shard.At(0).world;
    auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
    rs->Core.NextRound = kLstRound;
    rs->Core.AcctHash = acct;
    Error e = w.GetShardInfo(0)->pushRS(rs, w.GetShardsStorage());
    ASSERT_FALSE(e) << e.text();
  }
  // The keys the opening sets, as the ledger gives them at the round.
  AccountDirKeyInfo LedgerKeys() {
    Result<ledger::AccountKeyInfoResult> k = Sender().GetAccountKeyInfo(user, kLstRound);
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().text());
    return k.ok() ? k->keyInfo : AccountDirKeyInfo{};
  }
  // Node 0's directory entry of the user as it holds after the round.
  std::optional<AccountDirKeyInfo> HomeKeys() {
    auto [view, err] = shard.Node(0).local->GetDirectory().GetAccountDirectory(user, kLstRound + 1, true, false);
    if (err || !view.keyInfo) return std::nullopt;
    return *view.keyInfo;
  }
  std::optional<ledger::directory::ShardRoundPair> HomeShard() {
    auto [view, err] = shard.Node(0).local->GetDirectory().GetAccountDirectory(user, kLstRound + 1, true, false);
    if (err || !view.shardInfo) return std::nullopt;
    return *view.shardInfo;
  }
  void SetHomeEntry(size_t node, const AccountDirKeyInfo& k) {
    ledger::directory::DirectoryInfo& dir = shard.Node(node).local->GetDirectory();
    auto [ch, err] = dir.UpdateAccountDirKeyInfo(user, k, true, true);
    EXPECT_TRUE(ch) << err.text();
  }

  TestShard shard;
  const Address user = [] {
    Address a{};
    for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(0x30 + 7 * i);
    return a;
  }();
  types::TxPtr openTx;
  types::Digest acctHash{};
};

bool lstSameKeys(const AccountDirKeyInfo& a, const AccountDirKeyInfo& b) {
  return a.Pkey == b.Pkey && a.Vpkey == b.Vpkey && a.Repr == b.Repr;
}

// A representative change validated at round 5: the node tells the home
// shard the account's keys, proven by its chain, and that it works in this
// shard (its representative does); the home shard's node applies both (the
// world hears of it once a round state of the home shard holds them). The account's new representative is this node's host,
// so the node takes it as a guest.
TEST(DirectoryTriggers, RepresentativeChangeIsAppliedAtTheHomeShard) {
  lstFixture f;
  ledger::roundstate::ValidatedEvents ev;
  ev.Addr = f.user;
  ev.PublicKey = ev.BoundValidationKey = ev.Representative = f.openTx;
  ASSERT_FALSE(f.shard.Ctx(1).ProcessChangeRepresentative(f.user, kLstRound, ev));
  f.shard.Settle();
  EXPECT_EQ(f.shard.bus.DeliveredCount(MSG_NOTIFY_ACCOUNT_DIRECTORY), 1);
  const std::optional<AccountDirKeyInfo> home = f.HomeKeys();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->Round, kLstRound);
  EXPECT_TRUE(lstSameKeys(*home, f.LedgerKeys()));
  ASSERT_TRUE(home->Repr);
  EXPECT_EQ(*home->Repr, f.Host(1));
  const std::optional<ledger::directory::ShardRoundPair> ws = f.HomeShard();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Shard, 0);
  EXPECT_EQ(ws->Round, kLstRound);
  EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), 0u);
  EXPECT_EQ(f.shard.Node(1).CallCount("AddGuest"), 1u);
}

// What the sender refuses to send, and what the home shard refuses to take.
TEST(DirectoryTriggers, RepresentativeChangesThatAreNotProvenChangeNothing) {
  struct Row {
    const char* name;
    bool senderStateWrong;  // the sender's round state is not of its snapshot
    bool homeStateWrong;    // the home shard knows another round state
    bool otherKeyTx;        // the key transaction is not in the account's chain
    int delivered;
    size_t resyncs;
  } rows[] = {
      {"the sender's round state does not match its ledger", true, false, false, 0, 1},
      {"the home shard holds another round state of the round", false, true, false, 1, 0},
      {"the key comes from a transaction outside the chain", false, false, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lstFixture f(row.senderStateWrong, row.homeStateWrong);
    ledger::roundstate::ValidatedEvents ev;
    ev.Addr = f.user;
    ev.PublicKey = ev.BoundValidationKey = ev.Representative = f.openTx;
    if (row.otherKeyTx) {
      auto change = std::make_shared<types::TxChangeKeypair>();
      change->Type = types::TX_CHANGE_KEYPAIR;
      change->Round = 4;
      change->Height = 1;
      change->NewKey.alg = types::KeyAlgorithm_Ed25519;
      change->NewKey.v = types::Bytes(32, 0x44);
      ev.PublicKey = change;
    }
    (void)f.shard.Ctx(1).ProcessChangeRepresentative(f.user, kLstRound, ev);
    f.shard.Settle();
    EXPECT_EQ(f.shard.bus.DeliveredCount(MSG_NOTIFY_ACCOUNT_DIRECTORY), row.delivered);
    EXPECT_FALSE(f.HomeKeys());
    EXPECT_FALSE(f.HomeShard());
    EXPECT_EQ(f.shard.Node(0).CallCount("BroadcastToWorld"), 0u);
    EXPECT_EQ(f.shard.Node(1).startedSyncs.size(), row.resyncs);
  }
}

// A notice whose key record is not the one its proven transactions set is
// refused by the home shard, whichever key differs.
TEST(DirectoryTriggers, KeysTheProofsDoNotGiveAreRefused) {
  struct Row {
    const char* name;
    void (*forge)(AccountDirKeyInfo&);
    const char* err;
  } rows[] = {
      {"master key", [](AccountDirKeyInfo& k) { k.Pkey->v[0] ^= 1; }, "pkey is not matched with proof"},
      {"validation key",
       [](AccountDirKeyInfo& k) {
         // The opening gives a guest no validation key of its own.
         types::VPublicKey v{};
         v[0] = 2;
         v[1] = 0x99;
         k.Vpkey = v;
       },
       "vpkey is not matched with proof"},
      {"representative", [](AccountDirKeyInfo& k) { (*k.Repr)[0] ^= 1; }, "repr is not matched with proof"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lstFixture f;
    ledger::Ledger& l = f.Sender();
    Result<ledger::AccountKeyInfoResult> mine = l.GetAccountKeyInfo(f.user, kLstRound);
    ASSERT_TRUE(mine.ok()) << mine.error().text();
    ASSERT_TRUE(mine->keyInfo.Pkey && !mine->keyInfo.Vpkey && mine->keyInfo.Repr);
    AccountDirKeyInfo key = mine->keyInfo;
    key.Round = kLstRound;
    row.forge(key);
    ledger::Ledger::AccountKeyInfoProofs lists =
        l.GenerateAccountKeyInfoProof(f.user, kLstRound, mine->pkeyTx, mine->vpkeyTx, mine->reprTx);
    ASSERT_FALSE(lists.err) << lists.err.text();
    std::optional<types::MerkleProof> p = ledger::account::GenerateAddrProof(f.user, l.GetAccountsSnapshot(kLstRound).get());
    ASSERT_TRUE(p);
    // The notice as the sender would build it, taken before it goes out.
    dir::msgNotifyAccountDirectory m;
    m.addr = f.user;
    m.shardType = dir::USR_KeysOnly;
    m.addrProof = *p;
    m.checkShard = 0;
    m.keyInfo = key;
    m.aliveFlag = l.GetAccountAliveFlag(f.user, kLstRound);
    Result<ledger::account::GuestsHolderPtr> guests = l.accounts.GetGuestsHolder(f.user);
    ASSERT_TRUE(guests.ok());
    if (*guests) m.guestHash = (*guests)->CalcHash(kLstRound);
    ASSERT_TRUE(lists.keyProof && lists.vkeyProof && lists.reprProof);
    m.txPkey = lists.keyProof->Txs.front();
    m.pkProof = lists.keyProof->Proof;
    m.txVpkey = lists.vkeyProof->Txs.front();
    m.vpkProof = lists.vkeyProof->Proof;
    m.txRepr = lists.reprProof->Txs.front();
    m.reprProof = lists.reprProof->Proof;
    Result<network::MessagePtr> msg = network::MakeMessageIM(MSG_NOTIFY_ACCOUNT_DIRECTORY, &m, 0, 0);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(f.shard.Ctx(0).onReceiveNotifyAccountDirectory(*msg).text(), std::string(row.err));
    EXPECT_FALSE(f.HomeKeys());
    // The same notice with the ledger's own keys is taken.
    m.keyInfo = mine->keyInfo;
    m.keyInfo->Round = kLstRound;
    msg = network::MakeMessageIM(MSG_NOTIFY_ACCOUNT_DIRECTORY, &m, 0, 0);
    ASSERT_TRUE(msg.ok());
    const Error taken = f.shard.Ctx(0).onReceiveNotifyAccountDirectory(*msg);
    EXPECT_FALSE(taken) << taken.text();
    ASSERT_TRUE(f.HomeKeys());
    EXPECT_TRUE(lstSameKeys(*f.HomeKeys(), f.LedgerKeys()));
  }
}

// The key self-check of a held account: a directory whose keys differ from
// the ledger's is told the ledger's keys, proven; a directory that agrees,
// or has no record at all, is told nothing.
TEST(DirectoryTriggers, KeySelfCheckOfHeldAccounts) {
  enum class Dir { Stale, Agrees, None };
  struct Row {
    const char* name;
    Dir dir;
    int delivered;
  } rows[] = {
      {"the directory holds other keys", Dir::Stale, 1},
      {"the directory agrees", Dir::Agrees, 0},
      {"the directory has no record", Dir::None, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lstFixture f;
    const types::VKeyPair& keys = f.shard.committee.keys[1];
    ASSERT_FALSE(f.shard.At(1).hold.SetHostAccount(f.Host(1), keys.sk, keys.pk));
    ASSERT_FALSE(f.shard.At(1).hold.AddAccount(f.user, 1));
    AccountDirKeyInfo entry = ledger::testing::KeyInfo(1, 7, 9);
    if (row.dir == Dir::Agrees) {
      entry = f.LedgerKeys();
      entry.Round = 1;
    }
    if (row.dir != Dir::None)
      for (size_t i = 0; i < f.shard.Size(); ++i) f.SetHomeEntry(i, entry);
    f.shard.Ctx(1).checkAndNotifyAccountKeyInfo();
    f.shard.Settle();
    EXPECT_EQ(f.shard.bus.DeliveredCount(MSG_NOTIFY_ACCOUNT_DIRECTORY), row.delivered);
    const std::optional<AccountDirKeyInfo> home = f.HomeKeys();
    if (row.dir == Dir::None) {
      EXPECT_FALSE(home);
      continue;
    }
    ASSERT_TRUE(home);
    if (row.dir == Dir::Stale) {
      EXPECT_EQ(home->Round, kLstRound);
      EXPECT_TRUE(lstSameKeys(*home, f.LedgerKeys()));
    } else {
      EXPECT_EQ(home->Round, 1u) << "left as it was";
    }
  }
}

}  // namespace
}  // namespace qc::node::localproc

// Accounts that move between shards at the destination: the records'
// written forms and their count guards, the receive-list checks against the
// source shard's round state, messages that wait for their round state or
// their confirmed part, and the receive-list updates from peers.
#include <gtest/gtest.h>

#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/testshard_test.h"
#include "node/localproc/transshard/transshardproc.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

Address tsTestAddr(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + 3 * i);
  return a;
}

network::MessagePtr tsMessage(MsgType id, const network::IMarshal& rec) {
  Result<network::MessagePtr> m = network::MakeMessageIM(id, &rec, 0, 0);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : nullptr;
}

// One receive entry of a sender, confirmed at round 15.
ledger::recvinfo::AccountRecvList tsRecvList(const Address& owner) {
  ledger::recvinfo::AccountRecvList l;
  l.accountInfo = std::make_shared<ledger::recvinfo::accountRecvInfo>();
  l.accountInfo->addr = owner;
  l.accountInfo->txRecvInfos.push_back(ledger::recvinfo::recvtest::TestEntry(tsTestAddr(90), 0, 15));
  return l;
}

// A node of shard 0 in a world of two shards at round 30; shard 1 is the
// source of the moves.
struct tsFixture {
  tsFixture() : shard(1) {
    shard.Node(0).round = 30;
    World().SetRound(30);
    const std::vector<ledger::store::ShardBaseInfo> base{ledger::store::ShardBaseInfo{}};
    EXPECT_FALSE(World().InitShards(2, 2, &base));
  }
  ledger::world::WorldInfo& World() { return shard.At(0).world; }
  LocalContext& Ctx() { return shard.Ctx(0); }
  lctest::FakeNodeL& Node() { return shard.Node(0); }
  // The source shard's validated round state of round r with the receive hash.
  void PushSourceState(RoundNum r, const Digest& recvHash) {
    auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
    rs->Core.NextRound = r;
    rs->Core.RecvHash = recvHash;
    Error e = World().GetShardInfo(1)->pushRS(rs, World().GetShardsStorage());
    ASSERT_FALSE(e) << e.text();
  }
  // The receive hash of the list as the arrival computes it for round r.
  Digest HashOf(const ledger::recvinfo::AccountRecvList& l, RoundNum r) {
    const RoundNum c = World().GetShardInfo(1)->GetRecvHashConfirmedRound(r, World().GetShardsStorage());
    return ledger::recvinfo::CalculateAccountRecvListHash(l, c, r);
  }
  size_t RecvEntries(const Address& a) {
    ledger::recvinfo::AccountRecvList l = Node().local->GetReceiveList().CloneConfirmedAccountInfo(a, 1000);
    ledger::recvinfo::AccountRecvList u = Node().local->GetReceiveList().CloneUnconfirmedAccountInfo(a, 0);
    size_t n = 0;
    if (l.accountInfo) n += l.accountInfo->txRecvInfos.size();
    if (u.accountInfo) n += u.accountInfo->txRecvInfos.size();
    return n;
  }
  TestShard shard;
  const Address user = tsTestAddr(4);
};

template <class T>
Bytes tsBytes(const T& rec) {
  types::Buffer b;
  EXPECT_FALSE(rec.Marshal(b));
  return b.Data();
}

TEST(AccountMoveRecords, WrittenFormsReadBackAndCountsAreCheckedAgainstBytesLeft) {
  transshard::msgConfirmedAccountEnterShard c;
  c.round = 20;
  c.srcShard = 1;
  c.destShard = 0;
  c.moveData.addr = tsTestAddr(4);
  c.moveData.aliveflag = ledger::account::AliveFlagEvent{7, ledger::account::AF_on};
  c.moveData.addrProof.AddHash(1, Digest{});
  c.moveData.recvInfos = tsRecvList(c.moveData.addr);
  c.moveData.recvListProof.emplace();
  c.moveData.recvListProof->confirmingRound = 20;
  const Bytes cb = tsBytes(c);
  transshard::msgConfirmedAccountEnterShard c2;
  types::BytesReader r(cb);
  ASSERT_FALSE(c2.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(tsBytes(c2), cb);
  EXPECT_EQ(c2.moveData.aliveflag.On, ledger::account::AF_on);
  ASSERT_TRUE(c2.moveData.recvListProof);

  // A list count past what the bytes can hold is refused before anything
  // is allocated; each list has its smallest element size.
  const Bytes head(12, 0);  // round, source and destination shard
  const Bytes addr(24, 1);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes bigCount{0xFF, 0xFF, 0x03};  // 65535 in 7-bit groups
  types::Buffer recvBuf;
  ASSERT_FALSE(ledger::recvinfo::AccountRecvList{}.Write(recvBuf));
  const Bytes recv = recvBuf.Data();
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
  } cases[] = {
      {"node accounts", cat({head, bigCount}), "read overflow : 65535*24>0"},
      {"confirmed transactions", cat({head, addr, Bytes(5, 0), Bytes{0, 0}, bigCount}), "read overflow : 65535*44>0"},
      {"unconfirmed transactions", cat({head, addr, bigCount, Bytes(3, 0)}), "read overflow : 65535*44>3"},
      {"monitoring list", cat({head, addr, Bytes{0}, recv, bigCount}), "read overflow : 65535*76>0"},
      {"express references", cat({head, addr, Bytes{0}, recv, Bytes{0}, bigCount}), "read overflow : 65535*90>0"},
      {"timeout proofs", cat({head, addr, Bytes{0}, recv, Bytes{0}, Bytes{0}, bigCount}),
       "read overflow : 65535*85>0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    types::BytesReader rr(k.in);
    Error err;
    if (std::string_view(k.name) == "node accounts") {
      transshard::msgConfirmedNodeEnterShard m;
      err = m.Unmarshal(rr);
    } else if (std::string_view(k.name) == "confirmed transactions") {
      transshard::msgConfirmedAccountEnterShard m;
      err = m.Unmarshal(rr);
    } else {
      transshard::msgUnconfirmedAccountEnterShard m;
      err = m.Unmarshal(rr);
    }
    EXPECT_EQ(err.text(), std::string(k.err));
  }
}

// The receive-list check of an arrival: a list is taken only when a proof
// ties it to the source round state's receive hash; without a proof only an
// empty list passes, whether the account is settled in its shard or not.
TEST(AccountMoveRecvList, AListIsTakenOnlyWhenTiedToTheSourceReceiveHash) {
  const ledger::recvinfo::AccountRecvList list = tsRecvList(tsTestAddr(4));
  const Digest own = ledger::recvinfo::CalculateAccountRecvListHash(list, 0, 20);
  ASSERT_NE(own, types::BlankDigest);
  ledger::recvinfo::AccountRecvListProof bare;  // no siblings
  bare.confirmedRound = 0;
  bare.confirmingRound = 20;
  ledger::recvinfo::AccountRecvListProof oneLevel = bare;
  oneLevel.Proof.AddHash(0, types::GetSumDigest({own.Byte()}));
  const Digest oneLevelRoot = oneLevel.Proof.ComputeProof(own, false);
  Digest other = own;
  other[0] ^= 1;
  struct Case {
    const char* name;
    bool withList;
    std::optional<ledger::recvinfo::AccountRecvListProof> proof;
    Digest recvHash;
    const char* err;
  } cases[] = {
      {"sibling-less proof of the list's own hash", true, bare, own, nullptr},
      {"sibling-less proof of another hash", true, bare, other, "recv list proof failed"},
      {"proof with a level", true, oneLevel, oneLevelRoot, nullptr},
      {"proof with a level to another root", true, oneLevel, own, "recv list proof failed"},
      {"no proof, a list", true, std::nullopt, own, "recv info invalid"},
      {"no proof, no list", false, std::nullopt, own, nullptr},
      {"proof of an empty list", false, bare, types::BlankDigest, "recv list proof failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Error err =
        transshard::CheckArrivingRecvList(k.withList ? list : ledger::recvinfo::AccountRecvList{}, k.proof, k.recvHash, 0, 20);
    if (k.err) {
      EXPECT_EQ(err.text(), std::string(k.err));
    } else {
      EXPECT_FALSE(err) << err.text();
    }
  }
  struct Settle {
    ledger::account::OnOffState on;
    ShardNum s;
    bool settled;
  } settles[] = {{ledger::account::AF_on, 0, true},          {ledger::account::AF_on, 1, true},
                 {ledger::account::AF_splitting0, 0, true},  {ledger::account::AF_splitting0, 1, false},
                 {ledger::account::AF_splitting1, 1, true},  {ledger::account::AF_splitting1, 0, false},
                 {ledger::account::AF_immigrating, 0, false}};
  for (const Settle& k : settles)
    EXPECT_EQ(transshard::IsSettledAliveFlag(ledger::account::AliveFlagEvent{3, k.on}, k.s, 2), k.settled)
        << int(k.on) << " " << k.s;
}

TEST(AccountMove, MessagesForAnotherShardAreRefused) {
  tsFixture f;
  transshard::msgConfirmedAccountEnterShard c;
  c.destShard = 1;
  transshard::msgUnconfirmedAccountEnterShard u;
  u.destShard = 1;
  transshard::msgNotifyUpdateRecvList rl;
  rl.destShard = 1;
  transshard::msgConfirmedNodeEnterShard cn;
  cn.destShard = 1;
  transshard::msgUnconfirmedNodeEnterShard un;
  un.destShard = 1;
  EXPECT_EQ(f.Ctx().onReceiveConfirmedAccountEnterShard(tsMessage(304, c)).text(), "not entering this shard");
  EXPECT_EQ(f.Ctx().onReceiveUnconfirmedAccountEnterShard(tsMessage(305, u)).text(), "not entering this shard");
  EXPECT_EQ(f.Ctx().onReceiveNotifyUpdateRecvList(tsMessage(311, rl)).text(), "not entering this shard");
  EXPECT_TRUE(f.Ctx().pendingConfirmedAccountEnterMsgs.empty());
  EXPECT_TRUE(f.Ctx().pendingUnconfirmedAccountEnterMsgs.empty());
  EXPECT_TRUE(f.Ctx().pendingUpdateRecvListMsgs.empty());
}

// The source round state decides between going on, waiting and failing.
TEST(AccountMove, ConfirmedPartWaitsForTheSourceRoundStateAndChecksItsList) {
  struct Case {
    const char* name;
    RoundNum pushed;  // 0: none
    ShardNum src;
    bool proofMatches;
    bool pending;
    const char* err;
  } cases[] = {
      {"unknown shard", 0, 5, false, false, "invalid shard"},
      {"no state yet", 0, 1, false, true, "no shard RS to match"},
      {"only an earlier state", 18, 1, false, true, "no shard RS to match"},
      {"state of the round, list not proven", 20, 1, false, false, "recv list proof failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tsFixture f;
    transshard::ConfirmedAccountMoveData d;
    d.addr = f.user;
    d.recvInfos = tsRecvList(f.user);
    d.recvListProof.emplace();
    d.recvListProof->confirmingRound = 20;
    if (k.pushed) f.PushSourceState(k.pushed, types::GetSumDigest({ByteView(f.user.data(), f.user.size())}));
    auto [pending, err] = f.Ctx().confirmedAccountImmigrate(20, k.src, d, true);
    EXPECT_EQ(pending, k.pending);
    EXPECT_NE(err.text().find(k.err), std::string::npos) << err.text();
    EXPECT_EQ(f.RecvEntries(f.user), 0u);
  }
  // A later state of the shard without the round's state: pruned out.
  tsFixture f;
  f.PushSourceState(25, Digest{});
  transshard::ConfirmedAccountMoveData d;
  d.addr = f.user;
  auto [pending, err] = f.Ctx().confirmedAccountImmigrate(20, 1, d, true);
  EXPECT_FALSE(pending);
  EXPECT_EQ(err.text(), "shard RS is pruned out");
}

// An unproven list of an account that is not settled in its source shard is
// refused too: nothing else ties it to the source shard.
TEST(AccountMove, UnprovenListOfAnUnsettledAccountIsRefused) {
  tsFixture f;
  f.PushSourceState(20, Digest{});
  transshard::ConfirmedAccountMoveData d;
  d.addr = f.user;
  d.aliveflag = ledger::account::AliveFlagEvent{12, ledger::account::AF_immigrating};
  d.recvInfos = tsRecvList(f.user);
  auto [pending, err] = f.Ctx().confirmedAccountImmigrate(20, 1, d, true);
  EXPECT_FALSE(pending);
  EXPECT_EQ(err.text(), "recv info invalid");
  EXPECT_FALSE(f.Node().local->HasAccount(f.user));
}

// A 305 before its 304 waits; the waiting lists keep later rounds, retry
// the round confirmed, and drop past rounds with a log line.
TEST(AccountMove, WaitingPartsKeepLaterRoundsAndDropPastOnes) {
  tsFixture f;
  for (RoundNum r : {9u, 10u, 11u}) {
    transshard::msgUnconfirmedAccountEnterShard u;
    u.round = r;
    u.srcShard = 1;
    u.moveData.addr = f.user;
    ASSERT_FALSE(f.Ctx().onReceiveUnconfirmedAccountEnterShard(tsMessage(305, u)));
  }
  ASSERT_EQ(f.Ctx().pendingUnconfirmedAccountEnterMsgs.size(), 3u);
  f.Ctx().processPendingAccountEnterShardMessages(10);
  std::vector<RoundNum> left;
  for (const auto& m : f.Ctx().pendingUnconfirmedAccountEnterMsgs) left.push_back(m->round);
  EXPECT_EQ(left, (std::vector<RoundNum>{10, 11}));
  EXPECT_EQ(f.Node().PrintedCount("unhandled pending unconfirmed account enter shard msg"), 1u);
  // Confirmed parts alike: one of round 9 waiting for its source state is
  // dropped by the processing of round 10, one of round 11 stays.
  for (RoundNum r : {9u, 11u}) {
    auto c = std::make_shared<transshard::msgConfirmedAccountEnterShard>();
    c->round = r;
    c->srcShard = 1;
    c->moveData.addr = f.user;
    f.Ctx().pendingConfirmedAccountEnterMsgs.push_back(c);
  }
  f.Ctx().processPendingAccountEnterShardMessages(10);
  ASSERT_EQ(f.Ctx().pendingConfirmedAccountEnterMsgs.size(), 1u);
  EXPECT_EQ(f.Ctx().pendingConfirmedAccountEnterMsgs[0]->round, 11u);
  EXPECT_EQ(f.Node().PrintedCount("unhandled pending confirmed account enter shard msg"), 1u);
  // At its own round it is retried and, its source state still missing,
  // keeps waiting.
  f.Ctx().processPendingAccountEnterShardMessages(11);
  EXPECT_EQ(f.Ctx().pendingConfirmedAccountEnterMsgs.size(), 1u);
  ASSERT_EQ(f.Ctx().pendingUnconfirmedAccountEnterMsgs.size(), 1u);
  EXPECT_EQ(f.Ctx().pendingUnconfirmedAccountEnterMsgs[0]->round, 11u);
  // Timeout proofs come with a part that arrived, never with a wait or a
  // failure.
  EXPECT_EQ(f.Node().CallCount("AddTxTimeoutProofs"), 0u);
  transshard::UnconfirmedAccountMoveData u;
  u.addr = f.user;
  u.timeoutProof.emplace_back();
  EXPECT_TRUE(f.Ctx().unconfirmedImmigrationStep(11, u));
  EXPECT_EQ(f.Node().CallCount("AddTxTimeoutProofs"), 0u);
}

// Receive lists from peers: taken only with a proof against the source
// round state; an unproven or wrongly proven list changes nothing; one
// whose state has not arrived waits for exactly its round.
TEST(RecvListUpdate, OnlyProvenListsAreAppended) {
  struct Case {
    const char* name;
    bool proof;
    bool matching;
    size_t entries;
  } cases[] = {
      {"no proof", false, true, 0},
      {"proof of another hash", true, false, 0},
      {"proof of the receive hash", true, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tsFixture f;
    transshard::msgNotifyUpdateRecvList m;
    m.addr = f.user;
    m.aliveflag = ledger::account::AliveFlagEvent{3, ledger::account::AF_on};
    m.round = 20;
    m.srcShard = 1;
    m.recvInfos = tsRecvList(f.user);
    if (k.proof) {
      m.recvListProof.emplace();
      m.recvListProof->confirmedRound =
          f.World().GetShardInfo(1)->GetRecvHashConfirmedRound(20, f.World().GetShardsStorage());
      m.recvListProof->confirmingRound = 20;
    }
    Digest h = f.HashOf(m.recvInfos, 20);
    if (!k.matching) h[0] ^= 1;
    // Waits while the state is missing.
    ASSERT_FALSE(f.Ctx().onReceiveNotifyUpdateRecvList(tsMessage(311, m)));
    ASSERT_EQ(f.Ctx().pendingUpdateRecvListMsgs.size(), 1u);
    f.Ctx().processPendingUpdateRecvListMessages(19);
    ASSERT_EQ(f.Ctx().pendingUpdateRecvListMsgs.size(), 1u) << "a later round's message stays";
    f.PushSourceState(20, h);
    f.Ctx().processPendingUpdateRecvListMessages(20);
    EXPECT_TRUE(f.Ctx().pendingUpdateRecvListMsgs.empty());
    EXPECT_EQ(f.RecvEntries(f.user), k.entries);
  }
}

TEST(RecvListUpdate, BelowTheConsensusLockFailsWithCode9) {
  tsFixture f;
  f.PushSourceState(20, Digest{});
  f.Node().local->roundStates.consensusLock = 25;
  auto m = std::make_shared<transshard::msgNotifyUpdateRecvList>();
  m->addr = f.user;
  m->round = 20;
  m->srcShard = 1;
  auto [pending, err] = f.Ctx().updateRecvList(20, 1, m);
  EXPECT_FALSE(pending);
  EXPECT_EQ(util::cerrors::ErrCode(err), util::cerrors::E_ConsensusLockedRound);
}

}  // namespace
}  // namespace qc::node::localproc

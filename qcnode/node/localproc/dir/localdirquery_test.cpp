// Directory queries between the nodes of two shards on the in-memory bus.
#include "node/localproc/dir/localdirquery.h"

#include <gtest/gtest.h>

#include "node/localproc/dir/localdirquery_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::dir {
namespace {

using namespace qc::node::localproc::dir::dqtesting;

constexpr network::MsgType kDqProbe = network::MSG_USER + 91;

struct DqShardAnswer {
  int calls = 0;
  std::optional<network::protocol::ShardRoundPair> ws;
  bool verified = false;
  WaitEvent wev;
  int expired = 0;
};

FnOnWorkingShard dqRecordShard(DqShardAnswer& a) {
  return [&a](const network::protocol::ShardRoundPair* ws, bool v, WaitEvent w) -> Error {
    ++a.calls;
    a.ws = ws ? std::optional<network::protocol::ShardRoundPair>(*ws) : std::nullopt;
    a.verified = v;
    a.wev = w;
    return {};
  };
}

// Directory queries answered by the own ledger, without the network.
TEST(DirQueryLocal, WorkingShardFromWhatTheNodeKnows) {
  DqCluster k;
  DqNode& n = k.N(0);
  n.ledger->latestValidated = 25;
  const Address user = DqAddr(1, 0);
  const Address leaving = DqAddr(2, 0);
  const Address dirOnly = DqAddr(3, 0);
  const Address synth = DqAddr(4, 0, types::AccountClass_Synthetic);
  Address observer{};
  observer[0] = 0x01;
  observer[1] = 0x02;
  observer[23] = types::AccountClass_Observer;
  const Address fresh = DqAddr(5, 1);
  n.ledger->accounts[user] = {10, ledger::account::AF_on, std::nullopt};
  n.ledger->accounts[fresh] = {27, ledger::account::AF_on, std::nullopt};
  n.ledger->accounts[leaving] = {10, ledger::account::AF_emigrating, std::nullopt};
  n.ledger->accounts[synth] = {12, ledger::account::AF_on, std::nullopt};
  n.ledger->AddEntry(dirOnly, 5, 1, 6);
  n.ledger->AddEntry(leaving, 5, 1, 8);

  struct Row {
    const char* name;
    Address addr;
    RoundNum round;
    bool accountsBlocked;
    std::optional<network::protocol::ShardRoundPair> want;
    bool verified;
  } rows[] = {
      {"observer names its shard", observer, 30, true, network::protocol::ShardRoundPair{258, 0}, true},
      {"alive in the ledger, validated", user, 20, false, network::protocol::ShardRoundPair{0, 10}, true},
      {"alive in the ledger, run begins after the validated round", fresh, 28, false, network::protocol::ShardRoundPair{0, 27},
       false},
      // While accounts sync the ledger is not asked; the directory has nothing
      // for a user account of this shard.
      {"accounts blocked", user, 20, true, std::nullopt, false},
      // An emigrating account takes the directory's working shard instead.
      {"not alive at the next round", leaving, 20, false, network::protocol::ShardRoundPair{1, 8}, true},
      {"directory entry, validated round", dirOnly, 20, false, network::protocol::ShardRoundPair{1, 6}, true},
      {"directory entry, after the validated round", dirOnly, 27, false, network::protocol::ShardRoundPair{1, 6}, false},
      {"stationary account without an entry", synth, 20, true, network::protocol::ShardRoundPair{0, 12}, true},
      {"stationary account, not yet there", synth, 11, true, std::nullopt, false},
  };
  for (const Row& r : rows) {
    n.accountsBlocked = r.accountsBlocked;
    DqShardAnswer a;
    EXPECT_FALSE(k.Q(0).RequestAccountWorkingShard(r.addr, r.round, true, dqRecordShard(a), nullptr)) << r.name;
    ASSERT_EQ(a.calls, 1) << r.name;
    ASSERT_EQ(a.ws.has_value(), r.want.has_value()) << r.name;
    if (r.want) {
      EXPECT_EQ(a.ws->Shard, r.want->Shard) << r.name;
      EXPECT_EQ(a.ws->Round, r.want->Round) << r.name;
    }
    EXPECT_EQ(a.verified, r.verified) << r.name;
    EXPECT_EQ(a.wev.v, 0) << r.name;
  }
}

TEST(DirQueryLocal, KeyInfoFromLedgerAndDirectory) {
  DqCluster k;
  DqNode& n = k.N(0);
  n.ledger->latestValidated = 25;
  const Address keyed = DqAddr(1, 0);
  const Address blank = DqAddr(2, 0);
  const Address synth = DqAddr(3, 0, types::AccountClass_Synthetic);
  const Address none = DqAddr(4, 0);
  n.ledger->accounts[keyed] = {10, ledger::account::AF_on, ledger::testing::KeyInfo(0, 3, 4)};
  n.ledger->accounts[blank] = {10, ledger::account::AF_on, std::nullopt};  // blank master key
  n.ledger->accounts[synth] = {12, ledger::account::AF_on, std::nullopt};
  n.ledger->AddEntry(blank, 5, 0, 6);

  struct Got {
    int calls = 0;
    std::optional<AccountDirKeyInfo> k;
    bool verified = false;
  };
  auto ask = [&](const Address& a, RoundNum r, bool accountsBlocked) {
    n.accountsBlocked = accountsBlocked;
    Got g;
    EXPECT_FALSE(k.Q(0).RequestAccountKeyInfo(
        a, r, true,
        [&](const AccountDirKeyInfo* ki, bool v, WaitEvent) -> Error {
          ++g.calls;
          if (ki) g.k = *ki;
          g.verified = v;
          return {};
        },
        nullptr));
    EXPECT_EQ(g.calls, 1);
    return g;
  };
  // The ledger's own keys, verified once validated and not being synced.
  Got g = ask(keyed, 20, false);
  ASSERT_TRUE(g.k && g.k->Vpkey);
  EXPECT_EQ((*g.k->Vpkey)[1], 4);
  EXPECT_TRUE(g.verified);
  EXPECT_FALSE(ask(keyed, 28, false).verified);
  // Only the blank master key in the ledger: the directory's record.
  g = ask(blank, 20, false);
  ASSERT_TRUE(g.k);
  EXPECT_EQ(g.k->Round, 5u);
  EXPECT_TRUE(g.verified);
  // Accounts being synced: a ledger record of an account that is not held
  // is not used, and a held one is unverified.
  g = ask(keyed, 20, true);
  EXPECT_FALSE(g.k);
  n.held.insert(keyed);
  g = ask(keyed, 20, true);
  ASSERT_TRUE(g.k);
  EXPECT_FALSE(g.verified);
  // A stationary account of this shard has an empty key record, not none.
  g = ask(synth, 20, true);
  ASSERT_TRUE(g.k);
  EXPECT_TRUE(g.k->IsEmpty());
  EXPECT_FALSE(ask(none, 20, false).k);
}

TEST(DirQueryLocal, ValidationKeyOfTheHostIsVerified) {
  DqCluster k;
  DqNode& n = k.N(0);
  const Address host = DqAddr(1, 1);
  n.host = host;
  n.hostKey[0] = 3;
  n.hostKey[5] = 0x77;
  int calls = 0;
  EXPECT_FALSE(k.Q(0).RequestAccountValidationKey(
      host, 30,
      [&](const types::VPublicKey* vk, bool v, WaitEvent) -> Error {
        ++calls;
        EXPECT_TRUE(vk && *vk == n.hostKey);
        EXPECT_TRUE(v);
        return {};
      },
      nullptr));
  EXPECT_EQ(calls, 1);
}

// A 302 answer whose own proof does not check against the node's round
// state carries no proof and check round 0; with a good one it carries both.
TEST(DirQueryAnswer, ReplyProofOnlyWhenItChecks) {
  for (bool wrongHash : {false, true}) {
    DqCluster k;
    DqNode& n = k.N(3);
    const Address a = DqAddr(1, 1);
    n.ledger->AddEntry(a, 5, 0, 6);
    n.ledger->Validate(12, &k.world, wrongHash);
    auto [rep, err] = k.Q(3).buildReplyDirectory(msgRequestDirectory{a, 10});
    ASSERT_TRUE(rep) << err.text();
    EXPECT_EQ(rep->addr, a);
    EXPECT_EQ(rep->workingShardP1, 1);
    EXPECT_EQ(rep->workingShardRound, 6u);
    EXPECT_EQ(rep->keyInfo.Round, 5u);
    EXPECT_EQ(rep->proof.has_value(), !wrongHash) << wrongHash;
    EXPECT_EQ(rep->checkRound, wrongHash ? 0u : 12u);
  }
}

TEST(DirQueryAnswer, DeclinesAndAnswersWithoutEntry) {
  DqCluster k;
  // Another home shard: declined.
  auto [rep, err] = k.Q(3).buildReplyDirectory(msgRequestDirectory{DqAddr(1, 0), 10});
  EXPECT_FALSE(rep);
  EXPECT_EQ(err.text(), "wrong home shard");
  // Directory being synced: declined without an error.
  k.N(3).directoryBlocked = true;
  std::tie(rep, err) = k.Q(3).buildReplyDirectory(msgRequestDirectory{DqAddr(1, 1), 10});
  EXPECT_FALSE(rep);
  EXPECT_FALSE(err);
  k.N(3).directoryBlocked = false;
  // Unknown: an empty answer.
  std::tie(rep, err) = k.Q(3).buildReplyDirectory(msgRequestDirectory{DqAddr(1, 1), 10});
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->addr, Address{});
  EXPECT_EQ(rep->workingShardP1, 0);
  EXPECT_FALSE(rep->proof);
  // A stationary account of the ledger: its shard from the run's start.
  const Address synth = DqAddr(2, 1, types::AccountClass_Contract);
  k.N(3).ledger->accounts[synth] = {4, ledger::account::AF_on, std::nullopt};
  std::tie(rep, err) = k.Q(3).buildReplyDirectory(msgRequestDirectory{synth, 10});
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->addr, synth);
  EXPECT_EQ(rep->workingShardP1, 2);
  EXPECT_EQ(rep->workingShardRound, 4u);
}

TEST(DirQueryAnswer, PrechecksForwardUntilTheHomeShard) {
  msgRequestDirectory req{DqAddr(1, 1), 10};
  types::Buffer b;
  ASSERT_FALSE(req.Write(b));
  auto made = network::MakeMessage(MSG_REQUEST_ACCOUNT_DIRECTORY, b.Take(), 0, 0);
  ASSERT_TRUE(made.ok());
  network::Message& m = **made;
  network::PrecheckInfo info;
  info.TotalShardCount = 2;
  // As an answer the 28 request bytes are too short for a directory reply
  // but read as an existence reply.
  struct Row {
    uint8_t protocol;
    ShardNum local;
    bool wantDir, wantExistence;
  } rows[] = {{network::PROTOCOL_QUERY, 0, true, true},
              {network::PROTOCOL_QUERY, 1, false, false},
              {network::PROTOCOL_ANSWER, 0, false, true},
              {network::PROTOCOL_BROADCAST, 0, false, false}};
  for (const Row& r : rows) {
    m.ChangeProtocol(r.protocol);
    info.LocalShard = r.local;
    EXPECT_EQ(precheckMsgReqDirectory(m, 0, info), r.wantDir) << int(r.protocol) << " " << r.local;
    EXPECT_EQ(precheckMsgReqAccountExistence(m, 0, info), r.wantExistence) << int(r.protocol) << " " << r.local;
  }
  // A cut request is never forwarded; an answer that reads is.
  EXPECT_FALSE(precheckMsgReqDirectory(m, 1, info));
  msgReplyAccountExistence ex{DqAddr(1, 1), true};
  types::Buffer eb;
  ASSERT_FALSE(ex.Write(eb));
  auto answer = network::MakeMessage(MSG_REQUEST_ACCOUNT_EXISTENCE, eb.Take(), 0, 0);
  ASSERT_TRUE(answer.ok());
  (*answer)->ChangeProtocol(network::PROTOCOL_ANSWER);
  EXPECT_TRUE(precheckMsgReqAccountExistence(**answer, 0, info));
  EXPECT_FALSE(precheckMsgReqDirectory(**answer, 0, info)) << "too short for a directory answer";
}

// ---------------------------------------------------------------------------
// Between shards.

// Accounts of home shard 1, one working in shard 0, one in shard 1, proven
// by shard 1's validated round state.
struct DqMoved {
  DqCluster k;
  Address a = DqAddr(5, 1);
  Address b = DqAddr(8, 1);
  DqMoved() {
    k.AddEntryInShard(1, a, 5, 0, 6);
    k.AddEntryInShard(1, b, 5, 1, 6);
    k.ValidateShard(1, 31);
  }
};

TEST(DirQueryRemote, WorkingShardIsVerifiedAndCached) {
  DqMoved m;
  ledger::directory::DirectoryInfo& dir = m.k.N(0).ledger->env.di;
  // An account working in the asker's own shard is not cached (the shard
  // learns of it by its arrival); one working elsewhere is.
  for (const Address& acc : {m.a, m.b}) {
    DqShardAnswer a;
    ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(acc, 30, true, dqRecordShard(a), [&](WaitEvent) { ++a.expired; }));
    EXPECT_EQ(a.calls, 0) << "a remote answer comes later";
    m.k.Run();
    ASSERT_GE(a.calls, 1);
    ASSERT_TRUE(a.ws);
    EXPECT_EQ(a.ws->Shard, acc == m.a ? 0 : 1);
    EXPECT_EQ(a.ws->Round, 6u);
    EXPECT_TRUE(a.verified);
    EXPECT_EQ(a.expired, 0);
  }
  ASSERT_EQ(dir.cachedDirectoryMap.size(), 1u);
  auto [view, err] = dir.GetAccountDirectory(m.b, 30, true, true);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(view.verified);
  EXPECT_TRUE(*view.verified);

  // The next request is answered from the cache at once, with its flag.
  DqShardAnswer b;
  ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(m.b, 35, true, dqRecordShard(b), nullptr));
  EXPECT_EQ(b.calls, 1);
  ASSERT_TRUE(b.ws);
  EXPECT_EQ(b.ws->Shard, 1);
  EXPECT_TRUE(b.verified);
  // So are its keys.
  int keyCalls = 0;
  ASSERT_FALSE(m.k.Q(0).RequestAccountKeyInfo(
      m.b, 35, true,
      [&](const AccountDirKeyInfo* k, bool v, WaitEvent) -> Error {
        ++keyCalls;
        EXPECT_TRUE(k && v);
        return {};
      },
      nullptr));
  EXPECT_EQ(keyCalls, 1);
  // A cached key record of the asked round itself is not taken: the home
  // shard is asked, whose directory has no key in force before round 5.
  int earlyCalls = 0;
  bool earlyKey = true;
  ASSERT_FALSE(m.k.Q(0).RequestAccountKeyInfo(
      m.b, 5, true,
      [&](const AccountDirKeyInfo* k, bool, WaitEvent) -> Error {
        ++earlyCalls;
        earlyKey = k != nullptr;
        return {};
      },
      nullptr));
  EXPECT_EQ(earlyCalls, 0);
  m.k.Run();
  EXPECT_GE(earlyCalls, 1);
  EXPECT_FALSE(earlyKey);

  // The entry lives CACHED_DIRECTORY_LIFETIME rounds; afterwards the home
  // shard is asked again (and proves its answer by a later round state).
  m.k.ValidateShard(1, 30 + ledger::directory::CACHED_DIRECTORY_LIFETIME);
  DqShardAnswer c;
  ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(m.b, 30 + ledger::directory::CACHED_DIRECTORY_LIFETIME, true,
                                                   dqRecordShard(c), nullptr));
  EXPECT_EQ(c.calls, 0) << "an expired cache entry must not answer";
  EXPECT_EQ(dir.cachedDirectoryMap.size(), 0u);
  m.k.Run();
  EXPECT_GE(c.calls, 1);
  EXPECT_EQ(dir.cachedDirectoryMap.size(), 1u);
}

TEST(DirQueryRemote, AnswerOfAShardWhoseRoundStateIsUnknownIsNotVerified) {
  DqMoved m;
  // The requester's world has not seen shard 1's round state 31 yet.
  m.k.world.vrs[1].clear();
  DqShardAnswer a;
  ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(m.a, 30, true, dqRecordShard(a), nullptr));
  m.k.Run();
  ASSERT_GE(a.calls, 1);
  ASSERT_TRUE(a.ws);
  EXPECT_FALSE(a.verified);
  // A pending proof check, not a failed one.
  DqWorld older;
  older.vrs[1] = {DirRoundState{20, types::Digest{}}};
  m.k.N(0).world = &older;
  const AccountDirKeyInfo ki = ledger::testing::KeyInfo(5, 7, 9);
  types::MerkleProof p;
  const ledger::directory::ShardRoundPair ws{0, 6};
  EXPECT_EQ(m.k.Q(0).checkDirectoryProof(m.a, 31, &ws, ki, 0, &p), std::make_pair(false, true));
  m.k.N(0).world = &m.k.world;
}

TEST(DirQueryRemote, FailedOwnProofReachesTheAskerUnverified) {
  DqCluster k;
  const Address a = DqAddr(8, 1);
  k.AddEntryInShard(1, a, 5, 1, 6);
  // The answering nodes' own round state does not match their directory:
  // they send no proof.
  for (size_t i = 3; i < 5; ++i) k.N(i).ledger->Validate(31, nullptr, true);
  k.world.vrs[1] = {DirRoundState{31, k.N(3).ledger->env.di.CalculateDirectoryHash(31)}};
  DqShardAnswer ans;
  ASSERT_FALSE(k.Q(0).RequestAccountWorkingShard(a, 30, true, dqRecordShard(ans), nullptr));
  k.Run();
  ASSERT_GE(ans.calls, 1);
  ASSERT_TRUE(ans.ws);
  EXPECT_FALSE(ans.verified);
  auto [view, err] = k.N(0).ledger->env.di.GetAccountDirectory(a, 30, true, true);
  EXPECT_TRUE(err) << "an answer without a proof is not cached";
  (void)view;
}

TEST(DirQueryRemote, AccountQueryReachesTheWorkingShard) {
  DqMoved m;
  const Address unknown = DqAddr(6, 1);
  std::vector<int> got(5, 0);
  for (size_t i = 0; i < 5; ++i)
    m.k.c.F(i).SetQueryHandler(kDqProbe, types::TimeDuration(10 * network::protocol::testing::kSec), 0, false, nullptr, nullptr,
                               [&got, i](const ReplyKey&, const network::PeerRef&, types::ByteView) -> Error {
                                 ++got[i];
                                 return {};
                               });
  m.k.c.Settle();
  network::MarshalWrapper body(types::Bytes{1, 2, 3});
  struct Row {
    size_t from;
    Address addr;
    std::vector<int> want;
  } rows[] = {
      // From the other shard: the home shard tells where it works.
      {0, m.a, {1, 1, 1, 0, 0}},
      // From the home shard: its own directory.
      {4, m.a, {1, 1, 1, 0, 0}},
  };
  for (const Row& r : rows) {
    std::fill(got.begin(), got.end(), 0);
    ASSERT_FALSE(network::protocol::SendQueryToAccount(m.k.m2a[r.from].get(), r.addr, kDqProbe, &body, nullptr, nullptr));
    m.k.Run();
    EXPECT_EQ(got, r.want) << "from " << r.from;
  }
  // An account no directory knows: the caller hears EQA_NoAccount.
  std::fill(got.begin(), got.end(), 0);
  int noAccount = 0;
  ASSERT_FALSE(network::protocol::SendQueryToAccount(
      m.k.m2a[0].get(), unknown, kDqProbe, &body,
      [&](const ReplyKey&, const network::PeerRef&, types::ByteView, WaitEvent w) -> Error {
        if (w.IsSet(network::protocol::EQA_NoAccount)) ++noAccount;
        return {};
      },
      nullptr));
  m.k.Run();
  EXPECT_GE(noAccount, 1);
  EXPECT_EQ(got, std::vector<int>(5, 0));
}

// A notice goes only where a proven answer says. A forging node of the home
// shard answers first, naming another working shard without a proof or with
// the proof of the true entry: the notice neither follows it nor ends with
// it; it waits for the honest node's proven answer, and without one it is
// not sent at all. Nothing of the forged answer is cached.
TEST(DirQueryRemote, ForgedAnswerCannotRedirectANotice) {
  constexpr network::MsgType kNotice = network::MSG_USER + 92;
  enum class Forgery { NoProof, TrueEntrysProof };
  struct Row {
    const char* name;
    Forgery forgery;
    bool honestAnswers;
    std::vector<int> noticed;
  } rows[] = {
      {"no proof, then the honest answer", Forgery::NoProof, true, {0, 0, 0, 1, 1}},
      {"the true entry's proof, then the honest answer", Forgery::TrueEntrysProof, true, {0, 0, 0, 1, 1}},
      {"no proof, nobody else", Forgery::NoProof, false, {0, 0, 0, 0, 0}},
      {"the true entry's proof, nobody else", Forgery::TrueEntrysProof, false, {0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DqMoved m;
    std::vector<int> noticed(5, 0);
    for (size_t i = 0; i < 5; ++i)
      m.k.c.F(i).SetMessageHandler(kNotice, 0, false, false, [&noticed, i](const network::MessagePtr&) -> Error {
        ++noticed[i];
        return {};
      });
    // Node 3 forges: b works in shard 0.
    network::NetFacade& f3 = m.k.c.F(3);
    f3.SetQueryHandler(MSG_REQUEST_ACCOUNT_DIRECTORY, types::TimeDuration(20 * network::protocol::testing::kSec), 0, false,
                       nullptr, precheckMsgReqDirectory,
                       [&](const ReplyKey& key, const network::PeerRef&, types::ByteView data) -> Error {
                         msgRequestDirectory req;
                         types::BytesReader r(data);
                         if (Error e = req.Read(r)) return e;
                         auto [honest, err] = m.k.Q(3).buildReplyDirectory(req);
                         EXPECT_TRUE(honest && honest->proof) << err.text();
                         if (!honest) return err;
                         msgReplyDirectory forged = *honest;
                         forged.workingShardP1 = 1;
                         if (row.forgery == Forgery::NoProof) {
                           forged.proof.reset();
                           forged.checkRound = 0;
                         }
                         types::Buffer b;
                         if (Error e = forged.Write(b)) return e;
                         network::MarshalWrapper payload(b.Take());
                         return f3.SendAnswer(key, &payload);
                       });
    // Nodes 3 and 4 do not hear each other, so neither relays the other's
    // answer; node 4 answers honestly, but only after the forgery arrived.
    const network::NodeID id3 = network::protocol::testing::PtNodeID(4), id4 = network::protocol::testing::PtNodeID(5);
    m.k.c.bus.SetFilter([id3, id4](const network::NodeID& from, const network::NodeID& to, const auto&) {
      return (from == id3 && to == id4) || (from == id4 && to == id3) ? 0 : 1;
    });
    std::vector<std::function<void()>> later;
    m.k.c.F(4).SetQueryHandler(
        MSG_REQUEST_ACCOUNT_DIRECTORY, types::TimeDuration(20 * network::protocol::testing::kSec), 0, false, nullptr,
        precheckMsgReqDirectory, [&](const ReplyKey& key, const network::PeerRef& peer, types::ByteView data) -> Error {
          if (!row.honestAnswers) return m.k.N(4).SkipReply(key, {});
          later.push_back([&m, key, peer, bytes = types::Bytes(data.begin(), data.end())] {
            Error e = m.k.Q(4).onReceiveRequestAccountDirectory(key, peer, bytes);
            EXPECT_FALSE(e) << e.text();
          });
          return {};
        });
    m.k.c.Settle();

    int expired = 0;
    network::MarshalWrapper body(types::Bytes{7});
    ASSERT_FALSE(
        network::protocol::NotifyToAccount(m.k.m2a[0].get(), m.b, kNotice, &body, [&](WaitEvent) { ++expired; }));
    m.k.Run();
    EXPECT_EQ(noticed, std::vector<int>(5, 0)) << "the forged answer routes nothing";
    EXPECT_EQ(later.size(), row.honestAnswers ? 1u : 0u);
    for (auto& f : later) f();
    m.k.Run(25 * network::protocol::testing::kSec);
    EXPECT_EQ(noticed, row.noticed);
    EXPECT_EQ(expired, row.honestAnswers ? 0 : 1);
    // Only a proven entry is cached, and it names shard 1.
    auto [view, err] = m.k.N(0).ledger->env.di.GetAccountDirectory(m.b, 30, true, true);
    EXPECT_EQ(!err, row.honestAnswers) << err.text();
    if (!err) {
      ASSERT_TRUE(view.shardInfo);
      EXPECT_EQ(view.shardInfo->Shard, 1);
    }
  }
}

TEST(DirQueryRemote, KeysAddressAndExistence) {
  DqMoved m;
  // Key info of another shard's account, proven.
  std::optional<AccountDirKeyInfo> key;
  bool keyVerified = false;
  ASSERT_FALSE(m.k.Q(0).RequestAccountKeyInfo(
      m.a, 30, true,
      [&](const AccountDirKeyInfo* k, bool v, WaitEvent) -> Error {
        if (k) key = *k;
        keyVerified = v;
        return {};
      },
      nullptr));
  m.k.Run();
  ASSERT_TRUE(key && key->Pkey);
  EXPECT_TRUE(keyVerified);
  // The validation key keeps the flag; asked from node 1, which has no cache yet.
  std::optional<types::VPublicKey> vk;
  bool vkVerified = false;
  ASSERT_FALSE(m.k.Q(1).RequestAccountValidationKey(
      m.a, 30,
      [&](const types::VPublicKey* k, bool v, WaitEvent) -> Error {
        if (k) vk = *k;
        vkVerified = v;
        return {};
      },
      nullptr));
  m.k.Run();
  ASSERT_TRUE(vk);
  EXPECT_EQ((*vk)[1], 9);
  EXPECT_TRUE(vkVerified);

  // The full address of a key address through its query address.
  std::optional<Address> full;
  ASSERT_FALSE(m.k.Q(2).RequestAccountAddress(
      m.a.GetKeyAddress(), true,
      [&](const Address* a, bool, WaitEvent) -> Error {
        if (a) full = *a;
        return {};
      },
      nullptr));
  m.k.Run();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, m.a);

  // Existence: known, and unknown (answered with the new address).
  struct Ex {
    int calls = 0, expired = 0;
    Address addr{};
    bool exists = false;
  };
  auto askExistence = [&](size_t from, const types::KeyAddress& ka, Ex& e) {
    return m.k.Q(from).RequestAccountExistence(
        ka, true,
        [&e](const Address& a, bool x, WaitEvent) -> Error {
          ++e.calls;
          e.addr = a;
          e.exists = x;
          return {};
        },
        [&e](WaitEvent) { ++e.expired; });
  };
  Ex known, unknown;
  ASSERT_FALSE(askExistence(0, m.a.GetKeyAddress(), known));
  const types::KeyAddress ghost = DqAddr(7, 1).GetKeyAddress();
  ASSERT_FALSE(askExistence(0, ghost, unknown));
  m.k.Run();
  ASSERT_GE(known.calls, 1);
  EXPECT_TRUE(known.exists);
  EXPECT_EQ(known.addr, m.a);
  ASSERT_GE(unknown.calls, 1);
  EXPECT_FALSE(unknown.exists);
  EXPECT_EQ(unknown.addr.GetKeyAddress(), ghost);
  EXPECT_EQ(unknown.addr.GetClass(), types::AccountClass_User);
  EXPECT_EQ(known.expired + unknown.expired, 0);
}

// No answer: every request reports the expiry through on-expire, and the
// existence query does not pretend the account is new.
TEST(DirQueryRemote, UnansweredQueriesExpire) {
  DqMoved m;
  for (size_t i = 3; i < 5; ++i) m.k.N(i).ledger.reset();  // they decline
  int expired = 0, returned = 0;
  auto onExpire = [&](WaitEvent) { ++expired; };
  const RoundNum r = 30;
  ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(
      m.a, r, true, [&](const network::protocol::ShardRoundPair*, bool, WaitEvent) { return ++returned, Error(); }, onExpire));
  ASSERT_FALSE(m.k.Q(0).RequestAccountKeyInfo(
      m.a, r, true, [&](const AccountDirKeyInfo*, bool, WaitEvent) { return ++returned, Error(); }, onExpire));
  ASSERT_FALSE(m.k.Q(1).RequestAccountValidationKey(
      m.a, r, [&](const types::VPublicKey*, bool, WaitEvent) { return ++returned, Error(); }, onExpire));
  ASSERT_FALSE(m.k.Q(1).RequestAccountAddress(
      m.a.GetKeyAddress(), true, [&](const Address*, bool, WaitEvent) { return ++returned, Error(); }, onExpire));
  ASSERT_FALSE(m.k.Q(2).RequestAccountExistence(
      m.a.GetKeyAddress(), true, [&](const Address&, bool, WaitEvent) { return ++returned, Error(); }, onExpire));
  m.k.Run(25 * network::protocol::testing::kSec);
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(expired, 5);
  EXPECT_FALSE(m.k.N(3).skipped.empty());
}

// Answers that arrive after the queries object is gone, or after the
// asking ledger was swapped out, only log.
TEST(DirQueryRemote, LateAnswersOnlyLog) {
  DqMoved m;
  int returned = 0;
  ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(
      m.a, 30, true, [&](const network::protocol::ShardRoundPair*, bool, WaitEvent) { return ++returned, Error(); }, nullptr));
  m.k.queries[0].reset();
  m.k.Run();
  EXPECT_EQ(returned, 0);

  // The asking ledger is replaced before the answer: the caller still gets
  // the address, but neither ledger caches it.
  std::optional<Address> full;
  ASSERT_FALSE(m.k.Q(1).RequestAccountAddress(
      m.a.GetKeyAddress(), true,
      [&](const Address* a, bool, WaitEvent) -> Error {
        if (a) full = *a;
        return {};
      },
      nullptr));
  std::weak_ptr<DqLedger> old = m.k.N(1).ledger;
  m.k.N(1).ledger = std::make_shared<DqLedger>(0);
  m.k.Run();
  EXPECT_TRUE(old.expired());
  ASSERT_TRUE(full);
  EXPECT_EQ(m.k.N(1).ledger->env.di.cachedDirectoryMap.size(), 0u);
  EXPECT_FALSE(m.k.N(1).printed.empty());
}

// The shard's own accounts are never shadowed by the cache.
TEST(DirQueryRemote, NoCacheForAccountsOfTheLocalLedger) {
  DqMoved m;
  m.k.N(0).ledger->accounts[m.a] = {40, ledger::account::AF_on, std::nullopt};  // arrives later
  DqShardAnswer a;
  ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(m.a, 30, true, dqRecordShard(a), nullptr));
  m.k.Run();
  ASSERT_GE(a.calls, 1);
  EXPECT_EQ(m.k.N(0).ledger->env.di.cachedDirectoryMap.size(), 0u);
}

}  // namespace
}  // namespace qc::node::localproc::dir

namespace qc::node::localproc::dir {
namespace {

using namespace qc::node::localproc::dir::dqtesting;

// The home shard's own entry comes with a proof of its first validated
// round state from the asked round on, which another shard's node accepts.
TEST(DirQueryHome, DirectoryEntryWithItsProof) {
  DqMoved m;
  struct Got {
    int calls = 0;
    Address stored{};
    std::optional<ledger::directory::ShardRoundPair> ws;
    std::optional<AccountDirKeyInfo> key;
    std::optional<types::MerkleProof> proof;
    RoundNum proofRound = 0;
  };
  auto ask = [&](size_t node, const Address& a, RoundNum r) {
    Got g;
    EXPECT_FALSE(m.k.Q(node).RequestAccountDirectory(
        a, r,
        [&g](const Address& s, const ledger::directory::ShardRoundPair* ws, const AccountDirKeyInfo* k,
             const types::MerkleProof* p, RoundNum pr, WaitEvent) -> Error {
          ++g.calls;
          g.stored = s;
          if (ws) g.ws = *ws;
          if (k) g.key = *k;
          if (p) g.proof = *p;
          g.proofRound = pr;
          return {};
        },
        nullptr));
    return g;
  };
  Got g = ask(3, m.a, 10);
  ASSERT_EQ(g.calls, 1) << "answered by the home shard's own directory";
  EXPECT_EQ(g.stored, m.a);
  ASSERT_TRUE(g.ws && g.key && g.proof);
  EXPECT_EQ(g.proofRound, 31u);
  EXPECT_EQ(m.k.Q(0).checkDirectoryProof(g.stored, g.proofRound, &*g.ws, *g.key, 0, &*g.proof),
            std::make_pair(true, false));
  // A changed key record or working shard does not pass.
  ledger::directory::ShardRoundPair other = *g.ws;
  other.Shard = 1;
  EXPECT_FALSE(m.k.Q(0).checkDirectoryProof(g.stored, g.proofRound, &other, *g.key, 0, &*g.proof).first);
  AccountDirKeyInfo otherKey = *g.key;
  otherKey.Round = 4;
  EXPECT_FALSE(m.k.Q(0).checkDirectoryProof(g.stored, g.proofRound, &*g.ws, otherKey, 0, &*g.proof).first);

  // Asked after the last validated round: no proof.
  g = ask(3, m.a, 32);
  ASSERT_EQ(g.calls, 1);
  EXPECT_TRUE(g.ws);
  EXPECT_FALSE(g.proof);
  EXPECT_EQ(g.proofRound, 0u);

  // A stationary account of the home shard: its ledger run, no keys.
  const Address vme = DqAddr(9, 1, types::AccountClass_VmEngine);
  m.k.N(3).ledger->accounts[vme] = {3, ledger::account::AF_on, std::nullopt};
  g = ask(3, vme, 10);
  ASSERT_EQ(g.calls, 1);
  ASSERT_TRUE(g.ws);
  EXPECT_EQ(g.ws->Shard, 1);
  EXPECT_EQ(g.ws->Round, 3u);
  EXPECT_FALSE(g.key);
}

// An answer that arrives after the node's shard changed is handed on with
// that event but not cached.
TEST(DirQueryHome, ShardChangedAnswerIsNotCached) {
  DqMoved m;
  int calls = 0;
  WaitEvent seen;
  FnOnAccountDirectory h =
      m.k.Q(0).workingShardAnswer(30, [&](const network::protocol::ShardRoundPair* ws, bool, WaitEvent w) -> Error {
        ++calls;
        seen = w;
        EXPECT_TRUE(ws);
        return {};
      });
  const ledger::directory::ShardRoundPair ws{1, 6};
  const AccountDirKeyInfo k = ledger::testing::KeyInfo(5, 7, 9);
  // The home shard's proof of the entry: the answer is verified.
  const std::optional<types::MerkleProof> proof = m.k.N(3).ledger->env.di.GenerateProof(nullptr, 31, m.b);
  ASSERT_TRUE(proof);
  WaitEvent changed;
  changed.v = WaitEvent::wev_ShardChanged;
  ASSERT_FALSE(h(m.b, &ws, &k, &*proof, 31, changed));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen.IsShardChanged());
  EXPECT_TRUE(m.k.N(0).ledger->env.di.cachedDirectoryMap.empty());
  ASSERT_FALSE(h(m.b, &ws, &k, &*proof, 31, WaitEvent{}));
  EXPECT_EQ(m.k.N(0).ledger->env.di.cachedDirectoryMap.size(), 1u);
}

}  // namespace
}  // namespace qc::node::localproc::dir

namespace qc::node::localproc::dir {
namespace {

using namespace qc::node::localproc::dir::dqtesting;

// The home shard's answers to 303, and its refusals.
TEST(DirQueryAnswer, ExistenceAnswersOfTheHomeShard) {
  DqMoved m;
  const Address vme = DqAddr(9, 1, types::AccountClass_VmEngine);
  const Address absentVme = DqAddr(10, 1, types::AccountClass_VmEngine);
  const Address held = DqAddr(11, 1);
  for (size_t i = 3; i < 5; ++i) {
    m.k.N(i).ledger->accounts[vme] = {3, ledger::account::AF_on, std::nullopt};
    m.k.N(i).ledger->accounts[held] = {3, ledger::account::AF_on, std::nullopt};
  }
  Address otherHour = m.a;
  otherHour[20] ^= 1;  // another creation hour of the same key address
  const Address ghost = DqAddr(12, 1);
  struct Row {
    const char* name;
    Address asked;
    bool answered;
    Address addr;
    bool exists;
    std::string declined;
  } rows[] = {
      {"stationary account of the ledger", vme, true, vme, true, ""},
      {"stationary account the ledger lacks", absentVme, true, Address{}, false, ""},
      {"account of the ledger by its key address", DirQueryAddress(held.GetKeyAddress()), true, held, true, ""},
      {"directory entry", DirQueryAddress(m.a.GetKeyAddress()), true, m.a, true, ""},
      {"unknown key address", DirQueryAddress(ghost.GetKeyAddress()), true,
       DirNewAddress(ghost.GetKeyAddress(), types::GetCurrentATU()), false, ""},
      {"another creation hour", otherHour, false, Address{}, false, "unusable addr, error GetAccountDirectory"},
      {"another home shard", DqAddr(13, 0), false, Address{}, false, "wrong home shard"},
  };
  for (const Row& r : rows) {
    for (size_t i = 3; i < 5; ++i) m.k.N(i).skipped.clear();
    int answers = 0, expired = 0;
    Address got{};
    bool exists = !r.exists;
    ASSERT_FALSE(m.k.Q(0).requestAccountExistence(
        r.asked, 30, 1,
        [&](const Address& a, bool x, WaitEvent) -> Error {
          ++answers;
          got = a;
          exists = x;
          return {};
        },
        [&](WaitEvent) { ++expired; }));
    m.k.Run(r.answered ? 2 * network::protocol::testing::kSec : 25 * network::protocol::testing::kSec);
    if (!r.answered) {
      EXPECT_EQ(answers, 0) << r.name;
      EXPECT_EQ(expired, 1) << r.name;
      ASSERT_FALSE(m.k.N(3).skipped.empty()) << r.name;
      EXPECT_EQ(m.k.N(3).skipped.back(), r.declined) << r.name;
      continue;
    }
    ASSERT_GE(answers, 1) << r.name;
    EXPECT_EQ(got, r.addr) << r.name;
    EXPECT_EQ(exists, r.exists) << r.name;
  }
}

// A malformed request is declined with its read error; a malformed answer
// reaches no callback.
TEST(DirQueryAnswer, MalformedRecordsStopAtTheReader) {
  DqCluster k;
  const types::Bytes shortReq(MsgRequestDirectorySize - 1, 0);
  ReplyKey key;
  key.ID = MSG_REQUEST_ACCOUNT_DIRECTORY;
  (void)k.Q(3).onReceiveRequestAccountDirectory(key, network::PeerRef{}, shortReq);
  (void)k.Q(3).onReceiveRequestAccountExistence(key, network::PeerRef{}, shortReq);
  ASSERT_EQ(k.N(3).skipped.size(), 2u);
  EXPECT_EQ(k.N(3).skipped[0], "short directory request");
  int calls = 0;
  const types::Bytes shortRep(MinMsgReplyDirectorySize - 1, 0);
  EXPECT_TRUE(
      k.Q(0).onDirectoryAnswer(DqAddr(1, 1), shortRep, WaitEvent{}, [&](auto&&...) { return ++calls, Error(); }));
  EXPECT_TRUE(k.Q(0).onExistenceAnswer(DqAddr(1, 1), types::Bytes(MsgReplyAccountExistenceSize - 1, 0), WaitEvent{},
                                       [&](const Address&, bool, WaitEvent) { return ++calls, Error(); }));
  EXPECT_EQ(calls, 0);
  // A callback's error is logged, not returned.
  types::Buffer b;
  const msgReplyAccountExistence ex{DqAddr(1, 1), true};
  ASSERT_FALSE(ex.Write(b));
  EXPECT_FALSE(k.Q(0).onExistenceAnswer(DqAddr(1, 1), b.Data(), WaitEvent{},
                                        [](const Address&, bool, WaitEvent) { return Error::Text("caller refused"); }));
  ASSERT_FALSE(k.N(0).printed.empty());
  EXPECT_NE(k.N(0).printed.back().find("callback of requestAccountExistence failed"), std::string::npos);
}

}  // namespace
}  // namespace qc::node::localproc::dir

namespace qc::node::localproc::dir {
namespace {

using namespace qc::node::localproc::dir::dqtesting;

// Answers that name another account than the one asked for, or carry a
// working shard of nobody, are refused: nothing reaches the caller or the
// cache, and the query expires unless an honest answer comes.
TEST(DirQueryRemote, AnswersAboutAnotherAccountAreRefused) {
  struct Row {
    const char* name;
    Address stored;
    ShardNum workingShardP1;
    bool exists;
  };
  DqMoved m;
  const Row rows[] = {
      {"another account", m.b, 2, true},
      {"nobody, with a working shard", Address{}, 2, true},
  };
  for (const Row& r : rows) {
    m.k.N(3).ledger.reset();  // declines
    network::NetFacade& rogue = m.k.c.F(4);
    rogue.SetQueryHandler(MSG_REQUEST_ACCOUNT_DIRECTORY, types::TimeDuration(20 * types::TimeSecond), 0, false, nullptr,
                          precheckMsgReqDirectory,
                          [&rogue, &r](const ReplyKey& key, const network::PeerRef&, types::ByteView) -> Error {
                            msgReplyDirectory rep;
                            rep.addr = r.stored;
                            rep.workingShardP1 = r.workingShardP1;
                            rep.keyInfo = ledger::testing::KeyInfo(5, 7, 9);
                            const network::MarshalWrapper body([&] {
                              types::Buffer b;
                              (void)rep.Write(b);
                              return b.Take();
                            }());
                            return rogue.SendAnswer(key, &body);
                          });
    rogue.SetQueryHandler(MSG_REQUEST_ACCOUNT_EXISTENCE, types::TimeDuration(20 * types::TimeSecond), 0, false, nullptr,
                          precheckMsgReqAccountExistence,
                          [&rogue, &r](const ReplyKey& key, const network::PeerRef&, types::ByteView) -> Error {
                            const msgReplyAccountExistence rep{r.stored, r.exists};
                            const network::MarshalWrapper body([&] {
                              types::Buffer b;
                              (void)rep.Write(b);
                              return b.Take();
                            }());
                            return rogue.SendAnswer(key, &body);
                          });
    int returned = 0, expired = 0;
    ASSERT_FALSE(m.k.Q(0).RequestAccountWorkingShard(
        m.a, 30, true, [&](const network::protocol::ShardRoundPair*, bool, WaitEvent) { return ++returned, Error(); },
        [&](WaitEvent) { ++expired; }));
    ASSERT_FALSE(m.k.Q(0).RequestAccountExistence(
        m.a.GetKeyAddress(), true, [&](const Address&, bool, WaitEvent) { return ++returned, Error(); },
        [&](WaitEvent) { ++expired; }));
    m.k.Run(25 * network::protocol::testing::kSec);
    EXPECT_EQ(returned, 0) << r.name;
    EXPECT_EQ(expired, 2) << r.name;
    EXPECT_TRUE(m.k.N(0).ledger->env.di.cachedDirectoryMap.empty()) << r.name;
  }
}

}  // namespace
}  // namespace qc::node::localproc::dir

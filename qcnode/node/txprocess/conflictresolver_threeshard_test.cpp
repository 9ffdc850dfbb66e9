// A transfer across three shards on the in-memory bus, every node with its
// own ledger on LevelDB: asked for on a node of the sender's shard that does not hold
// the sender, built and proposed by the holder (453), taken in by the shard,
// noticed to the receiver's shard (104), sent there with its proof against
// the sender shard's round state (110) and activated by the receiver's
// holder, whose activation the receiver's shard takes in. The receiver's
// holder killed between the proof and the activation and started again from
// its folders activates the transfer once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "network/msgids.h"
#include "node/txprocess/context/createtxmsg.h"
#include "node/txprocess/context/txcontext_test.h"
#include "node/txprocess/txprocess_shards_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess {
namespace {

// The ids of the holder requests and of the traffic between shards: network/msgids.h.
QC_MSGS_CREATE_TX(QC_MSG_USING)
QC_MSGS_CONFLICT_TABLE(QC_MSG_USING)

using ledger::testing::Cu;
using context::tptest::CbRecord;
using tptest::ShAccount;

// Shard 0: a bystander. Shard 1: the holder of U and a requester that holds
// Q. Shard 2: the holder of R and a node without a host.
struct TransferShards {
  tptest::Shards s;
  const ShAccount U = tptest::MakeShAccount(3);
  const ShAccount R = tptest::MakeShAccount(4);
  const ShAccount Q = tptest::MakeShAccount(5);
  static constexpr int Bystander = 0, H1 = 1, Q1 = 2, H2 = 3, P2 = 4;
  std::vector<context::tptest::CbRecord> got;

  TransferShards() {
    s.Add(0, nullptr);
    s.Add(1, &U);
    s.Add(1, &Q);
    s.Add(2, &R);
    s.Add(2, nullptr);
    s.Open(1, U, 1000000);
    s.Open(1, Q, 1000);
    s.Open(2, R, 5000);
  }
  context::CreateTxCallback Record() {
    return [this](const types::Digest* h, const types::TxPtr& tx, Error err) {
      got.push_back({h ? std::optional<types::Digest>(*h) : std::nullopt, tx, err});
      return Error{};
    };
  }
  // U's transfer of 100 to R asked for on the requester: the unsigned
  // transaction, signed by U's owner, then the signed request. The signed
  // transaction, or none.
  types::TxPtr AskTransfer() {
    const size_t before = got.size();
    EXPECT_FALSE(s[Q1].ctx->ProposeTxTransferCoin(U.addr, R.addr, Cu(100), true, nullptr, 0, Record()));
    s.Settle();
    if (got.size() != before + 1 || !got.back().hash) {
      ADD_FAILURE() << "no unsigned transfer: " << (got.size() > before ? got.back().err.text() : "no answer");
      return nullptr;
    }
    sig = *U.owner.sk.Sign(*got.back().hash);
    height = got.back().tx->Height;
    EXPECT_FALSE(s[Q1].ctx->ProposeTxTransferCoin(U.addr, R.addr, Cu(100), true, &sig, height, Record()));
    s.Settle();
    if (got.size() != before + 2 || got.back().err) {
      ADD_FAILURE() << "signed request: " << (got.size() > before + 1 ? got.back().err.text() : "no answer");
      return nullptr;
    }
    return got.back().tx;
  }
  // Round r begins and the round before it is confirmed in the two shards,
  // the receiver's first.
  void Confirm(types::RoundNum r) {
    s.SetRound(r + 1);
    s.ConfirmRound(2, r);
    s.ConfirmRound(1, r);
  }
  ledger::recvinfo::TxRecvInfoPtr Entry(int i, const types::TxPtr& lead) {
    return s[i].l->GetReceiveList().GetTxRecvInfoFromReceiveList(U.addr, lead).second;
  }
  types::FlexSignature sig;
  types::TxHeight height = 0;
};

TEST(ThreeShards, TransferAskedOfTheHolderCrossesAndIsActivatedOnce) {
  TransferShards t;
  tptest::Shards& s = t.s;
  const types::TxPtr lead = t.AskTransfer();
  ASSERT_TRUE(lead);
  EXPECT_TRUE(s[TransferShards::H1].Holds(t.U.addr, lead)) << "the holder proposed it";
  EXPECT_TRUE(s[TransferShards::Q1].Holds(t.U.addr, lead)) << "the shard took it in";
  EXPECT_FALSE(s[TransferShards::Bystander].l->HasAccount(t.U.addr));
  for (int i : {TransferShards::H2, TransferShards::P2}) {
    ledger::recvinfo::TxRecvInfoPtr e = t.Entry(i, lead);
    ASSERT_TRUE(e) << "node " << i << ": the notice filled the receive list";
    EXPECT_EQ(e->TxiLead->ConfirmedRound, 0u) << "node " << i;
  }
  EXPECT_EQ(s[TransferShards::H2].CountKind(t.R.addr, types::TX_ACTIVATE_COIN), 0);

  // The round is confirmed, the receiver's shard first: the transfer goes
  // with its proof.
  t.Confirm(tptest::Shards::StartRound + 1);
  s.Settle();
  for (int i : {TransferShards::H2, TransferShards::P2}) {
    ledger::recvinfo::TxRecvInfoPtr e = t.Entry(i, lead);
    ASSERT_TRUE(e) << "node " << i;
    EXPECT_NE(e->TxiLead->ConfirmedRound, 0u) << "node " << i;
    EXPECT_EQ(s[i].CountKind(t.R.addr, types::TX_ACTIVATE_COIN), 1) << "node " << i;
  }

  // The same signed request again: the holder finds it in the chain.
  const size_t before = t.got.size();
  ASSERT_FALSE(s[TransferShards::Q1].ctx->ProposeTxTransferCoin(t.U.addr, t.R.addr, Cu(100), true, &t.sig, t.height,
                                                                  t.Record()));
  s.Settle();
  ASSERT_EQ(t.got.size(), before + 1);
  EXPECT_EQ(t.got.back().err.text(), util::cerrors::New(util::cerrors::E_RedundantRequest).text());
  EXPECT_FALSE(t.got.back().tx);

  // A later confirmation sends the transfer again; nothing is activated twice.
  t.Confirm(tptest::Shards::StartRound + 2);
  s.Settle();
  s[TransferShards::H2].ActivationPass();
  s.Settle();
  for (int i : {TransferShards::H2, TransferShards::P2})
    EXPECT_EQ(s[i].CountKind(t.R.addr, types::TX_ACTIVATE_COIN), 1) << "node " << i;
}

// An address of shard 2 that is not open, funded by U: the transfer waits in
// its home shard's receive lists (the ledgers' round clock makes the address
// usable), the list of its unconfirmed waiting transfers is given there and
// refused with "no handler" elsewhere (450); once confirmed, a node of U's shard opens the account
// for its host through the home shard (451): unsigned first, then signed by
// the address's key, proposed by a node of the home shard and taken in by
// every ledger there.
TEST(ThreeShards, AnAddressOfAnotherShardIsOpenedThroughItsHomeShard) {
  TransferShards t;
  tptest::Shards& s = t.s;
  // A master key whose address (of the clock's hour) lives in shard 2.
  types::FlexKeyPair master;
  types::Address N{};
  for (uint8_t seed = 1; seed < 64; ++seed) {
    types::testutil::SeededReader r(900 + seed);
    master = *types::GenerateMasterKey(&r);
    N = types::NewAddress(&master.pk).GetKeyAddress().GetAddress(tptest::Shards::Hour, types::AccountClass_User);
    if (ledger::world::CalculateHomeShard(N, 3) == 2) break;
  }
  ASSERT_EQ(ledger::world::CalculateHomeShard(N, 3), 2);
  types::testutil::SeededReader nr(990);
  const types::FlexKeyPair nodeKey = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &nr);
  const types::FlexSignature keysign = *master.sk.Sign(nodeKey.pk.ToBytes());

  // U's holder sends to N.
  tptest::ShNode& h1 = s[TransferShards::H1];
  ASSERT_FALSE(h1.ctx->ProposeTxTransferCoin(t.U.addr, N, Cu(300), true, nullptr, 0, t.Record()));
  ASSERT_EQ(t.got.size(), 1u);
  ASSERT_TRUE(t.got[0].hash) << t.got[0].err.text();
  const types::FlexSignature usig = *t.U.owner.sk.Sign(*t.got[0].hash);
  ASSERT_FALSE(h1.ctx->ProposeTxTransferCoin(t.U.addr, N, Cu(300), true, &usig, t.got[0].tx->Height, t.Record()));
  ASSERT_EQ(t.got.size(), 2u);
  ASSERT_FALSE(t.got[1].err) << t.got[1].err.text();
  const types::TxPtr lead = t.got[1].tx;
  s.Settle();
  // The unconfirmed waiting transfers: listed in N's home shard, asked of
  // it elsewhere.
  std::vector<types::AddrTxPair> listed;
  ASSERT_FALSE(s[TransferShards::H2].oa->RequestTxListForOpenAccount(
      N, s.Round(), [&](const std::vector<types::AddrTxPair>& list, const std::vector<types::AddrTxPair>&, Error err) {
        EXPECT_FALSE(err) << err.text();
        listed = list;
        return Error{};
      }));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Addr, t.U.addr);
  bool called = false;
  const Error elsewhere = s[TransferShards::Q1].oa->RequestTxListForOpenAccount(
      N, s.Round(), [&](const std::vector<types::AddrTxPair>&, const std::vector<types::AddrTxPair>&, Error) {
        called = true;
        return Error{};
      });
  EXPECT_EQ(util::cerrors::ErrCode(elsewhere), 43) << elsewhere.text();
  EXPECT_FALSE(called);

  t.Confirm(tptest::Shards::StartRound + 1);
  s.Settle();
  for (int i : {TransferShards::H2, TransferShards::P2}) {
    auto e = s[i].l->GetReceiveList().GetTxRecvInfoFromReceiveList(t.U.addr, lead).second;
    ASSERT_TRUE(e) << "node " << i << ": the transfer waits for N";
    EXPECT_NE(e->TxiLead->ConfirmedRound, 0u) << "node " << i;
  }

  // The requester in U's shard asks N's home shard to open N for its host
  // (the survey's proof of work names the latest world round state).
  types::Digest worldRoot{};
  worldRoot[0] = 0x3e;
  s.PublishWorld(tptest::Shards::StartRound + 1, worldRoot);
  tptest::ShNode& q1 = s[TransferShards::Q1];
  int surveys = 0;
  s.cut = [&surveys](int a, int, const network::Chunk& c) {
    network::MessagePtr m = network::decodeMessage(c);
    if (a == TransferShards::Q1 && m && m->GetID() == MSG_REQUEST_CREATE_TX_OPEN_ACCOUNT) ++surveys;
    return 1;
  };
  // The proof of work is searched on tasks of their own, on real time: the
  // bus clock waits until the survey is out.
  auto awaitSurvey = [&] {
    const int had = surveys;
    for (int i = 0; i < 400 && surveys == had; ++i) {
      s.Settle(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return surveys > had;
  };
  const size_t before = t.got.size();
  const Error asked = q1.ctx->ProposeTxOpenAccount(N, nodeKey.pk, keysign, master.pk, t.U.addr, lead->Height, {},
                                                   nullptr, t.Record());
  ASSERT_FALSE(asked) << asked.text();
  ASSERT_TRUE(awaitSurvey());
  s.Run(12);
  ASSERT_EQ(t.got.size(), before + 1);
  ASSERT_TRUE(t.got.back().hash) << t.got.back().err.text();
  const auto* open = dynamic_cast<const types::TxOpenAccount*>(t.got.back().tx.get());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Host, t.Q.addr) << "the requester's host represents N";
  const types::FlexSignature nsig = *nodeKey.sk.Sign(*t.got.back().hash);
  ASSERT_FALSE(q1.ctx->ProposeTxOpenAccount(N, nodeKey.pk, keysign, master.pk, t.U.addr, lead->Height, {}, &nsig,
                                            t.Record()));
  ASSERT_TRUE(awaitSurvey());
  s.Run(12);
  ASSERT_EQ(t.got.size(), before + 2);
  EXPECT_FALSE(t.got.back().err) << t.got.back().err.text();
  const types::TxPtr opening = t.got.back().tx;
  ASSERT_TRUE(opening);
  for (int i : {TransferShards::H2, TransferShards::P2})
    EXPECT_TRUE(s[i].Holds(N, opening)) << "node " << i << ": N's chain begins with its opening";
  ASSERT_EQ(q1.tn.keyBinds.size(), 1u) << "the requester keeps N's key bind";
  EXPECT_EQ(q1.tn.keyBinds[0].first, N);
}

// A node that wants U as a guest of its host Q asks U's holder (452) with
// Q's directory entry proven against the round state of Q's home shard: the
// holder builds the become-guest transaction (unsigned, then signed by U's
// owner), proposes it, and U's shard takes it in with the requester proof
// checked.
TEST(ThreeShards, ABecomeGuestRequestWithItsDirectoryProofIsBuiltProposedAndTakenIn) {
  TransferShards t;
  tptest::Shards& s = t.s;
  const types::ShardNum home = ledger::world::CalculateHomeShard(t.Q.addr, 3);
  // Q's directory entry in its home shard: its keys, working in shard 1.
  ledger::directory::AccountDirKeyInfo keys;
  keys.Round = 6;
  keys.Pkey = t.Q.owner.pk;
  keys.Vpkey = t.Q.vk.pk;
  keys.Repr = t.Q.addr;
  std::vector<int> homeNodes;
  for (auto& n : s.nodes) {
    if (n->shard != home) continue;
    homeNodes.push_back(n->idx);
    ledger::directory::DirectoryInfo& dir = n->l->GetDirectory();
    ASSERT_FALSE(dir.UpdateAccountDirKeyInfo(t.Q.addr, keys, true, true).second);
    ASSERT_FALSE(dir.UpdateAccountShard(t.Q.addr, 6, 1, ledger::directory::UPDATESHARDREASON_NIL).second);
  }
  ASSERT_FALSE(homeNodes.empty());
  const types::RoundNum r = tptest::Shards::StartRound + 1;
  s.SetRound(r + 1);
  for (types::ShardNum shard : {types::ShardNum{0}, types::ShardNum{1}, types::ShardNum{2}}) s.ConfirmRound(shard, r);
  // The directory service of the requester answers from the home shard.
  tptest::ShNode& dirNode = s[homeNodes[0]];
  tptest::ShNode& q1 = s[TransferShards::Q1];
  q1.tn.directoryService = [&dirNode](const types::Address& a, types::RoundNum round,
                                      nodeview::FnOnAccountDirectory onReturn,
                                      nodeview::FnOnAccountDirectoryExpire) -> Error {
    auto [view, err] = dirNode.l->GetDirectory().GetAccountDirectory(a, round, true, false);
    if (err || !view.keyInfo) return err ? err : Error::Text("no entry");
    auto proof = dirNode.l->GetDirectory().GenerateDirectoryProof(nullptr, round, a);
    if (!proof) return Error::Text("no proof");
    return onReturn(a, view.shardInfo, view.keyInfo, &*proof, round, network::WaitEvent{});
  };

  ASSERT_FALSE(q1.ctx->ProposeTxBecomeGuest(t.U.addr, nullptr, 0, 0, t.Record()));
  s.Settle();
  ASSERT_EQ(t.got.size(), 1u);
  ASSERT_TRUE(t.got[0].hash) << t.got[0].err.text();
  const auto* unsignedTx = dynamic_cast<const types::TxBecomeGuest*>(t.got[0].tx.get());
  ASSERT_TRUE(unsignedTx);
  EXPECT_EQ(unsignedTx->TargetHost, t.Q.addr);
  EXPECT_TRUE(q1.tn.proposals.empty());

  const types::FlexSignature sig = *t.U.owner.sk.Sign(*t.got[0].hash);
  ASSERT_FALSE(q1.ctx->ProposeTxBecomeGuest(t.U.addr, &sig, unsignedTx->Height, 0, t.Record()));
  s.Settle();
  ASSERT_EQ(t.got.size(), 2u);
  ASSERT_FALSE(t.got[1].err) << t.got[1].err.text();
  const types::TxPtr guest = t.got[1].tx;
  ASSERT_TRUE(guest);
  for (int i : {TransferShards::H1, TransferShards::Q1}) EXPECT_TRUE(s[i].Holds(t.U.addr, guest)) << "node " << i;
  // The node that took the proposal in checked the requester proof and
  // keeps the transaction without it.
  auto held = s[TransferShards::Q1].l->GetAccountTx(t.U.addr, guest->Height);
  ASSERT_TRUE(held.ok() && *held);
  const auto* kept = dynamic_cast<const types::TxBecomeGuest*>(held->get());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->RequesterProof.empty());
  EXPECT_EQ(kept->RequesterProofHash, unsignedTx->RequesterProofHash);
}

// A holder that answers with a transfer to another receiver than asked: the
// requester refuses it before any hash goes out for signing, and no ledger
// takes anything in.
TEST(ThreeShards, AHolderThatAnswersWithAnotherReceiverIsRefusedBeforeSigning) {
  TransferShards t;
  tptest::Shards& s = t.s;
  tptest::ShNode& holder = s[TransferShards::H1];
  const types::Address other = t.Q.addr;
  holder.f->SetQueryHandler(
      MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, nullptr,
      [&holder, other](const network::ReplyKey& key, const network::PeerRef&, types::ByteView p) {
        context::msgRequestCreateTx q;
        types::BytesReader r(p);
        if (Error err = q.Unmarshal(r)) return err;
        auto a = context::ReadCreateTxArgs(q.txType, q.arg);
        if (!a.ok()) return a.error();
        a->receiver = other;
        auto arg = context::WriteCreateTxArgs(q.txType, *a);
        if (!arg.ok()) return arg.error();
        context::msgReplyCreateTx m;
        m.tx = holder.ctx->createAndProposeTx(q.addr, q.txType, *arg, nullptr, 0).first;
        nodeview::PayloadOf<context::msgReplyCreateTx> out(m);
        return holder.f->SendAnswer(key, &out);
      });
  ASSERT_FALSE(s[TransferShards::Q1].ctx->ProposeTxTransferCoin(t.U.addr, t.R.addr, Cu(100), true, nullptr, 0,
                                                                  t.Record()));
  s.Settle();
  ASSERT_EQ(t.got.size(), 1u);
  EXPECT_FALSE(t.got[0].hash) << "no hash to sign";
  EXPECT_FALSE(t.got[0].tx);
  EXPECT_NE(t.got[0].err.text().find("receiver"), std::string::npos) << t.got[0].err.text();
  for (int i : {TransferShards::H1, TransferShards::Q1})
    EXPECT_EQ(s[i].l->GetAccountTxBlockEndPosition(t.U.addr).first, 1) << "node " << i << ": only U's opening";
}

// A node of the receiver's shard that missed the notice and the proof of the
// transfer takes the holder's activation in by the reference proof the
// activation carries: the proven transfer enters its receive list confirmed
// at the holder's round, and the activation is pushed. A proof that does not
// hold against what that node knows of the sender's shard changes nothing.
TEST(ThreeShards, ANodeThatMissedTheTransferTakesTheActivationInByItsReferenceProof) {
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "the proof holds" : "the proof does not hold");
    TransferShards t;
    tptest::Shards& s = t.s;
    // Nothing about the transfer itself reaches P2: neither its notice, nor
    // its proof, nor the lead proofs and confirmations of its shard.
    s.cut = [](int, int b, const network::Chunk& c) {
      if (b != TransferShards::P2) return 1;
      network::MessagePtr m = network::decodeMessage(c);
      const network::MsgType id = m ? m->GetID() : 0;
      return id == MSG_NOTIFY_TX_TO_SHARD || id == MSG_NOTIFY_LEAD_TX_PROOF || id == MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD ||
                     id == MSG_NOTIFY_TX_CONFIRMED
                 ? 0
                 : 1;
    };
    const types::TxPtr lead = t.AskTransfer();
    ASSERT_TRUE(lead);
    t.Confirm(tptest::Shards::StartRound + 1);
    if (!holds) {
      types::Digest other{};
      other[0] = 0x77;
      s.PublishTo(TransferShards::P2, 1, tptest::Shards::StartRound + 1, other);
    }
    s.Settle();
    ledger::recvinfo::TxRecvInfoPtr held = t.Entry(TransferShards::H2, lead);
    ASSERT_TRUE(held);
    ASSERT_EQ(s[TransferShards::H2].CountKind(t.R.addr, types::TX_ACTIVATE_COIN), 1);

    ledger::recvinfo::TxRecvInfoPtr e = t.Entry(TransferShards::P2, lead);
    EXPECT_EQ(e != nullptr, holds);
    if (e) {
      EXPECT_EQ(e->TxiLead->ConfirmedRound, held->TxiLead->ConfirmedRound);
    }
    EXPECT_EQ(s[TransferShards::P2].CountKind(t.R.addr, types::TX_ACTIVATE_COIN), holds ? 1 : 0);
  }
}

// ---- the receiver's holder killed and started again ----

extern "C" char** environ;

constexpr const char* kRestartFolderEnv = "QC_TXSHARDS_CHILD_FOLDER";
constexpr const char* kRestartModeEnv = "QC_TXSHARDS_CHILD_MODE";

// How the killed holder meets the proof: blocked from sending (it takes the
// proof in and activates nothing), or free (it activates at once).
enum class KilledHolder { Blocked, Activating };

// What the child needs beside the holder's folders: the account hashes of
// the round the proof stands on, of the sender's shard and of its own, and
// the message.
struct ProofDelivery {
  types::Digest senderAcct{}, ownAcct{};
  types::RoundNum round = 0;
  types::Bytes message;

  Error Save(const std::string& path) const {
    types::Bytes all(senderAcct.begin(), senderAcct.end());
    all.insert(all.end(), ownAcct.begin(), ownAcct.end());
    for (int shift : {24, 16, 8, 0}) all.push_back(static_cast<uint8_t>(round >> shift));
    all.insert(all.end(), message.begin(), message.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    return out ? Error{} : Error::Text("cannot write " + path);
  }
  static Result<ProofDelivery> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const types::Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() < 68) return Error::Text("short proof delivery");
    ProofDelivery d;
    std::copy_n(all.begin(), 32, d.senderAcct.begin());
    std::copy_n(all.begin() + 32, 32, d.ownAcct.begin());
    for (size_t i = 64; i < 68; ++i) d.round = (d.round << 8) | all[i];
    d.message.assign(all.begin() + 68, all.end());
    return d;
  }
};

// Runs the child test in a new process of this program; true when SIGKILL
// ended it.
bool RunKilledHolder(const std::string& folder, KilledHolder mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRestartFolderEnv) + "=" + folder);
  env.push_back(std::string(kRestartModeEnv) + "=" + (mode == KilledHolder::Blocked ? "blocked" : "activating"));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=ThreeShardsKilledHolder.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The child: the receiver's holder started from its folders takes the proof
// in, then dies without closing anything.
TEST(ThreeShardsKilledHolder, Run) {
  const char* folder = std::getenv(kRestartFolderEnv);
  const char* mode = std::getenv(kRestartModeEnv);
  if (!folder || !mode) GTEST_SKIP() << "runs only as the child of a restart test";
  auto d = ProofDelivery::Load(std::string(folder) + "/proof");
  if (!d.ok()) std::_Exit(3);
  tptest::Shards c;
  const ShAccount R = tptest::MakeShAccount(4);
  c.SetRound(d->round + 1);
  tptest::ShNode& h = c.AddAt(2, R, folder);
  ledger::roundstate::RoundState own;
  own.Core.NextRound = d->round;
  own.Core.PrevNextRound = h.l->GetLatestValidatedRound();
  own.Core.AcctHash = d->ownAcct;
  own.Proposer = ledger::testing::Addr(90);
  c.GiveRoundState(2, own);
  c.Publish(1, d->round, d->senderAcct);
  if (std::string(mode) == "blocked") h.tn.blocked = Error::Text("node not ready");
  network::MessagePtr m = network::decodeMessage(network::Chunk(d->message));
  if (!m || h.ist->OnReceiveMessage(MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD, m)) std::_Exit(4);
  c.Settle();
  ::kill(::getpid(), SIGKILL);
}

TEST(ThreeShards, TheReceiversHolderKilledAfterTheProofActivatesTheTransferOnceAfterItsRestart) {
  for (const KilledHolder mode : {KilledHolder::Blocked, KilledHolder::Activating}) {
    SCOPED_TRACE(mode == KilledHolder::Blocked ? "killed before it could activate" : "killed after it activated");
    TransferShards t;
    tptest::Shards& s = t.s;
    const types::TxPtr lead = t.AskTransfer();
    ASSERT_TRUE(lead);
    // The proof on its way to the holder is taken off the wire.
    ProofDelivery d;
    s.cut = [&d](int, int b, const network::Chunk& c) {
      if (b != TransferShards::H2) return 1;
      network::MessagePtr m = network::decodeMessage(c);
      if (!m || m->GetID() != MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD) return 1;
      d.message.assign(c.View().begin(), c.View().end());
      return 0;
    };
    const types::RoundNum r = tptest::Shards::StartRound + 1;
    t.Confirm(r);
    s.Settle();
    ASSERT_FALSE(d.message.empty()) << "the sender's shard sent the proof";
    auto sender = s[TransferShards::H1].l->roundStates.GetRSAccountHash(r);
    auto own = s[TransferShards::H2].l->roundStates.GetRSAccountHash(r);
    ASSERT_TRUE(sender && own);
    d.senderAcct = *sender;
    d.ownAcct = *own;
    d.round = r;
    const std::string folder = s[TransferShards::H2].folder;
    s.Release(TransferShards::H2);
    ASSERT_FALSE(d.Save(folder + "/proof"));

    ASSERT_TRUE(RunKilledHolder(folder, mode)) << "the holder was not killed";
    s.cut = nullptr;
    tptest::ShNode& h = s.Restart(TransferShards::H2);
    ledger::recvinfo::TxRecvInfoPtr e = h.l->GetReceiveList().GetTxRecvInfoFromReceiveList(t.U.addr, lead).second;
    ASSERT_TRUE(e) << "the entry is back";
    EXPECT_NE(e->TxiLead->ConfirmedRound, 0u) << "with the confirmation the proof gave";
    EXPECT_EQ(h.CountKind(t.R.addr, types::TX_ACTIVATE_COIN), mode == KilledHolder::Blocked ? 0 : 1);

    // Back on line: the activation pass of the node, then the proof sent
    // again by the sender's shard at its next confirmation.
    h.ActivationPass();
    s.Settle();
    t.Confirm(r + 1);
    s.Settle();
    h.ActivationPass();
    s.Settle();
    EXPECT_EQ(h.CountKind(t.R.addr, types::TX_ACTIVATE_COIN), 1);
    if (mode == KilledHolder::Blocked) {
      EXPECT_EQ(s[TransferShards::P2].CountKind(t.R.addr, types::TX_ACTIVATE_COIN), 1);
    }
  }
}

}  // namespace
}  // namespace qc::node::txprocess

// Requests to the holder of an account: built here when this node holds the
// account, otherwise asked of the account's working shard with message 453,
// where only the holder answers. The network cases run three nodes on the
// in-memory bus: the requester in shard 0, the holder and a bystander in
// shard 1 of three.
#include <gtest/gtest.h>

#include "ledger/recvinfo/recvinfo.h"
#include "network/protocol/protocol_test.h"
#include "node/txprocess/context/txcontext_test.h"
#include "node/txprocess/nodeview/payload.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {
namespace {

namespace cerrors = util::cerrors;
using ledger::testing::Addr;
using ledger::testing::Cu;
using network::protocol::testing::kSec;
using tptest::ContextFixture;

// ---- on one node ----

TEST(HolderRequest, HeldAccountIsBuiltHereBeforeTheCallReturns) {
  ContextFixture f;
  f.node.keyInfos[f.R].Pkey = f.owner.pk;
  bool called = false;
  createTxArgs a;
  a.receiver = f.R;
  a.amount = Cu(100);
  Error ret = f.ctx.requestCreateTx(f.U, types::TX_TRANSFER_COIN, *WriteCreateTxArgs(types::TX_TRANSFER_COIN, a),
                                    nullptr, 0, [&](const TxPtr& tx, Error err) {
                                      called = true;
                                      EXPECT_FALSE(err) << err.text();
                                      EXPECT_TRUE(tx);
                                      return Error::Text("from the callback");
                                    });
  EXPECT_TRUE(called);
  EXPECT_EQ(ret.text(), "from the callback");
  EXPECT_TRUE(f.node.requests.empty()) << "nothing asked of the network";
  // The proposal operation hands the hash to sign after the receiver check.
  ASSERT_FALSE(f.ctx.ProposeTxTransferCoin(f.U, f.R, Cu(100), false, nullptr, 0, f.Record()));
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_TRUE(f.Last().hash && f.Last().tx);
  EXPECT_EQ(f.node.requests, std::vector<std::string>{"RequestAccountKeyInfo"});
}

TEST(HolderRequest, ReceiverIsCheckedFirstEvenForAHeldAccount) {
  struct Row {
    const char* name;
    bool token;  // a token transfer needs an existing receiver
    nodeview::tptest::Answer answer;
    bool receiverHasKey;
    const char* want;
    int code;
  };
  const Row rows[] = {
      {"coin, key request expired", false, nodeview::tptest::Answer::Expire, true, "network is not responding",
       cerrors::E_NetworkIsNotResponding},
      {"token, key request expired", true, nodeview::tptest::Answer::Expire, true, "network is not responding",
       cerrors::E_NetworkIsNotResponding},
      {"token to a keyless receiver", true, nodeview::tptest::Answer::Now, false, "receiver does not exist", -1},
      {"coin to a keyless receiver that is no usable home address", false, nodeview::tptest::Answer::Now, false,
       "receiver is not a usable address", -1},
  };
  for (const Row& row : rows) {
    ContextFixture f;
    f.node.keyInfoAnswer = row.answer;
    const Address to = Addr(77);
    if (row.receiverHasKey) f.node.keyInfos[to].Pkey = f.owner.pk;
    if (row.token)
      ASSERT_FALSE(f.ctx.ProposeTxTransferToken(f.U, to, Cu(1), types::TokenValues{}, false, nullptr, f.Record()));
    else
      ASSERT_FALSE(f.ctx.ProposeTxTransferCoin(f.U, to, Cu(1), false, nullptr, 0, f.Record()));
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    EXPECT_EQ(f.Last().err.text(), row.want) << row.name;
    EXPECT_EQ(cerrors::ErrCode(f.Last().err), row.code) << row.name;
    EXPECT_TRUE(f.node.proposals.empty()) << row.name;
  }
}

TEST(HolderRequest, ChainEndErrorIsReturnedWithoutTheCallback) {
  ContextFixture f;
  const Address unknown = Addr(70);
  f.node.held.insert(unknown);
  Error err = f.ctx.ProposeTxTransferCoin(unknown, f.R, Cu(1), false, nullptr, 0, f.Record());
  EXPECT_EQ(cerrors::ErrCode(err), cerrors::E_InvalidAccount);
  EXPECT_TRUE(f.calls.empty());
}

TEST(HolderRequest, UnknownKindIsNeitherCreatedNorProposed) {
  ContextFixture f;
  auto [tx, err] = f.ctx.createAndProposeTx(f.U, types::TX_POST_DATA, {0, 0, 0, 1}, nullptr, 0);
  EXPECT_FALSE(tx);
  EXPECT_FALSE(err);
  EXPECT_TRUE(f.node.proposals.empty());
}

// A signed transfer of a held account made after its round has run its time
// (the round change has not come yet) would carry that round, which the peers'
// consensus lock drops: the request is refused, and after the round change
// the transfer is made with the new round and proposed.
TEST(HolderRequest, ATransferAfterItsRoundHasEndedIsRefusedUntilTheRoundChange) {
  ContextFixture f;
  createTxArgs a;
  a.receiver = f.R;
  a.amount = Cu(100);
  const types::Bytes arg = *WriteCreateTxArgs(types::TX_TRANSFER_COIN, a);
  auto [built, berr] = f.ctx.createAndProposeTx(f.U, types::TX_TRANSFER_COIN, arg, nullptr, 0);
  ASSERT_TRUE(built) << berr.text();
  const types::FlexSignature sig = f.SignHash(*types::calculateTxHash(*built, false));

  f.node.stamp = types::MaxTimeStamp;  // round 30 has run its time
  auto [late, lerr] = f.ctx.createAndProposeTx(f.U, types::TX_TRANSFER_COIN, arg, &sig, built->Height);
  EXPECT_FALSE(late);
  EXPECT_EQ(lerr.text(), "round 30 has ended: try again after the round change");
  EXPECT_TRUE(f.node.proposals.empty()) << "a transfer of round 30 would come after the peers settled it";
  EXPECT_TRUE(f.node.Logged("round 30 has ended"));

  f.node.round = 31;
  f.node.stamp = 100;
  auto [rebuilt, rerr] = f.ctx.createAndProposeTx(f.U, types::TX_TRANSFER_COIN, arg, nullptr, 0);
  ASSERT_TRUE(rebuilt) << rerr.text();
  const types::FlexSignature again = f.SignHash(*types::calculateTxHash(*rebuilt, false));
  auto [sent, serr] = f.ctx.createAndProposeTx(f.U, types::TX_TRANSFER_COIN, arg, &again, rebuilt->Height);
  EXPECT_TRUE(sent) << serr.text();
  EXPECT_FALSE(serr) << serr.text();
  EXPECT_EQ(f.node.proposals.size(), 1u) << "proposed (and stamped with round 31) once the round has changed";
}

// ---- over the network ----

struct HolderNet {
  network::protocol::testing::PtCluster c;
  ContextFixture holder;     // holds U (its own representative) in shard 1
  ContextFixture bystander;  // shard 1, its host is not U's representative
  nodeview::tptest::FakeNodeT reqNode;
  ProcessTxContext requester;
  std::vector<tptest::CbRecord> results;
  bool doubleHolder = false;  // the holder answers with its own receiver

  HolderNet() {
    c.Add(0, 3);
    c.Add(1, 3);
    c.Add(1, 3);
    reqNode.ledger = holder.node.ledger;  // the confirmed chains are the same everywhere
    reqNode.world = &holder.env.world;
    reqNode.host = Addr(60);
    reqNode.round = 30;
    reqNode.net = &c.F(0);
    reqNode.workingShards[holder.U] = 1;
    requester.Init(&reqNode);
    holder.node.net = &c.F(1);
    holder.node.shard = 1;
    holder.ctx.Init(&holder.node);
    bystander.node.net = &c.F(2);
    bystander.node.shard = 1;
    bystander.node.host = Addr(61);
    bystander.ctx.Init(&bystander.node);
    c.Settle();
  }
  // Replaces the holder's handler by one that builds a transfer to another
  // receiver than asked and answers with it.
  void MakeHolderDouble(const Address& own) {
    c.F(1).SetQueryHandler(MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, nullptr,
                           [this, own](const network::ReplyKey& key, const network::PeerRef&, types::ByteView p) {
                             msgRequestCreateTx q;
                             types::BytesReader r(p);
                             EXPECT_FALSE(q.Unmarshal(r));
                             auto a = *ReadCreateTxArgs(q.txType, q.arg);
                             a.receiver = own;
                             auto arg = *WriteCreateTxArgs(q.txType, a);
                             auto [tx, err] = holder.ctx.createAndProposeTx(q.addr, q.txType, arg, nullptr, 0);
                             msgReplyCreateTx m;
                             m.tx = tx;
                             nodeview::PayloadOf<msgReplyCreateTx> out(m);
                             return c.F(1).SendAnswer(key, &out);
                           });
  }
  FnCreateTxResult Record() {
    return [this](const TxPtr& tx, Error err) {
      results.push_back({std::nullopt, tx, err});
      return Error{};
    };
  }
  Error Transfer(const Address& to, const types::FlexSignature* sig, types::TxHeight signedHeight) {
    createTxArgs a;
    a.reqHeight = holder.l.GetAccountTxBlockEndPosition(holder.U).first;
    a.receiver = to;
    a.amount = Cu(100);
    auto arg = WriteCreateTxArgs(types::TX_TRANSFER_COIN, a);
    EXPECT_TRUE(arg.ok());
    return requester.requestCreateTx(holder.U, types::TX_TRANSFER_COIN, *arg, sig, signedHeight, Record());
  }
  // The first step of a transfer to R: the holder builds it unsigned and
  // proposes nothing; the result is the built transaction (null on failure).
  TxPtr BuildUnsigned() {
    const size_t before = results.size();
    EXPECT_FALSE(Transfer(holder.R, nullptr, 0));
    c.Settle();
    EXPECT_EQ(results.size(), before + 1);
    if (results.size() != before + 1) return nullptr;
    EXPECT_FALSE(results.back().err) << results.back().err.text();
    EXPECT_TRUE(holder.node.proposals.empty()) << "unsigned: built, not proposed";
    return results.back().tx;
  }
};

TEST(HolderRequestNet, UnsignedThenSignedTransferGoesToTheHolderOnly) {
  HolderNet n;
  const TxPtr unsignedTx = n.BuildUnsigned();
  ASSERT_TRUE(unsignedTx);

  const types::FlexSignature sig = n.holder.SignHash(*types::calculateTxHash(*unsignedTx, false));
  ASSERT_FALSE(n.Transfer(n.holder.R, &sig, unsignedTx->Height));
  n.c.Settle();
  ASSERT_EQ(n.results.size(), 2u);
  EXPECT_FALSE(n.results[1].err) << n.results[1].err.text();
  ASSERT_EQ(n.holder.node.proposals.size(), 1u) << "the holder proposes the signed transaction";
  EXPECT_TRUE(n.bystander.node.proposals.empty());
  EXPECT_TRUE(n.results[1].tx->GetSignature()->Equal(sig));

  // No answer arrives later: the expiry after an answer changes nothing.
  n.c.Run(12 * kSec, kSec);
  EXPECT_EQ(n.results.size(), 2u);

}

// A signed transfer that names no height (what the RPC transfer sends) is
// built at the holder's chain end and proposed there: the requester answers
// it as taken, with the transaction the holder proposed.
TEST(HolderRequestNet, ASignedTransferWithoutAHeightIsAnsweredAsTheProposalItBecame) {
  HolderNet n;
  const TxPtr unsignedTx = n.BuildUnsigned();
  ASSERT_TRUE(unsignedTx);
  const types::FlexSignature sig = n.holder.SignHash(*types::calculateTxHash(*unsignedTx, false));

  ASSERT_FALSE(n.Transfer(n.holder.R, &sig, 0));
  n.c.Settle();
  ASSERT_EQ(n.results.size(), 2u);
  ASSERT_EQ(n.holder.node.proposals.size(), 1u) << "the holder proposes the signed transaction";
  EXPECT_FALSE(n.results[1].err) << "proposed, yet answered as failed: " << n.results[1].err.text();
  ASSERT_TRUE(n.results[1].tx);
  EXPECT_EQ(*types::calculateTxHash(*n.results[1].tx, true),
            *types::calculateTxHash(*n.holder.node.proposals[0].tx, true));
}

// A holder that proposes a signed request and then answers as `answer`
// makes it: with nothing (its answer lost) or with a transfer to another
// receiver than the one it proposed. Either way the signed transaction is
// proposed there, and the requester's answer says that it may have been or
// was proposed instead of reporting a plain failure; an unsigned request's
// expiry stays a plain "timed out".
TEST(HolderRequestNet, AnAnswerToASignedRequestThatTheHolderProposedSaysSo) {
  enum class Reply { Lost, OtherReceiver };
  for (Reply reply : {Reply::Lost, Reply::OtherReceiver}) {
    SCOPED_TRACE(reply == Reply::Lost ? "answer lost" : "answer names another receiver");
    HolderNet n;
    const TxPtr unsignedTx = n.BuildUnsigned();
    ASSERT_TRUE(unsignedTx);
    const types::FlexSignature sig = n.holder.SignHash(*types::calculateTxHash(*unsignedTx, false));
    n.c.F(1).SetQueryHandler(
        MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, nullptr,
        [&](const network::ReplyKey& key, const network::PeerRef&, types::ByteView p) -> Error {
          msgRequestCreateTx q;
          types::BytesReader r(p);
          EXPECT_FALSE(q.Unmarshal(r));
          auto [tx, err] = n.holder.ctx.createAndProposeTx(q.addr, q.txType, q.arg,
                                                           q.signature ? &*q.signature : nullptr, q.signedHeight);
          EXPECT_FALSE(err) << err.text();
          if (reply == Reply::Lost || !tx) return {};
          auto other = std::make_shared<types::TxTransferCoin>(*dynamic_cast<const types::TxTransferCoin*>(tx.get()));
          other->Target = Addr(79);
          msgReplyCreateTx m;
          m.tx = other;
          nodeview::PayloadOf<msgReplyCreateTx> out(m);
          return n.c.F(1).SendAnswer(key, &out);
        });
    ASSERT_FALSE(n.Transfer(n.holder.R, &sig, 0));
    n.c.Settle();
    n.c.Run(12 * kSec, kSec);
    // A query left without an answer may be asked of the holder again: each
    // time it proposes the one transaction the owner signed, never another.
    ASSERT_FALSE(n.holder.node.proposals.empty()) << "the holder proposed the signed transaction";
    for (const auto& p : n.holder.node.proposals)
      EXPECT_TRUE(p.tx->GetSignature()->Equal(sig) && p.tx->Height == unsignedTx->Height)
          << "only the signed transaction is proposed";
    ASSERT_EQ(n.results.size(), 2u);
    const Error& got = n.results[1].err;
    ASSERT_TRUE(got);
    if (reply == Reply::Lost) {
      EXPECT_EQ(cerrors::ErrCode(got), cerrors::E_TimedOut);
      EXPECT_EQ(got.text(), "timed out: no answer from the holder, which may have proposed the signed transaction");
    } else {
      EXPECT_EQ(got.text(),
                "the holder proposed a transaction that this node refuses: created tx differs from request: receiver");
    }
  }
  // Unsigned, nothing is proposed: the expiry is the plain one.
  HolderNet n;
  n.c.F(1).SetQueryHandler(MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, nullptr,
                           [](const network::ReplyKey&, const network::PeerRef&, types::ByteView) { return Error{}; });
  ASSERT_FALSE(n.Transfer(n.holder.R, nullptr, 0));
  n.c.Settle();
  n.c.Run(12 * kSec, kSec);
  ASSERT_EQ(n.results.size(), 1u);
  EXPECT_EQ(n.results[0].err.text(), "timed out");
  EXPECT_TRUE(n.holder.node.proposals.empty());
}

// The whole way of a transfer asked for on a node that does not hold the
// sender: built unsigned by the holder, signed by the owner, proposed by the
// holder, and once confirmed in the receiver's list, activated by the node
// that represents the receiver.
TEST(HolderRequestNet, TransferAskedOfTheHolderIsActivatedByTheReceiversHolder) {
  HolderNet n;
  n.holder.node.keyInfos[n.holder.R].Pkey = n.holder.owner.pk;
  n.reqNode.keyInfos[n.holder.R].Pkey = n.holder.owner.pk;
  std::vector<tptest::CbRecord> got;
  auto record = [&](const types::Digest* h, const TxPtr& tx, Error err) {
    got.push_back({h ? std::optional<types::Digest>(*h) : std::nullopt, tx, err});
    return Error{};
  };
  ASSERT_FALSE(n.requester.ProposeTxTransferCoin(n.holder.U, n.holder.R, Cu(100), false, nullptr, 0, record));
  n.c.Settle();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].hash) << got[0].err.text();
  const types::FlexSignature sig = n.holder.SignHash(*got[0].hash);
  ASSERT_FALSE(n.requester.ProposeTxTransferCoin(n.holder.U, n.holder.R, Cu(100), false, &sig, got[0].tx->Height,
                                                 record));
  n.c.Settle();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[1].err) << got[1].err.text();
  ASSERT_EQ(n.holder.node.proposals.size(), 1u);
  EXPECT_TRUE(n.reqNode.Logged("TransferCoin sender="));

  // The shard takes the proposal (the conflict resolver stamps its round)
  // and confirms it; the lead waits in R's receive list.
  const TxPtr lead = n.holder.node.proposals[0].tx;
  lead->SetTimeStamp(30, 0);
  ASSERT_FALSE(n.holder.l.PushAccountTx(n.holder.U, lead).second);
  auto [entry, added] = n.holder.l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, n.holder.U, lead);
  ASSERT_TRUE(entry);
  entry->TxiLead->ConfirmedRound = 31;
  ledger::testing::AddValidatedRS(n.holder.l, 60, 20);

  nodeview::tptest::FakeNodeT recvNode;
  recvNode.ledger = n.holder.node.ledger;
  recvNode.host = n.holder.R;
  recvNode.hostKey = n.holder.vk;
  recvNode.held = {n.holder.R};
  recvNode.round = 61;
  ProcessTxContext receiverHolder;
  receiverHolder.Init(&recvNode);
  receiverHolder.ActivateLocalTransferTxFromRecvList(60);
  ASSERT_EQ(recvNode.proposals.size(), 1u);
  const auto* act = dynamic_cast<const types::TxActivateCoin*>(recvNode.proposals[0].tx.get());
  ASSERT_TRUE(act);
  EXPECT_EQ(act->RefLink, *types::MakeRefTxInfo(n.holder.U, *lead));
  EXPECT_EQ(act->Amount.Cmp(Cu(100)), 0);
}

// The holder's reason reaches the callback as a plain error; a failing
// callback is logged, except for a repeated request.
TEST(HolderRequestNet, HolderReasonGoesToTheCallbackAndOnlyARepeatIsNotLogged) {
  for (const char* reason : {"redundant request", "invalid signedHeight"}) {
    HolderNet n;
    n.c.F(1).SetQueryHandler(MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, nullptr,
                             [&](const network::ReplyKey& key, const network::PeerRef&, types::ByteView) {
                               msgReplyCreateTx m;
                               m.errorReason = reason;
                               nodeview::PayloadOf<msgReplyCreateTx> out(m);
                               return n.c.F(1).SendAnswer(key, &out);
                             });
    createTxArgs a;
    a.receiver = n.holder.R;
    a.amount = Cu(100);
    Error seen;
    int calls = 0;
    ASSERT_FALSE(n.requester.requestCreateTx(n.holder.U, types::TX_TRANSFER_COIN,
                                             *WriteCreateTxArgs(types::TX_TRANSFER_COIN, a), nullptr, 0,
                                             [&](const TxPtr& tx, Error err) {
                                               ++calls;
                                               seen = err;
                                               EXPECT_FALSE(tx);
                                               return Error::Text("callback failed");
                                             }));
    n.c.Settle();
    n.c.Run(12 * kSec, kSec);
    EXPECT_EQ(calls, 1) << reason;
    EXPECT_EQ(seen.text(), reason);
    EXPECT_EQ(cerrors::ErrCode(seen), -1) << reason;
    EXPECT_EQ(n.reqNode.Logged("callback of MSG_REQUEST_CREATE_TX failed, err:callback failed"),
              std::string_view(reason) != "redundant request")
        << reason;
  }
}

TEST(HolderRequestNet, HolderThatAnswersWithAnotherReceiverIsRefusedBeforeSigning) {
  HolderNet n;
  n.MakeHolderDouble(Addr(66));
  ASSERT_FALSE(n.Transfer(n.holder.R, nullptr, 0));
  n.c.Settle();
  ASSERT_EQ(n.results.size(), 1u);
  EXPECT_FALSE(n.results[0].tx) << "no hash of the holder's transaction goes out for signing";
  EXPECT_NE(n.results[0].err.text().find("receiver"), std::string::npos) << n.results[0].err.text();
  EXPECT_TRUE(n.reqNode.Logged("refused"));
}

// Answers that are not the requested transaction: error 30, once.
TEST(HolderRequestNet, AnswerOfAnotherKindOrAnEmptyAnswerIsAnInvalidType) {
  for (bool empty : {false, true}) {
    HolderNet n;
    n.c.F(1).SetQueryHandler(MSG_REQUEST_CREATE_TX, 10 * types::TimeSecond, 0, false, nullptr, nullptr,
                             [&](const network::ReplyKey& key, const network::PeerRef&, types::ByteView) {
                               msgReplyCreateTx m;
                               if (!empty) m.tx = n.holder.l.GetAccountLatestTx(n.holder.U).value();
                               nodeview::PayloadOf<msgReplyCreateTx> out(m);
                               return n.c.F(1).SendAnswer(key, &out);
                             });
    ASSERT_FALSE(n.Transfer(n.holder.R, nullptr, 0));
    n.c.Settle();
    n.c.Run(12 * kSec, kSec);
    ASSERT_EQ(n.results.size(), 1u) << (empty ? "empty" : "other kind");
    EXPECT_EQ(cerrors::ErrCode(n.results[0].err), cerrors::E_InvalidTxType);
    EXPECT_FALSE(n.results[0].tx);
  }
}

// Two nodes that both take themselves for the holder both answer; the
// request still ends once, with the first answer.
TEST(HolderRequestNet, TwoAnswersCallTheCallbackOnce) {
  HolderNet n;
  n.bystander.node.ledger = n.holder.node.ledger;
  n.bystander.node.host = n.holder.U;
  ASSERT_FALSE(n.Transfer(n.holder.R, nullptr, 0));
  n.c.Settle();
  n.c.Run(12 * kSec, kSec);
  ASSERT_EQ(n.results.size(), 1u);
  EXPECT_FALSE(n.results[0].err) << n.results[0].err.text();
}

// An answer or expiry after the requesting context is gone only logs.
TEST(HolderRequestNet, AnswerAfterTheContextEndedCallsNothing) {
  for (bool expire : {false, true}) {
    HolderNet n;
    if (expire) n.holder.node.host = Addr(62);
    auto ctx = std::make_unique<ProcessTxContext>();
    ctx->Init(&n.reqNode);
    createTxArgs a;
    a.receiver = n.holder.R;
    a.amount = Cu(100);
    int calls = 0;
    ASSERT_FALSE(ctx->requestCreateTx(n.holder.U, types::TX_TRANSFER_COIN,
                                      *WriteCreateTxArgs(types::TX_TRANSFER_COIN, a), nullptr, 0,
                                      [&](const TxPtr&, Error) { return ++calls, Error{}; }));
    ctx.reset();
    n.c.Settle();
    n.c.Run(12 * kSec, kSec);
    EXPECT_EQ(calls, 0) << (expire ? "expiry" : "answer");
  }
}

TEST(HolderRequestNet, AnswerTableOfTheRequester) {
  struct Row {
    const char* name;
    std::function<void(HolderNet&)> setUp;
    int64_t wait;
    int code;
    const char* text;
  };
  const Row rows[] = {
      {"no working shard", [](HolderNet& n) { n.reqNode.workingShards.clear(); }, 0, cerrors::E_AddrNotExist,
       "addr not exist (shardInfo == nil)"},
      {"working-shard lookup expired",
       [](HolderNet& n) { n.reqNode.workingShardAnswer = nodeview::tptest::Answer::Expire; }, 0,
       cerrors::E_TimedOut, "timed out"},
      {"nobody holds the account", [](HolderNet& n) { n.holder.node.host = Addr(62); }, 11 * kSec,
       cerrors::E_TimedOut, "timed out"},
      {"holder reports an error", [](HolderNet&) {},
       0, -1, nullptr},
  };
  for (const Row& row : rows) {
    HolderNet n;
    row.setUp(n);
    if (row.text == nullptr) {
      // A signed request with a height beyond the chain: the ledger refuses.
      const types::FlexSignature sig = n.holder.SignHash(types::Digest{});
      ASSERT_FALSE(n.Transfer(n.holder.R, &sig, 40)) << row.name;
    } else {
      ASSERT_FALSE(n.Transfer(n.holder.R, nullptr, 0)) << row.name;
    }
    n.c.Settle();
    if (row.wait) n.c.Run(row.wait, kSec);
    ASSERT_EQ(n.results.size(), 1u) << row.name;
    if (row.text) {
      EXPECT_EQ(cerrors::ErrCode(n.results[0].err), row.code) << row.name;
      EXPECT_EQ(n.results[0].err.text(), row.text) << row.name;
    } else {
      EXPECT_TRUE(n.results[0].err) << row.name;
      EXPECT_EQ(cerrors::ErrCode(n.results[0].err), -1) << row.name << ": the holder's text as a plain error";
    }
    EXPECT_FALSE(n.results[0].tx) << row.name;
  }
}

}  // namespace
}  // namespace qc::node::txprocess::context

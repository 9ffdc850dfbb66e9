// The node query records 50 to 56 on the wire, their propagation prechecks
// and the read-only filter of engine RPC from peers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "network/message.h"
#include "node/node.h"
#include "node/nodequery.h"
#include "node/state/nodequery_records.h"
#include "util/cerrors/cerrors.h"

namespace qc::node {
namespace {

using types::Bytes;
using types::ByteView;

// Marshals a record into a fresh buffer and hands back the raw bytes, so the tests can compare
// sizes, cut the bytes short or read them again with nqtRead.
template <class R>
Bytes nqtWrite(const R& rec) {
  types::Buffer b;
  // A true Error means failure. It is EXPECT because gtest's ASSERT works only in functions
  // returning void, so after a failed Marshal the test goes on with whatever bytes were written.
  EXPECT_FALSE(rec.Marshal(b));
  return b.Data();
}

// Returns only the reader's verdict. Bytes left over after the record are not checked here, so a
// passing read does not prove that the data was used up.
template <class R>
Error nqtRead(const Bytes& data, R& rec) {
  types::BytesReader r(data);
  return rec.Unmarshal(r);
}

// Keys built from different b differ in their second byte, and the remaining bytes stay zero, so a
// swapped or lost key shows in a comparison.
types::VPublicKey nqtKey(uint8_t b) {
  types::VPublicKey k{};
  k[0] = 2;
  k[1] = b;
  return k;
}

TEST(NodeQueryRecords, RequestsKeepTheirFieldsAndRefuseShortInput) {
  state::msgRequestTxDataWithProof q50;
  q50.senderVKey = nqtKey(7);
  q50.sender = ledger::testing::Addr(1);
  q50.addr = ledger::testing::Addr(2);
  q50.base = 3;
  q50.count = 10;
  q50.isAscendingOrder = false;
  const Bytes w50 = nqtWrite(q50);
  // The key takes 33 bytes, the two addresses 24 each, base and count 4 each and the flag 1, which
  // makes 90. A length prefix on any of the arrays would raise the total.
  EXPECT_EQ(w50.size(), 33u + 24 + 24 + 4 + 4 + 1) << "fixed arrays carry no length";
  state::msgRequestTxDataWithProof b50;
  ASSERT_FALSE(nqtRead(w50, b50));
  EXPECT_EQ(b50.senderVKey, q50.senderVKey);
  EXPECT_EQ(b50.addr, q50.addr);
  EXPECT_EQ(b50.base, 3);
  EXPECT_EQ(b50.count, 10);
  EXPECT_FALSE(b50.isAscendingOrder);

  state::msgRequestVmeRpc q56;
  q56.senderVKey = nqtKey(9);
  q56.sender = ledger::testing::Addr(3);
  q56.data = types::BinData(Bytes{'{', '}'});
  const Bytes w56 = nqtWrite(q56);
  state::msgRequestVmeRpc b56;
  ASSERT_FALSE(nqtRead(w56, b56));
  // q56 never sets vmeId, so the zero address has to survive the trip as a value of its own.
  EXPECT_EQ(b56.vmeId, types::Address{});
  EXPECT_EQ(Bytes(b56.data), Bytes({'{', '}'}));

  // Every prefix of a request is refused, never read as something else.
  for (size_t cut = 0; cut < w50.size(); ++cut) {
    // The cuts run from 0 to 89 of the 90 bytes; the full length is left out because it must read.
    // Each cut gets a new record, so nothing carries over from the one before.
    state::msgRequestTxDataWithProof x;
    EXPECT_TRUE(nqtRead(Bytes(w50.begin(), w50.begin() + static_cast<long>(cut)), x)) << cut;
  }
  for (size_t cut = 0; cut < w56.size(); ++cut) {
    state::msgRequestVmeRpc x;
    EXPECT_TRUE(nqtRead(Bytes(w56.begin(), w56.begin() + static_cast<long>(cut)), x)) << cut;
  }
}

// checkRoundP1 decides whether the address proof is written: zero leaves it out, and any reader
// has to make the same choice from the round it has just read.
TEST(NodeQueryRecords, AnInstantProofReplyCarriesNoAddressProof) {
  state::msgReplyTxDataWithProof instant;
  instant.checkShard = 1;
  instant.checkRoundP1 = 0;
  // The hash is added before the copy below, so both replies hold one and differ only in
  // checkRoundP1. A count of 0 after reading the first therefore shows that the proof was dropped
  // on the wire, not that it was never there.
  instant.addrProof.AddHash(0, ledger::testing::Dig(5));
  state::msgReplyTxDataWithProof shard = instant;
  shard.checkRoundP1 = 21;
  const Bytes wi = nqtWrite(instant), ws = nqtWrite(shard);
  EXPECT_LT(wi.size(), ws.size()) << "the address proof is on the wire only with a check round";
  state::msgReplyTxDataWithProof bi, bs;
  ASSERT_FALSE(nqtRead(wi, bi));
  ASSERT_FALSE(nqtRead(ws, bs));
  EXPECT_EQ(bi.addrProof.GetCount(), 0);
  EXPECT_EQ(bs.addrProof.GetCount(), 1);
  EXPECT_EQ(bs.checkRoundP1, 21u);
}

TEST(NodeQueryRecords, ListCountsAreCheckedAgainstTheBytesLeft) {
  struct row {
    const char* name;
    std::function<Error(const Bytes&)> read;
    Bytes head;  // the fields before the first list
  };
  // Shard 1 and round 2, each as four bytes with the high byte first.
  const Bytes shardRound = {0, 0, 0, 1, 0, 0, 0, 2};
  Bytes recvHead = shardRound;
  recvHead.insert(recvHead.end(), 8, 0);  // curTime
  const std::vector<row> rows = {
      {"50 txs", [](const Bytes& b) { state::msgReplyTxDataWithProof m; return nqtRead(b, m); }, shardRound},
      {"54 txRecvInfos", [](const Bytes& b) { state::msgReplyAccountRecvList m; return nqtRead(b, m); }, recvHead},
  };
  for (const row& r : rows) {
    Bytes in = r.head;
    // A count of 2^20 elements behind a few bytes.
    in.push_back(0x80);
    // Each byte of the count carries seven bits, lowest group first, and its high bit says that
    // another follows. 0x80 and 0x80 add nothing, and 0x40 adds 64 << 14 = 1048576.
    in.push_back(0x80);
    in.push_back(0x40);
    // A hundred bytes cannot hold 2^20 elements even at one byte each, so the reader has to fail.
    in.insert(in.end(), 100, 0);
    const Error err = r.read(in);
    ASSERT_TRUE(err) << r.name;
    // The text is checked as well, because a bare error could also come from some other field of
    // the malformed input.
    EXPECT_NE(err.text().find("read overflow"), std::string::npos) << r.name << ": " << err.text();
  }
}

TEST(NodeQueryRecords, AccountDetailAndEngineRepliesRoundTrip) {
  state::msgReplyAccountDetail d;
  d.checkShard = 3;
  d.detail.Repr = ledger::testing::Addr(4);
  d.detail.Bal = types::CurrencyFromI64(1234);
  d.detail.UnactBal = types::CurrencyFromI64(5);
  d.detail.Grant = 2;
  d.detail.TxChainHeight = 17;
  d.detail.TxChainLink = ledger::testing::Dig(9);
  const Bytes wd = nqtWrite(d);
  state::msgReplyAccountDetail bd;
  ASSERT_FALSE(nqtRead(wd, bd));
  EXPECT_EQ(bd.checkShard, 3);
  EXPECT_EQ(bd.detail.Repr, d.detail.Repr);
  EXPECT_EQ(bd.detail.Bal.String(), d.detail.Bal.String());
  EXPECT_EQ(bd.detail.UnactBal.String(), d.detail.UnactBal.String());
  EXPECT_EQ(bd.detail.Grant, 2u);
  EXPECT_EQ(bd.detail.TxChainHeight, 17);
  EXPECT_EQ(bd.detail.TxChainLink, d.detail.TxChainLink);

  state::msgReplyVmeCall empty;
  const Bytes we = nqtWrite(empty);
  EXPECT_EQ(we, Bytes({0, 0, 0, 0})) << "an empty answer still has both fields";
  state::msgReplyVmeCall be;
  ASSERT_FALSE(nqtRead(we, be));
  EXPECT_TRUE(be.retData.empty());
  EXPECT_TRUE(be.error.empty());

  state::msgReplyAccountRecvList rl;
  rl.shard = 1;
  rl.round = 40;
  rl.curTime = 123456789;
  state::msgReplyAccountRecvList brl;
  ASSERT_FALSE(nqtRead(nqtWrite(rl), brl));
  EXPECT_EQ(brl.round, 40u);
  EXPECT_EQ(brl.curTime, 123456789);
  // The test never assigns contractResults in rl, yet the record read back must hold a non-null
  // pointer.
  ASSERT_TRUE(brl.contractResults) << "the preview results are always on the wire";
}

// A message of id 50 with the protocol p and the payload, sent to the shards.
network::MessagePtr nqtMessage(uint8_t p, const Bytes& payload, const std::vector<types::ShardNum>& dest) {
  auto m = network::MakeMessage(MSG_REQUEST_TX_WITH_PROOF, payload, 0, 0);
  EXPECT_TRUE(m.ok());
  // The engine precheck test passes an empty list and so sets no region; the shard prechecks need
  // one to compare with the local shard.
  if (dest.empty()) {
    (*m)->ChangeProtocol(p);
  } else {
    EXPECT_FALSE((*m)->SetProtocolTo(p, network::GetRegion(dest)));
  }
  return *m;
}

// A true result means the message is passed on. A query must decode and must not be addressed to
// the node's own shard, whereas an answer only has to decode.
TEST(NodeQueryPrecheck, LocalShardQueriesAreNotPropagated) {
  state::msgRequestTxDataWithProof q;
  q.count = 1;
  const Bytes good = nqtWrite(q);
  // Ten of the request's 90 bytes, too few for any record it is used with below.
  const Bytes bad(good.begin(), good.begin() + 10);
  state::msgReplyTxDataWithProof a;
  const Bytes answer = nqtWrite(a);
  struct row {
    const char* name;
    uint8_t protocol;
    Bytes payload;
    std::vector<types::ShardNum> dest;
    types::ShardNum localShard;
    bool propagate;
  };
  // The destination stops queries only: with local shard 2, a query to {0, 2} ends here, but an
  // answer to {2} goes on. A local shard of -1 or 9 matches no destination, so those queries
  // travel.
  const std::vector<row> rows = {
      {"query to the local shard", network::PROTOCOL_QUERY, good, {0, 2}, 2, false},
      {"query to other shards", network::PROTOCOL_QUERY, good, {0, 1}, 2, true},
      {"node without a shard", network::PROTOCOL_QUERY, good, {0}, -1, true},
      {"local shard beyond the set", network::PROTOCOL_QUERY, good, {0, 1}, 9, true},
      {"query that does not decode", network::PROTOCOL_QUERY, bad, {1}, 2, false},
      {"answer that decodes", network::PROTOCOL_ANSWER, answer, {2}, 2, true},
      {"answer that does not decode", network::PROTOCOL_ANSWER, bad, {2}, 2, false},
      {"reply that is no exchange reply", network::PROTOCOL_RETURNQUERY, bad, {2}, 2, false},
  };
  for (const row& r : rows) {
    network::MessagePtr m = nqtMessage(r.protocol, r.payload, r.dest);
    network::PrecheckInfo info;
    info.LocalShard = r.localShard;
    EXPECT_EQ(impNodeQuery::precheckMsgTxDataWithProof(*m, 0, info), r.propagate) << r.name;
  }
  // The other three local-shard prechecks read their own records.
  state::msgRequestAccountDetail q52;
  network::PrecheckInfo info;
  info.LocalShard = 3;
  EXPECT_TRUE(impNodeQuery::precheckMsgAccountDetail(*nqtMessage(network::PROTOCOL_QUERY, nqtWrite(q52), {1}), 0, info));
  EXPECT_FALSE(impNodeQuery::precheckMsgAccountDetail(*nqtMessage(network::PROTOCOL_QUERY, nqtWrite(q52), {3}), 0, info));
  // Shard 1 is not the local shard 3, so the destination alone would let these two through; only
  // the failed decoding explains the refusal.
  EXPECT_FALSE(impNodeQuery::precheckMsgAccountRecvList(*nqtMessage(network::PROTOCOL_QUERY, bad, {1}), 0, info));
  EXPECT_FALSE(impNodeQuery::precheckMsgVmEngineBlockProof(*nqtMessage(network::PROTOCOL_QUERY, bad, {1}), 0, info));
}

// A member of the engine's channel stops a query, since it has arrived, but still passes on
// answers and replies. A broadcast is refused.
TEST(NodeQueryPrecheck, EngineQueriesTravelOnlyUntilTheRunnersChannel) {
  struct row {
    uint8_t protocol;
    bool member;
    bool propagate;
  };
  const std::vector<row> rows = {
      {network::PROTOCOL_QUERY, false, true},        {network::PROTOCOL_QUERY, true, false},
      {network::PROTOCOL_ANSWER, true, true},        {network::PROTOCOL_RETURNQUERY, true, true},
      {network::PROTOCOL_BROADCAST, false, false},
  };
  for (const row& r : rows) {
    network::PrecheckInfo info;
    info.VmmMember = r.member;
    // The payload is empty and no region is set, yet three rows expect true, so this precheck,
    // unlike the shard ones, does not depend on a readable record.
    EXPECT_EQ(impNodeQuery::precheckQRA2Vmm(*nqtMessage(r.protocol, {}, {}), 0, info), r.propagate)
        << int(r.protocol) << " member " << r.member;
  }
}

// A batch passes only if every call in it reads: eth_blockNumber beside eth_sendTransaction is
// refused as a whole. Input that names no method, such as an empty batch, a numeric method or
// broken JSON, is refused too.
TEST(NodeQueryVmeRpc, PeersMayOnlyRead) {
  struct row {
    const char* request;
    bool readOnly;
  };
  const std::vector<row> rows = {
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[]})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":["0x1","latest"]})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction","params":["0x00"]})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"personal_unlockAccount"})", false},
      {R"([{"method":"eth_blockNumber"},{"method":"eth_chainId"}])", true},
      {R"([{"method":"eth_blockNumber"},{"method":"eth_sendTransaction"}])", false},
      {R"([])", false},
      {R"({"method":7})", false},
      {R"({"params":[]})", false},
      {"not json", false},
      {"", false},
  };
  for (const row& r : rows) {
    const std::string s = r.request;
    EXPECT_EQ(IsReadOnlyVmeRpc(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())), r.readOnly)
        << r.request;
  }
}

}  // namespace
}  // namespace qc::node

namespace qc::node {
namespace {

// A node over a ledger environment in memory, the facade not connected.
struct nqtNodeFixture {
  // Declared before node so that it is destroyed after it, because node points into it.
  ledger::testing::LedgerEnv env;
  Node node;
  nqtNodeFixture() {
    // The environment owns these objects. The empty deleter keeps the shared pointers from freeing
    // them a second time.
    auto keep = [](auto*) {};
    node.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    node.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    node.localLedger = std::shared_ptr<ledger::Ledger>(env.ledger.get(), keep);
  }
};

TEST(NodeQueryAsk, ALocalAccountIsAnsweredWithoutAMessageAndAnUnknownOneEndsOnce) {
  nqtNodeFixture f;
  const types::Address held = ledger::testing::Addr(5, types::AccountClass_Synthetic);
  ledger::testing::OpenTestAccount(*f.env.ledger, held, 1);
  int details = 0, ends = 0;
  Error last;
  // A callback with the wrong address adds 100, so the single check for 1 covers both the count
  // and the address.
  f.node.impl.Queries().requestAccountDetail(
      held, [&](const types::Address& a, const ledger::AccountDetail&) { details += a == held ? 1 : 100; },
      [&](const Error& err) {
        ++ends;
        last = err;
      });
  // Nothing here pumps a network, so both callbacks must have run before the request returned.
  EXPECT_EQ(details, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(last) << last.text();

  // Nobody knows where the account works: "invalid addr", once, for each
  // query that needs the working shard.
  const types::Address unknown = ledger::testing::Addr(6);
  details = ends = 0;
  f.node.impl.Queries().requestAccountDetail(
      unknown, [&](const types::Address&, const ledger::AccountDetail&) { ++details; },
      [&](const Error& err) {
        ++ends;
        last = err;
      });
  EXPECT_EQ(details, 0);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(util::cerrors::ErrCode(last), util::cerrors::E_InvalidAddr);
  ends = 0;
  f.node.impl.Queries().RequestTxDataWithProof(
      unknown, 0, 2, true, [&](const types::Address&, const types::TxPtr&, bool) { ++details; },
      [&](const Error& err) {
        ++ends;
        last = err;
      });
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(util::cerrors::ErrCode(last), util::cerrors::E_InvalidAddr);
  // A range no answer could carry is refused before anything is sent.
  ends = 0;
  f.node.impl.Queries().RequestTxDataWithProof(
      unknown, 0, MAX_TX_WITH_PROOF_COUNT + 1, true, nullptr, [&](const Error& err) {
        ++ends;
        last = err;
      });
  EXPECT_EQ(ends, 1);
  // The address is unknown here as well, so getting this text instead of the invalid address error
  // shows that the range is checked before the working shard is looked up.
  EXPECT_EQ(last.text(), "invalid index");
}

}  // namespace
}  // namespace qc::node

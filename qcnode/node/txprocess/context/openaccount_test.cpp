#include "node/txprocess/context/openaccount.h"

#include <gtest/gtest.h>

#include "ledger/holdchain/holdtxchain.h"
#include "node/txprocess/context/txcontext_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::context {
namespace {

struct OaFixture : tptest::ContextFixture {
  OpenAccountRequests oa;
  OaFixture() {
    node.holdChain = &env.hold;
    oa.Init(&node, &ctx);
  }
};

msgRequestCreateOpenAccount oaRequest() {
  msgRequestCreateOpenAccount m;
  m.addr = types::testutil::A(50);
  m.sender = types::testutil::A(51);
  m.index = 4;
  m.key = types::testutil::SampleKeys::Get().sign.pk;
  m.keyBind.Mpkey = m.key;
  m.keyBind.Sign.alg = m.key.alg;
  m.keyBind.Sign.v.assign(static_cast<size_t>(m.keyBind.Sign.Size() - 1), 3);
  m.representative = types::testutil::A(52);
  m.vkey = types::testutil::VK(3);
  m.args = {types::testutil::B("a"), types::testutil::B("bc")};
  return m;
}

types::Bytes oaBytes(const msgRequestCreateOpenAccount& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

TEST(OpenAccountRequest, RoundTripsWithAndWithoutSignatureAndRefusesCuts) {
  for (bool withSig : {false, true}) {
    SCOPED_TRACE(withSig);
    auto m = oaRequest();
    if (withSig) m.signature = m.keyBind.Sign;
    const auto bytes = oaBytes(m);
    types::BytesReader r(bytes);
    msgRequestCreateOpenAccount back;
    ASSERT_FALSE(back.Unmarshal(r));
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(oaBytes(back), bytes);
    EXPECT_EQ(back.signature.has_value(), withSig);
    EXPECT_EQ(back.args.size(), 2u);
    // Every cut of the record fails to read.
    for (size_t cut = 0; cut < bytes.size(); cut += 9) {
      types::BytesReader rc(types::ByteView(bytes.data(), cut));
      msgRequestCreateOpenAccount c;
      EXPECT_TRUE(c.Unmarshal(rc)) << cut;
    }
  }
}

TEST(OpenAccountRequest, LocalHomeShardNeverReachesTheNetwork) {
  OaFixture f;
  int calls = 0;
  std::string err;
  auto cb = [&](const TxPtr&, Error e) {
    ++calls;
    err = e.text();
    return Error{};
  };
  // One shard: every address's home shard is the local one.
  (void)f.oa.requestCreateOpenAccount(types::testutil::A(50), {}, 0, {}, {}, {}, {}, nullptr, cb);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, "addr belong to local shard. no need to requestCreateOpenAccount");
  EXPECT_TRUE(f.node.proposals.empty());
}

TEST(OpenAccountRequest, SignedRequestLeavesNoKeyBindAfterItFails) {
  OaFixture f;
  f.node.shard = 1;  // the address's home shard (0) is another one
  auto m = oaRequest();
  int calls = 0;
  auto cb = [&](const TxPtr& tx, Error e) {
    ++calls;
    EXPECT_EQ(tx, nullptr);
    EXPECT_TRUE(e);
    return Error{};
  };
  const FlexSignature sig = m.keyBind.Sign;
  (void)f.oa.requestCreateOpenAccount(m.addr, m.sender, m.index, m.args, m.key, m.keyBind.Sign, m.keyBind.Mpkey,
                                      &sig, cb);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.env.hold.GetOpenAccountKeyBind(m.addr, m.keyBind.CalculateHash()), nullptr);
}

TEST(OpenAccountResponder, AnswersCarryTheDocumentedErrors) {
  OaFixture f;
  auto m = oaRequest();
  // Blocked from sending: the answer carries that error.
  f.node.blocked = Error::Text("node is syncing");
  EXPECT_EQ(f.oa.buildOpenAccountAnswer(m).errorReason, "node is syncing");
  f.node.blocked = {};
  // No transfer waits for the address: neither transaction nor reason.
  auto none = f.oa.buildOpenAccountAnswer(m);
  EXPECT_EQ(none.tx, nullptr);
  EXPECT_EQ(none.errorReason, "");
  EXPECT_FALSE(f.oa.findTransferToConsume(m));
  m.index = 0;
  m.sender = {};
  EXPECT_FALSE(f.oa.findTransferToConsume(m));
  // An account the directory knows: error 12.
  ledger::directory::AccountDirKeyInfo ki;
  ki.Round = 1;
  ki.Pkey = m.key;
  ki.Vpkey = m.vkey;
  ki.Repr = m.representative;
  auto [changed, uerr] = f.l.GetDirectory().UpdateAccountDirKeyInfo(m.addr, ki, true, true);
  ASSERT_FALSE(uerr) << uerr.text();
  ASSERT_TRUE(changed);
  EXPECT_EQ(f.oa.buildOpenAccountAnswer(m).errorReason, "existing account");
}

TEST(OpenAccountTxList, LocalHomeShardListsLocallyAndOpenAccountsAreRefused) {
  OaFixture f;
  const Address fresh = types::testutil::A(60);
  std::vector<std::string> seen;
  auto cb = [&](const std::vector<types::AddrTxPair>& l1, const std::vector<types::AddrTxPair>& l2, Error e) {
    seen.push_back(std::to_string(l1.size()) + "/" + std::to_string(l2.size()) + ":" + e.text());
    return Error{};
  };
  // One shard: the local lists (nothing waits for the address).
  EXPECT_FALSE(f.oa.RequestTxListForOpenAccount(fresh, 30, cb));
  EXPECT_FALSE(f.oa.RequestTxListForOpenAccount(f.U, 30, cb));
  EXPECT_EQ(seen, (std::vector<std::string>{"0/0:", "0/0:already existing account"}));
}

TEST(OpenAccountTxList, ReplyRecordRoundTripsBothLists) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(2), 9);
  msgReplyTxListForOpenAccount reply;
  reply.txList = {{types::testutil::A(1), tx}, {types::testutil::A(2), tx}};
  reply.pendingList = {{types::testutil::A(3), tx}};
  types::Buffer b;
  ASSERT_FALSE(reply.Marshal(b));
  types::BytesReader r(b.View());
  msgReplyTxListForOpenAccount back;
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  ASSERT_EQ(back.txList.size(), 2u);
  ASSERT_EQ(back.pendingList.size(), 1u);
  EXPECT_EQ(back.txList[1].Addr, types::testutil::A(2));
  EXPECT_EQ(*types::calculateTxHash(*back.pendingList[0].Tx, true), *types::calculateTxHash(*tx, true));
  // A count the bytes cannot hold is refused.
  auto bytes = b.Take();
  bytes[0] = 0x7f;
  types::BytesReader bad(bytes);
  EXPECT_TRUE(back.Unmarshal(bad));
}

}  // namespace
}  // namespace qc::node::txprocess::context

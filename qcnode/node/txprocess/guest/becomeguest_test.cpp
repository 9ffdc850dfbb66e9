/*
 * Exercises both halves of the become-guest flow against a real ledger and a scripted node. The
 * holder tests call createBecomeGuest, the in-process entry and the reply check directly, and the
 * requester test drives the failure paths and counts callbacks. No transaction in these tests is
 * signed, so the proposal list is expected to stay empty wherever it is checked.
 */
#include "node/txprocess/guest/becomeguest.h"

#include <gtest/gtest.h>

#include "node/txprocess/context/txcontext_test.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::guest {
namespace {

// The context fixture is a base and so is built before bg and destroyed after it. Init can
// therefore bind node and ctx in the constructor, and the hook placed in ctx is ready for each
// test.
struct BgFixture : context::tptest::ContextFixture {
  BecomeGuestRequests bg;
  BgFixture() { bg.Init(&node, &ctx); }
};

// Each row changes one condition of the held user account U. The rows with R separate two rules: R
// as the moved account fails because another host represents it, while R as an extra held account
// makes U a host with guests.
TEST(BecomeGuestHolder, BuildsOnlyForAHeldAccountAtItsHost) {
  struct Case {
    const char* name;
    std::function<void(BgFixture&)> setup;
    bool useR;
    bool targetIsHost;
    std::string err;
  };
  const Case cases[] = {
      {"held host account without guests", [](auto&) {}, false, false, ""},
      {"target is this node", [](auto&) {}, false, true, "target is this node. meaningless operation."},
      {"not held", [](auto& f) { f.node.held.clear(); }, false, false, "createBecomeGuest must be called at host node"},
      {"held but represented by another host", [](auto& f) { f.node.held.insert(f.R); }, true, false,
       "createBecomeGuest must be called at host node"},
      {"host with guests", [](auto& f) { f.node.held.insert(f.R); }, false, false,
       "addr who still has guests cannot become a guest."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps the changes to the held set from leaking into the next one.
    BgFixture f;
    c.setup(f);
    const Address addr = c.useR ? f.R : f.U;
    const Address target = c.targetIsHost ? f.U : types::testutil::A(90);
    // Arbitrary bytes are enough, because createBecomeGuest embeds the proof without decoding it;
    // the checks on its content happen in its callers.
    const types::Bytes proof{1, 2, 3};
    const Digest hash = types::testutil::D(5);
    auto [tx, err] = f.bg.createBecomeGuest(addr, target, nullptr, 0, 31, proof, hash);
    EXPECT_EQ(err.text(), c.err);
    if (!c.err.empty()) {
      EXPECT_EQ(tx, nullptr);
      continue;
    }
    const auto* g = dynamic_cast<const types::TxBecomeGuest*>(tx.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->TargetHost, target);
    EXPECT_EQ(g->RequesterProofHash, hash);
    EXPECT_TRUE(f.node.proposals.empty());  // unsigned: not proposed
  }
}

// Covers the two ways in which a record is refused before anything is built: the std::any holds
// another type, or it holds a request that fails the holder's checks.
TEST(BecomeGuestHolder, InProcessRequestsWithBadProofsOrSignaturesBuildNothing) {
  BgFixture f;
  // Not a request record.
  auto [t0, e0] = f.bg.BecomeGuestByRequestMessage(std::any(42), nullptr);
  EXPECT_EQ(t0, nullptr);
  EXPECT_EQ(e0.text(), "invalid message type");
  // A record whose signatures are wrong (and whose proof reaches no validated state).
  MsgRequestCreateBecomeGuest req;
  req.Addr = f.U;
  req.Round = 31;
  req.Target = types::testutil::A(90);
  ledger::directory::AccountDirKeyInfo ki;
  // Only the validation key is set, which gives checkViewOf key information to point to while the
  // signatures filled in below do not belong to that key.
  ki.Vpkey = f.vk.pk;
  req.HostKeyInfo = ki;
  req.DirProof = types::testutil::Proof1(3);
  req.Sign.fill(7);
  req.ReqSign.fill(8);
  auto [t1, e1] = f.bg.BecomeGuestByRequestMessage(std::any(req), nullptr);
  EXPECT_EQ(t1, nullptr);
  // Only the presence of an error is asserted, so the test does not depend on which of the
  // record's defects is found first.
  EXPECT_TRUE(e1);
  EXPECT_TRUE(f.node.proposals.empty());
}

// Starts from a transaction that agrees with the request and alters one field per row. With a
// request of round 31, the rows at 34 and 35 mark both sides of the three-round limit.
TEST(BecomeGuestHolder, CreatedTransactionMustMatchTheRequest) {
  BgFixture f;
  MsgRequestCreateBecomeGuest req;
  req.Addr = f.U;
  req.Round = 31;
  req.Target = types::testutil::A(90);
  const Digest ph = req.Proof().ProofHash();
  auto good = std::make_shared<types::TxBecomeGuest>();
  good->Type = types::TX_BECOME_GUEST;
  good->TargetHost = req.Target;
  good->Round = 31;
  good->Height = 7;
  good->RequesterProofHash = ph;
  struct Case {
    const char* name;
    std::function<void(types::TxBecomeGuest&)> change;
    bool signedReq;
    bool ok;
    // Rows that leave this out are checked as signed at height 7, the height of the good
    // transaction. The last row sets 0, which turns the height comparison off.
    types::TxHeight signedAt = 7;
  };
  const Case cases[] = {
      {"as asked", [](auto&) {}, false, true},
      {"as asked, signed at 7", [](auto&) {}, true, true},
      {"another target", [](auto& t) { t.TargetHost[0] ^= 1; }, false, false},
      {"not stamped yet", [](auto& t) { t.Round = 0; }, false, true},
      {"stamped three rounds later", [](auto& t) { t.Round = 34; }, true, true},
      {"stamped past the rounds the shard takes", [](auto& t) { t.Round = 35; }, true, false},
      {"another proof", [](auto& t) { t.RequesterProofHash[0] ^= 1; }, false, false},
      {"signed at another height", [](auto& t) { t.Height = 8; }, true, false},
      {"signed without a height, built at the holder's chain end", [](auto&) {}, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so an altered field does not carry over to later rows.
    types::TxBecomeGuest t = *good;
    c.change(t);
    // An empty Error means accepted, hence the negation before the comparison with ok.
    EXPECT_EQ(!CheckCreatedBecomeGuest(t, req, ph, c.signedReq, c.signedAt), c.ok);
  }
  types::TxTransferCoin other;
  // A transaction of another type has to fail at the cast, before any field is compared.
  EXPECT_TRUE(CheckCreatedBecomeGuest(other, req, ph, false, 0));
}

// Counting the calls as well as reading the text shows that a failure is neither lost nor reported
// twice, both by direct call and through the context's hook.
TEST(BecomeGuestRequester, EveryFailureReachesTheCallbackOnce) {
  BgFixture f;
  int calls = 0;
  std::string last;
  context::FnCreateTxResult cb = [&](const TxPtr&, Error e) {
    ++calls;
    last = e.text();
    return Error{};
  };
  // An unknown account may become a guest; the directory request then expires.
  const Address fresh = types::testutil::A(91);
  EXPECT_FALSE(f.bg.canCreateBecomeGuest(fresh));
  (void)f.bg.requestCreateBecomeGuest(fresh, nullptr, 0, 0, cb);
  // The count is already 1 when the call returns, so the scripted node must run the expiry within
  // the request itself.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, "directory proof request expired");
  // Through the context's hook, the same.
  (void)f.ctx.requestCreateBecomeGuest(fresh, nullptr, 0, 0, cb);
  EXPECT_EQ(calls, 2);
  // The in-process variant refuses the host itself and accounts already guests.
  int msgCalls = 0;
  auto msgCb = [&](const std::any& m, Error e) {
    ++msgCalls;
    last = e.text();
    EXPECT_FALSE(m.has_value());
    return Error{};
  };
  (void)f.bg.CreateBecomeGuestRequestMessage(f.U, nullptr, 0, 0, msgCb);
  EXPECT_EQ(last, "addr cannot be host of this node.");
  // Marks the account as bound to this node, which makes the second flag of IsHoldingAccount true.
  // That is the flag the in-process variant tests.
  f.node.heldWithKeyBind.insert(fresh);
  (void)f.bg.CreateBecomeGuestRequestMessage(fresh, nullptr, 0, 0, msgCb);
  EXPECT_EQ(last, "addr is already a guest of this node.");
  EXPECT_EQ(msgCalls, 2);
}

// Goes the full way from request record to proof, to transaction and back to JSON, so it also
// checks that the embedded bytes decode again.
TEST(BecomeGuestHolder, RequesterProofDumpsAsJson) {
  BgFixture f;
  MsgRequestCreateBecomeGuest req;
  req.Addr = f.U;
  req.Round = 31;
  req.Target = types::testutil::A(90);
  req.HostWorkingShard = 2;
  req.DirProofRound = 29;
  // Filled with 9 on purpose: the output must still show zeros for ReqSign, which proves that the
  // value is not copied from the request.
  req.ReqSign.fill(9);
  auto proof = MakeRequesterProof(req);
  ASSERT_TRUE(proof.ok());
  auto [tx, err] = f.bg.createBecomeGuest(f.U, req.Target, nullptr, 0, 31, proof->first, proof->second);
  ASSERT_FALSE(err) << err.text();
  auto json = BecomeGuestRequests::DebugGetBecomeGuestRequesterToJson(*tx);
  ASSERT_TRUE(json.ok());
  const std::string& j = *json;
  // Keys in order; absent key information and proof are null; the signatures are not filled.
  size_t at = 0;
  for (const char* k : {"\"Addr\":[", "\"Round\":31", "\"Target\":[", "\"Signature\":null", "\"HostWorkingShard\":2",
                        "\"HostWorkingShardRound\":0", "\"HostKeyInfo\":null", "\"DirProof\":null",
                        "\"DirProofRound\":29", "\"ReqSign\":[0,", "\"SignedHeight\":0", "\"Sign\":[0,"}) {
    // Searching from the previous match enforces the order of the keys. The opening quote in each
    // pattern keeps "Round" from matching the end of a longer name such as
    // "HostWorkingShardRound".
    const size_t p = j.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << j;
    at = p;
  }
  types::TxTransferCoin other;
  EXPECT_EQ(BecomeGuestRequests::DebugGetBecomeGuestRequesterToJson(other).error().text(), "invalid tx");
}

}  // namespace
}  // namespace qc::node::txprocess::guest

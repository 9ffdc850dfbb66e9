// The signing routines and the test transaction operations of the node:
// two passes over the real proposal context and ledger, signatures that
// verify with the owner's key, the automatic fee, and what reaches the
// caller when a pass fails or the holder answers later.
#include "node/nodetestsign.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "node/node.h"
#include "node/nodedebug.h"
#include "node/txprocess/context/txcontext_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node {
namespace {

using ledger::testing::Cu;
using types::FlexSignature;

// A node whose test operations go to the proposal context of a scripted
// node over a real ledger (held user account U, second account R).
struct testopsFixture : txprocess::context::tptest::ContextFixture {
  // A default-built node; the constructor fills in just the members the test operations reach, and
  // each of those points into the enclosing fixture.
  Node n;
  testopsFixture() {
    // The fixture owns these objects by value or through its base, so the shared pointers get a
    // deleter that does nothing. With the default deleter, the node would delete objects that were
    // never allocated for it.
    auto keep = [](auto*) {};
    n.localLedger = std::shared_ptr<ledger::Ledger>(&l, keep);
    n.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    n.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    // The operations called on n run through this context, and what they propose is recorded in
    // node.proposals, which the tests read.
    n.impl.DebugPart().txContext = &ctx;
    node.keyInfos[R].Pkey = owner.pk;  // R's key is known: a usable receiver
  }
  // The proposed transaction's signature verifies with the owner's key over
  // the hash of the transaction without its signature.
  bool SignedByOwner(const TxPtr& tx, const types::FlexPublicKey& pk) const {
    // A missing transaction or signature counts as not signed, which also guards the dereferences
    // below.
    if (!tx || !tx->GetSignature()) return false;
    // The false leaves the signature out of the hash. Hashing with it would give a value that
    // nobody signed, and the check would fail even for a good key.
    Result<Digest> h = types::calculateTxHash(*tx, false);
    return h.ok() && pk.Verify(*h, *tx->GetSignature());
  }
};

// Each row runs one operation through both passes and compares the kind, owner and signature of
// what was proposed.
TEST(NodeTestOpsTest, EachOperationProposesOneTransactionSignedByTheGivenKey) {
  struct row {
    const char* name;
    std::function<Error(testopsFixture&)> call;
    types::TxType kind;
  };
  // The last argument of each call selects the fee, and the expected kind follows it: false gives
  // the plain kind, true its _FEE counterpart.
  const row rows[] = {
      {"transfer", [](testopsFixture& f) { return f.n.TestTransferCoin(f.U, f.owner.sk, f.R, Cu(100), false); },
       types::TX_TRANSFER_COIN},
      {"transfer with fee", [](testopsFixture& f) { return f.n.TestTransferCoin(f.U, f.owner.sk, f.R, Cu(100), true); },
       types::TX_TRANSFER_COIN_FEE},
      {"post data", [](testopsFixture& f) { return f.n.TestPostData(f.U, f.owner.sk, 7, {1, 2, 3}, false).second; },
       types::TX_POST_DATA},
      {"post data with fee",
       [](testopsFixture& f) { return f.n.TestPostData(f.U, f.owner.sk, 7, {1, 2, 3}, true).second; },
       types::TX_POST_DATA_FEE},
  };
  for (const row& r : rows) {
    // A new fixture for each row keeps the proposal count at one; with a shared one, the second
    // row would already see two.
    testopsFixture f;
    Error err = r.call(f);
    ASSERT_FALSE(err) << r.name << ": " << err.text();
    // This must stop the test on failure, because the next lines index the first proposal.
    ASSERT_EQ(f.node.proposals.size(), 1u) << r.name;
    const TxPtr& tx = f.node.proposals[0].tx;
    EXPECT_EQ(f.node.proposals[0].owner, f.U) << r.name;
    EXPECT_EQ(tx->Type, r.kind) << r.name;
    EXPECT_TRUE(f.SignedByOwner(tx, f.owner.pk)) << r.name;
  }
}

TEST(NodeTestOpsTest, PostDataGivesTheUnsignedFirstPassAndProposesTheSignedRebuild) {
  testopsFixture f;
  auto [first, err] = f.n.TestPostData(f.U, f.owner.sk, 3, {9, 9}, false);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(first);
  ASSERT_EQ(f.node.proposals.size(), 1u);
  const TxPtr& proposed = f.node.proposals[0].tx;
  // Two distinct objects show that the second pass builds its own transaction instead of adding
  // the signature to the first one, which the caller still holds unsigned.
  EXPECT_NE(first.get(), proposed.get());
  EXPECT_EQ(first->Height, proposed->Height) << "rebuilt at the first pass's height";
  // Unsigned can show as no signature object or as one with no bytes; both are accepted.
  EXPECT_TRUE(first->GetSignature() == nullptr || first->GetSignature()->v.empty()) << "first pass unsigned";
  EXPECT_TRUE(f.SignedByOwner(proposed, f.owner.pk));
}

TEST(NodeTestOpsTest, AWrongKeyOrAFailingFirstPassProposesNothing) {
  // Signed with a key that is not the owner's: the proposal context's
  // signature check refuses the second pass.
  {
    testopsFixture f;
    // This key is well formed, so signing itself succeeds and the refusal can come only from the
    // check in the second pass.
    const types::FlexKeyPair stranger = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    EXPECT_TRUE(f.n.TestTransferCoin(f.U, stranger.sk, f.R, Cu(100), false));
    EXPECT_TRUE(f.node.proposals.empty());
  }
  // A blank secret key cannot sign: the run ends before the second pass
  // and the caller's callback is not called.
  {
    testopsFixture f;
    int called = 0;
    Error err = f.n.TestCallContractTx(f.U, types::FlexSecretKey{}, f.R, {}, {}, Cu(1), Cu(0), {}, false,
                                       [&](const Digest*, const TxPtr&, const Error& e) { return ++called, e; });
    EXPECT_TRUE(err);
    EXPECT_TRUE(f.node.proposals.empty());
  }
  // The node may not send: the first pass's error is the result.
  {
    testopsFixture f;
    f.node.blocked = Error::Text("node is in sync");
    Error err = f.n.TestTransferCoin(f.U, f.owner.sk, f.R, Cu(100), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "node is in sync");
    EXPECT_TRUE(f.node.proposals.empty());
    // The fixture is still blocked here. The routine that returns the transaction must give an
    // empty one along with the error, not a half-finished result.
    auto [tx, perr] = f.n.TestPostData(f.U, f.owner.sk, 1, {1}, false);
    EXPECT_FALSE(tx) << "no first-pass transaction on a failed first pass";
    EXPECT_TRUE(perr);
  }
  // Without a proposal context the operations say so.
  {
    testopsFixture f;
    f.n.impl.DebugPart().txContext = nullptr;
    Error err = f.n.TestTransferCoin(f.U, f.owner.sk, f.R, Cu(100), false);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the error may carry further text after it.
    EXPECT_EQ(err.text().rfind(std::string(ErrNotAvailableText), 0), 0u) << err.text();
  }
}

TEST(NodeTestOpsTest, TheAutomaticFeePaysWhenTheGrantCannotCoverTheTransaction) {
  testopsFixture f;
  // The checks below that expect no fee rest on U having grant, so this is confirmed first.
  const auto [grantU, gerr] = f.l.GetAccountGrant(f.U);
  ASSERT_FALSE(gerr) << gerr.text();
  ASSERT_GE(grantU, 1u) << "U has earned grant since it opened";
  // All zero but the first byte, an address to which this test gives no account.
  Address unknown{};
  unknown[0] = 0x5e;
  EXPECT_FALSE(TestAutoUseFee(&f.l, f.U));
  EXPECT_TRUE(TestAutoUseFee(&f.l, unknown)) << "not in the ledger";
  EXPECT_TRUE(TestAutoUseFee(nullptr, f.U)) << "no ledger";

  ASSERT_FALSE(f.n.TestTransferCoinAutoFee(f.U, f.owner.sk, f.R, Cu(10)));
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].tx->Type, types::TX_TRANSFER_COIN) << "grant spent, no fee";
}

TEST(NodeTestOpsTest, AFirstPassAnsweredLaterIsSignedAndRebuiltAtItsHeight) {
  // A maker that answers the first pass later, as a remote holder does.
  const types::FlexKeyPair key = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  auto unsignedTx = std::make_shared<types::TxPostData>();
  unsignedTx->Type = types::TX_POST_DATA;
  unsignedTx->Height = 17;
  const Digest hash = *types::calculateTxHash(*unsignedTx, false);
  // Holds the answers of the first pass until the test releases them, after _test_sign has
  // returned.
  std::vector<std::function<void()>> later;
  struct pass {
    bool signedPass = false;
    // Starts at -1, so an unset height cannot pass for the expected 0 or 17.
    TxHeight height = -1;
    bool verifies = false;
  };
  std::vector<pass> passes;
  FnMakeTx maker = [&](const FlexSignature* sig, TxHeight h, state::CreateTxCallback cb) -> Error {
    // Each call is recorded before it is answered. Without a signature the && stops early, so the
    // null pointer is never dereferenced.
    passes.push_back({sig != nullptr, h, sig && key.pk.Verify(hash, *sig)});
    if (!sig) {
      // The callback is copied because the parameter is gone when the answer runs; hash can be
      // held by reference since it outlives the queue's use.
      later.push_back([cb, &hash, unsignedTx] { (void)cb(&hash, unsignedTx, Error{}); });
      return {};
    }
    // An error as the second pass's result lets the test tell it apart from the first pass, which
    // reports none.
    return cb(nullptr, unsignedTx, Error::Text("conflict"));
  };
  std::vector<std::string> seen;
  Error err = _test_sign(key.sk, maker, [&](const Digest*, const TxPtr&, const Error& e) {
    seen.push_back(e ? e.text() : "ok");
    return e;
  });
  EXPECT_FALSE(err) << "only the start of the request";
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_FALSE(passes[0].signedPass);
  EXPECT_EQ(passes[0].height, 0);
  EXPECT_TRUE(seen.empty());

  // Releasing the one answer signs the hash and calls the maker again, taking passes from 1 to 2.
  // That call has a signature, so it adds nothing to later while the loop walks it.
  for (auto& f : later) f();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[1].signedPass);
  EXPECT_TRUE(passes[1].verifies);
  EXPECT_EQ(passes[1].height, 17);
  EXPECT_EQ(seen, std::vector<std::string>{"conflict"}) << "the second pass's result reaches the caller";
}

TEST(NodeTestOpsTest, ADataTradeNeedsAProvideScriptAndAKeyId) {
  const types::FlexKeyPair key = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  auto provide = std::make_shared<types::TxProvideScript>();
  provide->Type = types::TX_PROVIDE_SCRIPT;
  provide->Height = 4;
  provide->Target[0] = 0x77;
  const Digest hash = *types::calculateTxHash(*provide, false);
  Digest keyid{};
  keyid[0] = 0x42;

  struct second {
    Address trader{};
    // Optional, so a null key id stays distinct from a blank one.
    std::optional<Digest> keyid;
    TxHeight height = 0;
  };
  // Runs one data trade with the given first-pass info and transaction, and records in seconds the
  // arguments of any second pass.
  auto run = [&](std::any info, TxPtr tx, std::vector<second>& seconds) {
    FnMakeDataTradeTx maker = [&, info, tx](const FlexSignature* sig, TxHeight h, const Address& trader,
                                            const Digest* kid, CreateTxCallbackWithInfo cb) -> Error {
      if (!sig) {
        // Nothing is known of the reply yet, so the first pass must arrive with a blank trader and
        // no key id.
        EXPECT_EQ(trader, Address{});
        EXPECT_EQ(kid, nullptr);
        return cb(&hash, tx, info, Error{});
      }
      seconds.push_back({trader, kid ? std::optional<Digest>(*kid) : std::nullopt, h});
      return cb(nullptr, tx, std::any{}, Error{});
    };
    // No caller callback is given, so the outcome is seen through the returned error alone.
    return _test_sign_dataTrade(key.sk, maker, nullptr);
  };

  std::vector<second> seconds;
  // Traced through: the first pass delivers height 4, a target starting with 0x77 and the key id
  // starting with 0x42; the second pass must receive the same three values.
  EXPECT_FALSE(run(std::any(keyid), provide, seconds));
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(seconds[0].trader, provide->Target);
  EXPECT_EQ(seconds[0].keyid, keyid);
  EXPECT_EQ(seconds[0].height, 4);

  // Emptied so that a later non-empty list can only mean that a refused trade still reached its
  // second pass.
  seconds.clear();
  Error err = run(std::any(std::string("not a digest")), provide, seconds);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalide keyid");
  EXPECT_TRUE(seconds.empty());

  // The key id is valid this time, leaving the transaction's kind as the sole reason for the
  // refusal.
  auto post = std::make_shared<types::TxPostData>();
  post->Type = types::TX_POST_DATA;
  EXPECT_TRUE(run(std::any(keyid), post, seconds)) << "another kind is refused, not a crash";
  EXPECT_TRUE(seconds.empty());
}

TEST(NodeTestOpsTest, ATransferBuiltOnTheLedgerIsSignedAndNotProposed) {
  testopsFixture f;
  auto [tx, proof, err] = f.n.TestCreateTransferCoin(f.U, f.owner.sk, f.R, Cu(50), true);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->Type, types::TX_TRANSFER_COIN_FEE);
  EXPECT_TRUE(f.SignedByOwner(tx, f.owner.pk));
  EXPECT_TRUE(f.node.proposals.empty());

  // Drops only the node's pointer; the fixture's ledger stays alive because of the empty deleter.
  // The operation must then report an error and return no transaction.
  f.n.localLedger.reset();
  auto [none, p2, err2] = f.n.TestCreateTransferCoin(f.U, f.owner.sk, f.R, Cu(50), true);
  EXPECT_FALSE(none);
  EXPECT_TRUE(err2);
}

}  // namespace
}  // namespace qc::node

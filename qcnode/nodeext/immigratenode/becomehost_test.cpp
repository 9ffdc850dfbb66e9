// The become-host transaction of an import on a child node over a real
// ledger: created unsigned and parked, signed by an outside signer or by the
// import's own key, rebuilt and proposed by the child, and the import's
// step moved on; every refused proposal answered exactly once; the key-bind
// reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "nodeext/immigratenode/becomehost_test.h"
#include "types/keys/validationkey.h"

namespace qc::nodeext::immigratenode {
namespace {

using bhtest::ImportFixture;

// USE_RAW_TRANSACTION is left at false here, so the proposal goes through the child's proposal
// context and shows up in f.node.proposals. No queue is run in this test: the become-host work
// happens inside the calls, and its answer is there when ProposeSignedTx returns.
TEST(BecomeHostImport, TheChildRebuildsTheSignedTransactionAndTheImportMovesOn) {
  ImportFixture f;
  const types::VKeyPair fresh = *types::GenerateValidationKey(nullptr);
  // Without a fresh key the creation below would fail with "already bound", because the fixture's
  // node starts with the key the account already has.
  f.node.hostKey = fresh;  // the child's own validation key, not yet the account's

  ASSERT_FALSE(createBecomeHostTx(f.nd, f.U, BecomeHostCreatedCallback(f.record)));
  ASSERT_TRUE(f.record->unsignedTx) << "waits for an outside signer";
  const types::TxPtr created = f.record->unsignedTx->second;
  ASSERT_EQ(created->Type, types::TX_BECOME_HOST);
  EXPECT_EQ(f.record->unsignedTx->first, UnsignedHash(*created)) << "the hash a signer signs";
  EXPECT_EQ(static_cast<const types::TxBecomeHost&>(*created).ValidateKey, fresh.pk);
  EXPECT_TRUE(f.node.proposals.empty()) << "creating proposes nothing";
  EXPECT_TRUE(f.record->Logged("Created UnsignedTx[TX_BECOME_HOST]"));

  // SignTx writes the signature in place, so signing a clone leaves the parked transaction as it
  // was created, the way an outside signer hands back its own copy.
  types::TxPtr signedTx = created->Clone();
  f.SignTx(*signedTx);
  f.record->proposal = f.Signed(signedTx);
  EXPECT_TRUE(ProposeSignedTx(f.links, f.U, f.record));
  // Comparing the whole vector checks two things at once: the outcome was success (the empty text)
  // and it was reported exactly once.
  ASSERT_EQ(f.answers, std::vector<std::string>{""});
  ASSERT_EQ(f.node.proposals.size(), 1u);
  const auto& proposed = f.node.proposals[0];
  EXPECT_EQ(proposed.owner, f.U);
  ASSERT_EQ(proposed.tx->Type, types::TX_BECOME_HOST);
  // The rebuilt transaction must repeat the signed fields. The signature covers the hash without
  // signature, so a different height or validation key would leave a signature that no longer
  // fits.
  EXPECT_EQ(proposed.tx->Height, signedTx->Height);
  EXPECT_EQ(*proposed.tx->GetSignature(), *signedTx->GetSignature());
  EXPECT_EQ(static_cast<const types::TxBecomeHost&>(*proposed.tx).ValidateKey, fresh.pk);
  EXPECT_EQ(f.record->step, ImportStepBecomeHostWaiting);
  // This compares pointers: the record holds the transaction the child built and proposed, not the
  // signed copy that was handed in.
  EXPECT_EQ(f.record->hostTx, proposed.tx);
  EXPECT_FALSE(f.record->unsignedTx);
  EXPECT_NE(f.record->progress, -1) << "the step's clock starts again";
  EXPECT_TRUE(f.record->Logged("TX Sucess: PrevHost["));

  // The same transaction handed in again once the step has moved on.
  f.record->proposal = f.Signed(signedTx);
  EXPECT_FALSE(ProposeSignedTx(f.links, f.U, f.record));
  EXPECT_EQ(f.answers.back(), "this transaction is not available in the current progress");
  EXPECT_EQ(f.node.proposals.size(), 1u);
  // With nothing waiting the call returns false and answers nobody, so the count stays at two: one
  // success and one refusal.
  EXPECT_FALSE(ProposeSignedTx(f.links, f.U, f.record)) << "a taken proposal is not put back";
  EXPECT_EQ(f.answers.size(), 2u);
}

TEST(BecomeHostImport, WithTheImportsOwnKeyTheNextTickProposes) {
  ImportFixture f;
  f.node.hostKey = *types::GenerateValidationKey(nullptr);
  // An empty Error means the signing worked. The record then files the transaction as a proposal
  // with no Result callback instead of leaving it in unsignedTx.
  f.record->autoSign = [&f](types::TxData& tx) {
    f.SignTx(tx);
    return Error{};
  };
  ASSERT_FALSE(createBecomeHostTx(f.nd, f.U, BecomeHostCreatedCallback(f.record)));
  EXPECT_FALSE(f.record->unsignedTx);
  ASSERT_TRUE(f.record->proposal) << "signed at once";
  EXPECT_TRUE(ProposeSignedTx(f.links, f.U, f.record));
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.record->step, ImportStepBecomeHostWaiting);
  EXPECT_TRUE(f.answers.empty()) << "nobody listens to an auto-signed proposal";
}

// The concrete class and the Type field are set separately. A kind beyond the three named ones
// becomes a TxActivateCoin labelled with that kind, which serves below as a transaction without a
// flexible signature.
types::TxPtr bhMake(types::TxType kind) {
  types::TxPtr tx;
  switch (kind) {
    case types::TX_BECOME_HOST: tx = std::make_shared<types::TxBecomeHost>(); break;
    case types::TX_BECOME_GUEST: tx = std::make_shared<types::TxBecomeGuest>(); break;
    case types::TX_TRANSFER_COIN: tx = std::make_shared<types::TxTransferCoin>(); break;
    default: tx = std::make_shared<types::TxActivateCoin>(); break;
  }
  tx->Type = kind;
  tx->Height = 1;
  return tx;
}

TEST(BecomeHostImport, ARawProposalGoesOutAsSignedAndItsOutcomeIsReportedOnce) {
  struct Row {
    const char* name;
    bool haveSender;
    const char* senderErr;  // "" for success
    // The empty text stands for success and also decides the expected return value and whether
    // hostTx is recorded.
    const char* want;
    int64_t wantStep;
  };
  const Row rows[] = {
      {"sent", true, "", "", ImportStepBecomeHostWaiting},
      {"refused by the ledger", true, "account prevLink mismatch", "account prevLink mismatch", ImportStepBecomeHost},
      {"no raw sender", false, "", "raw transactions not available", ImportStepBecomeHost},
  };
  for (const Row& row : rows) {
    ImportFixture f;
    // The switches are process-wide variables read at every use, so they are changed through
    // scoped objects inside the loop; other tests here count on USE_RAW_TRANSACTION being false.
    ledger::testing::ScopedSetting<bool> raw(USE_RAW_TRANSACTION, true);
    ledger::testing::ScopedSetting<bool> debug(USE_DEBUG_TX_LOG, true);
    std::vector<types::TxPtr> sent;
    std::vector<std::string> debugNames;
    if (row.haveSender) {
      f.links.sendRawTransaction = [&](node::Node& n, const types::TxPtr& tx, const types::Address& target) {
        EXPECT_EQ(&n, &f.nd) << row.name << ": on the child";
        EXPECT_EQ(target, f.U) << row.name;
        sent.push_back(tx);
        return std::make_pair(std::optional<types::HSMT::JumpLinkProof>(),
                              *row.senderErr ? Error::Text(row.senderErr) : Error{});
      };
    }
    f.links.saveDebugTx = [&](const std::string& name, const types::Address&, const types::TxPtr&,
                              const types::HSMT::JumpLinkProof*, const Error&) { debugNames.push_back(name); };
    types::TxPtr tx = bhMake(types::TX_BECOME_HOST);
    f.SignTx(*tx);
    f.record->proposal = f.Signed(tx);
    // The first character of want decides: "" gives the terminating zero, so true is expected;
    // "account prevLink mismatch" gives 'a', so false. A send that was tried and refused therefore
    // also returns false.
    EXPECT_EQ(ProposeSignedTx(f.links, f.U, f.record), !*row.want) << row.name;
    ASSERT_EQ(f.answers, std::vector<std::string>{row.want}) << row.name;
    EXPECT_EQ(f.record->step, row.wantStep) << row.name;
    EXPECT_TRUE(f.node.proposals.empty()) << row.name << ": the child rebuilds nothing";
    if (row.haveSender) {
      ASSERT_EQ(sent.size(), 1u) << row.name;
      EXPECT_EQ(sent[0], tx) << row.name << ": exactly the signed transaction";
    }
    // The debug file is written once in all three rows, even when there is no sender and nothing
    // went out.
    EXPECT_EQ(debugNames, std::vector<std::string>{"beHostRawTx"}) << row.name;
    EXPECT_EQ(f.record->hostTx, *row.want ? nullptr : tx) << row.name;
  }
}

TEST(BecomeHostImport, RefusedProposalsAreAnsweredOnceAndLeaveTheStep) {
  struct Row {
    const char* name;
    int64_t step;
    std::function<types::TxPtr()> tx;
    bool targetR;          // the proposal names an account the child does not host
    bool keepBoundKey;     // the account's key already is the child's
    bool noContext;        // the child has no proposal context
    const char* want;
  };
  // The signature is left empty. Having the field is enough to pass the "signature is nil" check,
  // so the later rows reach their own refusal, such as "not host".
  auto host = [] { return bhMake(types::TX_BECOME_HOST); };
  const Row rows[] = {
      {"a become-guest transaction in step 1", 1, [] { return bhMake(types::TX_BECOME_GUEST); }, false, false, false,
       "Tx is not match"},
      {"a transfer in step 1", 1, [] { return bhMake(types::TX_TRANSFER_COIN); }, false, false, false,
       "Tx is not match"},
      {"a become-host record of another kind", 1,
       [] {
         // The class is right but the label is wrong, which gives "txType is not match". A real
         // TxTransferCoin gives "Tx is not match", so class and Type are told apart.
         types::TxPtr t = bhMake(types::TX_BECOME_HOST);
         t->Type = types::TX_TRANSFER_COIN;
         return t;
       },
       false, false, false, "txType is not match"},
      {"step 0", 0, host, false, false, false, "this transaction is not available in the current progress"},
      {"step 2", 2, host, false, false, false, "this transaction is not available in the current progress"},
      {"step 5", 5, host, false, false, false, "this transaction is not available in the current progress"},
      {"a kind without a flexible signature", 1, [] { return bhMake(types::TX_ACTIVATE_COIN); }, false, false, false,
       "tx is nil or signature is nil"},
      {"no transaction", 1, [] { return types::TxPtr(); }, false, false, false, "tx is nil or signature is nil"},
      {"another account", 1, host, true, false, false, "not host"},
      {"a key already bound", 1, host, false, true, false, "already bound"},
      {"no proposal context", 1, host, false, false, true, "not available: ProcessTxContext"},
  };
  for (const Row& row : rows) {
    ImportFixture f;
    // A fresh key keeps "already bound" from hiding the refusal a row is about.
    if (!row.keepBoundKey) f.node.hostKey = *types::GenerateValidationKey(nullptr);
    if (row.noContext) f.nd.impl.Ops().tx = nullptr;
    f.record->step = row.step;
    // In the "no transaction" row the proposal is present but holds a null pointer, so it is still
    // taken and must still be answered.
    f.record->proposal = f.Signed(row.tx());
    (void)ProposeSignedTx(f.links, row.targetR ? f.R : f.U, f.record);
    // Draining both queues first lets a late or second answer arrive before the answers are
    // counted.
    f.RunQueues();
    ASSERT_EQ(f.answers.size(), 1u) << row.name;
    EXPECT_EQ(f.answers[0], row.want) << row.name;
    EXPECT_TRUE(f.node.proposals.empty()) << row.name;
    EXPECT_EQ(f.record->step, row.step) << row.name;
    EXPECT_FALSE(f.record->hostTx) << row.name;
    // A refused proposal is used up; since the step is unchanged, the signer can hand in a new
    // one.
    EXPECT_FALSE(f.record->proposal) << row.name << ": dropped";
  }
}

TEST(BecomeHostImport, AFailedCreationIsLoggedAndParksNothing) {
  struct Row {
    const char* name;
    bool targetR;
    bool keepBoundKey;
    const char* want;
  };
  const Row rows[] = {
      {"another account", true, false, "BecomeHost[1] Create TX Failed: not host"},
      {"a key already bound", false, true, "BecomeHost[1] Create TX Failed: already bound"},
  };
  for (const Row& row : rows) {
    ImportFixture f;
    if (!row.keepBoundKey) f.node.hostKey = *types::GenerateValidationKey(nullptr);
    (void)createBecomeHostTx(f.nd, row.targetR ? f.R : f.U, BecomeHostCreatedCallback(f.record));
    // The creation's return value is ignored above: the failure has to reach the import's log
    // through the callback.
    EXPECT_TRUE(f.record->Logged(row.want)) << row.name;
    EXPECT_FALSE(f.record->unsignedTx) << row.name;
    EXPECT_FALSE(f.record->proposal) << row.name;
  }
}

TEST(BecomeHostImport, AnEmptyKeyBindIsSetOnlyForAHeldAccountWithoutOne) {
  struct Row {
    const char* name;
    bool held;
    bool bound;
    bool switchOn;
    bool want;
  };
  const Row rows[] = {
      {"held without a key bind", true, false, true, true},
      {"held with a key bind", true, true, true, false},
      {"not held", false, false, true, false},
      {"switched off", true, false, false, false},
  };
  for (const Row& row : rows) {
    ImportFixture f;
    ledger::testing::ScopedSetting<bool> sw(USE_RESET_KEYBIND, row.switchOn);
    const types::Address a = row.held ? f.U : f.R;
    types::KeyBindInfo existing;
    // A recognisable key shows whether an existing key bind was replaced by an empty one.
    existing.Mpkey = f.owner.pk;
    if (row.bound) f.nd.DebugSetKeyBindInfo(a, existing);
    EXPECT_EQ(resetKeyBind(f.nd, a, *f.record), row.want) << row.name;
    EXPECT_EQ(f.record->Logged("Reset KeyBind"), row.want) << row.name;
    auto [kb, err] = f.nd.DebugGetKeyBindInfo(a);
    if (!row.held) {
      // The reset must not make the node hold the account, so the lookup still fails and there is
      // no key bind to compare.
      EXPECT_TRUE(err) << row.name << ": still not held";
      continue;
    }
    ASSERT_FALSE(err) << row.name;
    if (row.bound) {
      ASSERT_TRUE(kb) << row.name;
      EXPECT_EQ(kb->Mpkey, f.owner.pk) << row.name << ": the existing key bind stays";
    } else {
      // For a held account the lookup gives no error, but a null pointer while no key bind is set.
      // "Switched off" must stay null; "held without a key bind" must now have one.
      EXPECT_EQ(kb != nullptr, row.want) << row.name;
    }
  }
}

}  // namespace
}  // namespace qc::nodeext::immigratenode

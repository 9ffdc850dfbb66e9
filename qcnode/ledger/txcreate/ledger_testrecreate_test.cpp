// Cancelled transactions made again on the account's current chain, and
// the genesis account of a new network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/txcreate_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::testing {
namespace {

// Passes transactions to the re-creation call as if they had been cancelled, and checks the type,
// fields, height and signature of what comes back against the account's current chain. Recreate
// hands over the owner key and the validation key on each call, so the returned signature shows
// which of them the ledger chose for a kind. For an activation the order matters: the sending
// transaction is created, applied to its sender's chain and put in the receive list before the
// activation is built. Recreated transactions are not applied. The genesis test sets up a ledger
// of its own instead of using this fixture.
struct RecreateFixture : CreateFixture {
  RecreateFixture() {
    AddValidatedRS(l, 200, 20);
    env.world.SetRound(300);
  }
  // The lead waits, confirmed, in its receiver's list.
  void WaitInList(const Address& sender, const TxPtr& lead, RoundNum confirmed) {
    auto [entry, added] = l.GetReceiveList().addTxLead(recvinfo::RI_RECEIVE, sender, lead);
    // A failed assertion leaves only this helper, not the test that called it; it keeps the null
    // entry from being dereferenced below.
    ASSERT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = confirmed;
  }
  // Gives the height the next transaction takes: with only height 0 in the chain it is 1. The
  // account must exist, as the pointer is not checked.
  TxHeight HeightOf(const Address& a) { return l.accounts.getRawAccount(a).first->getTxChainHeight(); }
  // U holds every account here; R is its own representative.
  Ledger::CreatedTx Recreate(types::TxRoundNum round, const Address& a, const TxPtr& tx) {
    // The third argument is the representative: R for R, and U for the others, the synthetic
    // account included.
    return l.TestRecreateCancelledTx(round, a, a == R ? R : U, owner.sk, vk.sk, tx);
  }
};

TEST(TestRecreate, TransfersKeepTheirFeeOptionAndAreSignedAtTheNextHeight) {
  RecreateFixture f;
  // Nothing is applied in this loop, so in both passes the cancelled and the recreated transaction
  // are built on the same chain top.
  for (const types::TxType kind : {types::TX_TRANSFER_COIN_FEE, types::TX_TRANSFER_COIN}) {
    const bool fee = kind == types::TX_TRANSFER_COIN_FEE;
    Ledger::CreatedTx cancelled = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(100), fee, nullptr, 0);
    ASSERT_FALSE(cancelled.err) << cancelled.err.text();
    ASSERT_EQ(cancelled.tx->Type, kind);

    Ledger::CreatedTx c = f.Recreate(31, f.U, cancelled.tx);
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_TRUE(c.tx);
    EXPECT_EQ(c.tx->Type, kind) << "the fee option follows the code";
    const auto* t = dynamic_cast<const types::TxTransferCoin*>(c.tx.get());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Target, f.R);
    EXPECT_EQ(t->Amount.Cmp(Cu(100)), 0);
    EXPECT_EQ(c.tx->Height, f.HeightOf(f.U));
    // The cancelled transaction was requested with a null signature, so one that verifies over
    // this hash was made with the owner's key during the re-creation.
    const Result<Digest> h = types::calculateTxHash(*c.tx, false);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(f.owner.pk.Verify(*h, t->Signature));
  }
}

TEST(TestRecreate, RefusedEmptyAndUnreferencedKinds) {
  RecreateFixture f;
  // Sets the type by hand so that a record's class and its type can disagree, which the last case
  // below needs. The pointer is shared, not the record copied.
  auto record = [](auto made, types::TxType kind) {
    made->Type = kind;
    return TxPtr(made);
  };
  auto lost = std::make_shared<types::TxActivateCoin>();
  lost->RefLink.RefAddr = f.U;
  lost->RefLink.RefIndex = 7;  // no such entry in R's receive list
  auto vsignedAccept = std::make_shared<types::TxAcceptScript>();
  vsignedAccept->SignTypeN = false;
  // An empty text still expects no transaction: key changes and genesis accounts give neither a
  // result nor an error. A caller therefore has to test tx as well as err.
  struct Case {
    TxPtr tx;
    std::string err;  // empty: no error
  } cases[] = {
      {record(std::make_shared<types::TxChangeKeypair>(), types::TX_CHANGE_KEYPAIR), ""},
      {record(std::make_shared<types::TxGenesisAccount>(), types::TX_GENESIS_ACCOUNT), ""},
      {record(std::make_shared<types::TxTransferCoinExpress>(), types::TX_TRANSFER_COIN_EXPRESS),
       "can not re-propose express transfer tx"},
      {record(std::make_shared<types::TxActivateOpenVmEngine>(), types::TX_ACTIVATE_OPEN_VME), "unknown tx type"},
      {record(std::make_shared<types::TxVmEngineBlock>(), types::TX_VME_BLOCK), "unknown tx type"},
      {record(std::make_shared<types::TxLeadVtx>(), types::TX_LEAD_VTX), "unknown tx type"},
      {record(std::make_shared<types::TxLeadVtx>(), static_cast<types::TxType>(99)), "unknown tx type"},
      {record(vsignedAccept, types::TX_ACCEPT_SCRIPT), "CreateTxAcceptScriptVSign"},
      // A record that is not its kind's is refused, not misread.
      {record(std::make_shared<types::TxPostData>(), types::TX_TRANSFER_COIN), "unknown tx type"},
  };
  // Compared again after the refused requests, to show that they left R's chain as it was.
  const TxHeight before = f.HeightOf(f.R);
  for (const Case& c : cases) {
    Ledger::CreatedTx r = f.Recreate(31, f.R, c.tx);
    EXPECT_FALSE(r.tx) << int(c.tx->Type);
    EXPECT_FALSE(r.jumpLinkProof) << int(c.tx->Type);
    EXPECT_EQ(r.err.text(), c.err) << int(c.tx->Type);
  }
  // The activation's lookup fails first: its error, and nothing created.
  auto [none, round, lookupErr] = f.l.GetRefTx(f.U, 7, f.R, 31);
  // Without this check a lookup that succeeded would have an empty text, which would equal the
  // text of a re-creation without error below.
  ASSERT_TRUE(lookupErr);
  Ledger::CreatedTx r = f.Recreate(31, f.R, record(lost, types::TX_ACTIVATE_COIN));
  EXPECT_FALSE(r.tx);
  EXPECT_EQ(r.err.text(), lookupErr.text());
  EXPECT_EQ(f.HeightOf(f.R), before);
  EXPECT_EQ(f.Recreate(31, f.R, nullptr).err.text(), "no transaction");
}

TEST(TestRecreate, ActivationsAreSignedWithTheValidationKeyAndSyntheticOnesNotAtAll) {
  RecreateFixture f;
  // R activates U's transfer: a kind signed by the validation key.
  Ledger::CreatedTx transfer = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(100), false, nullptr, 0);
  ASSERT_FALSE(transfer.err);
  ASSERT_FALSE(f.Apply(f.U, transfer.tx, 30));
  f.WaitInList(f.U, transfer.tx, 31);
  // The activation is not applied, so the lead still waits in R's list when it is looked up again.
  // Rounds rise along the way: sent in 30, confirmed in 31, activated in 32, made again in 33.
  Ledger::CreatedTx cancelled = f.l.CreateTxActivateCoin(32, f.R, f.U, transfer.tx, f.R);
  ASSERT_FALSE(cancelled.err) << cancelled.err.text();
  Ledger::CreatedTx c = f.Recreate(33, f.R, cancelled.tx);
  ASSERT_FALSE(c.err) << c.err.text();
  ASSERT_TRUE(c.tx);
  EXPECT_EQ(c.tx->Type, types::TX_ACTIVATE_COIN);
  const Result<Digest> h = types::calculateTxHash(*c.tx, false);
  // Both are needed before the next line, which dereferences the hash and passes on the signature.
  ASSERT_TRUE(h.ok() && c.tx->GetVSignature());
  EXPECT_TRUE(types::VerifyByValidationKey(&f.vk.pk, types::ByteView(h->data(), h->size()), c.tx->GetVSignature()));

  // A synthetic account's data activation carries no signature.
  const Address S = Addr(11, types::AccountClass_Synthetic);
  Ledger::CreatedTx create = f.l.CreateTxCreateSynthAccount(58, f.U, S, Cu(60), false, nullptr, 0);
  ASSERT_FALSE(create.err) << create.err.text();
  ASSERT_FALSE(f.Apply(f.U, create.tx, 58));
  f.WaitInList(f.U, create.tx, 58);
  auto [open, openErr] = f.l.CreateTxActivateOpenSynthAccount(59, S, f.U, create.tx);
  ASSERT_FALSE(openErr) << openErr.text();
  // Applying the opening gives S a chain of its own, on which the data activation and HeightOf(S)
  // below depend.
  ASSERT_FALSE(f.Apply(S, open, 59));
  Ledger::CreatedTx post = f.l.CreateTxPostDataSynthAccount(60, f.U, S, 4, {7, 7}, Cu(2), true, nullptr, 0);
  ASSERT_FALSE(post.err) << post.err.text();
  ASSERT_FALSE(f.Apply(f.U, post.tx, 60));
  f.WaitInList(f.U, post.tx, 60);
  Ledger::CreatedTx data = f.l.CreateTxActivateDataSynthAccount(61, S, f.U, post.tx);
  ASSERT_FALSE(data.err) << data.err.text();
  Ledger::CreatedTx again = f.Recreate(61, S, data.tx);
  ASSERT_FALSE(again.err) << again.err.text();
  ASSERT_TRUE(again.tx);
  EXPECT_EQ(again.tx->Type, types::TX_ACTIVATE_DATA_SA);
  // Recreate passed both private keys, so it is the transaction kind that leaves the signatures
  // out, not a lack of keys.
  EXPECT_FALSE(again.tx->GetSignature());
  EXPECT_FALSE(again.tx->GetVSignature());
  EXPECT_EQ(again.tx->Height, f.HeightOf(S));

  // The same unsigned kind on a user account is refused.
  Ledger::CreatedTx onUser = f.Recreate(61, f.R, data.tx);
  EXPECT_FALSE(onUser.tx);
  EXPECT_TRUE(onUser.err);
}

TEST(TestRecreate, GenesisOpensTheChainAtHeightZeroRoundZero) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const types::FlexKeyPair master = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  const types::FlexKeyPair node = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  const types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
  const Address addr = types::NewAddress(&master.pk);
  // The master key signs the node's public key, which binds the two: the address comes from the
  // master key, while the genesis transaction is verified with the node key below.
  const types::FlexSignature keySign = *master.sk.Sign(node.pk.ToBytes());
  l.SetGenesisAccounts({addr});
  Ledger::CreatedGenesis g =
      l.TestCreateGenesisAccount(addr, node.sk, node.pk, keySign, master.pk, vk.pk, types::CurrencyFromI64(500));
  ASSERT_FALSE(g.err) << g.err.text();
  ASSERT_TRUE(g.tx && g.keyBind);
  EXPECT_EQ(g.tx->Type, types::TX_GENESIS_ACCOUNT);
  EXPECT_EQ(g.tx->Height, 0);
  EXPECT_EQ(g.tx->Round, 0u);
  // No transaction precedes height 0, so the link to the previous one is the zero digest.
  EXPECT_EQ(g.tx->PrevLink, Digest{});
  const auto* t = dynamic_cast<const types::TxGenesisAccount*>(g.tx.get());
  ASSERT_TRUE(t);
  // The transaction refers to the key bind by hash, so the two returned records belong together.
  EXPECT_EQ(t->KeyBindHash, g.keyBind->CalculateHash());
  const Result<Digest> h = types::calculateTxHash(*g.tx, false);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(node.pk.Verify(*h, t->Signature));
  // In the chain when the call returns.
  Result<TxPtr> stored = l.GetAccountTx(addr, 0);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  // Equal hashes stand for equal records here. The double dereference opens the Result first and
  // the shared pointer second.
  EXPECT_EQ(*types::calculateTxHash(**stored, true), *types::calculateTxHash(*g.tx, true));
  // A key bind the master key did not sign: no transaction.
  Ledger::CreatedGenesis bad =
      l.TestCreateGenesisAccount(addr, node.sk, node.pk, types::FlexSignature{}, master.pk, vk.pk, types::Currency());
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.tx);
}

}  // namespace
}  // namespace qc::ledger::testing

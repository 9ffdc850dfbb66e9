// The application of transactions through PushAccountTx: the dispatch, the
// lead and follow paths and the authority rules of the account kinds.
#include "ledger/push/txpush.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "types/core/address.h"
#include "types/core/flexkey.h"
#include "types/keys/keybind.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::CalculatePivotInfoHash;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using roundstate::IncentiveInfo;
using testing::Addr;

namespace {

namespace cerrors = qc::util::cerrors;
using types::Currency;
using types::CurrencyFromI64;

// Whole coins. Tests that need the smallest step, such as a balance off by one, use
// CurrencyFromI64 instead.
Currency tpCoins(int64_t n) { return types::MakeCurrency(n, types::CuUnit); }

// The leading bytes of the link hash, in the form RefTxInfo carries. Tests build it from the lead
// they name, so changing the lead afterwards makes the reference stale.
ShortDigest tpShortLink(const types::TxData& tx) {
  const Digest d = LinkHash(tx);
  ShortDigest s{};
  std::copy(d.begin(), d.begin() + static_cast<long>(s.size()), s.begin());
  return s;
}

// A ledger with a user account U (key `node`, validation key `vk`, its own
// host) and a synthetic account S, both funded; every test account is held
// by the node.
struct TxPushFixture {
  // U gets a hand-built opening that sets its keys and a balance of 1000 coins; S gets a transfer
  // appended on top of its opened chain. Both go in through AppendTestTx and not through the push
  // path under test.
  TxPushFixture() : l(*env.ledger) {
    master = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    node = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    vk = *types::GenerateValidationKey(nullptr);
    U = types::NewAddress(&master.pk);
    OpenTestAccount(l, U, 5);
    auto open = std::make_shared<types::TxOpenAccount>();
    open->Type = types::TX_OPEN_ACCOUNT;
    open->Round = 6;
    open->Addr = U;
    open->Host = U;
    open->Key = node.pk;
    open->ValidateKey = vk.pk;
    open->Balance = tpCoins(1000);
    Sign(*open, node);
    AppendTestTx(l, U, open);
    OpenTestAccount(l, S, 5);
    AppendTestTx(l, S, NextTransfer(l, S, 6, 1));
    for (const Address& a : {U, S}) {
      EXPECT_FALSE(env.hold.AddAccount(a, 5));
      AccountPtr acc = l.accounts.getRawAccount(a).first;
      // The transactions above were appended to the ledger alone, so they are copied into the held
      // chain from height 0 up. Without this the held top would not match the ledger's, and the
      // tests that compare the two would fail.
      for (TxHeight h = 0; h < acc->getTxChainHeight(); ++h) {
        EXPECT_FALSE(env.hold.InsertAccountTx(a, acc->txAtHeight(h, l.getAccountsStorage())));
      }
    }
  }
  // The cache is cleared before signing so that no hash of earlier field values is used, and again
  // afterwards because the signature has changed the transaction. Call it last: a field changed
  // later needs a new signature.
  static void Sign(types::TxData& tx, const types::FlexKeyPair& k) {
    tx.ClearHashCache();
    *tx.GetSignature() = *k.sk.Sign(*types::calculateTxHash(tx, false));
    tx.ClearHashCache();
  }
  // The same steps with U's validation key, which the activations, incentives and revocations of U
  // in these tests use in place of the node key.
  void SignV(types::TxData& tx) {
    tx.ClearHashCache();
    *tx.GetVSignature() = *types::SignByValidationKey(&vk.sk, *types::calculateTxHash(tx, false));
    tx.ClearHashCache();
  }
  AccountPtr Acc(const Address& a) { return l.accounts.getRawAccount(a).first; }
  // This is the number of transactions in the chain, and so the height of the next one: with
  // heights 0 and 1 present it returns 2.
  TxHeight Top(const Address& a) { return Acc(a)->getTxChainHeight(); }
  Currency Bal(const Address& a) { return Acc(a)->getLatestBalance(l.getAccountsStorage()); }
  Currency Fee(const types::TxData& tx) { return *push::txpushFeeOf(l.txPush, tx); }
  // Header of the next transaction of the account.
  template <class T>
  std::shared_ptr<T> Next(const Address& a, types::TxType kind, RoundNum round) {
    // Fills just the position, kind and round. Body, balance and signature are left to the caller,
    // and the result fits only until something else is appended to the account.
    auto tx = std::make_shared<T>();
    tx->Type = kind;
    tx->Height = Top(a);
    tx->PrevLink = l.GetAccountLatestTxLink(a).first;
    tx->Round = round;
    return tx;
  }
  // A transfer of `amount` stating the balance the application computes.
  std::shared_ptr<types::TxTransferCoin> Transfer(const Address& from, const Address& to, const Currency& amount,
                                                  types::TxType kind = types::TX_TRANSFER_COIN_FEE,
                                                  RoundNum round = 20) {
    auto tx = Next<types::TxTransferCoin>(from, kind, round);
    tx->Target = to;
    tx->Amount = amount;
    // The fee is asked for the transaction itself, so kind, round, target and amount are set
    // first. With 1000 coins, an amount of 10 and a fee f, the stated balance is 990 - f.
    tx->Balance = Bal(from).Sub(amount).Sub(Fee(*tx));
    // S has no key, so its transfers stay unsigned. The refusal test relies on this to tell whose
    // transaction it holds.
    if (from == U) Sign(*tx, node);
    tx->ClearHashCache();
    return tx;
  }
  // A confirmed lead in the receive list of its target.
  void Lead(const Address& sender, const TxPtr& lead, RoundNum confirmed, int list = RI_RECEIVE) {
    // Puts the entry in the list directly, without a push, and then sets its round by hand. A
    // `confirmed` of 0 leaves the lead unconfirmed, which the express tests need.
    auto [entry, added] = l.GetReceiveList().addTxLead(list, sender, lead);
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
    // without the lead.
    ASSERT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = confirmed;
  }
  Error Push(const Address& a, const TxPtr& tx) { return l.PushAccountTx(a, tx).second; }
  // U's creation of `engine` in round 10, locking 100 coins, and when
  // `unlocked` is positive an unlock of that much in round 11; appended.
  std::shared_ptr<types::TxCreateVmEngine> CreateEngine(const Address& engine, int64_t unlocked) {
    // The creation takes U from 1000 coins to 900 and states a lock of 100. No fee is deducted,
    // which is possible because AppendTestTx is used instead of Push.
    auto create = Next<types::TxCreateVmEngine>(U, types::TX_CREATE_VME, 10);
    create->SysId = engine;
    create->LockAmount = tpCoins(100);
    create->LockBalance = tpCoins(100);
    create->Balance = Bal(U).Sub(tpCoins(100));
    AppendTestTx(l, U, create);
    if (unlocked > 0) {
      // Built after the creation is appended, since height, link and balance are read from the
      // chain. With 60 unlocked the lock goes from 100 to 40 and the balance from 900 to 960.
      auto unlock = Next<types::TxUnlockStake>(U, types::TX_UNLOCK_STAKE, 11);
      unlock->VmeId = engine;
      unlock->UnlockAmount = tpCoins(unlocked);
      unlock->LockBalance = tpCoins(100 - unlocked);
      unlock->Balance = Bal(U).Add(tpCoins(unlocked));
      AppendTestTx(l, U, unlock);
    }
    return create;
  }

  // Must be declared before `l`: members are initialised in declaration order, and the reference
  // is bound to env's ledger.
  LedgerEnv env;
  Ledger& l;
  types::FlexKeyPair master, node;
  types::VKeyPair vk;
  Address U{};
  const Address S = Addr(1, types::AccountClass_Synthetic);
  const Address X = Addr(9);  // a user address with no account here
};

// ---------------------------------------------------------------------------
// Dispatch and the lead path

TEST(TxPushLead, RefusalsComeInOrderAndChangeNothing) {
  TxPushFixture f;
  struct Case {
    const char* name;
    // A function, so that each transaction is built when its row runs and takes its height and
    // balance from the chain at that moment.
    std::function<TxPtr()> make;
    std::string text;
    // A code of -1 is not compared, and neither is an empty text, so a row can pin the code, the
    // text or both.
    int code = -1;
  };
  const Case cases[] = {
      {"recipient is checked before the balance",
       [&] {
         auto t = f.Transfer(f.S, Addr(7, types::AccountClass_Synthetic), tpCoins(1));
         // The balance is wrong as well, so getting the recipient text proves that the recipient
         // check comes first.
         t->Balance = tpCoins(1);
         t->ClearHashCache();
         return t;
       },
       "recipient must be a user address"},
      {"negative amount", [&] { return f.Transfer(f.S, f.X, CurrencyFromI64(-5)); }, "negative amount",
       cerrors::E_NegativeAmount},
      {"more than the balance", [&] { return f.Transfer(f.S, f.X, tpCoins(5000)); }, "insufficient balance"},
      {"stated balance off by one unit",
       [&] {
         // The amount is affordable and the true balance is one unit lower, so nothing but the
         // exact comparison of balances can refuse this.
         auto t = f.Transfer(f.S, f.X, tpCoins(3));
         t->Balance.Add_Set(CurrencyFromI64(1));
         t->ClearHashCache();
         return t;
       },
       "balance mismatch"},
      {"a synthetic account has no grant", [&] { return f.Transfer(f.S, f.X, tpCoins(3), types::TX_TRANSFER_COIN); },
       "insufficient grant"},
      {"a user sending its whole balance",
       [&] {
         // The probe is not pushed; it serves to learn the fee. Sending the balance less that fee
         // would leave U with exactly 0, which the next test shows a synthetic account may do.
         auto probe = f.Transfer(f.U, f.X, tpCoins(1));
         return f.Transfer(f.U, f.X, f.Bal(f.U).Sub(f.Fee(*probe)));
       },
       "cannot spend all balance"},
      {"a user sending to itself", [&] { return f.Transfer(f.U, f.U, tpCoins(1)); }, "cannot send to self"},
      {"the lead-vtx kind", [&] { return f.Next<types::TxLeadVtx>(f.S, types::TX_LEAD_VTX, 20); }, "unknown tx type",
       cerrors::E_UnknownTxType},
      {"a stake lock for an address that is no VM engine",
       [&] { return f.Next<types::TxLockStakeForVme>(f.S, types::TX_LOCK_STAKE_FOR_VME, 20); }, "",
       cerrors::E_InvalidVmeId},
      {"a contract-result activation on an account that is not a user",
       [&] { return f.Next<types::TxActivateContractResult>(f.S, types::TX_ACTIVATE_CONTRACT_RESULT, 20); },
       "addr is not a user address"},
  };
  for (const Case& c : cases) {
    TxPtr tx = c.make();
    // Finds the owner from the signature: in these rows U's transactions are signed and S's are
    // not. A new row has to keep to this, or it is pushed to the wrong account.
    const Address owner = tx->GetSignature() && !tx->GetSignature()->v.empty() ? f.U : f.S;
    const TxHeight before = f.Top(owner);
    Error e = f.Push(owner, tx);
    ASSERT_TRUE(e) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
    if (c.code >= 0) {
      EXPECT_EQ(cerrors::ErrCode(e), c.code) << c.name;
    }
    EXPECT_EQ(f.Top(owner), before) << c.name;
    // The held top is the height of the last transaction while Top is a count, hence the
    // difference of one. It shows that a refusal leaves the held chain alone too.
    EXPECT_EQ(f.env.hold.HeldTopHeight(owner), before - 1) << c.name;
  }
}

TEST(TxPushLead, TransfersMoveTheStatedBalanceAndRepeatWithoutChange) {
  TxPushFixture f;
  // A synthetic account may spend down to zero.
  auto probe = f.Transfer(f.S, f.X, tpCoins(1));
  // Balance less fee, so amount and fee together use up everything and the stated balance is 0.
  // The same request from U is refused in the test above.
  auto all = f.Transfer(f.S, f.X, f.Bal(f.S).Sub(f.Fee(*probe)));
  ASSERT_FALSE(f.Push(f.S, all));
  EXPECT_EQ(f.l.GetAccountBalance(f.S).first.Sign(), 0);
  // A signed user transfer is applied, mirrored into the held chain and read
  // back through the ledger's queries.
  const Currency before = f.Bal(f.U);
  auto t = f.Transfer(f.U, f.X, tpCoins(10));
  ASSERT_FALSE(f.Push(f.U, t));
  EXPECT_EQ(f.l.GetAccountBalance(f.U).first, before.Sub(tpCoins(10)).Sub(f.Fee(*t)));
  // Compares pointers: the held chain keeps the very object that was pushed. The ledger's stored
  // copy below is compared by link hash instead, since it need not be the same object.
  EXPECT_EQ(f.env.hold.HeldTx(f.U, t->Height), t);
  Result<TxPtr> stored = f.l.GetAccountTx(f.U, t->Height);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(LinkHash(**stored), LinkHash(*t));
  // The very same transaction again: success, nothing appended.
  const TxHeight top = f.Top(f.U);
  // A clone is pushed so that the repeat has to be recognised by its content and not by the
  // pointer.
  EXPECT_FALSE(f.Push(f.U, t->Clone()));
  EXPECT_EQ(f.Top(f.U), top);
}

TEST(TxPushLead, AHeightHeldByALockedRoundIsReportedAsNotApplied) {
  TxPushFixture f;
  auto old = f.Transfer(f.S, f.X, tpCoins(2), types::TX_TRANSFER_COIN_FEE, 30);
  ASSERT_FALSE(f.Push(f.S, old));
  auto next = f.Transfer(f.S, f.X, tpCoins(2), types::TX_TRANSFER_COIN_FEE, 31);
  ASSERT_FALSE(f.Push(f.S, next));
  // Set after both pushes, so rounds 30 and 31 were applied freely and then fall under the lock at
  // 35.
  f.l.roundStates.consensusLock = 35;
  // Another transaction for the height of `old`, whose round is fixed.
  auto other = std::make_shared<types::TxTransferCoin>(*old);
  other->Round = 36;
  other->Amount = tpCoins(1);
  // The amount goes from 2 coins to 1, so the balance rises by 1 and the statement stays
  // consistent. The refusal is then due to the locked height and not to a balance mismatch.
  other->Balance = other->Balance.Add(tpCoins(1));
  other->ClearHashCache();
  auto [answer, err] = f.l.PushAccountTx(f.S, other);
  EXPECT_EQ(cerrors::ErrCode(err), cerrors::E_LockedBlockExists);
  EXPECT_EQ(f.env.hold.HeldTx(f.S, old->Height), old);
  // The transaction above the contested height must survive as well: a replacement at old's height
  // would have cut `next` off the chain.
  EXPECT_EQ(f.env.hold.HeldTopHeight(f.S), next->Height);
  // The ledger's own answer names the transaction that holds the height.
  auto [standing, err2] = f.l.txPush.pushTxBlock(f.S, other);
  EXPECT_EQ(cerrors::ErrCode(err2), cerrors::E_LockedBlockExists);
  ASSERT_TRUE(standing);
  EXPECT_EQ(LinkHash(*standing), LinkHash(*old));
}

// ---------------------------------------------------------------------------
// Follow path

TEST(TxPushFollow, ActivationBooksExactlyWhatAConfirmedLeadSent) {
  TxPushFixture f;
  // A lead of 100 coins from S to U, confirmed in round 18.
  auto lead = f.Transfer(f.S, f.U, tpCoins(100), types::TX_TRANSFER_COIN_FEE, 15);
  ASSERT_FALSE(f.Push(f.S, lead));
  f.Lead(f.S, lead, 18);
  // Balance is worked out from the amount passed in, so a wrong amount is still consistent with
  // its balance and reaches the amount check.
  auto activation = [&](RoundNum round, const Currency& amount) {
    auto tx = f.Next<types::TxActivateCoin>(f.U, types::TX_ACTIVATE_COIN, round);
    tx->RefLink = types::RefTxInfo{f.S, lead->Height, tpShortLink(*lead)};
    tx->Amount = amount;
    tx->Balance = f.Bal(f.U).Add(amount).Sub(f.Fee(*tx));
    f.SignV(*tx);
    return tx;
  };
  // The lead was confirmed in round 18, so an activation of round 17 is too early, while round 18
  // itself is accepted further down.
  EXPECT_EQ(f.Push(f.U, activation(17, tpCoins(100))).text(), "cannot activate");
  EXPECT_EQ(f.Push(f.U, activation(18, tpCoins(101))).text(), "amount mismatch");
  auto badLink = activation(18, tpCoins(100));
  // One flipped bit is enough to break the link. The transaction is signed again afterwards, so
  // that the refusal comes from the link and not from the signature.
  badLink->RefLink.RefLink[0] ^= 1;
  f.SignV(*badLink);
  EXPECT_EQ(f.Push(f.U, badLink).text(), "RefLink does not match");
  auto wrongBalance = activation(18, tpCoins(100));
  wrongBalance->Balance.Add_Set(CurrencyFromI64(1));
  f.SignV(*wrongBalance);
  EXPECT_EQ(f.Push(f.U, wrongBalance).text(), "balance mismatch");
  const Currency before = f.Bal(f.U);
  auto good = activation(18, tpCoins(100));
  ASSERT_FALSE(f.Push(f.U, good));
  EXPECT_EQ(f.Bal(f.U), before.Add(tpCoins(100)).Sub(f.Fee(*good)));
}

TEST(TxPushFollow, IncentiveShareIsTheVoteFractionOfTheTotal) {
  // Of a total of 100 coins over 3 votes, one vote earns 33 and two earn 66.
  EXPECT_EQ(push::calculateIncentiveToReceive(tpCoins(100), 1, 3), tpCoins(100).DivI64(3));
  EXPECT_EQ(push::calculateIncentiveToReceive(tpCoins(100), 2, 3), tpCoins(200).DivI64(3));
  // No votes cast in total gives a share of zero instead of a division by zero.
  EXPECT_EQ(push::calculateIncentiveToReceive(tpCoins(100), 1, 0).Sign(), 0);
  EXPECT_EQ(push::calculateIncentiveToReceive(tpCoins(100), 0, 3).Sign(), 0);

  TxPushFixture f;
  auto info = std::make_shared<IncentiveInfo>();
  info->Round = 12;
  info->TotalIncentive = tpCoins(100);
  info->TotalVoteCastCount = 3;
  types::MerkleProof proof;  // a tree of one leaf: the leaf is the root
  info->PivotSummaryHash = Dig(4);
  // The list shares ownership of `info`, so later changes made through the local pointer are seen
  // by the ledger.
  f.l.epochs.epstate.incentives.push_back(info);
  auto incentive = [&](uint32_t votes, const Currency& amount, const Digest& root) {
    // Each call also rewrites the root the ledger checks against. The argument is built before
    // Push runs, so a push sees the root given in its own call.
    info->PivotSummaryHash = root;
    auto tx = f.Next<types::TxActivateIncentive>(f.U, types::TX_ACTIVATE_INCENTIVE, 20);
    tx->EarnedShard = 0;
    tx->EarnedRound = 12;
    tx->VoteCastCount = votes;
    tx->PivotHash = Dig(5);
    tx->Proof = proof;
    tx->Amount = amount;
    tx->Balance = f.Bal(f.U).Add(amount).Sub(f.Fee(*tx));
    f.SignV(*tx);
    return tx;
  };
  // The leaf for U with one vote. Tree and proof are this single leaf, so it serves as the root as
  // well.
  const Digest root = CalculatePivotInfoHash(nullptr, f.U, 1, Dig(5));
  EXPECT_EQ(f.Push(f.U, incentive(1, tpCoins(34), root)).text(), "amount mismatch");
  // The amount is right here, 100 coins over 3 votes for one vote, so the foreign root is the one
  // thing left to refuse.
  EXPECT_EQ(f.Push(f.U, incentive(1, tpCoins(100).DivI64(3), Dig(6))).text(), "GetIncentive Merkle proof failed");
  ASSERT_FALSE(f.Push(f.U, incentive(1, tpCoins(100).DivI64(3), root)));
  // Built again at the new height with the new balance, so this is a second claim on round 12 and
  // not a repeat of the same transaction, which would succeed without change.
  EXPECT_EQ(f.Push(f.U, incentive(1, tpCoins(100).DivI64(3), root)).text(), "duplicate activateIncentive");
}

TEST(TxPushFollow, ExpressTransfersForwardPartOfAnUnconfirmedLead) {
  TxPushFixture f;
  auto lead = f.Transfer(f.S, f.U, tpCoins(100), types::TX_TRANSFER_COIN_FEE, 15);
  ASSERT_FALSE(f.Push(f.S, lead));
  // Round 0 marks the lead as not confirmed, the state in which it can be forwarded.
  f.Lead(f.S, lead, 0);
  const types::RefTxInfo source{f.S, lead->Height, tpShortLink(*lead)};
  const Currency tenFees = f.l.GetPrevBaseFee(20).MulI64(10);
  // No balance is stated, unlike in the other transfers: the amount is measured against what
  // remains of the source lead. The node key signs, not the validation key.
  auto express = [&](const Currency& amount) {
    auto tx = f.Next<types::TxTransferCoinExpress>(f.U, types::TX_TRANSFER_COIN_EXPRESS, 20);
    tx->Source = source;
    tx->Target = f.X;
    tx->Amount = amount;
    TxPushFixture::Sign(*tx, f.node);
    return tx;
  };
  ASSERT_FALSE(f.Push(f.U, express(tpCoins(30))));
  // What is left: 100 - 30 - ten fees for each of the two transfers.
  const Currency left = tpCoins(70).Sub(tenFees).Sub(tenFees);
  // The refused transfer is charged its own ten fees in the calculation, which is why `left`
  // subtracts them twice. One unit above that limit already fails.
  EXPECT_EQ(f.Push(f.U, express(left.Add(CurrencyFromI64(1)))).text(), "insufficient remainder");
  // Once the lead is confirmed it can no longer be forwarded, and its
  // activation books only what the express transfer left.
  f.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, f.U, f.S, lead->Height)->TxiLead->ConfirmedRound = 21;
  EXPECT_EQ(f.Push(f.U, express(tpCoins(1))).text(), "source tx is confirmed");
  auto activation = [&](const Currency& amount) {
    auto tx = f.Next<types::TxActivateCoin>(f.U, types::TX_ACTIVATE_COIN, 22);
    tx->RefLink = source;
    tx->Amount = amount;
    tx->Balance = f.Bal(f.U).Add(amount).Sub(f.Fee(*tx));
    f.SignV(*tx);
    return tx;
  };
  EXPECT_EQ(f.Push(f.U, activation(tpCoins(100))).text(), "amount mismatch");
  // Just one charge of ten fees is subtracted here. Two express transfers were refused in between
  // and took nothing from the lead, so 100 - 30 - ten fees remains to be booked.
  ASSERT_FALSE(f.Push(f.U, activation(tpCoins(70).Sub(tenFees))));
}

// The refusals of an express transfer before its remainder: a source that
// is not in the receive list, and a source that is itself an express
// transfer of another round.
TEST(TxPushFollow, AnExpressTransferNeedsItsSourceAndAnExpressSourceOfItsOwnRound) {
  TxPushFixture f;
  auto lead = f.Transfer(f.S, f.U, tpCoins(100), types::TX_TRANSFER_COIN_FEE, 15);
  ASSERT_FALSE(f.Push(f.S, lead));
  f.Lead(f.S, lead, 0);
  // An express transfer of round 19 from S to U, still unconfirmed.
  auto forwarded = std::make_shared<types::TxTransferCoinExpress>();
  forwarded->Type = types::TX_TRANSFER_COIN_EXPRESS;
  forwarded->Height = lead->Height + 1;
  forwarded->Round = 19;
  forwarded->Target = f.U;
  forwarded->Amount = tpCoins(40);
  f.Lead(f.S, forwarded, 0);
  auto express = [&](const types::RefTxInfo& source, RoundNum round) {
    auto tx = f.Next<types::TxTransferCoinExpress>(f.U, types::TX_TRANSFER_COIN_EXPRESS, round);
    tx->Source = source;
    tx->Target = f.X;
    tx->Amount = tpCoins(1);
    TxPushFixture::Sign(*tx, f.node);
    return tx;
  };
  struct row {
    const char* name;
    types::RefTxInfo source;
    RoundNum round;
    const char* err;
  };
  const row rows[] = {
      {"a height the sender did not send", {f.S, lead->Height + 7, tpShortLink(*lead)}, 20, "source tx not found"},
      {"a sender that sent nothing", {f.X, lead->Height, tpShortLink(*lead)}, 20, "source tx not found"},
      {"an express source of an earlier round", {f.S, forwarded->Height, tpShortLink(*forwarded)}, 20,
       "invalid tx round"},
  };
  const TxHeight top = f.Top(f.U);
  // All the requests ask for a single coin, which both sources could cover, so the remainder is
  // not what refuses them.
  for (const row& r : rows) EXPECT_EQ(f.Push(f.U, express(r.source, r.round)).text(), r.err) << r.name;
  EXPECT_EQ(f.Top(f.U), top) << "nothing was applied";
  // In its own round the express source is forwarded.
  EXPECT_FALSE(f.Push(f.U, express({f.S, forwarded->Height, tpShortLink(*forwarded)}, 19)));
}

// An incentive activation for a round whose incentive the ledger does not
// know, of its own shard or of a shard beyond the world's, is refused.
TEST(TxPushFollow, AnIncentiveOfAnUnknownRoundIsRefused) {
  TxPushFixture f;
  auto info = std::make_shared<IncentiveInfo>();
  info->Round = 12;
  info->TotalIncentive = tpCoins(100);
  info->TotalVoteCastCount = 3;
  // Root of a one-leaf tree for U with one vote, so the default empty proof fits and a claim for
  // round 12 can pass.
  info->PivotSummaryHash = CalculatePivotInfoHash(nullptr, f.U, 1, Dig(5));
  f.l.epochs.epstate.incentives.push_back(info);
  auto incentive = [&](ShardNum shard, RoundNum earned) {
    auto tx = f.Next<types::TxActivateIncentive>(f.U, types::TX_ACTIVATE_INCENTIVE, 20);
    tx->EarnedShard = shard;
    tx->EarnedRound = earned;
    tx->VoteCastCount = 1;
    tx->PivotHash = Dig(5);
    tx->Amount = tpCoins(100).DivI64(3);
    tx->Balance = f.Bal(f.U).Add(tx->Amount).Sub(f.Fee(*tx));
    f.SignV(*tx);
    return tx;
  };
  // Amount, votes and proof data are the same in all three claims, so the accepted one at the end
  // shows that the round or the shard alone caused the refusals.
  EXPECT_EQ(f.Push(f.U, incentive(0, 13)).text(), "incentive of EarnedRound does not exist") << "another round";
  EXPECT_EQ(f.Push(f.U, incentive(5, 12)).text(), "incentive of EarnedRound does not exist") << "no such shard";
  EXPECT_FALSE(f.Push(f.U, incentive(0, 12))) << "the round it knows";
}

// The refusals of a revocation before its activation: a lead without
// revocable information, one not yet revocable in the revocation's round,
// and for a VM-engine creation the lock balance it states: of another
// engine, not the one left, or stated where nothing is left to unlock.
TEST(TxPushRevoke, ALeadIsRevokedOnlyWhenItCanBeAndWithTheLockItLeaves) {
  struct row {
    const char* name;
    bool coinLead;                   // a coin transfer instead of a VM-engine creation
    int64_t unlockedSince;           // of the creation's lock of 100
    RoundNum round;                  // of the revocation
    std::optional<types::VmeLockBalance> optional;  // SysId 0 stands for the engine
    int64_t amount;                  // what the revocation books
    const char* err;                 // null: applied
  };
  const Address engine = Addr(30, types::AccountClass_VmEngine);
  const types::VmeLockBalance none{engine, Currency()};
  // The creation is of round 10: a revocation in round 13 is refused and one in round 14 accepted.
  // Giving back all 100 coins leaves a lock of 0, which is what `none` states. Once the 100 are
  // already unlocked the amount is 0, and even a stated lock of 0 is refused.
  const row rows[] = {
      {"a coin transfer", true, 0, 20, std::nullopt, 0, "unrevocable refTx"},
      {"one round before it may be revoked", false, 0, 13, none, 100, "refTx not expired"},
      {"another engine", false, 0, 20, types::VmeLockBalance{Addr(31, types::AccountClass_VmEngine), Currency()},
       100, "invalid SysId"},
      {"a lock balance that is not the one left", false, 0, 20, types::VmeLockBalance{engine, tpCoins(1)}, 100,
       "lock balance mismatch"},
      {"a lock balance where nothing is left to unlock", false, 100, 20, none, 0, "invalid optional value"},
      {"the creation revoked in time", false, 0, 14, none, 100, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new ledger for each row, because every row appends its own lead and the last one changes
    // U's balance.
    TxPushFixture f;
    TxPtr lead;
    if (r.coinLead) {
      auto t = f.Transfer(f.U, f.X, tpCoins(10), types::TX_TRANSFER_COIN_FEE, 10);
      AppendTestTx(f.l, f.U, t);
      lead = t;
    } else {
      lead = f.CreateEngine(engine, r.unlockedSince);
    }
    // U is both the sender of the lead and the account revoking it, so the entry goes into the
    // timeout list with U as sender.
    f.Lead(f.U, lead, 10, RI_TIMEOUT);
    auto tx = f.Next<types::TxRevoke>(f.U, types::TX_REVOKE, r.round);
    tx->RefLink = types::RefTxInfo{f.U, lead->Height, tpShortLink(*lead)};
    tx->Amount = tpCoins(r.amount);
    // Derived from the row's amount, so a wrong lock statement is not hidden behind a balance
    // mismatch.
    tx->Balance = f.Bal(f.U).Add(tx->Amount).Sub(f.Fee(*tx));
    if (r.optional) tx->Optional = std::make_shared<types::VmeLockBalance>(*r.optional);
    f.SignV(*tx);
    const TxHeight top = f.Top(f.U);
    const Error err = f.Push(f.U, tx);
    if (!r.err) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    EXPECT_EQ(err.text(), r.err);
    EXPECT_EQ(f.Top(f.U), top) << "nothing was applied";
  }
}

TEST(TxPushScript, TimeLockBoundsAndTheAcceptersSignatureForm) {
  TxPushFixture f;
  const types::Bytes trueScript{200, 0, 1, 1, 17};  // "#ver 1 / push_true ver"
  auto provide = [&](RoundNum timeLock) {
    auto tx = f.Next<types::TxProvideScript>(f.S, types::TX_PROVIDE_SCRIPT, 15);
    tx->Target = f.U;
    tx->TargetAfterTimeLock = f.S;
    tx->Amount = tpCoins(10);
    tx->TimeLock = timeLock;
    tx->ScriptProvide = trueScript;
    tx->Balance = f.Bal(f.S).Sub(tpCoins(10)).Sub(f.Fee(*tx));
    tx->ClearHashCache();
    return tx;
  };
  // 2 and 31 lie just outside the accepted range. The lead that is then applied uses 30, the upper
  // bound itself.
  EXPECT_EQ(f.Push(f.S, provide(2)).text(), "too little time lock");
  EXPECT_EQ(f.Push(f.S, provide(31)).text(), "too big time lock");
  auto lead = provide(30);
  ASSERT_FALSE(f.Push(f.S, lead));
  f.Lead(f.S, lead, 16);
  auto accept = [&](bool alsoOwnerSigned) {
    auto tx = f.Next<types::TxAcceptScript>(f.U, types::TX_ACCEPT_SCRIPT, 17);
    tx->RefLink = types::RefTxInfo{f.S, lead->Height, tpShortLink(*lead)};
    tx->Amount = tpCoins(10);
    tx->Balance = f.Bal(f.U).Add(tpCoins(10)).Sub(f.Fee(*tx));
    // A signature over an unrelated digest will do: pushTxAcceptScript refuses a Signature next to
    // a VSignature for being there at all, before any lead or script is looked at.
    if (alsoOwnerSigned) tx->Signature = *f.node.sk.Sign(Dig(1));
    f.SignV(*tx);
    return tx;
  };
  EXPECT_EQ(f.Push(f.U, accept(true)).text(), "invalid vsignature");
  const Currency before = f.Bal(f.U);
  auto ok = accept(false);
  ASSERT_FALSE(f.Push(f.U, ok));
  EXPECT_EQ(f.Bal(f.U), before.Add(tpCoins(10)).Sub(f.Fee(*ok)));
}

// ---------------------------------------------------------------------------
// Account kinds: authority

TEST(TxPushAccount, GenesisOnlyInTheGenesisRoundForConfiguredAccounts) {
  TxPushFixture f;
  // The address is made from the node key itself, so the genesis transaction can carry that key
  // without a separate master key or bind.
  const Address G = types::NewAddress(&f.node.pk);
  auto genesis = [&](const Address& addr, RoundNum round) {
    auto tx = std::make_shared<types::TxGenesisAccount>();
    tx->Type = types::TX_GENESIS_ACCOUNT;
    tx->Round = round;
    tx->Addr = addr;
    tx->Key = f.node.pk;
    tx->ValidateKey = f.vk.pk;
    tx->Balance = tpCoins(5000);
    TxPushFixture::Sign(*tx, f.node);
    return tx;
  };
  EXPECT_EQ(f.Push(G, genesis(G, 0)).text(), "not a genesis account");
  f.l.SetGenesisAccounts({G});
  EXPECT_EQ(f.Push(G, genesis(G, 3)).text(), "genesis tx outside the genesis round");
  // Neither refusal may leave an account record for G behind; a leftover could get in the way of
  // the real genesis below.
  EXPECT_FALSE(f.l.accounts.getRawAccount(G).second);
  ASSERT_FALSE(f.Push(G, genesis(G, 0)));
  EXPECT_EQ(f.l.GetAccountBalance(G).first, tpCoins(5000));
  // A genesis is not treated as a harmless repeat: the identical transaction fails once the
  // account has a chain, unlike a repeated transfer or opening.
  EXPECT_EQ(f.Push(G, genesis(G, 0)).text(), "not blank account");
}

TEST(TxPushAccount, KeyChangeNeedsTheMasterKeysBindOfTheNewKey) {
  TxPushFixture f;
  const types::FlexKeyPair fresh = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  const types::FlexKeyPair stranger = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  // A null master leaves the bind out. Otherwise the given key signs the bytes of the new key, and
  // bind and hash are in place before the node key signs the whole transaction.
  auto change = [&](const types::FlexKeyPair* bindMaster) {
    auto tx = f.Next<types::TxChangeKeypair>(f.U, types::TX_CHANGE_KEYPAIR, 20);
    tx->NewKey = fresh.pk;
    tx->Balance = f.Bal(f.U).Sub(f.Fee(*tx));
    if (bindMaster) {
      auto sig = bindMaster->sk.Sign(fresh.pk.ToBytes());
      tx->KeyBind = std::make_shared<types::KeyBindInfo>(types::KeyBindInfo{bindMaster->pk, *sig});
      tx->KeyBindHash = tx->KeyBind->CalculateHash();
    }
    TxPushFixture::Sign(*tx, f.node);
    return tx;
  };
  const TxHeight top = f.Top(f.U);
  EXPECT_EQ(f.Push(f.U, change(nullptr)).text(), "key bind required");
  // The stranger's signature is sound in itself, but the key is not the one U's address was made
  // from. Just the refusal is checked here, not its text.
  EXPECT_TRUE(f.Push(f.U, change(&stranger)));
  EXPECT_EQ(f.Top(f.U), top);
  ASSERT_FALSE(f.Push(f.U, change(&f.master)));
  // The new key signs from the next round on.
  auto t = f.Next<types::TxTransferCoin>(f.U, types::TX_TRANSFER_COIN_FEE, 21);
  t->Target = f.X;
  t->Amount = tpCoins(1);
  t->Balance = f.Bal(f.U).Sub(tpCoins(1)).Sub(f.Fee(*t));
  TxPushFixture::Sign(*t, f.node);
  // The change was made in round 20, so in round 21 the old node key no longer counts. The refused
  // transfer was not appended, so the same object can be signed with the new key and pushed again.
  EXPECT_TRUE(f.Push(f.U, t));
  TxPushFixture::Sign(*t, fresh);
  EXPECT_FALSE(f.Push(f.U, t));
}

TEST(TxPushAccount, OpeningNeedsTheBindOfTheAddressAndALead) {
  TxPushFixture f;
  const types::FlexKeyPair wMaster = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  const types::FlexKeyPair wNode = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  const Address W = types::NewAddress(&wMaster.pk);
  // Pushed for real on U's chain, but not yet in W's receive list. It is added there later, so
  // that the missing lead can be tested first.
  auto lead = f.Transfer(f.U, W, tpCoins(40));
  ASSERT_FALSE(f.Push(f.U, lead));
  auto open = [&](const types::FlexKeyPair* bindMaster, const Currency& balance) {
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Round = 25;
    tx->RefLink = types::RefTxInfo{f.U, lead->Height, tpShortLink(*lead)};
    tx->Balance = balance;
    tx->Addr = W;
    tx->Host = f.U;
    tx->Key = wNode.pk;
    if (bindMaster) {
      auto sig = bindMaster->sk.Sign(wNode.pk.ToBytes());
      tx->KeyBind = std::make_shared<types::KeyBindInfo>(types::KeyBindInfo{bindMaster->pk, *sig});
      tx->KeyBindHash = tx->KeyBind->CalculateHash();
    }
    TxPushFixture::Sign(*tx, wNode);
    return tx;
  };
  // Anyone's key for W, without or with a foreign bind: refused.
  EXPECT_EQ(f.Push(W, open(nullptr, tpCoins(40))).text(), "key bind required");
  // This bind is correctly signed by U's master key, but W was made from another master key, so it
  // does not speak for W.
  EXPECT_EQ(f.Push(W, open(&f.master, tpCoins(40))).text(), "invalid key bind");
  // With the right bind the check moves on to the lead, which shows that the key is verified
  // before the receive list matters.
  EXPECT_EQ(f.Push(W, open(&wMaster, tpCoins(40))).text(), "not found recv info");
  f.Lead(f.U, lead, 22);
  // The opening must state exactly what the lead sent: 40 coins with no fee deducted, so 41 is
  // refused.
  EXPECT_EQ(f.Push(W, open(&wMaster, tpCoins(41))).text(), "balance mismatch");
  // An account record for W may exist after the refusals as long as its chain is empty. The lookup
  // comes first because Top dereferences the account.
  EXPECT_FALSE(f.l.accounts.getRawAccount(W).second && f.Top(W) > 0);
  auto good = open(&wMaster, tpCoins(40));
  ASSERT_FALSE(f.Push(W, good));
  EXPECT_EQ(f.l.GetAccountBalance(W).first, tpCoins(40));
  EXPECT_EQ(f.l.GetAccountKey(W, 30).first, wNode.pk);
  EXPECT_FALSE(f.Push(W, good->Clone()));  // the same opening again: no change
  EXPECT_EQ(f.Top(W), 1);
}

TEST(TxPushAccount, OnlyAClosedAccountsLeadIsCollectedAfterTheDelay) {
  TxPushFixture f;
  const Address C = Addr(21, types::AccountClass_Synthetic);
  // Stands for the closing of an account this ledger does not hold: it is put straight into the
  // list and not pushed, so the height is free to choose.
  auto close = std::make_shared<types::TxCloseAccount>();
  close->Type = types::TX_CLOSE_ACCOUNT;
  close->Height = 3;
  close->Round = 10;
  close->Target = f.S;
  close->Amount = tpCoins(30);
  f.Lead(C, close, 11);
  auto coin = MakeTx(5, Dig(2), 7, f.S);
  coin->Round = 10;
  f.Lead(C, coin, 11);
  auto collect = [&](const TxPtr& lead, RoundNum round) {
    auto tx = f.Next<types::TxActivateAllAssets>(f.S, types::TX_ACTIVATE_ALL_ASSETS, round);
    tx->RefLink = types::RefTxInfo{C, lead->Height, tpShortLink(*lead)};
    tx->Amount = types::GetSentAmountFromLeadTx(lead.get());
    tx->Balance = f.Bal(f.S).Add(tx->Amount).Sub(f.Fee(*tx));
    return tx;
  };
  // Round 30 is well past the delay, so the type of the lead is the sole reason for this refusal.
  EXPECT_EQ(f.Push(f.S, collect(coin, 30)).text(), "invalid refTX type");
  // For a closing of round 10, collecting in round 19 is too early and round 20 is the first that
  // works.
  EXPECT_EQ(f.Push(f.S, collect(close, 19)).text(), "cannot receive from closed account within time delay");
  const Currency before = f.Bal(f.S);
  auto ok = collect(close, 20);
  ASSERT_FALSE(f.Push(f.S, ok));
  EXPECT_EQ(f.Bal(f.S), before.Add(tpCoins(30)).Sub(f.Fee(*ok)));
}

TEST(TxPushAccount, ClosingMustLeaveNoAssetObjectBehind) {
  TxPushFixture f;
  auto withAssets = f.Next<types::TxCreateAssetObject>(f.S, types::TX_CREATE_ASSETOBJECT_FEE, 15);
  withAssets->AssetHash = Dig(8);
  // The balance stays as it was, with no fee, which works because the transaction is appended
  // without a push. Its purpose is to put an asset hash on top of S's chain.
  withAssets->Balance = f.Bal(f.S);
  AppendTestTx(f.l, f.S, withAssets);
  auto close = f.Next<types::TxCloseAccount>(f.S, types::TX_CLOSE_ACCOUNT, 20);
  close->Target = f.X;
  // Sends everything except the fee, so the closing balance is zero as it should be. What still
  // blocks the closing is the asset hash it does not carry over.
  close->Amount = f.Bal(f.S).Sub(f.Fee(*close));
  EXPECT_EQ(f.Push(f.S, close).text(), "asset objects are missing");
}

TEST(TxPushRevoke, AVmEngineCreationGivesBackWhatIsStillLocked) {
  TxPushFixture f;
  const Address engine = Addr(30, types::AccountClass_VmEngine);
  // The creation locked 100; 60 of it were unlocked (and paid out) since.
  auto create = f.CreateEngine(engine, 60);
  f.Lead(f.U, create, 10, RI_TIMEOUT);
  auto revoke = [&](const Currency& amount, bool optional) {
    auto tx = f.Next<types::TxRevoke>(f.U, types::TX_REVOKE, 20);
    tx->RefLink = types::RefTxInfo{f.U, create->Height, tpShortLink(*create)};
    tx->Amount = amount;
    tx->Balance = f.Bal(f.U).Add(amount).Sub(f.Fee(*tx));
    // States the lock left for the engine after the revocation. It is 0, since the remaining 40
    // coins all go back to U.
    if (optional) tx->Optional = std::make_shared<types::VmeLockBalance>(types::VmeLockBalance{engine, Currency()});
    f.SignV(*tx);
    return tx;
  };
  // Of the 100 locked, 60 were already paid out, so 100 - 60 = 40 is all that can be booked.
  // Accepting 100 would pay those 60 twice.
  EXPECT_EQ(f.Push(f.U, revoke(tpCoins(100), true)).text(), "amount mismatch");
  // The amount is right here, but coins are still locked, so the resulting lock balance has to be
  // stated. With nothing left locked, stating it is the error instead.
  EXPECT_EQ(f.Push(f.U, revoke(tpCoins(40), false)).text(), "optional value needed");
  const Currency before = f.Bal(f.U);
  auto good = revoke(tpCoins(40), true);
  ASSERT_FALSE(f.Push(f.U, good));
  EXPECT_EQ(f.Bal(f.U), before.Add(tpCoins(40)).Sub(f.Fee(*good)));
}

}  // namespace
}  // namespace qc::ledger::testing

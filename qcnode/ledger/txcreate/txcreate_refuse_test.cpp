// What the creation operations refuse, and the cases where creation must
// refuse what the application refuses (stake, token ids, fees, closes,
// revocations, key binds).
#include <gtest/gtest.h>

#include <string>

#include "ledger/txcreate_test.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::AF_off;
using account::PivotSummaryInfo;
using recvinfo::RI_RECEIVE;
using roundstate::ConflictingTx;
using roundstate::IncentiveInfo;
using roundstate::RoundState;
using testing::Addr;
using types::TokenID;

namespace {

namespace cerrors = util::cerrors;

// Formats an address the way the ledger's messages do, so that tests can compare whole error
// texts.
std::string Hex2(const Address& a) { return util::strfmt::Sprintf("%.2x", a); }

// A record appended to an account's chain as state for a case (not applied).
void RefuseAppend(CreateFixture& f, const Address& addr, const TxPtr& tx, RoundNum round) {
  // Height and link come from the chain as it stands now, so records must be appended in the order
  // they are meant to have. The balance written in the record is not checked against the one
  // before it.
  AccountPtr a = f.l.accounts.getRawAccount(addr).first;
  tx->Height = a->getTxChainHeight();
  tx->PrevLink = f.l.GetAccountLatestTxLink(addr).first;
  tx->SetTimeStamp(round, 0);
  AppendTestTx(f.l, addr, tx);
}

// Covers plain coin transfers, express transfers that pass on an unconfirmed incoming one, and
// coin activation. The order matters: the express cases need the lead unconfirmed, the activation
// at the end uses it after it was confirmed.
TEST(TxCreateRefuse, CoinKinds) {
  CreateFixture f(1000);
  const types::Currency base = f.l.GetPrevBaseFee(30);
  EXPECT_EQ(f.l.CreateTxTransferCoin(30, f.U, f.U, Cu(1), false, nullptr, 0).err.text(), "cannot send to self");
  // Addr(77) was never opened.
  auto unknown = f.l.CreateTxTransferCoin(30, Addr(77), f.R, Cu(1), false, nullptr, 0);
  EXPECT_EQ(cerrors::ErrCode(unknown.err), cerrors::E_InvalidAccount);
  EXPECT_EQ(unknown.err.text(), "invalid account " + Hex2(Addr(77)));
  // An incoming transfer of 100 still unconfirmed: passing it on costs ten
  // base fees on top of the amount.
  TxPtr lead = MakeTx(4, Dig(9), 0, f.U);
  static_cast<types::TxTransferCoin*>(lead.get())->Amount = Cu(100);
  lead->SetTimeStamp(12, 0);
  auto [entry, added] = f.l.GetReceiveList().addTxLead(RI_RECEIVE, f.R, lead);
  // The entry is kept because its lead is marked confirmed further down.
  ASSERT_TRUE(entry);
  const types::RefTxInfo src = *types::MakeRefTxInfo(f.R, *lead);
  const types::Currency fee10 = base.MulI64(10);
  // The last two rows sit around the limit. Passing on all 100 leaves nothing for the fee and
  // fails, while 100 less ten base fees uses the lead up exactly and succeeds.
  struct Case {
    const char* name;
    Address receiver;
    types::Currency amount;
    const char* err;
  } cases[] = {
      {"to self", f.U, Cu(1), "cannot send to self"},
      {"negative", Addr(8), Cu(-1), "cannot send negative amount"},
      {"all of it", Addr(8), Cu(100), "invalid amount"},
      {"all but the fee", Addr(8), Cu(100).Sub(fee10), nullptr},
  };
  for (const Case& c : cases) {
    // Nothing is pushed, so one lead can serve as the source for each row.
    auto made = f.l.CreateTxTransferCoinExpress(30, f.U, c.receiver, src, c.amount, nullptr, 0);
    if (c.err) {
      EXPECT_EQ(made.err.text(), c.err) << c.name;
    } else {
      EXPECT_FALSE(made.err) << c.name << ": " << made.err.text();
    }
  }
  types::RefTxInfo missing = src;
  // The sender is right but no lead has index 5, so the look-up finds nothing.
  missing.RefIndex = 5;
  EXPECT_EQ(f.l.CreateTxTransferCoinExpress(30, f.U, f.R, missing, Cu(1), nullptr, 0).err.text(),
            "source tx not found");
  // Set by hand in place of a real confirmation. From here on the lead can be activated but no
  // longer passed on by express.
  entry->TxiLead->ConfirmedRound = 20;
  EXPECT_EQ(f.l.CreateTxTransferCoinExpress(30, f.U, Addr(8), src, Cu(1), nullptr, 0).err.text(),
            "source tx is confirmed");
  // An express lead of an earlier round cannot be passed on again.
  auto express = std::make_shared<types::TxTransferCoinExpress>();
  express->Type = types::TX_TRANSFER_COIN_EXPRESS;
  express->Height = 7;
  express->Target = f.U;
  express->Amount = Cu(50);
  express->SetTimeStamp(90, 0);
  ASSERT_TRUE(f.l.GetReceiveList().addTxLead(RI_RECEIVE, f.R, express).first);
  const types::RefTxInfo xsrc = *types::MakeRefTxInfo(f.R, *express);
  EXPECT_EQ(f.l.CreateTxTransferCoinExpress(30, f.U, Addr(8), xsrc, Cu(1), nullptr, 0).err.text(), "invalid tx round");
  // Activation.
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateCoin(30, f.U, f.R, nullptr, f.U).err), cerrors::E_NoTxToReceive);
  // The last argument is the node's representative address. R does not represent U, so the
  // activation is refused although the lead itself is fine.
  EXPECT_EQ(f.l.CreateTxActivateCoin(30, f.U, f.R, lead, f.R).err.text(), "account's target repr is not this node");
  auto act = f.l.CreateTxActivateCoin(30, f.U, f.R, lead, f.U);
  ASSERT_FALSE(act.err) << act.err.text();
  // 1000 held plus the 100 of the lead; the activation takes no fee.
  EXPECT_EQ(static_cast<types::TxActivateCoin*>(act.tx.get())->Balance.Cmp(Cu(1100)), 0);
}

// Opens account M from a confirmed transfer and then changes its key. M's address is derived from
// the master public key, and the master key signs the public key the account is to use, which is
// the bind checked here.
TEST(TxCreateRefuse, OpeningAndKeys) {
  CreateFixture f(1000);
  AddValidatedRS(f.l, 60, 20);
  const types::FlexKeyPair master = *types::GenerateMasterKey(nullptr);
  const types::FlexKeyPair other = *types::GenerateMasterKey(nullptr);
  const Address M = types::NewAddress(&master.pk);
  // Both signatures cover the same owner key. Only the first comes from the master key that M's
  // address is made from.
  const types::FlexSignature keysign = *master.sk.Sign(f.owner.pk.ToBytes());
  const types::FlexSignature foreignSign = *other.sk.Sign(f.owner.pk.ToBytes());
  // The transfer that reaches M, confirmed in M's receive list.
  auto lead = f.l.CreateTxTransferCoin(30, f.U, M, Cu(200), false, nullptr, 0);
  ASSERT_FALSE(lead.err) << lead.err.text();
  // Apply returns an error object, so false means that the transfer went through.
  ASSERT_FALSE(f.Apply(f.U, lead.tx, 30));
  auto [entry, added] = f.l.GetReceiveList().addTxLead(RI_RECEIVE, f.U, lead.tx);
  ASSERT_TRUE(entry);
  entry->TxiLead->ConfirmedRound = 31;

  // Each row breaks one link. In the first, key and signature match each other but the key does
  // not give address M; in the second the key is M's own but the signature was made by another.
  struct Case {
    const char* name;
    types::FlexPublicKey mpk;
    types::FlexSignature sign;
    const char* err;
  } cases[] = {
      {"master of another address", other.pk, foreignSign, "invalid master public key"},
      {"bind signed by another master", master.pk, foreignSign,
       "master secret key & master public key is not compatible"},
  };
  for (const Case& c : cases) {
    auto [tx, err] = f.l.CreateTxOpenAccount(M, f.owner.pk, c.sign, c.mpk, nullptr, f.U, f.U, lead.tx, {}, nullptr);
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_FALSE(tx) << c.name;
  }
  // The bind is valid here, so the missing lead is what is refused.
  EXPECT_EQ(cerrors::ErrCode(
                f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, nullptr, f.U, f.U, nullptr, {}, nullptr).second),
            cerrors::E_NoTxToReceive);
  // A transfer of zero can be created, since only negative coin amounts are refused there, but an
  // account opened from it would start empty.
  auto zero = f.l.CreateTxTransferCoin(31, f.U, M, Cu(0), false, nullptr, 0).tx;
  ASSERT_TRUE(zero);
  EXPECT_EQ(f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, nullptr, f.U, f.U, zero, {}, nullptr).second.text(),
            "cannot open account with zero balance");
  // Signed by the key it opens with; a foreign signature comes back with
  // the record and the error.
  auto [noVkey, e00] =
      f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, nullptr, f.U, f.U, lead.tx, {}, nullptr);
  ASSERT_FALSE(e00) << e00.text();
  // Opening without a validation key is allowed and leaves the field at its default value.
  EXPECT_EQ(noVkey->ValidateKey, types::VPublicKey{});
  auto [unsignedOpen, e0] =
      f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, &f.vk.pk, f.U, f.U, lead.tx, {}, nullptr);
  ASSERT_FALSE(e0) << e0.text();
  // The full 200 of the lead becomes the balance; opening takes no fee.
  EXPECT_EQ(unsignedOpen->Balance.Cmp(Cu(200)), 0);
  // The hash of the unsigned record can be signed and handed to a later call, because the same
  // arguments rebuild the same record.
  const Digest h = *types::calculateTxHash(*unsignedOpen, false);
  const types::FlexSignature bad = *other.sk.Sign(h);
  auto [badOpen, e1] = f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, &f.vk.pk, f.U, f.U, lead.tx, {}, &bad);
  // Here the record comes back next to the error, unlike the bind failures above, which return
  // none.
  EXPECT_TRUE(badOpen);
  EXPECT_EQ(cerrors::ErrCode(e1), cerrors::E_VerifyError);
  const types::FlexSignature good = *f.owner.sk.Sign(h);
  auto [open, e2] = f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, &f.vk.pk, f.U, f.U, lead.tx, {}, &good);
  ASSERT_FALSE(e2) << e2.text();
  // Creation leaves the round stamp to the caller, so it is set just before the push.
  open->SetTimeStamp(32, 0);
  Error applied = f.l.PushAccountTx(M, open).second;
  ASSERT_FALSE(applied) << applied.text();
  EXPECT_EQ(f.BalanceOf(M).Cmp(Cu(200)), 0);
  // Opened: a second opening is an existing account.
  EXPECT_EQ(cerrors::ErrCode(
                f.l.CreateTxOpenAccount(M, f.owner.pk, keysign, master.pk, nullptr, f.U, f.U, lead.tx, {}, nullptr).second),
            cerrors::E_ExistingAccount);

  // Key change: the new key's bind must come from M's own master key,
  // whatever the balance.
  const types::FlexKeyPair next = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  // The bind for the new key is again a master signature over the public key bytes, once from M's
  // master key and once from the other one.
  const types::FlexSignature nextSign = *master.sk.Sign(next.pk.ToBytes());
  const types::FlexSignature nextForeign = *other.sk.Sign(next.pk.ToBytes());
  // The same two failures as for the opening: first a matching pair of key and signature for
  // another address, then M's own key with a foreign signature.
  EXPECT_EQ(f.l.CreateTxChangeKeypair(40, M, next.pk, nextForeign, other.pk, nullptr, 0).err.text(),
            "invalid master public key");
  EXPECT_EQ(f.l.CreateTxChangeKeypair(40, M, next.pk, nextForeign, master.pk, nullptr, 0).err.text(),
            "master secret key & master public key is not compatible");
  auto change = f.l.CreateTxChangeKeypair(40, M, next.pk, nextSign, master.pk, nullptr, 0);
  ASSERT_FALSE(change.err) << change.err.text();
  auto* kc = static_cast<types::TxChangeKeypair*>(change.tx.get());
  // A key change costs ten base fees and moves no coins.
  EXPECT_EQ(kc->Balance.Cmp(Cu(200).Sub(f.l.GetPrevBaseFee(40).MulI64(10))), 0);
  ASSERT_TRUE(kc->KeyBind);
  // The record carries the bind itself, so it can be checked against M's address and the new key
  // from the record alone.
  EXPECT_TRUE(types::VerifyKeyBindInfo(M, &next.pk, *kc->KeyBind));
  // Signed by the key it replaces, it applies.
  applied = f.Apply(M, change.tx, 40);
  EXPECT_FALSE(applied) << applied.text();
}

// Covers accounts that become hosts or guests. U and R are their own representatives at the start;
// G is made a guest of R by hand, to give a target and a sender that are not.
TEST(TxCreateRefuse, HostAndGuest) {
  CreateFixture f(1000);
  AddValidatedRS(f.l, 60, 20);
  f.env.world.SetRound(100);
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxBecomeHost(30, Addr(77), f.vk.pk, nullptr, 0).err), cerrors::E_InvalidAccount);
  // Opened (alive) from round 5: round 6 is too soon, round 7 passes that.
  EXPECT_EQ(f.l.CreateTxBecomeGuest(6, f.U, f.R, nullptr, 0, {}, Dig(1)).err.text(), "too soon");
  // This only rules out the text "too soon"; the creation may still fail for another reason
  // without failing the test.
  EXPECT_NE(f.l.CreateTxBecomeGuest(7, f.U, f.R, nullptr, 0, {}, Dig(1)).err.text(), "too soon");
  // A host is already its own representative, so naming itself is reported as no change. G further
  // down, a guest of R, gets a different message for the same mistake.
  EXPECT_EQ(f.l.CreateTxBecomeGuest(30, f.U, f.U, nullptr, 0, {}, Dig(1)).err.text(),
            "account has already the same representative");
  // A target that is not its own representative.
  const Address G = Addr(6);
  f.Open(G, 1000, false);
  // Built by hand and appended as state, so G counts as R's guest without the change being created
  // or applied.
  auto toR = std::make_shared<types::TxBecomeGuest>();
  toR->Type = types::TX_BECOME_GUEST;
  toR->TargetHost = f.R;
  toR->Balance = Cu(900);
  RefuseAppend(f, G, toR, 10);
  // G cannot represent others while R represents it.
  EXPECT_EQ(f.l.CreateTxBecomeGuest(30, f.U, G, nullptr, 0, {}, Dig(1)).err.text(), "invalid representative");
  // G is R's guest: naming itself fails.
  EXPECT_EQ(f.l.CreateTxBecomeGuest(30, G, G, nullptr, 0, {}, Dig(1)).err.text(), "representative cannot be self");
  // A host that becomes a guest records its validation key; a guest that
  // changes host records none.
  auto host = f.l.CreateTxBecomeGuest(30, f.U, f.R, nullptr, 0, {}, Dig(1));
  ASSERT_FALSE(host.err) << host.err.text();
  ASSERT_TRUE(static_cast<types::TxBecomeGuest*>(host.tx.get())->PrevVPKey);
  // The recorded key is the validation key the fixture gave U as a host.
  EXPECT_EQ(*static_cast<types::TxBecomeGuest*>(host.tx.get())->PrevVPKey, f.vk.pk);
  auto guest = f.l.CreateTxBecomeGuest(30, G, f.U, nullptr, 0, {}, Dig(1));
  ASSERT_FALSE(guest.err) << guest.err.text();
  EXPECT_FALSE(static_cast<types::TxBecomeGuest*>(guest.tx.get())->PrevVPKey);
}

// Covers the claim of a round's incentive: the refusals first, then a claim, its reconstruction
// and a pending conflict. A claim needs a round state for the earned round and a vote count for
// the account.
TEST(TxCreateRefuse, IncentiveClaims) {
  CreateFixture f(1000);
  PivotSummaryInfo ps;
  ps.VoteCastCount = 1;
  // No round state has been pushed for round 10.
  EXPECT_EQ(f.l.CreateTxActivateIncentive(30, f.U, 10, 0, ps, {}, f.U).err.text(), "RS of EarnedRound does not exist");
  RoundState rs;
  // The claims below name 25 as the earned round, which finds this state.
  rs.Core.NextRound = 25;
  rs.Core.PrevNextRound = 20;
  rs.Core.Incentive = std::make_shared<IncentiveInfo>();
  // A total of 1000 shared over 3 votes; the account claims with 1 of them.
  rs.Core.Incentive->TotalIncentive = Cu(1000);
  rs.Core.Incentive->TotalVoteCastCount = 3;
  f.l.roundStates.rsChain.pushRoundState(&rs);
  PivotSummaryInfo none;
  // A summary with default fields brings no votes, so the share is zero and the claim is refused.
  EXPECT_EQ(f.l.CreateTxActivateIncentive(30, f.U, 25, 0, none, {}, f.U).err.text(), "no incentive to get");
  auto claim = f.l.CreateTxActivateIncentive(30, f.U, 25, 0, ps, {}, f.U);
  ASSERT_FALSE(claim.err) << claim.err.text();
  // Rebuilt from the cancelled claim's own fields: the same amount.
  auto* c = static_cast<types::TxActivateIncentive*>(claim.tx.get());
  // Takes vote count, pivot hash and proof from the first claim in place of the summary, and must
  // arrive at the same amount.
  auto again = f.l.RecreateTxActivateIncentive(30, f.U, 25, 0, c->VoteCastCount, c->PivotHash, c->Proof, f.U);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(static_cast<types::TxActivateIncentive*>(again.tx.get())->Amount.Cmp(c->Amount), 0);
  EXPECT_EQ(c->PivotHash, ps.CalculateHash());
  // A conflict pending for the account holds the claim back.
  f.l.roundStates.etcTxInfos.conflictingTxs[f.U].push_back(ConflictingTx{claim.tx, f.R});
  EXPECT_EQ(f.l.CreateTxActivateIncentive(30, f.U, 25, 0, ps, {}, f.U).err.text(), "conflicting account");
}

// Covers stake locked for a VM engine and plain data posts. The lock is appended to U's chain, so
// the later steps start from 970 coins and 30 locked.
TEST(TxCreateRefuse, StakeAndPostData) {
  CreateFixture f(1000);
  const Address V = Addr(12, types::AccountClass_VmEngine);
  // Both the account and the engine id are unusable here; the error code shows that the id is
  // checked first.
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxLockStakeForVme(30, Addr(77), Addr(12, 2), Cu(1), nullptr, 0).err),
            cerrors::E_InvalidVmeId);
  // The application takes only positive locks: creation refuses a zero one.
  EXPECT_EQ(f.l.CreateTxLockStakeForVme(30, f.U, V, Cu(0), nullptr, 0).err.text(), "amount should be greater than zero");
  auto lock = f.l.CreateTxLockStakeForVme(30, f.U, V, Cu(30), nullptr, 0);
  ASSERT_FALSE(lock.err) << lock.err.text();
  EXPECT_EQ(static_cast<types::TxLockStakeForVme*>(lock.tx.get())->LockBalance.Cmp(Cu(30)), 0);
  // Needed so that the unlocks below find 30 locked coins.
  RefuseAppend(f, f.U, lock.tx, 30);
  EXPECT_EQ(f.l.CreateTxUnlockStake(31, f.U, V, Cu(0), nullptr, 0).err.text(), "amount should be greater than zero");
  // One more than the 30 that are locked.
  EXPECT_EQ(f.l.CreateTxUnlockStake(31, f.U, V, Cu(31), nullptr, 0).err.text(), "insufficient locked balance");
  auto unlock = f.l.CreateTxUnlockStake(31, f.U, V, Cu(30), nullptr, 0);
  ASSERT_FALSE(unlock.err) << unlock.err.text();
  auto* u = static_cast<types::TxUnlockStake*>(unlock.tx.get());
  EXPECT_EQ(u->LockBalance.Sign(), 0);
  // 970 plus the 30 coming back. Neither the lock nor the unlock charged a fee.
  EXPECT_EQ(u->Balance.Cmp(Cu(1000)), 0);

  // Data posts: only for a held account; with the fee, a balance that
  // cannot pay for the record's size is refused.
  EXPECT_EQ(f.l.CreateTxPostData(32, f.R, 1, {1}, false, nullptr, 0).err.text(), "invalid hold account");
  // One coin cannot cover the fee of a record with 10000 bytes of data. The amount alone would
  // pass, so the refusal comes from the check after the fee has been settled.
  CreateFixture poor(1);
  EXPECT_EQ(poor.l.CreateTxPostData(32, poor.U, 1, types::Bytes(10000, 7), true, nullptr, 0).err.text(),
            "insufficient balance");
  auto post = f.l.CreateTxPostData(32, f.U, 1, types::Bytes(100, 7), true, nullptr, 0);
  ASSERT_FALSE(post.err) << post.err.text();
  const types::Currency base = f.l.GetPrevBaseFee(32);
  // 970 and not 1000, because the lock was appended while the unlock was only created. The
  // expected fee is computed from the returned record, so the test holds the balance to the
  // record's real size.
  EXPECT_EQ(types::GetBalanceFromTx(post.tx.get()).second.Cmp(Cu(970).Sub(types::CalculateSizeBasedFeeFor(*post.tx, base).first)),
            0);
}

// Calls createAccountTx directly with bodies of its own, to test the fee step apart from any one
// kind.
TEST(TxCreateRefuse, SizeBasedFeeIsChargedOnTheFinishedRecord) {
  CreateFixture f(1000);
  AccountPtr u = f.l.getAccount(f.U).first;
  const types::Currency base = f.l.GetPrevBaseFee(30);
  // A body that deducts the fee before the record is complete: the
  // constructor charges the fee of the record it returns.
  auto made = f.l.createAccountTx(u, types::TX_POST_DATA_SA_FEE, 30, Cu(1), nullptr, 0,
                                  [&](const types::Currency& balance) -> Result<TxPtr> {
                                    auto tx = std::make_shared<types::TxPostDataSynthAccount>();
                                    tx->Type = types::TX_POST_DATA_SA_FEE;
                                    // The data is still empty here, so this deduction is too small
                                    // for the finished record. The constructor starts again from
                                    // the balance before the fee and overwrites it.
                                    tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, base, *tx);
                                    tx->Data = types::BinData(types::Bytes(640, 1));
                                    return TxPtr(tx);
                                  });
  ASSERT_FALSE(made.err) << made.err.text();
  const types::Currency fee = types::CalculateSizeBasedFeeFor(*made.tx, base).first;
  // 640 bytes of data come to 20 base fees, which gives 1000 - 1 - 20 base fees as the balance.
  EXPECT_EQ(fee.Cmp(base.MulI64(20)), 0);
  EXPECT_EQ(types::GetBalanceFromTx(made.tx.get()).second.Cmp(Cu(999).Sub(fee)), 0);
  // A size-based kind whose record states no balance is refused.
  auto none = f.l.createAccountTx(u, types::TX_PROVIDE_SCRIPT, 30, Cu(1), nullptr, 0,
                                  [](const types::Currency&) -> Result<TxPtr> {
                                    // The kind is charged by size but the body returns a coin
                                    // transfer, which the look-up of size-charged records does not
                                    // know.
                                    return TxPtr(std::make_shared<types::TxTransferCoin>());
                                  });
  EXPECT_EQ(none.err.text(), "invalid balance by making tx");
}

// Covers token creation, burning, transfer and activation. The token created for U in the middle
// is what the burn cases work on, so it has to be on both U's chain and the held chain.
TEST(TxCreateRefuse, TokenKinds) {
  CreateFixture f(1000);
  TokenID own{};
  std::copy(f.U.begin(), f.U.end(), own.begin());
  // A user's token id is the user's address with byte 23 set to the token class.
  own[23] = types::AccountClass_UserToken;
  // Classes that issue no token.
  for (uint8_t cls : {types::AccountClass_Synthetic, types::AccountClass_VmEngine}) {
    const Address a = Addr(static_cast<uint8_t>(40 + cls), cls);
    // The account is opened first, so the refusal is about its class and not about a missing
    // account.
    OpenTestAccount(f.l, a, 5);
    EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxCreateToken(30, a, Cu(1), Cu(0), true, nullptr, 0).err),
              cerrors::E_InvalidTokenId)
        << int(cls);
  }
  // A contract issues the id with byte 19 set; one whose own byte 19 is
  // set would issue an id that maps back to another address: refused.
  for (uint8_t b19 : {uint8_t{0}, uint8_t{9}}) {
    // The first pass leaves byte 19 at 0 and must succeed, the second sets it to 9 and must be
    // refused.
    Address c = Addr(static_cast<uint8_t>(50 + b19), types::AccountClass_Contract);
    c[19] = b19;
    OpenTestAccount(f.l, c, 5);
    auto funds = std::make_shared<types::TxTransferCoin>();
    funds->Type = types::TX_TRANSFER_COIN;
    // A record written by hand states a balance of 1000, so the contract can pay for the creation.
    funds->Balance = Cu(1000);
    RefuseAppend(f, c, funds, 6);
    // The contract and its funding record are put on the held chain as well, in step with the
    // account's own chain.
    ASSERT_FALSE(f.env.hold.AddAccount(c, 5));
    ASSERT_FALSE(f.env.hold.InsertAccountTx(c, funds));
    auto made = f.l.CreateTxCreateToken(30, c, Cu(5), Cu(0), true, nullptr, 0);
    if (b19 != 0) {
      // The refused contract is funded and held just like the accepted one, so only byte 19 can be
      // the cause.
      EXPECT_EQ(cerrors::ErrCode(made.err), cerrors::E_InvalidTokenId) << made.err.text();
      continue;
    }
    ASSERT_FALSE(made.err) << made.err.text();
    const TokenID id = static_cast<types::TxCreateToken*>(made.tx.get())->TokenBalance.TokenID;
    EXPECT_EQ(id[19], 1);
    EXPECT_EQ(id[23], types::AccountClass_ContractToken);
    RefuseAppend(f, c, made.tx, 30);
    // The token exists once its creation is on the chain, not when it is merely created.
    EXPECT_TRUE(f.l.IsExistingToken(id));
  }
  EXPECT_EQ(f.l.CreateTxCreateToken(30, f.U, Cu(0), Cu(0), false, nullptr, 0).err.text(),
            "newTokenBalance must be positive value");
  auto created = f.l.CreateTxCreateToken(30, f.U, Cu(100), Cu(7), true, nullptr, 0);
  ASSERT_FALSE(created.err) << created.err.text();
  auto* ct = static_cast<types::TxCreateToken*>(created.tx.get());
  // 1000 less the lockup of 7 is 993, less a fee of a hundred base fees.
  EXPECT_EQ(ct->Balance.Cmp(Cu(993).Sub(f.l.GetPrevBaseFee(30).MulI64(100))), 0);
  EXPECT_EQ(ct->LockupAmount.Cmp(Cu(7)), 0);
  created.tx->SetTimeStamp(30, 0);
  AppendTestTx(f.l, f.U, created.tx);
  // Token amounts are read from the held chain, so without this step the burn below would not find
  // the 100 tokens.
  ASSERT_FALSE(f.env.hold.InsertAccountTx(f.U, created.tx));
  EXPECT_EQ(f.l.CreateTxCreateToken(31, f.U, Cu(1), Cu(0), false, nullptr, 0).err.text(), "token already exists");
  // Burning.
  EXPECT_EQ(f.l.CreateTxBurnToken(31, f.U, own, Cu(0), nullptr, 0).err.text(), "burn token amount must be positive value");
  TokenID other = own;
  // One changed byte gives an id of the right form for a token that nobody created.
  other[0] ^= 0xff;
  EXPECT_EQ(f.l.CreateTxBurnToken(31, f.U, other, Cu(1), nullptr, 0).err.text(), "token not exists");
  // One more than the 100 that were issued.
  EXPECT_EQ(f.l.CreateTxBurnToken(31, f.U, own, Cu(101), nullptr, 0).err.text(), "insufficient token balance");
  // Transfers: an empty list moves only coins; unknown tokens and zero
  // amounts are refused.
  auto coins = f.l.CreateTxTransferToken(31, f.U, f.R, Cu(5), {}, false, nullptr, 0);
  ASSERT_FALSE(coins.err) << coins.err.text();
  auto* tt = static_cast<types::TxTransferToken*>(coins.tx.get());
  // With nothing to move, createAccountTxWithToken skips the token proof and the body gets no
  // list, hash or proof.
  EXPECT_TRUE(tt->Tokens.empty());
  EXPECT_FALSE(tt->TokenProof);
  EXPECT_FALSE(tt->TokenHash);
  types::TokenValues unknown;
  unknown.push_back(types::TokenValuePair{other, Cu(1)});
  // The held list has no entry for this id, so the subtraction fails before any coin is
  // considered.
  EXPECT_EQ(f.l.CreateTxTransferToken(31, f.U, f.R, Cu(5), unknown, false, nullptr, 0).err.text(), "no token balance");
  EXPECT_EQ(f.l.CreateTxTransferToken(31, f.U, f.U, Cu(5), {}, false, nullptr, 0).err.text(), "cannot send to self");
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateToken(31, f.R, f.U, nullptr, f.R).err), cerrors::E_NoTxToReceive);
}

// Covers closing an account, taking in everything from a closed one, and revoking. The close and
// the transfer are created but not applied, so U's chain keeps its balance of 1000 for the
// revocation part.
TEST(TxCreateRefuse, CloseActivateAllAndRevoke) {
  CreateFixture f(1000);
  // A close of an account without tokens or objects carries empty lists.
  auto close = f.l.CreateTxCloseAccount(30, f.U, f.R, nullptr, 0);
  ASSERT_FALSE(close.err) << close.err.text();
  auto* c = static_cast<types::TxCloseAccount*>(close.tx.get());
  EXPECT_TRUE(c->TokenAmounts.empty());
  EXPECT_TRUE(c->AssetProofObjects.Objects.empty());
  // A close hands over the whole balance without a fee. It is also the one kind that may leave a
  // user account at zero.
  EXPECT_EQ(c->Amount.Cmp(Cu(1000)), 0);
  // The waiting time below is counted from this round.
  close.tx->SetTimeStamp(30, 0);
  // Taking everything in: only from a close, and not within the delay.
  TxPtr transfer = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(5), true, nullptr, 0).tx;
  ASSERT_TRUE(transfer);
  transfer->SetTimeStamp(30, 0);
  // At round 40 the delay is over, so the kind of the referenced record is the only thing wrong.
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateAllAssets(40, f.R, f.U, transfer, f.R).err),
            cerrors::E_WrongRefTxType);
  // The close is of round 30 and the delay is ten rounds: 39 is refused, 40 passes.
  EXPECT_EQ(f.l.CreateTxActivateAllAssets(39, f.R, f.U, close.tx, f.R).err.text(),
            "cannot receive from closed account within time delay");
  auto all = f.l.CreateTxActivateAllAssets(40, f.R, f.U, close.tx, f.R);
  ASSERT_FALSE(all.err) << all.err.text();
  // The 5000 that R holds plus the 1000 from the close.
  EXPECT_EQ(static_cast<types::TxActivateAllAssets*>(all.tx.get())->Balance.Cmp(Cu(6000)), 0);

  // Revocation.
  EXPECT_EQ(f.l.CreateTxRevoke(40, f.U, transfer, f.U).err.text(), "invalid tx to revoke");
  // A copy, so that raising the height leaves the original transfer as it was. Height 7 lies
  // beyond U's chain.
  TxPtr high = transfer->Clone();
  high->Height = 7;
  EXPECT_EQ(f.l.CreateTxRevoke(40, f.U, high, f.U).err.text(), "cannot revoke unconfirmed tx 7/1");
  // A VM-engine creation gives back only the stake still locked for the
  // engine: 30 were locked with it, 20 unlocked since.
  const Address V = Addr(12, types::AccountClass_VmEngine);
  // Appended at round 31 with 30 locked and 970 left. Round 34 is too early to revoke it and round
  // 35 is allowed.
  auto vme = std::make_shared<types::TxCreateVmEngine>();
  vme->Type = types::TX_CREATE_VME;
  vme->SysId = V;
  vme->LockAmount = Cu(30);
  vme->LockBalance = Cu(30);
  vme->Balance = Cu(970);
  RefuseAppend(f, f.U, vme, 31);
  EXPECT_EQ(f.l.CreateTxRevoke(34, f.U, vme, f.U).err.text(), "refTx is not expired yet");
  auto unlock = std::make_shared<types::TxUnlockStake>();
  unlock->Type = types::TX_UNLOCK_STAKE;
  unlock->VmeId = V;
  unlock->UnlockAmount = Cu(20);
  unlock->LockBalance = Cu(10);
  unlock->Balance = Cu(990);
  RefuseAppend(f, f.U, unlock, 32);
  auto revoke = f.l.CreateTxRevoke(35, f.U, vme, f.U);
  ASSERT_FALSE(revoke.err) << revoke.err.text();
  auto* rv = static_cast<types::TxRevoke*>(revoke.tx.get());
  const types::Currency fee = f.l.GetPrevBaseFee(35);
  // Of the 30 locked at first only the 10 still locked come back.
  EXPECT_EQ(rv->Amount.Cmp(Cu(10)), 0);
  // 990 after the unlock plus the 10 returned makes 1000, less one base fee.
  EXPECT_EQ(rv->Balance.Cmp(Cu(1000).Sub(fee)), 0);
  ASSERT_TRUE(rv->Optional);
  EXPECT_EQ(rv->Optional->SysId, V);
  // The record states the engine and its new lock balance, which is zero after the rest has come
  // back.
  EXPECT_EQ(rv->Optional->LockBalance.Sign(), 0);
  // Nothing locked any more: nothing comes back and no lock is stated.
  auto rest = std::make_shared<types::TxUnlockStake>(*unlock);
  rest->UnlockAmount = Cu(10);
  rest->LockBalance = Cu(0);
  rest->Balance = Cu(1000);
  RefuseAppend(f, f.U, rest, 33);
  auto empty = f.l.CreateTxRevoke(35, f.U, vme, f.U);
  ASSERT_FALSE(empty.err) << empty.err.text();
  EXPECT_EQ(static_cast<types::TxRevoke*>(empty.tx.get())->Amount.Sign(), 0);
  // The creation can still be revoked with nothing locked; the record then leaves out the engine
  // part altogether.
  EXPECT_FALSE(static_cast<types::TxRevoke*>(empty.tx.get())->Optional);
}

// Covers time-locked scripts and synthetic accounts. S is not stored at first, is then opened by
// hand and turned off, so the cases on S depend on their order.
TEST(TxCreateRefuse, ScriptAndSyntheticKinds) {
  CreateFixture f(1000);
  // Time locks from 3 to 30 are accepted, and the rows test both sides of each end. The first row
  // has a bad lock and a bad amount at once; its error shows that the amount is checked first.
  struct Case {
    const char* name;
    RoundNum timeLock;
    int64_t amount;
    const char* err;
  } locks[] = {
      {"negative first", 1, -1, "negative amount"}, {"2", 2, 1, "too little time lock"},
      {"3", 3, 1, nullptr},                        {"30", 30, 1, nullptr},
      {"31", 31, 1, "too big time lock"},
  };
  for (const Case& c : locks) {
    auto made = f.l.CreateTxProvideScript(30, f.U, f.R, f.U, c.timeLock, {}, {}, {}, Cu(c.amount), {}, nullptr, 0);
    if (c.err) {
      EXPECT_EQ(made.err.text(), c.err) << c.name;
    } else {
      EXPECT_FALSE(made.err) << c.name << ": " << made.err.text();
    }
  }
  auto provide = f.l.CreateTxProvideScript(30, f.U, f.R, f.U, 5, {}, {}, {}, Cu(10), {}, nullptr, 0);
  ASSERT_FALSE(provide.err) << provide.err.text();
  // The time lock counts from this round.
  provide.tx->SetTimeStamp(30, 0);
  TxPtr transfer = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(5), true, nullptr, 0).tx;
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxAcceptScript(31, f.R, f.U, transfer, {}, nullptr, 0).err),
            cerrors::E_WrongRefTxType);
  const Address nobody = Addr(77);
  auto missing = f.l.CreateTxAcceptScript(31, nobody, f.U, provide.tx, {}, nullptr, 0);
  EXPECT_EQ(cerrors::ErrCode(missing.err), cerrors::E_InvalidAccount);
  EXPECT_EQ(missing.err.text(), "invalid account &" + Hex2(nobody));
  // Provided at round 30 with a lock of 5, so it is still locked at 34 and free at 35.
  EXPECT_EQ(f.l.CreateTxAcceptScriptAfterTimeLock(34, f.U, f.U, provide.tx, f.U).err.text(), "refTx is not expired yet");
  EXPECT_FALSE(f.l.CreateTxAcceptScriptAfterTimeLock(35, f.U, f.U, provide.tx, f.U).err);
  // Owner- and validation-signed accepts fill the same fields.
  auto owner = f.l.CreateTxAcceptScript(31, f.R, f.U, provide.tx, {}, nullptr, 0);
  auto node = f.l.CreateTxAcceptScriptVSign(31, f.R, f.U, provide.tx, {}, f.R);
  ASSERT_FALSE(owner.err) << owner.err.text();
  ASSERT_FALSE(node.err) << node.err.text();
  auto* a1 = static_cast<types::TxAcceptScript*>(owner.tx.get());
  auto* a2 = static_cast<types::TxAcceptScript*>(node.tx.get());
  // This flag is what tells the two accepts apart: set for the owner's signature, unset for the
  // node's.
  EXPECT_TRUE(a1->SignTypeN);
  EXPECT_FALSE(a2->SignTypeN);
  EXPECT_EQ(a1->Balance.Cmp(a2->Balance), 0);
  // R's 5000 plus the 10 from the script; accepting takes no fee.
  EXPECT_EQ(a1->Balance.Cmp(Cu(5010)), 0);

  // Synthetic accounts.
  const Address S = Addr(11, types::AccountClass_Synthetic);
  // Addr(11) without a class argument is not an address of the synthetic class.
  EXPECT_EQ(f.l.CreateTxCreateSynthAccount(30, f.U, Addr(11), Cu(1), false, nullptr, 0).err.text(),
            "synthAddr is not in proper range");
  EXPECT_EQ(f.l.CreateTxPostDataSynthAccount(30, f.U, Addr(11), 1, {1}, Cu(1), false, nullptr, 0).err.text(),
            "synthAddr is not in proper range");
  // An alive synthetic account is not created again.
  const Address S3 = Addr(14, types::AccountClass_Synthetic);
  OpenTestAccount(f.l, S3, 5);
  EXPECT_EQ(f.l.CreateTxCreateSynthAccount(30, f.U, S3, Cu(10), false, nullptr, 0).err.text(),
            "synthAccount already exists &" + Hex2(S3));
  auto sa = f.l.CreateTxCreateSynthAccount(30, f.U, S, Cu(10), false, nullptr, 0);
  ASSERT_FALSE(sa.err) << sa.err.text();
  sa.tx->SetTimeStamp(30, 0);
  EXPECT_EQ(f.l.CreateTxActivateOpenSynthAccount(31, Addr(11), f.U, sa.tx).second.text(), "addr is not in proper range");
  auto [open, oerr] = f.l.CreateTxActivateOpenSynthAccount(31, S, f.U, sa.tx);
  ASSERT_FALSE(oerr) << oerr.text();
  // An opening is the first record of its chain: height 0, an empty link and time stamp 0 in the
  // round asked for. Its balance is just the amount that arrived.
  EXPECT_EQ(open->Height, 0);
  EXPECT_EQ(open->PrevLink, Digest{});
  EXPECT_EQ(open->TimeStamp, 0);
  EXPECT_EQ(open->Round, 31u);
  EXPECT_EQ(open->Balance.Cmp(open->Amount), 0);
  // Stored but no longer alive: still an existing account.
  AccountPtr s = OpenTestAccount(f.l, S, 5);
  // Alive from round 5 and off from round 8, so at round 31 the account is stored but not alive.
  s->aliveFlags.SetAtPos(AF_off, 8, false);
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateOpenSynthAccount(31, S, f.U, sa.tx).second), cerrors::E_ExistingAccount);
  // The referenced record is of the wrong kind as well; the error code shows that the account is
  // checked first.
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateDataSynthAccount(31, S, f.U, provide.tx).err), cerrors::E_InvalidAccount);
  // Kind 33 keeps the balance, kind 34 pays for its data.
  auto p33 = f.l.CreateTxPostDataSynthAccount(30, f.U, S, 1, types::Bytes(64, 1), Cu(1), false, nullptr, 0);
  auto p34 = f.l.CreateTxPostDataSynthAccount(30, f.U, S, 1, types::Bytes(64, 1), Cu(1), true, nullptr, 0);
  ASSERT_FALSE(p33.err) << p33.err.text();
  ASSERT_FALSE(p34.err) << p34.err.text();
  EXPECT_EQ(types::GetBalanceFromTx(p33.tx.get()).second.Cmp(Cu(999)), 0);
  // 1000 less the amount of 1, less two base fees for 64 bytes of data.
  EXPECT_EQ(types::GetBalanceFromTx(p34.tx.get()).second.Cmp(Cu(999).Sub(f.l.GetPrevBaseFee(30).MulI64(2))), 0);
}

// Follows the time stamps of records the ledger creates for a synthetic account without an owner's
// request. Each depends on the record before it in the account's chain.
TEST(TxCreateRefuse, SyntheticDataActivationTimeStamps) {
  CreateFixture f(1000);
  const Address S = Addr(11, types::AccountClass_Synthetic);
  OpenTestAccount(f.l, S, 5);
  auto open = std::make_shared<types::TxActivateOpenSynthAccount>();
  open->Type = types::TX_ACTIVATE_OPEN_SA;
  open->Addr = S;
  open->Balance = Cu(10);
  // The opening takes stamp 0 of round 40, so the first data record of that round cannot start at
  // 0.
  open->SetTimeStamp(40, 0);
  AppendTestTx(f.l, S, open);
  auto post = f.l.CreateTxPostDataSynthAccount(40, f.U, S, 1, {5}, Cu(1), false, nullptr, 0).tx;
  ASSERT_TRUE(post);
  post->SetTimeStamp(40, 0);
  auto provide = f.l.CreateTxProvideScript(40, f.U, f.R, f.U, 5, {}, {}, {}, Cu(1), {}, nullptr, 0).tx;
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateDataSynthAccount(41, S, f.U, provide).err), cerrors::E_WrongRefTxType);
  // A null reference gives the same code as a wrong kind, unlike coin and token activation, which
  // report that there is nothing to receive.
  EXPECT_EQ(cerrors::ErrCode(f.l.CreateTxActivateDataSynthAccount(41, S, f.U, nullptr).err), cerrors::E_WrongRefTxType);
  // Two in one round: n and n + 1; the first of the next round: 0.
  auto first = f.l.CreateTxActivateDataSynthAccount(40, S, f.U, post);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.tx->Round, 40u);
  EXPECT_EQ(first.tx->TimeStamp, 1);
  // Must be on the chain before the next creation, which reads it as the previous record and
  // counts on from its stamp of 1.
  AppendTestTx(f.l, S, first.tx);
  auto second = f.l.CreateTxActivateDataSynthAccount(40, S, f.U, post);
  ASSERT_FALSE(second.err) << second.err.text();
  EXPECT_EQ(second.tx->TimeStamp, 2);
  auto next = f.l.CreateTxActivateDataSynthAccount(41, S, f.U, post);
  // The latest record is of round 40 and this one of round 41, so the count starts again at 0.
  EXPECT_EQ(next.tx->TimeStamp, 0);
  // The opening balance of 10 plus the 1 that came with the post.
  EXPECT_EQ(static_cast<types::TxActivateDataSynthAccount*>(first.tx.get())->Balance.Cmp(Cu(11)), 0);
}

}  // namespace
}  // namespace qc::ledger::testing

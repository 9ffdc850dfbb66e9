// The entry points and their events.
#include "ledger/recvinfo/recvinfo_test.h"
#include "util/assert/assert.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace ::testing;
using namespace recvtest;

using EntryTest = HolderFixture;

// Walks one lead and its follow through insertion, confirmation and removal. The recorded event
// lines show that the accepted steps leave an event and the refused ones leave none.
TEST_F(EntryTest, LeadsAndFollowsWithTheirEvents) {
  l.pruned = 4;
  TxPtr old = Transfer(receiver, 0, 3);
  l.Push(sender, old);
  EXPECT_FALSE(h.InsertTx(sender, old));  // below the pruned round
  EXPECT_TRUE(ev.lines.empty());

  TxPtr lead = Transfer(receiver, 1, 5);
  l.Push(sender, lead);
  EXPECT_TRUE(h.InsertTx(sender, lead));
  EXPECT_FALSE(h.InsertTx(sender, lead));  // once
  TxPtr follow = ActivateLead(0, 11, sender, lead);
  l.Push(receiver, follow);
  EXPECT_FALSE(h.InsertTx(receiver, follow));  // lead not confirmed yet
  // The confirmation pass gives the lead the round 10 that the removals below count with; until
  // then the same follow was refused.
  h.MarkConfirmationByLedger(&l, nullptr);
  EXPECT_TRUE(h.InsertTx(receiver, follow));
  TxPtr stray = Activate(1, 11, RAddr(50), 0);
  l.Push(receiver, stray);
  EXPECT_FALSE(h.InsertTx(receiver, stray));  // its lead is missing
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"ReceiveTx 2 1 1", "ActivateTx 2 0 1 1"}));

  // A follow confirmed at or before the round minus one stays.
  h.getTxRecvInfo(RI_RECEIVE, receiver, sender, 1)->TxiFollow->ConfirmedRound = 12;
  // RemoveTx at round r refuses a part confirmed at or before r - 1. The follow has 12: at round
  // 13 the limit is 12, so it stays; at 12 the limit is 11, so it goes. The lead, confirmed at 10,
  // stays at 11 and goes at 10. The follow is removed before its lead.
  EXPECT_FALSE(h.RemoveTx(receiver, follow, 13));
  EXPECT_TRUE(h.RemoveTx(receiver, follow, 12));
  EXPECT_FALSE(h.RemoveTx(sender, lead, 11));  // confirmed at 10
  EXPECT_TRUE(h.RemoveTx(sender, lead, 10));
  EXPECT_EQ(ev.lines.back(), "UnreceiveTx 2 1 1");
  // With its last entry gone the receiver's record is dropped too.
  EXPECT_EQ(h.accountInfos.count(receiver), 0u);
}

// A timed out lead is filed under the account that may revoke it: the address named in the script
// for ProvideScript, the sender itself for a plain transfer.
TEST_F(EntryTest, TimedOutLeadsGoToTheAccountThatMayTakeThemBack) {
  const Address after = RAddr(7);
  TxPtr ps = ProvideScript(receiver, after, 0, 5, 3);
  ASSERT_TRUE(h.InsertTxTimeout(sender, ps, 9));
  EXPECT_TRUE(h.getTxInfo(RI_TIMEOUT, after).second);
  EXPECT_EQ(h.getTxRecvInfo(RI_TIMEOUT, after, sender, 0)->TxiLead->ConfirmedRound, 9u);
  TxPtr plain = Transfer(receiver, 1, 5);
  ASSERT_TRUE(h.InsertTxTimeout(sender, plain, 9));
  EXPECT_TRUE(h.getTxInfo(RI_TIMEOUT, sender).second);
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"ReceiveTx 1 1 0", "ReceiveTx 1 1 1"}));

  // A revoke is recorded, without an event, once the lead's time ran out.
  ev.lines.clear();
  TxPtr early = Revoke(0, 7, sender, 0);
  l.Push(after, early);
  // The revoke of round 7 comes too early for this lead of round 5; the one of round 9 below is
  // accepted.
  EXPECT_FALSE(h.InsertTx(after, early));
  TxPtr revoke = Revoke(1, 9, sender, 0);
  l.Push(after, revoke);
  EXPECT_TRUE(h.InsertTx(after, revoke));
  EXPECT_TRUE(ev.lines.empty());
  EXPECT_TRUE(h.RemoveTx(after, revoke, 9));
}

TEST_F(EntryTest, LookupErrors) {
  TxPtr lead = Transfer(receiver, 1, 5);
  h.InsertTx(sender, lead);
  auto [s0, l0, e0] = h.GetSourceTxLead(receiver, lead);
  EXPECT_EQ(e0.text(), "txOwner is nil");
  EXPECT_FALSE(s0.has_value());
  auto [s1, l1, e1] = h.GetSourceTxLead(receiver, Activate(0, 6, RAddr(60), 4));
  // Here the owner is known from the activation itself, and it is returned although no lead is
  // found under it.
  EXPECT_EQ(e1.text(), "tx type mismatch");
  EXPECT_EQ(*s1, RAddr(60));
  auto [s2, l2, e2] = h.GetSourceTxLead(receiver, Activate(0, 6, sender, 1));
  EXPECT_FALSE(e2);
  EXPECT_EQ(l2, lead);

  EXPECT_EQ(h.GetRecvTxForActivation(sender, 9, receiver).error().text(), "invalid tx to activate (no tx in recvInfo)");
  EXPECT_EQ(*h.GetRecvTxForActivation(sender, 1, receiver), lead);
  // The follow is planted straight into the entry, without InsertTx, and its round 0 shows that an
  // unconfirmed follow is enough to block a second activation.
  h.getTxRecvInfo(RI_RECEIVE, receiver, sender, 1)->TxiFollow =
      std::make_shared<TxiState>(Activate(0, 6, sender, 1), 0);
  EXPECT_EQ(h.GetRecvTxForActivation(sender, 1, receiver).error().text(), "already activated");
  // An entry whose lead pays someone else.
  h.updateTxRecvInfo(
      RI_RECEIVE, receiver,
      [&] {
        auto e = std::make_shared<txRecvInfo>();
        e->Sender = sender;
        // The entry is filed under receiver while its transfer pays another address, so the lookup
        // has to compare the target and not just find the entry.
        e->TxiLead = std::make_shared<TxiState>(Transfer(RAddr(70), 2, 5), 6);
        return e;
      }(),
      10);
  EXPECT_EQ(h.GetRecvTxForActivation(sender, 2, receiver).error().text(),
            "invalid tx to receive (invalid send target)");

  EXPECT_EQ(h.GetTimeoutTxForRevoke(sender, sender, 3).error().text(), "invalid tx to revoke (no tx in recvInfo)");
  TxPtr t = Transfer(receiver, 3, 5);
  ASSERT_TRUE(h.InsertTxTimeout(sender, t, 9));
  EXPECT_EQ(*h.GetTimeoutTxForRevoke(sender, sender, 3), t);
  h.getTxRecvInfo(RI_TIMEOUT, sender, sender, 3)->TxiFollow = std::make_shared<TxiState>(Revoke(0, 9, sender, 3), 0);
  EXPECT_EQ(h.GetTimeoutTxForRevoke(sender, sender, 3).error().text(), "already revoked");
}

// Builds a VM state with two transfers to the same payee, 1 and then 7, and a returned amount of
// 2, so a test can tell which of the three became the lead's amount. Token entries carry an index
// into TokenIdTable, which has the two ids 0xa0 and 0xa1.
types::VmTxState PayingVtx(const Address& caller, const Address& payee, std::vector<uint16_t> indexes) {
  types::VmTxState v;
  v.RefLink.RefAddr = caller;
  v.RefLink.RefIndex = 6;
  v.RefLink.RefLink[0] = 0x5a;
  v.Height = 40;
  v.TokenIdTable.resize(2);
  v.TokenIdTable[0][0] = 0xa0;
  v.TokenIdTable[1][0] = 0xa1;
  types::TransferInfo first, last;
  first.Target = payee;
  first.Amount = types::CurrencyFromI64(1);
  last.Target = payee;
  last.Amount = types::CurrencyFromI64(7);
  for (uint16_t i : indexes) last.Tokens.push_back(types::IndexValuePair{i, types::CurrencyFromI64(3)});
  v.Transfers = {first, last};
  v.RetAmount = types::CurrencyFromI64(2);
  return v;
}

TEST_F(EntryTest, VmTransactionLeads) {
  const Address contract = RAddr(80, 2), vmId = RAddr(81, 3);
  types::VmTxState vtx = PayingVtx(sender, receiver, {1, 0});
  TxPtr made = RecvInfoHolder::createLeadVtx(receiver, contract, vtx);
  auto* lv = dynamic_cast<types::TxLeadVtx*>(made.get());
  ASSERT_NE(lv, nullptr);
  // The lead's height is the reference index 6, not the VM state's own height 40.
  EXPECT_EQ(lv->Height, 6);
  EXPECT_EQ(lv->Target, receiver);
  EXPECT_EQ(lv->Amount, types::CurrencyFromI64(7));  // the last transfer to the receiver
  ASSERT_EQ(lv->TokenAmount.size(), 2u);
  // Ids come out in the order of the transfer's tokens: index 1 first gives 0xa1, then index 0
  // gives 0xa0.
  EXPECT_EQ(lv->TokenAmount[0].TokenID[0], 0xa1);
  EXPECT_EQ(lv->TokenAmount[1].TokenID[0], 0xa0);
  // To the caller itself: what went back.
  TxPtr toCaller = RecvInfoHolder::createLeadVtx(sender, contract, vtx);
  auto* back = dynamic_cast<types::TxLeadVtx*>(toCaller.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Amount, types::CurrencyFromI64(2));

  auto [e1, added1] = h.AddVtxLead(receiver, contract, vtx, vmId, 9);
  ASSERT_TRUE(added1);
  EXPECT_EQ(e1->TxiLead->ConfirmedRound, 9u);
  EXPECT_EQ(e1->VtxiLead->VtxHeight, 40);
  auto [e2, added2] = h.AddVtxLead(receiver, contract, vtx, vmId, 9);
  EXPECT_EQ(e2, e1);
  EXPECT_FALSE(added2);
  EXPECT_EQ(ev.lines, std::vector<std::string>{"ReceiveVtx 2 40"});
  // Another VM state for the same reference is refused.
  types::VmTxState other = vtx;
  other.Height = 41;
  EXPECT_EQ(h.AddVtxLead(receiver, contract, other, vmId, 9).first, nullptr);
}

TEST_F(EntryTest, TokenIndexOutsideTheTableIsRefused) {
  // Valid indexes for two entries are 0 and 1. The good index 0 does not save the lead: one bad
  // index refuses the whole of it, and the receiver gets neither an account record nor an event.
  types::VmTxState vtx = PayingVtx(sender, receiver, {0, 2});  // table has 2 entries
  EXPECT_EQ(RecvInfoHolder::createLeadVtx(receiver, RAddr(80, 2), vtx), nullptr);
  auto [e, added] = h.AddVtxLead(receiver, RAddr(80, 2), vtx, RAddr(81, 3), 9);
  EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(added);
  EXPECT_EQ(h.accountInfos.count(receiver), 0u);
  EXPECT_TRUE(ev.lines.empty());
}

}  // namespace
}  // namespace qc::ledger::recvinfo

// Round upkeep and the queries over all receivers.
#include "ledger/recvinfo/recvinfo_test.h"
#include "types/core/switches.h"

namespace qc::ledger::recvinfo {

using store::AddrTxCombinedProof;

namespace {

using namespace ::testing;
using namespace recvtest;

using UpkeepTest = HolderFixture;

// The lead is made in round 5 with 3 rounds to activate and confirmed at 6. Its limit of 8 lies
// between the validated rounds 7 and 9, so it is the query at round 10 that finds it.
TEST_F(UpkeepTest, TimeoutsOfTheLastValidatedStep) {
  l.validated = {7, 9};
  TxRecvInfoPtr e = lead(ProvideScript(receiver, sender, 0, 5, 3), sender, 6);  // limit 8
  EXPECT_TRUE(h.GetConfirmedTimeoutTxs(0, nullptr).empty());
  EXPECT_TRUE(h.GetConfirmedTimeoutTxs(7, nullptr).empty());  // no validated round before 7
  TxRecvInfos got = h.GetConfirmedTimeoutTxs(10, nullptr);    // T = 9, P = 7
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], e);
  // A filter that refuses the only receiver hides its lead, although the timeout itself is
  // unchanged.
  EXPECT_TRUE(h.GetConfirmedTimeoutTxs(10, [this](const Address& a) { return a != receiver; }).empty());
  l.validated = {9, 12};  // P = 9: already timed out before the step
  EXPECT_TRUE(h.GetConfirmedTimeoutTxs(13, nullptr).empty());

  // Reported at the start of a round, once per lead.
  l.validated = {7, 9};
  h.OnRoundConsensusStart(10, nullptr, nullptr);
  // The comparison is with the full event log, so it also shows that the queries above reported
  // nothing by themselves.
  EXPECT_EQ(ev.lines, std::vector<std::string>{"TimeoutTx 1 0"});
}

TEST_F(UpkeepTest, RoundStartRemovesInvalidReceiversAndReportsNothingToTheDummy) {
  l.validated = {7, 9};
  lead(ProvideScript(receiver, sender, 0, 5, 3), sender, 6);
  const Address gone = RAddr(30);
  lead(Transfer(gone, 1, 5), sender, 6);
  l.invalidReceivers.insert(gone);
  // The receiver's lead times out between 7 and 9 as in the test before, so the recording handler
  // would have got a line. With the dummy handler in its place the log has to stay empty.
  l.events = types::DummyEventProc;
  h.OnRoundConsensusStart(
      10, [&](const Address& a) { return a == gone; }, nullptr);
  EXPECT_EQ(h.accountInfos.count(gone), 0u);
  // Only the address picked by the predicate goes; the receiver with the timed out lead keeps its
  // record.
  EXPECT_EQ(h.accountInfos.count(receiver), 1u);
  EXPECT_TRUE(ev.lines.empty());
}

TEST_F(UpkeepTest, UnactivatedBalance) {
  // The switch is global, so its value is put back at the end. The checks in this test are EXPECT,
  // which go on after a failure, so the last line is reached.
  const bool approx = types::TF_APPROXIMATE_UNACT_BALANCE;
  types::TF_APPROXIMATE_UNACT_BALANCE = false;
  // The transfer is made in round 9. At round 10 it counts even with a follow of round 10; at
  // round 11 that follow is earlier and the amount drops to 0, while a follow of round 11 still
  // leaves it counted. At round 9 it is too early to count.
  struct Case {
    types::TxRoundNum followRound;  // 0: no follow
    RoundNum round;
    uint64_t want;
  } cases[] = {{10, 10, 4}, {0, 10, 4}, {10, 11, 0}, {11, 11, 4}, {0, 11, 4}, {0, 9, 0}};
  for (const Case& c : cases) {
    // A new holder for each case keeps the leads of earlier cases out of the sum.
    RecvInfoHolder hh;
    hh.Reset(nullptr, &l);
    TxPtr tx = Transfer(receiver, 0, 9);
    // The balance comes back in whole coins, and one coin is 10^18 units of the amount, so this is
    // 4 coins.
    static_cast<types::TxTransferCoin*>(tx.get())->Amount = types::CurrencyFromI64(4).MulI64(1000000000000000000LL);
    TxRecvInfoPtr e = hh.addTxLead(RI_RECEIVE, sender, tx).first;
    if (c.followRound) e->TxiFollow = std::make_shared<TxiState>(Activate(0, c.followRound, sender, 0), 0);
    EXPECT_EQ(hh.GetTotalUnactivatedBalance(c.round, &l), c.want) << c.followRound << " " << c.round;
  }
  types::TF_APPROXIMATE_UNACT_BALANCE = true;
  EXPECT_EQ(h.GetTotalUnactivatedBalance(10, &l), 1000000u);  // empty shard
  // Two leading digits are kept and rounded to the nearest: 1990000 becomes 2000000 and 98765432
  // becomes 99000000. The 5 coins of the last case are lifted to the floor.
  struct Approx {
    int64_t coins;
    uint64_t want;
  } approxCases[] = {{1234567, 1200000}, {1990000, 2000000}, {98765432, 99000000}, {5, 1000000}};
  for (const Approx& c : approxCases) {
    RecvInfoHolder hh;
    hh.Reset(nullptr, &l);
    TxPtr tx = Transfer(receiver, 0, 9);
    static_cast<types::TxTransferCoin*>(tx.get())->Amount =
        types::CurrencyFromI64(c.coins).MulI64(1000000000000000000LL);
    hh.addTxLead(RI_RECEIVE, sender, tx);
    EXPECT_EQ(hh.GetTotalUnactivatedBalance(10, &l), c.want) << c.coins;
    // An invalid receiver's lead drops out of the sum, which leaves 0 and therefore the floor. The
    // set is cleared afterwards because the cases share one ledger.
    l.invalidReceivers.insert(receiver);
    EXPECT_EQ(hh.GetTotalUnactivatedBalance(10, &l), 1000000u);
    l.invalidReceivers.clear();
  }
  types::TF_APPROXIMATE_UNACT_BALANCE = approx;
}

TEST_F(UpkeepTest, ProvenLeadConfirmation) {
  // A new entry is made, reported and confirmed at C.
  TxPtr tx = Transfer(receiver, 0, 5);
  // Making the proof also gives the ledger the account hash for shard 3 and round 9, which the
  // check looks up before it verifies anything.
  AddrTxCombinedProof proof = ProveInShard(l, sender, tx, 3, 9);
  EXPECT_TRUE(h.CheckAndMarkConfirmationOfTx(&l, sender, tx, proof));
  TxRecvInfoPtr e = h.getTxRecvInfo(RI_RECEIVE, receiver, sender, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->TxiLead->ConfirmedRound, 10u);
  ASSERT_NE(e->LeadTxProof, nullptr);
  EXPECT_EQ(e->LeadTxProof->Shard, 3);
  // The entry is made in the first pass and confirmed in the second, yet the receipt is reported
  // once.
  EXPECT_EQ(ev.lines, std::vector<std::string>{"ReceiveTx 2 1 0"});

  // A twin at the same height with another link hash is replaced, then confirmed.
  TxPtr stored = Transfer(receiver, 1, 5, 1, 1);
  TxPtr proven = Transfer(receiver, 1, 5, 2, 2);
  TxRecvInfoPtr twin = lead(stored, sender, 0);
  twin->TxiLead->ConfirmedRound = 11;  // stamped for the stored one, beyond C
  EXPECT_TRUE(h.CheckAndMarkConfirmationOfTx(&l, sender, proven, ProveInShard(l, sender, proven, 3, 9)));
  EXPECT_EQ(twin->TxiLead->Tx, proven);
  // Had the 11 been kept, the lead would be neither confirmed by 10 nor open to confirmation, and
  // the call would have failed.
  EXPECT_EQ(twin->TxiLead->ConfirmedRound, 10u);

  // A lead that timed out at C is not confirmed.
  TxPtr late = ProvideScript(receiver, sender, 2, 5, 3);
  lead(late, sender, 0);
  // The limit is 5 + 3 = 8 and the confirming round 10, so SetLeadConfirmedRound refuses although
  // the proof holds.
  EXPECT_FALSE(h.CheckAndMarkConfirmationOfTx(&l, sender, late, ProveInShard(l, sender, late, 3, 9)));
  // Below the pruned round nothing is made.
  l.pruned = 6;
  TxPtr old = Transfer(receiver, 3, 5);
  EXPECT_FALSE(h.CheckAndMarkConfirmationOfTx(&l, sender, old, ProveInShard(l, sender, old, 3, 9)));
}

// Four cases offer a twin of the stored transfer at height 0, which an accepted proof would put in
// the lead's place. The last offers a transfer at height 1, which would become a new entry.
TEST_F(UpkeepTest, UncheckedProofsChangeNothing) {
  TxPtr stored = Transfer(receiver, 0, 5, 1, 1);
  TxPtr other = Transfer(receiver, 0, 5, 2, 2);
  TxRecvInfoPtr e = lead(stored, sender, 0);
  TxPtr fresh = Transfer(receiver, 1, 5, 3, 3);
  struct Case {
    const char* name;
    TxPtr tx;
    // Proofs are made inside the loop and not in the table, because making one changes the ledger:
    // the first case clears the hashes that the following ones need and set again.
    std::function<AddrTxCombinedProof()> proof;
  } cases[] = {
      {"round state not validated here", other,
       [&] {
         AddrTxCombinedProof p = ProveInShard(l, sender, other, 3, 9);
         l.shardAcctHashes.clear();
         return p;
       }},
      {"proof of another transaction", other, [&] { return ProveInShard(l, sender, stored, 3, 9); }},
      {"proof of another sender", other, [&] { return ProveInShard(l, RAddr(7), other, 3, 9); }},
      {"tampered transaction proof", other,
       [&] {
         AddrTxCombinedProof p = ProveInShard(l, sender, other, 3, 9);
         // One flipped bit in a sibling hash is enough to lead to another root.
         p.Tx.Siblings[0][5] ^= 1;
         return p;
       }},
      {"new entry from an empty proof", fresh, [] { return AddrTxCombinedProof{}; }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(h.CheckAndMarkConfirmationOfTx(&l, sender, c.tx, c.proof())) << c.name;
    EXPECT_EQ(e->TxiLead->Tx, stored) << c.name;
    EXPECT_EQ(e->TxiLead->ConfirmedRound, 0u) << c.name;
    EXPECT_EQ(e->LeadTxProof, nullptr) << c.name;
    EXPECT_EQ(h.getTxRecvInfo(RI_RECEIVE, receiver, sender, 1), nullptr) << c.name;
  }
  EXPECT_TRUE(ev.lines.empty());
}

// The round 10 of the late lead is the boundary and has to be undone. Lead and follow are judged
// separately, each by its own confirmed round.
TEST_F(UpkeepTest, SwitchingOffUndoesConfirmationsFromTheRound) {
  TxRecvInfoPtr early = lead(Transfer(receiver, 0, 5), sender, 8);
  TxRecvInfoPtr late = lead(Transfer(receiver, 1, 5), sender, 10);
  late->TxiFollow = std::make_shared<TxiState>(Activate(0, 11, sender, 1), 12);
  early->TxiFollow = std::make_shared<TxiState>(Activate(1, 9, sender, 0), 9);
  h.ResetConfirmedRoundIfFromOffRound(receiver, 10);
  EXPECT_EQ(early->TxiLead->ConfirmedRound, 8u);
  EXPECT_EQ(early->TxiFollow->ConfirmedRound, 9u);
  EXPECT_EQ(late->TxiLead->ConfirmedRound, 0u);
  EXPECT_EQ(late->TxiFollow->ConfirmedRound, 0u);
}

TEST_F(UpkeepTest, DisabledReceiverLosesItsUnsettledLeads) {
  lead(Transfer(receiver, 0, 5), sender, 0);
  TxRecvInfoPtr settled = lead(Transfer(receiver, 1, 5), sender, 8);
  lead(Transfer(receiver, 2, 5), sender, 12);
  // While the receiver is valid the call returns at once, even though two of the three leads would
  // qualify for removal.
  h.clearUnconfirmedLeadOfDisabledAccount(receiver, 10);  // still valid: nothing
  EXPECT_EQ(h.getTxInfo(RI_RECEIVE, receiver).first->size(), 3u);
  l.invalidReceivers.insert(receiver);
  h.clearUnconfirmedLeadOfDisabledAccount(receiver, 10);
  EXPECT_EQ(*h.getTxInfo(RI_RECEIVE, receiver).first, TxRecvInfos{settled});
}

// The foreign sender is not valid here and the moving one is valid but leaves for a split shard,
// so both are listed; the local one is not.
TEST_F(UpkeepTest, UnconfirmedLeadsFromOtherShards) {
  const Address foreign = RAddr(40), local = RAddr(41), moving = RAddr(42);
  lead(Transfer(receiver, 0, 5), foreign, 0);
  lead(Transfer(receiver, 0, 5), local, 0);
  lead(Transfer(receiver, 0, 5), moving, 0);
  lead(Transfer(receiver, 1, 12), foreign, 0);  // made at or after the round
  l.invalidReceivers.insert(foreign);
  l.movedToSplit.insert(moving);
  std::vector<types::AddrTxPair> got = h.GetUnconfirmedTxs(12);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Addr, foreign);
  EXPECT_EQ(got[1].Addr, moving);
  // The unknown address has no record and adds nothing, and the receiver gives the same two leads
  // as before.
  EXPECT_EQ(h.GetUnconfirmedTxsOfReceiver(12, {RAddr(99), receiver}).size(), 2u);
  l.noUpdate.insert(receiver);
  EXPECT_TRUE(h.GetUnconfirmedTxs(12).empty());
}

// The leads are confirmed at 6, 9 and not at all. The first enumeration gives the two confirmed
// ones, the second only the one within the latest step, and the third none, as no entry has a VM
// state.
TEST_F(UpkeepTest, EnumerationsOfConfirmedTransfers) {
  TxRecvInfoPtr old = lead(Transfer(receiver, 0, 5), sender, 6);
  TxRecvInfoPtr recent = lead(Transfer(receiver, 1, 5), sender, 9);
  TxRecvInfoPtr pending = lead(Transfer(receiver, 2, 5), sender, 0);
  std::vector<TxHeight> seen;
  auto collect = [&](const Address& s, const Address& r, const TxRecvInfoPtr& e) {
    EXPECT_EQ(s, sender);
    EXPECT_EQ(r, receiver);
    seen.push_back(e->TxiLead->Tx->Height);
  };
  ASSERT_FALSE(h.EnumConfirmedTxRecvInfo(false, nullptr, collect));
  EXPECT_EQ(seen, (std::vector<TxHeight>{0, 1}));
  seen.clear();
  // No round state before 9 here: the step is [9, 9].
  ASSERT_FALSE(h.EnumLatestConfirmedTxRecvInfo(collect));
  EXPECT_EQ(seen, std::vector<TxHeight>{1});
  seen.clear();
  ASSERT_FALSE(h.EnumConfirmedVtxRecvInfo(collect));
  EXPECT_TRUE(seen.empty());
  (void)old;
  (void)pending;
}

TEST_F(UpkeepTest, SearchSkipsProvideScriptLeads) {
  lead(ProvideScript(receiver, sender, 0, 5, 30), sender, 6);
  // The lead is confirmed and its limit is 5 + 30 = 35, so at round 10 it passes the filter and
  // only its type keeps it out.
  EXPECT_EQ(h.SearchTxInfoSentToAddress(10, receiver, &sender), std::make_pair(std::optional<Address>{}, TxHeight{0}));
  lead(Transfer(receiver, 1, 5), sender, 6);
  EXPECT_EQ(h.SearchTxInfoSentToAddress(10, receiver, nullptr),
            std::make_pair(std::optional<Address>{sender}, TxHeight{1}));
  const Address other = RAddr(9);
  EXPECT_FALSE(h.SearchTxInfoSentToAddress(10, receiver, &other).first.has_value());
}

TEST_F(UpkeepTest, ForcedFinalisation) {
  TxRecvInfoPtr open = lead(Transfer(receiver, 0, 5), sender, 6);
  h.ForceToFinalize(receiver, sender, 0, 14);
  ASSERT_NE(open->TxiFollow, nullptr);
  EXPECT_EQ(open->TxiFollow->Tx->Type, types::TX_FINALIZE);
  // The follow is stamped one round after the given 14.
  EXPECT_EQ(open->TxiFollow->ConfirmedRound, 15u);
  EXPECT_EQ(ev.lines, std::vector<std::string>{"RejectTx 1 0"});
  // With a follow: no rejection, the follow stays.
  TxPtr before = open->TxiFollow->Tx;
  h.ForceToFinalize(receiver, sender, 0, 16);
  // The second call asks for 16, but the follow already there stays the same object and no second
  // rejection is logged.
  EXPECT_EQ(open->TxiFollow->Tx, before);
  EXPECT_EQ(ev.lines.size(), 1u);
}

TEST_F(UpkeepTest, RemovingAReceiverDropsAllItsLists) {
  lead(Transfer(receiver, 0, 5), sender, 6);
  // The same entry is put into the timeout list as well, so the record holds two filled lists when
  // it is removed.
  h.prepareAccountInfo(receiver)->timeoutRecvInfos.push_back(h.getTxRecvInfo(RI_RECEIVE, receiver, sender, 0));
  h.removeAccount(receiver, true);
  EXPECT_EQ(h.accountInfos.count(receiver), 0u);
}

}  // namespace
}  // namespace qc::ledger::recvinfo

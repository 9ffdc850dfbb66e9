// Activation on a real ledger: the follows of confirmed incoming transfers
// for held accounts this node represents, signed with the host key; a
// provided script past its time lock, which its receiver no longer takes and
// which returns from the timeout list by an accept-after-time-lock; the
// revoke history and its clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "ledger/corescript/corescript.h"
#include "ledger/recvinfo/recvinfo.h"
#include "node/txprocess/context/txcontext_test.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {
namespace {

using ledger::testing::Addr;
using ledger::testing::Cu;
using tptest::ContextFixture;

// U sends R a coin transfer in round 30, confirmed in round 31.
struct TransferFixture : ContextFixture {
  TxPtr lead;
  TransferFixture() {
    ledger::testing::AddValidatedRS(l, 60, 20);
    auto c = l.CreateTxTransferCoin(30, U, R, Cu(200), false, nullptr, 0);
    EXPECT_FALSE(c.err) << c.err.text();
    EXPECT_FALSE(Apply(U, c.tx, 30));
    auto [entry, added] = l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, U, c.tx);
    EXPECT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = 31;
    lead = c.tx;
    node.round = 61;
    node.held = {U, R};
  }
  size_t ProposalsFor(const Address& a) const {
    size_t n = 0;
    for (const auto& p : node.proposals) n += p.owner == a;
    return n;
  }
};

TEST(Activation, OnlyAccountsThisNodeRepresentsTakeTheirTransfers) {
  TransferFixture f;
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_EQ(f.ProposalsFor(f.R), 0u) << "R is its own representative, not this node's host";

  f.node.host = f.R;  // now this node represents R
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  ASSERT_EQ(f.ProposalsFor(f.R), 1u);
  const auto& p = f.node.proposals.back();
  EXPECT_EQ(p.tx->Type, types::TX_ACTIVATE_COIN);
  EXPECT_EQ(p.refRound, 31u) << "proposed with the lead's confirmed round";
  const types::Digest h = *types::calculateTxHash(*p.tx, false);
  EXPECT_TRUE(types::VerifyByValidationKey(&f.vk.pk, h, p.tx->GetVSignature())) << "signed by the host key";
  EXPECT_TRUE(f.node.Logged("activateCoin sender="));

  // Once the follow is in R's chain, the next pass takes it into the receive
  // information instead of proposing it again.
  p.tx->SetTimeStamp(61, 0);
  auto [pushed, err] = f.l.PushAccountTx(f.R, p.tx);
  ASSERT_FALSE(err) << err.text();
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_EQ(f.ProposalsFor(f.R), 1u);
}

TEST(Activation, APassAfterItsRoundHasEndedWaitsForTheNextConfirmation) {
  TransferFixture f;
  f.node.host = f.R;
  f.node.stamp = types::MaxTimeStamp;  // round 61 has run its time; the round change has not come yet
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_TRUE(f.node.proposals.empty()) << "a follow of round 61 would come after the peers settled it";
  EXPECT_TRUE(f.node.Logged("activation pass deferred: round 61 has ended"));

  f.node.round = 62;
  f.node.stamp = 100;
  f.ctx.ActivateLocalTransferTxFromRecvList(61);
  EXPECT_EQ(f.ProposalsFor(f.R), 1u) << "the lead stayed listed";
}

TEST(Activation, APassThatRunsPastItsRoundsEndStopsThere) {
  TransferFixture f;
  f.node.host = f.R;
  // A second transfer from U, confirmed in round 31 too.
  auto c = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(100), false, nullptr, 0);
  ASSERT_FALSE(c.err) << c.err.text();
  ASSERT_FALSE(f.Apply(f.U, c.tx, 30));
  auto [entry, added] = f.l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, f.U, c.tx);
  ASSERT_TRUE(entry);
  entry->TxiLead->ConfirmedRound = 31;
  // Round 61 runs out once the pass has made its first follow.
  f.node.onStamp = [&f] {
    if (!f.node.proposals.empty()) f.node.stamp = types::MaxTimeStamp;
  };
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_EQ(f.ProposalsFor(f.R), 1u) << "a second follow of round 61 would come after the peers settled it";
  EXPECT_TRUE(f.node.Logged("activation pass deferred: round 61 has ended"));

  f.node.onStamp = nullptr;
  f.node.round = 62;
  f.node.stamp = 100;
  f.ctx.ActivateLocalTransferTxFromRecvList(61);
  EXPECT_EQ(f.ProposalsFor(f.R), 3u) << "both leads stayed listed for the next pass";
}

// U's transfer to R of the fixture and three more, all confirmed in round
// 31; this node represents R.
struct FourTransfers : TransferFixture {
  FourTransfers() {
    node.host = R;
    for (int i = 1; i <= 3; ++i) {
      auto c = l.CreateTxTransferCoin(30, U, R, Cu(10 * i), false, nullptr, 0);
      EXPECT_FALSE(c.err) << c.err.text();
      EXPECT_FALSE(Apply(U, c.tx, 30));
      auto [entry, added] = l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, U, c.tx);
      EXPECT_TRUE(entry);
      if (entry) entry->TxiLead->ConfirmedRound = 31;
    }
  }
  // Each follow goes into R's chain as it is proposed, as on a node; then
  // `then` runs, if set.
  void PushEachFollow(std::function<void()> then = nullptr) {
    node.onPropose = [this, then](const Address& owner, const TxPtr& tx, const types::HSMT::JumpLinkProof*,
                                  const ledger::TxProofInfo*, RoundNum) -> Error {
      tx->SetTimeStamp(stamp++, 0);
      Error err = l.PushAccountTx(owner, tx).second;
      if (then) then();
      return err;
    };
  }
  types::TimeStamp stamp = 61;
  // Each follow's type, height and the lead it takes (its sender's height).
  std::vector<std::tuple<types::TxType, TxHeight, TxHeight>> Follows() const {
    std::vector<std::tuple<types::TxType, TxHeight, TxHeight>> out;
    for (const auto& p : node.proposals) {
      const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(p.tx.get());
      out.emplace_back(p.tx->Type, p.tx->Height, ref ? ref->RefIndex : TxHeight{0});
    }
    return out;
  }
};

TEST(Activation, APassInSlicesMakesTheFollowsOfAWholePassInItsOrder) {
  FourTransfers whole;
  whole.ctx.ActivateLocalTransferTxFromRecvList(60);
  ASSERT_EQ(whole.ProposalsFor(whole.R), 4u);
  EXPECT_FALSE(whole.ctx.ActivationPassLeft()) << "four entries end within the first slice";
  EXPECT_FALSE(whole.ctx.ContinueActivationPass());

  FourTransfers sliced;
  sliced.ctx.ActivationSlice = {};  // one entry a slice
  sliced.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_EQ(sliced.node.proposals.size(), 1u) << "the first slice at once";
  EXPECT_TRUE(sliced.ctx.ActivationPassLeft());
  int slices = 1;
  while (sliced.ctx.ContinueActivationPass() && slices < 20) {
    ++slices;
    EXPECT_EQ(sliced.node.proposals.size(), static_cast<size_t>(slices)) << "one follow a slice";
  }
  EXPECT_EQ(sliced.Follows(), whole.Follows()) << "the same follows, in the same order";
  EXPECT_FALSE(sliced.ctx.ActivationPassLeft());
  EXPECT_FALSE(sliced.ctx.ContinueActivationPass()) << "nothing is made twice";
  EXPECT_EQ(sliced.node.proposals.size(), 4u);
}

// What ends a pass between its slices, and what the next confirmation's
// pass then makes.
TEST(Activation, APassLeftBetweenSlicesStopsWhereItsRoundLedgerOrAccountChanges) {
  struct Case {
    const char* name;
    std::function<void(FourTransfers&)> change;
    size_t madeAfter;  // follows after the change, before a new pass
    const char* logged;
  };
  // The ledger the node held before a new load, where something else still
  // holds it.
  std::shared_ptr<ledger::Ledger> kept;
  const Case cases[] = {
      {"the round changed", [](FourTransfers& f) { f.node.round = 62; }, 1, "activation pass of round 61 left: the round changed"},
      {"the ledger was loaded anew",
       [](FourTransfers& f) {
         f.node.ledger = std::shared_ptr<ledger::Ledger>(&f.l, [](ledger::Ledger*) {});  // another owner: a new load
       },
       1, "activation pass of round 61 left: the ledger changed"},
      {"another ledger loaded, the old one still held",
       [&kept](FourTransfers& f) {
         kept = f.node.ledger;
         f.node.ledger = std::make_shared<ledger::Ledger>();
       },
       1, "activation pass of round 61 left: the ledger changed"},
      {"the round ran out", [](FourTransfers& f) { f.node.stamp = types::MaxTimeStamp; }, 1,
       "activation pass deferred: round 61 has ended"},
      {"the account is represented elsewhere", [](FourTransfers& f) { f.node.host = f.U; }, 1, nullptr},
      {"the account is no longer held", [](FourTransfers& f) { f.node.held = {f.U}; }, 1, nullptr},
      {"nothing changed", [](FourTransfers&) {}, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FourTransfers f;
    f.ctx.ActivationSlice = {};
    f.ctx.ActivateLocalTransferTxFromRecvList(60);
    ASSERT_EQ(f.node.proposals.size(), 1u);
    c.change(f);
    for (int i = 0; i < 20 && f.ctx.ContinueActivationPass(); ++i) {
    }
    EXPECT_FALSE(f.ctx.ActivationPassLeft());
    EXPECT_EQ(f.node.proposals.size(), c.madeAfter);
    if (c.logged) {
      EXPECT_TRUE(f.node.Logged(c.logged));
    }
    kept.reset();
  }
}

// An activation's answers run on the node thread: where one begins a pass
// anew in the middle of a slice (the confirmation it brings), that slice
// ends there, and the new pass goes on in slices of its own, each lead
// followed once and in the order of a whole pass.
TEST(Activation, ASliceEndsWhereAnActivationBeganAPassAnew) {
  FourTransfers whole;
  whole.PushEachFollow();
  whole.ctx.ActivateLocalTransferTxFromRecvList(60);
  ASSERT_EQ(whole.node.proposals.size(), 4u);

  FourTransfers f;
  bool begun = false;
  f.PushEachFollow([&f, &begun] {
    if (begun) return;
    begun = true;
    f.ctx.ActivationSlice = {};  // the new pass: one entry a slice
    f.ctx.ActivateLocalTransferTxFromRecvList(60);
  });
  f.ctx.ActivationSlice = std::chrono::seconds(10);
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  ASSERT_TRUE(begun);
  EXPECT_TRUE(f.node.Logged("activation pass of confirmed round 60 taken up by that of round 60"));
  EXPECT_EQ(f.node.proposals.size(), 1u) << "the replaced pass's slice went on with the new pass";
  ASSERT_TRUE(f.ctx.ActivationPassLeft());
  for (int i = 0; i < 20 && f.ctx.ContinueActivationPass(); ++i) {
  }
  EXPECT_FALSE(f.ctx.ActivationPassLeft());
  EXPECT_EQ(f.Follows(), whole.Follows()) << "each lead once, in the order of a whole pass";
}

TEST(Activation, ALaterConfirmationTakesUpThePassLeftFromItsFirstAccount) {
  FourTransfers f;
  f.PushEachFollow();
  f.ctx.ActivationSlice = {};
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  ASSERT_TRUE(f.ctx.ContinueActivationPass());
  ASSERT_EQ(f.node.proposals.size(), 2u);
  f.ctx.ActivationSlice = std::chrono::seconds(10);
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_TRUE(f.node.Logged("activation pass of confirmed round 60 taken up by that of round 60 (1 of 2 accounts left)"))
      << ::testing::PrintToString(f.node.logs);
  EXPECT_FALSE(f.ctx.ActivationPassLeft());
  EXPECT_EQ(f.node.proposals.size(), 4u) << "the two left, not the two in the chain";
  Result<TxPtr> top = f.l.GetAccountLatestTx(f.R);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(types::IsSameTx(top->get(), f.node.proposals.back().tx.get())) << "all four in R's chain, once each";
}

TEST(Activation, AccountsLeavingOrNotUpdatableAreSkipped) {
  TransferFixture f;
  f.node.host = f.R;
  f.node.blocked = Error::Text("blocked");
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_TRUE(f.node.proposals.empty()) << "blocked: every activation refuses";
  f.node.blocked = {};
  f.node.held = {f.U};
  f.ctx.ActivateLocalTransferTxFromRecvList(60);
  EXPECT_TRUE(f.node.proposals.empty()) << "not held";
}

types::Bytes actScript(std::string_view source) {
  auto code = ledger::corescript::Compile(source);
  EXPECT_TRUE(code.ok()) << source;
  return code.ok() ? *code : types::Bytes{};
}

// U provides a script to R in round 30 with a time lock of 3 rounds; after
// the lock U takes it back.
struct ScriptFixture : ContextFixture {
  TxPtr lead;
  ScriptFixture() {
    ledger::testing::AddValidatedRS(l, 60, 20);
    auto c = l.CreateTxProvideScript(30, U, R, U, 3, {}, actScript("#ver 1\nop7 ret"), {}, Cu(9), {}, nullptr, 0);
    EXPECT_FALSE(c.err) << c.err.text();
    EXPECT_FALSE(Apply(U, c.tx, 30));
    lead = c.tx;
    node.round = 61;
  }
};

TEST(Activation, ProvidedScriptPastItsTimeLockTimesOutAndReturnsByAcceptAfterTimeLock) {
  ScriptFixture f;
  f.node.host = f.R;
  EXPECT_EQ(f.ctx.ActivateTransferTx(f.R, f.U, f.lead, nullptr).text(), "activation timeout");
  EXPECT_TRUE(f.node.Logged("ActivateTransferTx failed err=activation timeout"));
  EXPECT_TRUE(f.node.proposals.empty());

  // In U's timeout list: U's node takes it back.
  ledger::testing::AddValidatedRS(f.l, 70, 60);
  f.node.round = 71;
  f.node.host = f.U;
  auto [entry, added] = f.l.GetReceiveList().addTxLead(ledger::recvinfo::RI_TIMEOUT, f.U, f.lead);
  ASSERT_TRUE(entry);
  entry->TxiLead->ConfirmedRound = 34;
  f.ctx.ActivateLocalTransferTxFromRecvList(70);
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].tx->Type, types::TX_ACCEPT_SCRIPT_AFTER_TIMELOCK) << "never a revoke";
  EXPECT_FALSE(f.node.proposals[0].timeoutProof) << "first time: a plain proposal";
  EXPECT_TRUE(f.ctx.revokeHistory.count(types::TxKey{f.U, f.lead->Height}));

  // Still missing from the chain at the next pass: proposed again with the
  // lead's timeout proof.
  f.node.timeoutProofs[{f.U, f.lead->Height}] = ledger::recvinfo::TxTimeoutProof{};
  f.ctx.ActivateLocalTransferTxFromRecvList(70);
  ASSERT_EQ(f.node.proposals.size(), 2u);
  EXPECT_TRUE(f.node.proposals[1].timeoutProof);
}

TEST(Activation, RevokeHistoryLeavesWhenSettledOrStale) {
  TransferFixture f;
  const TxPtr inChain = f.l.GetAccountLatestTx(f.U).value();  // the transfer at U's chain end
  auto notInChain = inChain->Clone();
  notInChain->TimeStamp = 77;
  notInChain->ClearHashCache();
  auto stale = inChain->Clone();
  stale->Round = 1;
  stale->TimeStamp = 78;
  stale->ClearHashCache();
  f.ctx.AddRevokeHistory(f.U, 1, inChain);
  f.ctx.AddRevokeHistory(f.U, 2, notInChain);
  f.ctx.AddRevokeHistory(f.U, 3, stale);
  f.node.timeoutProofs[{f.U, 1}] = ledger::recvinfo::TxTimeoutProof{};

  f.ctx.ClearRevokeHistory(31 + 1);
  EXPECT_FALSE(f.ctx.revokeHistory.count(types::TxKey{f.U, 1})) << "in the chain";
  EXPECT_EQ(f.node.droppedTimeoutProofs, (std::vector<std::pair<Address, TxHeight>>{{f.U, 1}}));
  EXPECT_TRUE(f.ctx.revokeHistory.count(types::TxKey{f.U, 2})) << "recent, not in the chain yet";
  EXPECT_FALSE(f.ctx.revokeHistory.count(types::TxKey{f.U, 3}))
      << "older than the history keeps a follow that never reached the chain";
}

// A VM lead confirmed in the latest validated round waits one more round
// before the proof of the contract's receive information is asked for.
TEST(Activation, VmLeadOfTheLatestValidatedRoundWaitsOneRound) {
  TransferFixture f;
  f.node.host = f.R;
  const Address contract = Addr(13, types::AccountClass_Contract);
  types::VmTxState vtx;
  vtx.RefLink.RefAddr = f.U;
  vtx.RefLink.RefIndex = 4;
  types::TransferInfo t;
  t.Target = f.R;
  t.Amount = Cu(3);
  vtx.Transfers.push_back(t);
  auto [entry, added] = f.l.GetReceiveList().AddVtxLead(f.R, contract, vtx, Addr(12, types::AccountClass_VmEngine), 60);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->VtxiLead);
  const RoundNum confirmed = entry->VtxiLead->ConfirmedRound;
  ASSERT_GT(confirmed, 0u);
  auto proofRequests = [&] {
    return std::count(f.node.requests.begin(), f.node.requests.end(), "RequestContractRecvInfoProof");
  };
  f.ctx.ActivateLocalTransferTxFromRecvList(confirmed);
  EXPECT_EQ(proofRequests(), 0) << "confirmed in the latest validated round";
  ledger::testing::AddValidatedRS(f.l, confirmed + 10, confirmed);
  f.ctx.ActivateLocalTransferTxFromRecvList(confirmed);
  EXPECT_EQ(proofRequests(), 1);
}

// Synthetic accounts are opened by whichever node runs the pass, without a
// host signature; a post to one the ledger does not have yet waits.
TEST(Activation, SyntheticAccountIsOpenedBeforeItsPostsAreTaken) {
  ContextFixture f;
  // An opening is taken in within three rounds of its creation.
  ledger::testing::AddValidatedRS(f.l, 31, 20);
  f.node.round = 32;
  const Address S = Addr(11, types::AccountClass_Synthetic);
  auto open = f.l.CreateTxCreateSynthAccount(30, f.U, S, Cu(60), false, nullptr, 0);
  ASSERT_FALSE(open.err) << open.err.text();
  ASSERT_FALSE(f.Apply(f.U, open.tx, 30));
  auto post = f.l.CreateTxPostDataSynthAccount(31, f.U, S, 1, {5, 6}, Cu(1), false, nullptr, 0);
  ASSERT_FALSE(post.err) << post.err.text();
  ASSERT_FALSE(f.Apply(f.U, post.tx, 31));
  for (const TxPtr& lead : {open.tx, post.tx}) {
    auto [entry, added] = f.l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, f.U, lead);
    ASSERT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = 31;
  }
  f.node.held.clear();  // not held: synthetic accounts need no holder
  f.ctx.ActivateTxFromRecvList(31);
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].owner, S);
  EXPECT_EQ(f.node.proposals[0].tx->Type, types::TX_ACTIVATE_OPEN_SA);
  EXPECT_FALSE(f.node.proposals[0].tx->GetVSignature());
  EXPECT_TRUE(f.node.Logged("activateOpenSynthAccount sender="));
  EXPECT_FALSE(f.node.Logged("activatePostDataToSynthAccount"));
}

TEST(Activation, VmResultGoesToTheCallerOrAStatedTransferTarget) {
  ContextFixture f;
  types::VmTxState s;
  s.RefLink.RefAddr = Addr(30);
  types::TransferInfo t;
  t.Target = Addr(31);
  s.Transfers.push_back(t);
  EXPECT_EQ(f.ctx.ActivateVmeResultTx(f.R, Addr(40), s, 5).text(), "invalid contract call receiver");
  // With access type 1 a blank first target is passed over, not matched.
  s.AccessType = 1;
  s.Transfers.insert(s.Transfers.begin(), types::TransferInfo{});
  EXPECT_EQ(f.ctx.ActivateVmeResultTx(Address{}, Addr(40), s, 5).text(), "invalid contract call receiver");
  EXPECT_TRUE(f.node.proposals.empty());
}

}  // namespace
}  // namespace qc::node::txprocess::context

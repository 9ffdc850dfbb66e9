// The manager's view of a shard ledger on LevelDB: engine and contract
// reads, results recorded into the receive lists, activations, rewards,
// rewinds, block transactions and proofs, and the confirmed contract leads.
#include <gtest/gtest.h>

#include "ledger/push/txpush.h"
#include "node/vmemgr/vmeledger_test.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "node/vmemgr/vmledgerview.h"
#include "types/contractlog/contractlog.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::vmemgr {
namespace {

using testutil::VmLdbLedger;
using testutil::VmlAddr;
using testutil::VmlCu;

// Puts one address of each kind against the same three reads, to show that an existing account of
// the wrong class is refused just as an unknown one is.
TEST(LedgerVmView, EngineAndContractAccountsAreReadFromTheLedger) {
  VmLdbLedger f;
  f.MakeEngine();
  f.Deploy();
  LedgerVmView v(&f.l);
  ASSERT_TRUE(v.AddVmeRecvInfo(f.C, f.C, f.openResult, f.V, 32));
  auto [open, openErr] = f.l.CreateTxActivateOpenContract(33, f.C, f.U, f.createLead, f.openResult);
  ASSERT_FALSE(openErr) << openErr.text();
  // The opening has to be applied before the reads below, which expect the contract to have its
  // code.
  ASSERT_FALSE(f.Apply(f.C, open, 33));

  const Address unknown = VmlAddr(60, types::AccountClass_Contract);
  EXPECT_EQ(v.GetShard(), 0);
  // Nothing has called Validate in this test, so 20 is the round the fixture starts with.
  EXPECT_EQ(v.GetLatestValidatedRound(), 20u);
  for (const Address& a : {f.U, f.V, f.C}) EXPECT_TRUE(v.HasAccount(a));
  EXPECT_FALSE(v.HasAccount(unknown));
  // Round 40 lies past the validated round 20, and the account is still found.
  EXPECT_TRUE(v.HasAccountAtRound(f.U, 40));
  EXPECT_FALSE(v.HasAccountAtRound(unknown, 40));

  struct Case {
    const char* name;
    Address addr;
    bool engine;    // reads of an engine account succeed
    bool contract;  // reads of a contract account succeed
  };
  const Case cases[] = {
      {"the engine", f.V, true, false},
      {"the contract", f.C, false, true},
      {"a user account", f.U, false, false},
      {"an unknown address", unknown, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [type, typeErr] = v.GetVmEngineType(c.addr);
    auto [creator, creatorErr] = v.GetVmEngineCreator(c.addr);
    auto code = v.GetContractCode(c.addr);
    // An Error is true when something failed, so its negation reads as "the read succeeded" and
    // compares directly with the flag.
    EXPECT_EQ(!typeErr, c.engine);
    EXPECT_EQ(!creatorErr, c.engine);
    EXPECT_EQ(code.ok(), c.contract);
    if (c.engine) {
      EXPECT_EQ(type, "EVM");
      EXPECT_EQ(creator, f.U);
    }
    // The check above is an EXPECT and lets the test go on, so ok() is asked again before the
    // result is opened.
    if (c.contract && code.ok()) {
      EXPECT_EQ(code->first, f.V);
      EXPECT_EQ(code->second, "EVM");
    }
  }
}

// Follows one entry through its life: a confirmed lead, the recorded result, the activation that
// follows it, and the rewind of that activation.
TEST(LedgerVmView, ResultIsRecordedOnceAndItsActivationFollowsIt) {
  VmLdbLedger f;
  f.MakeEngine();
  f.Deploy();
  LedgerVmView v(&f.l);
  // The lead is the contract's creation, confirmed in round 32.
  auto [ref, refErr] = v.GetRefTx(f.U, f.createLead->Height, f.C, 40);
  ASSERT_FALSE(refErr) << refErr.text();
  EXPECT_TRUE(types::IsSameTx(ref.get(), f.createLead.get()));
  auto [early, earlyErr] = v.GetRefTx(f.U, f.createLead->Height, f.C, 31);
  EXPECT_TRUE(earlyErr) << "a lead confirmed after the round";
  EXPECT_FALSE(early);
  // Five heights above the creation the sender has no transaction, so the lookup fails for want of
  // a lead and not because of the round.
  auto [none, noneErr] = v.GetRefTx(f.U, f.createLead->Height + 5, f.C, 40);
  EXPECT_TRUE(noneErr);

  // Before any result, no VM lead is waiting.
  f.Validate(40, 20);
  int seen = 0;
  v.EnumConfirmedVmLeads([&](const VmLeadRecvEntry&) { seen++; });
  EXPECT_EQ(seen, 0);

  EXPECT_TRUE(v.AddVmeRecvInfo(f.C, f.C, f.openResult, f.V, 32));
  EXPECT_FALSE(v.AddVmeRecvInfo(f.C, f.C, f.openResult, f.V, 32)) << "the same result again";
  // A copy with a changed RefIndex alone, so the refusal comes from the missing lead and not from
  // the duplicate check, and f.openResult stays as it was.
  auto other = std::make_shared<types::VmTxState>(*f.openResult);
  other->RefLink.RefIndex += 7;  // names no lead
  EXPECT_FALSE(v.AddVmeRecvInfo(f.C, f.C, other, f.V, 32));

  std::vector<VmLeadRecvEntry> leads;
  // The entries are copied out because the callback gets them by reference; their handles stay
  // good until the next walk.
  v.EnumConfirmedVmLeads([&](const VmLeadRecvEntry& e) { leads.push_back(e); });
  ASSERT_EQ(leads.size(), 1u);
  const VmLeadRecvEntry& e = leads[0];
  EXPECT_EQ(e.receiver, f.C);
  EXPECT_EQ(e.vmId, f.V);
  EXPECT_EQ(e.leadType, types::TX_CREATE_CONTRACT);
  ASSERT_TRUE(e.vtx);
  EXPECT_TRUE(e.vtx->Equal(*f.openResult));
  // This field is a snapshot taken by the walk, while GetFollowHeight looks into the receive list.
  // After the push below just the second one can change.
  EXPECT_FALSE(e.followHeight);
  EXPECT_FALSE(v.GetFollowHeight(e));

  // The opening, built and pushed: the entry has its follow, the walk leaves
  // it out; a rewind takes the opening back and reports it cancelled.
  VmCreatedTx act = v.CreateTxActivateOpenContract(41, f.C, f.U, ref, e.vtx);
  ASSERT_FALSE(act.err) << act.err.text();
  ASSERT_TRUE(act.tx);
  EXPECT_EQ(act.tx->Type, types::TX_ACTIVATE_OPEN_CONTRACT);
  // Two steps with opposite senses: Push gives an Error, false on success, and puts the opening on
  // the chain; InsertTxToRecvList gives true once it has recorded the opening as the follow of its
  // lead.
  ASSERT_FALSE(f.Push(f.C, act.tx));
  ASSERT_TRUE(f.l.InsertTxToRecvList(f.C, act.tx));
  // Comparing the optional with a plain height also fails when it is empty, so no separate check
  // is needed.
  EXPECT_EQ(v.GetFollowHeight(e), act.tx->Height);
  seen = 0;
  v.EnumConfirmedVmLeads([&](const VmLeadRecvEntry&) { seen++; });
  EXPECT_EQ(seen, 0);
  ASSERT_FALSE(v.RewindAccountChain(f.C, act.tx->Height));
  // Top is back at the height the opening itself had, which shows that a rewind to a height
  // removes the transaction at that height as well.
  EXPECT_EQ(f.Top(f.C), act.tx->Height);
  EXPECT_FALSE(v.GetFollowHeight(e)) << "the rewind takes the follow out of the entry";
  // Cancelled transactions are kept by owner. The count is asserted first because at() throws for
  // an owner that has none.
  ASSERT_EQ(f.l.canceledSyncTxs.count(f.C), 1u);
  EXPECT_EQ(f.l.canceledSyncTxs.at(f.C).size(), 1u);
}

// Unlike the rewind above, this test leaves the chain alone and removes just the follow from the
// entry.
TEST(LedgerVmView, ClearingAFollowMakesTheEntryActivatableAgain) {
  VmLdbLedger f;
  f.MakeEngine();
  f.Deploy();
  f.Validate(40, 20);
  LedgerVmView v(&f.l);
  ASSERT_TRUE(v.AddVmeRecvInfo(f.C, f.C, f.openResult, f.V, 32));
  std::vector<VmLeadRecvEntry> leads;
  v.EnumConfirmedVmLeads([&](const VmLeadRecvEntry& e) { leads.push_back(e); });
  ASSERT_EQ(leads.size(), 1u);
  auto [ref, refErr] = v.GetRefTx(f.U, f.createLead->Height, f.C, 40);
  ASSERT_FALSE(refErr);
  VmCreatedTx act = v.CreateTxActivateOpenContract(41, f.C, f.U, ref, leads[0].vtx);
  ASSERT_FALSE(act.err) << act.err.text();
  // The opening is pushed and its follow recorded; clearing the follow frees
  // the entry for the next walk.
  ASSERT_FALSE(f.Push(f.C, act.tx));
  ASSERT_TRUE(f.l.InsertTxToRecvList(f.C, act.tx));
  EXPECT_EQ(v.GetFollowHeight(leads[0]), act.tx->Height);
  // No walk may run between the one that gave leads[0] and this call, or the handle would be stale
  // and nothing would be cleared.
  v.ClearFollow(leads[0]);
  EXPECT_FALSE(v.GetFollowHeight(leads[0]));
  int seen = 0;
  // The entry is offered again under a new handle, and this walk makes leads[0] stale.
  v.EnumConfirmedVmLeads([&](const VmLeadRecvEntry&) { seen++; });
  EXPECT_EQ(seen, 1);
  // A handle of an older walk names nothing any more.
  v.ClearFollow(leads[0]);
  EXPECT_FALSE(v.GetFollowHeight(leads[0]));
}

// Checks the round bound first, then that a follow hides a lead, then that a later call is offered
// in its turn.
TEST(LedgerVmView, ContractLeadsAreTheConfirmedOnesWithoutFollow) {
  VmLdbLedger f;
  f.MakeEngine();
  f.Deploy();
  LedgerVmView v(&f.l);
  struct Case {
    RoundNum confirmed;
    size_t leads;
  };
  // The creation was confirmed in round 32.
  for (const Case& c : {Case{31, 0}, Case{32, 1}, Case{50, 1}}) {
    std::vector<ContractLeadEntry> got = v.GetActivatableContractLeads(c.confirmed);
    // Asserted, not just expected, since got[0] is read below.
    ASSERT_EQ(got.size(), c.leads) << "round " << c.confirmed;
    if (c.leads) {
      // The sender is the user who created the contract, not the contract that receives the lead.
      EXPECT_EQ(got[0].sender, f.U);
      EXPECT_TRUE(types::IsSameTx(got[0].tx.get(), f.createLead.get()));
    }
  }
  ASSERT_TRUE(v.AddVmeRecvInfo(f.C, f.C, f.openResult, f.V, 32));
  auto [open, err] = f.l.CreateTxActivateOpenContract(33, f.C, f.U, f.createLead, f.openResult);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(f.Apply(f.C, open, 33));
  // Applying the opening puts it on the chain; its link to the creation is recorded here, and that
  // link is what takes the creation off the list.
  ASSERT_TRUE(f.l.InsertTxToRecvList(f.C, open));
  EXPECT_TRUE(v.GetActivatableContractLeads(50).empty()) << "the opening follows the creation";
  // A call, confirmed in round 35, is the contract's next lead.
  types::TxPtr call = f.Call(35);
  ASSERT_TRUE(call);
  // Asked with exactly the round that confirmed the call. A size of one also shows that the
  // creation, already followed, does not come back.
  std::vector<ContractLeadEntry> got = v.GetActivatableContractLeads(35);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tx->Type, types::TX_CALL_CONTRACT);
}

// Refused blocks come before the good one, so the last creation also shows that a refusal leaves
// nothing behind that would block height 1.
TEST(LedgerVmView, BlockTransactionsAndTheirProofs) {
  VmLdbLedger f;
  f.MakeEngine();
  LedgerVmView v(&f.l);
  types::VmEngineBlock block;
  block.Height = 1;
  block.VmRound = 32;
  block.Rewards = {{f.U, 1}};
  types::VmEngineBlock skipped = block;
  // The engine has no block yet, so height 1 is next and 3 would leave a gap.
  skipped.Height = 3;
  VmCreatedTx bad = v.CreateTxVmEngineBlock(32, f.V, skipped);
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.tx) << "a refused block gives no transaction";
  // The block is the one accepted below for f.V, so the account is the sole reason for the
  // refusal.
  EXPECT_TRUE(v.CreateTxVmEngineBlock(32, f.U, block).err) << "not an engine account";
  VmCreatedTx good = v.CreateTxVmEngineBlock(32, f.V, block);
  ASSERT_FALSE(good.err) << good.err.text();
  ASSERT_TRUE(good.tx);
  EXPECT_EQ(good.tx->Type, types::TX_VME_BLOCK);

  // Only the validated state of exactly the round has an account hash here.
  f.Validate(40, 20);
  struct Case {
    RoundNum round;
    bool known;
  };
  // 20 and 40 are the two rounds given to Validate. Round 30 lies between them and 41 just above,
  // so neither may fall back to a neighbour.
  for (const Case& c : {Case{20, true}, Case{40, true}, Case{30, false}, Case{41, false}}) {
    std::optional<types::Digest> h = v.GetValidatedAccountHash(c.round);
    EXPECT_EQ(h.has_value(), c.known) << "round " << c.round;
    if (h) {
      // The fixture derives each hash from its round number, so a hash taken from the other
      // validated state would not match.
      EXPECT_EQ(*h, ledger::testing::Dig(static_cast<uint8_t>(c.round)));
    }
  }
  // Address 61 was never made into an engine, so there is no account to prove anything about.
  EXPECT_FALSE(v.GenerateTxShardProof(VmlAddr(61, types::AccountClass_VmEngine), 1, 1, 40).ok());
}

// One contract and two receivers give two payments. The same call is then repeated to show that
// the second run is refused before it pays.
TEST(LedgerVmView, RewardsOfABlockArePaidOnceByEachContract) {
  VmLdbLedger f;
  f.MakeEngine();
  f.Deploy();
  LedgerVmView v(&f.l);
  ASSERT_TRUE(v.AddVmeRecvInfo(f.C, f.C, f.openResult, f.V, 32));
  auto [open, err] = f.l.CreateTxActivateOpenContract(33, f.C, f.U, f.createLead, f.openResult);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(f.Apply(f.C, open, 33));
  // The contract is listed under its engine; U and R stake for the engine.
  ASSERT_FALSE(f.l.storage.contractAddressStorage.Write(f.V, f.C));
  // Both accounts get the same stake of 5, so the two differ just in the reward figures 1 and 2
  // passed below.
  for (const Address& a : {f.U, f.R})
    f.world.shards[0]->lockStakes[a].push_back(ledger::store::LockStakeInfo{1, {{f.V, VmlCu(5)}}, 0});

  std::vector<types::TxPtr> paid;
  // Applies each reward before it returns, so the next one is built on a chain that already holds
  // it. An error from either step goes back to CalculateVmeReward.
  auto pay = [&](const Address& contract, const Address& target, const types::Currency& amount) -> Error {
    VmCreatedTx r = v.CreateTxContractTransferReward(40, contract, target, amount, 1);
    if (r.err) return r.err;
    if (Error e = f.Apply(contract, r.tx, 40)) return e;
    // Reached after a successful apply, so paid lists what is really on the chain.
    paid.push_back(r.tx);
    return {};
  };
  ASSERT_FALSE(v.CalculateVmeReward(f.V, 1, {{f.U, 1}, {f.R, 2}}, pay));
  ASSERT_EQ(paid.size(), 2u);
  for (const types::TxPtr& p : paid) EXPECT_EQ(p->Type, types::TX_CONTRACT_TRANSFER_REWARD);
  EXPECT_EQ(v.CalculateVmeReward(f.V, 1, {{f.U, 1}, {f.R, 2}}, pay).text(), "already rewarded ref height");
  // The count has not moved: pay was not called again by the refused run.
  EXPECT_EQ(paid.size(), 2u);
  // A rewind of the first reward takes both back.
  const types::TxHeight first = paid[0]->Height;
  ASSERT_FALSE(v.RewindAccountChain(f.C, first));
  EXPECT_EQ(f.Top(f.C), first);
}

TEST(LedgerVmView, PreviewOfTheSameCallIsFoundAndComparedWithTheResult) {
  VmLdbLedger f;
  // An ASSERT that fails inside the helper just leaves the helper; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(f.PrepareCalledContract());
  LedgerVmView v(&f.l);
  EXPECT_FALSE(v.FindPreviewProof(f.C, *f.callResult)) << "no preview yet";
  // The preview is handed straight to the ledger, filed under the contract that was called.
  f.l.processPreviewVtxForContract(f.C, f.callResult);
  struct Case {
    const char* name;
    std::shared_ptr<types::VmTxState> result;
    bool equal;
  };
  // Only the state hash differs. The copy still refers to the same call, so the preview is found
  // and the comparison gives false, not an empty result.
  auto other = std::make_shared<types::VmTxState>(*f.callResult);
  other->VMStateHash = ledger::testing::Dig(77);
  const Case cases[] = {
      {"the previewed result", f.callResult, true},
      {"another result of the same call", other, false},
  };
  for (const Case& c : cases) {
    std::optional<std::pair<bool, types::MerkleProof>> got = v.FindPreviewProof(f.C, *c.result);
    // Asserted because got is opened on the next line.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, c.equal) << c.name;
  }
  EXPECT_FALSE(v.FindPreviewProof(f.U, *f.callResult)) << "the caller has no preview of its own";
}

// A manager over the view: a block of the engine carrying the call's result,
// received from a runner.
struct vmlvManagerFixture {
  // Wires the fakes before the manager is made, since it gets their addresses. The view and the
  // hook below point into this object, so a fixture must not be copied or moved.
  vmlvManagerFixture() {
    types::contractlog::EnableLog = false;
    f.PrepareCalledContract();
    node.ledger = &view;
    node.world = &world;
    node.round = 37;
    node.host = VmlAddr(90, types::AccountClass_User);
    // The public half of the key that blockMessage signs with, so that the signer's signature can
    // be checked.
    node.pubKeys[signer] = signerKey.pk;
    // Pushes, records the follow, and only then may refuse. A refusal therefore leaves both the
    // chain and the receive list changed, which is the state the manager has to undo.
    node.pushInto = [this](const Address& owner, const types::TxPtr& tx) -> Error {
      if (Error err = f.l.PushAccountTx(owner, tx).second) return err;
      if (!f.l.InsertTxToRecvList(owner, tx)) return Error::Text("not recorded");
      if (refuseAfterRecording) return Error::Text("refused after recording");
      return {};
    };
    mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, nullptr);
  }
  // Builds the message as a runner would send it, with a single result for the called contract.
  // The height is the caller's to choose; a fresh engine takes 1.
  types::Bytes blockMessage(types::BlockHeight h) {
    msgPropagateVmeBlockWithVtx m;
    m.vmId = f.V;
    m.block = std::make_shared<types::VmEngineBlock>();
    m.block->Height = h;
    // The root is the hash of the one result carried. It must be set before the block is written
    // for signing.
    m.block->RootHash = *f.callResult->CalculateHash();
    auto rec = std::make_shared<types::VtxRec>();
    rec->Vtx = std::make_shared<types::VmTxState>(*f.callResult);
    m.vtxList.Map[f.C] = {rec};
    m.signer = signer;
    types::Buffer w;
    // The signature covers the block alone, not the whole message, so the block is written to a
    // buffer of its own first.
    EXPECT_FALSE(m.block->Write(w));
    m.sign = *types::SignByValidationKey(&signerKey.sk, w.View());
    types::Buffer out;
    // The full message is written last because it carries the signature.
    EXPECT_FALSE(m.Write(out));
    return out.Take();
  }

  int proposedActivations() const {
    int k = 0;
    // Each match adds one, as the bool converts to 1; other owners and other transaction types add
    // nothing.
    for (const auto& [owner, tx] : node.proposed) k += owner == f.C && tx->Type == types::TX_ACTIVATE_CALL_CONTRACT;
    return k;
  }

  // The order of these members matters: view takes the address of f.l, and mgr comes after
  // everything it was given a pointer to, so it is destroyed before them.
  VmLdbLedger f;
  LedgerVmView view{&f.l};
  testutil::FakeNode node;
  testutil::FakeWorld world;
  testutil::FakeChannel channel;
  int tag = 1;
  std::unique_ptr<VmEngineManager> mgr;
  const Address signer = VmlAddr(91, types::AccountClass_User);
  const types::VKeyPair signerKey = *types::GenerateValidationKey(nullptr);
  // Read at every push through the captured fixture, so a test may set it after construction.
  bool refuseAfterRecording = false;
};

// Runs the same block through two separate fixtures, one whose push succeeds and one whose push
// fails late, and compares what is left in chain, receive list and proposals.
TEST(LedgerVmView, ActivationRefusedAfterItsFollowWasRecordedIsTakenBack) {
  vmlvManagerFixture m;
  ASSERT_FALSE(m.mgr->onReceivePropagateVmeBlockWithVtx(m.blockMessage(1)));
  // Nothing runs the engine here: the block's results are the point.
  ASSERT_EQ(m.mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(m.f.CountTxs(m.f.C, types::TX_ACTIVATE_CALL_CONTRACT), 1);
  EXPECT_EQ(m.proposedActivations(), 1);

  // The same block at a node whose push records the activation as the
  // entry's follow and then refuses it: the manager takes the activation
  // back out of the chain and frees the entry.
  vmlvManagerFixture n;
  n.refuseAfterRecording = true;
  // The refused push does not make the message itself fail: receiving it still reports no error.
  ASSERT_FALSE(n.mgr->onReceivePropagateVmeBlockWithVtx(n.blockMessage(1)));
  ASSERT_TRUE(n.f.RecordedResultOf(n.f.callLead)) << "the result is in the receive list";
  EXPECT_EQ(n.f.CountTxs(n.f.C, types::TX_ACTIVATE_CALL_CONTRACT), 0);
  // The activation was really on the chain and then rewound; had it never been pushed, nothing
  // would be listed as cancelled.
  ASSERT_EQ(n.f.l.canceledSyncTxs.count(n.f.C), 1u);
  EXPECT_EQ(n.f.l.canceledSyncTxs.at(n.f.C).size(), 1u);
  EXPECT_EQ(n.proposedActivations(), 0);
  int waiting = 0;
  // The walk skips entries that have a follow, so finding this one proves that the recorded follow
  // was cleared.
  n.view.EnumConfirmedVmLeads([&](const VmLeadRecvEntry& e) { waiting += e.receiver == n.f.C; });
  EXPECT_EQ(waiting, 1) << "the entry waits for its activation again";
}

}  // namespace
}  // namespace qc::node::vmemgr

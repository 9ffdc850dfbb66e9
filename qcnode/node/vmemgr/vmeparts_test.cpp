// The manager's handling of blocks, results, notices, rewards and previews
// over a scripted node, ledger and world.
#include <gtest/gtest.h>

#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "types/assets/merkle.h"
#include "types/contractlog/contractlog.h"

namespace qc::node::vmemgr {
namespace {

using testutil::FakeAccountInfo;
using testutil::FakeChannel;
using testutil::FakeEngine;
using testutil::FakeLedger;
using testutil::FakeNode;
using testutil::FakeWorld;

// The fill has to come first, since it covers the whole array before bytes 0 and 23 are set. With
// the default fill, vpAddr(0x20, AccountClass_Contract) is 0x20, then 0x11 up to byte 22, then the
// class. Equal arguments give equal addresses, so a test can rebuild an address instead of keeping
// it. The first byte also steers the home shard: with eight shards 0x05 and 0x0D both land in
// shard 5, as 13 mod 8 is 5.
Address vpAddr(uint8_t first, uint8_t cls, uint8_t fill = 0x11) {
  Address a{};
  a.fill(fill);
  a[0] = first;
  a[23] = cls;
  return a;
}

const Address vpEngine = vpAddr(0x10, types::AccountClass_VmEngine);  // home shard 0
const Address vpContract = vpAddr(0x20, types::AccountClass_Contract);
const Address vpCaller = vpAddr(0x30, types::AccountClass_User);
const Address vpSigner = vpAddr(0x40, types::AccountClass_User);
const Address vpReceiverA = vpAddr(0x50, types::AccountClass_User);
const Address vpReceiverB = vpAddr(0x60, types::AccountClass_User);

// The reference names a transaction by caller and index. The fake ledger looks it up in refTxs
// under the same pair, and SetUp fills in indexes 1 and 2 of vpCaller. A state with another index,
// such as 9, refers to nothing unless its test adds the entry.
std::shared_ptr<types::VmTxState> vpState(const Address& caller, types::TxHeight refIndex, types::TxHeight height) {
  auto s = std::make_shared<types::VmTxState>();
  s->RefLink.RefAddr = caller;
  s->RefLink.RefIndex = refIndex;
  s->Height = height;
  return s;
}

// Keeps the block, which holds just the root and the rewards, together with the records that
// travel beside it. A test can change the list afterwards without touching the block or its root.
struct vpBlock {
  types::VmEngineBlock block;
  vmengine::VtxRecList list;
};

// A block whose root covers the given states, each with its proof.
vpBlock vpMakeBlock(types::BlockHeight height, const std::vector<std::pair<Address, std::shared_ptr<types::VmTxState>>>& states,
                    std::vector<types::VmReward> rewards = {}) {
  // Leaves are in the order of the states, so index i in the loop below fetches the proof of the
  // same state i. Sorting or dropping duplicates here would attach proofs to the wrong records.
  std::vector<types::Digest> leaves;
  for (const auto& [a, s] : states) leaves.push_back(*s->CalculateHash());
  auto tree = types::MerkleTree::BuildMerkleTreeFromDigestArray(leaves);
  vpBlock b;
  b.block.Height = height;
  b.block.RootHash = *tree->GetRootHash();
  b.block.Rewards = std::move(rewards);
  for (size_t i = 0; i < states.size(); ++i) {
    auto rec = std::make_shared<types::VtxRec>();
    rec->Vtx = states[i].second;
    // A block of one state carries no proof: Proof stays null, and the signer cases rely on such a
    // block being kept. States of the same account are appended to one list, in the order given.
    if (states.size() > 1)
      rec->Proof = std::make_shared<types::MerkleProof>(tree->GenerateProof(nullptr, static_cast<int>(i)));
    b.list.Map[states[i].first].push_back(rec);
  }
  return b;
}

// The signature covers the serialized block alone, not the record list or vmId. A test can
// therefore add records to the list and still send a valid signature, which leaves the root check
// to catch them. The key is not matched to the signer here, so passing another key yields a
// message with a bad signature.
types::Bytes vpBlockMsg(const vpBlock& b, const Address& signer, const types::VSecretKey& sk,
                        const Address& vmId = vpEngine) {
  msgPropagateVmeBlockWithVtx m;
  m.vmId = vmId;
  m.block = std::make_shared<types::VmEngineBlock>(b.block);
  m.vtxList = b.list;
  m.signer = signer;
  types::Buffer bb;
  // An Error tests as true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around writes
  // and handlers mean success throughout these tests.
  EXPECT_FALSE(b.block.Write(bb));
  m.sign = *types::SignByValidationKey(&sk, bb.View());
  types::Buffer out;
  EXPECT_FALSE(m.Write(out));
  return out.Take();
}

// Tests tell calls to the same contract apart by height: it selects the entry in the world's
// proven set, and the revoke cases need calls of heights 3 and 4 to have different link hashes.
types::TxPtr vpCallTx(const Address& target, types::TxHeight height) {
  auto tx = std::make_shared<types::TxCallContract>();
  tx->Type = types::TX_CALL_CONTRACT;
  tx->Target = target;
  tx->Height = height;
  return tx;
}

// Puts a fresh manager over fakes for each test. The node points to the ledger and world members,
// so a test changes what the manager sees by editing those members directly, also between two
// calls.
class VmePartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::contractlog::EnableLog = false;
    keys = *types::GenerateValidationKey(nullptr);
    // This is the one public key the node knows. A block signed with keys.sk in the name of
    // vpSigner verifies, while a lookup for vpCaller finds no key.
    node.pubKeys[vpSigner] = keys.pk;
    node.ledger = &ledger;
    node.world = &world;
    node.host = vpAddr(0x70, types::AccountClass_User);
    ledger.shard = 0;
    // Being in this set makes an account local. The signer and the node's host are left out, and
    // tests name further addresses when they need accounts the ledger does not hold.
    ledger.accounts = {vpEngine, vpContract, vpCaller, vpReceiverA, vpReceiverB};
    ledger.engines[vpEngine] = VmIdInfo{vpEngine, "EVM", vpSigner};
    ledger.contracts[vpContract] = {vpEngine, "EVM"};
    ledger.refTxs[{vpCaller, 1}] = vpCallTx(vpContract, 1);
    ledger.refTxs[{vpCaller, 2}] = vpCallTx(vpContract, 2);
    // Both shards are known up to round 200. A proof with check round 100 or 150 can be judged at
    // once, while one of 210 has to wait until the test raises the value.
    world.known[0] = 200;
    world.known[1] = 200;
    mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, nullptr);
    // The factory is registered globally and its lambda captures this fixture. TearDown has to
    // clear it, or a later engine creation would write to the journal of a destroyed test.
    vmengine::RegisterVmEngineFactory(
        [this](const vmengine::VmEngineMakeArgs& args) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
      auto e = std::make_unique<FakeEngine>(args, &journal);
      return std::unique_ptr<vmengine::IVmEngine>(std::move(e));
    });
  }
  void TearDown() override { vmengine::RegisterVmEngineFactory(nullptr); }

  // The engine id and its configuration are set before PrepareVmEngine, which needs both to start
  // the engine. Clearing the journal last lets tests compare it with exact lists, free of entries
  // from the start. A failed ASSERT leaves this helper but not the calling test.
  void runEngine() {
    mgr->SetLocalVmEngine(vpEngine);
    mgr->SetVmeConfig(vpEngine, VmeConfig{false, "EVM", vpSigner});
    ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
    ASSERT_TRUE(mgr->HasVmEngine());
    journal.clear();
  }
  // Both states belong to vpContract, at heights 1 and 2, and refer to the two calls registered in
  // SetUp. With two leaves the records carry proofs, and the single reward of 3 goes to
  // vpReceiverA. Equal heights give equal blocks, so a second call can stand for a copy.
  vpBlock twoAccountBlock(types::BlockHeight h) {
    return vpMakeBlock(h, {{vpContract, vpState(vpCaller, 1, 1)}, {vpContract, vpState(vpCaller, 2, 2)}},
                       {{vpReceiverA, 3}});
  }

  types::VKeyPair keys;
  FakeNode node;
  FakeLedger ledger;
  FakeWorld world;
  FakeChannel channel;
  int tag = 1;
  std::unique_ptr<VmEngineManager> mgr;
  // Written by the fake engine through a pointer. In the expected txlist entries the number is the
  // check round times 1000 plus the count of transactions: round 100 with one gives 100001, round
  // 90 with two gives 90002.
  std::vector<std::string> journal;
};

// The first arrival moves the height to done and runs its results, notices, activations and
// reward. Later arrivals find the height there and may add to pending, but must not repeat those
// effects, or accounts would be credited twice.
TEST_F(VmePartsTest, RepeatedBlockActivatesOnce) {
  ledger.rewardShares[vpContract] = 5;
  const vpBlock b = twoAccountBlock(7);
  const types::Bytes msg = vpBlockMsg(b, vpSigner, keys.sk);
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(msg));
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(msg));
  EXPECT_EQ(ledger.recorded.size(), 2u);  // both results, once each
  EXPECT_EQ(node.notified.size(), 2u);
  EXPECT_EQ(ledger.activations.size(), 2u);
  EXPECT_EQ(ledger.rewardTxCount, 1);
  ASSERT_EQ(mgr->VmeResults().done.size(), 1u);
  // The copy waits in pending, where only the block-proof check looks at it.
  ASSERT_EQ(mgr->VmeResults().pending.size(), 1u);
  EXPECT_EQ(mgr->VmeResults().pending[0]->results.size(), 1u);
  // The holder proposed the block transaction on each arrival.
  EXPECT_EQ(ledger.blockTxs.size(), 2u);
  // A third copy merges into the pending result: one record per height.
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(msg));
  // The pending result already holds the records of heights 1 and 2. Merging the same two again
  // must leave two, not four, so records are matched rather than appended.
  EXPECT_EQ(mgr->VmeResults().pending[0]->results[0]->vtxList.Map.at(vpContract).size(), 2u);
  EXPECT_EQ(ledger.recorded.size(), 2u);
}

// A state for an account missing from the ledger is normally skipped. The exception is one that
// refers to the fee transaction of a contract creation, because that state opens the account.
TEST_F(VmePartsTest, ResultsReachOnlyLocalAccountsAndContractOpeningsActivateByTheirCreation) {
  const Address fresh = vpAddr(0x21, types::AccountClass_Contract);    // not in the ledger yet
  const Address foreign = vpAddr(0x23, types::AccountClass_Contract);  // not in the ledger
  auto createFee = std::make_shared<types::TxCreateContract>();
  createFee->Type = types::TX_CREATE_CONTRACT_FEE;
  ledger.refTxs[{vpCaller, 7}] = createFee;
  // A VM lead of another kind waits in the receive list and is never activated here.
  VmLeadRecvEntry leadVtx;
  leadVtx.receiver = vpReceiverB;
  leadVtx.vmId = vpEngine;
  leadVtx.leadType = types::TX_LEAD_VTX;
  leadVtx.vtx = vpState(vpCaller, 2, 5);
  leadVtx.id = 999;
  ledger.leads.push_back(leadVtx);
  // Both accounts are unknown to the ledger. The first state refers to index 7, the creation fee,
  // and is activated as an opening. The second refers to index 1, a plain call, and is dropped.
  // That leaves one record and one activation.
  const vpBlock b = vpMakeBlock(2, {{fresh, vpState(vpCaller, 7, 0)}, {foreign, vpState(vpCaller, 1, 3)}});
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(vpBlockMsg(b, vpSigner, keys.sk)));
  ASSERT_EQ(ledger.recorded.size(), 1u);
  EXPECT_EQ(ledger.recorded.begin()->first, fresh);
  ASSERT_EQ(ledger.activations.size(), 1u);
  EXPECT_EQ(ledger.activations[0], std::make_pair(fresh, types::TxType{types::TX_ACTIVATE_OPEN_CONTRACT}));
}

// The block is handled in round 100. One round later nothing is asked; from round 102 on the proof
// is requested. The done entry survives round 110, ten rounds on, and goes at 111. The pending
// copy outlives it, which is why the proof is still asked for in that last step.
TEST_F(VmePartsTest, ProofAskedFromTheSecondRoundAndDoneLeavesAfterTenRounds) {
  node.round = 100;
  const types::Bytes msg = vpBlockMsg(twoAccountBlock(3), vpSigner, keys.sk);
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(msg));
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(msg));  // a copy stays pending
  struct {
    RoundNum round;
    bool asked;
    bool doneKept;
  } steps[] = {{101, false, true}, {102, true, true}, {110, true, true}, {111, true, false}};
  for (const auto& s : steps) {
    // Requests pile up in the fake node, so they are cleared before each step; otherwise the one
    // from round 102 would satisfy the later checks. The node's round is moved together with the
    // notification, so both agree on the current round.
    node.blockProofAsks.clear();
    node.round = s.round;
    mgr->OnChangeRound(s.round);
    EXPECT_EQ(!node.blockProofAsks.empty(), s.asked) << "round " << s.round;
    EXPECT_EQ(!mgr->VmeResults().done.empty(), s.doneKept) << "round " << s.round;
  }
}

// For an EVM engine the signer must be a runner with a matching key. For PREVM the creator
// recorded in the ledger is what counts: vpSigner passes without being a runner, and a stranger is
// refused although it is a runner with a valid signature.
TEST_F(VmePartsTest, SignerChecksDecideWhetherABlockIsKept) {
  types::VKeyPair other = *types::GenerateValidationKey(nullptr);
  const Address stranger = vpAddr(0x41, types::AccountClass_User);
  struct Case {
    const char* name;
    std::string sysType;
    Address signer;
    const types::VSecretKey* sk;
    bool runner;
    // Number of key lookups that expire before one is answered. After three expiries the fourth
    // lookup still succeeds and the block is kept; with four the manager has given up and the
    // block is dropped.
    int expiries;
    bool kept;
    const char* handlerError;
  };
  const Case cases[] = {
      {"good EVM block", "EVM", vpSigner, &keys.sk, true, 0, true, ""},
      {"bad signature", "EVM", vpSigner, &other.sk, true, 0, false, "failed to verify the signature"},
      {"signer without key", "EVM", vpAddr(0x42, types::AccountClass_User), &other.sk, true, 0, false, ""},
      {"signer not a runner", "EVM", vpSigner, &keys.sk, false, 0, false, ""},
      {"PREVM by its creator", "PREVM", vpSigner, &keys.sk, false, 0, true, ""},
      {"PREVM by another signer", "PREVM", stranger, &other.sk, true, 0, false, ""},
      {"key lookup expires three times", "EVM", vpSigner, &keys.sk, true, 3, true, ""},
      {"key lookup expires four times", "EVM", vpSigner, &keys.sk, true, 4, false, ""},
  };
  for (const auto& c : cases) {
    // A new node and manager per case keep results and handler errors from leaking into the next
    // one. The ledger is shared, so its engine entry is overwritten each time and the outcome is
    // read from the manager's own lists, not from ledger.recorded.
    FakeNode n;
    n.pubKeys[vpSigner] = keys.pk;
    n.pubKeys[stranger] = other.pk;
    n.ledger = &ledger;
    n.world = &world;
    n.allRunners = false;
    if (c.runner) n.runners.insert(c.signer);
    n.expireKeyLookups = c.expiries;
    ledger.engines[vpEngine] = VmIdInfo{vpEngine, c.sysType, vpSigner};
    auto m = VmEngineManager::InitVmEngineManager(&n, &tag, &channel, nullptr);
    const vpBlock b = vpMakeBlock(5, {{vpContract, vpState(vpCaller, 1, 1)}});
    // The handler reports success even when the block is then refused. The signature is judged in
    // a later step, whose failure shows up in the node's handler errors, and several refusals
    // leave no error at all.
    ASSERT_FALSE(m->onReceivePropagateVmeBlockWithVtx(vpBlockMsg(b, c.signer, *c.sk))) << c.name;
    const bool kept = !m->VmeResults().done.empty() || !m->VmeResults().pending.empty();
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(n.handlerErrors.empty() ? std::string() : n.handlerErrors[0], c.handlerError) << c.name;
  }
}

// A message without a block still serializes and decodes, so the handler itself has to refuse it.
// Bytes that do not decode fail before that.
TEST_F(VmePartsTest, BlockWithoutBlockAndRecordsOffTheRootAreRefused) {
  msgPropagateVmeBlockWithVtx m;
  types::Buffer out;
  ASSERT_FALSE(m.Write(out));
  EXPECT_EQ(mgr->onReceivePropagateVmeBlockWithVtx(out.Take()).text(), "invalid vme block");
  EXPECT_TRUE(mgr->onReceivePropagateVmeBlockWithVtx(types::Bytes{1, 2, 3}));

  // A record whose state is not under the root is dropped before storing.
  vpBlock b = vpMakeBlock(4, {{vpContract, vpState(vpCaller, 1, 1)}, {vpContract, vpState(vpCaller, 2, 2)}});
  auto forged = std::make_shared<types::VtxRec>();
  forged->Vtx = vpState(vpCaller, 9, 9);
  // The proof is genuine but belongs to the state of height 1, so the forged state's digest does
  // not lead to the root. vpReceiverB is a local account, so the record is not left out merely for
  // being foreign. The two honest records of the same message must still be stored.
  forged->Proof = b.list.Map[vpContract][0]->Proof;
  b.list.Map[vpReceiverB].push_back(forged);
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(vpBlockMsg(b, vpSigner, keys.sk)));
  for (const auto& [who, h] : ledger.recorded) EXPECT_NE(who, vpReceiverB);
  EXPECT_EQ(ledger.recorded.size(), 2u);
}

// During a sync each block is put off as a callback until the cap is reached. Five more are
// dropped without an error, so the sender sees no difference. Nothing enters pending meanwhile.
TEST_F(VmePartsTest, BlocksWhileSyncingWaitForTheSyncAndTheirNumberIsCapped) {
  node.inSync = true;
  const types::Bytes msg = vpBlockMsg(twoAccountBlock(2), vpSigner, keys.sk);
  for (size_t i = 0; i < VmeMaxSyncReplays + 5; ++i) ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(msg));
  EXPECT_EQ(node.syncCallbacks.size(), VmeMaxSyncReplays);
  EXPECT_TRUE(mgr->VmeResults().pending.empty());
  node.inSync = false;
  // The callback is copied out before it runs, and the sync flag is lowered first so that the
  // replay handles the block instead of waiting again. One replay moves one block to done and
  // frees one place under the cap.
  auto first = node.syncCallbacks.front();
  first();
  EXPECT_EQ(mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(mgr->PendingSyncReplays(), VmeMaxSyncReplays - 1);
}

// Holds no real proof data. The fake world accepts it if its proven set has the shard, the owner
// and the transaction's height, and CheckRound decides whether it is judged now or has to wait for
// known[shard].
ledger::store::TxListWithShardProof vpProof(const Address& owner, types::TxPtr tx, RoundNum checkRound) {
  ledger::store::TxListWithShardProof p;
  p.Addr = owner;
  p.Txs.push_back(std::move(tx));
  p.CheckRound = checkRound;
  return p;
}

// Proofs of a pair are handled in order, and a wrong transaction type ends the handling with an
// error. Work done before that point stands: the first proof has already queued its sync callback.
// The order of the two proofs therefore matters to this test.
TEST_F(VmePartsTest, BlockProofNoticeStopsAtAProofOfAnotherKind) {
  node.inSync = true;  // a processed proof then waits for the sync: visible
  auto blockTx = std::make_shared<types::TxVmEngineBlock>();
  blockTx->Type = types::TX_VME_BLOCK;
  blockTx->Height = 4;
  world.proven.insert({1, vpEngine, 4});
  msgNotifyVmEngineBlockProof m;
  m.shard = 1;
  vmeBlockProofPair pair;
  pair.vmId = vpEngine;
  pair.proofs.push_back(std::make_shared<ledger::store::TxListWithShardProof>(vpProof(vpEngine, blockTx, 150)));
  pair.proofs.push_back(
      std::make_shared<ledger::store::TxListWithShardProof>(vpProof(vpEngine, vpCallTx(vpContract, 5), 150)));
  m.data.push_back(pair);
  types::Buffer out;
  ASSERT_FALSE(m.Write(out));
  Error err = mgr->onReceiveNotifyVmEngineBlockProof(out.Take());
  EXPECT_EQ(ErrCode(err), util::cerrors::E_InvalidTxType);
  EXPECT_EQ(node.syncCallbacks.size(), 1u);  // the first proof was processed

  // A proof newer than the world's view waits for that shard's round state.
  msgNotifyVmEngineBlockProof later;
  later.shard = 1;
  vmeBlockProofPair p2;
  p2.vmId = vpEngine;
  p2.proofs.push_back(std::make_shared<ledger::store::TxListWithShardProof>(vpProof(vpEngine, blockTx, 210)));
  later.data.push_back(p2);
  types::Buffer out2;
  ASSERT_FALSE(later.Write(out2));
  ASSERT_FALSE(mgr->onReceiveNotifyVmEngineBlockProof(out2.Take()));
  EXPECT_EQ(node.syncCallbacks.size(), 1u);
  // Raising the known round does nothing by itself; ProcessPendingProofs has to be called for the
  // shard before the waiting proof of round 210 is taken up and adds the second callback.
  world.known[1] = 210;
  mgr->ProcessPendingProofs(1);
  EXPECT_EQ(node.syncCallbacks.size(), 2u);
}

// A revoke names its target by link hash, cut to the size of the RefLink field. The copy length
// comes from the destination, so the hash must be at least that long.
types::TxPtr vpRevoke(const types::TxPtr& ref, types::TxHeight height) {
  auto tx = std::make_shared<types::TxRevoke>();
  tx->Type = types::TX_REVOKE;
  tx->Height = height;
  auto link = *types::CalculateLinkHash(ref.get());
  std::copy_n(link.begin(), tx->RefLink.RefLink.size(), tx->RefLink.RefLink.begin());
  return tx;
}

TEST_F(VmePartsTest, ExecutionAndRevokeNoticesAreCheckedBeforeTheyReachTheEngine) {
  runEngine();
  const types::TxPtr call = vpCallTx(vpContract, 3);
  const types::TxPtr otherCall = vpCallTx(vpContract, 4);
  // With withProof false the proof pointer stays null and the other arguments have no effect. The
  // transactions are listed under vpCaller in shard 1, which is what the proven entries below must
  // match.
  auto execMsg = [&](std::vector<types::TxPtr> txs, RoundNum check, bool withProof) {
    msgNotifyContractExecTx m;
    m.shard = 1;
    if (withProof) {
      m.txWithProof = std::make_shared<ledger::store::TxListWithShardProof>();
      m.txWithProof->Addr = vpCaller;
      m.txWithProof->Txs = std::move(txs);
      m.txWithProof->CheckRound = check;
    }
    types::Buffer b;
    EXPECT_FALSE(m.Write(b));
    return b.Take();
  };
  auto revokeMsg = [&](types::TxPtr revoke, types::TxPtr ref, RoundNum check) {
    msgNotifyContractRevokeTx m;
    m.shard = 1;
    m.proof = std::make_shared<ledger::store::TxListWithShardProof>(vpProof(vpCaller, std::move(revoke), check));
    m.refTx = std::move(ref);
    types::Buffer b;
    EXPECT_FALSE(m.Write(b));
    return b.Take();
  };
  // Height 3 proves the call and height 8 the revokes. Height 4 is left out on purpose for the
  // unproven case. Since height 8 is proven, the two refused revokes fail on their kind and their
  // reference, not on the proof.
  world.proven.insert({1, vpCaller, 3});
  world.proven.insert({1, vpCaller, 8});
  struct Case {
    const char* name;
    bool revoke;
    types::Bytes payload;
    std::string error;
  };
  const Case cases[] = {
      {"exec without proof", false, execMsg({}, 100, false), "empty proof"},
      {"exec of two txs", false, execMsg({call, otherCall}, 100, true), "invalid tx"},
      {"exec not proven", false, execMsg({otherCall}, 100, true), "failed to verify proof"},
      {"revoke of a call", true, revokeMsg(vpCallTx(vpContract, 8), call, 100), "invalid revoke tx"},
      {"revoke of another tx", true, revokeMsg(vpRevoke(otherCall, 8), call, 100), "invalid refTx"},
  };
  for (const auto& c : cases) {
    Error err = c.revoke ? mgr->onReceiveNotifyContractRevokeTx(c.payload) : mgr->onReceiveNotifyContractExecTx(c.payload);
    EXPECT_EQ(err.text(), c.error) << c.name;
  }
  EXPECT_TRUE(journal.empty());
  // Of the five refused notices just the unproven execution got as far as the proof check. The
  // others fail on cheaper tests of their form first, and that order should be kept.
  EXPECT_EQ(world.verifies, 1);  // the revoke checks come before any proof check

  ASSERT_FALSE(mgr->onReceiveNotifyContractExecTx(execMsg({call}, 100, true)));
  ASSERT_FALSE(mgr->onReceiveNotifyContractRevokeTx(revokeMsg(vpRevoke(call, 8), call, 100)));
  EXPECT_EQ(journal, (std::vector<std::string>{"10 txlist 100001", "10 revoke 1"}));

  // Notices newer than the world wait; two of one account and height are
  // processed once.
  journal.clear();
  ASSERT_FALSE(mgr->onReceiveNotifyContractExecTx(execMsg({call}, 210, true)));
  ASSERT_FALSE(mgr->onReceiveNotifyContractExecTx(execMsg({call}, 210, true)));
  mgr->ProcessPendingProofs(1);
  EXPECT_TRUE(journal.empty());
  world.known[1] = 210;
  mgr->ProcessPendingProofs(1);
  EXPECT_EQ(journal, (std::vector<std::string>{"10 txlist 210001"}));

  // A notice far beyond the world's view of its shard, or of a shard the
  // world does not have, is refused instead of waiting without end.
  EXPECT_EQ(ErrCode(mgr->onReceiveNotifyContractExecTx(execMsg({call}, 210 + VmePendingProofMaxAheadRounds + 1, true))),
            util::cerrors::E_OutdatedRS);
  // Round 210 was known and its notice processed, so nothing should be left for shard 1. A notice
  // one round past the allowed distance that had been stored would show up here.
  EXPECT_EQ(mgr->PendingProofs().contractExecTx.Pending(1), nullptr);

  // Outdated entities go at the next clear.
  ASSERT_FALSE(mgr->onReceiveNotifyContractExecTx(execMsg({call}, 215, true)));
  world.known[1] = 215;
  // The notice of round 215 counts as outdated as soon as the world knows round 215, and clearing
  // drops it unprocessed. Code that wants such notices handled has to call ProcessPendingProofs
  // before ClearPendingProofs.
  mgr->ClearPendingProofs(1);
  journal.clear();
  mgr->ProcessPendingProofs(1);
  EXPECT_TRUE(journal.empty());
}

// Rewards are new transactions on the contract's own chain, so the second must link to the first.
// Proposing one of them alone, or both in the wrong order, would break that link.
TEST_F(VmePartsTest, TwoRewardsOfOneContractAreBothProposedInChainOrder) {
  ledger.rewardShares[vpContract] = 2;
  const vpBlock b = vpMakeBlock(9, {{vpContract, vpState(vpCaller, 1, 1)}}, {{vpReceiverA, 1}, {vpReceiverB, 2}});
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(vpBlockMsg(b, vpSigner, keys.sk)));
  std::vector<types::TxPtr> rewards;
  for (const auto& [owner, list] : node.proposedLists)
    if (owner == vpContract)
      for (const auto& t : list)
        if (t.Tx->Type == types::TX_CONTRACT_TRANSFER_REWARD) rewards.push_back(t.Tx);
  ASSERT_EQ(rewards.size(), 2u);
  EXPECT_EQ(rewards[1]->PrevLink, *types::CalculateLinkHash(rewards[0].get()));
}

// The sharing fails at the third of three rewards, after two have been made. The block's rewards
// stand or fall together: the two are rewound from the chain and none is proposed, while the
// handler still succeeds.
TEST_F(VmePartsTest, FailedRewardSharingRewindsTheBlocksRewards) {
  ledger.rewardShares[vpContract] = 1;
  ledger.failRewardAt = 3;
  const vpBlock b = vpMakeBlock(9, {{vpContract, vpState(vpCaller, 1, 1)}},
                                {{vpReceiverA, 1}, {vpReceiverB, 1}, {vpCaller, 1}});
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(vpBlockMsg(b, vpSigner, keys.sk)));
  for (const auto& t : ledger.chains[vpContract]) EXPECT_NE(t->Type, types::TX_CONTRACT_TRANSFER_REWARD);
  // Shows that rewards were really made and taken back. Without it the loops would also pass on an
  // empty chain, had no reward been attempted.
  ASSERT_FALSE(ledger.rewinds.empty());
  for (const auto& [owner, list] : node.proposedLists)
    for (const auto& t : list) EXPECT_NE(t.Tx->Type, types::TX_CONTRACT_TRANSFER_REWARD);
}

// Both done items are well formed; what separates them is that the node can fetch a proof for
// height 11 and gets none for height 12. Done entries suppress activation, so an unproven one must
// not be taken from another node's answer.
TEST_F(VmePartsTest, InProgressAnswerKeepsOnlyProvenDoneResults) {
  world.reliable.insert(*node.host);
  const vpBlock real = twoAccountBlock(11);
  const vpBlock forged = twoAccountBlock(12);
  auto item = [](const vpBlock& b) {
    auto it = std::make_shared<vmeResultItem>();
    it->key = {vpEngine, b.block.Height};
    auto r = *vmeResult::Make(b.block, 50, b.list);
    it->results.push_back(r);
    return it;
  };
  msgReplyInProgressVmeResults ans;
  ans.done = {item(real), item(forged)};
  auto pendingItem = item(twoAccountBlock(13));
  // The key is blanked before sending, and the stored result is expected to have the key computed
  // from its block. The comparison below builds it with another round and an empty list, so the
  // key depends on neither.
  pendingItem->results[0]->key = types::Digest{};  // a wrong key is not believed
  ans.pending = {pendingItem};
  node.blockProofSource = [&](const Address& vmId, const types::VmEngineBlock& blk)
      -> std::pair<types::ShardNum, std::shared_ptr<ledger::store::TxListWithShardProof>> {
    if (blk.Height != 11) return {0, nullptr};
    auto tx = std::make_shared<types::TxVmEngineBlock>();
    tx->Type = types::TX_VME_BLOCK;
    tx->Block = blk;
    tx->Height = 11;
    return {0, std::make_shared<ledger::store::TxListWithShardProof>(vpProof(vmId, tx, 150))};
  };
  world.proven.insert({0, vpEngine, 11});
  types::Buffer b;
  ASSERT_FALSE(ans.Write(b));
  ASSERT_FALSE(mgr->onReplyInProgressVmeResults(b.Take()));
  ASSERT_EQ(mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(mgr->VmeResults().done[0]->key.BlockHeight, 11u);
  ASSERT_EQ(mgr->VmeResults().pending.size(), 1u);
  EXPECT_EQ(mgr->VmeResults().pending[0]->results[0]->key, (*vmeResult::Make(twoAccountBlock(13).block, 0, {}))->key);
  // A block of a height already in done is not activated again.
  EXPECT_TRUE(ledger.recorded.empty());
  // The genuine block arrives after its height was taken into done from the answer. Recorded stays
  // empty, because the done entry alone is enough to stop activation.
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(vpBlockMsg(real, vpSigner, keys.sk)));
  EXPECT_TRUE(ledger.recorded.empty());
}

// Pending starts with one copy of height 1, which is already in done, and is filled up with
// heights from 100 on. Of the new heights 5000 to 5002 the first takes the place of the copy. The
// other two are refused, since giving up a height not yet activated would lose its results.
TEST_F(VmePartsTest, PendingResultsAreBoundedWithoutLosingHeightsNotYetActivated) {
  // A copy of an activated height sits in pending.
  node.round = 100;
  const types::Bytes copy = vpBlockMsg(twoAccountBlock(1), vpSigner, keys.sk);
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(copy));
  ASSERT_FALSE(mgr->onReceivePropagateVmeBlockWithVtx(copy));
  ASSERT_EQ(mgr->VmeResults().pending.size(), 1u);
  // Builds an answer with pending items alone, of n consecutive heights starting at from. The
  // blocks are otherwise empty, because the limit counts items and not their content.
  auto answerOf = [&](types::BlockHeight from, size_t n) {
    msgReplyInProgressVmeResults ans;
    for (size_t i = 0; i < n; ++i) {
      auto it = std::make_shared<vmeResultItem>();
      types::VmEngineBlock blk;
      blk.Height = from + static_cast<types::BlockHeight>(i);
      it->key = {vpEngine, blk.Height};
      it->results.push_back(*vmeResult::Make(blk, 0, {}));
      ans.pending.push_back(it);
    }
    types::Buffer b;
    EXPECT_FALSE(ans.Write(b));
    return b.Take();
  };
  ASSERT_FALSE(mgr->onReplyInProgressVmeResults(answerOf(100, VmePendingMaxItems - 1)));
  EXPECT_EQ(mgr->VmeResults().pending.size(), VmePendingMaxItems);
  // Full: the copy makes room for a new height, then new heights are refused.
  ASSERT_FALSE(mgr->onReplyInProgressVmeResults(answerOf(5000, 3)));
  ASSERT_EQ(mgr->VmeResults().pending.size(), VmePendingMaxItems);
  EXPECT_EQ(mgr->VmeResults().pending.front()->key.BlockHeight, 100u);
  EXPECT_EQ(mgr->VmeResults().pending.back()->key.BlockHeight, 5000u);
}

// The local shard is 2 of 8. A list for an account homed here passes whole, even if the account is
// not open yet. From other lists just the states that refer to or pay a local account remain, and
// a list left with none is dropped, as happens to the third.
TEST_F(VmePartsTest, PreviewsAreFilteredForTheLocalShard) {
  ledger.shard = 2;
  world.shards = 8;
  const Address remote = vpAddr(0x05, types::AccountClass_Contract);  // homed in shard 5
  const Address homed = vpAddr(0x02, types::AccountClass_Contract);   // homed here, not yet open
  const Address stranger = vpAddr(0x0D, types::AccountClass_User);    // homed in 5, not here
  // vpCaller counts as local because the ledger holds it, though its first byte 0x30 would put its
  // home in shard 0. Having an account in the ledger and being its home shard are separate
  // conditions in this filter.
  auto refLocal = vpState(vpCaller, 1, 1);
  auto refRemote = vpState(stranger, 1, 2);
  auto paysLocal = vpState(stranger, 2, 3);
  paysLocal->Transfers.push_back(types::TransferInfo{});
  paysLocal->Transfers.back().Target = vpReceiverA;
  msgNotifyVmePreviewResults m;
  m.vmId = vpEngine;
  auto l1 = std::make_shared<types::PreviewVtxList>();
  l1->Addr = remote;
  l1->VtxList = {refLocal, refRemote, paysLocal};
  auto l2 = std::make_shared<types::PreviewVtxList>();
  l2->Addr = homed;
  l2->VtxList = {refRemote};
  auto l3 = std::make_shared<types::PreviewVtxList>();
  l3->Addr = vpAddr(0x0D, types::AccountClass_Contract);
  l3->VtxList = {refRemote};
  m.results = {l1, l2, l3};
  types::Buffer b;
  ASSERT_FALSE(m.Write(b));
  ASSERT_FALSE(mgr->onReceiveNotifyVmePreviewResults(b.Take()));
  ASSERT_EQ(node.previews.size(), 1u);
  const auto& got = node.previews[0];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Addr, remote);
  EXPECT_EQ(got[0]->VtxList.size(), 2u);  // the one referencing a local account and the one paying one
  EXPECT_EQ(got[1]->Addr, homed);
  EXPECT_EQ(got[1]->VtxList.size(), 1u);

  // Previews of empty lists send nothing (no broadcast error logged).
  vmengine::VmPreviewList empty;
  empty[remote] = {};
  const size_t before = node.lines.size();
  mgr->putPreviewResults(vpEngine, empty);
  EXPECT_EQ(node.lines.size(), before);
}

TEST_F(VmePartsTest, ContractInformationIsCachedOnlyFromTheLocalLedgerAndAges) {
  int results = 0;
  Address got{};
  // A null engine id is turned into a zero address, so that a negative answer can be told from the
  // engine found by an earlier request.
  auto onResult = [&](const Address* vmId, const std::string&, const Address*) {
    results++;
    got = vmId ? *vmId : Address{};
  };
  // A user account has no engine. The callback still runs once, with a null id, and the cache
  // count of 1 after the next request shows that this answer was not stored.
  ASSERT_FALSE(mgr->RequestContractAccountInfo(vpCaller, onResult, nullptr));
  EXPECT_EQ(results, 1);
  EXPECT_EQ(got, Address{});
  ASSERT_FALSE(mgr->RequestContractAccountInfo(vpContract, onResult, nullptr));
  EXPECT_EQ(got, vpEngine);
  EXPECT_EQ(mgr->AccInfoCacheSize(), 1u);
  // A remote contract needs a query; without a network it fails and caches nothing.
  const Address remote = vpAddr(0x21, types::AccountClass_Contract);  // home shard 1
  EXPECT_TRUE(mgr->RequestContractAccountInfo(remote, onResult, nullptr));
  EXPECT_EQ(mgr->AccInfoCacheSize(), 1u);
  // A changed ledger is seen once the entry aged.
  ledger.contracts[vpContract] = {vpAddr(0x12, types::AccountClass_VmEngine), "EVM"};
  ASSERT_FALSE(mgr->RequestContractAccountInfo(vpContract, onResult, nullptr));
  EXPECT_EQ(got, vpEngine);
  // One round past the maximum age makes the cached entry too old, so the ledger is read again and
  // the new engine appears. Until then the request above still returns the old one.
  node.round += VmeAccInfoCacheMaxAgeRounds + 1;
  ASSERT_FALSE(mgr->RequestContractAccountInfo(vpContract, onResult, nullptr));
  EXPECT_EQ(got, vpAddr(0x12, types::AccountClass_VmEngine));

  // A local engine answers with itself and its creator; an unreadable
  // creator gives the expiry only.
  int expiries = 0;
  Address creator{};
  ASSERT_FALSE(mgr->RequestContractAccountInfo(
      vpEngine, [&](const Address* id, const std::string&, const Address* c) { got = *id, creator = c ? *c : Address{}; },
      [&] { expiries++; }));
  EXPECT_EQ(got, vpEngine);
  EXPECT_EQ(creator, vpSigner);
  // This engine is not in the ledger's engine table, so its creator cannot be read. The caller
  // then gets the expiry callback, and the request itself returns no error.
  const Address broken = vpAddr(0x18, types::AccountClass_VmEngine);
  ASSERT_FALSE(mgr->RequestContractAccountInfo(broken, onResult, [&] { expiries++; }));
  EXPECT_EQ(expiries, 1);
}

// Id 300 is refused until it is registered as forwardable. A node without a ticket returns success
// for the unregistered id 301, so membership is tested before the id and a non-member does not
// report errors for traffic it would ignore anyway.
TEST_F(VmePartsTest, ForwardedTrafficIsLimitedToVmEngineIds) {
  channel.ticket = types::Bytes(32, 6);
  forwardBQ f;
  f.id = 300;
  f.message = types::BinData(types::Bytes{1});
  types::Buffer b;
  ASSERT_FALSE(f.Write(b));
  const types::Bytes payload = b.Take();
  EXPECT_TRUE(mgr->onReceiveForwardBroadcastToVMM(payload));
  EXPECT_TRUE(mgr->onReceiveForwardQueryToVMM({}, payload));
  mgr->AddForwardableMsgId(300);
  EXPECT_FALSE(mgr->onReceiveForwardBroadcastToVMM(payload));
  // A non-member ignores forwarded traffic.
  channel.ticket.clear();
  f.id = 301;
  types::Buffer b2;
  ASSERT_FALSE(f.Write(b2));
  EXPECT_FALSE(mgr->onReceiveForwardBroadcastToVMM(b2.Take()));
}

TEST_F(VmePartsTest, ReceiverKeyLookupAnswersOnceAlsoWhenItExpires) {
  runEngine();
  // The cast holds because the factory set in SetUp creates FakeEngine objects. The test calls
  // through the interface the manager handed to the engine, just as a real engine would.
  vmengine::INodeVm* r = static_cast<FakeEngine*>(mgr->GetVmEngine(&vpEngine))->node;
  ASSERT_NE(r, nullptr);
  struct Case {
    const char* name;
    int expiries;
    Address addr;
    bool wantKey;
  };
  // One expiry already ends this lookup with a null key, unlike the signer check of blocks, which
  // tries again. A caller waiting on the answer must hear back exactly once, so the number of
  // calls is checked as well as the key.
  const Case cases[] = {{"expired", 1, vpSigner, false}, {"known", 0, vpSigner, true}, {"unknown", 0, vpCaller, false}};
  for (const auto& c : cases) {
    node.expireKeyLookups = c.expiries;
    int calls = 0;
    bool gotKey = false;
    ASSERT_FALSE(r->ReqAccountValidateKey(c.addr, 100, [&](const types::VPublicKey* pk) -> Error {
      calls++;
      gotKey = pk != nullptr;
      return {};
    })) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(gotKey, c.wantKey) << c.name;
  }
}

// An empty answer without an error means that no local engine took the query, which lets the
// caller look elsewhere. The rpc error after the start shows the opposite: the engine was reached
// and it failed there. An id of another engine is not replaced by the running one.
TEST_F(VmePartsTest, EngineQueriesAreServedByLocalEngines) {
  auto [none, err0] = mgr->RequestVmeRpc(Address{}, types::Bytes{'{', '}'});
  EXPECT_FALSE(none);
  EXPECT_FALSE(err0);
  runEngine();
  auto [rpc, err1] = mgr->RequestVmeRpc(Address{}, types::Bytes{'{', '}'});
  EXPECT_EQ(err1.text(), "RemoteRPC not ready");  // the blank id takes any engine
  auto [other, err2] = mgr->RequestVmeRpc(vpAddr(0x11, types::AccountClass_VmEngine), types::Bytes{});
  EXPECT_FALSE(other);
  EXPECT_FALSE(err2);
  auto [log, err3] = mgr->GetContractLog(vpContract, types::Digest{}, 0, 0);
  ASSERT_TRUE(log);
  EXPECT_EQ(std::string(log->begin(), log->end()), "[]");
  auto [view, err4] = mgr->ViewContract(vpContract, vpCaller, {}, {});
  EXPECT_FALSE(view);  // the engine has no such account: no answer, no error
  EXPECT_FALSE(err4);
}

TEST_F(VmePartsTest, ForwardPrecheckStopsAtMembersAndAtUndecodablePayloads) {
  forwardBQ f;
  f.id = MSG_PROPAGATE_VMEBLOCK_WITH_VTX;
  f.message = types::BinData(types::Bytes{9, 9});
  types::Buffer b;
  ASSERT_FALSE(f.Write(b));
  const types::Bytes good = b.Take();
  struct Case {
    const char* name;
    uint8_t protocol;
    types::Bytes payload;
    bool member;
    bool passOn;
  };
  const Case cases[] = {
      {"broadcast at a non-member", network::PROTOCOL_BROADCAST, good, false, true},
      // The facade drops a refused broadcast before any handler: a member
      // must take it in to put it on the channel.
      {"broadcast at a member", network::PROTOCOL_BROADCAST, good, true, true},
      {"undecodable broadcast", network::PROTOCOL_BROADCAST, types::Bytes{1}, true, false},
      {"query at a member", network::PROTOCOL_QUERY, good, true, false},
      {"undecodable query", network::PROTOCOL_QUERY, types::Bytes{1}, false, false},
      {"answer", network::PROTOCOL_ANSWER, types::Bytes{1}, true, true},
  };
  for (const auto& c : cases) {
    network::Message m;
    // The id stays that of a broadcast even in the query and answer rows; the protocol set below
    // is what the check goes by. The answer row passes with the same one-byte payload that fails
    // as a broadcast and as a query, so answers are not decoded here.
    m.idrec = MSG_FORWARD_BROADCAST_TO_VMM;
    ASSERT_FALSE(m.SetProtocolToLocal(c.protocol)) << c.name;
    m.Data = network::netsub::datatrain::Chunk(types::Bytes(c.payload));
    network::PrecheckInfo info;
    info.VmmMember = c.member;
    EXPECT_EQ(mgr->precheckMsgForwardBQToVMM(m, 0, info), c.passOn) << c.name;
  }
}

TEST_F(VmePartsTest, UnconfirmedTransactionsGoOnlyFromMembersAndLiveOnePass) {
  runEngine();
  mgr->RegisterUnconfirmedContractTx(vpCaller, vpCallTx(vpContract, 1));
  mgr->OnTimer(1);
  mgr->RegisterUnconfirmedContractTx(vpCaller, vpCallTx(vpContract, 2));
  msgPropagateUnconfirmedContractTxs m;
  m.txList.Map[vpCaller] = {vpCallTx(vpContract, 1), vpCallTx(vpContract, 2)};
  types::Buffer b;
  ASSERT_FALSE(m.Write(b));
  ASSERT_FALSE(mgr->onReceivePropagateUnconfirmedContractTxs(b.Take()));
  int unconfirmed = 0;
  // Adds one for each matching entry. The journal was last cleared in runEngine, so the total also
  // covers the registrations and the timer pass: both entries must come from the received message,
  // which lists two transactions under one account.
  for (const auto& j : journal) unconfirmed += j.find("unconfirmed 1") != std::string::npos;
  EXPECT_EQ(unconfirmed, 2);  // one single-entry list per transaction
}

// Calls to the same contract are collected and handed to its engine as one list. The third lead
// targets a contract whose engine cannot be found, and it must not hold up the other two.
TEST_F(VmePartsTest, ContractLeadsOfLocalReceiveListsGoToTheirEngine) {
  runEngine();
  auto create = std::make_shared<types::TxCreateContract>();
  create->Type = types::TX_CREATE_CONTRACT;
  ledger.contractLeads = {{vpCaller, vpCallTx(vpContract, 1)}, {vpCaller, vpCallTx(vpContract, 2)},
                          {vpCaller, vpCallTx(vpAddr(0x22, types::AccountClass_Contract), 3)}};
  node.host = std::nullopt;
  // Without a host the pass does nothing and leaves the leads alone, so the same call after the
  // host is set still finds them.
  mgr->ActivateContractTxFromRecvList(90);
  EXPECT_TRUE(journal.empty());  // no host
  node.host = vpAddr(0x70, types::AccountClass_User);
  mgr->ActivateContractTxFromRecvList(90);
  // The unknown local contract expires its lookup; the batch still ends.
  EXPECT_EQ(journal, (std::vector<std::string>{"10 txlist 90002"}));
  EXPECT_EQ(mgr->PutTransactionToVme(vpAddr(0x99, types::AccountClass_VmEngine), 1, vpCaller, vpCallTx(vpContract, 1)).text(),
            "VmeId not found");
  // The engine object keeps running, but its account is gone from the ledger. The different error
  // shows that two things are checked: that the engine exists here and that its account is active
  // in the ledger.
  ledger.accounts.erase(vpEngine);
  EXPECT_EQ(mgr->PutTransactionToVme(vpEngine, 1, vpCaller, vpCallTx(vpContract, 1)).text(), "VME not activate");
}

}  // namespace
}  // namespace qc::node::vmemgr

// Feeds outside bytes to the manager's message handlers (the first byte
// picks the handler) on a manager that runs one engine and is a channel
// member, then moves the rounds on. No crash and bounded memory on any
// input; the result lists stay within their bounds.
#include <cstdint>
#include <cstdlib>

#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "types/contractlog/contractlog.h"

using namespace qc::node::vmemgr;
using qc::types::ByteView;

namespace {

// The fakes are declared before `mgr` because the manager is given raw pointers to `node`, `tag`
// and `channel`. Members are destroyed in reverse order, so the manager goes first and its
// pointers stay valid until then.
struct vhFuzzWorld {
  testutil::FakeNode node;
  testutil::FakeLedger ledger;
  testutil::FakeWorld world;
  testutil::FakeChannel channel;
  int tag = 0;
  std::unique_ptr<VmEngineManager> mgr;

  vhFuzzWorld() {
    qc::types::contractlog::EnableLog = false;
    node.ledger = &ledger;
    node.world = &world;
    node.host = Address{};
    world.known = {{0, 100}, {1, 100}};
    // IsChannelMember looks at the first ticket byte, so a ticket of sixes makes the manager a
    // member.
    channel.ticket = qc::types::Bytes(32, 6);
    Address engine{};
    engine[23] = qc::types::AccountClass_VmEngine;
    ledger.accounts.insert(engine);
    ledger.engines[engine] = VmIdInfo{engine, "EVM", Address{}};
    // The factory must be registered before PrepareVmEngine, since makeVmEngine asks for it and
    // only logs an error when there is none.
    qc::vmengine::RegisterVmEngineFactory(
        [](const qc::vmengine::VmEngineMakeArgs& args) -> qc::Result<std::unique_ptr<qc::vmengine::IVmEngine>> {
      return std::unique_ptr<qc::vmengine::IVmEngine>(std::make_unique<testutil::FakeEngine>(args, nullptr));
    });
    mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, nullptr);
    mgr->SetLocalVmEngine(engine);
    // With a type and a creator that is not blank, prepareMissing goes straight to makeVmEngine
    // instead of asking for the account.
    mgr->SetVmeConfig(engine, VmeConfig{false, "EVM", engine});
    (void)mgr->PrepareVmEngine(nullptr, "db", false, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a handler, and `size - 1` would wrap.
  if (size == 0) return 0;
  vhFuzzWorld w;
  const ByteView in(data + 1, size - 1);
  VmEngineManager& m = *w.mgr;
  // Remainders 0 to 12 have their own case and 13 falls to the default. A first byte of 27 gives
  // 13, so the same reply is handled twice.
  switch (data[0] % 14) {
    case 0: (void)m.onReceivePropagateVmeBlockWithVtx(in); break;
    case 1: (void)m.onReceiveNotifyVmEngineBlockProof(in); break;
    case 2: (void)m.onReceiveNotifyVmePreviewResults(in); break;
    case 3: (void)m.onReceiveNotifyContractCallFailReason(in); break;
    case 4: (void)m.onReceiveNotifyContractExecTx(in); break;
    case 5: (void)m.onReceiveNotifyContractRevokeTx(in); break;
    case 6: (void)m.onReceivePropagateUnconfirmedContractTxs(in); break;
    case 7: (void)m.onReplyInProgressVmeResults(in); break;
    case 8: (void)m.onReceiveForwardBroadcastToVMM(in); break;
    case 9: (void)m.onReceiveForwardQueryToVMM({}, in); break;
    case 10: (void)m.OnReceiveCarryVmBroadcast(in); break;
    case 11: (void)m.onReceiveRequestContractAccountInfo({}, in); break;
    case 12:
      // The same block arrives three times while the node says it is syncing. The callbacks kept
      // by the fake node run only after the flag is cleared, as at the end of a sync.
      w.node.inSync = true;
      for (int i = 0; i < 3; ++i) (void)m.onReceivePropagateVmeBlockWithVtx(in);
      w.node.inSync = false;
      for (auto& cb : w.node.syncCallbacks) cb();
      break;
    default:
      (void)m.onReplyInProgressVmeResults(in);
      (void)m.onReplyInProgressVmeResults(in);
      break;
  }
  for (RoundNum r = 101; r < 104; ++r) {
    // The node's round moves before the manager hears of it, so code that asks the node sees the
    // same round as the argument.
    w.node.round = r;
    m.OnChangeRound(r);
    m.ProcessPendingProofs(0);
    m.ProcessPendingProofs(1);
  }
  // The bounds are checked after the round changes, and an abort is what the fuzzer reports as a
  // failure.
  if (m.VmeResults().pending.size() > VmePendingMaxItems) std::abort();
  for (const auto& item : m.VmeResults().pending)
    if (item->results.size() > VmePendingMaxResultsPerItem) std::abort();
  if (m.PendingSyncReplays() > VmeMaxSyncReplays) std::abort();
  qc::vmengine::RegisterVmEngineFactory(nullptr);
  return 0;
}

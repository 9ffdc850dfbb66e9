/*
 * Starts a node, drives it tick by tick, attaches its host account and shuts it down again.
 * StartNode must succeed first, because it binds the network facade and brings up the internal
 * node that the other calls go through. ProcessNode then feeds network events and the timer into
 * the internal node, and ProcessLeftWork continues unfinished work between ticks. EndNode closes
 * the same storage parts that FlushStorage merely flushes. Both skip parts that were not made.
 */
#include "node/node.h"

#include "node/impnode_sync.h"

#include <cstring>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode_local.h"
#include "node/nodedebug.h"
#include "node/state/nodeconfig.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/world.h"
#include "util/clog/clog.h"

namespace qc::node {

namespace clog = util::clog;

Node::Node() {
  // The node's own sync contexts unless the embedder sets another maker.
  makeSyncContext = [this](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool isMainSync) {
    // The lambda holds a bare this, which stays valid because Node can be neither copied nor
    // moved.
    return impl.SyncPart().Make(l, se, isMainSync);
  };
}

// Calls neither EndNode nor CloseStorage, so the owner ends the node before destroying it.
Node::~Node() = default;

bool Node::DebugIsSyncHanging() { return impl.SyncPart().DebugIsSyncHanging(); }

const network::NodeID& Node::GetNodeID() { return net.GetID(); }

void Node::CloseStorage() {
  // The engines first: each flushes and closes its own databases.
  if (vmm) {
    // An engine error is logged and not returned, so the ledgers below are still flushed and
    // closed.
    if (Error err = vmm->Close())
      clog::Printf(clog::CL_Node, 1, false, "N%d#%02d closing the VM engines: %v\n", GetLocalShard(), Tag, err);
  }
  if (localLedger) {
    localLedger->FlushStorage();
    localLedger->CloseStorage();
  }
  for (const auto& l : alternativeLedgers) {
    // The local ledger may also stand in this list; skipping it keeps it from being flushed and
    // closed a second time.
    if (!l || l == localLedger) continue;
    l->FlushStorage();
    l->CloseStorage();
  }
  // The ledgers the local context keeps beside the local one (the next
  // shard's and the previous one).
  if (impl.LocalView().ContextReady()) {
    impl.LocalView().Context().FlushAltLedgers();
    impl.LocalView().Context().CloseAltLedgers();
  }
  if (worldInfo) {
    worldInfo->FlushStorage();
    worldInfo->CloseStorage();
  }
  if (holdTxChain) {
    holdTxChain->FlushStorage();
    holdTxChain->CloseStorage();
  }
}

void Node::FlushStorage() {
  if (localLedger) localLedger->FlushStorage();
  for (const auto& l : alternativeLedgers)
    if (l && l != localLedger) l->FlushStorage();
  if (impl.LocalView().ContextReady()) impl.LocalView().Context().FlushAltLedgers();
  if (worldInfo) worldInfo->FlushStorage();
  if (holdTxChain) holdTxChain->FlushStorage();
}

types::NetworkTime Node::GetTxNetworkTimeFromTimeStamp(const types::TxData& tx) {
  const int64_t diff = static_cast<int64_t>(tx.Round) - static_cast<int64_t>(impl.GetRound());
  // The casts come before the subtraction so that an older round gives a negative difference. At
  // node round 30, a transaction of round 28 with stamp 500 lies 240 s before the round start plus
  // 1 s, so 239 s before it.
  return impl.GetRoundStartTime() + diff * state::NODE_ROUND_NS + static_cast<int64_t>(tx.TimeStamp) * state::NODE_TIME_STAMP_NS;
}

Error Node::StartNode(network::INetwork* network, util::storage::StorageFactory makeStore, bool writable,
                      bool iAmGenesis) {
  if (Error err = state::CheckConfigForStart(config)) return err;
  if (Error err = net.Init(network)) return err;
  const bool hasStorage = static_cast<bool>(makeStore);
  // A new identity is saved before the stores it owns are made: a start cut
  // short after them never leaves saved data without the identity (which a
  // later start refuses).
  if (!config.HasRead()) {
    // The network id comes from the facade, so net.Init has to run before this.
    config.SetDefault(state::CFG_NETWORK_ID, static_cast<int64_t>(net.GetNetworkID()));
    // hasStorage was read from makeStore earlier because the factory is moved away in the init
    // call below.
    if (Error err = state::WriteConfig(config, hasStorage))
      clog::Printf(clog::CL_Storage, 1, false, "N#%02d writing the configuration: %v\n", Tag, err);
  }
  if (Error err = impl.init(std::move(makeStore), writable)) return err;
  // Set only after init succeeded; a failed start leaves both flags as they were.
  impl.startedAsGenesis = iAmGenesis;
  impl.WorldCtx().StartedAsGenesis = iAmGenesis;
  return {};
}

Error Node::ProcessNode() {
  if (impl.Ops().Halted()) return {};
  QC_LEDGER_DEBUG_REGISTRY(impl.DebugPart().RunDebugCalls());
  if (Error err = net.Process()) {
    // A network error ends up in the log only, and the tick chain below still runs.
    clog::Printf(clog::CL_Node, 5, false, "n[%d] net[%.2x] process returned err=%v\n", Tag, GetNodeID(), err);
  }
  impl.onTimer(net.GetNetworkTime());
  return {};
}

bool Node::ProcessLeftWork() {
  if (impl.Ops().Halted()) return false;
  // Both calls are made before the results are combined; a direct || would skip the engines while
  // activations remain.
  const bool activations = impl.continueActivationPass();
  const bool engines = vmm && vmm->ContinueLeftWork();
  return activations || engines;
}

Error Node::EndNode() {
  CloseStorage();
  // Storage is already closed here, and only the network's closing result reaches the caller.
  impl.State().SetNodeStateDirect(state::INACTIVE);
  return net.CloseNetwork();
}

// Node id and both keys are decoded first, so a bad value returns its error before any connection
// is tried.
Error Node::connectWithConfig(const Address& host) {
  const network::NodeID id = network::netsub::nodeid::HexToNodeID(config.GetString(state::CFG_NODE_ID));
  if (id == network::NodeID{}) return Error::Text("invalid node id");
  Result<std::vector<uint8_t>> pk = state::DecodeConfigHex(config.GetString(state::CFG_NET_PUBLIC_KEY));
  if (!pk.ok()) return pk.error();
  Result<std::vector<uint8_t>> sk = state::DecodeConfigHex(config.GetString(state::CFG_NET_PRIVATE_KEY));
  if (!sk.ok()) return sk.error();
  uint32_t first4 = 0;
  // Byte 0 ends up lowest, so the class is host[0] % 32: bytes 0x25, 1, 0, 0 give 293, and 293 %
  // 32 = 5.
  for (int i = 3; i >= 0; --i) first4 = (first4 << 8) | host[static_cast<size_t>(i)];
  const auto baseClass = static_cast<int16_t>(first4 % 32);
  return net.Connect(GetLocalShard(), id, *pk, *sk, baseClass);
}

Error Node::SetHostAccount(const Address& addr, const types::VSecretKey& vskey, const types::VPublicKey& vpkey) {
  // The internal node must accept the host before the genesis address is set or a connection is
  // made under it.
  if (Error err = impl.setHost(addr, vskey, vpkey)) return err;
  if (impl.IAmGenesis() && worldInfo) worldInfo->SetGenesisAddr(addr);
  return connectWithConfig(addr);
}

void Node::ClearHostAccount() {
  (void)net.CloseNetwork();
  if (holdTxChain) holdTxChain->ClearHostAccount();
  net.GetPrecheckInfo([](network::PrecheckInfo& p) { p.Host = Address{}; });
}

std::pair<bool, Error> Node::CheckSavedHost() {
  if (!holdTxChain) return {false, Error::Text("no held-account chain")};
  auto [rec, err] = holdTxChain->ReadHostInfo();
  if (err) return {false, err};
  // False with no error means the record was read but names no host; a failed read carries its
  // error.
  return {rec.HostAddr.has_value(), {}};
}

Result<types::VKeyPair> Node::generateVKeyPair(const Address&) { return types::GenerateValidationKey(nullptr); }

}  // namespace qc::node

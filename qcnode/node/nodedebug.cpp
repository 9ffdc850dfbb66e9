// The node's debug part and its debug inspectors. Every inspector reads
// the node's real objects and answers with a zero value when one of them is
// missing (before start, after the end, without a host): none ends the
// process, whatever state the node is in.
#include "node/nodedebug.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <string>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/impnode_world.h"
#include "node/node.h"
#include "node/state/nodeflags.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/world.h"
#include "types/keystore/keyfile.h"
#include "types/keys/validationkey.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/vmengine.h"

namespace qc::node {

// ---- the debug part ----

void impNodeDebug::RegisterDebugHost(const Address& host) {
  ledger::DebugSetHost(n_.GetTag(), host, n_.parent ? n_.parent->config.GetString(state::CFG_NODE_ID) : std::string());
}

void impNodeDebug::RegisterDebugLedger(const std::shared_ptr<ledger::Ledger>& l) {
  if (!l) return;
  std::weak_ptr<DebugCallQueue> queue = debugCalls_;
  ledger::DebugSetLedger(l->Tag ? *l->Tag : n_.GetTag(), l, [queue](std::function<void()> f) {
    std::shared_ptr<DebugCallQueue> q = queue.lock();
    if (!q) return false;
    std::lock_guard lock(q->mtx);
    q->calls.push_back(std::move(f));
    return true;
  });
}

void impNodeDebug::RunDebugCalls() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(debugCalls_->mtx);
    if (debugCalls_->calls.empty()) return;
    calls.swap(debugCalls_->calls);
  }
  for (auto& f : calls) f();
}

void impNodeDebug::DebugOnBeforePushRS(const ledger::roundstate::RoundState& rs) {
  if (const auto& cb = n_.Callbacks().debug.beforePushRSCallback) cb(rs);
}

void impNodeDebug::DebugOnBeforePushWRS(const ledger::world::WorldRoundState& wrs) {
  if (const auto& cb = n_.Callbacks().debug.beforePushWRSCallback) cb(wrs);
}

void impNodeDebug::DebugSetNormalKeyCallback(state::DebugKeysCallback cb) {
  n_.Callbacks().debug.getKeysCallback = std::move(cb);
}

void impNodeDebug::SetDebugBeforePushRSCallback(std::function<void(const ledger::roundstate::RoundState&)> cb) {
  n_.Callbacks().debug.beforePushRSCallback = std::move(cb);
}

void impNodeDebug::SetDebugBeforePushWRSCallback(std::function<void(const ledger::world::WorldRoundState&)> cb) {
  n_.Callbacks().debug.beforePushWRSCallback = std::move(cb);
}

void impNodeDebug::SetDebugCallbackListenAlways(bool v) { n_.Callbacks().debug.listenAlways = v; }

impNodeDebug& impNode::DebugPart() {
  if (!debugPart_) debugPart_ = std::make_shared<impNodeDebug>(*this);
  return *debugPart_;
}

IDebugNode* impNode::GetIDebug() { return &DebugPart(); }

worldproc::IWorldDebug* impNodeWorld::GetIDebug() { return &n_.DebugPart(); }

void impNodeLocal::DebugIncEvictCount() { n_.DebugPart().DebugIncEvictCount(); }

int64_t impNodeLocal::DebugEvictCount() const { return n_.DebugPart().debugEvictCount; }

std::string DebugCallerNameOf(int skipFrames) {
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  const int want = skipFrames + 1;
  if (want <= 0 || want >= kMaxFrames) return "???:0 ";
  const int got = ::backtrace(frames, want + 1);
  if (got <= want) return "???:0 ";
  Dl_info info{};
  std::string func;
  if (::dladdr(frames[want], &info) != 0 && info.dli_sname) func = info.dli_sname;
  // Source file and line are not in the symbol table: "???" and 0.
  return util::strfmt::Sprintf("%s:%d %s", "???", 0, func);
}

// ---- inspectors ----

namespace {

state::NodeState nodedebugState(Node& n) { return static_cast<state::NodeState>(n.impl.State().GetNodeState()); }

std::string nodedebugStateColumn(Node& n) {
  std::string name = state::NodeStateString(nodedebugState(n));
  constexpr std::string_view prefix = "NODE_STATE_";
  if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  return name;
}

localproc::LocalContext* nodedebugLocal(Node& n) {
  if (localproc::LocalContext* bound = n.impl.DebugPart().localContext) return bound;
  return n.impl.LocalView().ContextReady() ? &n.impl.LocalView().Context() : nullptr;
}

}  // namespace

std::string Node::DebugGetRepr() { return localLedger ? localLedger->DebugGetRepr() : std::string(); }

std::tuple<std::string, int64_t, int64_t> Node::DebugGetRepr2() {
  std::string prefix = IsInSync() ? "*" : "";
  if (worldInfo) {
    if (const ledger::world::WorldRoundStatePtr& wrs = worldInfo->GetLatestWorldRoundState()) {
      const RoundNum next = wrs->Core.NextRound;
      const RoundNum prev = wrs->Core.PrevNextRound;
      prefix += next == prev + 1 ? util::strfmt::Sprintf("w%d ", next) : util::strfmt::Sprintf("w%d<%d ", next, prev);
    }
  }
  if (!localLedger) return {prefix, 0, 0};
  auto [text, heightSum, roundHeightSum] = localLedger->DebugGetRepr2();
  return {prefix + text, heightSum, roundHeightSum};
}

std::string Node::DebugGetRepr3() {
  const int shardPeers = net.GetPeerCount(false, false);
  const int withTemporary = net.GetPeerCount(false, true);
  const int others = net.GetPeerCount(true, false) - shardPeers;
  RoundNum next = 0, prev = 0;
  if (worldInfo) {
    if (const ledger::world::WorldRoundStatePtr& wrs = worldInfo->GetLatestWorldRoundState()) {
      next = wrs->Core.NextRound;
      prev = wrs->Core.PrevNextRound;
    }
  }
  const auto& counter = impl.DebugPart().completedSyncCount;
  const int64_t syncs = counter ? counter() : 0;
  return util::strfmt::Sprintf("%s\t%d\t%d\t%s\t%d\t%d\t%d\t%d(%d)",
                               util::strfmt::Sprintf("%d/%d/%d", shardPeers, withTemporary, others), syncs,
                               impl.DebugPart().debugEvictCount, nodedebugStateColumn(*this), DebugGetEpoch(),
                               GetRound(), GetPivotRound(), next, prev);
}

std::pair<Currency, Error> Node::DebugGetStake() {
  const std::optional<Address> host = GetHost();
  if (!host) return {Currency{}, Error::Text("no owner account")};
  localproc::LocalContext* local = nodedebugLocal(*this);
  if (!local) return {Currency{}, ErrNotAvailable("LocalContext")};
  Result<Currency> stake = local->DebugGetConsensusContext().GetAccountStake(*host);
  if (!stake.ok()) return {Currency{}, stake.error()};
  return {*stake, Error{}};
}

Currency Node::DebugGetLocalShardTotalStake() {
  localproc::LocalContext* local = nodedebugLocal(*this);
  return local ? local->DebugGetConsensusContext().GetLocalShardTotalStake() : Currency{};
}

std::pair<Currency, Error> Node::DebugGetOwnerBalance() {
  const std::optional<Address> host = GetHost();
  if (!host) return {Currency{}, Error::Text("no owner account")};
  if (!localLedger) return {Currency{}, Error::Text("no local ledger")};
  return localLedger->GetAccountBalance(*host);
}

int64_t Node::DebugGetAccountsCount() { return localLedger ? localLedger->DebugGetAccountsCount() : 0; }

types::TimeDuration Node::DebugGetTimeToRound() {
  worldproc::WorldContext* w = impl.WorldCtxPtr();
  return w ? w->DebugGetTimeToRound() : types::TimeDuration{};
}

types::EpochNum Node::DebugGetEpoch() {
  return localLedger ? localLedger->epochs.GetEpochState().GetEpoch(GetRound()) : 0;
}

RoundNum Node::GetPivotRound() {
  return localLedger ? localLedger->epochs.GetEpochState().GetPivotRound(GetRound()) : 0;
}

uint32_t Node::DebugGetTotalVoteCredit() {
  localproc::LocalContext* local = nodedebugLocal(*this);
  return local ? local->DebugGetTotalVoteCredit() : 0;
}

uint32_t Node::DebugGetCurrentVoteCredit() {
  localproc::LocalContext* local = nodedebugLocal(*this);
  return local ? local->DebugGetCurrentVoteCredit() : 0;
}

std::pair<int32_t, int32_t> Node::DebugGetVmVoteCredit() {
  vmengine::IVmEngine* e = DebugGetVmEngine(nullptr);
  vmengine::IDebugVmEngine* d = e ? e->GetIDebug() : nullptr;
  if (!d) return {0, 0};
  const vmengine::VmEngineConsensusState s = d->DebugGetEpochState();
  return {s.VoteWeight, s.TotalVoteWeight};
}

Currency Node::DebugGetVmeBalance(const Address* vmeId, const Address& addr) {
  vmengine::IVmEngine* e = DebugGetVmEngine(vmeId);
  vmengine::IDebugVmEngine* d = e ? e->GetIDebug() : nullptr;
  return d ? d->DebugGetBalance(addr) : Currency{};
}

vmengine::IVmEngine* Node::DebugGetVmEngine(const Address* vmeId) { return vmm ? vmm->GetVmEngine(vmeId) : nullptr; }

worldproc::WorldContext* Node::DebugGetWorldContext() { return impl.WorldCtxPtr(); }

ShardNum Node::DebugGetTotalShardCount() { return worldInfo ? worldInfo->GetTotalShardCount() : 0; }

std::vector<Address> Node::DebugGetHoldAccountList() {
  return holdTxChain ? holdTxChain->GetAddrList(true) : std::vector<Address>{};
}

RoundNum Node::DebugGetHoldAccountEmptyKeyBindRound(const Address& addr) {
  return holdTxChain ? holdTxChain->DebugGetAccountEmptyKeyBindRound(addr) : 0;
}

std::pair<std::shared_ptr<types::KeyBindInfo>, Error> Node::DebugGetKeyBindInfo(const Address& addr) {
  if (!holdTxChain) return {nullptr, Error::Text("no held-account chain")};
  Result<std::shared_ptr<types::KeyBindInfo>> kb = holdTxChain->GetAccountKeyBindInfo(addr);
  if (!kb.ok()) return {nullptr, kb.error()};
  return {*kb, Error{}};
}

std::tuple<TxPtr, TxPtr, Error> Node::DebugGetHoldTxChainRange(const Address& addr) {
  if (!holdTxChain) return {nullptr, nullptr, Error::Text("no held-account chain")};
  Result<TxPtr> bottom = holdTxChain->GetAccountBottommostTx(addr);
  if (!bottom.ok()) return {nullptr, nullptr, bottom.error()};
  Result<TxPtr> top = holdTxChain->GetAccountTopmostTx(addr);
  if (!top.ok()) return {*bottom, nullptr, top.error()};
  return {*bottom, *top, Error{}};
}

Error Node::DebugRemoveHoldAccount(const Address& addr) {
  return holdTxChain ? holdTxChain->RemoveAccount(addr) : Error::Text("no held-account chain");
}

Error Node::DebugRestoreAccountTxList(const Address& addr, std::vector<TxPtr> txs) {
  return holdTxChain ? holdTxChain->RestoreAccountTxList(addr, std::move(txs))
                     : Error::Text("no held-account chain");
}

std::tuple<Address, std::optional<Address>, Error> Node::DebugSearchAccountTargetRepresentative(const Address& addr) {
  if (!holdTxChain) return {Address{}, std::nullopt, Error::Text("no held-account chain")};
  auto r = holdTxChain->SearchAccountTargetRepresentative(addr);
  if (!r.ok()) return {Address{}, std::nullopt, r.error()};
  return {r->first, r->second, Error{}};
}

Currency Node::DebugGetAccountVoteStake(const Address& addr, RoundNum round) {
  if (!localLedger || !localLedger->HasAccount(addr)) return Currency{};
  const ledger::account::PivotState* p = localLedger->epochs.GetEpochState().GetPivotStateAtRound(round);
  if (!p) return Currency{};
  auto [stake, err] = p->GetAccountVoteStake(addr, false);
  return err ? Currency{} : stake;
}

bool Node::DebugIsCommittee() {
  const std::optional<Address> host = GetHost();
  return host && impl.IsCommittee(*host, GetRound());
}

state::DebugKeys Node::DebugGetKeys(const Address& addr) {
  const state::DebugKeysCallback& cb = impl.Callbacks().debug.getKeysCallback;
  return cb ? cb(addr) : state::DebugKeys{};
}

void Node::DebugChangeKey(const Address& addr, const FlexSecretKey& sk, const FlexPublicKey& pk) {
  state::g_rpcChangeKeys().Put(addr, state::NextKey{std::make_shared<const types::FlexSecretKey>(sk),
                                      std::make_shared<const types::FlexPublicKey>(pk), GetRound()});
}

std::pair<std::optional<types::FlexSecretKey>, std::optional<types::FlexPublicKey>> Node::DebugGetChangedKey(
    const Address& addr) {
  std::optional<state::NextKey> k = state::g_rpcChangeKeys().Find(addr);
  if (!k || !k->sk || !k->pk) return {std::nullopt, std::nullopt};
  return {*k->sk, *k->pk};
}

Error Node::RequestRoundStateBlock() {
  if (const state::SyncContextPtr& s = impl.State().GetMainSync()) s->SetSyncElements(network::protocol::SeRSChain);
  return {};
}

std::string Node::DebugGetCallerName() { return DebugCallerNameOf(2); }

DebugNewAccount DebugCreateNewAccount(crypto::rand::IReader* rnd) {
  DebugNewAccount out;
  Result<types::keystore::AccountInfo> made = types::keystore::NewAccountKeys(rnd);
  if (!made.ok()) {
    out.err = made.error();
    return out;
  }
  out.addr = made->Addr;
  out.nsk = std::move(made->Nsk);
  out.npk = made->Npk;
  out.msk = std::move(made->Msk);
  out.mpk = made->Mpk;
  return out;
}

}  // namespace qc::node

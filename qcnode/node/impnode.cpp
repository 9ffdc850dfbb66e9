/*
 * Joins the node's ledgers, held accounts, world info, network facade and VM engine manager behind
 * one object that the sync, state, transaction and consensus parts call into. The large objects
 * belong to the parent node and are fetched through null-checking getters, while the views,
 * contexts and sync part are built in the constructor and released by the destructor in a set
 * order. Round and confirmation steps are mostly small methods that look up the object they need,
 * log its absence once or return a neutral answer, and otherwise pass the work on. Timers and
 * ledger callbacks hold weak references to the life_ cell, which the destructor empties first.
 */
#include "node/impnode.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "network/protocol/joinchannelctx.h"
#include "node/commonproc/committee.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/impnode_sync.h"
#include "node/impnode_tx.h"
#include "node/impnode_world.h"
#include "node/localproc/localproc.h"
#include "node/node.h"
#include "node/node.h"
#include "node/nodedebug.h"
#include "node/nodeops.h"
#include "node/nodeops.h"
#include "node/nodequery.h"
#include "node/state/nodeledgers.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/world.h"
#include "node/worldproc/world.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace clog = util::clog;

// Gives methods that return an Error something to hand back when a part is absent; void methods
// use impNode::notAvailable, which logs instead. The service name is appended directly to the
// fixed text, with no separator added here.
Error ErrNotAvailable(std::string_view service) {
  return Error::Text(std::string(ErrNotAvailableText) + std::string(service));
}

namespace {

// The internal node as its sync part reaches it.
class impNodeSyncHost final : public INodeSyncHost {
 public:
  // Keeps a plain reference to the node that owns it through syncHost_, so it must not be used
  // after that node is gone.
  explicit impNodeSyncHost(impNode& n) : n_(n) {}
  state::NodeStateKeeper& State() override { return n_.State(); }
  state::callbackProc& Callbacks() override { return n_.Callbacks(); }
  Node* ParentNode() override { return n_.parent; }
  bool Verbose() override { return n_.parent && n_.parent->verbose; }
  std::string GetNodeIDShort() override {
    if (!n_.parent) return "";
    return util::strfmt::Sprintf("%.2x", n_.parent->GetNodeID());
  }
  network::NetFacade* GetNetFacade() override { return n_.GetNetFacade(); }
  ledger::world::WorldInfo* GetWorldInfo() override { return n_.GetWorldInfo(); }
  worldproc::WorldContext& WorldCtx() override { return n_.WorldCtx(); }
  RoundNum GetRound() override { return n_.GetRound(); }
  int GetTag() override { return n_.GetTag(); }
  ShardNum GetLocalShard() override { return n_.GetLocalShard(); }
  void SetLocalShard(ShardNum shard) override { n_.SetLocalShard(shard); }
  ShardNum GetNetworkShard() override { return n_.GetNetworkShard(); }
  std::optional<Address> GetHost() override { return n_.GetHost(); }
  void ResendProposedTx(const sync::LedgerRef& l, RoundNum round) override { n_.ResendProposedTx(l, round); }
  std::shared_ptr<rpc::dispatch::NodeRpcInfo> GetRpcInfo() override { return n_.GetRpcInfo(); }
  localproc::INodeL& LocalNode() override { return n_.LocalView(); }
  bool LocalContextReady() override { return n_.LocalView().ContextReady(); }
  // The reference is handed out without a check here, so a caller has to ask LocalContextReady
  // first.
  localproc::LocalContext& LocalContext() override { return n_.LocalView().Context(); }
  Error RequestTcpDownloadServerIP(std::function<void(const std::string& addr)> onReturn) override {
    return n_.Queries().RequestTcpDownloadServerIP(std::move(onReturn));
  }
  txprocess::subscribe::SubscribeContext& Subscriptions() override { return n_.Contexts().Subscriptions(); }

 private:
  impNode& n_;
};

std::unique_ptr<INodeSyncHost> makeSyncHost(impNode& n) { return std::make_unique<impNodeSyncHost>(n); }

}  // namespace

// The views, contexts and sync host receive a reference to a node that is still being built, so
// their constructors must not rely on members initialized after them. sync_ dereferences
// syncHost_, and members are initialized in declaration order whatever the order of this list, so
// syncHost_ has to stay declared before sync_.
impNode::impNode(Node* p)
    : parent(p),
      commonCache_(std::make_unique<commonproc::CommonCache>()),
      wct_(std::make_unique<worldproc::WorldContext>()),
      joinChannel_(std::make_shared<network::protocol::JoinChannelContext>()),
      worldView_(std::make_unique<impNodeWorld>(*this)),
      txView_(std::make_unique<impNodeTx>(*this)),
      localView_(std::make_unique<impNodeLocal>(*this)),
      contexts_(std::make_unique<impNodeContexts>(*this)),
      syncHost_(makeSyncHost(*this)),
      sync_(std::make_unique<impNodeSync>(*syncHost_)) {}

// Emptying the life_ cell comes first: a callback that locks its weak reference during the rest of
// the teardown finds a null node and does nothing, although the cell itself still exists.
impNode::~impNode() {
  *life_ = nullptr;
  // The contexts drop their pointer to the local context before localView_ is released, so they
  // are not left pointing at a destroyed object in the steps that follow.
  contexts_->SetLocalContext(nullptr);
  localView_.reset();
  onReceiveShardRSCallbacks_.ExpireAll();
  contexts_.reset();
  wct_.reset();
  conflictResolver_.reset();
}

// A failed weight lookup counts as no membership, and so does a weight of zero. Without a local
// ledger or world info the answer is false as well, so a caller can't tell "not in the committee"
// from "not known yet".
bool impNode::IsCommittee(const Address& addr, RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  if (!l || !GetWorldInfo()) return false;
  Result<int64_t> w = commonCache_->GetLedgerCommitteeWeightFor(*l, addr, round, true);
  return w.ok() && *w > 0;
}

// Works like IsCommittee but for any shard: it weighs the address against the shard as the world
// info describes it at that round, so no local ledger is needed.
bool impNode::IsShardCommittee(const Address& addr, RoundNum round, ShardNum shard) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  if (!wi) return false;
  Result<int64_t> w = commonCache_->GetShardCommitteeWeightFor(wi->GetShardAtRound(shard, round), addr, round, true);
  return w.ok() && *w > 0;
}

// The network's precheck record takes the shard count only after the world info accepted the
// shards. If InitShards reports a failure the method ends early, and the two can't disagree about
// the count.
void impNode::InitShards(ShardNum count, ShardNum goalCount,
                         const std::vector<ledger::store::ShardBaseInfo>* baseInfos) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  if (!wi || wi->InitShards(count, goalCount, baseInfos)) return;
  if (network::NetFacade* f = GetNetFacade())
    f->GetPrecheckInfo([count](network::PrecheckInfo& p) { p.TotalShardCount = count; });
}

// True during the very last step of a sync: the apply element is the one running and also the only
// one left. Both tests are needed, since the first alone also holds while other elements are still
// waiting.
bool impNode::IsInLastApplySyncedData() {
  const state::SyncContextPtr& s = state_.GetMainSync();
  return s && s->GetRunningSyncElement() == network::protocol::SeApplySyncedData &&
         s->GetRemainingSyncElements() == network::protocol::SeApplySyncedData;
}

// Logs each step name once in the node's life and remembers it in notAvailableLogged_, because the
// callers run again round after round and would otherwise fill the log. It returns nothing, which
// lets void methods write "return notAvailable(...)" as their early exit.
void impNode::notAvailable(std::string_view step) {
  auto it = notAvailableLogged_.find(step);
  if (it != notAvailableLogged_.end()) return;
  notAvailableLogged_.emplace(std::string(step), true);
  clog::Printf(clog::CL_Node, 3, false, "N%d#%02d %s%s\n", GetLocalShard(), GetTag(), std::string(ErrNotAvailableText),
               std::string(step));
}

// ---- the node's objects ----

network::NetFacade* impNode::GetNetFacade() { return parent ? &parent->net : nullptr; }
// The chain and world info are returned as raw pointers into objects the parent owns, so they
// should be fetched anew rather than stored. GetLocalLedger returns a shared pointer instead: a
// caller that holds it keeps working on the same ledger even if the node swaps its local ledger
// meanwhile.
ledger::HoldTxChain* impNode::GetHoldTxChain() { return parent ? parent->holdTxChain.get() : nullptr; }
ledger::world::WorldInfo* impNode::GetWorldInfo() { return parent ? parent->worldInfo.get() : nullptr; }
LedgerPtr impNode::GetLocalLedger() { return parent ? parent->localLedger : nullptr; }

// ---- accessors ----

RoundNum impNode::GetRound() {
  // Round 0 stands for "no world info yet", so comparisons with the result have to allow for it.
  ledger::world::WorldInfo* wi = GetWorldInfo();
  return wi ? wi->GetRound() : 0;
}

types::NetworkTime impNode::GetRoundStartTime() { return wct_->GetRoundStartTime(); }

types::NetworkTime impNode::GetNetworkTime() {
  network::NetFacade* f = GetNetFacade();
  return f ? f->GetNetworkTime() : 0;
}

// This is the shard the network layer works in. GetLocalShard asks the held-account chain instead,
// so the two come from different owners and have to be read separately.
ShardNum impNode::GetNetworkShard() {
  network::NetFacade* f = GetNetFacade();
  return f ? f->GetLocalShard() : types::UNINITIALIZED_SHARD;
}

ShardNum impNode::GetLocalShard() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  return h ? h->GetLocalShard() : types::UNINITIALIZED_SHARD;
}

int impNode::GetTag() { return parent ? static_cast<int>(parent->Tag) : 0; }

std::vector<Address> impNode::GetHoldAccountList() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  return h ? h->GetAddrList(true) : std::vector<Address>{};
}

// Empty both without a held-account chain and with a chain that has no host set.
std::optional<Address> impNode::GetHost() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return std::nullopt;
  return h->GetHost().first;
}

// Points into the key pair stored in the held-account chain, so it is valid only as long as that
// chain and its host record stay in place. Null means there is no host, which is why the host is
// tested before the pair is read.
const types::VSecretKey* impNode::GetHostValidateSecretKey() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h || !h->GetHost().first) return nullptr;
  return &h->GetHostValidateKeyPair().sk;
}

// Returns a copy, and a value-initialized key when there is no host. _isHostValidateKeyNormal
// treats that zero key as "no key".
types::VPublicKey impNode::GetHostValidatePublicKey() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h || !h->GetHost().first) return {};
  return h->GetHostValidateKeyPair().pk;
}

bool impNode::IsContractRunnerNode(const Address& addr, RoundNum round) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  return wi && wi->IsContractRunner(addr, round);
}

// Collects the times that GetATUFromRound works from in one value. Without world info round0Start
// keeps its default, and without a network facade both the network and the local time are 0.
state::RoundClock impNode::GetRoundClock() {
  state::RoundClock c;
  c.round = GetRound();
  c.roundStart = GetRoundStartTime();
  c.networkNow = GetNetworkTime();
  c.localNow = GetLocalTime();
  if (ledger::world::WorldInfo* wi = GetWorldInfo()) c.round0Start = wi->GetZerothRoundStartTime();
  return c;
}

std::optional<types::AgeTimeUnitNum> impNode::HourOfRound(types::RoundNum round) {
  // A start time of 0 means that no round has begun for this node, so there is no point in time to
  // count from and no hour is given.
  if (!wct_ || wct_->GetRoundStartTime() == 0) return std::nullopt;
  return state::GetATUFromRound(GetRoundClock(), round);
}

namespace {

// The node's round clock as the ledgers ask for it; a ledger that outlives
// the node gets no hour.
class impHourClock final : public ledger::IRoundClock {
 public:
  explicit impHourClock(std::weak_ptr<impNode*> life) : life_(std::move(life)) {}
  std::optional<types::AgeTimeUnitNum> HourOfRound(types::RoundNum round) override {
    std::shared_ptr<impNode*> n = life_.lock();
    // Two tests for two stages: the lock fails once the life_ cell is gone, and the inner pointer
    // is null while the node's destructor is still running.
    if (!n || !*n) return std::nullopt;
    return (*n)->HourOfRound(round);
  }

 private:
  std::weak_ptr<impNode*> life_;
};

// The committee weights of the node's running shard consensus as one ledger
// the node made asks for them. The consensus counts the committee of the
// local shard over the local ledger, so only the ledger that is the node's
// local ledger when it asks gets them; any other ledger (one prepared for a
// next shard, one swapped out), a node without its local context or
// consensus, and a ledger that outlives the node get 0. The ledger is only
// compared with, never reached through: it owns this object.
class impCommitteeWeights final : public ledger::IPivotData {
 public:
  impCommitteeWeights(std::weak_ptr<impNode*> life, const ledger::Ledger* ledger)
      : life_(std::move(life)), ledger_(ledger) {}
  int64_t GetCommitteeWeight(const Address& addr, RoundNum round) override {
    // The consensus is looked up for each question and not stored, so a ledger swapped out between
    // two questions gets 0 from then on.
    localproc::consensus::RSConsensus* csc = consensus();
    return csc ? csc->calculateCommitteeWeight(addr, round) : 0;
  }
  int64_t GetTotalCommitteeWeight(RoundNum round) override {
    localproc::consensus::RSConsensus* csc = consensus();
    return csc ? csc->bcTraits.GetTotalCommitteeWeight(round) : 0;
  }

 private:
  localproc::consensus::RSConsensus* consensus() const {
    std::shared_ptr<impNode*> n = life_.lock();
    if (!n || !*n) return nullptr;
    return (*n)->ShardConsensusOf(ledger_);
  }
  std::weak_ptr<impNode*> life_;
  const ledger::Ledger* ledger_;
};

}  // namespace

// Compares the ledger by address with the current local ledger. localView_ is tested for null as
// well as for readiness because the destructor releases it before the node itself is gone, and a
// consensus whose node field is null counts as not running.
localproc::consensus::RSConsensus* impNode::ShardConsensusOf(const ledger::Ledger* l) {
  if (!l || !localView_ || !localView_->ContextReady() || GetLocalLedger().get() != l) return nullptr;
  localproc::consensus::RSConsensus& csc = localView_->Context().csc;
  return csc.node ? &csc : nullptr;
}

// Packs what a new ledger needs from its node: storage, folder, tag, round clock and a maker of
// committee weights. The clock and the weights reach back through life_, so a ledger made with
// them may outlive the node.
state::NodeLedgerEnv impNode::LedgerEnv(const util::storage::StorageFactory& factory) {
  state::NodeLedgerEnv env;
  env.factory = factory;
  env.dbFolder = GetDBFolder();
  // The aliasing constructor with an empty owner gives a shared pointer that owns nothing. Readers
  // see the parent's current Tag without a copy, but this pointer doesn't keep the parent alive,
  // so it must not be read after the parent is gone.
  if (parent) env.tag = std::shared_ptr<const int64_t>(std::shared_ptr<Node>(), &parent->Tag);
  // Made on the first request and then shared by the ledgers made later, since the clock holds
  // nothing that depends on a ledger.
  if (!hourClock_) hourClock_ = std::make_shared<impHourClock>(life_);
  env.roundClock = hourClock_;
  // Weights, unlike the clock, are made per ledger because the answer depends on which ledger
  // asks. The lambda holds a weak reference, so storing it in the environment doesn't extend the
  // life of the cell.
  env.pivotDataFor = [life = std::weak_ptr<impNode*>(life_)](const ledger::Ledger& l) {
    return std::make_shared<impCommitteeWeights>(life, &l);
  };
  return env;
}

bool impNode::IsVmmChannelMember() { return parent && parent->vmm && parent->vmm->IsChannelMember(); }

Error impNode::ActivateVmeResultTx(const Address& owner, const Address& contract, const types::VmTxState& state,
                                   RoundNum confirmedRound) {
  // The missing transaction context is returned as an error here because the caller expects a
  // result; AddRevokeHistory has no result and only logs.
  if (!txContext_) return ErrNotAvailable("ActivateVmeResultTx");
  return txContext_->ActivateVmeResultTx(owner, contract, state, confirmedRound);
}

void impNode::AddRevokeHistory(const Address& addr, TxHeight height, const TxPtr& tx) {
  if (!txContext_) return notAvailable("AddRevokeHistory");
  txContext_->AddRevokeHistory(addr, height, tx);
}

// ---- host and guests ----

Error impNode::setHost(const Address& addr, const types::VSecretKey& vskey, const types::VPublicKey& vpkey) {
  // Setting the same address again is allowed and goes through all the steps below, while a
  // different address is refused: once a host exists, it can't be replaced through this method.
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return Error::Text("no held-account chain");
  const auto [host, keyBind] = h->GetHost();
  (void)keyBind;
  if (host && *host != addr) return Error::Text("host already exists");
  if (host) {
    // A stored zero key means that no validate key is known yet, so any key is accepted then. A
    // known key must equal the given one, otherwise the host would go on with a key other than the
    // one it already validates with.
    const types::VPublicKey& known = h->GetHostValidateKeyPair().pk;
    if (known != types::VPublicKey{} && known != vpkey) return Error::Text("vpkey does not match");
  }
  // A new host has no transactions in the ledger yet: the copy's error is
  // only logged.
  if (Error err = AddGuest(addr))
    clog::Printf(clog::CL_Node, 7, false, "node %s(%d) host %.2x held without ledger transactions. %s\n",
                 GetNodeIDShort(), GetTag(), addr, err.text());
  // An error alone doesn't decide the outcome; the host read back from the chain does. If it is
  // the new address, the host stands and the failure is only logged, so the steps below still run.
  if (Error err = h->SetHostAccount(addr, vskey, vpkey)) {
    // A host record the disk refused: no host is set, and the caller is told.
    if (h->GetHost().first != addr) return err;
    clog::Printf(clog::CL_Node, 7, false, "node %s(%d) failed to set host keyBindInfo. %s\n", GetNodeIDShort(), GetTag(),
                 err.text());
  }
  // Done last, so the network's precheck record doesn't name a host that the chain refused.
  if (network::NetFacade* f = GetNetFacade()) f->GetPrecheckInfo([&](network::PrecheckInfo& p) { p.Host = addr; });
  QC_LEDGER_DEBUG_REGISTRY(DebugPart().RegisterDebugHost(addr));
  return {};
}

// Adding an account that is already held skips AddAccount and only copies its transactions again.
// If the copy fails the error is returned but the account stays held, which is what setHost relies
// on for a host the ledger doesn't know yet.
Error impNode::AddGuest(const Address& addr) {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return Error::Text("no held-account chain");
  if (!h->HasAccount(addr).first) {
    if (Error err = h->AddAccount(addr, GetRound())) return err;
  }
  LedgerPtr l = GetLocalLedger();
  // Without a local ledger there is nothing to copy, and holding the account alone counts as
  // success.
  if (!l) return {};
  return h->CopyAccountTxListFromLedger(addr, l.get());
}

Error impNode::RemoveGuest(const Address& addr) {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return Error::Text("no held-account chain");
  return h->RemoveAccount(addr);
}

std::pair<bool, bool> impNode::IsHoldingAccount(const Address& addr) {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return {false, false};
  return h->HasAccount(addr);
}

void impNode::SetKeyBindInfo(const Address& addr, const types::KeyBindInfo& keyBind) {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return;
  // One reading of the round serves both calls, so the account is added and its key bound under
  // the same round.
  const RoundNum round = GetRound();
  if (!h->HasAccount(addr).first) (void)h->AddAccount(addr, round);
  (void)h->SetAccountKeyBindInfo(addr, std::make_shared<types::KeyBindInfo>(keyBind), round);
}

std::vector<Address> impNode::GetGuests() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  return h ? h->GetAddrList(false) : std::vector<Address>{};
}

// Lists the guests whose second HasAccount flag is unset and for which a lowest transaction can be
// read; an account with no stored transaction is left out.
std::vector<Address> impNode::GetGuestsInSyncHoldTxChain() {
  std::vector<Address> out;
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return out;
  for (const Address& a : h->GetAddrList(false)) {
    if (h->HasAccount(a).second) continue;
    if (!h->GetAccountBottommostTx(a).ok()) continue;
    out.push_back(a);
  }
  return out;
}

// Remembers a good answer for ten rounds, as the full check reads the ledger several times and the
// activation gates ask often. A key found good at round 100 is accepted unchecked through round
// 109 and checked again at 110. A bad answer is not remembered, so a repaired key is noticed at
// the next call.
bool impNode::IsHostValidateKeyNormal() {
  const RoundNum round = GetRound();
  if (hostVKeyValidRound_ != 0 && round < hostVKeyValidRound_ + 10) return true;
  if (!_isHostValidateKeyNormal()) {
    // Zero means "no good answer remembered", so the next call is sure to run the full check.
    hostVKeyValidRound_ = 0;
    return false;
  }
  hostVKeyValidRound_ = round;
  return true;
}

// The key is normal when the host is its own representative and the ledger, at its latest
// validated round, records the same validate key that the held-account chain has. Anything missing
// on the way, whether host, key, ledger or validated round, gives false.
bool impNode::_isHostValidateKeyNormal() {
  const std::optional<Address> host = GetHost();
  if (!host) return false;
  const types::VPublicKey vpk = GetHostValidatePublicKey();
  if (vpk == types::VPublicKey{}) return false;
  LedgerPtr l = GetLocalLedger();
  if (!l) return false;
  const auto [repr, err] = l->GetAccountTargetRepresentative(*host);
  // A host represented by another account fails here, even if its own key matches.
  if (err || repr != *host) return false;
  const RoundNum validated = l->GetLatestValidatedRound();
  if (validated == 0) return false;
  // Read at the validated round and not at the newest one, so a key change that is not validated
  // yet doesn't count.
  const auto [key, kerr] = l->GetAccountValidateKey(*host, validated);
  return !kerr && key == vpk;
}

bool impNode::IAmGenesis() {
  const RoundNum round = GetRound();
  // In rounds 0 and 1 a node started as genesis is judged by its shard alone, 0 or below, without
  // asking the world info for the genesis address. From round 2 on the host has to be that
  // address.
  if (startedAsGenesis && round <= 1) return GetLocalShard() <= 0;
  ledger::world::WorldInfo* wi = GetWorldInfo();
  const std::optional<Address> host = GetHost();
  return wi && wi->GetGenesisAddr() && host && *wi->GetGenesisAddr() == *host;
}

// The readiness test is inside the loop, so a node without guests logs nothing. A failure for one
// guest is logged and the others still get their turn.
void impNode::resumeGuestTransferProcess() {
  for (const Address& g : GetGuests()) {
    if (!localView_->ContextReady()) return notAvailable("ResumeHoldAccountTransfer");
    if (Error err = localView_->Context().ResumeHoldAccountTransfer(g))
      clog::Printf(clog::CL_Node, 5, false, "N%d#%02d resuming the transfer of %.2x: %v\n", GetLocalShard(), GetTag(), g,
                   err);
  }
}

// Asks for the shard the host works in and runs `act` only if an answer names a shard other than
// `known`. No answer and the same shard both leave the node as it is.
void impNode::whenHostWorksElsewhere(const Address& host, RoundNum round, ShardNum known,
                                     std::function<void(impNode&)> act) {
  if (!localView_->ContextReady()) return notAvailable("RequestAccountWorkingShard");
  // The answer may come after the node is gone, so the callback carries the weak life_ reference
  // and passes the live node to `act`; the actions therefore don't capture `this`.
  std::weak_ptr<impNode*> token = life_;
  (void)localView_->Context().RequestAccountWorkingShard(
      host, round, false,
      [token, known, act = std::move(act)](const network::protocol::ShardRoundPair* ws, bool, network::WaitEvent) -> Error {
        std::shared_ptr<impNode*> s = token.lock();
        if (s && *s && ws && ws->Shard != known) act(**s);
        return {};
      },
      nullptr);
}

// For a host that is absent from the local ledger: if it turns out to work in another shard than
// this ledger's, a full sync starts. A host that the ledger has needs no request at all.
void impNode::resumeHostShardMigration() {
  const std::optional<Address> host = GetHost();
  LedgerPtr l = GetLocalLedger();
  if (!host || !l || l->HasAccount(*host)) return;
  whenHostWorksElsewhere(*host, GetRound(), l->GetShard(), [](impNode& n) { n.State().StartSync(state::SYNC_ALL_ELEMENTS); });
}

void impNode::recoverLostHostWorkingShard(RoundNum round) {
  const std::optional<Address> host = GetHost();
  ledger::HoldTxChain* h = GetHoldTxChain();
  LedgerPtr l = GetLocalLedger();
  if (!host || !h || !l) return;
  Result<TxPtr> bottom = h->GetAccountBottommostTx(*host);
  // Goes on only if the lowest held transaction is older than `round`. With `round` 80, a lowest
  // transaction of round 75 passes and one of round 80 doesn't: such a host has nothing before
  // that round that could be missing from the ledger.
  if (!bottom.ok() || !*bottom || static_cast<RoundNum>((*bottom)->Round) >= round) return;
  // The ledger has the host at that round, so its shard isn't lost and no request is sent.
  if (l->HasAccountAtRound(*host, round)) return;
  whenHostWorksElsewhere(*host, round, h->LocalShard(), [](impNode& n) {
    // seApplySyncedData through seWorkingShard.
    n.State().StartSync(SyncElements{(network::protocol::SeWorkingShard.v << 1) - 1});
    // The partial sync is extended to all elements if the validated world state is missing or more
    // than two rounds behind. At round 100 a state with NextRound 97 triggers it (99 < 100), one
    // with 98 doesn't.
    ledger::world::WorldInfo* wi = n.GetWorldInfo();
    const ledger::world::WorldRoundStatePtr vwrs = wi ? wi->GetLatestValidatedWorldRoundState() : nullptr;
    if (!vwrs || vwrs->Core.NextRound + 2 < n.GetRound()) n.State().StartSync(state::SYNC_ALL_ELEMENTS);
  });
}

// ---- state ----

Error impNode::IsNodeBlockedSendTx() {
  // An empty Error means sending is allowed. The checks run from host to switch, node state and
  // shard, and the first that fails names the reason. A missing parent or missing world info skips
  // its own check and doesn't block.
  if (!GetHost()) return util::cerrors::New(44);
  if (parent && !parent->enableTxSend) return Error::Text("blocked");
  if (!state_.IsNodeStateReady()) return util::cerrors::New(42);
  ledger::world::WorldInfo* wi = GetWorldInfo();
  if (wi && wi->IsNewlyCreatedShard(GetLocalShard())) return Error::Text("waiting for initial RS");
  return {};
}

// ---- activation gates ----

bool impNode::hostMayActivate() { return IsHostValidateKeyNormal() && !IsNodeBlockedSendTx(); }

// A closed gate or a missing ledger ends this quietly, since both are ordinary states of a
// starting or syncing node; the absent transaction context is logged.
void impNode::activateTxFromRecvList() {
  if (!hostMayActivate()) return;
  LedgerPtr l = GetLocalLedger();
  if (!l) return;
  if (!txContext_) return notAvailable("ActivateTxFromRecvList");
  txContext_->ActivateTxFromRecvList(l->GetLatestValidatedRound());
}

// Hands the same confirmed round to the transaction context and to the VM engine manager. A
// missing context is logged but doesn't return, because contract transactions are activated
// independently of it.
void impNode::activateLocalTransferTxFromRecvList() {
  LedgerPtr l = GetLocalLedger();
  if (!l || !l->worldInfo) return;
  if (!hostMayActivate()) return;
  const RoundNum confirmed = l->GetLatestValidatedRound();
  if (txContext_) {
    txContext_->ActivateLocalTransferTxFromRecvList(confirmed);
  } else {
    notAvailable("ActivateLocalTransferTxFromRecvList");
  }
  if (parent && parent->vmm) parent->vmm->ActivateContractTxFromRecvList(confirmed);
}

bool impNode::continueActivationPass() {
  // Asked first since it is the cheap test: with no pass left over, the host's key and state
  // aren't looked at.
  if (!txContext_ || !txContext_->ActivationPassLeft()) return false;
  // What the pass's beginning asks of the host holds for its slices too; the
  // pass waits meanwhile. A node that syncs is not ready, so its host may
  // not send (IsNodeBlockedSendTx): the pass waits for the sync too.
  if (!hostMayActivate()) return false;
  return txContext_->ContinueActivationPass();
}

Error impNode::ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                                  const ledger::TxProofInfo* proof) {
  // A closed gate, a missing ledger or host, and a receiver this host doesn't represent all return
  // success without doing anything. Only the absent transaction context and the activation itself
  // can yield an error.
  if (!hostMayActivate()) return {};
  LedgerPtr l = GetLocalLedger();
  const std::optional<Address> host = GetHost();
  if (!l || !host) return {};
  // Uses the confirmed representative, so an unconfirmed change doesn't let this host act for the
  // receiver.
  const auto [repr, err] = l->GetConfirmedAccountTargetRepresentative(receiver);
  if (err || repr != *host) return {};
  if (!txContext_) return ErrNotAvailable("ActivateTransferTx");
  return txContext_->ActivateTransferTx(receiver, sender, lead, proof);
}

// ---- transactions of an account ----

void impNode::requestTx(const Address& addr, TxHeight height, int count, bool ascending, FnOnRequestedTx onTx,
                        FnOnRequestDone onDone) {
  // Common way out to the network, used when the ledger can't answer and when it runs out halfway.
  // A function set in requestTxDataWithProofFn takes the place of the query, and either one takes
  // over the duty to call onDone.
  auto fromNetwork = [this, addr, onTx, onDone](TxHeight base, int n, bool asc) {
    if (requestTxDataWithProofFn) return requestTxDataWithProofFn(addr, base, n, asc, onTx, onDone);
    nodequeryRequestTx(*this, addr, base, n, asc, onTx, onDone);
  };
  // Height -1 with a descending order means "from the newest". The chain's height is asked for
  // first, and the fetch starts one below the answer: for an answer of 12 and a count of 3 it
  // starts at height 11. This case goes to the network without trying the local ledger.
  if (height == -1 && !ascending) {
    auto onTop = [fromNetwork, count, onDone](Result<TxHeight> top) {
      if (!top.ok()) {
        if (onDone) onDone(top.error());
        return;
      }
      fromNetwork(*top - 1, count, false);
    };
    if (requestChainHeightFn) return requestChainHeightFn(addr, onTop);
    nodequeryRequestChainHeight(*this, addr, onTop);
    return;
  }
  LedgerPtr l = GetLocalLedger();
  if (!l) return fromNetwork(height, count, ascending);
  Result<TxPtr> tx = l->GetAccountTx(addr, height);
  if (!tx.ok()) return fromNetwork(height, count, ascending);
  // With no receiver for transactions, finding the first one locally is enough to report
  // completion.
  if (!onTx) {
    if (onDone) onDone({});
    return;
  }
  onTx(parent, addr, *tx);
  // Serves from the local ledger as far as it reaches and asks the network for the rest. From
  // height 7 descending with count 3, heights 7 and 6 are delivered here; if 5 is missing, the
  // network is asked for one transaction from height 5, so nothing is delivered twice.
  for (int left = count - 1; left > 0; --left) {
    height += ascending ? 1 : -1;
    // A descending run that passes height 0 has reached the start of the chain. It ends as a
    // success even if fewer than `count` transactions were delivered.
    if (height < 0) break;
    tx = l->GetAccountTx(addr, height);
    if (!tx.ok()) return fromNetwork(height, left, ascending);
    onTx(parent, addr, *tx);
  }
  if (onDone) onDone({});
}

// ---- log functions ----

std::pair<int, Error> impNode::Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args) {
  // Needs a parent with verbose set. The returned pair is constant, so it says nothing about
  // whether a line was written.
  if (!parent || !parent->verbose) return {0, {}};
  const ShardNum shard = GetLocalShard();
  const int tag = GetTag();
  const network::NodeID& id = parent->GetNodeID();
  // The prefix values go in front of the caller's arguments in the same order as the verbs of the
  // prefix format, so the two have to be changed together. Shard 2 and tag 7 give a line that
  // begins with "N2#07(".
  std::vector<util::strfmt::Arg> all{util::strfmt::Arg(shard), util::strfmt::Arg(tag), util::strfmt::Arg(id)};
  all.insert(all.end(), args.begin(), args.end());
  const std::string fmt = "N%d#%02d(%.2x) : " + std::string(format);
  clog::Printv(clog::Bits(flag), level, false, fmt, util::clog::Args(all));
  return {0, {}};
}

std::pair<int, Error> impNode::PrintTx(uint64_t flag, unsigned level, const Address& sender, const types::TxData& tx,
                                       std::string_view format, util::clog::Args args) {
  // Also requires a host, unlike Print: transaction lines are left out on a node that has none.
  if (!parent || !parent->verbose || !GetHost()) return {0, {}};
  const ShardNum shard = GetLocalShard();
  const int tag = GetTag();
  const std::string kind = types::TxTypeString(tx.Type);
  const TxHeight height = tx.Height;
  // Five values for the five verbs of the prefix below; the caller's arguments have to follow
  // them, or they would be formatted by the wrong verbs.
  std::vector<util::strfmt::Arg> all{util::strfmt::Arg(shard), util::strfmt::Arg(tag), util::strfmt::Arg(kind),
                                     util::strfmt::Arg(sender), util::strfmt::Arg(height)};
  all.insert(all.end(), args.begin(), args.end());
  const std::string fmt = "N%d#%02d : %s [%.2x:%d] > " + std::string(format);
  clog::Printv(clog::Bits(flag), level, false, fmt, util::clog::Args(all));
  return {0, {}};
}

// ---- callback lists ----

void impNode::RegisterOnReceiveShardRSCallback(ShardNum shard, RoundNum round, const std::string& key,
                                               std::function<void()> cb, std::function<void()> onExpire) {
  if (!onExpire) {
    // A waiter without an expiry of its own: its end is at least logged.
    const int tag = GetTag();
    // Captures values and not the node, so it can still run while the node is being destroyed.
    onExpire = [tag, shard, round, key] {
      clog::Printf(clog::CL_Node, 5, false, "N#%02d shard %d round %d waiter %s ended: a later round state arrived\n",
                   tag, shard, round, key);
    };
  }
  onReceiveShardRSCallbacks_.Register(shard, round, key, std::move(cb), std::move(onExpire));
}

void impNode::AddSplitShardDoneCallback(const std::string& key, std::function<void()> cb) {
  wct_->splitShardDoneCallbacks.Add(key, std::move(cb));
}

void impNode::OnReceiveShardRSCallback(ShardNum shard, RoundNum round) { onReceiveShardRSCallbacks_.OnReceive(shard, round); }

// ---- shard and world round states, consensus locks ----

void impNode::OnConfirmShardRS(ShardNum shard, const ledger::roundstate::RoundState& rs) {
  // Pending proofs of the shard are processed only if this node is a channel member or runs an
  // engine. Otherwise they are cleared, so they don't pile up on a node that has no use for them.
  if (vmemgr::VmEngineManager* m = parent ? parent->vmm : nullptr) {
    if (m->IsChannelMember() || m->HasVmEngine()) {
      m->ProcessPendingProofs(shard);
    } else {
      m->ClearPendingProofs(shard);
    }
  }
  OnReceiveShardRSCallback(shard, rs.Core.NextRound);
  contexts_->ProcessUnconfirmedShardTxRefList(shard);
}

// Goes through the nodes assigned by this world round state and marks in the local ledger those
// evicted from the local shard, together with the shard they were assigned to. Evictions from
// other shards are passed over.
void impNode::CheckEvictedNodes(const ledger::world::WRSCore& core) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  LedgerPtr l = GetLocalLedger();
  if (!wi || !l) return;
  const ShardNum local = GetLocalShard();
  for (const auto& wevp : wi->GetGlobalInfo().GetAssignedNodesInfo(core)) {
    if (!wevp) continue;
    const ledger::world::EvictedNodeInfo& wev = *wevp;
    if (wev.EvictedShard != local) continue;
    clog::Printf(clog::CL_Ledger, 1, false,
                 "xevi:%v:CheckEvictedNodes - host:%.2x, wrsCore.NextRound.NextT():%v, wev.EvictedRound:%v, "
                 "wev.AssignedRound:%v, wev.AcceptedRound:%v\n",
                 GetTag(), wev.Host, core.NextRound, wev.EvictedRound, wev.AssignedRound, wev.AcceptedRound);
    l->MarkEvictNode(wev.Host, core.NextRound, wev.AssignedShard);
  }
}

void impNode::ResendProposedTx(const LedgerPtr& l, RoundNum round) {
  txprocess::resolver::ConflictResolver* cr = GetConflictResolver();
  if (!cr) return notAvailable("ResendProposedTx");
  // The resolver is tested before the ledger, so its absence is logged even when there is no
  // ledger to resend from.
  if (l) cr->ResendProposedTx(*l, round);
}

// The round and core are the consensus's own; the resolver only rechecks
// the ledger's lock.
void impNode::SetLastProposedRS(RoundNum) {
  txprocess::resolver::ConflictResolver* cr = GetConflictResolver();
  if (!cr) return notAvailable("CheckLockedRound");
  cr->CheckLockedRound();
}

void impNode::ProceedConsensusLock(const LedgerPtr& l, RoundNum round) {
  // The ledger's lock moves before the resolver checks it; in the reverse order the resolver would
  // judge the old lock. A null ledger skips the move but not the check.
  if (l) l->roundStates.ProceedConsensusLock(round);
  txprocess::resolver::ConflictResolver* cr = GetConflictResolver();
  if (!cr) return notAvailable("CheckLockedRound");
  cr->CheckLockedRound();
}

// Undoes a lock after a failed round: first the ledger's lock, then the remembered proposal, and
// at last the resolver looks at the result. Without a ledger nothing has been locked here, so
// nothing runs.
void impNode::RollbackConsensusLock(const LedgerPtr& l, RoundNum failedRound) {
  if (!l) return;
  l->roundStates.RollbackConsensusLock();
  ledger::roundstate::proposedRSInfo& last = l->roundStates.lastProposedRS;
  // The proposal is forgotten only if it belongs to the failed round. If round 40 failed and a
  // proposal for 41 is already remembered, that one stays.
  if (last.round == failedRound && last.rsCore) last = ledger::roundstate::proposedRSInfo{};
  txprocess::resolver::ConflictResolver* cr = GetConflictResolver();
  if (!cr) return notAvailable("RecheckLockedRound");
  cr->RecheckLockedRound();
}

// ---- INodeStateHost ----

LocalTime impNode::GetLocalTime() {
  network::NetFacade* f = GetNetFacade();
  return f ? f->GetLocalTime() : 0;
}

void impNode::SuspendStableMessages(bool suspend) {
  if (network::NetFacade* f = GetNetFacade()) f->SuspendMessage(network::St_Stable, suspend);
}

void impNode::RecordSyncStatistics() { sync_->TestProcessSyncStat(); }

// The RPC part is held weakly, so the node doesn't keep it alive. GetRpcInfo locks it under the
// same mutex and returns null once it is gone, which callers have to test for.
void impNode::SetRpcInfo(std::weak_ptr<rpc::dispatch::NodeRpcInfo> rpc) {
  std::lock_guard lk(rpcInfoMu_);
  rpcInfo_ = std::move(rpc);
}
std::shared_ptr<rpc::dispatch::NodeRpcInfo> impNode::GetRpcInfo() const {
  std::lock_guard lk(rpcInfoMu_);
  return rpcInfo_.lock();
}

std::string impNode::GetNodeIDShort() {
  if (!parent) return "";
  return util::strfmt::Sprintf("%.2x", parent->GetNodeID());
}

// ---- ICallbackHost ----

void impNode::OnReceiveVtxInLocalLedger(const Address& addr, const types::VmTxState& vtx) {
  if (LedgerPtr l = GetLocalLedger()) l->OnReceiveVtx(addr, vtx);
}

// Gives the state of exactly this round and its predecessor, as far as they lie above the base
// round the world info has for the shard. Empty means there is nothing to push.
std::optional<state::ICallbackHost::RSPushStates> impNode::GetRSPushStates(ShardNum shard, RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  ledger::world::WorldInfo* wi = GetWorldInfo();
  if (!l || !wi) return std::nullopt;
  (void)shard;  // the push is of the local ledger: its own shard's entry
  ledger::world::ShardInfo* si = wi->GetShardInfo(l->GetShard());
  std::shared_ptr<ledger::roundstate::RoundState> rs = l->GetRoundState(round);
  // The chain answers the state at or before the round: only that round's counts.
  if (rs && rs->Core.NextRound != round) rs.reset();
  // States at or below the base round are not pushed. With a base round of 50, round 50 gives
  // nothing, while round 51 is pushed.
  if (!rs || !si || si->GetBaseRound() >= rs->Core.NextRound) return std::nullopt;
  RSPushStates out{rs, l->GetRoundState(rs->Core.PrevNextRound)};
  // The predecessor follows the same rule but is only left out: with base 50, state 51 goes out
  // alone if its predecessor is 50.
  if (out.prev && si->GetBaseRound() >= out.prev->Core.NextRound) out.prev.reset();
  return out;
}

// Builds, per account changed since the previous validated round, the list of its transactions
// that this round state validates, each paired with the lead of its source transaction if there is
// one. The table is empty without a ledger or without an account snapshot for the round.
state::ValidatedTxTable impNode::CollectValidatedTxs(const ledger::roundstate::RoundState& rs) {
  state::ValidatedTxTable table;
  LedgerPtr l = GetLocalLedger();
  if (!l) return table;
  const RoundNum next = rs.Core.NextRound;
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l->GetAccountsSnapshot(next);
  if (!snap) return table;
  const RoundNum prev = l->GetPrevValidatedRound(next);
  const RoundNum snapRound = snap->GetRound();
  ledger::store::AccountsStorage& st = l->getAccountsStorage();
  (void)snap->EnumChangedAccounts(prev, false, [&](const ledger::account::AccountPtr& acc) -> Error {
    if (!acc) return {};
    const Address& addr = acc->Addr();
    std::optional<ledger::account::AliveFlagEvent> af = l->GetAccountAliveFlag(addr, snapRound);
    // An account whose alive flag is off at the snapshot's round is skipped; an account with no
    // flag recorded counts as alive.
    if (af && !ledger::account::afev_isAlive(af->On)) return {};
    // Walks back from the account's newest transaction at round `next`, so the lists run from
    // newest to oldest. If `next` is 120 and the previous validated round 118, a transaction of
    // round 118 is still taken and one of 117 ends the walk.
    for (TxPtr tx = acc->txAtRound(next, st); tx && static_cast<RoundNum>(tx->Round) >= prev;
         tx = acc->getPrevTx(tx, st)) {
      state::ValidatedTxPair pair{tx, nullptr};
      // Only a transaction that refers to another one has a source. If the lead can't be found the
      // pair keeps its null second part, and the transaction itself is still reported.
      if (types::GetRefTxInfoFromTx(tx.get())) {
        auto [src, lead, err] = l->recvInfos.GetSourceTxLead(addr, tx);
        (void)src;
        if (!err) pair[1] = lead;
      }
      table[addr].push_back(std::move(pair));
      // Height 0 is the first transaction of the account, so no earlier one is asked for.
      if (tx->Height == 0) break;
    }
    return {};
  });
  return table;
}

std::shared_ptr<ledger::world::WorldRoundState> impNode::GetWorldRoundState(RoundNum round) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  return wi ? wi->GetWorldRoundState(round) : nullptr;
}

// ---- IRoundSteps ----

bool impNode::RoundConsensusStartCame() { return wct_ && wct_->ConsensusStartCame(); }

// Without a network facade the callback is dropped and not run at once.
void impNode::AddTimedCallback(int64_t seconds, std::function<void()> cb) {
  network::NetFacade* f = GetNetFacade();
  if (!f) return;
  std::weak_ptr<impNode*> token = life_;
  // The delay is given in nanoseconds, so 3 seconds become 3000000000; the LL suffix makes the
  // multiplication 64 bits wide. When the time comes, `cb` runs only if the node is still alive,
  // so it may use the node without a check of its own.
  f->AddSleepCallback("", types::TimeDuration(seconds * 1000000000LL), {},
                      [token, cb = std::move(cb)](const std::any&) -> Error {
                        if (std::shared_ptr<impNode*> s = token.lock(); s && *s) cb();
                        return {};
                      });
}

// Adds to the running main sync and does nothing when there is none; it doesn't start one.
void impNode::AddSyncElements(SyncElements se) {
  if (const state::SyncContextPtr& s = state_.GetMainSync()) s->SetSyncElements(se);
}

// The event carries a transaction and not the key. If no validate key for this address can be read
// from it, no callback runs.
void impNode::OnHolderValidationKeyChange(const Address& addr, const ledger::roundstate::ValidatedEvents& ev) {
  const types::VPublicKey* key = types::GetValidateKeyFromTx(addr, ev.BoundValidationKey.get());
  if (key) callbackMgr_.OnHolderValidationKeyChange(addr, *key);
}

bool impNode::HasVmWork() { return parent && parent->vmm && (parent->vmm->IsChannelMember() || parent->vmm->HasVmEngine()); }

RoundNum impNode::GetLocalLatestValidatedRound() {
  LedgerPtr l = GetLocalLedger();
  return l ? l->GetLatestValidatedRound() : 0;
}

// contexts_ is tested for null too, because this can be asked before or after the contexts exist.
void impNode::NotifyConfirmedTxTimeoutsToShards() {
  txprocess::shardtx::InterShardTx* st = contexts_ ? contexts_->ShardTx() : nullptr;
  LedgerPtr l = GetLocalLedger();
  if (!st || !l) return notAvailable("NotifyConfirmedTxTimeoutsToShards");
  st->NotifyConfirmedTxTimeoutsToShards(*l);
}
void impNode::ProcessRoundDirectoryWork(RoundNum round) {
  // One readiness test covers both steps, and the name logged is that of the first one.
  if (!localView_->ContextReady()) return notAvailable("ProcessAliveFlagPendingAccounts");
  localproc::LocalContext& c = localView_->Context();
  c.ProcessAliveFlagPendingAccounts(round, [](const Address&) {});
  c.CheckAndSplitDirectory(round, [](const Address&) {});
}
void impNode::LocalOnChangeRound(RoundNum round) {
  if (!localView_->ContextReady()) return notAvailable("LocalContext.OnChangeRound");
  if (Error err = localView_->Context().OnChangeRound(round))
    clog::Printf(clog::CL_Shard, 5, false, "N%d#%02d local round change %d: %v\n", GetLocalShard(), GetTag(), round,
                 err);
}
void impNode::ProcessDecoyChannels(RoundNum round) {
  network::NetFacade* f = GetNetFacade();
  if (!joinChannel_ || !f) return notAvailable("ProcessDecoyChannels");
  joinChannel_->ProcessDecoyChannels(f, round);
}
void impNode::prepareVmEngine() {
  vmemgr::VmEngineManager* m = parent ? parent->vmm : nullptr;
  if (!m) return;
  // Only a contract runner of the current round runs engines.
  const std::optional<Address> host = GetHost();
  if (!host || !IsContractRunnerNode(*host, GetCurRound())) return;
  // Nothing to prepare if engines are running for all local contracts already; if some are missing
  // the whole preparation is started again.
  if (m->HasVmEngine() && m->HasAllLocalVmEngines()) return;
  (void)m->PrepareVmEngine(makeStoreFn_, GetDBFolder(), false, nullptr);
}
void impNode::VmmOnChangeRound(RoundNum round) {
  if (parent && parent->vmm) parent->vmm->OnChangeRound(round);
}
// Copies the current membership into the network's precheck record. The value is read before
// GetPrecheckInfo, so the engine manager isn't called from inside the record's callback.
void impNode::UpdateVmmMember() {
  if (!parent || !parent->vmm) return;
  const bool member = parent->vmm->IsChannelMember();
  if (network::NetFacade* f = GetNetFacade()) f->GetPrecheckInfo([&](network::PrecheckInfo& p) { p.VmmMember = member; });
}

// Pruning needs only the ledger and is done even if the local context isn't ready; retiring
// accounts waits for the context.
void impNode::ProcessLedgerPruning(RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return;
  (void)l->PruneLedger(round, [](const Address&, TxHeight, TxHeight, const Digest&, const Digest&) {});
  if (!localView_->ContextReady()) return notAvailable("RetireAccounts");
  localView_->Context().RetireAccounts(l, round);
}

void impNode::StartRSConsensus(RoundNum round) {
  if (!localView_->ContextReady()) return notAvailable("StartRSConsensus");
  if (Error err = localView_->Context().StartRSConsensus(round))
    clog::Printf(clog::CL_Consensus, 5, false, "N%d#%02d round-state consensus of round %d: %v\n", GetLocalShard(),
                 GetTag(), round, err);
}

// The ledger may answer with an older state, so the round is compared: asked for 50 when the
// newest state is 48, this returns null and not the state of 48.
std::shared_ptr<ledger::roundstate::RoundState> impNode::GetLocalRoundState(RoundNum round) {
  LedgerPtr l = GetLocalLedger();
  std::shared_ptr<ledger::roundstate::RoundState> rs = l ? l->GetRoundState(round) : nullptr;
  return rs && rs->Core.NextRound == round ? rs : nullptr;
}

void impNode::GenerateCloseAccountTxProof(const ledger::roundstate::RoundState& rs) {
  if (LedgerPtr l = GetLocalLedger()) l->GenerateCloseAccountTxProof(rs);
}

void impNode::ProcessCloseAccountProofs(RoundNum round, bool skipNotify) {
  LedgerPtr l = GetLocalLedger();
  ledger::world::WorldInfo* wi = GetWorldInfo();
  if (!l || !wi) return;
  // Addresses are collected first and removed after the loop, since removing an entry while
  // iterating over closeAccountTxProof could invalidate the loop's iterator.
  std::vector<Address> settled;
  const ledger::world::WorldRoundStatePtr& vwrs = wi->GetLatestValidatedWorldRoundState();
  for (const auto& [addr, info] : l->closeAccountTxProof) {
    const ledger::world::ClosedAccountInfo* closed = wi->GetGlobalInfo().GetClosedAccount(addr);
    if (!closed) {
      if (skipNotify) continue;
      (void)round;
      notAvailable("NotifyCloseAccountProofToWorld");
      continue;
    }
    // A proof is dropped once a validated world state lies beyond the round in which the account
    // was closed. For an account closed at round 30, a state with NextRound 31 settles it and one
    // with 30 doesn't.
    if (vwrs && vwrs->Core.NextRound > closed->ClosedRound) settled.push_back(addr);
  }
  for (const Address& a : settled) l->RemoveCloseAccountTxProof(a);
}

void impNode::MarkConfirmationByLedger() {
  if (LedgerPtr l = GetLocalLedger()) l->recvInfos.MarkConfirmationByLedger(l.get(), &callbackMgr_);
}

bool impNode::HostInLocalLedger(RoundNum round) {
  const std::optional<Address> host = GetHost();
  LedgerPtr l = GetLocalLedger();
  return host && l && l->HasAccountAtRound(*host, round).has_value();
}

std::optional<ledger::roundstate::ValidatedEvents> impNode::TakeChangeShardEvent() {
  if (!localView_->ContextReady()) return std::nullopt;
  return localView_->Context().GetChangeShardEvent();
}

void impNode::ProcessChangeRepresentative(const Address& addr, RoundNum round,
                                          const ledger::roundstate::ValidatedEvents& ev) {
  if (!localView_->ContextReady()) return notAvailable("ProcessChangeRepresentative");
  if (Error err = localView_->Context().ProcessChangeRepresentative(addr, round, ev))
    clog::Printf(clog::CL_Shard, 5, false, "N%d#%02d representative change of %.2x: %v\n", GetLocalShard(), GetTag(),
                 addr, err);
}
void impNode::UpdateAccountGroupDirectory(const Address& repr, const std::vector<Address>& addrs, RoundNum round,
                                          ShardNum shard) {
  if (!localView_->ContextReady()) return notAvailable("UpdateAccountGroupDirectory");
  localView_->Context().UpdateAccountGroupDirectory(repr, addrs, round, shard, 0);
}
void impNode::ProcessAccountImmigration(const Address& addr, RoundNum round,
                                        const ledger::roundstate::ImmigrationEvent& ev) {
  // A zero RoundP1 marks an empty event. It is tested before the readiness of the local context,
  // so empty events cause no log entry.
  if (ev.RoundP1 == 0) return;
  if (!localView_->ContextReady()) return notAvailable("ProcessAccountImmigration");
  if (Error err = localView_->Context().ProcessAccountImmigration(addr, round, ev))
    clog::Printf(clog::CL_Shard, 5, false, "N%d#%02d immigration of %.2x: %v\n", GetLocalShard(), GetTag(), addr, err);
}
void impNode::AddAccountEmigrationEvent(const ledger::roundstate::ValidatedEvents& ev) {
  if (!localView_->ContextReady()) return notAvailable("AddAccountEmigrationEvent");
  if (ev.Emigration) localView_->Context().AddAccountEmigrationEvent(ev.Addr, ev.Emigration);
}
void impNode::AddAccountEvictionEvent(const ledger::roundstate::ValidatedEvents& ev) {
  if (!localView_->ContextReady()) return notAvailable("AddAccountEvictionEvent");
  localView_->Context().AddAccountEvictionEvent(ev.Addr, ev.Eviction);
}
void impNode::ConflictProcessConfirm(RoundNum round) {
  txprocess::resolver::ConflictResolver* cr = GetConflictResolver();
  if (!cr) return notAvailable("ProcessConfirm");
  cr->ProcessConfirm(round);
}

// Goes through the ledger's monitored sent transactions after a round state was confirmed and
// offers those that are due to InterShardTx. It decides by destination, through the `check`
// callback, whether a transaction goes out now, and has the missing proof made at that moment.
void impNode::processLedgerOnConfirmRS(const ledger::roundstate::RoundState& rs) {
  LedgerPtr l = GetLocalLedger();
  if (!l) return;
  const RoundNum next = rs.Core.NextRound;
  const ShardNum shard = l->GetShard();
  const RoundNum confirmed = l->GetLatestValidatedRound();
  const RoundNum pruned = l->GetPrunedRound();
  // Comes before the test for InterShardTx, so entries noted as pruned on an earlier pass are
  // dealt with even when nothing can be sent.
  l->DeletePrunedSentTxFromMontList();
  txprocess::shardtx::InterShardTx* st = Contexts().ShardTx();
  if (!st) return notAvailable("NotifyTxWithProofToShard");

  // The entries are gathered first: sending and pruning change the list.
  std::vector<std::pair<Address, ledger::TxProofInfoPtr>> due;
  l->GetMontList().EnumMontList(next, [&](const Address& sender, const ledger::TxProofInfoPtr& e) {
    // A transaction is due only if it is older than the latest validated round. With 100
    // validated, one of round 99 is taken and one of round 100 waits for a later confirmation.
    if (e && e->Tx && static_cast<RoundNum>(e->Tx->Round) < confirmed) due.emplace_back(sender, e);
  });
  std::weak_ptr<impNode*> token = life_;
  // The callback refers to the ledger weakly, so a stored callback doesn't keep a swapped-out
  // ledger alive.
  std::weak_ptr<ledger::Ledger> noted = l;
  for (const auto& [sender, e] : due) {
    // The owner is no longer in this ledger, so the entry is noted for removal and not sent.
    if (!l->HasAccount(e->Owner)) {
      l->AddPrunedSentTx(sender, e->Tx);
      continue;
    }
    // Whether the transaction goes to `dest` now, making its proof when due.
    auto check = [token, noted, shard, confirmed, pruned, sender = sender, e = e](ShardNum dest) -> bool {
      // The callback may be asked later, so node and ledger are looked up again; if either is
      // gone, the transaction is not sent.
      std::shared_ptr<impNode*> s = token.lock();
      LedgerPtr l = noted.lock();
      if (!s || !*s || !l) return false;
      impNode& n = **s;
      LedgerPtr local = n.GetLocalLedger();
      // The proof would be made with the shard number captured above. If the local ledger has
      // changed to another shard since, that number no longer fits, and the answer is no.
      if (!local || local->GetShard() != shard) return false;
      const RoundNum txRound = static_cast<RoundNum>(e->Tx->Round);
      ledger::world::WorldInfo* wi = n.GetWorldInfo();
      ledger::world::ShardInfo* si = wi ? wi->GetShardInfo(dest) : nullptr;
      if (si) {
        ledger::roundstate::RoundStatePtr latest = si->GetLatestRoundState(wi->GetShardsStorage());
        // The destination has already pruned past the round of this transaction, so sending it is
        // of no use any more; the entry is noted for removal.
        if (latest && latest->Core.PruneRound > txRound) {
          l->AddPrunedSentTx(sender, e->Tx);
          return false;
        }
        const ledger::roundstate::RoundStatePtr& vrs = si->GetLatestValidatedRoundState();
        // The destination's validated state has to be more than three rounds past the transaction:
        // for round 100, NextRound has to be at least 104. A missing proof is made now, and the
        // transaction goes out only if that worked.
        if (vrs && vrs->Core.NextRound > txRound + 3) {
          if (!e->HasProof()) l->GetMontList().GenerateSendTxProofInMontInfo(shard, confirmed, pruned, sender, e);
          return e->HasProof();
        }
      }
      // Reached when the destination isn't known or hasn't validated far enough. An entry that
      // already has its proof is not sent again from here.
      if (e->HasProof()) return false;
      const Address* target = types::GetTargetFromTx(e->Tx.get());
      if (txRound < confirmed && target && (*target)[23] != 0) {
        l->GetMontList().GenerateSendTxProofInMontInfo(shard, confirmed, pruned, sender, e);
        return e->HasProof();
      }
      return false;
    };
    if (Error err = st->NotifyTxWithProofToShard(e, check))
      clog::Printf(clog::CL_Shard, 5, false, "N%d#%02d sending a monitored transaction of %.2x: %v\n",
                   GetLocalShard(), GetTag(), sender, err);
  }
  (void)st->CheckNNotifyRecvInfoWithProofToShard();
}

void impNode::NotifyValidatedDirectoryUpdates(RoundNum baseRound, RoundNum round) {
  if (!localView_->ContextReady()) return notAvailable("NotifyValidatedDirectoryUpdates");
  localView_->Context().NotifyValidatedDirectoryUpdates(baseRound, round);
}

void impNode::ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) {
  if (txContext_) txContext_->ClearOpenRequestedAccounts(rs);
}

void impNode::VmmOnConfirmRoundState(RoundNum round, const std::vector<ledger::roundstate::VmeBlockEvent>* blocks) {
  if (!parent || !parent->vmm) return;
  std::vector<std::shared_ptr<ledger::roundstate::VmeBlockEvent>> events;
  // The events are copied into shared objects, so the engine manager can keep them after the
  // caller's vector is gone. A null list becomes an empty one, and the manager still hears of the
  // round.
  if (blocks)
    for (const ledger::roundstate::VmeBlockEvent& b : *blocks)
      events.push_back(std::make_shared<ledger::roundstate::VmeBlockEvent>(b));
  parent->vmm->OnConfirmRoundState(round, events);
}

void impNode::NotifyValidatedContractEvents(RoundNum, const ledger::roundstate::ValidatedEventList& events) {
  if (!HasVmWork()) return;
  if (!events.ContractEvents.Execute.empty() || !events.ContractEvents.Revoke.empty())
    notAvailable("NotifyContractExecTxWithProofToShard");
}

void impNode::ClearRevokeHistory(RoundNum round) {
  if (txContext_) txContext_->ClearRevokeHistory(round);
}

// Points into the local ledger, which the returned pointer does not keep alive, so it should be
// used at once and not stored. Null means there is no local ledger.
std::map<Address, RoundNum>* impNode::RevivedAccounts() {
  LedgerPtr l = GetLocalLedger();
  return l ? &l->accounts.revivedAddress : nullptr;
}

void impNode::CheckRevivedAccount(const Address&, RoundNum, bool) { notAvailable("RequestAccountDirectory"); }

// Without a ledger there is nothing to compare and the answer is true, so no mismatch is reported.
// A ledger that has no incentive info gives false.
bool impNode::PivotStateMatches() {
  LedgerPtr l = GetLocalLedger();
  if (!l) return true;
  const ledger::roundstate::EpochState& es = l->epochs.GetEpochState();
  const ledger::roundstate::IncentiveInfo* info = es.GetLatestIncentiveInfo();
  return info && info->NewEpochPivotStateHash == es.GetLatestPivotStateHash();
}

void impNode::LogPivotMismatch() {
  clog::Printf(clog::CL_Ledger, 1, false, "N%d#%02d pivot state hash mismatched during onConfirmRoundState\n",
               GetLocalShard(), GetTag());
}

void impNode::ProcessConfirmWRS(RoundNum nextRound) {
  if (!localView_->ContextReady()) return notAvailable("ProcessConfirmWRS");
  localView_->Context().ProcessConfirmWRS(nextRound);
}

// Recomputes the hash of the global info for this round with the state's round differences applied
// and compares it with the one the state carries. Without world info the answer is true, as
// nothing could be compared.
bool impNode::WorldGlobalInfoMatches(const ledger::world::WorldRoundState& wrs) {
  ledger::world::WorldInfo* wi = GetWorldInfo();
  if (!wi) return true;
  return wi->GetGlobalInfo().CalculateHash(wrs.Core.NextRound, &wrs.Core.RoundDiffs) == wrs.Core.GlobalInfoHash;
}

void impNode::PruneWorldGlobalInfo(RoundNum round) {
  if (ledger::world::WorldInfo* wi = GetWorldInfo()) wi->GetGlobalInfo().Prune(round);
}

// Sets the world's locked round to the proposed one; ResetWorldLock releases it. Without world
// info both do nothing.
void impNode::LockWorldForProposal(RoundNum proposedRound) {
  if (ledger::world::WorldInfo* wi = GetWorldInfo()) wi->SetLockedRound(proposedRound);
}

void impNode::ResetWorldLock() {
  if (ledger::world::WorldInfo* wi = GetWorldInfo()) wi->ResetLockedRound();
}

// Replaces the remembered round and core in one assignment, so the two belong to the same
// proposal. The core is shared and const, so it can't be changed through this record.
void impNode::SetLastProposedWRS(RoundNum round, const std::shared_ptr<const ledger::world::WRSCore>& core) {
  WorldCtx().wcsc.lastProposedWRS = worldproc::proposedWRSInfo{round, core};
}

}  // namespace qc::node

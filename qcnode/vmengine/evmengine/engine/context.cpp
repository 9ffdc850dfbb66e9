#include "vmengine/evmengine/engine/context.h"

#include <mutex>

#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/csctraits.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/exec/netstorage.h"

namespace qc::vmengine::evmengine::engine {

namespace strfmt = util::strfmt;

namespace {

std::mutex& ctxModeMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, ExVmeContextMaker>& ctxModeTable() {
  static std::map<std::string, ExVmeContextMaker> t;
  return t;
}
std::map<std::string, ExVmeContextMaker>& ctxBuiltInModeTable() {
  static std::map<std::string, ExVmeContextMaker> t;
  return t;
}
ContractSyncMaker& ctxContractSyncMaker() {
  static ContractSyncMaker m;
  return m;
}
const char* const ctxSingleModes[] = {"EVX", "NVM", "PREVM", "SingleFast"};

}  // namespace

void RegisterExVmeContext(const std::string& sysType, ExVmeContextMaker maker) {
  std::lock_guard g(ctxModeMutex());
  ctxModeTable()[sysType] = std::move(maker);
}

void SetBuiltInExVmeContext(const std::string& sysType, ExVmeContextMaker maker) {
  std::lock_guard g(ctxModeMutex());
  ctxBuiltInModeTable()[sysType] = std::move(maker);
}

void SetContractSyncMaker(ContractSyncMaker maker) {
  std::lock_guard g(ctxModeMutex());
  ctxContractSyncMaker() = std::move(maker);
}

bool IsSingleModeName(const std::string& sysType) {
  for (const char* m : ctxSingleModes)
    if (sysType == m) return true;
  return false;
}

void KeyedCallbackList::Add(const std::string& cbId, std::function<void()> cb) {
  if (!cbId.empty()) {
    if (index.count(cbId)) return;
    index.insert(cbId);
  }
  callbacks.emplace_back(cbId, std::move(cb));
}

void KeyedCallbackList::Call() {
  auto list = std::move(callbacks);
  callbacks.clear();
  index.clear();
  for (auto& [cbId, cb] : list)
    if (cb) cb();
}

// The engine as its message layer sees it.
class Context::chReceiver final : public vmprotocol::INodeChannel {
 public:
  explicit chReceiver(Context* ct) : ct(ct), join(std::make_shared<network::protocol::JoinChannelContext>()) {
    join->Init();  // its join and decoy tables: without them every join fails
  }
  Error CarryVmBroadcast(const Bytes& data) override {
    return ct->node ? ct->node->CarryVmBroadcast(ct->id, data) : Error::Text("no node");
  }
  std::optional<types::Address> GetHost() override { return ct->node ? ct->node->GetHost() : std::nullopt; }
  VPublicKey GetHostValidatePublicKey() override { return ct->node ? ct->node->GetHostValidatePublicKey() : VPublicKey{}; }
  types::VSecretKey GetHostValidateSecretKey() override {
    return ct->node ? ct->node->GetHostValidateSecretKey() : types::VSecretKey{};
  }
  network::protocol::JoinChannelContext* GetJoinChannelContext() override { return join.get(); }
  types::RoundNum GetRound() override { return ct->vmRound; }
  bool IsVMEngineRunnerNode(const types::Address& addr, types::RoundNum round, const types::Address&) override {
    // round is a VM round; the stake lock is checked at the native round it
    // falls in, capped at the latest validated one, as its key is.
    return ct->node && ct->node->IsValidVmRunnerHost(addr, ct->keyRoundAt(ct->getQuarnRoundFromRound(round)));
  }
  // round is a VM round; the node is asked at the native round it falls in,
  // capped at the latest validated one, so a member check is answered at once.
  Error ReqAccountValidateKey(const types::Address& addr, types::RoundNum round, FnKey fn) override {
    return ct->reqKeyAtVmRound(addr, round, [fn](const VPublicKey* k) -> Error {
      fn(k);
      return {};
    });
  }

 private:
  Context* ct;
  std::shared_ptr<network::protocol::JoinChannelContext> join;
};

Context::Context()
    : vmLedger(vmledger::NewVmLedger()),
      vmCstate(std::make_shared<VmConsensusState>()),
      life_(std::make_shared<int>(0)) {}

// Only engines are ever stored there (setDebugCurrentContext).
Context* DebugCurrentContext() { return static_cast<Context*>(exec::debug_currentContext.load()); }
void setDebugCurrentContext(Context* ct) { exec::debug_currentContext.store(ct); }

Context::~Context() {
  exec::IContractLogEngine* self = this;
  (void)exec::debug_currentContext.compare_exchange_strong(self, nullptr);
  life_.reset();
}

Result<std::unique_ptr<Context>> MakeVmEngine(const MakeVmEngineArgs& args) {
  auto ct = std::make_unique<Context>();
  ct->Tag = args.tag;
  ct->netFacade = args.net;
  ct->net = VmNetFacade::MakeVmNetFacade(&ct->id, args.net);
  ct->net->Tag = args.tag;
  ct->quarnRound = args.round;
  ct->roundInterval = TimeDuration(VmRoundIntervalDefault);
  ct->consensusTime = TimeDuration(VmConsensusTimeDefault);
  ct->executeTime = TimeDuration(VmExecuteTimeDefault);
  ct->roundBlockCount = 0;
  ct->roundBlockTotal = QuarnRoundInterval / VmRoundIntervalDefault;
  ct->vmRound = ct->getRoundFromQuarnRound(args.round);
  ct->folder = args.dbFolder;
  if (args.storeMaker) {
    if (Error err = ct->vmLedger->SetStorage(args.storeMaker, args.dbFolder + "/vm", args.resetDB)) return err;
  }
  VmLedger::EnableReducingMem(args.enableReducingMem);
  VmLedger::EnableReducingStorage(args.enableReducingStorage);
  ct->vmLedger->Tag = args.tag;
  ct->vmLedger->SetLastRoundPtr(&ct->vmRound);
  ct->SysType = "EVM";
  ct->withSyncContext = args.withSyncContext;
  if (args.storeMaker && args.withEVMContext) {
    const std::string& folder = ct->vmLedger->GetDBFolder();
    Result<std::shared_ptr<EVMContext>> made = MakeEVMContext(
        ct.get(), ContractDBPath(folder.empty() ? args.dbFolder + "/vm" : folder), args.openContractDB);
    // Without its store the engine serves nothing, and says why.
    if (made.ok())
      ct->evmContext = std::move(*made);
    else
      ct->storeRefused = made.error();
    ct->evmc = ct->evmContext;
    const std::string storageUrl = args.netStorageUrl.empty() ? exec::NetStorageFlag()->Get() : args.netStorageUrl;
    if (ct->evmContext && !storageUrl.empty()) ct->evmContext->SetNetStorage(std::make_shared<exec::NetStorage>(storageUrl));
  }
  return ct;
}

types::RoundNum Context::getRoundFromQuarnRound(types::RoundNum r) const {
  if (roundInterval.Nanoseconds() <= 0) return r;
  return static_cast<types::RoundNum>(static_cast<uint64_t>(r) * static_cast<uint64_t>(QuarnRoundInterval) /
                                      static_cast<uint64_t>(roundInterval.Nanoseconds()));
}

types::RoundNum Context::getQuarnRoundFromRound(types::RoundNum v) const {
  if (roundInterval.Nanoseconds() <= 0) return v;
  return static_cast<types::RoundNum>(static_cast<uint64_t>(v) * static_cast<uint64_t>(roundInterval.Nanoseconds()) /
                                      static_cast<uint64_t>(QuarnRoundInterval));
}

void Context::bindRunnersWithoutCommittee() {
  std::weak_ptr<int> w = life_;
  vmLedger->SetRunnersWithoutCommittee(
      [this, w](types::RoundNum vmRound) -> std::optional<vmledger::VmRunnerList> {
        if (!w.lock() || !node || !vmCstate->committee.empty()) return std::nullopt;
        vmledger::VmRunnerList list;
        list.runners = node->GetVmEngineRunners(id, keyRoundAt(getQuarnRoundFromRound(vmRound)));
        if (list.runners.empty()) return std::nullopt;
        // The host weighs a state beside the other runners only where it
        // signed it (the ledger's check): a new runner votes once it has
        // caught up, and a runner that lost its committee still counts the
        // votes it gave.
        list.self = node->GetHost();
        return list;
      },
      [this, w](const types::Address& addr, types::RoundNum vmRound, vmledger::VPKeyAnswer answer) -> Error {
        if (!w.lock()) return answer(nullptr);
        return reqKeyAtVmRound(addr, vmRound, std::move(answer));
      });
}

types::RoundNum Context::keyRoundAt(types::RoundNum r) const {
  if (!node) return r;
  const types::RoundNum validated = node->GetLatestValidatedRound();
  return r < validated ? r : validated;
}

Error Context::reqKeyAtVmRound(const types::Address& addr, types::RoundNum vmRound, INodeVm::FnValidateKey fn) {
  if (!node) return Error::Text("no node");
  return node->ReqAccountValidateKey(addr, keyRoundAt(getQuarnRoundFromRound(vmRound)), std::move(fn));
}

TimeDuration Context::calculateAdjustedTimeSecond() const {
  const int64_t ri = roundInterval.Nanoseconds();
  if (ri > 0 && ri < QuarnRoundInterval) return TimeDuration(1'000'000'000 / (QuarnRoundInterval / ri));
  return TimeDuration(1'000'000'000);
}

void Context::SetRoundInterval(TimeDuration interval) {
  roundInterval = interval.Nanoseconds() < QuarnRoundInterval ? interval : TimeDuration(0);
  const int64_t base = roundInterval.Nanoseconds() ? roundInterval.Nanoseconds() : QuarnRoundInterval;
  const int64_t s = base / 120;
  consensusTime = TimeDuration(s);
  executeTime = TimeDuration(90 * s);
  roundBlockCount = 0;
  roundBlockTotal = roundInterval.Nanoseconds() ? QuarnRoundInterval / roundInterval.Nanoseconds() : 1;
}

void Context::SetEngineParts(EngineParts parts) {
  if (parts.evmc) {
    evmc = std::move(parts.evmc);
    evmContext = std::dynamic_pointer_cast<EVMContext>(evmc);
  }
  csc = std::move(parts.csc);
  synct = std::move(parts.synct);
  execState = std::move(parts.exec);
}

void Context::contractLog(const types::Address& addr, const std::string& text) {
  if (evmc) evmc->Test_SaveContractLog(addr, text);
}

Error Context::SetVmeConfig(const VmeConfig& cfg) {
  const types::Address zero{};
  if (!IsSingleModeName(cfg.SysType)) {
    exVmeContext.reset();
    SysType = "EVM";
    contractLog(zero, strfmt::Sprintf("VME Config: TypeMode[%s::%s] VmeGenesis(%t)", SysType, cfg.SysType, cfg.Genesis));
    return {};
  }
  if (!cfg.Genesis) {
    Error err = Error::Text(strfmt::Sprintf("VmeMode %s Error : SingleMode Genesis Only", cfg.SysType));
    contractLog(zero, err.text());
    return err;
  }
  ExVmeContextMaker maker;
  {
    std::lock_guard g(ctxModeMutex());
    auto it = ctxModeTable().find(cfg.SysType);
    if (it != ctxModeTable().end()) maker = it->second;
    if (!maker) {
      auto b = ctxBuiltInModeTable().find(cfg.SysType);
      if (b != ctxBuiltInModeTable().end()) maker = b->second;
    }
  }
  std::unique_ptr<ExVmeContext> ex = maker ? maker() : nullptr;
  if (!ex) {
    Error err = Error::Text(strfmt::Sprintf("VmeMode %s Error : mode not available", cfg.SysType));
    contractLog(zero, err.text());
    return err;
  }
  exVmeContext = std::move(ex);
  SysType = cfg.SysType;
  exVmeContext->Init(this);
  contractLog(zero, strfmt::Sprintf("VME Config: TypeMode[%s::%s] VmeGenesis(%t)", SysType, cfg.SysType, cfg.Genesis));
  return {};
}

bool Context::IsSingleMode() const { return exVmeContext && exVmeContext->IsSingleMode(); }

Error Context::Init(INodeVm* n, const types::Address& vmId, bool readData, bool writeData,
                    const VmeConfig* cfg) {
  node = n;
  id = vmId;
  const VmeConfig config = cfg ? *cfg : VmeConfig{};
  creator = config.Creator;
  if (node) roundBlockTime = node->GetUTCFromRound(node->GetRound());
  if (Error err = SetVmeConfig(config)) return err;

  chRecv = std::make_unique<chReceiver>(this);
  net->Init(chRecv.get(), vmprotocol::VMSG_JOIN_CHANNEL, &id, "VMSG_JOIN_CHANNEL");
  recvTxList.Init();
  executedTxList.clear();
  vmTxListToPropose.clear();
  // The round-state consensus driver, unless another consensus is installed.
  if (!csc) {
    cscAdapter = std::make_unique<cscTraits>(this);
    rsc = MakeEngineRSConsensus(this, cscAdapter.get(), Tag);
    csc = rsc;
  }
  // The catch-up sync, unless another one is installed (and only where it
  // was asked for: MakeVmEngineArgs::withSyncContext).
  if (!synct && withSyncContext) {
    if (IContractSync* cs = ContractSync()) synct = cs->MakeSyncContext(config.Genesis);
  }
  // Engines that start together each hear their own registration first: only
  // the creator may found the committee, so that all of them grow the same
  // one.
  vmCstate->firstMember.reset();
  if (creator != types::Address{}) vmCstate->firstMember = creator;
  bindMessages();
  if (IContractSync* cs = ContractSync()) cs->Bind();
  announcedRound.reset();
  initRunnerProtocol();

  vmSyncCompleteCallbacks = KeyedCallbackList();
  if (rsc) rsc->Reset();
  vmCstate->Init(*vmLedger);
  vmledger::BindConsensusStateToLedger(vmCstate, *vmLedger);
  bindRunnersWithoutCommittee();
  net->SetVmCstate(vmCstate.get());
  vmLedger->SetStorageWritable(writeData);

  if (readData) {
    // Members and candidates not stored read as none. Records of them that
    // do not read are not taken as none (the engine would found another
    // committee over them) and nothing is written over them. A committee
    // engine, or one that runs alone, then counts its ledger as not read: it
    // takes no latest executed transaction from it, as when a record of its
    // ledger does not read below. (An "EVX" or "NVM" engine, whose state
    // rests on its own records, goes on.)
    const bool alone = SysType == "SingleFast" || SysType == "PREVM";
    const Error cstateUnread = vmCstate->ReadData();
    const Error loadFails = !exVmeContext || alone ? cstateUnread : Error{};
    if (cstateUnread && !loadFails)
      util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                         "VM ledger in %s does not read at its start (%s): nothing is written over it until the "
                         "record is put back\n",
                         vmLedger->GetDBFolder(), cstateUnread.text());
    std::weak_ptr<int> w = life_;
    // The load's result reaches onLoadResult once: through the callback, or,
    // when the read fails before it gets there, from its direct error (else
    // a failed read would keep what it loaded and schedule no sync).
    auto reported = std::make_shared<bool>(false);
    // The stored votes name VM rounds: each voter's key is asked for at the
    // native round that VM round falls in (at most the node's validated
    // one), as every other vote check does. Asked for at the VM round
    // itself, a native round the node has not reached when VM rounds run
    // faster, no key came and every restart threw the stored chain away.
    Error readErr = vmLedger->ReadLedgerData(
        [this, w](const types::Address& addr, types::RoundNum vmRound, vmledger::VPKeyAnswer fn) -> Error {
          if (!w.lock()) return Error::Text("engine gone");
          return reqKeyAtVmRound(addr, vmRound, std::move(fn));
        },
        [this, w, reported, loadFails](Error err) {
          if (*reported || !w.lock()) return;
          *reported = true;
          onLoadResult(err ? std::move(err) : loadFails);
        });
    if (loadFails && !vmLedger->ExecutedRefUnread()) vmLedger->SetExecutedRefUnread(loadFails);
    if (readErr && !*reported) {
      *reported = true;
      onLoadResult(std::move(readErr));
    }
    // An engine reopened on its folders continues the contract chain it
    // stored. One that runs alone making contract blocks has no runners to
    // take a chain that does not read back from: it refuses its store, as
    // a damaged one is refused, and writes nothing over it; so it does when
    // its store lacks the newest states its ledger records executed (an
    // older copy put back, whose states a committee engine takes from its
    // runners), and when its ledger does not read (its latest executed
    // transaction not taken: it would make a new chain over its store). A
    // committee engine whose chain does not read back stands on no block:
    // it serves no state ("VME not ready") and executes nothing until it
    // stands on one again (its folder put back, or its chain taken from its
    // runners). (An "EVX" engine reads its chain back in its own set-up.)
    Error unread, behind;
    if (Error why = vmLedger->ExecutedRefUnread(); why && alone)
      unread = Error::Text("cannot be checked against the engine's ledger: " + why.text());
    else
      (void)restoreContractChain(&unread, &behind);
    if (!unread && alone) unread = behind;
    // (A committee engine's: the modes that run alone refuse the store
    // above, and "EVX" and "NVM" engines keep their state by their own
    // records.)
    if (Error why = vmLedger->ExecutedRefUnread(); why && !exVmeContext)
      util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                         "VM ledger in %s does not read at its start (%s): no state of the engine is served (\"VME "
                         "not ready\") until it takes its ledger again from its runners\n",
                         vmLedger->GetDBFolder(), why.text());
    if (unread && evmContext) {
      if (alone)
        dropEVMContext(RefuseContractStore(evmContext->GetPathDB(), unread.text(), true));
      else
        util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                     "EVM database: store %s %s: no state of it is served (\"VME not ready\") until the engine "
                     "stands on a block again (the folder put back, or its chain taken from its runners)\n",
                     evmContext->GetPathDB(), unread.text());
    }
  } else {
    onLoadResult(Error{});
  }
  // A single-node engine writes its own round states, which the VM ledger
  // takes only with the votes of its committee: its host is that committee.
  if (SysType == "SingleFast") {
    if (Error err = foundHostCommittee())
      contractLog(types::Address{}, strfmt::Sprintf("Found Committee Error: %v", err));
  }
  vmeConfig = config;
  initialised = true;
  if (!rpcInfo) {
    evxrpc::OpenEvxOptions opts;
    opts.folder = folder;
    auto rpc = evxrpc::OpenEvxRPC(&AsVmeContext(), opts);
    if (rpc.ok()) rpcInfo = rpc.value();
    else contractLog(types::Address{}, strfmt::Sprintf("OpenEvxRPC Error: %v", rpc.error()));
  }
  // A queued call wakes the loop that runs the engine, which serves it at
  // once (ServeRpcCalls) rather than at the next timer tick.
  if (rpcInfo) rpcInfo->SetOnQueued([] { WakeForRpcCall(); });
  return {};
}

void Context::onLoadResult(Error err) {
  if (err) vmLedger->ClearLoadedData();
  if (synct) synct->SetSyncElements(vmprotocol::GetSyncFullElements());
  contractLog(types::Address{}, strfmt::Sprintf("VME Context INIT: NeedSync(%t) VmeID[%x] (%s)", !vmeConfig.Genesis,
                                                 ByteView(id), types::EncodeBytesToCrcBase32(ByteView(id))));
}

void Context::bindMessages() {
  std::weak_ptr<int> w = life_;
  auto guard = [this, w](Error (Context::*fn)(const network::Message&)) {
    return [this, w, fn](const network::Message& m) -> Error {
      if (!w.lock()) return Error::Text("engine gone");
      return (this->*fn)(m);
    };
  };
  struct binding {
    MsgType id;
    Error (Context::*fn)(const network::Message&);
  };
  const binding msgs[] = {
      {VMSG_PUT_RECVTXLIST, &Context::onReceivePutRecvTxList},
      {VMSG_PUT_RECVUNCONFIRMEDTXLIST, &Context::onReceivePutUnconfirmedTxList},
      {VMSG_PUT_RECVREVOKETXLIST, &Context::onReceiveRevokeTxList},
  };
  for (const binding& b : msgs) {
    net->SetMessageHandler(b.id, 0, guard(b.fn));
  }
  // Nothing sends proposals unless the switch is on: only then is the
  // handler bound.
  if (types::TF_PROPOSE_VME_TX)
    net->SetMessageHandler(VMSG_PROPOSE_CONTRACT_TXLIST, 0, guard(&Context::onReceiveProposeContractTxList));

  // Contract state requests. The state request is declined; the linked
  // state request answers with the linked-state data (no state bytes); the
  // state-trie request is served by the state-trie sync (bound at Init);
  // the block request serves the contract chain.
  const MsgType queries[] = {VMSG_REQ_CONTRACT_STATE};
  for (const MsgType qid : queries) {
    net->SetQueryHandler(qid, TimeDuration(consensus::VmQueryExpire), 0, false,
                         [this, w](const network::ReplyKey& key, const network::PeerRef&, ByteView) -> Error {
                           if (!w.lock()) return Error::Text("engine gone");
                           return net->SkipReply(key, Error{});
                         });
  }
  net->SetQueryHandler(VMSG_REQ_CONTRACT_BLOCK_SYNC, TimeDuration(consensus::VmQueryExpire), 0, false,
                       [this, w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) -> Error {
                         if (!w.lock()) return Error::Text("engine gone");
                         return onReceiveReqContractBlockSync(key, peer, m);
                       });
  // Served also while the engine catches up; identical requests share one
  // query.
  net->SetQueryHandler(VMSG_REQ_CONTRACT_LINKED_STATE, TimeDuration(consensus::VmQueryExpire), 0, false,
                       [this, w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) -> Error {
                         if (!w.lock()) return Error::Text("engine gone");
                         return onReceiveReqContractLinkedState(key, peer, m);
                       });
}

std::pair<int, Error> Context::Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                     util::clog::Args args) {
  if (!node) return {0, Error::Text("no node")};
  const std::string f = "evme : " + std::string(format);
  return node->Print(flag, level, f, args);
}

const network::NodeID& Context::getNodeID() { return netFacade ? netFacade->GetID() : network::EmptyNodeID; }

network::LocalTime Context::localTime() { return netFacade ? netFacade->GetLocalTime() : 0; }

void Context::OnReceiveVmBroadcast(const Bytes& data) { (void)net->ReceiveVmBroadcast(data); }

IContractSync* Context::ContractSync() {
  if (!contractSync) {
    ContractSyncMaker maker;
    {
      std::lock_guard g(ctxModeMutex());
      maker = ctxContractSyncMaker();
    }
    if (maker) contractSync = maker(*this);
  }
  return contractSync.get();
}

IContractSync* Context::NeedContractSync(std::string_view what) {
  if (IContractSync* cs = ContractSync()) return cs;
  if (!noContractSyncLogged) {
    noContractSyncLogged = true;
    util::clog::Printf(util::clog::CL_VmSync, 3, false, "N%02d the engine has no contract sync: no %s\n",
                       Tag ? *Tag : 0, std::string(what));
  }
  return nullptr;
}

Error Context::SyncStateBlock(const types::Digest& wanted, std::function<void(bool)> done) {
  IContractSync* cs = ContractSync();
  if (!cs) return Error::Text("no contract sync");
  return cs->SyncStateBlock(wanted, std::move(done));
}

void Context::CancelContractStateSync() {
  if (contractSync) contractSync->CancelBlockSync();
}

Error Context::onReceiveReqContractBlockSync(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) {
  if (IContractSync* cs = ContractSync()) return cs->ServeBlockSync(key, peer, m);
  return net->SkipReply(key, Error{});
}

Error Context::onReceiveReqContractLinkedState(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) {
  if (IContractSync* cs = ContractSync()) return cs->ServeLinkedState(key, peer, m);
  return net->SkipReply(key, Error{});
}

Error Context::Close() {
  if (contractSync) contractSync->CancelAll();
  if (rpcInfo) rpcInfo->Close();
  vmLedger->CloseStorage();
  // The contract database lies in the ledger's folder: it is given up too,
  // so that the folder can be opened again.
  if (evmContext) evmContext->CloseLevelDB(evmContext->LevelDB());
  return {};
}

void Context::dropEVMContext(Error why) {
  if (evmContext) evmContext->CloseLevelDB(evmContext->LevelDB());
  execState.reset();
  evmc.reset();
  evmContext.reset();
  storeRefused = std::move(why);
}

Error Context::StoreRefusal() {
  if (storeRefused) return storeRefused;
  return evmContext ? evmContext->ReadRefusal() : Error{};
}

void Context::SetCriticalErrorCallback(VmLedgerCriticalErrorCallback cb) {
  vmLedger->SetCriticalErrorCallback(std::move(cb));
}

// ---------------------------------------------------------------- debug views

types::Currency Context::DebugGetBalance(const types::Address& addr) {
  return vmLedger->GetContractInfo(addr, 0xFFFFFFFFu).balance;
}

VmEngineConsensusState Context::DebugGetEpochState() {
  VmEngineConsensusState st;
  const std::optional<types::Address> host = node ? node->GetHost() : std::nullopt;
  for (const auto& [addr, info] : vmCstate->committee) {
    if (!info.isValidAt(vmRound)) continue;
    const int32_t w = static_cast<int32_t>(std::min<uint32_t>(vmRound - info.enterRound, 100));
    st.TotalVoteWeight += w;
    if (host && *host == addr) st.VoteWeight = w;
  }
  return st;
}

VmEngineState Context::DebugGetState() {
  VmEngineState st;
  st.VmRound = vmRound;
  if (auto rs = vmLedger->GetLatestRoundState()) {
    st.RsVmRound = rs->Core.NextRound;
    st.RsHeight = rs->Core.Height;
    if (vmLedger->GetLatestValidatedRoundState()) st.TotalHeight = rs->Core.TotalAddedTxCount;
  }
  return st;
}

VmEngineSyncState Context::DebugGetSyncState() {
  VmEngineSyncState st;
  st.InSync = isSyncing();
  if (st.InSync) st.Detail = vmprotocol::SyncElementString(synct->runningSyncElement());
  return st;
}

}  // namespace qc::vmengine::evmengine::engine

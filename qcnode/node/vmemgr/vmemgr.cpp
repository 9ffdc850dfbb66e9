/*
 * Runs the VM engines of a node, from finding which ones it should have to closing them. Ids
 * gather in `localVmeIds` and settings in `vmeConfig`, from callers, saved files and the local
 * ledger; PrepareVmEngine then waits for the channel and makes each engine that `localVmeMap`
 * still lacks. An engine with incomplete settings is made only once an account answer arrives.
 * Rounds, timer ticks and broadcasts are passed on to the engines in the map, while vmmReceiver
 * carries the engines' own calls back to the manager, node and channel.
 */
#include "node/vmemgr/vmemgr.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <span>

#include "node/vmemgr/vmeresult.h"
#include "types/contractlog/contractlog.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::vmemgr {

namespace {

bool vmeBlankAddress(const Address& a) { return a == Address{}; }

// Gives -1 for a character that is no hex digit. Both letter cases count, so 'b' and 'B' are 11.
int vmeHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 24 bytes of 48 hex digits, or none.
std::optional<Address> vmeHexAddress(std::string_view hex) {
  Address a{};
  // The length is checked first so that the index `2 * i + 1` below stays inside the text.
  if (hex.size() != 2 * a.size()) return std::nullopt;
  for (size_t i = 0; i < a.size(); ++i) {
    const int hi = vmeHexDigit(hex[2 * i]), lo = vmeHexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    a[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return a;
}

// 48 lowercase hex digits.
std::string vmeHexText(const Address& a) {
  return util::strfmt::Sprintf("%x", std::span<const uint8_t>(a.data(), a.size()));
}

}  // namespace

// "db" and "db/" both lead to "db/vme/" and the id in hex. restoreLocalVmEngines walks that folder
// and reads the id back from the name, so the two must change together.
std::string VmEngineDbPath(std::string_view dbFolder, const Address& vmId) {
  std::string path(dbFolder);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "vme/" + vmeHexText(vmId);
}

// ParseVmeConfigText accepts just these three lines in this order, so a change here needs the same
// change there, and files already saved must still read.
std::string VmeConfigText(const VmeConfig& cfg) {
  const std::string hex = vmeHexText(cfg.Creator);
  return "Genesis=" + std::string(cfg.Genesis ? "1" : "0") + "\nSysType=" + cfg.SysType + "\nCreator=" + hex + "\n";
}

// Stands in for an engine the host created when no configuration is stored yet. Creator keeps its
// default; while it is blank, prepareMissing asks for the account before making the engine.
VmeConfig CreatedVmeConfig() {
  VmeConfig cfg;
  cfg.Genesis = true;
  cfg.SysType = "EVM";
  return cfg;
}

// Reads strictly: a missing, reordered or unended line gives none, never a partly filled
// configuration.
std::optional<VmeConfig> ParseVmeConfigText(std::string_view text) {
  VmeConfig cfg;
  const std::string_view names[] = {"Genesis=", "SysType=", "Creator="};
  for (const std::string_view name : names) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, name.size()) != name) return std::nullopt;
    // The names hold no newline, so once the prefix matches, `end` is at least its length and the
    // subtraction cannot wrap. For "Genesis=1" the newline is at 9 and the name is 8 long, which
    // leaves one character.
    const std::string_view value = text.substr(name.size(), end - name.size());
    text.remove_prefix(end + 1);
    if (name == names[0]) {
      if (value != "0" && value != "1") return std::nullopt;
      cfg.Genesis = value == "1";
    } else if (name == names[1]) {
      if (value.empty() || value.size() > 64) return std::nullopt;
      cfg.SysType = std::string(value);
    } else {
      std::optional<Address> creator = vmeHexAddress(value);
      if (!creator) return std::nullopt;
      cfg.Creator = *creator;
    }
  }
  // Text after the third line refuses the whole configuration.
  if (!text.empty()) return std::nullopt;
  return cfg;
}

// ---------------------------------------------------------------------------
// Receiver

Error vmmReceiver::CarryVmBroadcast(const Address& vmId, const types::Bytes& data) {
  return mgr->chContext->CarryVmBroadcast(vmId, data);
}

// When the node has no key the engine gets a value-initialized one, not an error, so a caller
// cannot tell the two apart by a status.
types::VPublicKey vmmReceiver::GetHostValidatePublicKey() {
  auto k = node->GetHostValidatePublicKey();
  return k ? *k : types::VPublicKey{};
}

types::VSecretKey vmmReceiver::GetHostValidateSecretKey() {
  auto k = node->GetHostValidateSecretKey();
  return k ? *k : types::VSecretKey{};
}

void vmmReceiver::PutBlock(const Address& vmId, const types::VmEngineBlock& state, vmengine::VtxRecList vtxList,
                           const Address& signer, const types::VSign& sign) {
  mgr->putBlock(vmId, state, std::move(vtxList), signer, sign);
}

void vmmReceiver::PutPreviewResults(const Address& vmId, vmengine::VmPreviewList results) {
  mgr->putPreviewResults(vmId, results);
}

Error vmmReceiver::ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) {
  // Both lambdas share this flag and the callback, so whichever runs first answers and the later
  // one does nothing. The second answers with a null key, meaning none was obtained.
  auto once = std::make_shared<bool>(false);
  auto cb = std::make_shared<FnValidateKey>(std::move(callback));
  return node->RequestAccountValidateKey(
      addr, round,
      [once, cb](const types::VPublicKey* pk) -> Error {
        if (*once) return {};
        *once = true;
        return (*cb)(pk);
      },
      [once, cb]() {
        if (*once) return;
        *once = true;
        (void)(*cb)(nullptr);
      });
}

// ---------------------------------------------------------------------------
// Manager

VmEngineManager::VmEngineManager(INode* node, int* tag, IVmmChannel* channel,
                                 IContractAccountInfoRequester* accountInfo)
    : Tag(tag),
      node(node),
      vmeReceiver(node, this),
      chContext(channel),
      accountInfo(accountInfo),
      forwardableIds{VmeRunnerMsgIds.begin(), VmeRunnerMsgIds.end()},
      life_(std::make_shared<VmEngineManager*>(this)) {}

std::unique_ptr<VmEngineManager> VmEngineManager::InitVmEngineManager(INode* node, int* tag, IVmmChannel* channel,
                                                                      IContractAccountInfoRequester* accountInfo) {
  auto m = std::unique_ptr<VmEngineManager>(new VmEngineManager(node, tag, channel, accountInfo));
  // Handlers are registered once the manager is fully built; a node without a net facade gets
  // none.
  if (network::NetFacade* net = node->GetNetFacade()) m->registerMessages(net);
  return m;
}

void VmEngineManager::SetLocalVmEngine(const Address& vmId) {
  // The list stays sorted by AddrLess and free of duplicates. Inserting anywhere but at this
  // position would break the binary search of later calls.
  auto it = std::lower_bound(localVmeIds.begin(), localVmeIds.end(), vmId, types::AddrLess);
  if (it != localVmeIds.end() && *it == vmId) return;
  localVmeIds.insert(it, vmId);
}

void VmEngineManager::SetGenesisVme(const Address& vmId, bool isGenesis) {
  auto it = vmeConfig.find(vmId);
  // An existing configuration changes only its flag and keeps its type and creator. A missing or
  // null entry is replaced by a new one of type "EVM".
  if (it != vmeConfig.end() && it->second) {
    it->second->Genesis = isGenesis;
    return;
  }
  auto cfg = std::make_shared<VmeConfig>();
  cfg->Genesis = isGenesis;
  cfg->SysType = "EVM";
  vmeConfig[vmId] = std::move(cfg);
}

void VmEngineManager::SetVmeConfig(const Address& vmId, const VmeConfig& cfg) {
  vmeConfig[vmId] = std::make_shared<VmeConfig>(cfg);
}

// The pointer belongs to the entry in `vmeConfig`. SetVmeConfig puts a new object there, so don't
// hold the pointer across such a call.
const VmeConfig* VmEngineManager::GetVmeConfig(const Address& vmId) const {
  auto it = vmeConfig.find(vmId);
  return it == vmeConfig.end() ? nullptr : it->second.get();
}

// Also true when no engine is wanted at all.
bool VmEngineManager::HasAllLocalVmEngines() const {
  return std::all_of(localVmeIds.begin(), localVmeIds.end(), [&](const Address& id) { return localVmeMap.count(id); });
}

// A null id asks for whichever engine the map yields first, which suits callers that run one
// engine. The map keeps ownership.
IVmEngine* VmEngineManager::GetVmEngine(const Address* vmId) const {
  if (vmId) {
    auto it = localVmeMap.find(*vmId);
    return it == localVmeMap.end() ? nullptr : it->second.get();
  }
  return localVmeMap.empty() ? nullptr : localVmeMap.begin()->second.get();
}

std::vector<std::pair<Address, int64_t>> VmEngineManager::RpcPorts() const {
  std::vector<std::pair<Address, int64_t>> out;
  for (const auto& [id, e] : localVmeMap)
    if (const int64_t port = e ? e->RpcPort() : 0; port > 0) out.emplace_back(id, port);
  // Sorting makes the answer independent of the map's order.
  std::sort(out.begin(), out.end());
  return out;
}

// A ticket that starts with a zero byte counts as no ticket, whatever follows.
bool VmEngineManager::IsChannelMember() const {
  types::Bytes t = chContext->GetTicketId();
  return !t.empty() && t[0] != 0;
}

void VmEngineManager::restoreLocalVmEngines(const std::string& dbFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dbFolder) / "vme", ec);
  // A folder that cannot be opened, as on a first start when "vme" does not exist, simply means
  // nothing to restore.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::optional<Address> id = vmeHexAddress(it->path().filename().string());
    // Entries not named by 48 hex digits are not engine folders and are passed over.
    if (!id) continue;
    const std::string file = (it->path() / VmeConfigFileName).string();
    if (!fs::is_regular_file(file, ec)) continue;
    Result<std::string> text = util::osfile::ReadWholeFile(file);
    std::optional<VmeConfig> cfg = text.ok() ? ParseVmeConfigText(*text) : std::nullopt;
    // An unreadable file costs only its own engine; the walk goes on with the next folder.
    if (!cfg) {
      logf("PrepareVmEngine Error: %s does not read\n", file);
      continue;
    }
    SetLocalVmEngine(*id);
    // Settings given before the restore win over the saved ones.
    if (!GetVmeConfig(*id)) SetVmeConfig(*id, *cfg);
  }
}

void VmEngineManager::restoreHostVmEngines() {
  // The flag is set only once both host and ledger are there, so a call that comes too early
  // leaves the work for a later one.
  if (hostRestored_) return;
  const std::optional<Address> host = node->GetHost();
  IVmLedger* l = node->GetLocalLedger();
  if (!host || !l) return;
  hostRestored_ = true;
  for (const Address& id : l->GetVmEnginesCreatedBy(*host)) {
    if (vmeBlankAddress(id)) continue;
    SetLocalVmEngine(id);
    if (!GetVmeConfig(id)) SetVmeConfig(id, CreatedVmeConfig());
  }
  // As after a lock taken on RPC: the engine's account answer gives the
  // configuration (its creations above keep theirs).
  for (const Address& id : l->GetVmEnginesLockedBy(*host))
    if (!vmeBlankAddress(id)) SetLocalVmEngine(id);
}

Error VmEngineManager::PrepareVmEngine(util::storage::StorageFactory storeMaker, const std::string& dbFolder,
                                       bool reset, vmengine::VmLedgerCriticalErrorCallback criticalErrorCallback) {
  // A node restarted on its folder runs the engines it ran before, and
  // those its host created or locked stake for that a stop left unmade.
  if (!reset) {
    // Saved files come before the ledger: an engine found in both keeps its saved configuration,
    // because restoreHostVmEngines fills in only missing ones.
    restoreLocalVmEngines(dbFolder);
    restoreHostVmEngines();
  }
  bool opened = false;
  int state = chContext->GetChannelState();
  if (state == VmmChannelNone || state == VmmChannelLost || chContext->IsProxyMember()) {
    // A failed join is logged and the wait below is still set up.
    if (Error err = chContext->JoinVmmChannel(node->GetRound())) logf("JoinVmmChannel Error: %v\n", err.text());
    opened = true;
  }
  // The engines are made in this callback, which may run after PrepareVmEngine has returned, so it
  // holds its own copies of the arguments. The returned success therefore says nothing about the
  // engines; their errors go to the log.
  chContext->WaitForVmmChannelOpen(
      [this, storeMaker = std::move(storeMaker), dbFolder, reset, cb = std::move(criticalErrorCallback), opened]() {
        prepareMissing(storeMaker, dbFolder, reset, cb, opened);
      });
  return {};
}

void VmEngineManager::prepareMissing(const util::storage::StorageFactory& storeMaker, const std::string& dbFolder,
                                     bool reset, const vmengine::VmLedgerCriticalErrorCallback& cb,
                                     bool openedChannel) {
  const std::vector<Address> ids = localVmeIds;  // answers may add ids while we walk
  for (const Address& id : ids) {
    // Engines already running are left alone, so calling PrepareVmEngine again makes only those
    // still missing.
    if (localVmeMap.count(id)) continue;
    auto cit = vmeConfig.find(id);
    if (cit != vmeConfig.end() && cit->second && !cit->second->SysType.empty() &&
        !vmeBlankAddress(cit->second->Creator)) {
      makeVmEngine(id, storeMaker, dbFolder, reset, cb);
      continue;
    }
    // A copy is taken because the answer may come when the entry has already changed or this walk
    // is over.
    VmeConfig copy = (cit != vmeConfig.end() && cit->second) ? *cit->second : VmeConfig{};
    auto onAnswer = [this, copy, storeMaker, dbFolder, reset, cb](const std::optional<VmIdInfo>& info) mutable {
      // Without an answer the engine stays unmade, and a later PrepareVmEngine asks again.
      if (!info || vmeBlankAddress(info->VmId)) return;
      if (!info->SysType.empty()) copy.SysType = info->SysType;
      // The configured creator decides which signer a "PREVM" block may
      // have: only the local ledger's answer is taken as proof of it.
      if (!vmeBlankAddress(info->Creator) && isLocalLedgerAccount(info->VmId)) copy.Creator = info->Creator;
      vmeConfig[info->VmId] = std::make_shared<VmeConfig>(copy);
      // Checked again because the engine may have been made between the question and its answer.
      if (!localVmeMap.count(info->VmId)) makeVmEngine(info->VmId, storeMaker, dbFolder, reset, cb);
    };
    Error err;
    if (accountInfo) {
      err = accountInfo->RequestContractAccountInfo(id, onAnswer);
    } else {
      err = RequestContractAccountInfo(
          id,
          [w = std::weak_ptr<VmEngineManager*>(life_), onAnswer](const Address* vmId, const std::string& sysType,
                                                                 const Address* creator) mutable {
            // The answer can outlive the manager. `life_` is held weakly here, so a late answer
            // finds nothing to lock and is dropped before `onAnswer` touches `this`.
            auto p = w.lock();
            if (!p || !*p) return;
            if (!vmId) return onAnswer(std::nullopt);
            onAnswer(VmIdInfo{*vmId, sysType, creator ? *creator : Address{}});
          },
          nullptr);
    }
    if (err) logf("PrepareVmEngine->RequestContractAccountInfo Error: %s\n", err.text());
  }
  // Results in progress are requested only if this preparation joined the channel and it is open
  // now.
  if (openedChannel && chContext->GetChannelState() == VmmChannelOpen) node->RequestInProgressVmeResults();
}

// False when the ledger or the world is missing, so an answer's creator is then not taken as
// proof.
bool VmEngineManager::isLocalLedgerAccount(const Address& addr) {
  IVmLedger* l = node->GetLocalLedger();
  IVmWorld* world = node->GetWorldInfo();
  return l && world && world->CalculateHomeShard(addr) == l->GetShard();
}

void VmEngineManager::makeVmEngine(const Address& vmId, const util::storage::StorageFactory& storeMaker,
                                   const std::string& dbFolder, bool reset,
                                   const vmengine::VmLedgerCriticalErrorCallback& cb) {
  vmengine::VmEngineFactory factory = vmengine::RegisteredVmEngineFactory();
  if (!factory) {
    logf("PrepareVmEngine Error: %s\n", "no VM engine factory registered");
    return;
  }
  vmengine::VmEngineMakeArgs args;
  args.net = node->GetNetFacade();
  args.round = node->GetCurRound();
  args.storeMaker = storeMaker;
  args.dbPath = VmEngineDbPath(dbFolder, vmId);
  args.reset = reset;
  args.reduceMem = TF_ENABLE_VME_REDUCING_MEM;
  args.reduceStorage = TF_ENABLE_VME_REDUCING_STORAGE;
  args.tag = Tag;
  auto made = factory(args);
  // A factory can succeed and still hand back a null engine; both cases end here.
  if (!made.ok() || !*made) {
    logf("PrepareVmEngine Error: %s\n", made.ok() ? std::string("no engine") : made.error().text());
    return;
  }
  std::unique_ptr<IVmEngine> engine = std::move(*made);
  if (Error err = engine->Init(&vmeReceiver, vmId, !reset, true, GetVmeConfig(vmId))) {
    logf("PrepareVmEngine Error: %s\n", err.text());
    (void)engine->Close();  // release its databases; the engine is not kept
    return;
  }
  std::string sys = engine->GetSysType();
  if (cb && (sys == "EVM" || sys == "EVX")) engine->SetCriticalErrorCallback(cb);
  // Kept in the engine's folder (made by its storage) for the next start.
  std::error_code dirErr;
  // Written only after Init succeeded, so a failed engine leaves no new file to restore from. A
  // store that makes no folder, such as one in memory, saves nothing. A failed write is logged and
  // the engine still runs.
  if (const VmeConfig* cfg = GetVmeConfig(vmId); cfg && std::filesystem::is_directory(args.dbPath, dirErr)) {
    if (Error err = util::osfile::ReplaceFile(args.dbPath + "/" + VmeConfigFileName, VmeConfigText(*cfg), 0644))
      logf("PrepareVmEngine Error: %s\n", err.text());
  }
  // From here on the other methods see the engine; putting it in earlier would let rounds and
  // timers reach one that is not initialized.
  localVmeMap[vmId] = std::move(engine);
  int state = chContext->GetChannelState();
  logf("PrepareVmEngine_ChannelState: %d\n", state);
  auto host = node->GetHost();
  types::Bytes ticket = chContext->GetTicketId();
  types::contractlog::Printf("VmeChannel", node->GetRound(), host ? &*host : nullptr, nullptr,
                            "TicketID(%.2x) State(%d)", ticket, state);
}

// The engines hear of the round first, then block proofs are checked, and old results are pruned
// last.
void VmEngineManager::OnChangeRound(RoundNum round) {
  for (auto& [id, e] : localVmeMap) e->OnChangeQuarnRound(round);
  checkVmeBlockProof(round);
  pruneOldVmeResults(round);
}

void VmEngineManager::OnChangeLocalShard() {
  // A node outside the channel has nothing to rejoin. A member joins again and, once the channel
  // is open, asks for the results in progress.
  if (!IsChannelMember()) return;
  (void)chContext->JoinVmmChannel(node->GetRound());
  chContext->WaitForVmmChannelOpen([this]() {
    if (chContext->GetChannelState() == VmmChannelOpen) node->RequestInProgressVmeResults();
  });
}

void VmEngineManager::OnTimer(types::NetworkTime curTime) {
  processUnconfirmedTxs();
  for (auto& [id, e] : localVmeMap) e->OnTimer(curTime);
  chContext->OnTimer(curTime, HasVmEngine());
}

void VmEngineManager::ServeRpcCalls() {
  for (auto& [id, e] : localVmeMap) e->ServeRpcCalls();
}

bool VmEngineManager::ContinueLeftWork() {
  bool left = false;
  // Every engine gets its turn even after one has reported work left; stopping at the first would
  // starve the others.
  for (auto& [id, e] : localVmeMap)
    if (e->ContinueLeftWork()) left = true;
  return left;
}

// The earliest time named by an engine, or none if no engine names one. With engines at 5 s and 3
// s from now it gives the 3 s one.
std::optional<std::chrono::steady_clock::time_point> VmEngineManager::NextRpcPass() {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [id, e] : localVmeMap)
    if (const auto at = e->NextRpcPass(); at && (!next || *at < *next)) next = at;
  return next;
}

void VmEngineManager::OnConfirmRoundState(
    RoundNum round, const std::vector<std::shared_ptr<ledger::roundstate::VmeBlockEvent>>& events) {
  for (auto& [id, e] : localVmeMap) e->OnConfirmQuarnRoundState(round);
  makeAndShareVmeBlockProof(round, events);
}

Error VmEngineManager::OnReceiveCarryVmBroadcast(types::ByteView payload) {
  vmengine::msgCarryVmBroadcast msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  // A broadcast for an engine this node does not run is dropped without an error; only a payload
  // that does not parse returns one.
  if (IVmEngine* e = GetVmEngine(&msg.vmId)) e->OnReceiveVmBroadcast(msg.data);
  return {};
}

// A failing engine does not keep the rest from closing. The first error is returned and later ones
// are lost; the engines stay in the map.
Error VmEngineManager::Close() {
  Error first;
  for (auto& [id, e] : localVmeMap) {
    Error err = e->Close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace qc::node::vmemgr

#include "run/qcnode_tn/qcnode/runner/libapi.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/state/nodestate.h"
#include "nodeext/riruveruv/riruveruv.h"
#include "run/qcnode_tn/qcnode/runner/gamechain.h"
#include "run/qcnode_tn/qcnode/runner/links.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"
#include "test/test_common/testcommon.h"
#include "util/clog/clog.h"
#include "util/flagtable/flagtable.h"
#include "util/mobileLog/mobileLog.h"
#include "util/osfile/osfile.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/exec/netstorage.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace clog = util::clog;

namespace {

// The read positions of the console log and of the two record streams; the
// streams' positions start again with every start (the queues do too).
struct readPositions {
  std::mutex mu;
  int64_t log = 0;
  int64_t data = 0;
  int64_t chat = 0;
};
readPositions& positions() {
  static readPositions p;
  return p;
}

char* newCText(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// The in-memory log lines on; the logger itself too, so the host reads the
// start's own messages (the run sets its level and categories later).
void switchMobileLogOn() {
  clog::SetMobileEnable(true);
  if (!clog::IsLogLevel(clog::CL_Main, 1))
    clog::Init(true, static_cast<unsigned>(RunnerFlags().log->Get()), clog::Bits(~uint64_t{0}));
}

void runAndReport(const RunOptions& opt) {
  {
    std::lock_guard lk(positions().mu);
    positions().data = 0;
    positions().chat = 0;
  }
  if (Error err = QCmain(opt)) clog::Printf(clog::CL_Main, 1, false, "start: %s\n", err.text());
}

}  // namespace

void EnsureLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)RunnerFlags();
    (void)node::state::NodeFlags();
    InstallLinks();
    InstallGameChain();
    (void)test::test_common::TestCommonFlags();
    (void)vmengine::evmengine::evxrpc::EvxRpcFlags();
    (void)vmengine::evmengine::exec::NetStorageFlag();
  });
}

Result<StartNodeOptions> ParseStartNodeOptions(std::string_view text) {
  const Error invalid = Error::Text("invalid node options");
  if (text.size() > MAX_OPTIONS_BYTES) return invalid;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid;
  StartNodeOptions o;
  for (const auto& [key, value] : j.items()) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.is_null()) continue;
    if (k == "args") {
      if (!value.is_array()) return invalid;
      o.Args.clear();
      for (const auto& a : value) {
        if (!a.is_string()) return invalid;
        o.Args.push_back(a.get<std::string>());
      }
    } else if (k == "datapath") {
      if (!value.is_string()) return invalid;
      o.DataPath = value.get<std::string>();
    }
  }
  return o;
}

void StartNodeShared(const std::string& bootNode, const std::string& addrManager, const std::string& memo,
                     const std::string& build, const std::string& networkID, const std::string& dataPath,
                     const std::string& chargeUrl) {
  PendingStart pending;
  EnsureLibraryInit();
  const RunnerFlagCells& f = RunnerFlags();
  RunOptions opt;
  if (!bootNode.empty()) f.bootaddr->Store(bootNode);
  if (!addrManager.empty()) opt.overrides.addrManager = addrManager;
  if (!memo.empty()) opt.overrides.memo = memo;
  if (!build.empty()) opt.overrides.buildtime = build;
  if (!networkID.empty()) {
    auto id = flags::ParseFlagInt(networkID);
    bool decimal = !networkID.empty();
    for (size_t i = 0; i < networkID.size(); ++i) {
      const char c = networkID[i];
      if (!((c >= '0' && c <= '9') || (i == 0 && (c == '-' || c == '+') && networkID.size() > 1))) decimal = false;
    }
    if (id.ok() && decimal) opt.overrides.networkId = id.value();
    else std::cerr << "Invalid Network ID : " << networkID << "\n" << std::flush;
  }
  if (!dataPath.empty()) {
    util::osfile::SetWd(dataPath);
    node::state::SetDbLocation(dataPath + "/test_db");
  }
  f.createhost->Store(true);
  f.log->Store(9);
  f.game->Store(true);
  switchMobileLogOn();
  if (!chargeUrl.empty()) {
    opt.overrides.chargeUrl = chargeUrl;
    nodeext::riruveruv::SetChargeBalanceURL(chargeUrl);
  }
  runAndReport(opt);
}

void StartNodeWithOptions(const std::string& optionsJson) {
  PendingStart pending;
  EnsureLibraryInit();
  clog::Printf(clog::CL_RiruVeruv, 3, false, "RiruVeruv: StartQuarnChain :: optionsJson=%s\n", optionsJson);
  switchMobileLogOn();
  auto parsed = ParseStartNodeOptions(optionsJson);
  if (!parsed.ok()) {
    clog::Printf(clog::CL_Main, 1, false, "StartNodeWithOptions :: The node options is invalid.\n");
    return;
  }
  RunOptions opt;
  opt.args = parsed.value().Args;
  const std::string dataPath = parsed.value().DataPath;
  if (!dataPath.empty()) {
    util::osfile::SetWd(dataPath);
    node::state::SetDbLocation(dataPath + "/test_db");
  }
  runAndReport(opt);
}

void CloseNode(std::chrono::milliseconds wait) {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  if (!chain) {
    // Without a game chain the runner itself is asked to stop.
    RequestStop();
    (void)WaitNotRunning(wait);
    return;
  }
  struct confirmation {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto c = std::make_shared<confirmation>();
  chain->TryCloseNode([c] {
    std::lock_guard lk(c->mu);
    c->done = true;
    c->cv.notify_all();
  });
  std::unique_lock lk(c->mu);
  c->cv.wait_for(lk, wait, [&c] { return c->done; });
}

void SetRpcPort(int64_t port) {
  EnsureLibraryInit();
  node::state::NodeFlags().RpcPortSpecified->Store(port);
}

int64_t CopyTextOut(const std::string& text, char* buf, int64_t size) {
  if (!buf || size <= 0 || text.empty()) return 0;
  const auto len = static_cast<int64_t>(text.size());
  if (len >= size || len > MAX_EXPORT_BYTES) return 0;
  std::memcpy(buf, text.data(), text.size());
  return len;
}

int64_t GetConsoleLog(char* buf, int64_t size) {
  EnsureLibraryInit();
  if (!buf || size <= 1) return 0;
  // Only the lines that fit are taken: the others stay for the next call.
  const int64_t room = std::min<int64_t>(size - 1, MAX_EXPORT_BYTES);
  std::string text;
  {
    std::lock_guard lk(positions().mu);
    text = util::mobileLog::GetLogLine(&positions().log, 100, static_cast<size_t>(room));
  }
  return CopyTextOut(text, buf, size);
}

int64_t GetHostAccount(char* buf, int64_t size) {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  if (!chain) return 0;
  return CopyTextOut(chain->Status()->HostAddressBase32, buf, size);
}

int64_t GetNodeID(char* buf, int64_t size) {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  if (!chain) return 0;
  return CopyTextOut(chain->Status()->NodeID, buf, size);
}

int64_t NodeStateCode(int8_t s, bool open) {
  switch (s) {
    case node::state::NODE_STATE_IN_SYNC:
    case node::state::NODE_STATE_IN_RESYNC: return 1;
    case node::state::NODE_STATE_SYNC_COMPLETE:
    case node::state::NODE_STATE_STABLE: return open ? 3 : 2;
    default: return 0;
  }
}

int64_t GetNodeState() {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  if (!chain) return -1;
  auto st = chain->Status();
  return NodeStateCode(st->NodeState, st->HostAccountOpen);
}

int64_t GetHostOpenAccount() {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  return chain && chain->Status()->HostAccountOpen ? 1 : 0;
}

int64_t GetUpdateCount() {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  return chain ? chain->UpdateCount() : 0;
}

int64_t GetNetworktime(char* buf, int64_t size) {
  EnsureLibraryInit();
  if (size != 4 || !buf) return 0;
  GameChainPtr chain = GameChain();
  if (!chain) return 0;
  const int64_t seconds = chain->Status()->NetworkTime / 1000000000;
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(seconds) & 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>((low >> (8 * i)) & 0xFF);
  return 4;
}

int64_t GetSecondRemaininglConfirm() {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  return chain ? chain->GetRemainConfirmTime() : 0;
}

int64_t GetGameData(bool chat, char* buf, int64_t size) {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  if (!chain || !buf || size <= 0) return 0;
  // A smaller buffer takes a shorter stream: nothing is skipped.
  const auto limit = static_cast<size_t>(std::min<int64_t>(size, MAX_EXPORT_BYTES));
  std::string stream;
  {
    std::lock_guard lk(positions().mu);
    stream = chain->GetSynthData(chat, chat ? &positions().chat : &positions().data, limit);
  }
  if (stream.empty() || static_cast<int64_t>(stream.size()) > size) return 0;
  std::memcpy(buf, stream.data(), stream.size());
  clog::Printf(clog::CL_RiruVeruv, 5, false,
               chat ? "RiruVeruv: GetGameChat :: td = %d (%d)\n" : "RiruVeruv: GetGameData :: td = %d (%d)\n",
               reinterpret_cast<uintptr_t>(buf), stream.size());
  return static_cast<int64_t>(stream.size());
}

void SendGameData(bool chat, const char* data, int64_t size) {
  EnsureLibraryInit();
  if (!data || size <= 0 || size > INT32_MAX) return;
  GameChainPtr chain = GameChain();
  if (!chain) return;
  chain->PushSend(chat, std::vector<uint8_t>(data, data + size));
}

char* SynthOpenAccount() {
  EnsureLibraryInit();
  clog::Printf(clog::CL_RiruVeruv, 5, false, "RiruVeruv: Try SynthOpenAccount\n");
  GameChainPtr chain = GameChain();
  if (!chain) return nullptr;
  auto r = chain->OpenAccount(OPEN_ACCOUNT_WAIT);
  if (!r.ok()) return nullptr;
  if (r.value()) return newCText(*r.value());
  return newCText("Sucess to Open Game Account");
}

char* SynthLastError() {
  EnsureLibraryInit();
  GameChainPtr chain = GameChain();
  if (!chain) return nullptr;
  auto e = chain->LastError();
  return e ? newCText(*e) : nullptr;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner

/*
 * Runs an engine's JSON-RPC front end and chooses the port it serves on. The open functions build
 * an EvxRpcInfo, record its port in a book and start it, in process or over HTTP. HTTP threads
 * bring engine work to Rpc2Main, which queues a closure and blocks; the main loop runs it in
 * CheckRpcWaiting and the answer releases the caller. A thread-local mark tells whether a thread
 * already is the main loop, in which case closures run directly and engine state is read fresh
 * instead of from the published copies.
 */
#include "vmengine/evmengine/evxrpc/frontend.h"

#include <fstream>
#include <iterator>

#include "network/jsonrpc/callscope.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {

// Guards the settings cell. A front end copies the settings when it is built, so a later
// SetEvxRpcSettings changes only those opened afterwards.
std::mutex settingsMu;
jsonrpc::RpcSettings& settingsCell() {
  static jsonrpc::RpcSettings s = DefaultEvxRpcSettings();
  return s;
}

// The front end whose main loop this thread runs now.
thread_local const EvxRpcInfo* tlsMainLoop = nullptr;

// Puts back the earlier mark rather than null, so scopes can nest on one thread, for instance when
// an in-process call is made from within a pass.
struct mainLoopScope {
  const EvxRpcInfo* saved;
  explicit mainLoopScope(const EvxRpcInfo* info) : saved(tlsMainLoop) { tlsMainLoop = info; }
  ~mainLoopScope() { tlsMainLoop = saved; }
};

}  // namespace

jsonrpc::RpcSettings DefaultEvxRpcSettings() {
  jsonrpc::RpcSettings s;
  s.jsonRpcContentTypes = true;
  return s;
}

void SetEvxRpcSettings(const jsonrpc::RpcSettings& s) {
  std::lock_guard lk(settingsMu);
  settingsCell() = s;
}

jsonrpc::RpcSettings EvxRpcSettings() {
  std::lock_guard lk(settingsMu);
  return settingsCell();
}

// pass_ is built from settings_, not from the moved-from parameter, so settings_ must stay
// declared before it: members are initialized in declaration order.
EvxRpcInfo::EvxRpcInfo(vmchain::VmeContext* parent, jsonrpc::RpcSettings settings, ServiceRegistrar registrar)
    : parent_(parent), settings_(std::move(settings)), registrar_(std::move(registrar)), pass_(settings_.passBudget) {
  // The heap profile is a debugging aid: never handed out otherwise.
  settings_.enablePprof = settings_.enablePprof && settings_.enableDebug;
}

EvxRpcInfo::~EvxRpcInfo() { Close(); }

// The queue closes first, which releases HTTP handlers blocked in Rpc2Main before their server is
// stopped. The destructor calls this again after an explicit Close; http_ is null by then and is
// skipped.
void EvxRpcInfo::Close() {
  main_.Close();
  if (http_) {
    http_->Close();
    http_.reset();
  }
}

bool EvxRpcInfo::onMainLoop() const { return tlsMainLoop == this; }

Error EvxRpcInfo::enableRPC(int64_t port, int64_t preferred) {
  // Set before the start, because a request can arrive as soon as the server listens and
  // CheckRpcWaiting runs no closure while this is false.
  rpcEnabled_ = true;
  if (port <= 0) return startInternalRPC();
  return startTcpRPC(port, preferred);
}

void EvxRpcInfo::SetRecordFolder(std::string folder) {
  folder_ = std::move(folder);
  // Replaces the record object, so a reference taken from Sends() before this call must not be
  // used after it.
  sends_ = std::make_unique<SendRecord>(folder_);
}

Error EvxRpcInfo::startInternalRPC() {
  auto d = std::make_unique<evxInternalRpc>();
  if (Error e = registrar_(*this, [&](const std::string& ns, const ServiceTable& t) { return d->registerName(ns, t); }))
    return e;
  // Stored only once the registrar succeeded, so inProcess() stays false after a failed
  // registration.
  internal_ = std::move(d);
  rpcPort_ = 0;
  running_ = true;
  return {};
}

Error EvxRpcInfo::startTcpRPC(int64_t port, int64_t preferred) {
  if (running_) return {};
  auto srv = std::make_unique<jsonrpc::JsonRpcServer>();
  if (Error e = registrar_(*this, [&](const std::string& ns, const ServiceTable& t) {
        return RegisterService(*srv, ns, t);
      }))
    return e;
  // In place before the HTTP server starts, since its threads reach the services through
  // HandleJsonRpc, which answers with an empty string while server_ is null.
  server_ = std::move(srv);
  // heapProfiler() locks mtxProf_ itself, so it has to be called before the lock below is taken:
  // the mutex is not recursive.
  if (settings_.enablePprof && !heapProfiler()) {
    std::lock_guard lk(mtxProf_);
    profiler_ = jsonrpc::NewTcmallocHeapProfiler();
  }
  if (port > 65535) return Error::Text("fail to get port");
  http_ = std::make_unique<jsonrpc::HttpServer>(*this);
  std::atomic<int> tried{static_cast<int>(port)};
  // Begins as an error so that the search runs when no port is preferred. With preferred 19600 and
  // port 19595, 19600 is tried first, and the search from 19595 follows only if that fails.
  Error err = Error::Text("no port preferred");
  if (preferred > 0 && preferred <= 65535) err = http_->Start(static_cast<int>(preferred), tried, 1);
  if (err) err = http_->Start(static_cast<int>(port), tried);
  rpcPort_ = tried.load();
  if (err) {
    // RemoteProcess names a port only while http_ is set, so after a failed start it gives the
    // plain "not ready" answer.
    http_.reset();
    return Error::Text("fail to get port");
  }
  running_ = true;
  return {};
}

Result<std::vector<uint8_t>> EvxRpcInfo::RemoteProcess(const std::vector<uint8_t>& request) {
  if (!internal_) {
    // Served over HTTP instead: the answer says where.
    if (http_ && rpcPort_.load() > 0)
      return Error::Text(util::strfmt::Sprintf(
          "RemoteRPC not ready: this engine serves its Ethereum-style JSON-RPC over HTTP on port %d of its "
          "node's 127.0.0.1 (VmeRpcPorts of the node's status), not in process through debug_requestVme",
          rpcPort_.load()));
    return Error::Text("RemoteRPC not ready");
  }
  // Marks this thread as the main loop for the call. Without it Rpc2Main would queue the closure
  // and wait for a pass that only this blocked thread could run.
  mainLoopScope scope(this);
  return internal_->OnReceiveMessage(request);
}

std::string EvxRpcInfo::HandleJsonRpc(const std::string& body) {
  if (!server_) return std::string();
  return server_->Handle(body);
}

std::shared_ptr<jsonrpc::IHeapProfiler> EvxRpcInfo::heapProfiler() {
  std::lock_guard lk(mtxProf_);
  return profiler_;
}

// The closure's bool does not reach the caller; results travel through what `fn` captures. An
// empty Error means that it ran.
Error EvxRpcInfo::Rpc2Main(std::function<bool()> fn) {
  if (onMainLoop()) {
    (void)fn();
    return {};
  }
  // Bounded by the call's limit and by the deadline of the request it serves.
  const auto deadline = jsonrpc::CallDeadline(settings_.callTimeout);
  // The main loop runs it with the time its call's arguments took to read
  // current, and its client, and nothing else of the request: a view counts
  // that time against its limit, not the time it waits here, and the lines
  // it writes are counted as its client's (the source a summary names).
  jsonrpc::RequestContext read;
  read.client = jsonrpc::CurrentRequest().client;
  read.argsRead = jsonrpc::CurrentRequest().argsRead;
  // The type is spelled out because CheckRpcWaiting casts the queued data to exactly
  // std::function<bool()>; a plain lambda type would not match and would be answered without being
  // run.
  std::function<bool()> run = [fn = std::move(fn), read = std::move(read)] {
    const jsonrpc::RequestScope scope(read);
    return fn();
  };
  auto b = main_.Send(0, std::move(run), deadline);
  if (!b.ok()) return b.error();
  auto r = main_.WaitAnswer(b.value(), deadline);
  if (!r.ok()) {
    // Taken: the main loop runs it at once, and it writes into what its
    // caller holds; the caller may return only once it ran.
    b.value()->WaitAnswered();
    return r.error();
  }
  return {};
}

// Main loop only, as it reads the engine directly. Each value is stored on its own, so another
// thread reading two of them may see one from before this step and one from after. The refusal is
// fetched before the lock is taken, so readers never wait for the engine's answer.
void EvxRpcInfo::publish() {
  vmchain::EvmContext* evm = parent_ ? parent_->GetEVMContext() : nullptr;
  evm_ = evm;
  evmRunning_ = evm && evm->IsRunning();
  headCurrent_ = evm && (headOnlyWhileRunning_ ? evm->IsRunning() : evm->HeadIsCurrent());
  uint64_t height = 0;
  if (evm)
    if (const vmchain::VmContractChain* chain = evm->GetContractChain()) height = chain->GetLastBlockHash().second;
  height_ = height;
  Error refusal = parent_ ? parent_->StoreRefusal() : Error{};
  std::lock_guard lk(refusalMu_);
  storeRefusal_ = std::move(refusal);
}

void EvxRpcInfo::CheckRpcWaiting() {
  mainLoopScope scope(this);
  // Comes before the enabled check, so the published values stay current even for a front end that
  // is not started.
  publish();
  if (!rpcEnabled_) return;
  // Within the pass's time: the calls beyond it wait for the next pass.
  main_.ServePass(pass_, [](const jsonrpc::RpcBundlePtr& b) {
    bool ok = false;
    if (auto* fn = std::any_cast<std::function<bool()>>(&b->Data)) ok = (*fn)();
    // Put whether or not a closure was found, because the caller in Rpc2Main is waiting for this
    // answer.
    b->PutResult(ok);
  });
}

std::optional<jsonrpc::PassBudget::Clock::time_point> EvxRpcInfo::NextPass() {
  if (!rpcEnabled_ || main_.GetMainEventCount() == 0) return std::nullopt;
  return pass_.ResumeAt();
}

// On other threads this is the pointer seen by the last publish; it carries no ownership. Work on
// the context itself belongs in a closure passed to Rpc2Main.
vmchain::EvmContext* EvxRpcInfo::PublishedEvmContext() {
  if (onMainLoop()) publish();
  return evm_.load();
}

bool EvxRpcInfo::EvmRunning() {
  if (onMainLoop()) publish();
  return evmRunning_.load();
}

bool EvxRpcInfo::EvmHeadCurrent() {
  if (onMainLoop()) publish();
  return headCurrent_.load();
}

Error EvxRpcInfo::StoreRefusal() {
  if (onMainLoop()) publish();
  std::lock_guard lk(refusalMu_);
  return storeRefusal_;
}

uint64_t EvxRpcInfo::LatestBlockHeight() {
  if (onMainLoop()) publish();
  return height_.load();
}

// Reserves nothing by itself: until Record is called with the number, a further call can return it
// again. With the flag at 19595 and each result recorded, successive calls give 0, 19595 and
// 19596.
int64_t RpcPortBook::Next(int64_t flagValue) {
  std::lock_guard lk(mu_);
  if (first_) {
    first_ = false;
    return 0;
  }
  if (flagValue <= 0) return 0;
  // Only ever raised: a later, lower flag value does not bring the search back down.
  if (rpcPortSpecified_ < flagValue) rpcPortSpecified_ = flagValue;
  while (evxRpcPortMap_.count(rpcPortSpecified_)) ++rpcPortSpecified_;
  return rpcPortSpecified_;
}

void RpcPortBook::NoInProcessEngine() {
  std::lock_guard lk(mu_);
  first_ = false;
}

void RpcPortBook::Record(int64_t port, vmchain::VmeContext* ctx) {
  std::lock_guard lk(mu_);
  // An engine opened on a port of its own choosing also uses up the in-process turn, so the next
  // engine is given the flag's port.
  first_ = false;
  if (port > 0) evxRpcPortMap_[port] = ctx;
}

int64_t RpcPortBook::PortSpecified() {
  std::lock_guard lk(mu_);
  return rpcPortSpecified_;
}

RpcPortBook& ProcessRpcPorts() {
  static RpcPortBook book;
  return book;
}

namespace {
struct frontEndPlace {
  int64_t port = 0;
  int64_t preferred = 0;
  std::string folder;
};

// The head rule and the folder are set before enableRPC, since calls may be served from that
// moment on. The book receives the port asked for, not the one the server finally binds. On an
// error the only reference to the front end is dropped, which closes it.
Result<std::shared_ptr<EvxRpcInfo>> openFrontEnd(vmchain::VmeContext* ctx, const frontEndPlace& at, RpcPortBook& book,
                                                 ServiceRegistrar registrar, bool headOnlyWhileRunning) {
  auto info = std::make_shared<EvxRpcInfo>(ctx, EvxRpcSettings(), std::move(registrar));
  if (headOnlyWhileRunning) info->ServeHeadOnlyWhileRunning();
  info->SetRecordFolder(at.folder);
  book.Record(at.port, ctx);
  if (Error e = info->enableRPC(at.port, at.preferred)) return e;
  return info;
}
}  // namespace

Result<std::shared_ptr<EvxRpcInfo>> OpenRPC(vmchain::VmeContext* ctx, int64_t port, RpcPortBook& book,
                                            ServiceRegistrar registrar) {
  return openFrontEnd(ctx, frontEndPlace{port, 0, {}}, book, std::move(registrar), false);
}

Result<std::shared_ptr<EvxRpcInfo>> OpenEvxModeRPC(vmchain::VmeContext* ctx, const std::string& folder,
                                                   RpcPortBook& book) {
  // Back on the port its clients know where that port is free: two nodes
  // of one machine started again in the other order would otherwise swap
  // their engines' ports, and a client of one would reach the other.
  const std::optional<int64_t> kept = ReadKeptRpcPort(folder);
  auto info = openFrontEnd(ctx, frontEndPlace{EvxModeRpcPort, kept.value_or(0), folder}, book, RegisterEngineServices,
                           true);
  if (!info.ok()) return info;
  const int64_t port = (*info)->GetRpcPort();
  if (kept && *kept != port)
    util::clog::Printf(util::clog::CL_RPC, util::clog::L_WARNING, false,
                       "the engine's RPC port %d of its last start is taken: it serves on port %d now, where its "
                       "clients must look for it\n",
                       *kept, port);
  // An empty `kept` differs from every port, so a first start writes the record too. If 19596 was
  // kept but is taken and the server lands on 19595, 19595 replaces it. A failed write is only
  // logged and the front end still opens.
  if (kept != port)
    if (Error err = KeepRpcPort(folder, port))
      util::clog::Printf(util::clog::CL_RPC, util::clog::L_NORMAL_ERROR, false,
                         "the engine's RPC port %d is not kept in %s: %v\n", port, folder, err);
  return info;
}

std::vector<std::string> ProcessArgs() {
  // Linux gives the arguments here as NUL-terminated strings; where the file cannot be read the
  // result is an empty list.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    // For "qcnode", NUL, "-evxrpc=1", NUL the cuts are 0 to 6 and 7 to 16. Two NULs in a row yield
    // an empty argument, which is kept.
    args.emplace_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<std::shared_ptr<EvxRpcInfo>> OpenEvxRPC(vmchain::VmeContext* ctx, const OpenEvxOptions& opts) {
  flags::FlagTable& table = opts.table ? *opts.table : flags::CommandLine();
  // Registration precedes the parse, so the table knows both flags by then. With a table of the
  // caller's own only the port comes from it: ViewTimeLimit() still reads the process's table.
  const EvxRpcFlagCells cells = opts.table ? RegisterEvxRpcFlags(table) : EvxRpcFlags();
  // A table that is already parsed is left as it is, and opts.args is then ignored.
  if (!table.Parsed()) {
    if (Error e = table.Parse(opts.args ? *opts.args : ProcessArgs())) return e;
  }
  RpcPortBook& book = opts.book ? *opts.book : ProcessRpcPorts();
  return openFrontEnd(ctx, frontEndPlace{book.Next(cells.evxrpc->Get()), 0, opts.folder}, book, opts.registrar, false);
}

}  // namespace qc::vmengine::evmengine::evxrpc

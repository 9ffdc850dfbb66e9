/*
 * Runs the child nodes that import accounts and keeps, per address, each child's context, log file
 * name and last result. OpenNode records an entry and has the installed create function build the
 * child; OnNodeClosed or Close removes it. Worker threads started through StartTask hand work back
 * with callParentThread, and Update runs that work on its caller's thread. Separate mutexes guard
 * the per-address maps, the queued calls and the task list, and callbacks from Update and node
 * creation run with none of them held.
 */
#include "nodeext/immigratenode/accountimporter.h"

#include <utility>

#include "node/node.h"
#include "node/state/nodeflags.h"
#include "types/keys/validationkey.h"

namespace qc::nodeext::immigratenode {

AccountImporter::~AccountImporter() { joinTasks(false); }

// Contexts are closed before the join, so tasks are told to end before this call waits for them.
void AccountImporter::Close() {
  {
    std::lock_guard lk(mtx);
    for (auto& [addr, entry] : nodes) {
      if (entry.ctx) entry.ctx->Close();
    }
    nodes.clear();
  }
  joinTasks(false);
}

void AccountImporter::StartTask(std::function<void()> f) {
  // Reaps threads that have already finished, so the list does not grow with each start.
  joinTasks(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f = std::move(f), done] {
    if (f) f();
    done->store(true);
  });
  std::lock_guard lk(mtxTasks);
  tasks.push_back(Task{std::move(done), std::move(t)});
}

// With finishedOnly it takes just the tasks whose done flag is set, otherwise all of them. They
// are moved out under the lock and joined after it is released, so a task still running can call
// StartTask without deadlock.
void AccountImporter::joinTasks(bool finishedOnly) {
  std::vector<Task> ending;
  {
    std::lock_guard lk(mtxTasks);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!finishedOnly || it->done->load()) {
        ending.push_back(std::move(*it));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task& t : ending) {
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) {
      t.thread.join();
    } else if (t.thread.joinable()) {
      // A thread cannot join itself, and destroying a joinable std::thread terminates the process.
      t.thread.detach();  // a task that ends the importer from within itself
    }
  }
}

Error AccountImporter::Init(node::Node* node, bool /*genesis*/, std::mutex* /*mainMutex*/) {
  ParentNode = node;
  DbPath = node::state::NodeFlags().dbLocation->Get();
  std::lock_guard lk(mtx);
  nodes.clear();
  logFiles.clear();
  processResult.clear();
  debugAccountNSKey.clear();
  return {};
}

void AccountImporter::SetAccountKeystore(const types::keystore::AccountInfo& host) {
  parentAccountInfo = std::make_shared<types::keystore::AccountInfo>(host);
}

void AccountImporter::SetBalanceCharger(const std::string& url) { chargeURL = url; }

bool AccountImporter::Update() {
  // Handlers are registered on the first pass only, so functions and RPC info have to be set
  // before it.
  if (processCount == 0) {
    std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> info = rpcInfo;
    if (!info && ParentNode) info = ParentNode->GetRpcInfo();
    if (info) {
      for (size_t i = 0; i < rpcFuncs.size(); ++i) {
        if (!rpcFuncs[i]) continue;
        ImporterRpcFunc f = rpcFuncs[i];
        (void)info->SetExtension(RPC_IMPORT_ACCOUNT + static_cast<int>(i),
                                 [this, f](const std::any& data, const node::rpc::dispatch::RpcSink& onResult) {
                                   f(*this, data, onResult);
                                 });
      }
    }
  }
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(mtxFn);
    // Swapping lets a call queue another one without deadlocking on mtxFn; the new one runs at the
    // next Update.
    calls.swap(parentCalls);
  }
  for (auto& f : calls) {
    if (f) f();
  }
  std::vector<std::function<bool()>> checks;
  // A check that returns false is kept for the next pass, one that returns true is dropped.
  // Running from a local vector lets a check add further checks without invalidating this loop.
  checks.swap(updateChecks);
  for (auto& c : checks) {
    if (c && !c()) updateChecks.push_back(std::move(c));
  }
  ++processCount;
  return true;
}

void AccountImporter::SetCreateNodeFunc(CreateNodeFunc f) { funcCreateNode = std::move(f); }

// Codes outside the range are refused, since the offset from RPC_IMPORT_ACCOUNT is the array
// index; Update adds it back when registering.
bool AccountImporter::SetRpcFunc(int code, ImporterRpcFunc f) {
  if (code < RPC_IMPORT_ACCOUNT || code > RPC_SET_IMPORT_ACCOUNT_TX) return false;
  rpcFuncs[static_cast<size_t>(code - RPC_IMPORT_ACCOUNT)] = std::move(f);
  return true;
}

void AccountImporter::SetRpcInfo(std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> info) { rpcInfo = std::move(info); }

InstantContextPtr AccountImporter::OpenNode(const types::Address& addr, InstantContext::Proc proc) {
  if (!funcCreateNode) return nullptr;
  // The account is recorded before the child's task can start: an end
  // reported at once then removes this very entry.
  uint64_t serial = 0;
  {
    std::lock_guard lk(mtx);
    serial = ++nextSerial;
    nodes[addr] = NodeEntry{serial, nullptr};
  }
  // Called without mtx, because a child that ends at once reports through OnNodeClosed, which
  // takes it.
  InstantContextPtr ctx = funcCreateNode(*this, std::move(proc), addr);
  std::lock_guard lk(mtx);
  auto it = nodes.find(addr);
  // The serial tells this opening from a later one of the same address. If this call stored 7 and
  // a reopening stored 8, the entry belongs to the newer child and must not be overwritten or
  // erased here.
  if (it == nodes.end() || it->second.serial != serial) return ctx;  // already ended
  if (!ctx) {
    nodes.erase(it);
    return nullptr;
  }
  it->second.ctx = ctx;
  return ctx;
}

// Null means either an unknown address or a child still being created.
InstantContextPtr AccountImporter::GetNodeContext(const types::Address& addr) const {
  std::lock_guard lk(mtx);
  auto it = nodes.find(addr);
  return it == nodes.end() ? nullptr : it->second.ctx;
}

void AccountImporter::OnNodeOpened(const types::Address& addr, InstantContextPtr ctx) {
  std::lock_guard lk(mtx);
  nodes[addr] = NodeEntry{++nextSerial, std::move(ctx)};
}

void AccountImporter::OnNodeClosed(const types::Address& addr) {
  std::lock_guard lk(mtx);
  nodes.erase(addr);
}

// updateChecks has no lock, so add checks from the thread that runs Update; other threads use
// callParentThread.
void AccountImporter::AddUpdateCheck(std::function<bool()> check) { updateChecks.push_back(std::move(check)); }

void AccountImporter::callParentThread(std::function<void()> f) {
  std::lock_guard lk(mtxFn);
  parentCalls.push_back(std::move(f));
}

void AccountImporter::StopProcess(const InstantContextPtr& ctx, const types::Address& addr, const std::string& message,
                                  Error err) {
  // The result is stored before the context closes, so whoever reacts to the closing can already
  // read it.
  setProcessResult(addr, message, std::move(err));
  if (ctx) ctx->Close();
}

void AccountImporter::setProcessResult(const types::Address& addr, const std::string& message, Error err) {
  std::lock_guard lk(mtx);
  // An empty message stores null and drops err, so GetProcessResult then answers as if nothing had
  // been recorded.
  processResult[addr] = message.empty() ? nullptr : std::make_shared<ProcessResult>(ProcessResult{message, std::move(err)});
}

ProcessResultPtr AccountImporter::GetProcessResult(const types::Address& addr) const {
  std::lock_guard lk(mtx);
  auto it = processResult.find(addr);
  return it == processResult.end() ? nullptr : it->second;
}

void AccountImporter::setLogFileName(const types::Address& addr, const std::string& name) {
  std::lock_guard lk(mtx);
  logFiles[addr] = name;
}

std::string AccountImporter::getLogFileName(const types::Address& addr) const {
  std::lock_guard lk(mtx);
  auto it = logFiles.find(addr);
  return it == logFiles.end() ? std::string() : it->second;
}

Error AccountImporter::DebugSignTx(const types::Address& addr, types::TxData& tx) {
  if (!DebugSignTxFunc) return Error::Text("DebugSignTxFunc is not set");
  return DebugSignTxFunc(addr, tx);
}

// A null key removes the stored one.
void AccountImporter::DebugSetSignKey(const types::Address& addr, const types::FlexSecretKey* key) {
  if (key) {
    debugAccountNSKey[addr] = *key;
  } else {
    debugAccountNSKey.erase(addr);
  }
}

std::optional<types::FlexSecretKey> AccountImporter::DebugGetSignKey(const types::Address& addr) const {
  auto it = debugAccountNSKey.find(addr);
  if (it == debugAccountNSKey.end()) return std::nullopt;
  return it->second;
}

}  // namespace qc::nodeext::immigratenode

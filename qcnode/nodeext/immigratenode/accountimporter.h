// The account importer as an extension proc of the runner: the table of
// child nodes (one per account being imported), the queue through which
// other tasks hand work to the parent node's thread, the per-account results
// and log-file names, the pass keys and the debug signing hook.
//
// Threads: `Init`, `SetAccountKeystore`, `SetBalanceCharger`, `Update` (with
// every queued function), `OpenNode` and `Close` run on the parent node's
// thread. Child tasks call `callParentThread`, `StopProcess`,
// `setLogFileName` and `OnNodeClosed`. `mtx` guards `nodes`, `logFiles` and
// `processResult`; `mtxFn` guards `parentCalls`; each is held only for the
// table operation itself, so they never nest and a queued function may queue
// more work.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/extmainproc.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/immigratenode/instantcontext.h"
#include "types/core/address.h"
#include "types/core/flexkey.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::nodeext::immigratenode {

// The outcome of an account's latest import.
struct ProcessResult {
  std::string Message;
  Error Err;
};
using ProcessResultPtr = std::shared_ptr<ProcessResult>;

// The RPC commands the importer enters on its first update.
inline constexpr int RPC_IMPORT_ACCOUNT = nodeext::rpcquarn::cmd::debug_ImportAccount;
inline constexpr int RPC_GET_IMPORT_ACCOUNT = nodeext::rpcquarn::cmd::debug_GetImportAccount;
inline constexpr int RPC_GET_IMPORT_ACCOUNT_LOG = nodeext::rpcquarn::cmd::debug_GetImportAccountLog;
inline constexpr int RPC_SET_IMPORT_ACCOUNT_TX = nodeext::rpcquarn::cmd::debug_SetImportAccountTx;
static_assert(RPC_GET_IMPORT_ACCOUNT == RPC_IMPORT_ACCOUNT + 1 && RPC_GET_IMPORT_ACCOUNT_LOG == RPC_IMPORT_ACCOUNT + 2 &&
                  RPC_SET_IMPORT_ACCOUNT_TX == RPC_IMPORT_ACCOUNT + 3,
              "the importer's commands follow each other");

class AccountImporter;

// Creates and starts a child node for `addr` whose loop calls `proc` once
// per tick; the child's task calls OnNodeClosed(addr) of the importer when
// the node has ended. Returns the context at once (none when no child could
// be made).
using CreateNodeFunc =
    std::function<InstantContextPtr(AccountImporter& importer, InstantContext::Proc proc, const types::Address& addr)>;
// One of the importer's RPC functions (commands 80 to 83): answers through
// `onResult` exactly once.
using ImporterRpcFunc =
    std::function<void(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult)>;

class AccountImporter final : public node::ExtMainProc {
 public:
  AccountImporter() = default;
  AccountImporter(const AccountImporter&) = delete;
  AccountImporter& operator=(const AccountImporter&) = delete;
  // Joins the tasks StartTask started that are still running.
  ~AccountImporter() override;

  // ---- settings for child nodes, filled by the runner before Init ----
  node::Node* ParentNode = nullptr;
  std::string DbPath;
  std::string BootNodeAddr;
  std::string BuildTime;
  int64_t NetworkId = 0;
  int64_t SubNodeMax = 0;

  // ---- ExtMainProc ----
  // Asks every recorded child to end, empties the table and waits for the
  // tasks StartTask started (their own limits bound the wait).
  void Close() override;
  // Takes the parent node and the database folder; the genesis flag and the
  // main mutex are not used.
  Error Init(node::Node* node, bool genesis, std::mutex* mainMutex) override;
  // Keeps the key record of the host account the runner created, with its
  // key bind (the master key's signature over the node public key's byte
  // form, test_common::HostKeyRecord).
  void SetAccountKeystore(const types::keystore::AccountInfo& host) override;
  // The host account kept by SetAccountKeystore; none before.
  std::shared_ptr<const types::keystore::AccountInfo> ParentAccountInfo() const { return parentAccountInfo; }
  void SetBalanceCharger(const std::string& url) override;
  // The first call enters the RPC functions; every call runs the functions
  // queued before it started, in queueing order. Always true.
  bool Update() override;

  void SetCreateNodeFunc(CreateNodeFunc f);
  // The function of command `code` (80 to 83), entered on the first Update.
  // False for another code.
  bool SetRpcFunc(int code, ImporterRpcFunc f);
  // The RPC table the functions go into; default the parent node's.
  void SetRpcInfo(std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> info);

  // Starts a child for `addr` running `proc`; none without a create
  // function. The account counts as in progress from before the child's task
  // starts until that task reports the end, so a child that ends at once
  // leaves no entry behind.
  InstantContextPtr OpenNode(const types::Address& addr, InstantContext::Proc proc);
  // The child of the import in progress for `addr`, or none.
  InstantContextPtr GetNodeContext(const types::Address& addr) const;
  void OnNodeOpened(const types::Address& addr, InstantContextPtr ctx);
  void OnNodeClosed(const types::Address& addr);

  // Runs `f` on a thread of its own that the importer joins at Close (or at
  // its end), so `f` may use the importer until it returns. Any thread.
  void StartTask(std::function<void()> f);
  // Queues `f` for the next Update; any thread.
  void callParentThread(std::function<void()> f);
  // Runs `check` on every Update (after the queued functions) until it
  // returns true. Parent node's thread only.
  void AddUpdateCheck(std::function<bool()> check);
  // Records the result and asks the child to end.
  void StopProcess(const InstantContextPtr& ctx, const types::Address& addr, const std::string& message, Error err);
  // An empty message clears the account's result.
  void setProcessResult(const types::Address& addr, const std::string& message, Error err);
  ProcessResultPtr GetProcessResult(const types::Address& addr) const;
  void setLogFileName(const types::Address& addr, const std::string& name);
  // Empty when none is recorded.
  std::string getLogFileName(const types::Address& addr) const;

  // The debug signing hook; "DebugSignTxFunc is not set" without one.
  std::function<Error(const types::Address&, types::TxData&)> DebugSignTxFunc;
  Error DebugSignTx(const types::Address& addr, types::TxData& tx);
  // With a key: the account's pass key becomes a copy of it; none removes it.
  // Parent node's thread only.
  void DebugSetSignKey(const types::Address& addr, const types::FlexSecretKey* key);
  std::optional<types::FlexSecretKey> DebugGetSignKey(const types::Address& addr) const;

  int64_t ProcessCount() const { return processCount; }
  const std::string& ChargeURL() const { return chargeURL; }

 private:
  // A child in progress. `ctx` is none from the moment the account is
  // reserved until the create function has returned its context.
  struct NodeEntry {
    uint64_t serial = 0;
    InstantContextPtr ctx;
  };

  std::map<types::Address, NodeEntry> nodes;
  std::string chargeURL;
  std::shared_ptr<const types::keystore::AccountInfo> parentAccountInfo;
  int64_t processCount = 0;
  mutable std::mutex mtx;
  std::mutex mtxFn;
  std::vector<std::function<void()>> parentCalls;
  std::vector<std::function<bool()>> updateChecks;
  std::map<types::Address, std::string> logFiles;
  std::map<types::Address, types::FlexSecretKey> debugAccountNSKey;
  std::map<types::Address, ProcessResultPtr> processResult;
  CreateNodeFunc funcCreateNode;
  std::array<ImporterRpcFunc, 4> rpcFuncs;
  std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> rpcInfo;
  uint64_t nextSerial = 0;
  // StartTask's threads, each with its end flag; finished ones are joined
  // when the next starts.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mtxTasks;
  std::vector<Task> tasks;
  void joinTasks(bool finishedOnly);
};
using AccountImporterPtr = std::shared_ptr<AccountImporter>;

}  // namespace qc::nodeext::immigratenode

// The HTTP side of the RPC servers: one request per connection, routes
// "/hello", "/pprof" and "/" (JSON-RPC). It serves any IRpcEndpoint: the
// node's RPC bridge and the VM engines' front ends. Boost stays in the .cpp
// file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

struct RpcSettings;
class IHeapProfiler;

// What the HTTP listener serves: its settings (address, guards, limits,
// whether "/pprof" is served), the heap profile and the JSON-RPC answers.
class IRpcEndpoint {
 public:
  virtual ~IRpcEndpoint() = default;
  virtual const RpcSettings& settings() const = 0;
  virtual std::shared_ptr<IHeapProfiler> heapProfiler() = 0;
  // The answer body to a JSON-RPC request body (empty: none).
  virtual std::string HandleJsonRpc(const std::string& body) = 0;
};

class HttpServer {
 public:
  explicit HttpServer(IRpcEndpoint& owner);
  ~HttpServer();
  // Binds the first free port from `startPort` (100 tried) and serves on a
  // task of its own; returns once binding succeeded or failed.
  qc::Error Start(int startPort, std::atomic<int>& port);
  // Closes the listener and every open connection, then joins every task.
  void Close();
  // Worker threads now, those that are ending included.
  size_t WorkerCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::nodeext::rpcquarn

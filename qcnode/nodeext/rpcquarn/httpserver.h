// The HTTP side of the RPC server: one request per connection, routes
// "/hello", "/pprof" and "/" (JSON-RPC). Boost stays in the .cpp file.
#pragma once

#include <atomic>
#include <memory>

#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

class RpcInfo;

class HttpServer {
 public:
  explicit HttpServer(RpcInfo& owner);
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

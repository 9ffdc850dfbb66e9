// The profiling side listener: a plain HTTP server of its own, on its own
// thread, serving the profiler's routes under "/debug/pprof/" (the index and
// "heap") through an IHeapProfiler. One request per connection, served one
// after the other. Boost stays in the .cpp file.
#pragma once

#include <memory>
#include <string>

#include "nodeext/rpcquarn/rpclayer.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

// The address the side listener binds: the RPC host when the settings let
// other hosts in, else loopback.
std::string PprofBindHost(const RpcSettings& settings);

class PprofServer {
 public:
  PprofServer();
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Binds `host`:`port` and serves on a thread of its own; returns once the
  // binding succeeded or failed. Peers other than loopback are served only
  // with `allowRemote`. A running server is left as it is.
  qc::Error Start(const std::string& host, int port, std::shared_ptr<IHeapProfiler> profiler, bool allowRemote);
  // Closes the listener and joins the thread; a no-op when not running.
  void Stop();
  bool running() const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::nodeext::rpcquarn

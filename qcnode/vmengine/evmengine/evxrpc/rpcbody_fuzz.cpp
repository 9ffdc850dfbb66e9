// Fuzz target: JSON-RPC request bodies through the engine's "eth" and "net"
// services, both as the in-process dispatcher takes one request and as the
// HTTP server takes requests and batches. The engine is absent, so the
// methods that need it answer "VME not ready" after their arguments decoded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vmengine/evmengine/evxrpc/frontend.h"

using namespace qc::vmengine::evmengine::evxrpc;

namespace {

struct bodyTargets {
  std::shared_ptr<EvxRpcInfo> info;
  evxInternalRpc single;
  qc::network::jsonrpc::JsonRpcServer many;
};

bodyTargets* makeBodyTargets() {
  auto* t = new bodyTargets();
  // Nothing takes a hand-off here: one that waits gives up at once.
  qc::network::jsonrpc::RpcSettings settings = DefaultEvxRpcSettings();
  settings.callTimeout = std::chrono::milliseconds(0);
  t->info = std::make_shared<EvxRpcInfo>(nullptr, settings);
  (void)RegisterEngineServices(*t->info, [t](const std::string& ns, const ServiceTable& table) {
    if (qc::Error e = t->single.registerName(ns, table)) return e;
    return RegisterService(t->many, ns, table);
  });
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bodyTargets* t = makeBodyTargets();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)t->single.OnReceiveText(body);
  (void)t->many.Handle(body);
  return 0;
}

// Fuzz target: the JSON-RPC request reader, through every method of both
// namespaces on a bridge whose node thread never takes a call.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nodeext/rpcquarn/rpcinfo.h"

using namespace qc::nodeext::rpcquarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RpcInfo* bridge = [] {
    auto* b = new RpcInfo();
    RpcSettings s;
    s.callTimeout = std::chrono::milliseconds(0);
    b->Configure(s);
    return b;
  }();
  static JsonRpcServer* server = [] {
    auto* srv = new JsonRpcServer();
    RegisterRpcNamespaces(*srv, *bridge, true);
    return srv;
  }();
  (void)server->Handle(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

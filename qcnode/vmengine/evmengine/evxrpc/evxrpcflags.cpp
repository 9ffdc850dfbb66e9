#include "vmengine/evmengine/evxrpc/evxrpcflags.h"

namespace qc::vmengine::evmengine::evxrpc {

EvxRpcFlagCells RegisterEvxRpcFlags(flags::FlagTable& t) {
  EvxRpcFlagCells c;
  c.evxrpc = t.Int("evxrpc", 0, EvxRpcFlagUsage);
  return c;
}

const EvxRpcFlagCells& EvxRpcFlags() {
  static const EvxRpcFlagCells cells = RegisterEvxRpcFlags(flags::CommandLine());
  return cells;
}

}  // namespace qc::vmengine::evmengine::evxrpc

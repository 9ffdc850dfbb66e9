/*
 * Binds the two flags to cells on a flag table. The process's cells sit in a function-local
 * static, so concurrent first callers still register them once and later reads use the same cells.
 */
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"

namespace qc::vmengine::evmengine::evxrpc {

EvxRpcFlagCells RegisterEvxRpcFlags(flags::FlagTable& t) {
  EvxRpcFlagCells c;
  c.evxrpc = t.Int("evxrpc", 0, EvxRpcFlagUsage);
  c.evxviewtimeout = t.Int("evxviewtimeout", DefaultViewTimeoutMs, ViewTimeoutFlagUsage);
  return c;
}

const EvxRpcFlagCells& EvxRpcFlags() {
  static const EvxRpcFlagCells cells = RegisterEvxRpcFlags(flags::CommandLine());
  return cells;
}

std::chrono::milliseconds ViewTimeLimit() {
  const int64_t ms = EvxRpcFlags().evxviewtimeout->Get();
  // Negative values become 0, so -5 and 0 both reach callers as the one value for no limit.
  return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace qc::vmengine::evmengine::evxrpc

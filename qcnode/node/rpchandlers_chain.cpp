#include "node/rpchandlers.h"

namespace qc::node {

void InstallChainRpcHandlers(NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  (void)rpc;
  (void)node;
}

}  // namespace qc::node

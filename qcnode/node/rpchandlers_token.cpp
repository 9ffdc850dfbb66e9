#include "node/rpchandlers.h"

namespace qc::node {

void InstallTokenRpcHandlers(NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  (void)rpc;
  (void)node;
}

}  // namespace qc::node

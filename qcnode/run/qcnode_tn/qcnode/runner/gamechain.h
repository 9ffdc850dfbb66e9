// The game chain as the runner makes it: the RiruVeruv extension over the
// runner's current node (followed across a "renode") and its RPC state, seen
// by the exported C interface through IGameChain.
#pragma once

#include "nodeext/riruveruv/riruveruv.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"

namespace qc::run::qcnode_tn::qcnode::runner {

// Where the game chain finds the node and its RPC state; both are read on
// the runner's thread only and may be empty.
struct GameChainHost {
  std::function<node::Node*()> node;
  std::function<std::shared_ptr<node::rpc::dispatch::NodeRpcInfo>()> rpc;
};

// The node as the game chain uses it. Operations the node cannot serve at
// the moment (no node, no ledger, no RPC state) answer an error naming what
// is missing.
std::unique_ptr<nodeext::riruveruv::IGameNode> MakeGameNode(GameChainHost host);

// A game chain over `host`; `opts` go to the extension.
GameChainPtr MakeGameChain(GameChainHost host, nodeext::riruveruv::GameChainOptions opts = {});

// Registers the game chain over the runner's current node and RPC state as
// the runner's game-chain factory (the program and the shared library call
// it before the first start).
void InstallGameChain();

}  // namespace qc::run::qcnode_tn::qcnode::runner

// The node's status, peer and channel reports as other parts of the node
// read them (the node-manager link builds its status report from them), the
// node's build-time text, and the hooks through which an embedding program
// makes test nodes and test accounts and changes the test loop delay.
//
// The reports run on the node thread; the build-time text and the hooks
// may be set from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/inetwork.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::node::rpc {

// The records of commands 40 and 46 (RpcGetConciseNodeStatusResult,
// RpcGetNodeStatusResult); without a node their error.
nodeext::rpcquarn::RpcRecordPtr Node2RpcGetConciseNodeStatus(Node* n);
nodeext::rpcquarn::RpcRecordPtr Node2RpcGetNodeStatus(Node* n);
// The record of command 75 (RpcGetPeersInfoResult).
nodeext::rpcquarn::RpcRecordPtr Node2RpcGetPeersInfo(Node* n);
// The node's channels as one text (see ChannelStatsText); empty without a
// node or when the network offers no debug interface.
std::string Node2RpcGetAllChannelStats(Node* n);
// Channels ordered by kind, then by ticket bytes, each as
// "<kind letter>:<channel text>:[<connections>/]<members>[(<decoys>)]",
// joined by ", ".
std::string ChannelStatsText(std::vector<network::DebugChannelStat> stats);
// Whole seconds since the current round started (network time); 0 while
// the clock is before the round's start.
uint32_t getTimeInRound(Node& n);

// The build-time text the status reports ("not_set" until set); setting it
// writes "build time=" and the text as one log line.
void SetBuildTime(const std::string& buildTime);
std::string GetBuildTime();

// ---- hooks of an embedding program (none is set by this library) ----
struct DebugCreatedNodes {
  bool success = false;
  std::vector<std::string> nodeIds;
  std::vector<int64_t> rpcPorts;
  Error err;
};
// (number of nodes, create a host for each) -> the nodes made.
using CreateNodeCallback = std::function<DebugCreatedNodes(int64_t numNodes, bool createHost)>;
// Texts as the hook gives them: the address and four keys.
struct DebugCreatedAccount {
  std::string account, mSecretKey, mPublicKey, nSecretKey, nPublicKey;
  Error err;
};
// (seed) -> the account made. Seeds count up from 123456790.
using CreateAccountCallback = std::function<DebugCreatedAccount(int64_t seed)>;
using ChangeTestLoopDelayCallback = std::function<void(int64_t delay)>;
// Each replaces the hook set before (an empty function removes it).
void SetDebugCreateNodeCallback(CreateNodeCallback cb);
void SetDebugCreateAccountCallback(CreateAccountCallback cb);
void SetChangeTestLoopDelayCallback(ChangeTestLoopDelayCallback cb);

}  // namespace qc::node::rpc

// Start, run and stop of peer-network nodes, and the process-wide registry
// of running nodes and final handlers.
//
// Run picks the first UDP port from the common settings' public port upward
// that opens (mapping it on the gateway when the node's settings ask for it;
// they do not by default), builds the node and starts it; Stop ends a node by its id and
// returns once it has stopped. Failures are returned: nothing here ends the
// process. The registry's lock is never held while a final handler runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "network/peerxnet/pxnet/cnode.h"

namespace qc::network::peerxnet::pxnet {

// The key of a final handler set before the node id is known.
inline constexpr const char* SINGLE_NODE = "single node";
// The signal value with which Stop wakes a node's exit watch.
inline constexpr int SYSCALL_SIGUSR1 = 30;

// Routes the process's interrupt and terminate signals to every running
// node's exit watch (each node stops and its final handler runs). Off until
// the host asks for it: the host decides how its process ends. Once on, it
// stays on; true when the handlers are installed.
bool EnableSignalRouting();

// The port-mapping device Run uses for a node whose settings ask for a
// mapping (MapPort); none (the default) means the UPnP gateway.
void SetPortMapper(std::shared_ptr<nat::Interface> device);
// The host's own addresses that Run compares the gateway's mappings with
// (netutil::GetLocalIp when none is set).
void SetLocalIpLister(std::function<std::vector<std::string>()> list);

// Sets (or, with no function, removes) the final handler of a key.
void SetFinalHandler(const std::string& key, std::function<void()> fn);
// Moves the only final handler, when it is keyed SINGLE_NODE, to the id.
bool FixFinalHandler(const NodeID& id);
bool HasFinalHandler(const std::string& key);
// The running node of an id, or none.
std::shared_ptr<CNode> GetRunningNode(const NodeID& id);

// A host:port (or [ipv6]:port) of a boot node as a UDP address; names are
// looked up.
Result<UDPAddr> ResolveBootAddr(const std::string& hostPort, bool ipv6);

// What run builds a node from (Run fills it; tests give their own managers).
struct RunArgs {
  std::unique_ptr<SessionMgr> s, s6;
  std::shared_ptr<nat::Interface> natDevice;
  uint16_t intPort = 0, extPort = 0;
  std::shared_ptr<pxconfig::NodeConfig> cfg;
  int16_t tnsBaseClass = 0;
  types::Bytes pk, sk;
  std::optional<UDPAddr> bootnode, bootnode6;
  // Called on the new node before it starts (extension points, test hooks).
  std::function<void(CNode&)> configure;
};
Result<std::shared_ptr<CNode>> run(RunArgs a);

// Errors: "node config is nil", "cannot accept empty node id", the boot
// address's look-up error, "Cannot open port in the range", Start's error.
Result<std::shared_ptr<CNode>> Run(std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk,
                                   int16_t tnsBaseClass);
// Stops the node of the id (32 raw bytes, or the empty text) and returns when
// it has ended; "no ic handler" when no node fits.
Error Stop(const std::string& id);

}  // namespace qc::network::peerxnet::pxnet

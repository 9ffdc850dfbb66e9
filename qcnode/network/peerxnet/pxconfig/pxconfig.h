// Settings of the peer network: CommonConfig, shared by every node of the
// process and kept in "pxnet.config.json", and NodeConfig, the settings of
// one node, filed by number and by node id.
//
// Common and the run-time switches are written once before any node runs
// (ApplyToEnv) and only read afterwards; the two node-settings indexes are
// guarded by one mutex. Records filed in the indexes are shared: a change
// through one index (SetShardById) is seen through the other.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "network/netsub/nodeid/nodeid.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxconfig {

struct DeltaSize {
  int64_t Intra = 0;
  int64_t Inter = 0;
  bool operator==(const DeltaSize&) const = default;
};

// The common settings, in the order of their keys in the file.
struct CommonConfig {
  int64_t NetworkID = 0;       // "networkid"
  int64_t MinorID = 0;         // "minorid"
  std::string Bootnode;        // "bootnode": host:port of the IPv4 boot node
  std::string Bootnode6;       // "bootnode6": empty turns IPv6 off
  int64_t PublicPort = 0;      // "publicport"
  int64_t PublicPort6 = 0;     // "publicport6" (carried, not read)
  bool AwsCheap = false;       // "awscheap"
  DeltaSize Delta;             // "delta": {"Intra", "Inter"}
  int64_t Replacement = 0;     // "replacement"
  std::string MotherPath;      // "motherpath"
  bool StorePeers = false;     // "storepeers" (carried, not read)
  int64_t PrintPriority = 0;   // "printpriority"
  bool PrintColor = false;     // "printcolor"
  bool Debug = false;          // "debug"
  bool Log = false;            // "log"
  bool History = false;        // "history"
  int64_t Dummy = 0;           // "dummy" (carried, not read)
  bool Encrypt = false;        // "encrypt"
  bool Compress = false;       // "compress"
  int64_t ShardEa = 0;         // "shardea" (carried, not read)
  // Not in the file: the node boots from itself (its boot address names the
  // port it asks for). It then boots from the port its socket holds, also
  // when that port was taken meanwhile and its port search went on to
  // another: the asked port may belong to another program by then. A port
  // held by another node of the same program (a sub-node's boot node, which
  // shares these settings) is left as it is.
  bool BootFromSelf = false;

  bool operator==(const CommonConfig&) const = default;

  // The compact JSON object of the file, keys in field order.
  std::string ToJSON() const;
  // Decodes a JSON object into this record: keys match field names without
  // regard to case, unknown keys are ignored, integer fields take any JSON
  // number with an integral value. "Illigal common config file" for
  // anything else (the record is then left as it was).
  Error FromJSON(std::string_view text);
  // The settings in one line for the log.
  std::string String() const;

  // Copies the settings into the run-time switches (network ids, logger
  // switches, message encryption and compression, the prober's closest-set
  // sizes and replacement, the base folder, AWS_CHEAP), then logs them.
  void ApplyToEnv() const;
};

// The settings of one node.
struct NodeConfig {
  int64_t Port = 0;   // "port": the IPv4 port the node runs on
  int64_t Port6 = 0;  // "port6": the IPv6 base port
  netsub::nodeid::NodeID NodeID{};
  types::ShardNum ShardID = -1;
  std::array<uint8_t, 32> Seed{};
  int64_t Num = 0;  // the number under which the record is filed
  int64_t Tag = 0;  // the index of the chosen public port
  // Ask the gateway to forward the public port (UPnP); off by default.
  bool MapPort = false;
  // Called by the boot task with the boot result; not serialised.
  std::function<void(const Error&)> CallbackWhenTryToConnectToBoot;
};

// The common settings in force.
extern CommonConfig Common;

// Files the record under its Num and its NodeID.
void SetNodeConfig(std::shared_ptr<NodeConfig> cfg);
void SetNodeConfigByNo(int64_t no, std::shared_ptr<NodeConfig> cfg);
void SetNodeConfigById(std::shared_ptr<NodeConfig> cfg, const netsub::nodeid::NodeID& id);
std::shared_ptr<NodeConfig> GetNodeConfigById(const netsub::nodeid::NodeID& id);
std::shared_ptr<NodeConfig> GetNodeConfigByNo(int64_t no);
// Sets the shard of the record filed under the id; "No node config" when
// there is none.
Error SetShardById(types::ShardNum shard, const netsub::nodeid::NodeID& id);

}  // namespace qc::network::peerxnet::pxconfig

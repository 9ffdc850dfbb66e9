// The node's configuration and start: settings from the environment, the
// working directory, the version record from the version host, and the two
// threads "quarn-node" (runs the node) and "quarn-node-status" (polls it).
//
// setup_quarn_node runs once on the set-up thread; the start itself runs as
// one task on the program's task pool. Nothing here ends the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"
#include "quarn_node/node_status.h"

namespace velt::quarn_node {

struct QuarnNodeConfig {
  std::string boot_node, addr_manager, memo, build_time, network_id, charge_url, version_url;
  uint16_t rpc_port = 29595;
  bool build_time_explicit = false;
  bool network_id_explicit = false;
};

// Reads ORMIX_QUARN_* (a variable counts when present and valid UTF-8, even
// when empty) with the built-in defaults for the rest.
QuarnNodeConfig quarn_node_config_from_env();

// The node version record: {"BuildTime": integer, "NetworkID": string}, each
// optional (missing or null). A value of another type makes it invalid.
struct NodeVersion {
  std::optional<int64_t> build_time;
  std::optional<std::string> network_id;
};
Res<NodeVersion> parse_node_version(std::string_view body);

// The text with every NUL character removed (a C string's content).
std::string node_cstring(std::string_view text);

// The node's set-up: warns about flag-like `args` (the process arguments
// after the program name), sets the working directory, reads the
// configuration, finds and binds the node library and issues the start.
void setup_quarn_node(const QuarnNode& node, const std::vector<std::string>& args);

// The start task: completes the configuration from the version record,
// stores the RPC port, calls SetRpcPort and starts the two threads.
void start_quarn_node(const QuarnNode& node, const QuarnNodeLibrary& lib, QuarnNodeConfig config);

}  // namespace velt::quarn_node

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
  // The variables the node cannot start without that are not set: no
  // service host is built in, so the boot node and the node manager come
  // from the installation or the node is not started.
  std::vector<std::string> missing;
};

// Reads ORMIX_QUARN_* (a variable counts when present and valid UTF-8, even
// when empty). No address has a built-in value: the charge URL and the
// version URL stay empty when unset (no charging address is passed; no
// version record is fetched), and an unset boot node or node manager is
// listed in `missing`. The memo, build time, network id and RPC port have
// their defaults.
QuarnNodeConfig quarn_node_config_from_env();

// What the log and the status's last error say when `missing` is not empty:
// which variables to set, and where.
std::string missing_settings_text(const std::vector<std::string>& missing);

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
// With a required setting missing the library is not bound and no node is
// started; the last error says what to set.
void setup_quarn_node(const QuarnNode& node, const std::vector<std::string>& args);

// The start task: completes the configuration from the version record (when
// a version URL is set), stores the RPC port, calls SetRpcPort and starts the
// two threads.
void start_quarn_node(const QuarnNode& node, const QuarnNodeLibrary& lib, QuarnNodeConfig config);

}  // namespace velt::quarn_node

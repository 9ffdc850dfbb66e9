/*
 * Prepares and starts the node, then keeps it going until the exit. setup_quarn_node sets the
 * working directory, checks the settings and has the bridge bind the library; the rest of the
 * start runs in start_quarn_node on the pool. That function settles the build time and network id,
 * gives the library its port and starts two detached threads: node_thread, which enters the
 * blocking start again after each stop, and the status poller. The bridge's stopped flag, read
 * before the threads start and on both sides of each back-off, ends the restarts.
 */
#include "quarn_node/node_start.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "lib/json_text.h"
#include "platform/env.h"
#include "platform/fsutil.h"
#include "platform/http.h"

namespace velt::quarn_node {

namespace fs = std::filesystem;
using platform::env_text;

namespace {

constexpr uint16_t kDefaultRpcPort = 29595;
constexpr size_t kMaxVersionBody = 64 * 1024;

std::string env_or(const char* name, std::string fallback) {
  auto v = env_text(name);
  return v ? *v : std::move(fallback);
}

// A required variable's value; an unset one is added to `missing`.
std::string required_env(const char* name, std::vector<std::string>& missing) {
  auto v = env_text(name);
  if (!v) missing.emplace_back(name);
  return v.value_or("");
}

// The struct lets the array be moved into the node thread as one value.
struct StartStrings {
  std::string s[7];
};

// Whole seconds are shown as such: 60000 ms gives "60 s", 1500 ms stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Runs the node; a node that stops on its own (no node manager, refused
// admission, a lost network) is started again after a back-off, with the
// reason from its log as the status's last error, until the close at exit.
void node_thread(QuarnNode node, QuarnNodeLibrary lib, StartStrings strings, std::string boot_node, uint16_t port) {
  using Clock = std::chrono::steady_clock;
  name_this_thread("quarn-node");
  std::chrono::milliseconds delay = node.restart_delay;
  for (int run = 1;; ++run) {
    node.shell->log_info(kImpTarget, std::string("[quarn-node] starting node") + (run > 1 ? " again" : "") +
                                         ": boot=" + boot_node + " rpc_port=" + std::to_string(port));
    const auto began = Clock::now();
    // Blocks for as long as the node runs. The pointers stay valid because `strings` belongs to
    // this thread.
    lib.synth_start_node(strings.s[0].c_str(), strings.s[1].c_str(), strings.s[2].c_str(), strings.s[3].c_str(),
                         strings.s[4].c_str(), strings.s[5].c_str(), strings.s[6].c_str());
    node.shell->log_warn(kImpTarget, "[quarn-node] SynthStartNode returned (node stopped)");
    if (node.bridge->stopped()) break;
    // Read before stop_reason(), so that the reason can come from what the node logged while
    // stopping.
    read_node_logs(node);
    std::string reason = node.status->stop_reason();
    if (reason.empty()) reason = "the node gave no reason";
    // A run that lasted at least restart_max counts as a good one, and the back-off begins anew.
    if (Clock::now() - began >= node.restart_max) delay = node.restart_delay;
    const std::string text = kStoppedPrefix + reason + "; it starts again in " + seconds_text(delay);
    // Set before the event goes out, so that a listener asking for the last error finds this text.
    node.bridge->set_last_error(text);
    node.shell->log_warn(kImpTarget, "[quarn-node] " + text);
    node.shell->emit(kStatusEvent, quarn_node_status_snapshot(*node.status));
    node.status->sleep(delay);
    // The close may have come during the sleep; starting again now would leave a node that nobody
    // closes.
    if (node.bridge->stopped()) break;
    // The wait doubles up to the limit: with a first delay of 5 s and a maximum of 30 s, the waits
    // are 5, 10, 20, 30, 30 s.
    delay = std::min(delay * 2, node.restart_max);
  }
  node.status->node_thread_ended();
}

Res<std::string> fetch_version_body(const std::string& url) {
  using Clock = std::chrono::steady_clock;
  // Limits the reading as a whole, connect time included: a server that sends a few bytes now and
  // then would never trip a stall timeout.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  platform::HttpOptions opts;
  opts.connect_timeout_s = 5;
  opts.stall_timeout_s = 5;
  auto stream = platform::HttpStream::get(url, {}, opts);
  if (!stream) return std::move(stream).take_fail();
  std::string body;
  for (;;) {
    if (Clock::now() > deadline) return fail("timed out");
    auto chunk = (*stream)->next_chunk();
    if (!chunk) return std::move(chunk).take_fail();
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Checked before the append, so the body never grows past the limit; exactly 65536 bytes still
    // pass.
    if (body.size() + chunk->size() > kMaxVersionBody) return fail("version record too large");
    body.append(chunk->data(), chunk->size());
  }
  return body;
}

}  // namespace

// Does not fail on unset required variables: their names are collected in `missing`, and
// setup_quarn_node refuses the start.
QuarnNodeConfig quarn_node_config_from_env() {
  QuarnNodeConfig c;
  c.boot_node = required_env("ORMIX_QUARN_BOOT_NODE", c.missing);
  c.addr_manager = required_env("ORMIX_QUARN_ADDR_MANAGER", c.missing);
  c.memo = env_or("ORMIX_QUARN_MEMO", "@game");
  auto build = env_text("ORMIX_QUARN_BUILD_TIME");
  // Kept apart from the value, because a set variable beats the version record even when it equals
  // the default.
  c.build_time_explicit = build.has_value();
  c.build_time = build ? *build : "150";
  auto net = env_text("ORMIX_QUARN_NETWORK_ID");
  c.network_id_explicit = net.has_value();
  c.network_id = net ? *net : "60131";
  c.charge_url = env_or("ORMIX_QUARN_CHARGE_URL", "");
  c.version_url = env_or("ORMIX_QUARN_VERSION_URL", "");
  c.rpc_port = platform::parse_port(env_text("ORMIX_QUARN_RPC_PORT"), kDefaultRpcPort);
  return c;
}

// Expects at least one name. A and B give "A and B are not set"; A, B and C give "A, B and C are
// not set".
std::string missing_settings_text(const std::vector<std::string>& missing) {
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i)
    names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  return "The node is not started: " + names + (missing.size() == 1 ? " is" : " are") +
         " not set (no service host is built in). Set " + (missing.size() == 1 ? "it" : "them") +
         " in the launcher's environment to the network's address (HOST:PORT) and start the launcher again.";
}

// An absent or null field leaves its value empty, but a field of the wrong type fails the whole
// record, so the caller takes neither value from it.
Res<NodeVersion> parse_node_version(std::string_view body) {
  // The false makes malformed text come back as a discarded value instead of an exception.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a version record");
  NodeVersion v;
  if (auto it = j.find("BuildTime"); it != j.end() && !it->is_null()) {
    // is_number_integer is also true for unsigned values, so these are picked out first; the
    // branch below gets the negative ones.
    if (it->is_number_integer() && it->is_number_unsigned()) {
      auto u = it->get<uint64_t>();
      // 9223372036854775808, one above INT64_MAX, would turn negative in the cast.
      if (u > static_cast<uint64_t>(INT64_MAX)) return fail("BuildTime out of range");
      v.build_time = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      v.build_time = it->get<int64_t>();
    } else {
      return fail("BuildTime is not an integer");
    }
  }
  if (auto it = j.find("NetworkID"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("NetworkID is not a string");
    v.network_id = it->get<std::string>();
  }
  return v;
}

// The node gets C strings, which end at the first NUL: "ab", NUL, "cd" would arrive as "ab".
// Dropping the NUL passes "abcd".
std::string node_cstring(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out.push_back(c);
  return out;
}

void setup_quarn_node(const QuarnNode& node, const std::vector<std::string>& args) {
  auto& shell = *node.shell;
  for (const auto& a : args) {
    if (!a.empty() && a[0] == '-') {
      shell.log_warn(kTarget, "[quarn-node] process launched with flag-like arg " + lib::json_string(a) +
                                  "; the node library's flag parser may reject it and the node may then not start");
      break;
    }
  }

  // Node data lands in the working directory, which the whole process shares, so it is changed
  // before the library is loaded.
  fs::path dir;
  if (auto v = env_text("ORMIX_QUARN_DATA_PATH")) {
    dir = *v;
  } else if (auto data = shell.app_data_dir()) {
    dir = *data / "quarn-node";
  } else {
    dir = "quarn-node";
  }
  std::error_code ec;
  // The result is not looked at: if the folder could not be made, current_path below fails and
  // reports it.
  fs::create_directories(dir, ec);
  ec.clear();
  fs::current_path(dir, ec);
  if (!ec) {
    shell.log_info(kTarget, "[quarn-node] runtime dir (cwd): " + platform::path_text(dir));
  } else {
    std::error_code ec2;
    auto cur = fs::current_path(ec2);
    // Only logged; the start goes on in the old folder.
    shell.log_error(kTarget, "[quarn-node] failed to set cwd to " + platform::path_text(dir) + ": " +
                                 platform::os_error_text(ec) + "; node data would land in " +
                                 (ec2 ? std::string("an unknown folder") : platform::path_text(cur)));
  }

  QuarnNodeConfig config = quarn_node_config_from_env();
  auto path = find_native_library(shell, node.library_file);
  if (!path) {
    shell.log_error(kTarget, "[quarn-node] " + node.library_file + " not found in resources; node not started");
    return;
  }
  if (!config.missing.empty()) {
    const std::string text = missing_settings_text(config.missing);
    shell.log_error(kTarget, "[quarn-node] " + text);
    node.bridge->set_last_error(text);
    return;
  }
  node.bridge->bind_and_start(*path, shell, [node, config](const QuarnNodeLibrary& lib) {
    // The start may wait seconds for the version record, so it runs on the pool and not on the
    // caller's thread. The captures are copies, as the task outlives this call.
    node.pool->post([node, lib, config] { start_quarn_node(node, lib, config); });
  });
}

void start_quarn_node(const QuarnNode& node, const QuarnNodeLibrary& lib, QuarnNodeConfig c) {
  auto& shell = *node.shell;
  NodeStartSettings seen{c.boot_node, "", "", c.build_time_explicit ? "ORMIX_QUARN_BUILD_TIME" : "",
                         c.network_id_explicit ? "ORMIX_QUARN_NETWORK_ID" : ""};
  // With both variables set, neither branch runs and nothing is fetched. With only the build time
  // set, the record is fetched but just its network id is used.
  if (!(c.build_time_explicit && c.network_id_explicit) && c.version_url.empty()) {
    shell.log_info(kImpTarget, "[quarn-node] no version record: ORMIX_QUARN_VERSION_URL is not set; using buildTime=" +
                                   c.build_time + " networkID=" + c.network_id);
  } else if (!(c.build_time_explicit && c.network_id_explicit)) {
    auto body = fetch_version_body(c.version_url);
    Res<NodeVersion> v = body ? parse_node_version(*body) : Res<NodeVersion>(std::move(body).take_fail());
    if (v) {
      if (!c.build_time_explicit && v->build_time) {
        c.build_time = std::to_string(*v->build_time);
        seen.build_time_from = "the version record";
      }
      if (!c.network_id_explicit && v->network_id) {
        c.network_id = *v->network_id;
        seen.network_id_from = "the version record";
      }
      shell.log_info(kImpTarget, "[quarn-node] node_version.json: buildTime=" + c.build_time + " networkID=" + c.network_id);
    } else {
      // A failed fetch does not stop the start: the values from the environment or the defaults
      // stay.
      shell.log_warn(kImpTarget, "[quarn-node] could not fetch " + c.version_url + "; using buildTime=" + c.build_time +
                                     " networkID=" + c.network_id);
    }
  }
  // Still empty here means that neither a variable nor the record supplied the value.
  if (seen.build_time_from.empty()) seen.build_time_from = "the default: ORMIX_QUARN_BUILD_TIME is not set";
  if (seen.network_id_from.empty()) seen.network_id_from = "the default: ORMIX_QUARN_NETWORK_ID is not set";
  seen.build_time = c.build_time;
  seen.network_id = c.network_id;
  node.status->set_start_settings(std::move(seen));
  node.status->rpc_port.store(c.rpc_port);
  // The order is that of SynthStartNodeFn's parameters; node_thread passes the strings by index.
  StartStrings strings{{node_cstring(c.boot_node), node_cstring(c.addr_manager), node_cstring(c.memo),
                        node_cstring(c.build_time), node_cstring(c.network_id), std::string(),
                        node_cstring(c.charge_url)}};
  // Done before the node thread exists, so the library has the port when SynthStartNode is
  // entered.
  lib.set_rpc_port(static_cast<int64_t>(c.rpc_port));

  // The exit may have closed the node while this task ran: a node started
  // after its close would run on with nobody to close it.
  if (!node.status->node_thread_starting([&node] { return node.bridge->stopped(); })) {
    shell.log_info(kImpTarget, "[quarn-node] closed before its start; node not started");
    return;
  }
  try {
    std::thread(node_thread, node, lib, std::move(strings), c.boot_node, c.rpc_port).detach();
  } catch (const std::system_error& e) {
    // Balances the node_thread_starting call that succeeded above, since no node_thread will run
    // to report its end.
    node.status->node_thread_ended();
    shell.log_error(kImpTarget, std::string("spawn quarn-node thread: ") + e.what());
    return;
  }
  try {
    std::thread(node_status_poller, node, c.rpc_port).detach();
  } catch (const std::system_error& e) {
    // The node thread is already under way and goes on without the poller.
    shell.log_error(kImpTarget, std::string("spawn quarn-node-status thread: ") + e.what());
  }
}

}  // namespace velt::quarn_node

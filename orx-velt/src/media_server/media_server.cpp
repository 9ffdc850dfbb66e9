/*
 * Loads the native media-server library, starts its server on a detached thread and reports the
 * state as JSON. A start goes from finding the library through the environment checks and the
 * one-time bind to the claim made by mark_started; the status values are then recorded, and the
 * thread calls Start and emits the status event. These steps share one MediaBridge, with
 * status_lock for the node id, boot address and root folder and error_lock for the error texts.
 * Where both locks are held, status_lock is taken first.
 */
#include "media_server/media_server.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/json_text.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/fsutil.h"
#include "quarn_node/node_library.h"
#include "quarn_node/node_start.h"
#include "quarn_node/node_status.h"

namespace velt::media_server {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kDefaultRpcPort = 39495;

// Owned copies for a detached thread: the shared pointers keep bridge and shell alive, and boot_c
// and node_c back the pointers passed to Start until media_server_thread returns.
struct ThreadArgs {
  std::shared_ptr<MediaBridge> bridge;
  std::shared_ptr<lib::Shell> shell;
  std::string boot_addr, node_id, root_dir;
  uint16_t rpc_port, udp_port, node_rpc_port;
  MediaServerLibrary::StartFn start;
  std::string boot_c, node_c;
};

void media_server_thread(ThreadArgs a) {
  quarn_node::name_this_thread("media-server");
  a.shell->log_info(kImpTarget, "[media-server] starting: boot=" + a.boot_addr + " nodeId=" + a.node_id +
                                    " rpc=" + std::to_string(a.rpc_port) + " udp=" + std::to_string(a.udp_port) +
                                    " quarnRpc=" + std::to_string(a.node_rpc_port) + " root=" + a.root_dir);
  a.start(a.boot_c.c_str(), a.node_c.c_str(), a.rpc_port, a.udp_port, a.node_rpc_port);
  a.shell->log_info(kImpTarget, "[media-server] started");
  a.shell->emit(kStatusEvent, media_server_status(*a.bridge));
}

std::string json_opt(const std::optional<std::string>& v) { return v ? lib::json_string(*v) : "null"; }

}  // namespace

// Both exports are required; if one is missing, the library is unloaded again and the error names
// it. On success it stays loaded, because the returned function pointers lead into it.
Res<MediaServerLibrary> bind_media_library(const fs::path& path, lib::Shell* shell) {
  auto h = platform::load_library(path);
  if (!h) return fail("failed to load " + platform::path_text(path) + ": " + h.error());
  MediaServerLibrary lib;
  auto start = platform::library_symbol(*h, "Start");
  if (!start) {
    platform::unload_library(*h);
    return fail("missing export Start: " + start.error());
  }
  auto shutdown = platform::library_symbol(*h, "Shutdown");
  if (!shutdown) {
    platform::unload_library(*h);
    return fail("missing export Shutdown: " + shutdown.error());
  }
  lib.start = reinterpret_cast<MediaServerLibrary::StartFn>(*start);
  lib.shutdown = reinterpret_cast<MediaServerLibrary::ShutdownFn>(*shutdown);
  if (shell) shell->log_info(kImpTarget, "[media-server] loaded " + platform::path_text(path));
  return lib;
}

std::string media_cstring(std::string_view text) { return quarn_node::node_cstring(text); }

const MediaServerLibrary* MediaBridge::library() const {
  // decided_ is read first because bind_once may still be writing cell_ on another thread. Null
  // means no bind yet or a failed one, where cell_ holds the error text.
  if (!decided_.load()) return nullptr;
  return std::get_if<MediaServerLibrary>(&cell_);
}

const std::variant<MediaServerLibrary, std::string>& MediaBridge::bind_once(const fs::path& path, lib::Shell& shell) {
  // The first outcome is final, failure included: later calls return it and ignore their path.
  // decided_ is set after cell_ so that library() cannot see a half-written result.
  std::call_once(once_, [&] {
    auto r = bind_media_library(path, &shell);
    if (r) cell_ = *r;
    else cell_ = r.error();
    decided_.store(true);
  });
  return cell_;
}

std::shared_ptr<MediaBridge> media_bridge() {
  static auto b = std::make_shared<MediaBridge>();
  return b;
}

bool check_media_library(MediaBridge& bridge, lib::Shell& shell) {
  const bool found = quarn_node::find_native_library(shell, kMediaLibraryName).has_value();
  bridge.missing.store(!found);
  return found;
}

void start_media_server_for_node(const std::shared_ptr<MediaBridge>& bridge, const std::shared_ptr<lib::Shell>& shell,
                                 const std::string& node_id, uint16_t node_rpc_port) {
  auto path = quarn_node::find_native_library(*shell, kMediaLibraryName);
  if (!path) {
    shell->log_error(kTarget, std::string("[media-server] ") + kMediaLibraryName + " not found in resources; server not started");
    // exchange returns the old value, so the event goes out only when missing turns from false to
    // true; further attempts are just logged.
    if (!bridge->missing.exchange(true)) shell->emit(kStatusEvent, media_server_status(*bridge));
    return;
  }
  bridge->missing.store(false);
  start_media_server(bridge, shell, *path, node_id, node_rpc_port);
}

void start_media_server(const std::shared_ptr<MediaBridge>& bridge, const std::shared_ptr<lib::Shell>& shell,
                        const fs::path& path, const std::string& node_id, uint16_t node_rpc_port) {
  // Both environment checks come before bind_once and mark_started, so a call that stops at one of
  // them loads nothing and does not use up the start.
  auto disabled = platform::env_text("ORMIX_DISABLE_MEDIA_SERVER");
  if (disabled && *disabled == "1") {
    shell->log_info(kImpTarget, "[media-server] disabled via ORMIX_DISABLE_MEDIA_SERVER");
    return;
  }
  // No media boot host is built in: without the installation's address the
  // server is not started (so it contacts nobody), and its status says what
  // to set. This check repeats on every call.
  const auto boot_env = platform::env_text("ORMIX_MEDIA_BOOT_ADDR");
  if (!boot_env) {
    shell->log_error(kImpTarget, std::string("[media-server] ") + kNoBootAddrText);
    bool told;
    {
      std::lock_guard lk(bridge->error_lock());
      // told keeps a repeat of the same error from sending another event. The event is built after
      // this block because media_server_status takes error_lock itself.
      told = bridge->last_error == kNoBootAddrText;
      bridge->last_error = kNoBootAddrText;
    }
    if (!told) shell->emit(kStatusEvent, media_server_status(*bridge));
    return;
  }
  const auto& cell = bridge->bind_once(path, *shell);
  if (const auto* err = std::get_if<std::string>(&cell)) {
    shell->log_error(kImpTarget, "[media-server] " + *err);
    std::lock_guard lk(bridge->error_lock());
    bridge->last_error = *err;
    return;
  }
  const MediaServerLibrary lib = std::get<MediaServerLibrary>(cell);
  // When the claim fails, an earlier call has taken the start. Start is not called again, so a
  // different node id only gets a warning.
  if (!bridge->mark_started()) {
    std::string old;
    {
      std::lock_guard lk(bridge->status_lock());
      old = bridge->node_id;
    }
    if (old != node_id)
      shell->log_warn(kImpTarget, "[media-server] node id changed after start (" + old + " -> " + node_id +
                                      "); restart the app to apply");
    return;
  }
  const std::string& boot = *boot_env;
  uint16_t rpc = platform::parse_port(platform::env_text("ORMIX_MEDIA_RPC_PORT"), kDefaultRpcPort);
  uint16_t udp = platform::parse_port(platform::env_text("ORMIX_MEDIA_UDP_PORT"), 0);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  std::string root = ec ? "." : platform::path_text(cwd);
  {
    // Recorded before the thread exists, so the status it emits already shows these values.
    // boot_addr and root_dir keep the first value they were given.
    std::lock_guard lk(bridge->status_lock());
    if (!bridge->boot_addr) bridge->boot_addr = boot;
    if (!bridge->root_dir) bridge->root_dir = root;
    bridge->rpc_port.store(rpc);
    bridge->node_id = node_id;
  }
  // Filled by position: neighbouring strings and ports have the same types, so a swapped pair
  // would still compile. Keep the order of ThreadArgs.
  ThreadArgs a{bridge, shell, boot, node_id, root, rpc, udp, node_rpc_port, lib.start,
               media_cstring(boot), media_cstring(node_id)};
  try {
    std::thread(media_server_thread, std::move(a)).detach();
  } catch (const std::system_error& e) {
    // The thread that asked for the start ends here; the program goes on.
    shell->log_error(kImpTarget, std::string("spawn media-server thread: ") + e.what());
  }
}

void note_node_not_started(MediaBridge& bridge, const std::string& why) {
  // The latest reason replaces the one before and is appended to the text of media_waiting_for; no
  // event is sent from here.
  std::lock_guard lk(bridge.error_lock());
  bridge.node_not_started = why;
}

std::string media_waiting_for(const MediaBridge& bridge) {
  // An empty text means nothing is awaited: the library is missing, the server runs or, further
  // down, last_error already tells the cause.
  if (bridge.missing.load() || (bridge.started() && !bridge.shut_down())) return "";
  std::string text = kWaitsForNodeText;
  {
    std::lock_guard lk(bridge.error_lock());
    if (bridge.last_error) return "";
    if (bridge.node_not_started) text += ". " + *bridge.node_not_started;
  }
  // Joins without doubling the full stop: after "Port in use." comes a space, after "Port in use"
  // comes ". ".
  if (!platform::env_text("ORMIX_MEDIA_BOOT_ADDR"))
    text += std::string(text.back() == '.' ? " " : ". ") +
            "Then the server needs ORMIX_MEDIA_BOOT_ADDR, the media network's boot address (HOST:PORT), which is not set.";
  return text;
}

std::string media_server_status(const MediaBridge& bridge) {
  std::lock_guard lk(bridge.status_lock());
  std::string id = bridge.node_id;
  auto boot = bridge.boot_addr, root = bridge.root_dir;
  uint16_t port = bridge.rpc_port.load();
  bool loaded = bridge.library() != nullptr;
  bool started = bridge.started() && !bridge.shut_down();
  std::optional<std::string> err;
  {
    // This inner block frees error_lock before media_waiting_for takes it again. Callers should
    // hold neither lock.
    std::lock_guard ek(bridge.error_lock());
    err = bridge.last_error;
  }
  const std::string waiting = media_waiting_for(bridge);
  return std::string("{\"supported\":true,\"loaded\":") + (loaded ? "true" : "false") +
         ",\"started\":" + (started ? "true" : "false") + ",\"nodeId\":" + lib::json_string(id) +
         ",\"bootAddr\":" + json_opt(boot) + ",\"rpcPort\":" + std::to_string(port) + ",\"rootDir\":" + json_opt(root) +
         ",\"lastError\":" + json_opt(err) + ",\"installed\":" + (bridge.missing.load() ? "false" : "true") +
         ",\"waitingFor\":" + (waiting.empty() ? std::string("null") : lib::json_string(waiting)) + "}";
}

void shutdown_media_server(MediaBridge& bridge) {
  if (!bridge.started()) return;
  // A false result ends the call here, so the library's Shutdown is not reached. Without a start,
  // not even the mark is made.
  if (!bridge.mark_shut_down()) return;
  const MediaServerLibrary* lib = bridge.library();
  if (lib) lib->shutdown();
}

void bind_media_commands(lib::Dispatcher& d, const std::shared_ptr<MediaBridge>& bridge) {
  // The lambda holds its own shared pointer, so the bridge lives at least as long as the bound
  // command.
  d.bind(lib::cmd::media_server_status, [bridge](const lib::Args&) { return lib::Reply::json(media_server_status(*bridge)); });
}

}  // namespace velt::media_server

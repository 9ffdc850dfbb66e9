// The media-server bridge: binds the outside media-server library (exports
// `Start` and `Shutdown`), starts it once for the first node id the node
// reports, answers `media_server_status`, tells the UI through the event
// "media-server-status" and shuts it down at exit.
//
// MediaBridge holds the bridge's process-wide state and is thread-safe: the
// node status thread starts the server, the main thread reads the status and
// runs the exit shutdown. The status lock is always taken before the error
// lock. A bound library is never unloaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/dispatcher.h"
#include "lib/shell.h"
#include "platform/outcome.h"

namespace velt::media_server {

// The media-server library's file name on this platform.
#if defined(_WIN32)
inline constexpr const char* kMediaLibraryName = "avrelay-hub.dll";
#else
inline constexpr const char* kMediaLibraryName = "libavrelay-hub.so";
#endif
inline constexpr const char* kStatusEvent = "media-server-status";
inline constexpr const char* kTarget = "orx_velt_lib::media_server";
inline constexpr const char* kImpTarget = "orx_velt_lib::media_server::imp";
// The status's last error while no media boot address is set (none is built in).
inline constexpr const char* kNoBootAddrText =
    "server not started: ORMIX_MEDIA_BOOT_ADDR is not set; set it in the launcher's environment to the media "
    "network's boot address (HOST:PORT) and start the launcher again";

// The status's "waitingFor" while the server, installed and without an
// error, is not started: it starts with the node's id.
inline constexpr const char* kWaitsForNodeText = "the node's id: the media server starts once the node runs and has one";

struct MediaServerLibrary {
  // boot address, node id, RPC port, UDP port, the node's RPC port.
  using StartFn = void (*)(const char* boot_addr, const char* node_id, uint16_t rpc_port, uint16_t udp_port,
                           uint16_t node_rpc_port);
  using ShutdownFn = void (*)();
  StartFn start = nullptr;
  ShutdownFn shutdown = nullptr;
};

// Loads the library at `path` and resolves Start, then Shutdown; on a missing
// export the library is unloaded again. Logs "[media-server] loaded PATH".
Res<MediaServerLibrary> bind_media_library(const std::filesystem::path& path, lib::Shell* shell = nullptr);

// The text with every NUL character removed.
std::string media_cstring(std::string_view text);

class MediaBridge {
 public:
  // The bound library, or null while the cell is undecided or failed.
  const MediaServerLibrary* library() const;
  // Decides the library cell from `path` on the first call; later calls
  // return the first outcome.
  const std::variant<MediaServerLibrary, std::string>& bind_once(const std::filesystem::path& path, lib::Shell& shell);

  // Sets the started flag; true only for the first caller.
  bool mark_started() { return !started_.exchange(true); }
  // Sets the shutdown flag; true only for the first caller.
  bool mark_shut_down() { return !shut_down_.exchange(true); }
  bool started() const { return started_.load(); }
  bool shut_down() const { return shut_down_.load(); }

  std::mutex& status_lock() const { return status_mu_; }
  std::mutex& error_lock() const { return err_mu_; }
  // Guarded by status_lock().
  std::string node_id;
  // Filled at the first start; the first value stays.
  std::optional<std::string> boot_addr, root_dir;
  std::atomic<uint16_t> rpc_port{0};
  // Guarded by error_lock().
  std::optional<std::string> last_error;
  // Set when the library is not among the program's files.
  std::atomic<bool> missing{false};
  // Why no node will give an id (the node was not started); guarded by
  // error_lock().
  std::optional<std::string> node_not_started;

 private:
  std::once_flag once_;
  std::atomic<bool> decided_{false};
  std::variant<MediaServerLibrary, std::string> cell_{std::string()};
  std::atomic<bool> started_{false}, shut_down_{false};
  mutable std::mutex status_mu_, err_mu_;
};

// The program's one media bridge.
std::shared_ptr<MediaBridge> media_bridge();

// Looks for the media-server library among the program's own folders and
// notes whether it is installed (the status's "installed"); true when it is.
bool check_media_library(MediaBridge& bridge, lib::Shell& shell);

// Finds the media-server library among the program's own folders and starts
// the server for `node_id` (the node status thread calls this). Without
// ORMIX_MEDIA_BOOT_ADDR nothing is loaded or started: the last error says
// what to set, and the first such call emits the status.
void start_media_server_for_node(const std::shared_ptr<MediaBridge>& bridge, const std::shared_ptr<lib::Shell>& shell,
                                 const std::string& node_id, uint16_t node_rpc_port);
void start_media_server(const std::shared_ptr<MediaBridge>& bridge, const std::shared_ptr<lib::Shell>& shell,
                        const std::filesystem::path& path, const std::string& node_id, uint16_t node_rpc_port);

// Notes that the node was not started and why (its status's last error):
// the media server's status then names it as what the server waits for.
void note_node_not_started(MediaBridge& bridge, const std::string& why);

// What a server that is installed, has no error and is not started waits
// for (the status's "waitingFor"): the node's id, why the node does not run
// when it was not started, and ORMIX_MEDIA_BOOT_ADDR when it is not set;
// empty otherwise.
std::string media_waiting_for(const MediaBridge& bridge);

// The `MediaServerStatus` record as JSON.
std::string media_server_status(const MediaBridge& bridge);

// The exit step: calls Shutdown once when the server was started and the
// library is bound.
void shutdown_media_server(MediaBridge& bridge);

// Binds `media_server_status` on the dispatcher.
void bind_media_commands(lib::Dispatcher& d, const std::shared_ptr<MediaBridge>& bridge);

}  // namespace velt::media_server

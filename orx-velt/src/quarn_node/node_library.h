// The node library bridge: finds a native library among the program's own
// folders, binds the node library's eight exports by name, and holds the
// bridge's process-wide state (the library cell, the started and stopped
// flags, the node call lock and the last error).
//
// NodeBridge is thread-safe. The library cell is decided once: the first
// bind attempt stores either the bound library or its error text, and nothing
// retries. A bound library is never unloaded. Every call into the library
// except SetRpcPort and SynthStartNode is made while holding call_lock().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "lib/shell.h"
#include "platform/outcome.h"

namespace velt::quarn_node {

// The node library's file name on this platform.
#if defined(_WIN32)
inline constexpr const char* kNodeLibraryName = "qcnode.dll";
#else
inline constexpr const char* kNodeLibraryName = "libqcnode.so";
#endif
inline constexpr const char* kTarget = "orx_velt_lib::quarn_node";
inline constexpr const char* kImpTarget = "orx_velt_lib::quarn_node::imp";

// The eight exports, in binding order. All use the C calling convention.
struct QuarnNodeLibrary {
  using SetRpcPortFn = void (*)(int64_t port);
  using SynthStartNodeFn = void (*)(const char* boot_node, const char* addr_manager, const char* memo,
                                    const char* build, const char* network_id, const char* data_path,
                                    const char* charge_url);
  using VoidFn = void (*)();
  using NumberFn = int64_t (*)();
  using TextFn = int64_t (*)(unsigned char* buf, int64_t size);

  SetRpcPortFn set_rpc_port = nullptr;
  SynthStartNodeFn synth_start_node = nullptr;
  VoidFn synth_close_node = nullptr;
  NumberFn get_node_state = nullptr;
  TextFn get_node_id = nullptr;
  TextFn get_host_account = nullptr;
  NumberFn get_host_open_account = nullptr;
  TextFn synth_get_logs = nullptr;
};

// The first existing path of the library file `file` (a plain file name, as
// the platform names it: "libqcnode.so") among: the folder "native" of the
// shell's resource folder, the resource folder itself and the running
// executable's folder. Only absolute folders are used, so the working
// directory is never searched. Empty when none exists or `file` is not a
// plain file name.
std::optional<std::filesystem::path> find_native_library(lib::Shell& shell, const std::string& file);

// Resolves one export; the error is the missing-export text for `path`.
Res<void*> resolve_node_symbol(void* handle, const char* name, const std::filesystem::path& path);

// Loads the library at `path` and binds the eight exports. On a missing
// export the library is unloaded again. Logs "[quarn-node] loaded PATH" on
// success through `shell` when given.
Res<QuarnNodeLibrary> bind_node_library(const std::filesystem::path& path, lib::Shell* shell = nullptr);

class NodeBridge {
 public:
  // Receives the bound library when the node's start is issued.
  using StartTask = std::function<void(const QuarnNodeLibrary&)>;

  // Decides the library cell from `path` (first call only), records and logs
  // a binding error, and runs `start` once per bridge when bound; otherwise
  // `start` is dropped.
  void bind_and_start(const std::filesystem::path& path, lib::Shell& shell, StartTask start);

  // The bound library, or null while the cell is undecided or failed.
  const QuarnNodeLibrary* library() const;
  bool bound() const { return library() != nullptr; }
  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool running() const { return started() && !stopped(); }
  // Sets the stopped flag; true only for the first caller.
  bool mark_stopped() { return !stopped_.exchange(true); }

  std::mutex& call_lock() { return call_mu_; }

  std::optional<std::string> last_error() const;
  // Replaces the last error (none clears it).
  void set_last_error(std::optional<std::string> text);

 private:
  std::once_flag once_;
  std::atomic<bool> decided_{false};
  std::variant<std::monostate, QuarnNodeLibrary, std::string> cell_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::mutex call_mu_;
  mutable std::mutex err_mu_;
  std::optional<std::string> last_error_;
};

// The program's one bridge (it lives until the process ends).
std::shared_ptr<NodeBridge> node_bridge();

}  // namespace velt::quarn_node

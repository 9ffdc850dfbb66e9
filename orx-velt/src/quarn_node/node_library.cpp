/*
 * Turns a library file name into a table of bound function pointers and hands that table to a
 * start task at most once per bridge. A caller first gets a path from find_native_library;
 * bind_and_start then loads it through bind_node_library, keeps the table or the error text in
 * cell_, and runs the task. cell_ is written only inside the call_once, and library() checks the
 * atomic decided_ before it reads the cell.
 */
#include "quarn_node/node_library.h"

#include <system_error>
#include <vector>

#include "platform/dynlib.h"
#include "platform/fsutil.h"

namespace velt::quarn_node {

namespace fs = std::filesystem;

std::optional<fs::path> find_native_library(lib::Shell& shell, const std::string& file) {
  // A slash would let the name leave the candidate folders, and "." or ".." would match a folder,
  // which fs::exists accepts.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) return std::nullopt;
  std::vector<fs::path> candidates;
  auto res = shell.resource_dir();
  if (res && res->is_absolute()) {
    candidates.push_back(*res / "native" / file);
    candidates.push_back(*res / file);
  }
  auto exe = platform::executable_dir();
  if (exe && exe->is_absolute()) candidates.push_back(*exe / file);
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec) && !ec) return c;
  }
  return std::nullopt;
}

Res<void*> resolve_node_symbol(void* handle, const char* name, const fs::path& path) {
  auto sym = platform::library_symbol(handle, name);
  if (!sym) return fail("missing export " + std::string(name) + " in " + platform::path_text(path) + ": " + sym.error());
  return *sym;
}

Res<QuarnNodeLibrary> bind_node_library(const fs::path& path, lib::Shell* shell) {
  auto h = platform::load_library(path);
  if (!h) return fail("failed to load " + platform::path_text(path) + ": " + h.error());
  void* handle = *h;
  QuarnNodeLibrary lib;
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"SetRpcPort", reinterpret_cast<void**>(&lib.set_rpc_port)},
      {"SynthStartNode", reinterpret_cast<void**>(&lib.synth_start_node)},
      {"SynthCloseNode", reinterpret_cast<void**>(&lib.synth_close_node)},
      {"GetNodeState", reinterpret_cast<void**>(&lib.get_node_state)},
      {"GetNodeID", reinterpret_cast<void**>(&lib.get_node_id)},
      {"GetHostAccount", reinterpret_cast<void**>(&lib.get_host_account)},
      {"GetHostOpenAccount", reinterpret_cast<void**>(&lib.get_host_open_account)},
      {"SynthGetLogs", reinterpret_cast<void**>(&lib.synth_get_logs)},
  };
  for (const auto& e : entries) {
    auto sym = resolve_node_symbol(handle, e.name, path);
    if (!sym) {
      // Slots filled so far point into this handle, so lib is given up together with it.
      platform::unload_library(handle);
      return std::move(sym).take_fail();
    }
    *e.slot = *sym;
  }
  if (shell) shell->log_info(kImpTarget, "[quarn-node] loaded " + platform::path_text(path));
  return lib;
}

void NodeBridge::bind_and_start(const fs::path& path, lib::Shell& shell, StartTask start) {
  std::call_once(once_, [&] {
    auto r = bind_node_library(path, &shell);
    if (r) cell_ = *r;
    else cell_ = r.error();
    // Stored after cell_ is written, so a thread that reads true here also sees the finished cell.
    decided_.store(true);
  });
  // Later calls come through here too: a failed cell logs and records its error again each time.
  if (auto* err = std::get_if<std::string>(&cell_)) {
    shell.log_error(kImpTarget, "[quarn-node] " + *err);
    set_last_error(*err);
    return;
  }
  const QuarnNodeLibrary* lib = library();
  // exchange lets one caller through even when several arrive together after the bind.
  if (lib && !started_.exchange(true)) start(*lib);
}

const QuarnNodeLibrary* NodeBridge::library() const {
  if (!decided_.load()) return nullptr;
  return std::get_if<QuarnNodeLibrary>(&cell_);
}

std::optional<std::string> NodeBridge::last_error() const {
  std::lock_guard lk(err_mu_);
  return last_error_;
}

void NodeBridge::set_last_error(std::optional<std::string> text) {
  std::lock_guard lk(err_mu_);
  last_error_ = std::move(text);
}

std::shared_ptr<NodeBridge> node_bridge() {
  // The holder is never deleted, so no static destructor takes the bridge away from threads still
  // running at exit.
  static auto* bridge = new std::shared_ptr<NodeBridge>(std::make_shared<NodeBridge>());
  return *bridge;
}

}  // namespace velt::quarn_node

/*
 * Wraps dlopen, dlsym and dlclose, turning the loader's error state into the text of a failed
 * result.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <system_error>

#include "platform/fsutil.h"

namespace velt::platform {

namespace {
std::string loader_error() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}
}  // namespace

Res<void*> load_library(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("not an absolute path");
  // Reading dlerror clears it, so this drops an older message that loader_error could otherwise
  // report for this call.
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return fail(loader_error());
  return h;
}

Res<void*> library_symbol(void* handle, const char* name) {
  dlerror();
  void* p = dlsym(handle, name);
  // A symbol whose address is null also counts as a failure.
  if (!p) return fail(loader_error());
  return p;
}

void unload_library(void* handle) {
  if (handle) dlclose(handle);
}

Res<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  return exe.parent_path();
}

}  // namespace velt::platform

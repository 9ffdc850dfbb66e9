// The platform's dynamic loader behind a small interface: load a native
// library from a full path, resolve an export by name, unload it again, plus
// the running executable's folder.
// Stateless; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/outcome.h"

namespace velt::platform {

// Loads the library at `path` with every symbol bound at once; the error is
// the loader's own text. Only absolute paths are accepted, so a library is
// never searched for in the working directory or the loader's search path.
Res<void*> load_library(const std::filesystem::path& path);

// Resolves the export `name` of a loaded library; the error is the loader's text.
Res<void*> library_symbol(void* handle, const char* name);

// Unloads a library that load_library returned.
void unload_library(void* handle);

// The folder of the running executable.
Res<std::filesystem::path> executable_dir();

}  // namespace velt::platform

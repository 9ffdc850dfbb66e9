// Durable replacement of a whole file: a crash or a power loss leaves either
// the old file or the new one, never a part of the new one.
//
// The new contents go to a fresh temporary file beside the target (same
// folder, so the rename cannot cross file systems), which is synced, given
// its mode, renamed over the target, and then the folder is synced so that
// the rename itself is on disk. A failure before the rename removes the
// temporary file and leaves the target as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/cerrors/error.h"

namespace qc::util::osfile {

// Writes `data` to `path` as above, with permissions `mode`. `step` (may be
// empty) runs before each step that changes the disk: creating the
// temporary file, each piece written (at most 1 MiB), the file's sync, the
// rename and the folder's sync; crash tests stop the process there.
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                  const std::function<void()>& step = {});

}  // namespace qc::util::osfile

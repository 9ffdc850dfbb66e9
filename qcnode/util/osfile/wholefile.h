// Whole-file reads, and replacing a whole file so that a crash at any moment
// leaves either the old content or the new one under the path, never a torn
// mix: the content goes
// to a temporary file beside the target (created with the given permission
// bits, set exactly, whatever the process mask), is flushed to the disk,
// renamed over the target, and the folder is flushed so the rename lasts.
// Appending to a file, whose cost is that of what is appended, not of what
// the file holds. Callers serialise writes of one path.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/cerrors/error.h"

namespace qc::util::osfile {

// The whole content of a file; the open or read error.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes `content` to `path` (mode e.g. 0644 or 0600), in pieces of at most
// 1 MiB. On failure the target is unchanged and the temporary file removed.
// `step` (may be empty) runs before each step that changes the disk but the
// close: creating the temporary file, each piece, the file's sync, the
// rename and the folder's sync; crash tests stop the process there.
Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                  const std::function<void()>& step = {});

// Appends `content` to `path` (made with `mode` when missing, the folder then
// synced so that the new file lasts), in pieces of at most 1 MiB, and syncs
// the file's data. On failure the file is cut back to its length before
// (the error also tells when that cut failed: a part of `content` may then
// stay at its end). `step` (may be empty) runs before each step that changes
// the disk: the open, each piece, the sync and the folder's sync.
Error AppendToFile(const std::string& path, std::string_view content, mode_t mode,
                   const std::function<void()>& step = {});

// Test support: when set, called with a step number (0, 1, ...) right before
// each system call of ReplaceFile that changes the disk (create, write,
// flush, close, rename, folder flush). Kill-at-every-write tests end the
// process there. Not for production use; set before any thread runs.
void SetReplaceStepHook(std::function<void(int step)> hook);

}  // namespace qc::util::osfile

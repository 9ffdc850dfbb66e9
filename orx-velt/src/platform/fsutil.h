// File-system helpers of the desktop program: operating-system error texts,
// lossy path-to-text conversion, whole-file reads and crash-safe replacement.
// Stateless; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

namespace velt::platform {

// The operating system's text for an errno value, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// The components of a relative path text split at "/" and "\\", with empty
// and "." components dropped (".." components are kept for the caller).
std::vector<std::string> path_components(std::string_view path);

// Reads a whole file.
Res<std::string> read_file(const std::filesystem::path& p);

// Writes `data` as the whole new content of `p` so that a crash leaves either
// the old or the new content: a temporary file beside it is written, flushed
// to disk and renamed over `p`, then the folder is flushed. `mode` is the
// permission of a newly created file.
Status write_file_atomic(const std::filesystem::path& p, std::string_view data, unsigned mode = 0644);

// Writes `data` to an open descriptor, repeating writes interrupted by signals.
Status write_all(int fd, const char* data, size_t len);

}  // namespace velt::platform

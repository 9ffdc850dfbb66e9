/*
 * Finds per-user folders from environment variables, accepting only absolute values, and falls
 * back to the user database and then to an error for the data folder, or to /tmp for temporary
 * files.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velt::platform {

Res<std::filesystem::path> app_data_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  std::string h = home && *home == '/' ? home : "";
  if (h.empty()) {
    // Asked only when HOME gives no absolute path.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') h = pw->pw_dir;
  }
  if (h.empty()) return fail("unknown path: the home folder of the user cannot be determined");
  return std::filesystem::path(h) / ".local" / "share" / identifier;
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t == '/') return t;
  return "/tmp";
}

}  // namespace velt::platform

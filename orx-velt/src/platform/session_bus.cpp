#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace velt::platform {

namespace {

// The transport of one entry of an address list ("unix" of "unix:path=…").
std::string_view transport(std::string_view entry) { return entry.substr(0, entry.find(':')); }

// The entries of DBUS_SESSION_BUS_ADDRESS (a list split by ';') that name a
// bus: none of kNoSessionBus's transport, none that starts one ("autolaunch",
// with or without its parameters), none empty; joined again.
std::string named_entries(std::string_view addr) {
  std::string kept;
  while (!addr.empty()) {
    size_t end = addr.find(';');
    std::string_view entry = addr.substr(0, end);
    std::string_view t = transport(entry);
    if (!entry.empty() && t != "autolaunch" && t != transport(kNoSessionBus)) {
      if (!kept.empty()) kept += ';';
      kept += entry;
    }
    if (end == std::string_view::npos) break;
    addr.remove_prefix(end + 1);
  }
  return kept;
}

// The bus socket in $XDG_RUNTIME_DIR, where GLib and libdbus look without an
// address, or "" when there is none.
std::string runtime_bus() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return "";
  std::string path = std::string(rt) + "/bus";
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? path : "";
}

}  // namespace

bool session_bus_named() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && !named_entries(addr).empty()) return true;
  return !runtime_bus().empty();
}

bool name_no_session_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string named = addr ? named_entries(addr) : "";
  if (!named.empty()) {
    if (named != addr) ::setenv("DBUS_SESSION_BUS_ADDRESS", named.c_str(), 1);
    return false;
  }
  if (std::string bus = runtime_bus(); !bus.empty()) {
    // An address that names none (autolaunch) would hide the bus the
    // libraries find there without one.
    if (addr && *addr) ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
  return true;
}

}  // namespace velt::platform

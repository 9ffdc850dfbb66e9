#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace velt::platform {

bool session_bus_named() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return std::strcmp(addr, kNoSessionBus) != 0;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return false;
  struct stat st {};
  return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool name_no_session_bus() {
  if (session_bus_named()) return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
  return true;
}

}  // namespace velt::platform

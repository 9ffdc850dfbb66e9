/*
 * Keeps one process-wide directory string, where empty means not yet known and makes the next
 * FillWd or GetWd ask the system.
 */
#include "util/osfile/osfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qc::util::osfile {
namespace {
std::string wd;
}  // namespace

void SetWd(std::string path) { wd = std::move(path); }

Error FillWd() {
  if (!wd.empty()) return {};
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      wd = buf.data();
      return {};
    }
    // Doubling from 4096 ends at 1 MiB; ERANGE at that size is returned.
    if (errno != ERANGE || buf.size() >= (1u << 20)) {
      return Error::Text(std::string("getwd: ") + std::strerror(errno));
    }
    buf.resize(buf.size() * 2);
  }
}

std::string GetWd() {
  if (wd.empty()) (void)FillWd();
  return wd;
}

}  // namespace qc::util::osfile

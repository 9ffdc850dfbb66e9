// Mounted volumes and their free space (Linux: /proc/self/mounts + statvfs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velt::platform {

struct Volume {
  std::string mount_point;
  uint64_t free_bytes = 0;  // the volume's total free bytes (not reduced by quotas or reserves)
};

// A fresh list of the mounted volumes, in the order the system lists them.
std::vector<Volume> mounted_volumes();

// The volume whose mount point is the longest leading run of whole path
// components of `p` (first in the list on equal lengths), or none.
std::optional<uint64_t> free_bytes_for(const std::filesystem::path& p, const std::vector<Volume>& volumes);

}  // namespace velt::platform

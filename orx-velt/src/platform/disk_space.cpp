/*
 * Lists the mounted volumes with their free space, then picks the one that holds a path by
 * comparing path components. The volume list is passed in, so one snapshot can serve several
 * lookups. Nothing is kept between calls.
 */
#include "platform/disk_space.h"

#include <mntent.h>
#include <sys/statvfs.h>

namespace velt::platform {

std::vector<Volume> mounted_volumes() {
  std::vector<Volume> out;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (!f) return out;
  mntent ent;
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf)) {
    struct statvfs st;
    // A mount that cannot be queried is left out and does not end the listing.
    if (::statvfs(ent.mnt_dir, &st) != 0) continue;
    out.push_back(Volume{ent.mnt_dir, static_cast<uint64_t>(st.f_bfree) * st.f_frsize});
  }
  ::endmntent(f);
  return out;
}

namespace {
// True when `mount` is a leading run of whole components of `p`.
bool is_component_prefix(const std::filesystem::path& mount, const std::filesystem::path& p) {
  // Comparing components, not characters, keeps "/mnt/data" from matching "/mnt/database".
  auto mi = mount.begin(), pi = p.begin();
  for (; mi != mount.end(); ++mi, ++pi) {
    if (mi->empty()) continue;  // trailing separator of the mount point
    if (pi == p.end() || *mi != *pi) return false;
  }
  return true;
}
}  // namespace

std::optional<uint64_t> free_bytes_for(const std::filesystem::path& p, const std::vector<Volume>& volumes) {
  const Volume* best = nullptr;
  for (const auto& v : volumes) {
    if (!is_component_prefix(v.mount_point, p)) continue;
    if (!best || v.mount_point.size() > best->mount_point.size()) best = &v;
  }
  if (!best) return std::nullopt;
  return best->free_bytes;
}

}  // namespace velt::platform

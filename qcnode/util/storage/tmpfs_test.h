// Test support for a real full file system: a tmpfs of a few megabytes
// mounted on a folder the test makes (root only; unmounted in every case)
// and a file that fills it.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qc::util::storage::testing {

struct SmallTmpfs {
  SmallTmpfs(const std::string& at, const char* size) : path(at) {
    std::filesystem::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted) (void)::umount2(path.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  std::string path;
  bool mounted = false;
  std::string why;
};

// Writes up to `limit` bytes into the file, until the file system is full;
// then gives back all but `spare` bytes of it. The bytes the file keeps.
inline int64_t FillFileSystem(const std::string& file, int64_t limit, int64_t spare) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  std::vector<char> block(4096, 'x');
  int64_t written = 0;
  while (written < limit) {
    const size_t n = std::fwrite(block.data(), 1, block.size(), f);
    written += static_cast<int64_t>(n);
    if (n < block.size() || std::fflush(f) != 0) break;
  }
  std::fclose(f);
  std::error_code ec;
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file, ec));
  const int64_t keep = size > spare ? size - spare : 0;
  std::filesystem::resize_file(file, static_cast<uintmax_t>(keep), ec);
  return keep;
}

}  // namespace qc::util::storage::testing

// Reading ZIP archives and extracting them below one folder.
//
// Entries are taken from the central directory (ZIP64 included). Members may
// be stored or compressed with Deflate, Deflate64, bzip2, LZMA, Zstandard or
// XZ; every member's CRC-32 and size are checked. Every entry must stay
// inside the target folder: an absolute name, a drive prefix or a ".."
// component fails the extraction, and so do symbolic-link entries and
// encrypted entries. Limits guard against archives that expand without
// bound, and so does a decoder memory limit (an entry whose decoder would
// need more is refused). Error texts begin "invalid Zip archive: " or "unsupported Zip
// archive: ", or are the operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace velt::download {

struct ZipLimits {
  uint64_t max_total_bytes = 256ull << 30;  // sum of all members' expanded sizes
  uint64_t max_ratio = 1000;                // expanded : compressed, per member
  uint64_t ratio_floor = 1ull << 20;        // members expanding to less than this skip the ratio check
  // Memory one member's decoder may take (LZMA and XZ dictionaries, the
  // Zstandard window, bzip2 blocks, the Deflate and Deflate64 windows). An
  // LZMA dictionary larger than the member is cut to the member's size first.
  uint64_t max_decoder_memory = 256ull << 20;
};

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_offset = 0;
  bool is_dir = false;
  bool is_symlink = false;
};

// Lists the central directory of the archive at `path`.
Res<std::vector<ZipEntry>> read_zip_directory(const std::filesystem::path& path);

// Extracts every entry of the archive at `archive` below `dest`, replacing
// files that are there and creating missing folders.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                   const ZipLimits& limits = {});

// The relative path an entry name maps to, or an error when it would leave
// the target folder. Both "/" and "\" separate components; "." components
// are dropped.
Res<std::filesystem::path> safe_relative_path(const std::string& name);

}  // namespace velt::download

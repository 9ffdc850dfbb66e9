// Outside bytes as a downloaded ZIP archive: the central directory reader and
// the extraction of every member (stored, Deflate, Deflate64, bzip2, LZMA,
// Zstandard, XZ) below a scratch folder, under small limits. No crash, no
// write outside the folder, memory bounded by the limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "download/zip.h"

namespace fs = std::filesystem;
using namespace velt;

namespace {

const fs::path& scratch() {
  static const fs::path p = fs::temp_directory_path() / ("velt_zip_fuzz_" + std::to_string(::getpid()));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = scratch();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "out" / "game", ec);
  const fs::path archive = root / "in.zip";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);  // no sync: speed
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) return 0;
  }

  auto dir = download::read_zip_directory(archive);
  download::ZipLimits limits;
  limits.max_total_bytes = 8 << 20;
  limits.max_decoder_memory = 64 << 20;
  (void)download::extract_zip(archive, root / "out" / "game", limits);
  // Nothing may land beside the target folder.
  for (const auto& e : fs::directory_iterator(root / "out", ec))
    if (e.path().filename() != "game") std::abort();
  fs::remove_all(root, ec);
  (void)dir;
  return 0;
}

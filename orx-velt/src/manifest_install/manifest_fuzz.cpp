// Outside bytes as a remote install manifest and as the local
// ".ormix-manifest.json" of a game folder. No crash; every accepted entry
// maps to a file inside the game folder, an accepted manifest encodes and
// decodes back to the same entries, and the local reader agrees with it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "manifest_install/manifest.h"

namespace fs = std::filesystem;
using namespace velt;
using namespace velt::manifest_install;

namespace {

bool same(const std::vector<ManifestEntry>& a, const std::vector<ManifestEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].hash != b[i].hash || a[i].size != b[i].size) return false;
  return true;
}

// The game folder of this process, removed at its end.
struct gameFolder {
  const fs::path path = fs::temp_directory_path() / ("velt_manifest_fuzz_" + std::to_string(::getpid()));
  ~gameFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gameFolder folder;
  const fs::path& game = folder.path;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto entries = decode_manifest(body);
  if (entries) {
    for (const auto& e : *entries) {
      if (!entry_path_ok(e.path) || !entry_hash_ok(e.hash)) std::abort();
      fs::path rel = entry_target(game, e.path).lexically_normal().lexically_relative(game);
      if (rel.empty() || *rel.begin() == "..") std::abort();
    }
    auto again = decode_manifest(encode_manifest(*entries));
    if (!again || !same(*again, *entries)) std::abort();
  }
  std::error_code ec;
  fs::create_directories(game, ec);
  {
    std::ofstream f(game / kLocalManifestName, std::ios::binary | std::ios::trunc);  // no sync: speed
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!f) return 0;
  }
  auto local = read_local_manifest(game);
  if (!entries && !local.empty()) std::abort();
  if (entries) {
    std::map<std::string, std::string> want;
    for (const auto& e : *entries) want[e.path] = e.hash;
    if (local != want) std::abort();
  }
  return 0;
}

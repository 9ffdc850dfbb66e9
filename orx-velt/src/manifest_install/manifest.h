// Install manifests: the ordered file list of a game build (path, SHA-256,
// size), the remote JSON document that describes a build, the local
// ".ormix-manifest.json" that records what a game folder holds, and the
// names tied to an entry (finished blob, partial blob, blob URL).
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace velt::manifest_install {

inline constexpr const char* kLocalManifestName = ".ormix-manifest.json";

struct ManifestEntry {
  std::string path;
  std::string hash;
  uint64_t size = 0;
};

// Decodes a remote manifest document and applies the entry rules; the error
// is the description that follows "Invalid manifest: ".
Res<std::vector<ManifestEntry>> decode_manifest(const std::string& body);

// Entry rule 2: relative, inside the game folder.
bool entry_path_ok(const std::string& path);
// Entry rule 1: 64 hexadecimal digits.
bool entry_hash_ok(const std::string& hash);

// Path to hash of the local manifest; empty when missing, unreadable or invalid.
std::map<std::string, std::string> read_local_manifest(const std::filesystem::path& game_folder);
// Writes the local manifest (compact JSON), replacing it atomically.
Status write_local_manifest(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries);
std::string encode_manifest(const std::vector<ManifestEntry>& entries);

// The manifest URL up to its last "/" (the whole URL when it has none).
std::string blob_base(const std::string& manifest_url);

// The game folder joined with an entry path ("/" and "\" both separate).
std::filesystem::path entry_target(const std::filesystem::path& game_folder, const std::string& path);

}  // namespace velt::manifest_install

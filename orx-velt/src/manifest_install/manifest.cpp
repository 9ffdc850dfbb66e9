/*
 * Turns manifest JSON into checked entries and back, and derives names from them. Remote bodies
 * and the local file go through the same decode_manifest, so paths and hashes from either have
 * passed entry_path_ok and entry_hash_ok. Decoding is all or nothing: one bad entry rejects the
 * document. A rejected remote manifest gives an error text, a rejected local one an empty map.
 */
#include "manifest_install/manifest.h"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/fsutil.h"

namespace velt::manifest_install {

namespace fs = std::filesystem;
using nlohmann::json;

bool entry_hash_ok(const std::string& hash) {
  if (hash.size() != 64) return false;
  // unsigned char keeps bytes above 127 from reaching isxdigit as negative values, which is
  // undefined behaviour. Both letter cases pass.
  for (unsigned char c : hash)
    if (!std::isxdigit(c)) return false;
  return true;
}

bool entry_path_ok(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // drive or device prefix
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Running i up to path.size() closes the last component too, so "a/.." is caught. Only a
  // component that is exactly ".." is refused: "a..b" passes, while "a/../b" fails although it
  // would end inside the folder.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.compare(start, i - start, "..") == 0 && i - start == 2) return false;
      start = i + 1;
    }
  }
  return true;
}

namespace {

Res<ManifestEntry> decode_entry(const json& e, size_t index) {
  std::string at = "entry " + std::to_string(index) + ": ";
  ManifestEntry m;
  const json *path = nullptr, *hash = nullptr, *size = nullptr;
  if (e.is_object()) {
    for (auto it = e.begin(); it != e.end(); ++it) {
      if (it.key() == "path") path = &it.value();
      else if (it.key() == "hash") hash = &it.value();
      else if (it.key() == "size") size = &it.value();
    }
    if (!path) return fail(at + "missing field `path`");
    if (!hash) return fail(at + "missing field `hash`");
    if (!size) return fail(at + "missing field `size`");
  } else if (e.is_array()) {
    if (e.size() != 3) return fail(at + "expected an array of 3 elements");
    path = &e[0];
    hash = &e[1];
    size = &e[2];
  } else {
    return fail(at + "expected an object or an array");
  }
  if (!path->is_string()) return fail(at + "`path` is not a string");
  if (!hash->is_string()) return fail(at + "`hash` is not a string");
  // The parser stores 1.5 and 18446744073709551616 as floating point, so both fail here, and -1
  // fails the sign check.
  if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<int64_t>() >= 0))
    return fail(at + "`size` is not a non-negative 64-bit integer");
  m.path = path->get<std::string>();
  m.hash = hash->get<std::string>();
  m.size = size->get<uint64_t>();
  if (!entry_hash_ok(m.hash)) return fail(at + "hash " + m.hash + " is not 64 hexadecimal digits");
  if (!entry_path_ok(m.path)) return fail(at + "path " + m.path + " leaves the game folder");
  return m;
}

}  // namespace

Res<std::vector<ManifestEntry>> decode_manifest(const std::string& body) {
  json doc;
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  try {
    // The parsed object keeps one value per key, so a repeated field can only be noticed while
    // parsing. keys holds one set per open object, which lets neighbouring or nested objects reuse
    // a name; returning true keeps the value.
    doc = json::parse(body, [&](int, json::parse_event_t ev, json& v) {
      if (ev == json::parse_event_t::object_start) keys.emplace_back();
      else if (ev == json::parse_event_t::object_end) keys.pop_back();
      else if (ev == json::parse_event_t::key && !keys.empty() && !keys.back().insert(v.get<std::string>()).second)
        duplicate = true;
      return true;
    });
  } catch (const std::exception& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
  if (duplicate) return fail("error decoding response body: duplicate field");
  if (!doc.is_array()) return fail("error decoding response body: expected an array");
  std::vector<ManifestEntry> out;
  for (size_t i = 0; i < doc.size(); ++i) {
    auto e = decode_entry(doc[i], i);
    if (!e) return fail("error decoding response body: " + e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::map<std::string, std::string> read_local_manifest(const fs::path& game_folder) {
  std::map<std::string, std::string> m;
  auto text = platform::read_file(game_folder / kLocalManifestName);
  if (!text) return m;
  auto entries = decode_manifest(*text);
  if (!entries) return m;
  // Entries may repeat a path; the later one wins.
  for (auto& e : *entries) m[e.path] = e.hash;
  return m;
}

std::string encode_manifest(const std::vector<ManifestEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    // Built by hand to keep the order path, hash, size, since a json object sorts its keys. dump
    // throws on invalid UTF-8, hence lossy_utf8 first.
    out += "{\"path\":" + json(platform::lossy_utf8(entries[i].path)).dump() + ",\"hash\":" +
           json(entries[i].hash).dump() + ",\"size\":" + std::to_string(entries[i].size) + "}";
  }
  return out + "]";
}

Status write_local_manifest(const fs::path& game_folder, const std::vector<ManifestEntry>& entries) {
  return platform::write_file_atomic(game_folder / kLocalManifestName, encode_manifest(entries));
}

std::string blob_base(const std::string& manifest_url) {
  size_t p = manifest_url.rfind('/');
  return p == std::string::npos ? manifest_url : manifest_url.substr(0, p);
}

fs::path entry_target(const fs::path& game_folder, const std::string& path) {
  fs::path out = game_folder;
  // Joined by component because appending an absolute path would discard game_folder. Nothing here
  // looks for "..", so the path must have passed entry_path_ok.
  for (const auto& comp : platform::path_components(path)) out /= comp;
  return out;
}

}  // namespace velt::manifest_install

// Test support over folders of LevelDB stores: what a folder tree holds, to
// compare it before and after a run that must change nothing in it.
//
// Every open of a LevelDB store, a read-only one too, writes a new manifest
// and write-ahead log and renames the info log, and turns the records of the
// old log into a new table: the files of a store change with any open while
// its records stay as they are. A store therefore stands for its records,
// every other file for its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::util::storage::leveldbstorage::testing {

// The tree below `root` by relative name: a folder as "<name>/" (empty);
// a LevelDB store (a folder with a CURRENT file) as "<store>/" with the
// number of its records, and each record as "<store>/record <hex key>" with
// its value, read through a read-only open (none of its stores may be open
// elsewhere); any other file with its bytes. A store that cannot be opened
// is listed with its open error, so a comparison fails on it.
inline std::map<std::string, std::string> StoredTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (!it->is_directory()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
      continue;
    }
    if (!fs::exists(it->path() / "CURRENT")) {
      out[rel + "/"] = "";
      continue;
    }
    it.disable_recursion_pending();
    LevelDBStorage store;
    if (Error err = store.OpenReadOnly(it->path().string())) {
      out[rel + "/"] = "not opened: " + err.text();
      continue;
    }
    size_t records = 0;
    store.ScanAll([&](ByteView key, ByteView value) -> Error {
      static const char* hex = "0123456789abcdef";
      std::string name = rel + "/record ";
      for (uint8_t b : key) {
        name += hex[b >> 4];
        name += hex[b & 15];
      }
      out[name] = std::string(value.begin(), value.end());
      ++records;
      return {};
    });
    store.Close();
    out[rel + "/"] = std::to_string(records) + " records";
  }
  return out;
}

// The names whose entries differ between two trees (added, removed or
// changed), for a failure message; empty when the trees are equal.
inline std::string TreeDifference(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end()) out += "removed " + name + "\n";
    else if (it->second != value) out += "changed " + name + "\n";
  }
  for (const auto& [name, value] : after)
    if (!before.count(name)) out += "added " + name + "\n";
  return out;
}

}  // namespace qc::util::storage::leveldbstorage::testing

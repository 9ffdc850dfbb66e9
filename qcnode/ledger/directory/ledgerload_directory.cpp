// Loading the account directory from its table.
#include "ledger/directory/directory.h"
#include "util/clog/clog.h"

namespace qc::ledger::directory {

using store::IsStorageEnabled;
using types::KeyAddress;

// Adds to the map without clearing it: a key already present is replaced by its stored record, and
// other entries stay. With no storage, or storage switched off, nothing is read and the call still
// succeeds.
Error DirectoryInfo::readDirectory(int64_t tag) {
  std::vector<KeyAddress> keys;
  if (storage && IsStorageEnabled()) {
    if (Error e = storage->dirStorage.GetKeys(keys)) return e;
    for (const KeyAddress& k : keys) {
      Result<accountDirectory> e = storage->dirStorage.Read<accountDirectory>(k);
      if (!e.ok()) continue;
      directory[k] = std::make_shared<accountDirectory>(std::move(*e));
    }
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - readDirectory ok. (dirAccCount=%d)\n", tag, keys.size());
  return {};
}

}  // namespace qc::ledger::directory

/*
 * Opens a LevelDB store and hands its ownership to the wrapper of NewDatabase, so the result has
 * key-value operations and refuses the ancient ones.
 */
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"

namespace qc::vmengine::evmengine::evm::rawdb {

Result<std::shared_ptr<ethdb::Database>> NewLevelDBDatabase(const std::string& file, int cache, int handles,
                                                            const std::string& ns, bool readonly) {
  auto db = ethdb::leveldb::New(file, cache, handles, ns, readonly);
  if (!db.ok()) return db.error();
  return NewDatabase(std::move(*db));
}

}  // namespace qc::vmengine::evmengine::evm::rawdb

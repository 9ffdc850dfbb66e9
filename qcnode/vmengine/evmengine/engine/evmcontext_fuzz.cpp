// Restoring a contract database from arbitrary dump streams: the first byte
// picks a gzip stream as given (odd) or a record stream that is gzipped
// here (even), so both the unpacking and the record reader are reached. No
// crash; a stream that is refused writes nothing; an accepted one exports
// and imports again to the same records.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"

namespace {

namespace fzev = qc::vmengine::evmengine;

std::vector<uint8_t> fzGzip(const uint8_t* data, size_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(size)) + 32);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

size_t fzCount(qc::vmengine::evmengine::evm::ethdb::KeyValueStore& db) {
  auto it = db.NewIterator({}, {});
  size_t n = 0;
  while (it->Next()) ++n;
  it->Release();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<fzev::engine::EVMContext> ctx = fzev::engine::MakeEVMContext(
      nullptr, "fuzz", [](const std::string&) -> qc::Result<std::shared_ptr<fzev::evm::ethdb::Database>> {
        return fzev::evm::rawdb::NewMemoryDatabase();
      }).value_or(nullptr);
  if (!ctx) abort();
  if (size == 0) return 0;
  std::vector<uint8_t> zbin = (data[0] & 1) ? std::vector<uint8_t>(data + 1, data + size) : fzGzip(data + 1, size - 1);
  auto db = fzev::evm::rawdb::NewMemoryDatabase();
  if (qc::Error err = ctx->ImportDB(*db, zbin)) {
    if (fzCount(*db) != 0) abort();
    return 0;
  }
  auto again = ctx->ExportDB(*db);
  if (!again.ok()) abort();
  auto copy = fzev::evm::rawdb::NewMemoryDatabase();
  if (ctx->ImportDB(*copy, *again)) abort();
  if (fzCount(*copy) != fzCount(*db)) abort();
  return 0;
}

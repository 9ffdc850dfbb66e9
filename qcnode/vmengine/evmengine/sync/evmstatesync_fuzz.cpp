// The state-trie sync query (607) and its answer from arbitrary bytes. The
// first byte picks the record: even, a query read as the serving side reads
// it (record, then the requester data when bytes are left), whose sync
// request is answered by the serving handlers over a small trie; odd, an
// answer read as the requester reads it. Every input is answered, dropped
// or refused with an error, never a fault; an answer is never larger than
// the largest sync message.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "network/protocol/fasttrack.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"
#include "vmengine/evmengine/sync/evmstatesync.h"

namespace {

namespace fzsts = qc::vmengine::evmengine;

std::shared_ptr<qc::vmengine::evmengine::evm::sync::message::RequestHandler> fzstsHandler() {
  namespace ev = qc::vmengine::evmengine::evm;
  std::shared_ptr<ev::ethdb::Database> db = ev::rawdb::NewMemoryDatabase();
  ev::trie::StackTrie t([db](const ev::common::Hash&, ev::ethdb::ByteView, const ev::common::Hash& hash,
                             ev::ethdb::ByteView blob) {
    (void)db->Put(ev::ethdb::ByteView(hash.data(), hash.size()), blob);
  });
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> k(32, static_cast<uint8_t>(i * 5));
    k[31] = static_cast<uint8_t>(i);
    (void)t.TryUpdate(k, std::vector<uint8_t>{static_cast<uint8_t>(i + 1)});
  }
  (void)t.Commit();
  return ev::sync::handlers::NewSyncHandler(nullptr, ev::trie::NewDatabase(db), nullptr, &ev::sync::message::Codec(),
                                            ev::sync::handlers::stats::NewNoopHandlerStats());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto handler = fzstsHandler();
  if (size == 0) return 0;
  qc::types::BytesReader r(qc::types::ByteView(data + 1, size - 1));
  if ((data[0] & 1) == 0) {
    fzsts::sync::msgRequestSyncState q;
    auto [reqData, err] = qc::network::protocol::UnmarshalWithReqData(r, q);
    if (err) return 0;
    auto reply = fzsts::sync::HandleSyncRequest(*handler, q.requestMsg);
    if (reply.ok() && reply.value().size() > static_cast<size_t>(qc::vmengine::evmengine::evm::sync::message::maxMessageSize))
      abort();
    return 0;
  }
  fzsts::sync::msgReplyRequestSyncState a;
  (void)a.Unmarshal(r);
  return 0;
}

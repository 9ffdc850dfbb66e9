// Facade messages and their message words from outside bytes: the whole
// message, the header across chunks and the debug decoder. Whatever reads
// writes back and reads again to the same fields. The first byte places one
// chunk boundary for the header reader.
#include <cstddef>
#include <cstdint>

#include "network/message.h"

using namespace qc::network;
using qc::types::Bytes;

namespace {

bool sameHeader(const Message& a, const Message& b) {
  return a.idrec == b.idrec && a.createTimeInMin == b.createTimeInMin && a.traceTag == b.traceTag &&
         a.originId == b.originId && a.ref.Size() == b.ref.Size() && a.ref.Bytes() == b.ref.Bytes() &&
         (a.pow == nullptr) == (b.pow == nullptr) &&
         (!a.pow || (a.pow->nonce == b.pow->nonce && a.pow->round == b.pow->round));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes body(data + 1, data + size);
  const Chunk whole{Bytes(body)};

  // The header over two chunks split where the first byte says.
  const size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  DataSlice split;
  split.AppendChunk(whole.Sub(0, cut));
  split.AppendChunk(whole.Sub(cut, body.size() - cut));
  const MessagePtr head = decodeMessageHeader(split);
  auto [cls, name, n] = DebugDecodeMessage(split, static_cast<ShardNum>(data[0] & 7));
  if (n != static_cast<int64_t>(body.size())) __builtin_trap();
  if ((head == nullptr) != (cls == 999)) __builtin_trap();

  const MessagePtr m = decodeMessage(whole);
  if (!m) return 0;
  if (!head || !sameHeader(*m, *head)) __builtin_trap();  // a message that reads has a header that reads
  if (m->Data.size() > body.size()) __builtin_trap();
  (void)MsgTypeString(m->idrec);

  const DataSlice again = encodeMessage(*m);
  if (again.IsEmpty()) __builtin_trap();
  const MessagePtr back = decodeMessage(Chunk(again.Bytes()));
  if (!back || !sameHeader(*m, *back) || back->Data.View().size() != m->Data.View().size() ||
      !std::equal(back->Data.View().begin(), back->Data.View().end(), m->Data.View().begin()))
    __builtin_trap();
  return 0;
}

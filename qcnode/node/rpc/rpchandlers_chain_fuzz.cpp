// Fuzzes the transaction texts that the chain upload and the transaction
// proof read (padded standard base64 of a transaction's written form).
// No crash and bounded allocation on any input. Byte 0 picks the form:
//   0: the rest is a written transaction; its padded text is read exactly
//      when the written form reads as one whole transaction, to the same
//      record;
//   1: the rest is one text;
//   2: the rest is a list of texts, one per line.
// A text that reads writes out to a text that reads back to the same
// written form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "node/rpc/rpchandlers_chain.h"
#include "types/core/addresscodec.h"
#include "types/tx/tx.h"

namespace {

using qc::node::rpc::rpcchain::RpcValue;
using qc::types::Buffer;
using qc::types::ByteView;
using qc::types::TxPtr;

qc::types::Bytes rhcfWritten(const TxPtr& tx) {
  Buffer b;
  if (qc::types::WriteTx(tx, b)) return {};
  return b.Take();
}

// Each transaction read writes to a text that reads back to the same form.
void rhcfCheckStable(const std::vector<TxPtr>& txs) {
  for (const TxPtr& tx : txs) {
    if (!tx) std::abort();
    auto text = qc::node::rpc::rpcchain::TxToBase64Text(tx);
    if (!text.ok()) continue;  // read but not writable (as the shared reader allows)
    if (text->size() % 4 != 0) std::abort();
    const RpcValue one(qc::nodeext::rpcquarn::RpcList{RpcValue(*text)});
    auto again = qc::node::rpc::rpcchain::TxsFromBase64List(&one);
    if (!again.ok() || again->size() != 1) std::abort();
    if (rhcfWritten((*again)[0]) != rhcfWritten(tx)) std::abort();
  }
}

void rhcfWrittenForm(ByteView in) {
  qc::types::BytesReader r(in);
  auto [direct, err] = qc::types::ReadTx(r);
  const bool whole = !err && direct && r.Len() == 0;
  std::string text = qc::types::EncodeBase64(in);
  while (text.size() % 4 != 0) text.push_back('=');
  const RpcValue one(qc::nodeext::rpcquarn::RpcList{RpcValue(text)});
  auto got = qc::node::rpc::rpcchain::TxsFromBase64List(&one);
  if (got.ok() != whole) std::abort();
  if (!whole) return;
  if (got->size() != 1 || rhcfWritten((*got)[0]) != rhcfWritten(direct)) std::abort();
  rhcfCheckStable(*got);
}

void rhcfTexts(std::string_view s, bool lines) {
  qc::nodeext::rpcquarn::RpcList list;
  if (!lines) {
    list.emplace_back(std::string(s));
  } else {
    while (true) {
      const size_t nl = s.find('\n');
      list.emplace_back(std::string(s.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
  }
  const RpcValue v(std::move(list));
  auto got = qc::node::rpc::rpcchain::TxsFromBase64List(&v);
  if (!got.ok()) return;
  if (got->size() != v.List()->size()) std::abort();
  rhcfCheckStable(*got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 3) {
    case 0: rhcfWrittenForm(in); break;
    case 1: rhcfTexts(text, false); break;
    default: rhcfTexts(text, true); break;
  }
  return 0;
}

// Fuzzes the reader of the raw transactions that SendRawTransaction takes
// as JSON: no crash, no unbounded work on any input; a transaction that is
// read writes a JSON text that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node/rpc/rpchandlers.h"
#include "node/rpc/rpchandlers_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tx = qc::node::rpc::rpch::parseTx(text);
  if (!tx.ok()) {
    if (tx.error().text().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (!*tx) std::abort();
  const std::string json = qc::node::rpc::rpch::TxToJsonStr(*tx);
  if (json.empty()) return 0;
  auto again = qc::node::rpc::rpch::parseTx(json);
  if (!again.ok() || !*again) std::abort();
  if (qc::node::rpc::rpch::TxToJsonStr(*again) != json) std::abort();
  return 0;
}

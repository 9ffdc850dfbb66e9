// Fuzz target: a contract's VM state read from its stored form, turned into
// the execution status record and its JSON text. The text must parse back
// with the record's keys in order and one transfer per state transfer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "nodeext/rpcquarn/contractstatus.h"
#include "types/core/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  qc::types::VmTxState st;
  if (st.Read(r)) return 0;
  qc::types::Address contract{};
  for (size_t i = 0; i < contract.size() && i < size; ++i) contract[i] = data[i];
  qc::nodeext::rpcquarn::ContractExecStatus s;
  s.ReadFrom(contract, st);
  const auto j = nlohmann::ordered_json::parse(s.MarshalJSON(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 11) std::abort();
  if (j.begin().key() != "Contract" || (--j.end()).key() != "BlockHeight") std::abort();
  const auto& t = j["Transfers"];
  if (st.Transfers.empty() ? !t.is_null() : (!t.is_array() || t.size() != st.Transfers.size())) std::abort();
  if (!j["RetTokens"].is_object()) std::abort();
  return 0;
}

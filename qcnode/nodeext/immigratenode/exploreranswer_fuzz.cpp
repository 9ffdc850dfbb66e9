// The explorer's answer and a transaction's JSON form from arbitrary bytes:
// the first byte picks the reader (mod 3), the rest is its input. Case 2
// wraps the input as one "txbin" text of an otherwise well-formed answer, so
// the base64 and transaction readers see it directly. No crash, no
// allocation beyond what the input can hold; what comes back is sorted by
// height and holds no empty entries.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "nodeext/immigratenode/importtx.h"

namespace imn = qc::nodeext::immigratenode;

namespace {

void checkSorted(const qc::Result<std::vector<qc::types::TxPtr>>& r) {
  if (!r.ok()) return;
  for (size_t i = 0; i < r->size(); ++i) {
    if (!(*r)[i]) std::abort();
    if (i > 0 && (*r)[i - 1]->Height > (*r)[i]->Height) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkSorted(imn::marshalTxFromExplorer(in));
      break;
    case 1: {
      auto r = imn::parseTx(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      if (r.ok() && !*r) std::abort();
      break;
    }
    default: {
      nlohmann::json entry = nlohmann::json::object();
      entry["txbin"] = std::string(reinterpret_cast<const char*>(in.data()), in.size());
      nlohmann::json answer = {{"data", {{"content", nlohmann::json::array({entry, entry})}}}};
      std::string text;
      try {
        text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (...) {
        return 0;
      }
      auto r = imn::marshalTxFromExplorer(
          qc::types::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      // A well-formed answer is never refused as a whole.
      if (!r.ok()) std::abort();
      checkSorted(r);
      if (r->size() != 0 && r->size() != 2) std::abort();
      break;
    }
  }
  return 0;
}

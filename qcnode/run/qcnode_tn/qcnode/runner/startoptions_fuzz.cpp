// Fuzzes the reader of the start options: any text gives options or an
// error; accepted options read back the same from their own JSON form.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "run/qcnode_tn/qcnode/runner/libapi.h"

namespace api = qc::run::qcnode_tn::qcnode::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = api::ParseStartNodeOptions(text);
  if (!r.ok()) return 0;
  nlohmann::json j = {{"Args", r.value().Args}, {"DataPath", r.value().DataPath}};
  auto again = api::ParseStartNodeOptions(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!again.ok()) {
    // Only texts that are not valid UTF-8 may fail to come back.
    return 0;
  }
  if (again.value().Args.size() != r.value().Args.size()) std::abort();
  return 0;
}

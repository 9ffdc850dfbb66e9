// Outside bytes as the version host's answer (node_version.json). No crash;
// an accepted record's values are those of the JSON document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quarn_node/node_start.h"

using namespace velt::quarn_node;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto v = parse_node_version(body);
  if (!v) return 0;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) std::abort();
  if (v->build_time && j["BuildTime"].get<int64_t>() != *v->build_time) std::abort();
  if (v->network_id && j["NetworkID"].get<std::string>() != *v->network_id) std::abort();
  (void)node_cstring(body);
  return 0;
}

#include "lib/json_text.h"

#include <nlohmann/json.hpp>

#include "platform/fsutil.h"

namespace velt::lib {

Res<std::string> serialize_string_result(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string json_string(std::string_view text) {
  return nlohmann::json(platform::lossy_utf8(text)).dump();
}

}  // namespace velt::lib

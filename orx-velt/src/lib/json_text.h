// JSON text helpers for replies and records (the JSON library stays inside
// the .cpp files).
#pragma once

#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace velt::lib {

// The text as one JSON string; fails with the encoder's text when the text
// cannot be encoded (it is not valid UTF-8).
Res<std::string> serialize_string_result(std::string_view text);

// As serialize_string_result, with invalid UTF-8 replaced by U+FFFD first.
std::string json_string(std::string_view text);

}  // namespace velt::lib

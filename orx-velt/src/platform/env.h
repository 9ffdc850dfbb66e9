// Settings from the process environment: a variable's text when it is
// present and valid UTF-8 (an empty value counts as set), and the reading of
// port numbers. Stateless; safe from any thread as long as nobody changes the
// environment meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velt::platform {

std::optional<std::string> env_text(const char* name);

// A decimal port number with an optional leading "+", digits only, at most
// 65535; `fallback` for anything else, also for an absent or empty text.
uint16_t parse_port(const std::optional<std::string>& text, uint16_t fallback);

}  // namespace velt::platform

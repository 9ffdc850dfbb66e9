/*
 * Reads environment variables as checked text and turns port texts into numbers, with a fallback.
 */
#include "platform/env.h"

#include <cstdlib>
#include <string_view>

#include "platform/fsutil.h"

namespace velt::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

uint16_t parse_port(const std::optional<std::string>& text, uint16_t fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v from overflowing: "70000" stops here and gives the
    // fallback, while "+8080" gives 8080.
    if (v > 65535) return fallback;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace velt::platform

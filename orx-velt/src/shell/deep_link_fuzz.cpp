// Outside bytes as a start's argument list (NUL-separated) and as the user's
// mimeapps.list text. No crash; the deep links are the arguments of the
// program's schemes in order; the edited list holds the program's defaults
// in its "[Default Applications]" group, and editing it again changes nothing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_link.h"

using namespace velt::shell;

namespace {

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool has_scheme(const std::string& a, const std::string& s) {
  if (a.size() <= s.size() || a[s.size()] != ':') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> schemes = {"ormix", "ormix-dev"};
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"x-scheme-handler/ormix", "com.ormix.launcher.desktop"},
      {"x-scheme-handler/ormix-dev", "com.ormix.launcher.desktop"}};
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (size_t p = 0; p <= text.size();) {
    size_t e = text.find('\0', p);
    if (e == std::string::npos) e = text.size();
    args.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  auto links = deep_link_urls(args, schemes);
  size_t at = 0;
  for (const auto& l : links) {
    while (at < args.size() && args[at] != l) ++at;
    if (at == args.size()) std::abort();  // not an argument, or out of order
    if (!has_scheme(l, schemes[0]) && !has_scheme(l, schemes[1])) std::abort();
    ++at;
  }

  const std::string once = mimeapps_with_defaults(text, defaults);
  if (mimeapps_with_defaults(once, defaults) != once) std::abort();
  // The defaults stand in the last "[Default Applications]" group.
  std::istringstream in(once);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (trimmed(lines[i]) == "[Default Applications]") start = i;
  if (start == lines.size()) std::abort();
  for (const auto& [k, v] : defaults) {
    bool found = false;
    for (size_t i = start + 1; i < lines.size() && !(trimmed(lines[i]).size() && trimmed(lines[i])[0] == '['); ++i)
      if (lines[i] == k + "=" + v) found = true;
    if (!found) std::abort();
  }
  return 0;
}

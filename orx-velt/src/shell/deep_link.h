// Deep links: URLs of the program's own schemes ("ormix:") among a start's
// arguments, the current link of the first start, and the registration of
// the schemes with the desktop through an XDG desktop entry
// ("<identifier>.desktop" with MimeType x-scheme-handler/<scheme>, opening
// "<program> %u") and the user's mimeapps.list default. Pure functions and
// file writes; the current-link holder is thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace velt::shell {

// The arguments that are URLs of one of `schemes` ("scheme:" prefix,
// compared without regard to case), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

struct DesktopEntryPlaces {
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  static Res<DesktopEntryPlaces> from_env();
};

// Writes the desktop entry and makes it the default handler of each scheme.
Status register_schemes(const std::vector<std::string>& schemes, const std::filesystem::path& program,
                        const std::string& identifier, const std::string& name, const DesktopEntryPlaces& places);

// The mimeapps.list text with `entries` (key -> value) set in its
// "[Default Applications]" group; other lines are kept.
std::string mimeapps_with_defaults(const std::string& text, const std::vector<std::pair<std::string, std::string>>& entries);

// The links the program was started with, for the UI's get_current query.
class CurrentLinks {
 public:
  void set(std::vector<std::string> urls);
  std::optional<std::vector<std::string>> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> urls_;
};

}  // namespace velt::shell

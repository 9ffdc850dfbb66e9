/*
 * Picks deep link URLs out of the program's arguments and registers the program as the desktop's
 * handler for their schemes. Registration writes a desktop entry under the data folder and then
 * names that entry as default in mimeapps.list under the config folder, keeping the other lines of
 * that list. The links now in force are held behind a mutex, so that threads can replace and read
 * them.
 */
#include "shell/deep_link.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "platform/fsutil.h"

namespace velt::shell {

namespace fs = std::filesystem;

namespace {

bool has_scheme(const std::string& arg, const std::string& scheme) {
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  return true;
}

// Quotes one argument of a desktop entry's Exec key.
std::string exec_quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') o += "\\\\";
    // A single % starts a field code in Exec, so one in the path is doubled. The %u that
    // register_schemes appends stays outside the quotes and keeps its meaning.
    if (c == '%') {
      o += "%%";
      continue;
    }
    o += c;
  }
  return o + "\"";
}

// Blank text gives an empty string. Including \r lets lines with Windows endings compare equal.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args)
    for (const auto& s : schemes)
      if (has_scheme(a, s)) {
        out.push_back(a);
        // Stops at the first matching scheme, so an argument is listed once even if two schemes
        // match it.
        break;
      }
  return out;
}

Res<DesktopEntryPlaces> DesktopEntryPlaces::from_env() {
  DesktopEntryPlaces p;
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* conf = std::getenv("XDG_CONFIG_HOME");
  // Relative or empty values are passed over in favour of HOME, which is needed just when one of
  // the two XDG variables is unusable.
  if (data && data[0] == '/') p.data_home = data;
  else if (home && home[0] == '/') p.data_home = fs::path(home) / ".local" / "share";
  else return fail("no home folder for the desktop entry");
  if (conf && conf[0] == '/') p.config_home = conf;
  else if (home && home[0] == '/') p.config_home = fs::path(home) / ".config";
  else return fail("no home folder for the desktop entry");
  return p;
}

std::string mimeapps_with_defaults(const std::string& text, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string group = "[Default Applications]";
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (trim(lines[i]) == group) start = i;
  if (start == lines.size()) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
    lines.push_back(group);
    start = lines.size() - 1;
  }
  // The group runs up to the next line that starts with a bracket, or to the end of the text; keys
  // in other groups are left alone.
  size_t end = start + 1;
  while (end < lines.size() && !(trim(lines[end]).size() > 0 && trim(lines[end])[0] == '[')) ++end;
  for (const auto& [k, v] : entries) {
    bool done = false;
    for (size_t i = start + 1; i < end; ++i) {
      std::string t = trim(lines[i]);
      auto eq = t.find('=');
      if (eq != std::string::npos && trim(t.substr(0, eq)) == k) {
        // There is no break here, so repeated lines for the key all get the new value and no old
        // one can win.
        lines[i] = k + "=" + v;
        done = true;
      }
    }
    if (!done) {
      // Steps back over blank lines so the new key joins the group's others. With the header at 0,
      // a key at 1, a blank at 2 and the next group at 3, it goes in at 2 and end becomes 4.
      size_t at = end;
      while (at > start + 1 && trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + static_cast<long>(at), k + "=" + v);
      ++end;
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Status register_schemes(const std::vector<std::string>& schemes, const fs::path& program, const std::string& identifier,
                        const std::string& name, const DesktopEntryPlaces& places) {
  std::string mimes;
  std::vector<std::pair<std::string, std::string>> defaults;
  for (const auto& s : schemes) {
    mimes += "x-scheme-handler/" + s + ";";
    defaults.emplace_back("x-scheme-handler/" + s, identifier + ".desktop");
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec_quote(program.string()) +
                      " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mimes + "\n";
  fs::path apps = places.data_home / "applications";
  std::error_code ec;
  // The error code is not looked at; a failure is reported from the write that follows.
  fs::create_directories(apps, ec);
  // The entry is written first, so that the list does not name a desktop file that could not be
  // written.
  if (auto st = platform::write_file_atomic(apps / (identifier + ".desktop"), entry); !st)
    return fail("deep link registration: " + st.error());
  fs::create_directories(places.config_home, ec);
  fs::path list = places.config_home / "mimeapps.list";
  auto old = platform::read_file(list);
  std::string text = old ? *old : "";
  if (auto st = platform::write_file_atomic(list, mimeapps_with_defaults(text, defaults)); !st)
    return fail("deep link registration: " + st.error());
  return Status::Ok();
}

void CurrentLinks::set(std::vector<std::string> urls) {
  std::lock_guard lk(mu_);
  // An empty list is stored as no value, so get() never returns an empty vector.
  if (urls.empty()) urls_.reset();
  else urls_ = std::move(urls);
}

std::optional<std::vector<std::string>> CurrentLinks::get() const {
  std::lock_guard lk(mu_);
  return urls_;
}

}  // namespace velt::shell

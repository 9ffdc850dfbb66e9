/*
 * Builds the one configuration object and turns it into the checked start-up context. The version,
 * the window label, the development URL and the declared HTTP scope are each validated on the way,
 * and the first failure ends the build with its message. Version parsing and comparison, and the
 * filling of updater URL templates, are separate helpers without shared state.
 */
#include "app/config.h"

#include "app/acl.h"

namespace velt::app {

#ifndef VELT_UPDATER_PUBKEY
#define VELT_UPDATER_PUBKEY ""
#endif

// The lambda runs once, at the first call; initialization of a function-local static is
// thread-safe, and the reference stays valid until program exit.
const AppConfig& app_config() {
  static const AppConfig c = [] {
    AppConfig a;
    a.product_name = "Ormix Launcher (dev)";
    a.program_name = "ormix-launcher";
    a.identifier = VELT_APP_IDENTIFIER;
    a.authors = "Ormix";
    a.description = "Ormix desktop launcher";
    a.window.title = "Ormix Launcher";
    a.csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self' https: wss:; "
        "media-src 'self' blob: https:; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'";
    a.deep_link_schemes = {"ormix"};
    // No update endpoint is built in: the installation's settings name it
    // (see updater_endpoints in deployment_settings.h).
    a.updater_pubkey = VELT_UPDATER_PUBKEY;
    return a;
  }();
  return c;
}

// Reads three dot-separated numbers in one pass, with i as the shared position; "0.1.10" gives 0,
// 1 and 10.
Res<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '.') return fail("invalid version " + text);
      ++i;
    }
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before multiplying: at the limit 1844674407370955160, times 10 plus 9 still fits
      // in 64 bits.
      if (*parts[k] > (UINT64_MAX - 9) / 10) return fail("invalid version " + text);
      *parts[k] = *parts[k] * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    // Refuses an empty number and a leading zero: "01" fails, while a single "0" passes.
    if (i == start || (i - start > 1 && text[start] == '0')) return fail("invalid version " + text);
  }
  if (i < text.size() && text[i] != '-' && text[i] != '+') return fail("invalid version " + text);
  return v;
}

// Compares numerically, so 0.1.7 comes before 0.1.10. Suffixes are lost in parsing: "1.2.3-beta"
// equals "1.2.3".
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}

// The result keeps a pointer to `config`, so the caller's object must outlive the context.
Res<AppContext> build_context(const AppConfig& config, const std::optional<std::string>& deployment_json) {
  const std::string& u = config.dev_url;
  if (!(u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0) || u.find("://") + 3 >= u.size())
    return fail("invalid development URL " + u);
  auto v = parse_semver(config.version);
  if (!v) return std::move(v).take_fail();
  if (!valid_glob(config.window.label)) return fail("invalid window label pattern " + config.window.label);
  auto scope = http_scope_from_deployment(deployment_json);
  if (!scope) return std::move(scope).take_fail();
  return AppContext{&config, *v, std::move(*scope)};
}

std::string updater_endpoint_url(const std::string& tmpl, const std::string& target, const std::string& arch,
                                 const std::string& current_version) {
  std::string out = tmpl;
  auto replace_all = [&](const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a value that contains its own placeholder
    // cannot make the loop endless.
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) out.replace(p, from.size(), to);
  };
  const std::pair<const char*, const std::string*> keys[] = {
      {"target", &target}, {"arch", &arch}, {"current_version", &current_version}};
  for (const auto& [k, val] : keys) {
    replace_all(std::string("{{") + k + "}}", *val);
    replace_all(std::string("%7B%7B") + k + "%7D%7D", *val);
    replace_all(std::string("%7b%7b") + k + "%7d%7d", *val);
  }
  return out;
}

}  // namespace velt::app

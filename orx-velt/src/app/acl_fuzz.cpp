// Outside bytes as URLs that the page asks the HTTP client to fetch or the
// opener to open, as command names with their calling window, and as glob
// and URL patterns. A fetch URL is checked against a fixed scope of a named
// host and a domain's subdomains, or, when the input holds a NUL, against the scope that the text before it
// declares as a UI build's deployment.json. No crash; a declared scope holds
// only "https://HOST[:PORT]/**" entries; a URL that a scope admits must, as
// libcurl reads it (libcurl makes the request), be an https URL without a
// user part on one of the scope's hosts, on the default port or the one its
// entry names; a call that passes the check comes from the embedded pages.
#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/acl.h"

using namespace velt::app;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct ScopeHost {
  std::string host, port;  // host pattern ("*.domain" or a name) and the entry's port, if any
};

// The hosts of a scope's "https://HOST[:PORT]/**" entries; false when an
// entry has another form.
bool scope_hosts(const UrlScope& scope, std::vector<ScopeHost>& out) {
  for (const auto& p : scope.allow) {
    constexpr std::string_view scheme = "https://", tail = "/**";
    if (p.rfind(scheme, 0) != 0 || p.size() < scheme.size() + tail.size() ||
        p.compare(p.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    std::string auth = p.substr(scheme.size(), p.size() - scheme.size() - tail.size());
    if (auth.find_first_of("/@?#") != std::string::npos) return false;
    const size_t colon = auth.find(':');
    out.push_back({lower(auth.substr(0, colon)), colon == std::string::npos ? "" : auth.substr(colon + 1)});
  }
  return true;
}

bool host_allowed(const std::vector<ScopeHost>& hosts, const std::string& host, const std::string& port) {
  for (const auto& h : hosts) {
    bool name = false;
    if (h.host.rfind("*.", 0) == 0) {
      const std::string dom = h.host.substr(1);
      name = host.size() > dom.size() && host.compare(host.size() - dom.size(), dom.size(), dom) == 0;
    } else {
      name = host == h.host;
    }
    if (name && (port.empty() || port == "443" || port == h.port)) return true;
  }
  return false;
}

std::string part(CURLU* u, CURLUPart what) {
  char* v = nullptr;
  if (curl_url_get(u, what, &v, 0) != CURLUE_OK || !v) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

void check_fetch(const UrlScope& scope, const std::string& url) {
  std::vector<ScopeHost> hosts;
  if (!scope_hosts(scope, hosts)) std::abort();
  if (!check_fetch_url(scope, url)) return;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    if (lower(part(u, CURLUPART_SCHEME)) != "https" || !part(u, CURLUPART_USER).empty() ||
        !part(u, CURLUPART_PASSWORD).empty() ||
        !host_allowed(hosts, lower(part(u, CURLUPART_HOST)), part(u, CURLUPART_PORT)))
      std::abort();
  }
  curl_url_cleanup(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      const size_t cut = in.find('\0');
      if (cut == std::string::npos) {
        static const UrlScope fixed{{"https://api.example.test/**", "https://*.actions.test/**"}, {}};
        check_fetch(fixed, in);
        break;
      }
      auto scope = http_scope_from_deployment(in.substr(0, cut));
      if (scope) check_fetch(*scope, in.substr(cut + 1));
      break;
    }
    case 1: {
      auto st = check_open_url(in);
      if (st.ok() != scope_allows(opener_scope(), in)) std::abort();
      break;
    }
    case 2: {
      static const char* const labels[] = {"main", "other", ""};
      CallOrigin origin{labels[(data[0] >> 2) % 3], (data[0] & 16) != 0};
      auto st = check_call(in, origin);
      if (st.ok() && !origin.local) std::abort();
      if (!st.ok() && st.error() != not_allowed_text(in)) std::abort();
      break;
    }
    default: {
      size_t cut = in.find('\0');
      if (cut == std::string::npos) return 0;
      std::string_view pattern(in.data(), cut), text(in.data() + cut + 1, in.size() - cut - 1);
      (void)valid_glob(pattern);
      (void)glob_match(pattern, text);
      (void)url_pattern_match(pattern, text);
    }
  }
  return 0;
}

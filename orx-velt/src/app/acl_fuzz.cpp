// Outside bytes as URLs that the page asks the HTTP client to fetch or the
// opener to open, as command names with their calling window, and as glob
// and URL patterns. No crash; a URL that the HTTP client's scope admits must,
// as libcurl reads it (libcurl makes the request), be an https URL without a
// user part or another port on one of the scope's hosts; a call that passes
// the check comes from the embedded pages.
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

// The host patterns of the scope's "https://HOST/**" entries.
const std::vector<std::string>& scope_hosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> v;
    for (const auto& p : command_scope(1)->allow) {
      auto from = p.find("://") + 3;
      v.push_back(p.substr(from, p.find('/', from) - from));
    }
    return v;
  }();
  return hosts;
}

bool host_allowed(const std::string& host) {
  for (const auto& h : scope_hosts()) {
    if (h.rfind("*.", 0) == 0) {
      const std::string dom = h.substr(1);
      if (host.size() > dom.size() && host.compare(host.size() - dom.size(), dom.size(), dom) == 0) return true;
    } else if (host == h) {
      return true;
    }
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

void check_fetch(const std::string& url) {
  if (!check_fetch_url(1, url)) return;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    const std::string port = part(u, CURLUPART_PORT);
    if (lower(part(u, CURLUPART_SCHEME)) != "https" || !part(u, CURLUPART_USER).empty() ||
        !part(u, CURLUPART_PASSWORD).empty() || !(port.empty() || port == "443") ||
        !host_allowed(lower(part(u, CURLUPART_HOST))))
      std::abort();
  }
  curl_url_cleanup(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      check_fetch(in);
      for (int id = 0; id <= 6; ++id) (void)check_fetch_url(id, in);
      break;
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

/*
 * Runs prepared requests through libcurl, with a new easy handle for each hop, and buffers the
 * answers in memory. A request moves from `requests_` into send, which does not hold `mu_` during
 * the transfer, and the finished body lands in `bodies_`, from where read_body hands it out piece
 * by piece. Both tables draw their ids from the one counter `next_`, so a request and a body never
 * share a number. The order is fetch, then send with the id it gave, then read_body with the id in
 * the response.
 */
#include "shell/http_fetch.h"

#include <curl/curl.h>

#include <cctype>

namespace velt::shell {

namespace {

struct Collected {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string status_line;
  bool too_large = false;
};

// libcurl aborts the transfer when the return value differs from the bytes offered; `too_large`
// keeps the reason. A body of exactly kMaxBody (67,108,864 bytes) still passes.
size_t on_body(char* p, size_t sz, size_t n, void* self) {
  auto* c = static_cast<Collected*>(self);
  if (c->body.size() + sz * n > HttpFetch::kMaxBody) {
    c->too_large = true;
    return 0;
  }
  c->body.append(p, sz * n);
  return sz * n;
}

size_t on_header(char* p, size_t sz, size_t n, void* self) {
  auto* c = static_cast<Collected*>(self);
  std::string line(p, sz * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Each status line opens a new header block, for instance after an interim 100 answer, so only
  // the last block's headers remain.
  if (line.rfind("HTTP/", 0) == 0) {
    c->headers.clear();
    c->status_line = line;
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t a = value.find_first_not_of(" \t");
    c->headers.emplace_back(name, a == std::string::npos ? "" : value.substr(a));
  }
  return sz * n;
}

}  // namespace

Res<uint64_t> HttpFetch::fetch(FetchRequest req) {
  if (auto st = allowed_(req.url); !st) return fail(st.error());
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  requests_[id] = std::move(req);
  return id;
}

Res<FetchResponse> HttpFetch::send(uint64_t rid) {
  FetchRequest req;
  {
    std::lock_guard lk(mu_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return fail("invalid request id " + std::to_string(rid));
    // Taking the request out under the lock makes its id good for one send, even when two threads
    // race for it.
    req = std::move(it->second);
    requests_.erase(it);
  }
  std::string url = req.url;
  // libcurl is not told to follow redirects, so each target comes back here and passes `allowed_`
  // before it is contacted. Hops 0 to 10 allow the first request and ten redirects; an eleventh
  // redirect ends in the error below.
  for (int hop = 0; hop <= 10; ++hop) {
    if (auto st = allowed_(url); !st) return fail(st.error());
    CURL* e = curl_easy_init();
    if (!e) return fail("http client unavailable");
    Collected c;
    curl_slist* hl = nullptr;
    for (const auto& [k, v] : req.headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (req.has_body) {
      // libcurl does not copy this buffer, so `req.body` must stay unchanged until the transfer
      // ends. The explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (!ca_pem_.empty()) {
      curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    // The redirect string belongs to the handle and must be copied before the cleanup frees it.
    std::string next = loc ? loc : "";
    curl_slist_free_all(hl);
    curl_easy_cleanup(e);
    // Tested before `rc`, because the abort from on_body would otherwise be reported as a plain
    // write error.
    if (c.too_large) return fail("error decoding response body: the body is too large");
    if (rc != CURLE_OK)
      return fail("error sending request for url (" + url + "): " + (err[0] ? err : curl_easy_strerror(rc)));
    if (status >= 300 && status < 400 && !next.empty()) {
      url = next;
      if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.has_body = false;
      }
      continue;
    }
    FetchResponse r;
    r.status = static_cast<int>(status);
    // The text after the second space: "HTTP/1.1 404 Not Found" gives "Not Found", and a line
    // without a second space gives an empty text.
    auto sp = c.status_line.find(' ');
    auto sp2 = sp == std::string::npos ? sp : c.status_line.find(' ', sp + 1);
    r.status_text = sp2 == std::string::npos ? "" : c.status_line.substr(sp2 + 1);
    r.url = url;
    r.headers = std::move(c.headers);
    auto body = std::make_shared<Body>();
    body->data = std::move(c.body);
    std::lock_guard lk(mu_);
    r.body_rid = next_++;
    bodies_[r.body_rid] = body;
    return r;
  }
  return fail("error following redirect for url (" + req.url + "): too many redirects");
}

Res<std::string> HttpFetch::read_body(uint64_t rid) {
  std::lock_guard lk(mu_);
  auto it = bodies_.find(rid);
  if (it == bodies_.end()) return fail("invalid response id " + std::to_string(rid));
  auto& b = *it->second;
  if (b.pos >= b.data.size()) {
    bodies_.erase(it);
    return std::string();
  }
  size_t n = std::min(kChunk, b.data.size() - b.pos);
  std::string out = b.data.substr(b.pos, n);
  b.pos += n;
  return out;
}

void HttpFetch::cancel(uint64_t rid) {
  std::lock_guard lk(mu_);
  requests_.erase(rid);
}

void HttpFetch::cancel_body(uint64_t rid) {
  std::lock_guard lk(mu_);
  bodies_.erase(rid);
}

}  // namespace velt::shell

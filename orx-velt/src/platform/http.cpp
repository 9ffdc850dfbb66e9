/*
 * Runs one libcurl transfer per stream on the caller's thread, through a multi handle. get sets
 * the transfer up and pumps it until body bytes arrive or it ends; next_chunk then hands out what
 * has gathered and pumps again when nothing is waiting. The callbacks fill buf_ and the response
 * headers from inside those libcurl calls. A full buffer pauses the transfer, and taking a chunk
 * resumes it.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace velt::platform {

namespace {
void global_init() {
  static std::once_flag once;
  // libcurl's global setup must run once before other use, and streams may be opened from several
  // threads at a time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

HttpStream::~HttpStream() {
  // The easy handle leaves the multi handle before either is cleaned up. The header list goes
  // last, because the easy handle refers to it without owning it.
  if (multi_ && easy_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (header_list_) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

// Bytes held before the transfer is paused until the caller takes them, so
// a fast sender never makes the buffer grow without bound.
constexpr size_t kMaxBuffered = 1 << 20;

size_t HttpStream::on_write(char* p, size_t sz, size_t n, void* self) {
  auto* s = static_cast<HttpStream*>(self);
  // Tested before appending, so the buffer stays below 1 MiB plus one write. libcurl delivers the
  // refused bytes again after the pause, so none are lost.
  if (s->buf_.size() >= kMaxBuffered) {
    s->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  s->buf_.append(p, sz * n);
  return sz * n;
}

size_t HttpStream::on_header(char* p, size_t sz, size_t n, void* self) {
  auto* s = static_cast<HttpStream*>(self);
  std::string_view line(p, sz * n);
  // A status line starts a new response, for example after a redirect, so the headers of the one
  // before are dropped.
  if (line.substr(0, 5) == "HTTP/") {
    s->resp_headers_.clear();
  } else if (auto c = line.find(':'); c != std::string_view::npos) {
    s->resp_headers_.emplace_back(trim(line.substr(0, c)), trim(line.substr(c + 1)));
  }
  return sz * n;
}

bool HttpStream::pump() {
  if (done_) return false;
  auto* m = static_cast<CURLM*>(multi_);
  int running = 0;
  curl_multi_perform(m, &running);
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) result_ = msg->data.result;
    // buf_ may still hold the last bytes here; next_chunk hands them out before it looks at
    // result_.
    done_ = true;
    return false;
  }
  // Waits up to 200 ms for network activity, but only when the caller has nothing to take yet.
  if (buf_.empty()) curl_multi_poll(m, nullptr, 0, 200, nullptr);
  return true;
}

Res<std::unique_ptr<HttpStream>> HttpStream::get(const std::string& url, const HttpHeaders& headers,
                                                 const HttpOptions& opts) {
  global_init();
  std::unique_ptr<HttpStream> s(new HttpStream());
  s->url_ = url;
  // Room for the pause limit plus one 512 KiB receive buffer. next_chunk swaps the two strings, so
  // both keep their capacity from chunk to chunk.
  s->buf_.reserve(kMaxBuffered + (512 << 10));
  s->cur_.reserve(kMaxBuffered + (512 << 10));
  CURL* e = curl_easy_init();
  CURLM* m = curl_multi_init();
  s->easy_ = e;
  s->multi_ = m;
  if (!e || !m) return fail("error sending request for url (" + url + "): out of memory");
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  s->header_list_ = hl;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, opts.connect_timeout_s);
  if (opts.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (opts.post_body) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; a body may
    // therefore contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.post_body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, opts.post_body->data());
  }
  // Together these fail a transfer that averages under 1 byte per second for stall_timeout_s
  // seconds.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, opts.stall_timeout_s);
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "orx-velt/0.1.0");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_multi_add_handle(m, e);

  while (s->buf_.empty() && s->pump()) {
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  s->status_ = static_cast<int>(code);
  // Only a transfer without any status fails here. If it breaks after the status arrived, the
  // stream is returned and next_chunk reports the error once the buffered bytes are taken.
  if (s->done_ && s->result_ != CURLE_OK && code == 0) {
    std::string why = s->errbuf_[0] ? s->errbuf_ : curl_easy_strerror(static_cast<CURLcode>(s->result_));
    return fail("error sending request for url (" + url + "): " + why);
  }
  return s;
}

std::optional<std::string> HttpStream::header(std::string_view name) const {
  for (const auto& [k, v] : resp_headers_)
    if (ieq(k, name)) return v;
  return std::nullopt;
}

Res<std::string_view> HttpStream::next_chunk() {
  while (buf_.empty() && pump()) {
  }
  if (!buf_.empty()) {
    cur_.clear();
    // The returned view points into cur_, which later callbacks leave alone because they append to
    // buf_.
    std::swap(cur_, buf_);
    if (paused_) {
      // Cleared before resuming, because curl_easy_pause may call on_write at once and that call
      // may set paused_ again.
      paused_ = false;
      curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
    }
    return std::string_view(cur_);
  }
  if (result_ != CURLE_OK) {
    std::string why = errbuf_[0] ? errbuf_ : curl_easy_strerror(static_cast<CURLcode>(result_));
    return fail("error reading a body from connection: " + why);
  }
  return std::string_view();
}

Res<std::string> HttpStream::read_all() {
  std::string out;
  for (;;) {
    auto c = next_chunk();
    if (!c) return std::move(c).take_fail();
    // An empty chunk marks the end of the body; on an error the text gathered so far is dropped.
    if (c->empty()) return out;
    out.append(*c);
  }
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and low four bits become one digit each: a space, 0x20, gives "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace velt::platform

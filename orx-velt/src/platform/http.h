// A blocking HTTP(S) GET client over libcurl (a POST when the options carry a
// body) that hands the response body out as a stream of chunks, so callers
// can write each chunk as it arrives and stop between chunks.
//
// Time limits: a connection must be made within `connect_timeout_s`, and a
// transfer that moves no byte for `stall_timeout_s` (also while waiting for
// the response head) fails; a stalled server therefore cannot hold a caller
// forever. Redirects are followed (at most 10); only http and https are used.
// An HttpStream belongs to one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/outcome.h"

namespace velt::platform {

struct HttpOptions {
  long connect_timeout_s = 30;
  long stall_timeout_s = 60;
  bool no_proxy = false;  // connect directly, whatever proxy the environment names (loopback checks)
  std::optional<std::string> post_body;  // sent as the body of a POST instead of the GET (its type in the headers)
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Sends a GET and waits for the response head. Failure to send or to get a
  // response: "error sending request for url (URL): reason".
  static Res<std::unique_ptr<HttpStream>> get(const std::string& url, const HttpHeaders& headers,
                                              const HttpOptions& opts = {});

  int status() const { return status_; }
  // A header of the final response (name compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;

  // The next body chunk (never empty), an empty view at the end of the body,
  // or "error reading a body from connection: reason". The view stays valid
  // until the next call.
  Res<std::string_view> next_chunk();

  // The rest of the body as one text, or the error of next_chunk.
  Res<std::string> read_all();

 private:
  HttpStream() = default;
  bool pump();  // one round of transfer work; false once the transfer is over
  static size_t on_write(char* p, size_t sz, size_t n, void* self);
  static size_t on_header(char* p, size_t sz, size_t n, void* self);

  void* multi_ = nullptr;
  void* easy_ = nullptr;
  void* header_list_ = nullptr;
  std::string url_;
  std::string buf_, cur_;
  std::vector<std::pair<std::string, std::string>> resp_headers_;
  int status_ = 0;
  bool done_ = false;
  bool paused_ = false;
  int result_ = 0;
  char errbuf_[256] = {0};
};

// Percent-encodes `s` for use as one path segment or one query value
// (everything but unreserved characters A-Z a-z 0-9 - . _ ~ is encoded).
std::string percent_encode(std::string_view s);

}  // namespace velt::platform

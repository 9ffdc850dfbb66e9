// The HTTP client the UI reaches through "plugin:http|fetch" and its family:
// a request is prepared (fetch: its URL must lie in the configured scope),
// sent (fetch_send: the response head), its body read (fetch_read_body:
// chunks, then an empty one) or cancelled. Redirects are followed only to
// URLs inside the scope. Requests and bodies are held under numeric
// resource ids. Thread-safe; fetch_send blocks, so run it off the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/outcome.h"

namespace velt::shell {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
};

struct FetchResponse {
  int status = 0;
  std::string status_text, url;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t body_rid = 0;
};

class HttpFetch {
 public:
  static constexpr size_t kMaxBody = 64u << 20;
  static constexpr size_t kChunk = 64u << 10;
  // `allowed` vets every URL (the request's and each redirect's); it returns
  // the refusal text. `ca_pem`, when not empty, is the one certificate
  // authority (PEM) that HTTPS servers are checked against instead of the
  // system's (a test setting).
  explicit HttpFetch(std::function<Status(const std::string& url)> allowed, std::string ca_pem = {})
      : allowed_(std::move(allowed)), ca_pem_(std::move(ca_pem)) {}

  Res<uint64_t> fetch(FetchRequest req);
  Res<FetchResponse> send(uint64_t rid);
  // The next chunk of a body; empty at the end (the body is then released).
  Res<std::string> read_body(uint64_t rid);
  void cancel(uint64_t rid);
  void cancel_body(uint64_t rid);

 private:
  struct Body {
    std::string data;
    size_t pos = 0;
  };
  std::function<Status(const std::string&)> allowed_;
  std::string ca_pem_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, FetchRequest> requests_;
  std::map<uint64_t, std::shared_ptr<Body>> bodies_;
};

}  // namespace velt::shell

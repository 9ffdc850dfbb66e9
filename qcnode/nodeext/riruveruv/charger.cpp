#include "nodeext/riruveruv/charger.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::riruveruv {

namespace clog = util::clog;

namespace {

struct BodySink {
  std::string body;
  bool tooLarge = false;
};

size_t chargeWrite(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * nmemb;
  if (sink->body.size() + n > MaxChargeAnswerBytes) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(ptr, n);
  return n;
}

const nlohmann::json* chargeKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

bool chargeInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const auto* v = chargeKey(obj, key);
  if (v == nullptr) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

std::once_flag g_curlInit;

}  // namespace

Result<ChargeResult> ParseChargeResult(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error::Text("invalid character in charge answer");
  if (!j.is_object()) return Error::Text("charge answer is not an object");
  ChargeResult r;
  if (!chargeInt(j, "code", r.Code)) return Error::Text("charge answer: code is not an integer");
  if (const auto* m = chargeKey(j, "message")) {
    if (!m->is_string()) return Error::Text("charge answer: message is not a text");
    r.Message = m->get<std::string>();
  }
  if (const auto* d = chargeKey(j, "data")) {
    if (!d->is_object()) return Error::Text("charge answer: data is not an object");
    ChargeNodeData nd;
    int64_t round = 0;
    if (!chargeInt(*d, "nextMs", nd.NextMs) || !chargeInt(*d, "sendTxRound", round) ||
        !chargeInt(*d, "baseTime", nd.BaseTime) ||
        !chargeInt(*d, "secondRemaininglConfirm", nd.SecondRemaininglConfirm) || round < 0 || round > UINT32_MAX) {
      return Error::Text("charge answer: data field of the wrong type");
    }
    nd.SendTxRound = static_cast<types::RoundNum>(round);
    r.Data = nd;
  }
  return r;
}

std::string RedactURL(const std::string& url) {
  auto scheme = url.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  auto at = url.rfind('@', hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

BalanceCharger::~BalanceCharger() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void BalanceCharger::SetChargeURL(std::string url) {
  std::lock_guard<std::mutex> lk(mutex_);
  chargeURL_ = std::move(url);
}

std::string BalanceCharger::ChargeURL() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return chargeURL_;
}

bool BalanceCharger::RequestCharge(const types::Address& addr) {
  std::string url;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (chargeURL_.empty()) return false;
    url = chargeURL_ + "/" + addr.EncodeToString();
  }
  clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: try HostAccount Charging: %s\n",
               RedactURL(url));
  std::lock_guard<std::mutex> lk(mutex_);
  // Finished tasks are joined as new ones start, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (inFlight_ == 0) {
      it->join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  ++inFlight_;
  tasks_.emplace_back([this, url] { run(url); });
  return true;
}

void BalanceCharger::run(std::string url) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  BodySink sink;
  CURLcode rc = CURLE_FAILED_INIT;
  if (CURL* h = curl_easy_init()) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxChargeAnswerBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, chargeWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
  }
  auto finish = [this] {
    std::lock_guard<std::mutex> lk(mutex_);
    --inFlight_;
    idle_.notify_all();
  };
  if (sink.tooLarge) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: Balance Charged Error: %s\n",
                 "answer larger than " + std::to_string(MaxChargeAnswerBytes) + " bytes");
    return finish();
  }
  if (rc != CURLE_OK) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: Balance Charging Error: %s\n",
                 std::string(curl_easy_strerror(rc)));
    return finish();
  }
  clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: Charging Result: %s\n",
               util::strfmt::EscapeControls(sink.body));
  auto parsed = ParseChargeResult(sink.body);
  if (!parsed.ok()) {
    clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: Balance Charged Unmarshal Error: %s\n",
                 util::strfmt::EscapeControls(parsed.error().text()));
    return finish();
  }
  const int64_t secs = parsed->Data ? parsed->Data->SecondRemaininglConfirm : 0;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    chargeResult_ = *parsed;
  }
  clog::Printf(clog::CL_RiruVeruv, clog::L_CRITICAL_ERROR, false, "RiruVeruv: Balance Charged [Code %d][Second : %d]\n",
               parsed->Code, secs);
  finish();
}

int64_t BalanceCharger::GetRemainConfirmTime() const {
  std::lock_guard<std::mutex> lk(mutex_);
  if (chargeResult_ && chargeResult_->Code == ChargeSuccessCode && chargeResult_->Data) {
    return chargeResult_->Data->SecondRemaininglConfirm;
  }
  return 0;
}

std::optional<ChargeResult> BalanceCharger::LastResult() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return chargeResult_;
}

bool BalanceCharger::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mutex_);
  return idle_.wait_for(lk, limit, [this] { return inFlight_ == 0; });
}

}  // namespace qc::nodeext::riruveruv

#include "vmengine/evmengine/evxrpc/records.h"

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "types/core/addresscodec.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {
// A record file larger than this is not read (it holds one line per sender).
constexpr std::streamoff kMaxRecordBytes = 64 << 20;

std::string senderKey(const types::Address& a) { return evm::common::hexutil::Encode(a); }

// The text of a record file, or none when it is missing, empty or too large.
std::optional<std::string> readRecordFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return std::nullopt;
  const std::streamoff size = f.tellg();
  if (size <= 0 || size > kMaxRecordBytes) return std::nullopt;
  f.seekg(0);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Splits a JSON object into its members' texts as written (numbers keep
// every digit, which a parsed number would not).
struct memberTexts : nlohmann::json_sax<nlohmann::json> {
  std::map<std::string, std::string> out;
  std::string member, text;
  int depth = 0;
  bool ok = true;

  void finish() {
    out[member] = text;
    text.clear();
  }
  bool null() override { return scalar("null"); }
  bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return scalar(s); }
  bool string(string_t& v) override { return scalar(nlohmann::json(v).dump()); }
  bool binary(binary_t&) override { return ok = false; }
  bool start_object(std::size_t) override { return open('{'); }
  bool key(string_t& k) override {
    if (depth == 1) {
      member = k;
      return true;
    }
    separate();
    text += nlohmann::json(k).dump() + ":";
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return ok = false; }

 private:
  void separate() {
    if (!text.empty() && text.back() != '{' && text.back() != '[' && text.back() != ':') text += ',';
  }
  bool scalar(const std::string& v) {
    if (depth < 1) return ok = false;
    separate();
    text += v;
    if (depth == 1) finish();
    return true;
  }
  bool open(char c) {
    if (depth == 0 && c != '{') return ok = false;  // the record is one object
    if (depth >= 1) {
      separate();
      text += c;
    }
    ++depth;
    return depth <= 64;
  }
  bool close(char c) {
    --depth;
    if (depth >= 1) text += c;
    if (depth == 1) finish();
    return true;
  }
};

std::string bigText(const vmtypes::OptBig& b) { return b ? b->get_str() : "null"; }

// Standard base64 with padding, as byte strings are written in JSON.
std::string paddedBase64(const std::vector<uint8_t>& b) {
  std::string s = types::EncodeBase64(b);
  while (s.size() % 4 != 0) s += '=';
  return s;
}

}  // namespace

std::optional<std::string> recordFile::firstRead() {
  if (loaded_) return std::nullopt;
  loaded_ = true;
  return readRecordFile(Path());
}

void NonceRecord::load() {
  const std::optional<std::string> text = firstRead();
  if (!text) return;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_number_unsigned()) nonces_[it.key()] = it.value().get<uint64_t>();
}

std::optional<uint64_t> NonceRecord::Get(const types::Address& sender) {
  std::lock_guard lk(mu_);
  load();
  auto it = nonces_.find(senderKey(sender));
  if (it == nonces_.end()) return std::nullopt;
  return it->second;
}

Error NonceRecord::Set(const types::Address& sender, uint64_t nonce) {
  std::lock_guard lk(mu_);
  load();
  nonces_[senderKey(sender)] = nonce;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : nonces_) j[k] = v;
  return WriteFileReplacing(Path(), j.dump());
}

NonceRecord& ProcessNonceRecord() {
  static NonceRecord r;
  return r;
}

void SendRecord::load() {
  const std::optional<std::string> text = firstRead();
  if (!text) return;
  memberTexts m;
  if (nlohmann::json::sax_parse(*text, &m) && m.ok && m.depth == 0) entries_ = std::move(m.out);
}

std::optional<std::string> SendRecord::Get(const std::string& hashHex) {
  std::lock_guard lk(mu_);
  load();
  auto it = entries_.find(hashHex);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Error SendRecord::Add(const std::string& hashHex, const vmtypes::EthLegacyTx& tx) {
  std::lock_guard lk(mu_);
  load();
  const std::string to = tx.To ? nlohmann::json(tx.To->MarshalText()).dump() : "null";
  entries_[hashHex] = util::strfmt::Sprintf(
      R"({"Nonce":%d,"GasPrice":%s,"Gas":%d,"To":%s,"Value":%s,"Data":"%s","V":%s,"R":%s,"S":%s})", tx.Nonce,
      bigText(tx.GasPrice), tx.Gas, to, bigText(tx.Value), paddedBase64(tx.Data), bigText(tx.V),
      bigText(tx.R), bigText(tx.S));
  std::string text = "{";
  for (const auto& [k, v] : entries_) {
    if (text.size() > 1) text += ",";
    text += nlohmann::json(k).dump() + ":" + v;
  }
  return WriteFileReplacing(Path(), text + "}");
}

SendRecord& ProcessSendRecord() {
  static SendRecord r;
  return r;
}

namespace {
std::function<void()> g_fileStepHook;

void fileStep() {
  if (g_fileStepHook) g_fileStepHook();
}

}  // namespace

void SetFileStepHook(std::function<void()> hook) { g_fileStepHook = std::move(hook); }

Error WriteFileReplacing(const std::string& path, const std::string& text) {
  return util::osfile::ReplaceFile(path, text, 0644, fileStep);
}

}  // namespace qc::vmengine::evmengine::evxrpc

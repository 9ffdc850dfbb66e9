#include "vmengine/evmengine/evxrpc/records.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {
// A record file larger than this is not read (it holds one line per sender).
constexpr std::streamoff kMaxRecordBytes = 64 << 20;

std::string senderKey(const types::Address& a) { return evm::common::hexutil::Encode(a); }
}  // namespace

std::string NonceRecord::Path() const { return folder_.empty() ? kNonceRecordFile : folder_ + "/" + kNonceRecordFile; }

void NonceRecord::load() {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream f(Path(), std::ios::binary | std::ios::ate);
  if (!f) return;
  const std::streamoff size = f.tellg();
  if (size <= 0 || size > kMaxRecordBytes) return;
  f.seekg(0);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto j = nlohmann::json::parse(text, nullptr, false);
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

Error WriteFileReplacing(const std::string& path, const std::string& text) {
  const std::string tmp = util::strfmt::Sprintf("%s.%d.tmp", path, static_cast<int64_t>(::getpid()));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return Error::Text(util::strfmt::Sprintf("cannot write %s", tmp));
    f << text;
    f.flush();
    if (!f) {
      f.close();
      std::remove(tmp.c_str());
      return Error::Text(util::strfmt::Sprintf("cannot write %s", tmp));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return Error::Text(util::strfmt::Sprintf("cannot replace %s", path));
  }
  return {};
}

}  // namespace qc::vmengine::evmengine::evxrpc

#include "nodeext/immigratenode/importtx.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ledger/ledger.h"
#include "node/node.h"
#include "nodeext/immigratenode/importfile.h"
#include "types/tx/tx.h"
#include "types/tx/txkinds.h"

namespace qc::nodeext::immigratenode {

namespace {

using PlainJson = nlohmann::json;

std::once_flag g_curlGlobal;

struct DownloadSink {
  types::Bytes body;
  size_t maxBytes = 0;
  bool tooLarge = false;
};

size_t downloadWrite(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t n = size * count;
  if (n > sink->maxBytes - sink->body.size()) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

// The dump counter and the file written under its number form one step.
std::mutex saveDebugMtx;
uint64_t saveDebugTxCount = 0;

// The counter in at least two digits.
std::string dumpNumber(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(n));
  return buf;
}

std::string upperHex4(const types::Address& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", a[0], a[1], a[2], a[3]);
  return buf;
}

// The proof's JSON form: {"HeightProof": [digests], "LinkProof": proof}.
PlainJson proofJson(const types::HSMT::JumpLinkProof& p) {
  PlainJson heights = PlainJson::array();
  for (const types::Digest& d : p.HeightProof) heights.push_back(PlainJson::parse(d.MarshalJSON(), nullptr, false));
  PlainJson o = PlainJson::object();
  o["HeightProof"] = std::move(heights);
  o["LinkProof"] = PlainJson::parse(p.LinkProof.MarshalJSON(), nullptr, false);
  return o;
}

// The start-up step, only with the dumps on.
[[maybe_unused]] const bool g_debugTxFolderReady = USE_DEBUG_TX_LOG && !resetDebugTxFolder();

}  // namespace

Result<types::Bytes> httpGetTx(const std::string& url, const HttpGetLimits& limits) {
  std::call_once(g_curlGlobal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return Error::Text("http client could not be made");
  DownloadSink sink;
  sink.maxBytes = limits.maxBytes;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, downloadWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error::Text("answer larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (rc != CURLE_OK) return Error::Text(std::string("http get: ") + curl_easy_strerror(rc));
  if (status < 200 || status > 299) return Error::Text("http status " + std::to_string(status));
  return std::move(sink.body);
}

Result<std::vector<types::TxPtr>> marshalTxFromExplorer(types::ByteView body) {
  const PlainJson j = PlainJson::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return Error::Text("json unmarshal error");
  // A JSON null reads as an empty object.
  const auto data = j.is_object() ? j.find("data") : j.end();
  if (!j.is_object() || data == j.end()) return Error::Text("data is nil");
  if (!data->is_object()) return Error::Text("data is not map");
  const auto content = data->find("content");
  if (content == data->end()) return Error::Text("content is nil");
  if (!content->is_array()) return Error::Text("content is not array");
  std::vector<types::TxPtr> txs;
  for (const PlainJson& e : *content) {
    if (!e.is_object()) continue;
    const auto bin = e.find("txbin");
    if (bin == e.end() || !bin->is_string()) continue;
    std::pair<types::TxPtr, Error> read = types::UnmarshalBase64ToTx(bin->get_ref<const std::string&>());
    if (read.second || !read.first) continue;
    txs.push_back(std::move(read.first));
  }
  std::stable_sort(txs.begin(), txs.end(),
                   [](const types::TxPtr& a, const types::TxPtr& b) { return a->Height < b->Height; });
  return txs;
}

Result<types::TxPtr> parseTx(std::string_view json) {
  const PlainJson j = PlainJson::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return Error::Text("invalid transaction JSON");
  // A JSON null reads as an empty object.
  const auto type = j.is_object() ? j.find("Type") : j.end();
  if (!j.is_object() || type == j.end()) return Error::Text("type not found");
  if (!type->is_string()) return Error::Text("transaction Type is not a text");
  const std::string& name = type->get_ref<const std::string&>();
  types::TxType kind = 0;
  if (types::TxTypeUnmarshalJSON(name, kind) || types::TxTypeString(kind) != name) {
    return Error::Text("unknown Tx type");
  }
  types::TxBase base;
  base.Type = kind;
  if (!types::CreateTxData(base)) return Error::Text("unknown Tx type");
  std::pair<types::TxPtr, Error> tx = types::UnmarshalJsonToTx(json);
  if (tx.second) return tx.second;
  if (!tx.first) return Error::Text("unknown Tx type");
  return tx.first;
}

Error signTx(types::TxData& tx, const types::FlexSecretKey* key) {
  if (!key) return Error::Text("no key");
  types::FlexSignature* field = tx.GetSignature();
  if (!field) return Error::Text("Tx not signed");
  Result<types::Digest> hash = types::calculateTxHash(tx, false);
  if (!hash.ok()) return hash.error();
  Result<types::FlexSignature> sig = key->Sign(types::ByteView(hash->data(), hash->size()));
  if (!sig.ok()) return sig.error();
  *field = std::move(*sig);
  tx.ClearHashCache();
  return {};
}

Result<types::keystore::AccountInfo> loadNormalKeystoreFromJson(std::string_view raw, std::string_view password) {
  const PlainJson j = PlainJson::parse(raw.begin(), raw.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Text("invalid key file JSON");
  const auto v = j.find("Version");
  if (v == j.end() || !v->is_number_integer() || v->get<long long>() != types::keystore::KeystoreVersion) {
    return Error::Text("keystore version mismatch");
  }
  return types::keystore::DecryptNormalKeystore(password, raw);
}

Result<KeyBindText> loadKeyBind(std::string_view raw) {
  const PlainJson j = PlainJson::parse(raw.begin(), raw.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Text("invalid key bind JSON");
  KeyBindText k;
  for (auto [key, field] : {std::pair{"Mpublickey", &k.Mpublickey}, std::pair{"KeySign", &k.KeySign}}) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error::Text(std::string("key bind without ") + key);
    if (!it->is_string()) return Error::Text(std::string("key bind ") + key + " is not a text");
    *field = it->get<std::string>();
    if (field->empty()) return Error::Text(std::string("key bind without ") + key);
  }
  return k;
}

std::pair<std::optional<types::HSMT::JumpLinkProof>, Error> sendRawTransaction2(node::Node& n, const types::TxPtr& tx,
                                                                              const types::Address& owner) {
  if (!tx) return {std::nullopt, Error::Text("no transaction")};
  std::shared_ptr<ledger::Ledger> ledger = n.DebugGetLocalLedger();
  if (!ledger) return {std::nullopt, Error::Text("no local ledger")};
  Result<std::optional<types::HSMT::JumpLinkProof>> proof = ledger->GetJumpLinkProof(owner, *tx);
  if (!proof.ok()) return {std::nullopt, proof.error()};
  const types::HSMT::JumpLinkProof* p = proof->has_value() ? &**proof : nullptr;
  Error err = n.TestProposeTx(owner, tx, p);
  return {std::move(*proof), std::move(err)};
}

Error saveDebugTx(const std::string& name, const types::Address& owner, const types::TxData& tx,
                  const types::HSMT::JumpLinkProof* proof, const Error& proposeErr) {
  std::lock_guard lk(saveDebugMtx);
  Result<std::string> txJson = types::MarshalTxJSON(tx);
  if (!txJson.ok()) return txJson.error();
  PlainJson log = PlainJson::object();
  log["Tx"] = PlainJson::parse(*txJson, nullptr, false);
  log["Proof"] = proof ? proofJson(*proof) : PlainJson(nullptr);
  log["Error"] = proposeErr ? proposeErr.text() : std::string();
  std::string text;
  try {
    text = log.dump();
  } catch (const std::exception& e) {
    return Error::Text(std::string("debug dump JSON: ") + e.what());
  }
  const std::string file = std::string(DEBUG_TX_FOLDER) + "/" + dumpNumber(saveDebugTxCount) + "_" + name + "_" +
                           (proposeErr ? "Err" : "Ok") + "_[" + upperHex4(owner) + "]_" + std::to_string(tx.Height) +
                           ".log";
  if (Error err = writeFileWith(file, textBytes(text), O_TRUNC)) return err;
  ++saveDebugTxCount;
  return {};
}

Error saveData(const std::string& name, types::ByteView data) {
  std::lock_guard lk(saveDebugMtx);
  const std::string file = std::string(DEBUG_TX_FOLDER) + "/" + dumpNumber(saveDebugTxCount) + "_" + name + ".log";
  if (Error err = writeFileWith(file, data, O_TRUNC)) return err;
  ++saveDebugTxCount;
  return {};
}

Error resetDebugTxFolder() {
  std::lock_guard lk(saveDebugMtx);
  saveDebugTxCount = 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(DEBUG_TX_FOLDER, ec);
  if (ec) return Error::Text("remove " + std::string(DEBUG_TX_FOLDER) + ": " + ec.message());
  fs::create_directory(DEBUG_TX_FOLDER, ec);
  if (ec) return Error::Text("create " + std::string(DEBUG_TX_FOLDER) + ": " + ec.message());
  fs::permissions(DEBUG_TX_FOLDER, fs::perms(0755), ec);
  if (ec) return Error::Text("chmod " + std::string(DEBUG_TX_FOLDER) + ": " + ec.message());
  return {};
}

uint64_t debugTxCount() {
  std::lock_guard lk(saveDebugMtx);
  return saveDebugTxCount;
}

}  // namespace qc::nodeext::immigratenode

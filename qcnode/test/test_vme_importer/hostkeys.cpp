#include "test/test_vme_importer/hostkeys.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/osfile/osfile.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::test::test_vme_importer {
namespace {

using types::keystore::AccountInfo;
using util::strfmt::Sprintf;

std::mutex passwordMu;
std::string hostKeyPassword = DefaultHostKeyFilePassword;

types::ByteView passwordBytes(const std::string& pw) {
  return types::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size());
}

std::string keyFilePath(const std::string& homeDirectory) { return homeDirectory + "/" + keyStoreFile; }

}  // namespace

void SetHostKeyFilePassword(std::string password) {
  std::lock_guard<std::mutex> lk(passwordMu);
  hostKeyPassword = std::move(password);
}

std::string HostKeyFilePassword() {
  std::lock_guard<std::mutex> lk(passwordMu);
  return hostKeyPassword;
}

Result<AccountInfo> loadNormalKeystoreFromFile(const std::string& path) {
  Result<std::string> text = util::osfile::ReadWholeFile(path);
  if (!text.ok()) return text.error();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Text("invalid key file JSON");
  std::string algName;
  if (auto it = j.find("NKeyAlgorithm"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::Text("invalid key file JSON");
    algName = it->get<std::string>();
  }
  Result<AccountInfo> info = types::keystore::DecryptNormalKeystore(HostKeyFilePassword(), *text);
  if (!info.ok()) return info.error();
  Result<std::string> name = types::GetKeyAlgorithmName(info->Nsk.alg);
  if ((name.ok() ? *name : std::string()) != algName) {
    info->Nsk.Wipe();
    return Error::Text("wrong KeyAlgorithm");
  }
  return info;
}

Result<std::vector<AccountInfo>> ReadNodeHostKeyStore(const std::string& listPath) {
  Result<std::string> text = util::osfile::ReadWholeFile(listPath);
  if (!text.ok()) return text.error();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Error::Text("invalid host key list JSON in " + listPath);
  if (!j.is_array()) return Error::Text("the host key list " + listPath + " is not an array of texts");
  for (const nlohmann::json& e : j)
    if (!e.is_string()) return Error::Text("the host key list " + listPath + " is not an array of texts");
  const std::string wd = util::osfile::GetWd();
  std::vector<AccountInfo> out;
  for (const nlohmann::json& e : j) {
    Result<AccountInfo> a = loadNormalKeystoreFromFile(wd + "/" + e.get<std::string>());
    if (a.ok()) out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<AccountInfo>> ReadKeyStoreFilesFromParentDirectory(const std::string& homeDirectory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  (void)fs::status(homeDirectory, ec);
  if (ec || !fs::exists(homeDirectory, ec)) return Error::Text("stat " + homeDirectory + ": no such folder");
  // The folder's own name, also when it is given as "." or with a trailing "/".
  const fs::path canonical = fs::weakly_canonical(fs::absolute(homeDirectory, ec), ec);
  if (ec) return Error::Text("stat " + homeDirectory + ": " + ec.message());
  const std::string own = canonical.filename().string();
  const std::string parent = homeDirectory + "/../";
  fs::directory_iterator it(parent, ec);
  if (ec) return Error::Text("open " + parent + ": " + ec.message());
  std::vector<std::string> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error::Text("read " + parent + ": " + ec.message());
    std::error_code sec;
    const std::string name = it->path().filename().string();
    if (name == own || !it->is_directory(sec) || sec) continue;
    folders.push_back(name);
  }
  if (ec) return Error::Text("read " + parent + ": " + ec.message());
  std::vector<AccountInfo> out;
  for (const std::string& name : folders) {
    Result<AccountInfo> a = loadNormalKeystoreFromFile(keyFilePath(parent + name));
    if (a.ok()) out.push_back(std::move(*a));
  }
  return out;
}

Error SaveHostKeystore(const std::string& homeDirectory, const types::Address& addr, const types::FlexSecretKey& nsk,
                       const types::FlexPublicKey& npk, const types::FlexPublicKey* mpk,
                       const types::FlexSignature* keySign) {
  const std::string pw = HostKeyFilePassword();
  Result<std::string> rec = types::keystore::CreateNormalKeystore(addr, passwordBytes(pw), &nsk, &npk, mpk, keySign);
  if (!rec.ok()) return rec.error();
  return util::osfile::ReplaceFile(keyFilePath(homeDirectory), *rec, 0600);
}

Result<AccountInfo> LoadNormalKeystore(const std::string& homeDirectory) {
  Result<std::string> text = util::osfile::ReadWholeFile(keyFilePath(homeDirectory));
  if (!text.ok()) return text.error();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Text("invalid key file JSON");
  auto v = j.find("Version");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != types::keystore::KeystoreVersion)
    return Error::Text("keystore version mismatch");
  return types::keystore::DecryptNormalKeystore(HostKeyFilePassword(), *text);
}

int distributeReliableNodeToken(const TokenTransferFn& transfer, const types::Address& sender,
                                const types::FlexSecretKey& sk, const std::vector<AccountInfo>& accounts,
                                const ContractLogFn& log) {
  auto line = [&log](const std::string& s) {
    if (log) log(s);
  };
  std::optional<types::TokenID> token = types::GetTokenIDForAddress(sender);
  int sent = 0;
  for (const AccountInfo& a : accounts) {
    if (a.Addr == sender) continue;
    const types::ByteView to(a.Addr.data(), a.Addr.size());
    Error err;
    if (!token) {
      err = Error::Text("the sender has no token of its own");
    } else if (!transfer) {
      err = Error::Text("no token transfer");
    } else {
      std::vector<types::TokenValuePair> tokens(1);
      tokens[0].TokenID = *token;
      tokens[0].TokenValue = types::CurrencyFromI64(1000);
      err = transfer(sender, sk, a.Addr, types::CurrencyFromI64(0), tokens, false);
    }
    if (err) {
      line(Sprintf("Sent Reliable Token Error [%.4X] : %s", to, err.text()));
    } else {
      line(Sprintf("Sent Reliable Token : %.4X", to));
      ++sent;
    }
  }
  return sent;
}

}  // namespace qc::test::test_vme_importer

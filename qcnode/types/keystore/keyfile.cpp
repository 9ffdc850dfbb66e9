/*
 * Writes and opens password-protected key files, keeps program-made secrets, reads password files
 * and makes the keys of a new account. Sealing and opening are left to keystore.h; the code here
 * adds the size limit, the file mode and the replace rule. A new account flows from NewAccountKeys
 * into WriteKeyFile and comes back through ReadKeyFile without its master secret key, which is not
 * passed to the record.
 */
#include "types/keystore/keyfile.h"

#include <sys/stat.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "types/keys/validationkey.h"
#include "util/osfile/wholefile.h"

namespace qc::types::keystore {

namespace {

// 1048576 bytes. A file of exactly this size is still read, since the limit refuses only larger
// ones.
constexpr std::uintmax_t kfMaxFileBytes = 1u << 20;
constexpr size_t kfSecretBytes = 32;

// Upper-case digits do not count, so a secret typed in that form is taken as no secret.
bool kfIsHexSecret(std::string_view s) {
  if (s.size() != 2 * kfSecretBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> kfReadSmall(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // When the size cannot be had, `size` holds the largest value of its type. The test of `ec`
  // keeps that from being reported as a large file and lets the read give the real error.
  if (!ec && size > kfMaxFileBytes) return Error::Text("read " + path + ": file larger than 1 MiB");
  return util::osfile::ReadWholeFile(path);
}

}  // namespace

Error WriteKeyFile(const std::string& path, const AccountInfo& account, std::string_view password, bool mayReplace) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link whose target is missing also counts
  // as existing.
  if (!mayReplace && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return Error::Text(path + " exists");
  }
  // The bind is stored as a pair or not at all: without an algorithm or a signature both pointers
  // are null and the record gets two empty texts.
  const bool bound = account.KeyBind.Mpkey.alg != 0 && !account.KeyBind.Sign.v.empty();
  Result<std::string> rec = CreateNormalKeystore(
      account.Addr, ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size()), &account.Nsk,
      &account.Npk, bound ? &account.KeyBind.Mpkey : nullptr, bound ? &account.KeyBind.Sign : nullptr);
  if (!rec.ok()) return rec.error();
  return util::osfile::ReplaceFile(path, *rec, 0600);
}

Result<AccountInfo> ReadKeyFile(const std::string& path, std::string_view password) {
  Result<std::string> text = kfReadSmall(path);
  if (!text.ok()) return text.error();
  return DecryptNormalKeystore(password, *text);
}

Result<std::string> ReadOrMakeKeyFileSecret(const std::string& path, bool* remade) {
  if (remade) *remade = false;
  Result<std::string> have = kfReadSmall(path);
  if (have.ok()) {
    std::string s = *have;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (kfIsHexSecret(s)) {
      struct stat st {};
      // 077 selects the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0 and
      // is not touched.
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(path.c_str(), 0600);
      return s;
    }
  }
  // True when a file was read but held no secret; a missing file gives false, as nothing was lost.
  if (remade) *remade = have.ok();
  uint8_t raw[kfSecretBytes];
  if (Error e = crypto::rand::ReadFull(crypto::rand::Reader(), raw)) return e;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : raw) {
    // High half first: 0xa7 becomes "a7".
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  std::memset(raw, 0, sizeof(raw));
  if (Error e = util::osfile::ReplaceFile(path, s + "\n", 0600)) return e;
  return s;
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  Result<std::string> text = kfReadSmall(path);
  if (!text.ok()) return text.error();
  // Without a newline, find gives npos and substr takes the whole text. "pw\r\nnext" gives "pw\r",
  // and the next step drops the carriage return.
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::fill(text->begin(), text->end(), '\0');
  if (line.empty()) return Error::Text(path + " holds no password");
  return line;
}

Result<AccountInfo> NewAccountKeys(crypto::rand::IReader* rnd, AgeTimeUnitNum hour) {
  Result<FlexKeyPair> node = GenerateKey(rnd);
  if (!node.ok()) return node.error();
  Result<FlexKeyPair> master = GenerateMasterKey(rnd);
  if (!master.ok()) {
    // From here on each failure wipes the secret keys made so far before it returns.
    node->sk.Wipe();
    return master.error();
  }
  Result<FlexSignature> keySign = SignByMasterKey(&master->sk, node->pk.ToBytes());
  if (!keySign.ok()) {
    node->sk.Wipe();
    master->sk.Wipe();
    return keySign.error();
  }
  AccountInfo out;
  out.Addr = NewAddress(&master->pk).GetKeyAddress().GetAddress(hour, AccountClass_User);
  // Only the secret half is moved out, so `master->pk` can still be copied twice below.
  out.Msk = std::move(master->sk);
  out.Mpk = master->pk;
  out.Nsk = std::move(node->sk);
  out.Npk = node->pk;
  out.KeyBind.Mpkey = master->pk;
  out.KeyBind.Sign = std::move(*keySign);
  return out;
}

}  // namespace qc::types::keystore

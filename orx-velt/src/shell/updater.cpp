/*
 * Turns an endpoint's JSON answer into a Release, compares its version with the current one, and
 * installs a package once its signature verifies. parse_release fills in the url and signature
 * that check_for_update returns and that download_and_install needs; nothing is kept between the
 * two calls. Record and package are each read whole into memory under a size cap, and
 * verify_minisign sees the complete package before the target is written.
 */
#include "shell/updater.h"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "platform/fsutil.h"
#include "platform/http.h"

namespace velt::shell {

namespace {

constexpr size_t kMaxRecord = 1 << 20;
constexpr uint64_t kMaxPackage = 1ull << 31;
const char* const kNoRelease = "Could not fetch a valid release JSON from the remote";

Res<std::string> b64(const std::string& text) {
  // Decoding shrinks its input, so text.size() bytes are enough: "QUI=" has 4 characters and
  // yields 2 bytes. With no end pointer passed, the call fails unless the whole text was consumed.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("invalid base64");
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  // The <= lets a final newline produce one more, empty line: "a\nb\n" gives "a", "b" and "".
  // Callers therefore test for a minimum count, not an exact one.
  while (p <= s.size()) {
    size_t e = s.find('\n', p);
    std::string l = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

}  // namespace

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Res<Release> parse_release(std::string_view body, const std::string& key) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the release record is not a JSON object");
  Release r;
  r.raw_json = std::string(body);
  auto text = [&](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto v = text(j, "version");
  if (!v) return fail("the release record has no version");
  r.version = *v;
  // "v1.2.0" becomes "1.2.0"; a lone "v" is kept, so the version is not emptied here.
  if (r.version.size() > 1 && r.version[0] == 'v') r.version.erase(0, 1);
  r.notes = text(j, "notes").value_or("");
  r.pub_date = text(j, "pub_date").value_or("");
  const nlohmann::json* src = &j;
  // Once platforms is present, url and signature come from the key's entry, with no fall-back to
  // the top level. Version, notes and date are read from the top level in both cases.
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return fail("the release record's platforms is not an object");
    auto it = p->find(key);
    if (it == p->end() || !it->is_object())
      return fail("the platform `" + key + "` was not found on the response `platforms` object");
    src = &*it;
  }
  auto url = text(*src, "url"), sig = text(*src, "signature");
  if (!url || !sig) return fail("the release record has no url or no signature");
  r.url = *url;
  r.signature = *sig;
  return r;
}

Res<std::optional<Release>> check_for_update(const std::string& endpoint, const std::string& current,
                                             const std::string& key,
                                             const std::function<void(const std::string&)>& log) {
  platform::HttpOptions opts;
  opts.connect_timeout_s = 20;
  opts.stall_timeout_s = 30;
  auto s = platform::HttpStream::get(endpoint, {{"accept", "application/json"}}, opts);
  if (!s) {
    log(s.error());
    return fail(kNoRelease);
  }
  int status = (*s)->status();
  // 204 also lies in the 2xx range, so it has to be caught before the body is read: an empty body
  // would fail to parse.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299) {
    log("update endpoint did not respond with a successful status code");
    return fail(kNoRelease);
  }
  std::string body;
  for (;;) {
    auto c = (*s)->next_chunk();
    if (!c) {
      log(c.error());
      return fail(kNoRelease);
    }
    if (c->empty()) break;
    if (body.size() + c->size() > kMaxRecord) {
      log("the release record is too large");
      return fail(kNoRelease);
    }
    body.append(c->data(), c->size());
  }
  auto r = parse_release(body, key);
  if (!r) {
    log(r.error());
    // Matches the wording in parse_release by prefix; changing that text alone would turn this
    // error into the general one.
    if (r.error().rfind("the platform `", 0) == 0) return std::move(r).take_fail();
    return fail(kNoRelease);
  }
  auto cur = app::parse_semver(current);
  auto rem = app::parse_semver(r->version);
  if (!cur || !rem) {
    log("the release version " + r->version + " is not a semantic version");
    return fail(kNoRelease);
  }
  // An equal or older version gives an empty optional, which is a success and distinct from a
  // failed check.
  if (app::compare_semver(*rem, *cur) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*r));
}

Status verify_minisign(const std::string& pubkey_b64, const std::string& signature_b64, std::string_view data) {
  if (sodium_init() < 0) return fail("signature check unavailable");
  auto pk_text = b64(pubkey_b64);
  if (!pk_text) return fail("the update public key is invalid");
  auto pk_lines = lines_of(*pk_text);
  if (pk_lines.size() < 2) return fail("the update public key is invalid");
  auto pk = b64(pk_lines[1]);
  // The 42 bytes are a 2-byte algorithm, an 8-byte key id and the 32-byte Ed25519 key, which is
  // why the key starts at offset 10.
  if (!pk || pk->size() != 42 || pk->compare(0, 2, "Ed") != 0) return fail("the update public key is invalid");

  auto sig_text = b64(signature_b64);
  if (!sig_text) return fail("the update signature is invalid");
  auto sl = lines_of(*sig_text);
  if (sl.size() < 4 || sl[2].rfind("trusted comment: ", 0) != 0) return fail("the update signature is invalid");
  auto sig = b64(sl[1]);
  auto global = b64(sl[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("the update signature is invalid");
  std::string alg = sig->substr(0, 2);
  // Comparing the 8-byte key ids only gives a clearer message for a wrong key; the proof is the
  // signature check that follows.
  if (sig->compare(2, 8, *pk, 2, 8) != 0) return fail("the update signature was made with another key");
  const auto* key = reinterpret_cast<const unsigned char*>(pk->data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself, so the algorithm
  // decides which bytes are verified.
  if (alg == "ED") {
    unsigned char h[64];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(s, h, sizeof h, key);
  } else if (alg == "Ed") {
    rc = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
  } else {
    return fail("the update signature is invalid");
  }
  if (rc != 0) return fail("the update package's signature does not verify");
  std::string comment = sl[2].substr(17);
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // 17-character prefix, which ties the comment to this signature.
  std::string signed_comment = sig->substr(10, 64) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key) != 0)
    return fail("the update signature's trusted comment does not verify");
  return Status::Ok();
}

Status download_and_install(const Release& r, const std::string& pubkey_b64, const std::string& target,
                            const std::function<void(std::optional<uint64_t>)>& started,
                            const std::function<void(size_t)>& progress) {
  if (pubkey_b64.empty()) return fail("no update public key is configured");
  platform::HttpOptions opts;
  auto s = platform::HttpStream::get(r.url, {}, opts);
  if (!s) return std::move(s).take_fail();
  if ((*s)->status() < 200 || (*s)->status() > 299)
    return fail("Download request failed with status: " + std::to_string((*s)->status()));
  std::optional<uint64_t> len;
  if (auto h = (*s)->header("content-length")) {
    try {
      // stoull throws on text without a leading number or out of range, and len then stays unset.
      // It is only reported to started; the size cap counts the bytes received.
      len = std::stoull(*h);
    } catch (...) {
    }
  }
  started(len);
  std::string body;
  for (;;) {
    auto c = (*s)->next_chunk();
    if (!c) return std::move(c).take_fail();
    if (c->empty()) break;
    if (body.size() + c->size() > kMaxPackage) return fail("the update package is too large");
    body.append(c->data(), c->size());
    progress(c->size());
  }
  // Needs the complete body, so started and progress have already reported bytes that were not yet
  // verified. On failure the target is left untouched.
  if (auto st = verify_minisign(pubkey_b64, r.signature, body); !st) return st;
  if (auto st = platform::write_file_atomic(target, body, 0755); !st) return st;
  return Status::Ok();
}

}  // namespace velt::shell

/*
 * Exercises the shell's services against real files, temporary folders and loopback HTTP servers
 * instead of mocks. The log and deep-link tests read back the files that were written, and the
 * single-instance test plays both starts within one process. The updater tests sign their own
 * packages with Signer, then go through signature, release record, endpoint check and
 * installation. The HTTP test walks a request through its stages, including redirects, and the
 * last test pins down which URLs count as the embedded origin.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/fsutil.h"
#include "shell/deep_link.h"
#include "shell/http_fetch.h"
#include "shell/log.h"
#include "shell/single_instance.h"
#include "shell/updater.h"
#include "shell/window.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::shell {
namespace {

namespace fs = std::filesystem;

// Standard output is switched off here, and the sink runs inside write, so its vector can be
// examined right after each call.
TEST(Log, OutputsLevelAndSizeLimit) {
  testsupport::TempDir tmp;
  Log log(tmp.path() / "logs", "ormix-launcher", false);
  std::vector<std::string> sink;
  log.set_webview_sink([&](int, const std::string& line) { sink.push_back(line); });
  log.write(LogLevel::Debug, "orx_velt_lib", "dropped");
  log.write(LogLevel::Info, "orx_velt_lib", "kept");
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_NE(sink[0].find("[orx_velt_lib][INFO] kept"), std::string::npos);
  auto app = platform::read_file(log.app_file()), orx = platform::read_file(log.orx_file());
  ASSERT_TRUE(app.ok() && orx.ok());
  EXPECT_EQ(*app, *orx);
  EXPECT_EQ(app->find("dropped"), std::string::npos);
  EXPECT_EQ(log.orx_file().filename(), "orx.log");

  // Past 40,000 bytes the file starts afresh, without a back-up.
  std::string big(1000, 'x');
  // A record here is 1,044 bytes: 22 for the stamp, 21 for target and level, 1,000 of text and the
  // newline. After the 48 bytes of "kept", the 39th brings the file to 40,764. The bound of 100
  // only stops the loop if the file never grows past the limit.
  for (int i = 0; i < 100 && fs::file_size(log.app_file()) <= Log::kMaxFileBytes; ++i)
    log.write(LogLevel::Warn, "orx_velt_lib", big);
  EXPECT_GT(fs::file_size(log.app_file()), Log::kMaxFileBytes);
  // The limit may be passed by one record at most, hence the margin of 1,100, a little above one
  // record's size.
  EXPECT_LT(fs::file_size(log.app_file()), Log::kMaxFileBytes + 1100);
  log.write(LogLevel::Info, "orx_velt_lib", "fresh");
  auto after = platform::read_file(log.app_file());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->find("kept"), std::string::npos);
  EXPECT_NE(after->find("fresh"), std::string::npos);
  EXPECT_LT(after->size(), 200u);
  size_t files = 0;
  // Adds one for each regular file; a total of two shows that starting afresh left no extra file
  // behind.
  for (const auto& e : fs::directory_iterator(tmp.path() / "logs")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// `first` is told that it is the first start, and `second` that it is not, while its arguments and
// folder reach the callback of `first`. What the callback uses is declared before `first` and so
// is destroyed after it.
TEST(SingleInstance, SecondStartHandsItsArgumentsOver) {
  testsupport::TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandOver> got;
  SingleInstance first(tmp.path(), "com.example.app");
  auto a = first.acquire(HandOver{{}, "/"}, [&](const HandOver& h) {
    // The hand-over may arrive on another thread, so `got` is touched only under `mu`.
    std::lock_guard lk(mu);
    got.push_back(h);
    cv.notify_all();
  });
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(*a);
  {
    SingleInstance second(tmp.path(), "com.example.app");
    auto b = second.acquire(HandOver{{"ormix://oauth-callback?x=1", "--flag"}, "/tmp"}, nullptr);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_FALSE(*b);
  }
  std::unique_lock lk(mu);
  // The predicate covers a hand-over that arrived before the wait began, and the time limit turns
  // a lost one into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"ormix://oauth-callback?x=1", "--flag"}));
  EXPECT_EQ(got[0].cwd, "/tmp");
}

// Wrong top-level types and non-string arguments are refused. The round trip shows that an
// argument with a space, "b c", stays one argument.
TEST(SingleInstance, MalformedHandOversAreRefused) {
  EXPECT_FALSE(decode_hand_over("[]").ok());
  EXPECT_FALSE(decode_hand_over("{\"args\":[1]}").ok());
  auto h = decode_hand_over(encode_hand_over(HandOver{{"a", "b c"}, "/x"}));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->args, (std::vector<std::string>{"a", "b c"}));
}

// The bare word "ormix" has no colon and is no link, while "ORMIX:foo" matches and keeps its
// spelling.
TEST(DeepLink, UrlsOfTheSchemesAmongTheArguments) {
  EXPECT_EQ(deep_link_urls({"--x", "ormix://oauth-callback?a=1", "https://x", "ORMIX:foo", "ormix"}, {"ormix"}),
            (std::vector<std::string>{"ormix://oauth-callback?a=1", "ORMIX:foo"}));
  CurrentLinks cur;
  // Before the first set there is no value at all, which callers can tell from an empty list.
  EXPECT_FALSE(cur.get());
  cur.set({"ormix://a"});
  EXPECT_EQ(cur.get(), std::vector<std::string>{"ormix://a"});
}

TEST(DeepLink, DesktopEntryAndDefaultHandler) {
  testsupport::TempDir tmp;
  DesktopEntryPlaces p{tmp.path() / "data", tmp.path() / "config"};
  // Only the configuration folder is made here, to hold the prepared list. The data folder is left
  // out on purpose of the check: register_schemes has to create it.
  fs::create_directories(p.config_home);
  {
    std::ofstream f(p.config_home / "mimeapps.list");
    f << "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\nx-scheme-handler/ormix=old.desktop\n"
         "text/html=browser.desktop\n";
  }
  ASSERT_TRUE(register_schemes({"ormix"}, "/opt/my app/orx-velt", "com.ormix.launcher", "Ormix Launcher", p).ok());
  auto entry = platform::read_file(p.data_home / "applications" / "com.ormix.launcher.desktop");
  ASSERT_TRUE(entry.ok());
  // The program path contains a space, so it must be quoted in Exec, with %u left outside the
  // quotes.
  EXPECT_NE(entry->find("Exec=\"/opt/my app/orx-velt\" %u\n"), std::string::npos);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/ormix;\n"), std::string::npos);
  auto list = platform::read_file(p.config_home / "mimeapps.list");
  ASSERT_TRUE(list.ok());
  EXPECT_NE(list->find("x-scheme-handler/ormix=com.ormix.launcher.desktop\n"), std::string::npos);
  // The earlier handler of the same scheme must be replaced, not joined by a second line, while
  // the defaults and associations of other types stay.
  EXPECT_EQ(list->find("old.desktop"), std::string::npos);
  EXPECT_NE(list->find("text/html=browser.desktop"), std::string::npos);
  EXPECT_NE(list->find("text/plain=editor.desktop;"), std::string::npos);
  EXPECT_EQ(mimeapps_with_defaults("", {{"a", "b"}}), "[Default Applications]\na=b\n");
  // A list without the group gains it at its end, with the defaults inside it.
  EXPECT_EQ(mimeapps_with_defaults("[Added Associations]\ntext/plain=editor.desktop;\n", {{"a", "b"}}),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\na=b\n");
}

// A minisign key pair and signatures made here, in the key and signature
// file forms the updater reads.
struct Signer {
  unsigned char pk[32], sk[64];
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Signer() {
    // sodium_init returns 0 the first time and 1 when the library is already set up, so each
    // further Signer passes as well.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }
  static std::string b64(const std::string& s) {
    // The length reported by libsodium includes the closing zero byte: 3 input bytes give 5, of
    // which 4 are text. The resize below cuts the rest off.
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  // The raw key is 42 bytes: the two letters "Ed", the 8-byte id and the 32-byte public key. It is
  // encoded once as a line of the key file, and then the whole file text is encoded again.
  std::string pubkey() const {
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) + std::string(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: minisign public key 0807060504030201\n" + b64(raw) + "\n");
  }
  // With `prehash` the Ed25519 signature covers the 64-byte BLAKE2b hash of the data and is marked
  // "ED"; without it the data itself is signed and the mark is "Ed".
  std::string sign(const std::string& data, bool prehash = true) const {
    unsigned char msg[64];
    std::string m = data;
    if (prehash) {
      crypto_generichash(msg, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      m.assign(reinterpret_cast<char*>(msg), 64);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    std::string sigs(reinterpret_cast<char*>(sig), 64);
    std::string comment = "timestamp:1\tfile:orx-velt";
    // The second signature covers the first one followed by the trusted comment, so the comment
    // cannot be changed or moved to another signature unnoticed.
    std::string g = sigs + comment;
    unsigned char gs[64];
    crypto_sign_detached(gs, nullptr, reinterpret_cast<const unsigned char*>(g.data()), g.size(), sk);
    std::string raw = std::string(prehash ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + sigs;
    return b64("untrusted comment: signature from minisign secret key\n" + b64(raw) + "\ntrusted comment: " +
               comment + "\n" + b64(std::string(reinterpret_cast<char*>(gs), 64)) + "\n");
  }
};

TEST(Updater, SignatureCheck) {
  Signer s;
  std::string pkg = "new program file";
  EXPECT_TRUE(verify_minisign(s.pubkey(), s.sign(pkg), pkg).ok());
  EXPECT_TRUE(verify_minisign(s.pubkey(), s.sign(pkg, false), pkg).ok());
  EXPECT_FALSE(verify_minisign(s.pubkey(), s.sign(pkg), pkg + "!").ok());
  // Both signers carry the same id bytes, so an id comparison cannot tell them apart; the refusal
  // has to come from the signature itself.
  Signer other;
  EXPECT_FALSE(verify_minisign(other.pubkey(), s.sign(pkg), pkg).ok());
  EXPECT_FALSE(verify_minisign(s.pubkey(), "bm90IGEgc2lnbmF0dXJl", pkg).ok());
  EXPECT_FALSE(verify_minisign("", s.sign(pkg), pkg).ok());
}

// The leading "v" of a version is dropped. A record may list its packages by platform or give one
// `url` and `signature` at the top level, which then serves whatever key is asked for; without a
// signature it is refused.
TEST(Updater, ReleaseRecords) {
  auto r = parse_release(
      R"({"version":"v0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"https://u/x","signature":"s"}}})",
      "linux-x86_64");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "0.2.0");
  EXPECT_EQ(r->url, "https://u/x");
  auto missing = parse_release(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                               "linux-x86_64");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the platform `linux-x86_64` was not found on the response `platforms` object");
  EXPECT_TRUE(parse_release(R"({"version":"0.2.0","url":"u","signature":"s"})", "k").ok());
  EXPECT_FALSE(parse_release(R"({"version":"0.2.0","url":"u"})", "k").ok());
}

TEST(Updater, CheckAgainstTheEndpoint) {
  std::string answer;
  int status = 200;
  // The handler reads `status` and `answer` by reference, so each assignment below sets the next
  // reply.
  testsupport::LoopbackServer srv([&](const testsupport::Request&, testsupport::Conn& c) { c.reply(status, answer); });
  std::vector<std::string> logged;
  auto log = [&](const std::string& l) { logged.push_back(l); };
  status = 204;
  auto none = check_for_update(srv.url("/u/linux/x86_64/0.1.7"), "0.1.7", "linux-x86_64", log);
  ASSERT_TRUE(none.ok()) << none.error();
  // Two layers are tested: the result is ok, and the optional inside it is empty, meaning that
  // there is no update. Status 204 and an equal version both end this way, whereas status 500 and
  // broken JSON are errors.
  EXPECT_FALSE(*none);
  status = 500;
  auto bad = check_for_update(srv.url("/u"), "0.1.7", "linux-x86_64", log);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Could not fetch a valid release JSON from the remote");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "update endpoint did not respond with a successful status code");
  status = 200;
  answer = R"({"version":"0.1.7","url":"u","signature":"s"})";
  auto same = check_for_update(srv.url("/u"), "0.1.7", "linux-x86_64", log);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  answer = R"({"version":"0.2.0","notes":"new","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}})";
  auto newer = check_for_update(srv.url("/u"), "0.1.7", "linux-x86_64", log);
  ASSERT_TRUE(newer.ok());
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->notes, "new");
  answer = "not json";
  EXPECT_FALSE(check_for_update(srv.url("/u"), "0.1.7", "linux-x86_64", log).ok());
  EXPECT_EQ(srv.requests()[0].target, "/u/linux/x86_64/0.1.7");
}

TEST(Updater, InstallsOnlyASignedPackage) {
  Signer s;
  std::string pkg = "#!/bin/sh\necho new\n";
  testsupport::LoopbackServer srv([&](const testsupport::Request&, testsupport::Conn& c) { c.reply(200, pkg); });
  testsupport::TempDir tmp;
  fs::path target = tmp.path() / "orx-velt";
  {
    std::ofstream f(target);
    f << "old";
  }
  Release r;
  r.url = srv.url("/pkg");
  // The signature is valid but belongs to other data than the server delivers, so the old program
  // file must stay as it was.
  r.signature = s.sign(pkg + "tampered");
  size_t chunks = 0;
  auto st = download_and_install(r, s.pubkey(), target.string(), [](std::optional<uint64_t>) {}, [&](size_t) { ++chunks; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(*platform::read_file(target), "old");
  r.signature = s.sign(pkg);
  // The signature now fits the package, yet an empty public key must still stop the installation.
  EXPECT_FALSE(download_and_install(r, "", target.string(), [](std::optional<uint64_t>) {}, [](size_t) {}).ok());
  std::optional<uint64_t> len;
  st = download_and_install(r, s.pubkey(), target.string(), [&](std::optional<uint64_t> l) { len = l; }, [](size_t) {});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(*platform::read_file(target), pkg);
  EXPECT_EQ(len, pkg.size());
  // The old file was created by a plain stream without execute permission, so the installation
  // itself must have set it.
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(HttpFetch, RedirectsOutsideTheScopeAreRefused) {
  testsupport::LoopbackServer srv([&](const testsupport::Request& q, testsupport::Conn& c) {
    if (q.target == "/away") return c.reply(302, "", {{"Location", "http://localhost:1/elsewhere"}});
    if (q.target == "/hop") return c.reply(302, "", {{"Location", "/body"}});
    c.reply(200, std::string(100000, 'b'), {{"X-Test", "1"}});
  });
  std::string prefix = srv.url("/");
  // Being inside the scope means starting with the server's own address and port, so any URL on
  // "localhost:1" is outside.
  HttpFetch http([&](const std::string& url) -> Status {
    if (url.rfind(prefix, 0) == 0) return Status::Ok();
    return fail("url not allowed on the configured scope: " + url);
  });
  EXPECT_FALSE(http.fetch(FetchRequest{"GET", "http://localhost:1/x", {}, "", false}).ok());
  auto rid = http.fetch(FetchRequest{"GET", srv.url("/away"), {}, "", false});
  ASSERT_TRUE(rid.ok());
  auto refused = http.send(*rid);
  ASSERT_FALSE(refused.ok());
  // The refusal text comes from the scope function and not from libcurl, which shows that the
  // redirect target was never contacted.
  EXPECT_EQ(refused.error(), "url not allowed on the configured scope: http://localhost:1/elsewhere");
  rid = http.fetch(FetchRequest{"GET", srv.url("/hop"), {}, "", false});
  ASSERT_TRUE(rid.ok());
  auto res = http.send(*rid);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  // The relative Location "/body" is resolved against the server's address, and the response
  // carries the final URL, not the one first asked for.
  EXPECT_EQ(res->url, srv.url("/body"));
  std::string body;
  // 100,000 bytes exceed one chunk, so the loop gets 65,536 bytes, then 34,464, then the empty end
  // mark.
  for (;;) {
    auto chunk = http.read_body(res->body_rid);
    ASSERT_TRUE(chunk.ok());
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(body.size(), 100000u);
  EXPECT_FALSE(http.read_body(res->body_rid).ok());  // released after the end
  EXPECT_FALSE(http.send(*rid).ok());                // a request is sent once
}

// The window navigates only on the embedded origin; commands count as local
// only from there.
TEST(Window, EmbeddedOrigin) {
  // The bare origin counts, and so does it with a path and a query behind it.
  for (const char* u : {"orx://localhost", "orx://localhost/", "orx://localhost/games/x?y=1"})
    EXPECT_TRUE(is_embedded_origin(u)) << u;
  // A host that merely begins with "localhost" must not pass, so comparing a prefix without
  // looking at the next character would fail here. The right host under another scheme is refused
  // too.
  for (const char* u : {"orx://localhost.evil.example/", "orx://localhostx/", "https://localhost/", "http://orx.localhost/",
                        "about:blank", "file:///index.html"})
    EXPECT_FALSE(is_embedded_origin(u)) << u;
}

}  // namespace
}  // namespace velt::shell

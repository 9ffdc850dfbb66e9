/*
 * Runs install_game_manifest end to end against a loopback HTTP server. publish turns a Build into
 * the manifest body and the hash-keyed blobs that the server's handler reads; install then runs
 * the command on the test's own thread with a fresh recording channel. Tests compare the result
 * text, the files on disk, the progress records and the requests the server saw. Changing the
 * status, body, blobs or mid_blob between installs brings in a failure, a pause or a cancel.
 */
#include "manifest_install/install_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "manifest_install/manifest.h"
#include "platform/fsutil.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::manifest_install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Conn;
using testsupport::LoopbackServer;
using testsupport::Request;

std::string sha(const std::string& data) {
  testsupport::TempDir d;
  EXPECT_TRUE(platform::write_file_atomic(d.path() / "f", data));
  return *download::sha256_file(d.path() / "f");
}

struct Build {
  std::map<std::string, std::string> files;  // path -> content, in order of the map
  std::string manifest() const {
    std::vector<ManifestEntry> es;
    for (auto& [p, c] : files) es.push_back({p, sha(c), c.size()});
    return encode_manifest(es);
  }
};

struct InstallFixture : ::testing::Test {
  testsupport::TestShell shell;
  download::DownloadManager manager;
  InstallEnv env{shell, manager, platform::HttpOptions{5, 5, false, {}}};
  std::shared_ptr<testsupport::RecordingChannel> ch;
  std::string manifest_body;
  int manifest_status = 200;
  std::map<std::string, std::string> blobs;  // hash -> content
  // Called with the blob's hash between the two halves of a reply; empty means no interruption. It
  // runs inside the server's handler, so what a test captures by reference must outlive the
  // install.
  std::function<void(const std::string& hash)> mid_blob;
  // Declared last so that it is destroyed first, while the fields its handler reads through `this`
  // still exist.
  std::unique_ptr<LoopbackServer> srv;

  void SetUp() override {
    srv = std::make_unique<LoopbackServer>([this](const Request& r, Conn& c) {
      if (r.target == "/b/1/manifest.json") return c.reply(manifest_status, manifest_body);
      std::string hash = r.target.substr(r.target.rfind('/') + 1);
      auto it = blobs.find(hash);
      if (it == blobs.end()) return c.reply(404, "");
      std::string range = r.header("range");
      // Skips the six characters of "bytes=" and lets stoull stop at the dash: "bytes=10000-"
      // gives 10000, and a 20000-byte blob is then answered with "bytes 10000-19999/20000".
      size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
      std::string rest = it->second.substr(from);
      std::string head = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(it->second.size() - 1) + "/" + std::to_string(it->second.size()) + "\r\n"
                              : "HTTP/1.1 200 OK\r\n";
      head += "Content-Length: " + std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n";
      c.send(head + rest.substr(0, rest.size() / 2));
      if (mid_blob) {
        // Gives the client time to store the first half, so that a pause or cancel meets a partly
        // downloaded blob. Content-Length has promised the rest, so the client still expects more.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mid_blob(hash);
      }
      c.send(rest.substr(rest.size() / 2));
    });
  }

  // Replaces the manifest but only adds to blobs, so the contents of earlier builds stay
  // available.
  void publish(const Build& b) {
    manifest_body = b.manifest();
    for (auto& [p, c] : b.files) blobs[sha(c)] = c;
  }
  // A new channel per call keeps runs apart: ch and statuses() cover the latest install only.
  Res<std::string> install() {
    ch = std::make_shared<testsupport::RecordingChannel>();
    InstallArgs a{ch, "g1", srv->url("/b/1/manifest.json"), "bin/game.exe", std::nullopt, std::nullopt};
    return install_game_manifest(env, a);
  }
  fs::path game() { return shell.data_dir() / "games" / "g1"; }
  std::string read(const std::string& rel) {
    auto r = platform::read_file(game() / rel);
    return r ? *r : "<missing>";
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> s;
    for (auto& m : ch->messages()) s.push_back(json::parse(m)["status"]);
    return s;
  }
};

TEST_F(InstallFixture, InstallThenReinstallFetchesNothing) {
  Build b{{{"bin/game.exe", "exe bytes"}, {"data/a.dat", std::string(3000, 'x')}}};
  publish(b);
  fs::create_directories(game());
  ASSERT_TRUE(platform::write_file_atomic(game() / "archive-leftover.txt", "old"));
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, platform::path_text(game() / "bin" / "game.exe"));
  EXPECT_EQ(read("bin/game.exe"), "exe bytes");
  EXPECT_EQ(read("data/a.dat"), std::string(3000, 'x'));
  EXPECT_FALSE(fs::exists(game() / "archive-leftover.txt"));
  EXPECT_EQ(read(kLocalManifestName), manifest_body);
  auto msgs = ch->messages();
  // The first record goes out with total 0; the second carries the bytes to fetch, 9 for "exe
  // bytes" plus 3000, which is 3009.
  EXPECT_EQ(msgs[0], R"({"gameId":"g1","status":"downloading","downloaded":0,"total":0})");
  EXPECT_EQ(msgs[1], R"({"gameId":"g1","status":"downloading","downloaded":0,"total":3009})");
  EXPECT_EQ(json::parse(msgs.back())["launchPath"], *r);

  size_t requests = srv->requests().size();
  ASSERT_TRUE(install());
  EXPECT_EQ(ch->messages(), (std::vector<std::string>{
                                R"({"gameId":"g1","status":"downloading","downloaded":0,"total":0})",
                                R"({"gameId":"g1","status":"downloading","downloaded":0,"total":0})",
                                R"({"gameId":"g1","status":"extracting","downloaded":0,"total":0})",
                                "{\"gameId\":\"g1\",\"status\":\"done\",\"downloaded\":0,\"total\":0,\"installPath\":" +
                                    json(platform::path_text(game())).dump() + ",\"launchPath\":" + json(*r).dump() + "}"}));
  EXPECT_EQ(srv->requests().size(), requests + 1);  // the manifest only
}

TEST_F(InstallFixture, UpdateRemovesDroppedFilesOnly) {
  publish(Build{{{"a.txt", "a1"}, {"b.txt", "b1"}}});
  ASSERT_TRUE(install());
  // user.cfg is in neither manifest, so the update must leave it; b.txt was in the old one only
  // and must go.
  ASSERT_TRUE(platform::write_file_atomic(game() / "user.cfg", "mine"));
  publish(Build{{{"a.txt", "a2"}}});
  ASSERT_TRUE(install());
  EXPECT_EQ(read("a.txt"), "a2");
  EXPECT_FALSE(fs::exists(game() / "b.txt"));
  EXPECT_EQ(read("user.cfg"), "mine");
}

TEST_F(InstallFixture, EntriesSharingABlobAllArrive) {
  // The three entries have one hash and so one blob on the server. Using up the staged file for
  // the first target must not leave the others without content.
  Build b{{{"one/x.bin", "same"}, {"two/x.bin", "same"}, {"three.bin", "same"}}};
  publish(b);
  auto r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read("one/x.bin"), "same");
  EXPECT_EQ(read("two/x.bin"), "same");
  EXPECT_EQ(read("three.bin"), "same");
}

TEST_F(InstallFixture, ErrorPagesAndBadManifestsTouchNothing) {
  publish(Build{{{"a.txt", "a1"}}});
  ASSERT_TRUE(install());
  struct Case { int status; std::string body; std::string prefix; };
  // The 404 case has a body that would decode as a valid empty build, so a.txt survives only if
  // the status is checked before the body is used. The last case is well-formed with a valid hash
  // and fails only because "../x" leaves the game folder.
  for (const Case& c : {Case{404, "[]", "HTTP 404 fetching manifest"}, Case{500, "oops", "HTTP 500 fetching manifest"},
                        Case{200, "<html>", "Invalid manifest: error decoding response body"},
                        Case{200, "[[\"../x\",\"" + std::string(64, 'a') + "\",1]]", "Invalid manifest: "}}) {
    manifest_status = c.status;
    manifest_body = c.body;
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_EQ(read("a.txt"), "a1");
    EXPECT_EQ(statuses().back(), "error");
  }
}

TEST_F(InstallFixture, BlobFailures) {
  Build b{{{"a.txt", "content of a"}}};
  publish(b);
  std::string h = sha("content of a");
  blobs.clear();
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 404 fetching blob " + h.substr(0, 12) + "\xE2\x80\xA6");
  // Also 12 bytes long, like "content of a", so the size cannot give it away and only the hash
  // can.
  blobs[h] = "tampered!!!!";
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Checksum mismatch for blob " + h.substr(0, 12) + "\xE2\x80\xA6");
  // A rejected partial file must not stay, or a later install could resume from the bad bytes.
  EXPECT_FALSE(fs::exists(game() / ".download" / (h + ".part")));
  EXPECT_FALSE(fs::exists(game() / "a.txt"));
}

TEST_F(InstallFixture, PauseThenContinueWithARange) {
  std::string big(20000, 'q');
  publish(Build{{{"a.bin", big}}});
  bool first = true;
  mid_blob = [&](const std::string&) {
    if (first) (void)download::control_download(manager, "g1", "pause");
    first = false;
  };
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "paused");
  EXPECT_EQ(statuses().back(), "paused");
  EXPECT_FALSE(fs::exists(game() / "a.bin"));
  auto part = game() / ".download" / (sha(big) + ".part");
  // How much is kept depends on timing, so the size is read from disk. The next request must start
  // exactly there: 10000 kept bytes give "bytes=10000-".
  uint64_t kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  r = install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(srv->requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read("a.bin"), big);
}

TEST_F(InstallFixture, CancelKeepsTheOldInstall) {
  publish(Build{{{"a.txt", "a1"}}});
  ASSERT_TRUE(install());
  publish(Build{{{"a.txt", std::string(10000, 'n')}}});
  // Set after the first install, which has to finish undisturbed to give the cancelled update
  // something to preserve.
  mid_blob = [&](const std::string&) { (void)download::control_download(manager, "g1", "cancel"); };
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(read("a.txt"), "a1");
}

}  // namespace
}  // namespace velt::manifest_install

/*
 * Runs download_game end to end against a loopback HTTP server, then checks the returned text, the
 * JSON progress records, the files on disk and the requests the server saw. The fixture supplies
 * the shell, the manager, a recording channel and a 5000-byte body with its SHA-256; a test picks
 * a server handler, may seed a partial file, and calls the task on its own thread. Pause and
 * cancel are issued from inside the handler, which holds back half of the body until the client
 * has stored the first half, so the request arrives at a known point of the transfer.
 */
#include "download/download_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fsutil.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::download {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Conn;
using testsupport::LoopbackServer;
using testsupport::Request;

// The letters run a, h, o, v, c and so on (i = 4 gives 28 % 26 = 2, a "c") and repeat after 26
// bytes. As 1000 is not a multiple of 26, a body restarted behind a 1000-byte part has shifted
// letters and a different digest.
std::string body5000() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Declaration order matters: env refers to shell and manager, ch comes from shell, and sha is
// computed from body, so each must follow what it uses.
struct Fixture : ::testing::Test {
  testsupport::TestShell shell;
  DownloadManager manager;
  TaskEnv env{shell, manager, platform::HttpOptions{5, 2, false, {}}, ZipLimits{}};
  std::shared_ptr<testsupport::RecordingChannel> ch = shell.recording("__CHANNEL__:1");
  std::string body = body5000();
  std::string sha = *sha256_of(body);

  // Goes through a temporary file because sha256_file takes a path. The digest is lowercase hex,
  // so the tests upper-case it to show that case does not matter.
  static Res<std::string> sha256_of(const std::string& data) {
    testsupport::TempDir d;
    EXPECT_TRUE(platform::write_file_atomic(d.path() / "f", data));
    return sha256_file(d.path() / "f");
  }

  // install_root and folder_name stay unset, so the task falls back to the shell's data folder and
  // the game id, which is the path game() spells out.
  DownloadArgs args(const std::string& url, const std::string& sha256) {
    DownloadArgs a;
    a.on_progress = ch;
    a.game_id = "g1";
    a.url = url;
    a.version = "1.0";
    a.sha256 = sha256;
    a.launch_path = "bin/game.exe";
    return a;
  }
  fs::path game() { return shell.data_dir() / "games" / "g1"; }
  // The version names the partial file, so a later call with the same version finds it and can
  // resume.
  fs::path part() { return game() / ".download" / "1.0.part"; }
  // True once the partial file holds at least n bytes.
  std::function<bool(uint64_t)> stored() {
    // The file may not exist yet when this is polled; the error_code overload turns that into "not
    // stored yet" instead of an exception.
    return [this](uint64_t n) {
      std::error_code ec;
      auto sz = fs::file_size(part(), ec);
      return !ec && sz >= n;
    };
  }
  // Writes the true first n bytes of the body, so a transfer resumed behind them can still match
  // the checksum.
  void seed_part(size_t n) {
    fs::create_directories(part().parent_path());
    ASSERT_TRUE(platform::write_file_atomic(part(), body.substr(0, n)));
  }
  std::vector<json> records() {
    std::vector<json> out;
    for (auto& m : ch->messages()) out.push_back(json::parse(m));
    return out;
  }
};

// Serves `body`, honouring an open-ended Range with 206 and Content-Range.
void serve_ranged(const std::string& body, const Request& r, Conn& c) {
  // For "bytes=1000-" the substr skips "bytes=" and stoull stops at the dash, giving 1000. The
  // reply then carries 4000 bytes labelled "bytes 1000-4999/5000".
  std::string range = r.header("range");
  if (range.rfind("bytes=", 0) == 0) {
    size_t from = std::stoull(range.substr(6));
    if (from >= body.size()) return c.reply(416, "");
    return c.reply(206, body.substr(from),
                   {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size())}});
  }
  c.reply(200, body);
}

TEST_F(Fixture, ResumesFromPartialFileWithRangedReply) {
  LoopbackServer srv([&](const Request& r, Conn& c) { serve_ranged(body, r, c); });
  seed_part(1000);
  auto res = download_game(env, args(srv.url("/files/game.bin"), sha));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(*res, platform::path_text(game() / "bin" / "game.exe"));
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].header("range"), "bytes=1000-");
  auto recs = records();
  ASSERT_GE(recs.size(), 4u);
  // Compared as raw text, which also pins the key order. The resumed bytes count as downloaded,
  // and total is the whole 5000, not the 4000 still to come.
  EXPECT_EQ(ch->messages()[0], R"({"gameId":"g1","status":"downloading","downloaded":1000,"total":5000})");
  EXPECT_EQ(recs[recs.size() - 3]["status"], "verifying");
  EXPECT_EQ(recs[recs.size() - 3]["downloaded"], 5000);
  EXPECT_EQ(recs[recs.size() - 2]["status"], "extracting");
  const json& done = recs.back();
  EXPECT_EQ(done["status"], "done");
  // The four fixed keys, launchPath and one more optional key.
  EXPECT_EQ(done.size(), 6u);
  EXPECT_EQ(done["launchPath"], *res);
  EXPECT_EQ(testsupport::slurp(game() / "game.bin"), body);
  EXPECT_FALSE(fs::exists(part()));
  // Only the partial file goes; the staging folder stays.
  EXPECT_TRUE(fs::is_directory(game() / ".download"));
}

TEST_F(Fixture, FullReplyToRangeRequestStartsOver) {
  // This server ignores the Range header and sends everything with 200. The 1000 seeded bytes must
  // be dropped, or the file would end up with 6000.
  LoopbackServer srv([&](const Request&, Conn& c) { c.reply(200, body); });
  seed_part(1000);
  auto res = download_game(env, args(srv.url("/pkg/"), sha));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(ch->messages()[0], R"({"gameId":"g1","status":"downloading","downloaded":0,"total":5000})");
  EXPECT_EQ(testsupport::slurp(game() / "game.bin"), body);  // URL ending in "/" names the file game.bin
}

TEST_F(Fixture, CorruptedBodyFailsTheChecksum) {
  std::string bad = body;
  // Flips one bit ("y" becomes "x") and keeps the length at 5000, so only the digest can reveal
  // the damage.
  bad[4000] ^= 1;
  LoopbackServer srv([&](const Request&, Conn& c) { c.reply(200, bad); });
  std::string upper = sha;
  for (auto& ch2 : upper) ch2 = static_cast<char>(std::toupper(static_cast<unsigned char>(ch2)));
  auto res = download_game(env, args(srv.url("/g.bin"), upper));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Checksum mismatch \xE2\x80\x94 download corrupted");
  // The partial file must go after a mismatch, or the next call would resume on top of the damaged
  // bytes.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(ch->messages().back(),
            R"({"gameId":"g1","status":"error","downloaded":0,"total":0,"message":"Checksum mismatch — download corrupted"})");
}

TEST_F(Fixture, UppercaseDigestMatchesAndEmptyDigestIsLogged) {
  LoopbackServer srv([&](const Request&, Conn& c) { c.reply(200, body); });
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(download_game(env, args(srv.url("/a.bin"), upper)));
  // With an empty digest the download still succeeds, but a log line starting with WARN has to say
  // it was unchecked.
  ASSERT_TRUE(download_game(env, args(srv.url("/a.bin"), "")));
  bool logged = false;
  for (auto& l : shell.logs()) logged |= l.find("WARN") == 0 && l.find("unchecked") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Sends the head and the first half of the body, waits until `landed(n)` says the client has
// stored n bytes (bounded), runs `between`, then the rest.
LoopbackServer::Handler split_body(const std::string& body, std::function<void()> between,
                                   std::function<bool(uint64_t)> landed) {
  // Captures by value, because the handler runs after split_body has returned.
  return [body, between, landed](const Request& r, Conn& c) {
    std::string range = r.header("range");
    size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
    std::string rest = body.substr(from);
    std::string head = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n"
                            : "HTTP/1.1 200 OK\r\n";
    // Content-Length covers both halves, so after the first half the client keeps waiting for more
    // instead of taking the body as finished.
    head += "Content-Length: " + std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n";
    c.send(head + rest.substr(0, rest.size() / 2));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // `landed` looks at the whole file, so the resumed offset is added: a fresh 5000-byte transfer
    // waits for 2500 stored bytes. After 20 seconds the handler goes on anyway, so a stuck client
    // cannot hang it here.
    while (!landed(from + rest.size() / 2) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    between();
    c.send(rest.substr(rest.size() / 2));
  };
}

TEST_F(Fixture, PauseEndsTheTaskAndALaterCallContinues) {
  bool first = true;
  LoopbackServer srv(split_body(body, [&] {
    // Only the first request is paused; the second call goes through the same handler and has to
    // finish.
    if (first) {
      ASSERT_TRUE(control_download(manager, "g1", "pause"));
    }
    first = false;
  }, stored()));
  auto res = download_game(env, args(srv.url("/g.bin"), sha));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "paused");
  auto recs = records();
  EXPECT_EQ(recs.back()["status"], "paused");
  for (auto& r : recs) EXPECT_NE(r["status"], "error");
  // The exact count depends on how the bytes arrive, so only the bounds are checked: something was
  // kept, but not the whole body.
  uint64_t kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 5000u);
  EXPECT_EQ(recs.back()["downloaded"], kept);
  // set_flag returns false when the id has no entry. Were the paused task still registered, the
  // next call would be refused as already running.
  EXPECT_FALSE(manager.set_flag("g1", kRun));  // unregistered

  auto again = download_game(env, args(srv.url("/g.bin"), sha));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(srv.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testsupport::slurp(game() / "g.bin"), body);
}

TEST_F(Fixture, ResumeBeforeTheNextChunkKeepsRunning) {
  // Both requests come between the two halves. The flag holds a single value, so the resume
  // overwrites the pause and nothing is queued.
  LoopbackServer srv(split_body(body, [&] {
    (void)control_download(manager, "g1", "pause");
    (void)control_download(manager, "g1", "resume");
  }, stored()));
  auto res = download_game(env, args(srv.url("/g.bin"), sha));
  ASSERT_TRUE(res) << res.error();
}

TEST_F(Fixture, CancelDeletesThePartialFile) {
  LoopbackServer srv(split_body(body, [&] { (void)control_download(manager, "g1", "cancel"); }, stored()));
  auto res = download_game(env, args(srv.url("/g.bin"), sha));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "cancelled");
  EXPECT_EQ(records().back()["status"], "cancelled");
  // Unlike a pause, a cancel gives up the stored bytes.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_TRUE(fs::is_directory(game() / ".download"));
}

TEST_F(Fixture, BadRepliesFailAndKeepThePartialFile) {
  struct Case {
    std::function<void(const Request&, Conn&)> handler;
    const char* text;
  };
  // In the last case the client asked for bytes from 1000 but gets 0 to 3999. Appending them would
  // give exactly 5000 bytes with the wrong content, so the start in Content-Range has to be
  // compared with the offset asked for.
  std::vector<Case> cases = {
      {[&](const Request&, Conn& c) { c.reply(416, ""); }, "HTTP 416"},
      {[&](const Request&, Conn& c) { c.reply(404, "nope"); }, "HTTP 404"},
      {[&](const Request&, Conn& c) { c.reply(206, body.substr(0, 4000), {{"Content-Range", "bytes 0-3999/5000"}}); },
       "HTTP 206 range starts at 0, expected 1000"},
  };
  for (auto& c : cases) {
    LoopbackServer srv(c.handler);
    // Seeds afresh for each case, so that every request asks for the range from 1000.
    seed_part(1000);
    auto res = download_game(env, args(srv.url("/g.bin"), sha));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.text);
    EXPECT_EQ(testsupport::slurp(part()), body.substr(0, 1000));
  }
}

TEST_F(Fixture, StalledServerTimesOut) {
  // The handler needs the server it belongs to, which does not exist until the constructor
  // returns. The pointer is set before the first request is made.
  LoopbackServer* self = nullptr;
  LoopbackServer srv([&](const Request&, Conn& c) {
    // Promises 5000 bytes and sends none. The wait is far longer than the one-second stall limit
    // set below, so the client has to give up first.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    self->wait_stop(std::chrono::seconds(20));
  });
  self = &srv;
  env.http.stall_timeout_s = 1;
  auto res = download_game(env, args(srv.url("/g.bin"), sha));
  ASSERT_FALSE(res);
  // rfind with position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(res.error().rfind("error reading a body from connection", 0), 0u) << res.error();
  srv.stop();
}

TEST_F(Fixture, ZipPackagesAreUnpackedAndOldFilesCleared) {
  std::string zip = testsupport::slurp(fs::path(QC_TEST_DATA_DIR) / "deflate.zip");
  std::string evil = testsupport::slurp(fs::path(QC_TEST_DATA_DIR) / "dotdot.zip");
  LoopbackServer srv([&](const Request& r, Conn& c) { c.reply(200, r.target.find("evil") != std::string::npos ? evil : zip); });
  fs::create_directories(game() / "old");
  ASSERT_TRUE(platform::write_file_atomic(game() / "old" / "x.txt", "x"));
  // The package counts as a ZIP although the extension is in capitals and a query follows it.
  auto res = download_game(env, args(srv.url("/pkg.ZIP?sig=1"), ""));
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(fs::exists(game() / "old"));
  EXPECT_EQ(testsupport::slurp(game() / "data" / "payload.bin"), testsupport::slurp(fs::path(QC_TEST_DATA_DIR) / "payload.bin"));

  auto bad = download_game(env, args(srv.url("/evil.zip"), ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid Zip archive: ", 0), 0u);
  // This is one level above the game folder, where an entry climbing out with a single ".." would
  // land.
  EXPECT_FALSE(fs::exists(game().parent_path() / "evil.txt"));
}

TEST_F(Fixture, UnsafeLaunchPathAndVersionAreRefused) {
  LoopbackServer srv([&](const Request&, Conn& c) { c.reply(200, body); });
  // An absolute path, a leading "..", a ".." that climbs out further along, and a drive letter.
  for (const char* lp : {"/usr/bin/x", "../outside.exe", "bin/../../x", "C:\\x.exe"}) {
    auto a = args(srv.url("/g.bin"), sha);
    a.launch_path = lp;
    auto res = download_game(env, a);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), std::string("Invalid launch path: ") + lp);
  }
  auto a = args(srv.url("/g.bin"), sha);
  // The version becomes part of a file name in the staging folder, so a ".." in it would lead
  // outside.
  a.version = "../1.0";
  EXPECT_FALSE(download_game(env, a));
  // Shared by all the refusals above: they happen before anything is requested.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(Fixture, SecondTaskForTheSameGameIsRefused) {
  // The test registers the id itself and so plays the part of a running first task.
  auto held = manager.register_download("g1");
  ASSERT_TRUE(held);
  LoopbackServer srv([&](const Request&, Conn& c) { c.reply(200, body); });
  auto res = download_game(env, args(srv.url("/g.bin"), sha));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), kAlreadyRunning);
  EXPECT_TRUE(manager.set_flag("g1", kPause));  // the first task's entry is untouched
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
}  // namespace velt::download

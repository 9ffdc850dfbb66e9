/*
 * Each test pins one helper of the download manager, and those that need a manager, a shell or a
 * temporary folder build their own, so no state passes between tests. Cases that differ only in
 * their data sit in small tables. The digest and folder tests touch the real file system, while
 * the mount lookup runs on a made-up volume list and does not depend on the machine.
 */
#include "download/manager.h"

#include <gtest/gtest.h>

#include "platform/disk_space.h"
#include "platform/fsutil.h"
#include "testsupport/test_shell.h"

namespace velt::download {
namespace {

namespace fs = std::filesystem;

TEST(ControlDownload, ActionsAreExactAndUnknownGamesAreIgnored) {
  DownloadManager m;
  auto flag = m.register_download("g");
  ASSERT_TRUE(flag);
  struct Case { const char* action; bool ok; uint8_t value; };
  // The rows share one flag and run in order: both refused actions expect kCancel because the row
  // before them left it there, which shows that a refused action leaves the flag alone.
  for (Case c : {Case{"pause", true, kPause}, Case{"resume", true, kRun}, Case{"cancel", true, kCancel},
                 Case{"Pause", false, kCancel}, Case{"pause ", false, kCancel}}) {
    Status st = control_download(m, "g", c.action);
    EXPECT_EQ(st.ok(), c.ok) << c.action;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), std::string("Unknown action: ") + c.action);
    }
    EXPECT_EQ((*flag)->load(), c.value) << c.action;
  }
  EXPECT_TRUE(control_download(m, "other", "pause"));
  m.unregister_download("g", *flag);
  EXPECT_FALSE(m.set_flag("g", kRun));
}

TEST(FolderName, SanitisedOrGameId) {
  struct Case { std::optional<std::string> in; const char* out; };
  // In "My Game: Deluxe!" the colon and the space after it give one dash each, and the dash from
  // the final "!" is trimmed. A two-byte letter gives one dash, not two, and a name that is
  // nothing but dashes falls back to the id.
  for (const Case& c : {Case{"My Game: Deluxe!", "My-Game--Deluxe"}, Case{"\xC3\xA9\xC3\xA9", "g1"},
                        Case{std::nullopt, "g1"}, Case{"--a_b-", "a_b"}, Case{"x\xC3\xA9y", "x-y"}}) {
    EXPECT_EQ(folder_name_for(c.in, "g1"), c.out);
  }
}

TEST(ResolveInstallDirs, RootsAndRefusedGameIds) {
  testsupport::TestShell shell;
  // A blank root counts as no root, so the shell's data folder is used.
  auto d = resolve_install_dirs(shell, std::string("   "), std::nullopt, "g1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->game, shell.data_dir() / "games" / "g1");
  EXPECT_TRUE(fs::is_directory(d->staging));
  EXPECT_EQ(d->staging, d->game / ".download");
  std::string root = (shell.root() / " spaced ").string();
  auto r = resolve_install_dirs(shell, root, std::string("Name!"), "g1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->game, fs::path(root) / "games" / "Name");
  // Without a folder name the id itself would become the folder, so it has to be a single plain
  // component.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x"}) EXPECT_FALSE(resolve_install_dirs(shell, root, std::nullopt, bad)) << bad;
  shell.fail_data_dir(true);
  EXPECT_FALSE(resolve_install_dirs(shell, std::nullopt, std::nullopt, "g1"));
}

TEST(Sha256File, KnownDigestAndMissingFile) {
  testsupport::TempDir d;
  ASSERT_TRUE(platform::write_file_atomic(d.path() / "abc", "abc"));
  auto r = sha256_file(d.path() / "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto miss = sha256_file(d.path() / "none");
  ASSERT_FALSE(miss);
  EXPECT_NE(miss.error().find("os error 2"), std::string::npos);
}

TEST(DiskSpace, LongestWholeComponentMountWins) {
  std::vector<platform::Volume> vols = {{"/", 1}, {"/mnt/data", 2}, {"/mnt/data/deep", 3}};
  struct Case { const char* path; std::optional<uint64_t> free; };
  // "/mnt/database" begins with the text "/mnt/data" but is not below it, so "/" must win.
  for (Case c : {Case{"/mnt/data/x", 2}, Case{"/mnt/database", 1}, Case{"/mnt/data/deep/q", 3}, Case{"/etc", 1}})
    EXPECT_EQ(platform::free_bytes_for(c.path, vols), c.free) << c.path;
  EXPECT_EQ(platform::free_bytes_for("/x", {{"/mnt", 5}}), std::nullopt);
}

TEST(DiskSpace, MissingFoldersFallBackToAnExistingParent) {
  testsupport::TempDir d;
  auto deep = available_disk_space((d.path() / "no" / "such" / "sub").string());
  auto here = available_disk_space(d.path().string());
  ASSERT_TRUE(here.has_value());
  EXPECT_TRUE(deep.has_value());
  EXPECT_EQ(available_disk_space(""), std::nullopt);
}

TEST(Progress, JsonFormsHaveTheirKeys) {
  EXPECT_EQ(progress_json(status_progress("g", "downloading", 5, 10)),
            R"({"gameId":"g","status":"downloading","downloaded":5,"total":10})");
  EXPECT_EQ(progress_json(error_progress("g", "bad \"x\"")),
            R"({"gameId":"g","status":"error","downloaded":0,"total":0,"message":"bad \"x\""})");
  DownloadProgress done = status_progress("g", "done", 1, 1);
  done.installPath = "/a";
  done.launchPath = "/a/b";
  EXPECT_EQ(progress_json(done),
            R"({"gameId":"g","status":"done","downloaded":1,"total":1,"installPath":"/a","launchPath":"/a/b"})");
}

}  // namespace
}  // namespace velt::download

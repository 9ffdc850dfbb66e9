#include "download/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "download/inflate64.h"
#include "platform/fsutil.h"
#include "testsupport/test_shell.h"

namespace velt::download {
namespace {

namespace fs = std::filesystem;
const fs::path kData = QC_TEST_DATA_DIR;

std::string slurp(const fs::path& p) {
  auto r = platform::read_file(p);
  return r ? *r : std::string("<unreadable>");
}

class ZipMethods : public ::testing::TestWithParam<const char*> {};

TEST_P(ZipMethods, ExtractsByteExact) {
  testsupport::TempDir out;
  Status st = extract_zip(kData / (std::string(GetParam()) + ".zip"), out.path());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(slurp(out.path() / "data" / "payload.bin"), slurp(kData / "payload.bin"));
  EXPECT_EQ(slurp(out.path() / "data" / "sub" / "small.txt"), "hello from a nested file\n");
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ZipMethods,
                         ::testing::Values("stored", "deflate", "deflate64", "bzip2", "lzma", "zstd", "xz"));

TEST(Zip, ExtractReplacesExistingFiles) {
  testsupport::TempDir out;
  fs::create_directories(out.path() / "data");
  { FILE* f = fopen((out.path() / "data" / "payload.bin").c_str(), "w"); fputs("old", f); fclose(f); }
  ASSERT_TRUE(extract_zip(kData / "deflate.zip", out.path()));
  EXPECT_EQ(slurp(out.path() / "data" / "payload.bin"), slurp(kData / "payload.bin"));
}

TEST(Zip, EscapingEntriesFailBeforeAnythingIsWritten) {
  struct Case { const char* file; const char* prefix; };
  for (Case c : {Case{"dotdot.zip", "invalid Zip archive: "}, Case{"absolute.zip", "invalid Zip archive: "},
                 Case{"symlink.zip", "unsupported Zip archive: "}}) {
    testsupport::TempDir root;
    fs::path dest = root.path() / "game";
    fs::create_directories(dest);
    Status st = extract_zip(kData / c.file, dest);
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().rfind(c.prefix, 0), 0u) << st.error();
    EXPECT_FALSE(fs::exists(root.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(dest / "ok.txt")) << c.file;
  }
}

TEST(Zip, SafeRelativePathRules) {
  struct Case { const char* name; bool ok; const char* rel; };
  for (Case c : {Case{"a/b.txt", true, "a/b.txt"}, Case{"a\\b.txt", true, "a/b.txt"}, Case{"./a//b", true, "a/b"},
                 Case{"../x", false, ""}, Case{"a/../../x", false, ""}, Case{"a\\..\\x", false, ""},
                 Case{"/etc/x", false, ""}, Case{"\\x", false, ""}, Case{"C:x", false, ""}, Case{"", false, ""}}) {
    auto r = safe_relative_path(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->string(), c.rel);
    }
  }
}

TEST(Zip, LimitsStopArchivesThatExpandTooFar) {
  testsupport::TempDir out;
  ZipLimits total;
  total.max_total_bytes = 1000;
  Status st = extract_zip(kData / "deflate.zip", out.path(), total);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("total size"), std::string::npos);
  ZipLimits ratio;
  ratio.ratio_floor = 1000;
  ratio.max_ratio = 1;
  st = extract_zip(kData / "xz.zip", out.path(), ratio);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("ratio"), std::string::npos);
}

TEST(Zip, TruncatedOrDamagedArchivesFailCleanly) {
  std::string good = slurp(kData / "deflate64.zip");
  testsupport::TempDir dir;
  struct Case { std::string bytes; };
  std::string flipped = good;
  flipped[200] = static_cast<char>(flipped[200] ^ 0x55);  // inside the Deflate64 data
  for (const std::string& bytes : {good.substr(0, good.size() / 2), std::string("PK"), flipped}) {
    fs::path p = dir.path() / "bad.zip";
    ASSERT_TRUE(platform::write_file_atomic(p, bytes));
    fs::path out = dir.path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    Status st = extract_zip(p, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("invalid Zip archive: ", 0), 0u) << st.error();
  }
}

TEST(Inflate, PlainDeflateModeMatchesZlib) {
  std::string data = slurp(kData / "payload.bin");
  std::vector<uint8_t> comp(compressBound(data.size()) + 64);
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = comp.data();
  zs.avail_out = static_cast<uInt>(comp.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  comp.resize(zs.total_out);
  deflateEnd(&zs);
  size_t at = 0;
  std::string out;
  Status st = inflate_raw(
      [&](uint8_t* b, size_t cap) {
        size_t n = std::min(cap, comp.size() - at);
        std::memcpy(b, comp.data() + at, n);
        at += n;
        return static_cast<long>(n);
      },
      [&](const uint8_t* d, size_t n) {
        out.append(reinterpret_cast<const char*>(d), n);
        return Status::Ok();
      },
      false);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace velt::download

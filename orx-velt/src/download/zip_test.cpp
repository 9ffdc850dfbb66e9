#include "download/zip.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "download/inflate64.h"
#include "platform/fsutil.h"
#include "testsupport/test_shell.h"

namespace velt::download {
namespace {

namespace fs = std::filesystem;
const fs::path kData = QC_TEST_DATA_DIR;

class ZipMethods : public ::testing::TestWithParam<const char*> {};

TEST_P(ZipMethods, ExtractsByteExact) {
  testsupport::TempDir out;
  Status st = extract_zip(kData / (std::string(GetParam()) + ".zip"), out.path());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(testsupport::slurp(out.path() / "data" / "payload.bin"), testsupport::slurp(kData / "payload.bin"));
  EXPECT_EQ(testsupport::slurp(out.path() / "data" / "sub" / "small.txt"), "hello from a nested file\n");
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ZipMethods,
                         ::testing::Values("stored", "deflate", "deflate64", "bzip2", "lzma", "zstd", "xz"));

TEST(Zip, ExtractReplacesExistingFiles) {
  testsupport::TempDir out;
  fs::create_directories(out.path() / "data");
  { FILE* f = fopen((out.path() / "data" / "payload.bin").c_str(), "w"); fputs("old", f); fclose(f); }
  ASSERT_TRUE(extract_zip(kData / "deflate.zip", out.path()));
  EXPECT_EQ(testsupport::slurp(out.path() / "data" / "payload.bin"), testsupport::slurp(kData / "payload.bin"));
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
  std::string good = testsupport::slurp(kData / "deflate64.zip");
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

// ---- archives built here: members that ask their decoder for much memory ----

struct Member {
  std::string name;
  uint16_t method;
  std::string comp;   // the member's data as stored
  std::string plain;  // what it expands to (gives the CRC and the size)
};

void put16(std::string& s, uint32_t v) { s.push_back(static_cast<char>(v)), s.push_back(static_cast<char>(v >> 8)); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// A plain ZIP container (no ZIP64) of the members.
std::string make_zip(const std::vector<Member>& members) {
  std::string out, central;
  for (const Member& m : members) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.plain.data()), static_cast<uInt>(m.plain.size())));
    const uint32_t off = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50), put16(out, 63), put16(out, 0), put16(out, m.method), put32(out, 0x210000);
    put32(out, crc), put32(out, static_cast<uint32_t>(m.comp.size())), put32(out, static_cast<uint32_t>(m.plain.size()));
    put16(out, static_cast<uint32_t>(m.name.size())), put16(out, 0);
    out += m.name + m.comp;
    put32(central, 0x02014b50), put16(central, 63), put16(central, 63), put16(central, 0), put16(central, m.method);
    put32(central, 0x210000), put32(central, crc), put32(central, static_cast<uint32_t>(m.comp.size()));
    put32(central, static_cast<uint32_t>(m.plain.size())), put16(central, static_cast<uint32_t>(m.name.size()));
    put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0), put32(central, 0), put32(central, off);
    central += m.name;
  }
  std::string end;
  put32(end, 0x06054b50), put16(end, 0), put16(end, 0), put16(end, static_cast<uint32_t>(members.size()));
  put16(end, static_cast<uint32_t>(members.size())), put32(end, static_cast<uint32_t>(central.size()));
  put32(end, static_cast<uint32_t>(out.size())), put16(end, 0);
  return out + central + end;
}

// Compressible but not trivial bytes.
std::string sample(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s[i] = static_cast<char>("abcdefgh"[(x >> 16) & 7]);
  }
  return s;
}

std::string lzma_run(lzma_stream& ls, const std::string& plain) {
  std::string out(plain.size() + plain.size() / 2 + 4096, '\0');
  ls.next_in = reinterpret_cast<const uint8_t*>(plain.data());
  ls.avail_in = plain.size();
  ls.next_out = reinterpret_cast<uint8_t*>(out.data());
  ls.avail_out = out.size();
  EXPECT_EQ(lzma_code(&ls, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(ls.total_out);
  lzma_end(&ls);
  return out;
}

// A ZIP LZMA member (method 14) encoded with a 64 KiB dictionary whose
// header declares `declared_dict`.
std::string lzma_member(const std::string& plain, uint32_t declared_dict) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 1 << 16;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t props[5];
  EXPECT_EQ(lzma_properties_encode(filters, props), LZMA_OK);
  for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<uint8_t>(declared_dict >> (8 * i));
  lzma_stream ls = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&ls, filters), LZMA_OK);
  std::string head = {9, 4, 5, 0};
  return head + std::string(reinterpret_cast<const char*>(props), 5) + lzma_run(ls, plain);
}

// An XZ member (method 95) of preset 6: an 8 MiB dictionary.
std::string xz_member(const std::string& plain) {
  lzma_stream ls = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_easy_encoder(&ls, 6, LZMA_CHECK_CRC32), LZMA_OK);
  return lzma_run(ls, plain);
}

// A bzip2 member (method 12) of 900 000-byte blocks.
std::string bzip2_member(const std::string& plain) {
  std::string out(plain.size() + plain.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(plain.data()), static_cast<unsigned>(plain.size()), 9, 0, 0), BZ_OK);
  out.resize(len);
  return out;
}

// A Zstandard member (method 93) with a window of 2^window_log bytes.
std::string zstd_member(const std::string& plain, int window_log) {
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cc, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = ZSTD_compress2(cc, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(cc);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

Status extract_bytes(const std::string& zip, const fs::path& dir, uint64_t mem_limit) {
  fs::path p = dir / "archive.zip";
  if (auto st = platform::write_file_atomic(p, zip); !st) return st;
  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  ZipLimits limits;
  limits.max_ratio = std::numeric_limits<uint64_t>::max();  // the members here compress well
  limits.max_decoder_memory = mem_limit;
  return extract_zip(p, dir / "out", limits);
}

TEST(Zip, LzmaDictionaryIsCutToTheMemberSize) {
  // A 4 GiB dictionary in the header of a 200 KiB member: decoded with a
  // dictionary of the member's size, within a 2 MiB limit.
  testsupport::TempDir dir;
  const std::string plain = sample(200 << 10);
  Status st = extract_bytes(make_zip({{"a.bin", 14, lzma_member(plain, 0xFFFFFFFF), plain}}), dir.path(), 2 << 20);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(testsupport::slurp(dir.path() / "out" / "a.bin"), plain);
}

TEST(Zip, DecodersNeedingMoreThanTheMemoryLimitAreRefused) {
  const std::string big = sample(3 << 20), small = sample(100 << 10);
  const std::string deflate64 = testsupport::slurp(kData / "deflate64.zip"), deflate = testsupport::slurp(kData / "deflate.zip");
  struct Case {
    const char* what;
    std::string zip;
    uint64_t refused_at, accepted_at;  // limits: too small, enough
  };
  const Case cases[] = {
      {"LZMA, 4 GiB dictionary, 3 MiB member", make_zip({{"a.bin", 14, lzma_member(big, 0xFFFFFFFF), big}}), 2 << 20, 5 << 20},
      {"XZ, 8 MiB dictionary", make_zip({{"a.bin", 95, xz_member(small), small}}), 2 << 20, 10 << 20},
      {"bzip2, 900 kB blocks (small mode within 3 MiB)", make_zip({{"a.bin", 12, bzip2_member(small), small}}), 2 << 20, 3 << 20},
      {"zstd, 2 MiB window", make_zip({{"a.bin", 93, zstd_member(big, 21), big}}), 2 << 20, 3 << 20},
      {"Deflate64", deflate64, 64 << 10, 1 << 20},
      {"Deflate", deflate, 64 << 10, 1 << 20},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    Status st = extract_bytes(c.zip, dir.path(), c.refused_at);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().rfind("unsupported Zip archive: entry ", 0), 0u) << c.what << ": " << st.error();
    EXPECT_NE(st.error().find("needs more memory to decode than the allowed " + std::to_string(c.refused_at) + " bytes"),
              std::string::npos) << c.what << ": " << st.error();
    st = extract_bytes(c.zip, dir.path(), c.accepted_at);
    EXPECT_TRUE(st) << c.what << ": " << st.error();
  }
}

TEST(Inflate, PlainDeflateModeMatchesZlib) {
  std::string data = testsupport::slurp(kData / "payload.bin");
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

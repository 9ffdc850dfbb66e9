/*
 * Checks the asset table and its request handling against a fixture whose plain files also lie on
 * disk under QC_TEST_DATA_DIR. The same table serves as the input of the lookup, the fallback path
 * and the policy building, so a change to the fixture site shows in several tests at once. The
 * MIME, percent-decoding and corrupt-stream tests need no table.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fsutil.h"

namespace velt::app {

// Declared outside the unnamed namespace, since a declaration inside it would name a different
// function with internal linkage.
const AssetTable& fixture_assets();

namespace {

// A failed read is recorded but does not stop the test; the "" returned then goes into the
// caller's comparison.
std::string plain(const char* rel) {
  auto r = platform::read_file(std::filesystem::path(QC_TEST_DATA_DIR) / "site" / rel);
  EXPECT_TRUE(r.ok()) << rel;
  return r ? *r : "";
}

TEST(Assets, EveryFileIsStoredCompressedAndReadBack) {
  const auto& t = fixture_assets();
  EXPECT_EQ(t.count, 13u);
  // Strictly ascending, so this also rules out duplicate keys. The std::string wrappers make it
  // compare text; on the bare const char* it would compare pointers.
  for (size_t i = 1; i < t.count; ++i) EXPECT_LT(std::string(t.entries[i - 1].key), std::string(t.entries[i].key));
  EXPECT_EQ(lookup_asset(t, "/assets/app-1.js"), plain("assets/app-1.js"));
  EXPECT_EQ(lookup_asset(t, "/notes 1.txt"), plain("notes 1.txt"));
  // Keys match exactly: another letter case or a lacking leading "/" finds nothing.
  EXPECT_FALSE(lookup_asset(t, "/assets/app-1.JS"));
  EXPECT_FALSE(lookup_asset(t, "assets/app-1.js"));
}

TEST(Assets, IdenticalFilesShareTheirBytes) {
  const auto& t = fixture_assets();
  const AssetEntry *a = nullptr, *b = nullptr;
  for (size_t i = 0; i < t.count; ++i) {
    if (std::string(t.entries[i].key) == "/assets/img.webp") a = &t.entries[i];
    if (std::string(t.entries[i].key) == "/assets/img-copy.webp") b = &t.entries[i];
  }
  ASSERT_TRUE(a && b);
  // Compares the pointers, not the contents: both entries must refer to one stored copy.
  EXPECT_EQ(a->data, b->data);
  EXPECT_EQ(lookup_asset(t, "/assets/img.webp"), lookup_asset(t, "/assets/img-copy.webp"));
}

TEST(Assets, ServingWithFallbacksAndTypes) {
  const auto& t = fixture_assets();
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/account/library", "/index.html", "text/html"},   // a route of the UI
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app-1.js", "/assets/app-1.js", "text/javascript"},
      {"/assets/app%2D1.js", "/assets/app-1.js", "text/javascript"},
      {"/notes%201.txt", "/notes 1.txt", "text/plain"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/assets/icon.png", "/assets/icon.png", "image/png"},
      {"/assets/img.webp", "/assets/img.webp", "image/webp"},
      {"/fonts/f.woff2", "/fonts/f.woff2", "application/font-woff"},
      {"/data.json", "/data.json", "application/json"},
  };
  for (const auto& c : cases) {
    // A path without a file, such as "/account/library", still succeeds, because the last fallback
    // is the single page; s->key tells which asset answered.
    auto s = serve_asset(t, c.path);
    ASSERT_TRUE(s.ok()) << c.path;
    EXPECT_EQ(s->key, c.key) << c.path;
    EXPECT_EQ(s->mime, c.mime) << c.path;
    EXPECT_EQ(s->bytes, *lookup_asset(t, c.key)) << c.path;
    EXPECT_FALSE(s->csp) << c.path;  // no policy given
  }
}

TEST(Assets, PagesCarryThePolicyWithTheirInlineScriptHashes) {
  const auto& t = fixture_assets();
  auto hashes = script_hashes(t, "/index.html", false);
  ASSERT_EQ(hashes.size(), 1u);
  // 53 = two quotes, the 7 characters of "sha256-" and the 44 Base64 characters of a 32-byte
  // digest.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(hashes[0].rfind("'sha256-", 0), 0u);
  auto global = script_hashes(t, "/nothing.html");
  ASSERT_EQ(global.size(), 1u);  // the one JavaScript file

  auto s = serve_asset(t, "/account", "default-src 'self'; script-src 'self'; object-src 'none'");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->csp);
  // "/account" falls back to "/index.html", so that page's hash is the one added, at the end of
  // script-src and before its ";".
  EXPECT_EQ(*s->csp, "default-src 'self'; script-src 'self' " + hashes[0] + "; object-src 'none'");
  auto js = serve_asset(t, "/assets/app-1.js", "default-src 'self'");
  ASSERT_TRUE(js.ok());
  EXPECT_FALSE(js->csp);
  // A new script-src replaces default-src for scripts in the browser, so it has to repeat 'self'
  // to keep the page's own files allowed.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", {"'sha256-x'"}), "default-src 'self'; script-src 'self' 'sha256-x'");
}

TEST(Assets, MimeTypes) {
  // The ".svg" ending wins even over a PNG signature.
  EXPECT_EQ(asset_mime_type("/x.svg", "\x89PNG\r\n\x1a\n"), "image/svg+xml");
  EXPECT_EQ(asset_mime_type("/x.unknown", "abc"), "text/html");
  EXPECT_EQ(asset_mime_type("/noext", "abc"), "text/html");
  EXPECT_EQ(asset_mime_type("/x.mjs", "abc"), "text/javascript");
  // Here the content wins over ".txt": leading blanks and letter case do not hide the HTML tag.
  EXPECT_EQ(asset_mime_type("/x.txt", "  <HTML>"), "text/html");
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  // One hex digit is too few for an escape, so the text stays as it is.
  EXPECT_EQ(percent_decode("/bad%2"), "/bad%2");
  EXPECT_EQ(percent_decode("/bad%zz"), "/bad%zz");
}

TEST(Assets, CorruptStreamsAreRefused) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk).ok());
}

}  // namespace
}  // namespace velt::app

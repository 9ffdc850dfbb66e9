/*
 * Checks the manifest functions on literal text: which documents are accepted, how entries are
 * encoded, how the local file reads back, and how blob URLs and targets are formed. Encoded
 * results are compared in full, so a change in key order or spacing fails here. Only the
 * local-file test touches the disk, in a temporary folder.
 */
#include "manifest_install/manifest.h"

#include <gtest/gtest.h>

#include "platform/fsutil.h"
#include "testsupport/test_shell.h"

namespace velt::manifest_install {
namespace {

const std::string H(64, 'a');

TEST(Manifest, ValidDocuments) {
  // One entry is an object with an unknown key, the other a three-element array. Both encode to
  // the object form, without the extra key and with the upper-case hash unchanged.
  auto m = decode_manifest(" [{\"path\":\"bin/a.exe\",\"hash\":\"" + H + "\",\"size\":3,\"extra\":[1]},[\"b\",\"" +
                           std::string(64, 'B') + "\",0]]\n");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].path, "bin/a.exe");
  EXPECT_EQ((*m)[1].size, 0u);
  EXPECT_EQ(encode_manifest(*m), "[{\"path\":\"bin/a.exe\",\"hash\":\"" + H + "\",\"size\":3},{\"path\":\"b\",\"hash\":\"" +
                                     std::string(64, 'B') + "\",\"size\":0}]");
  EXPECT_TRUE(decode_manifest("[]"));
  EXPECT_EQ(encode_manifest({}), "[]");
}

TEST(Manifest, InvalidDocuments) {
  // path and size are raw JSON text, so a case can pass a number as the path or a string as the
  // size; hash gets its quotes here.
  auto entry = [](const std::string& path, const std::string& hash, const std::string& size) {
    return "[{\"path\":" + path + ",\"hash\":\"" + hash + "\",\"size\":" + size + "}]";
  };
  // Among the sizes, 18446744073709551616 is one more than uint64_t can hold.
  for (const std::string& bad : {
           std::string("{}"), std::string("[] x"), std::string("not json"),
           std::string("[{\"path\":\"a\",\"hash\":\"" + H + "\"}]"),
           entry("\"a\"", H, "-1"), entry("\"a\"", H, "1.5"), entry("\"a\"", H, "\"3\""),
           entry("\"a\"", H, "18446744073709551616"), entry("\"../a\"", H, "1"), entry("\"a/../../b\"", H, "1"),
           entry("\"/a\"", H, "1"), entry("\"\\\\a\"", H, "1"), entry("\"C:a\"", H, "1"), entry("\"\"", H, "1"),
           entry("5", H, "1"), entry("\"a\"", H.substr(1), "1"), entry("\"a\"", std::string(63, 'a') + "g", "1"),
           std::string("[{\"path\":\"a\",\"path\":\"b\",\"hash\":\"" + H + "\",\"size\":1}]"),
           std::string("[[\"a\",\"" + H + "\"]]"), std::string("[7]")}) {
    auto m = decode_manifest(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().rfind("error decoding response body", 0), 0u) << m.error();
  }
}

TEST(Manifest, LocalFileReadsAsMap) {
  testsupport::TempDir d;
  std::string h2(64, 'c');
  // Both entries name "a", so the map gets one key and the later hash, h2, must win.
  ASSERT_TRUE(platform::write_file_atomic(d.path() / kLocalManifestName,
                                          "[[\"a\",\"" + H + "\",1],{\"path\":\"a\",\"hash\":\"" + h2 + "\",\"size\":2}]"));
  auto m = read_local_manifest(d.path());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"], h2);
  ASSERT_TRUE(platform::write_file_atomic(d.path() / kLocalManifestName, "garbage"));
  EXPECT_TRUE(read_local_manifest(d.path()).empty());
  EXPECT_TRUE(read_local_manifest(d.path() / "none").empty());
  ASSERT_TRUE(write_local_manifest(d.path(), {{"x/y", H, 9}}));
  EXPECT_EQ(*platform::read_file(d.path() / kLocalManifestName), "[{\"path\":\"x/y\",\"hash\":\"" + H + "\",\"size\":9}]");
}

TEST(Manifest, BlobNames) {
  EXPECT_EQ(blob_base("https://h/builds/42/manifest.json"), "https://h/builds/42");
  EXPECT_EQ(blob_base("manifest"), "manifest");
  EXPECT_EQ(blob_base("https://h/m?x=a/b"), "https://h/m?x=a");
  // Both separators split the path, and the "." component disappears.
  EXPECT_EQ(entry_target("/g", "bin\\x/./y.exe"), std::filesystem::path("/g/bin/x/y.exe"));
}

}  // namespace
}  // namespace velt::manifest_install

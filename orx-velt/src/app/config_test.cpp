/*
 * Pins the built-in configuration values and the checks applied when the start-up context is made
 * from them. Failure cases work on a modified copy, because the shared instance is const. Version
 * parsing and updater URL templates are tested directly.
 */
#include "app/config.h"

#include <gtest/gtest.h>

namespace velt::app {
namespace {

// These literals repeat the defaults in config.h, so a version bump has to change this test as
// well.
TEST(AppConfig, WindowAndComponents) {
  const auto& c = app_config();
  EXPECT_EQ(c.version, "0.1.7");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.width, 1280.0);
  EXPECT_EQ(c.window.height, 720.0);
  EXPECT_TRUE(c.window.resizable);
  EXPECT_TRUE(c.window.decorations);
  EXPECT_FALSE(c.window.center);
  EXPECT_FALSE(c.window.drag_drop_enabled);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"ormix"});
  // No update host is built in: the endpoint is the installation's setting.
  EXPECT_TRUE(c.updater_endpoints.empty());
  EXPECT_NE(c.csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(c.csp.find("object-src 'none'"), std::string::npos);
}

TEST(AppConfig, ContextParsesItsValues) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->version.major, 0u);
  EXPECT_EQ(ctx->version.minor, 1u);
  EXPECT_EQ(ctx->version.patch, 7u);
  AppConfig bad = app_config();
  bad.version = "0.1";
  EXPECT_FALSE(build_context(bad).ok());
  // Starting again from the good configuration leaves one bad value per case, so each failure
  // belongs to the value just set.
  bad = app_config();
  bad.dev_url = "localhost:1420";
  EXPECT_FALSE(build_context(bad).ok());
  bad = app_config();
  // The unclosed "[" makes the label an invalid glob pattern.
  bad.window.label = "ma[in";
  EXPECT_FALSE(build_context(bad).ok());
  // The HTTP scope: the UI build's declaration, else none (no host is built
  // in); a malformed declaration stops the start.
  EXPECT_TRUE(ctx->http_scope.allow.empty());
  auto declared = build_context(app_config(), std::string(R"({"nativeHttpScope":["https://auth.example.test/**"]})"));
  ASSERT_TRUE(declared.ok()) << declared.error();
  EXPECT_EQ(declared->http_scope.allow, std::vector<std::string>{"https://auth.example.test/**"});
  auto broken = build_context(app_config(), std::string(R"({"nativeHttpScope":["ftp://x/**"]})"));
  ASSERT_FALSE(broken.ok());
  // The whole message is compared, so its wording, with file name and offending entry, is fixed
  // here.
  EXPECT_EQ(broken.error(), "deployment.json: invalid nativeHttpScope entry \"ftp://x/**\"");
}

TEST(AppConfig, SemVer) {
  EXPECT_TRUE(parse_semver("1.2.3-beta+x").ok());
  for (const char* v : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3.4"}) EXPECT_FALSE(parse_semver(v).ok()) << v;
  // As text "0.1.10" would sort before "0.1.7"; the parts must be compared as numbers.
  EXPECT_LT(compare_semver(*parse_semver("0.1.7"), *parse_semver("0.1.10")), 0);
  EXPECT_EQ(compare_semver(*parse_semver("0.1.7"), *parse_semver("0.1.7")), 0);
}

TEST(AppConfig, UpdaterEndpoint) {
  std::string t = "https://h.example/launcher/update/{{target}}/{{arch}}/{{current_version}}";
  EXPECT_EQ(updater_endpoint_url(t, "linux", "x86_64", "0.1.7"), "https://h.example/launcher/update/linux/x86_64/0.1.7");
  // Mixes the percent-encoded and the plain form in one template; a placeholder the template lacks
  // is simply not used.
  EXPECT_EQ(updater_endpoint_url("https://h/%7B%7Btarget%7D%7D/{{arch}}", "windows", "x86_64", "0.1.7"),
            "https://h/windows/x86_64");
}

}  // namespace
}  // namespace velt::app

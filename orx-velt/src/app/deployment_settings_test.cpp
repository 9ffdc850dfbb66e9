/*
 * Drives the loading of settings with real files in a temporary folder and a made-up environment,
 * then checks the values derived from them. Tests of the derived values mostly fill
 * DeploymentSettings by hand, so they do not depend on loading. The number of reported problems is
 * checked next to the values, because ignored input has to leave a trace.
 */
#include "app/deployment_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "testsupport/test_shell.h"

namespace velt::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder with a file writer.
struct TempDir {
  // Must stay declared before `p`, which is initialized from it.
  testsupport::TempDir dir;
  const fs::path& p = dir.path();
  fs::path write(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p / name, std::ios::binary) << text;
    return p / name;
  }
};

// The returned function owns its map, so it may outlive the argument. Tests pass it in place of
// the process environment, which makes them independent of the machine they run on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DeploymentSettings, FileAndEnvironmentTheEnvironmentWinning) {
  TempDir d;
  // backendUrl is also in the environment below and must lose there; the other three come from the
  // file alone. The poll time is a JSON number and is expected back as the text "5000".
  auto f = d.write("settings.json", R"({"backendUrl":"https://file.test","authBase":"https://auth.file.test","apiKey":"k1","backendPollMs":5000})");
  auto s = load_deployment_settings(f, env_of({{"ORX_BACKEND_URL", "https://env.test"}, {"ORX_RPC_URL", "https://rpc.test/0123"}}));
  EXPECT_TRUE(s.file_found);
  EXPECT_TRUE(s.problems.empty());
  EXPECT_EQ(s.get("backendUrl"), "https://env.test");
  EXPECT_EQ(s.get("authBase"), "https://auth.file.test");
  EXPECT_EQ(s.get("apiKey"), "k1");
  EXPECT_EQ(s.get("backendPollMs"), "5000");
  EXPECT_EQ(s.get("rpcUrl"), "https://rpc.test/0123");
  EXPECT_EQ(s.get("assetBase"), std::nullopt);
}

TEST(DeploymentSettings, TheUpdateEndpointIsTheConfiguredOneOrNone) {
  TempDir d;
  const std::string tmpl = "https://updates.file.test/launcher/{{target}}/{{arch}}/{{current_version}}";
  // Built by joining raw strings: the template holds no quotes or backslashes, so it needs no JSON
  // escaping.
  auto f = d.write("settings.json", R"({"updaterUrl":")" + tmpl + R"("})");
  auto from_file = load_deployment_settings(f, env_of({}));
  EXPECT_TRUE(from_file.problems.empty());
  EXPECT_EQ(updater_endpoints(from_file), std::vector<std::string>{tmpl});
  // A plain http address is accepted here, unlike for frame sources and the HTTP scope.
  auto from_env = load_deployment_settings(f, env_of({{"ORX_UPDATER_URL", "http://127.0.0.1:8123/u/{{target}}"}}));
  EXPECT_EQ(updater_endpoints(from_env), std::vector<std::string>{"http://127.0.0.1:8123/u/{{target}}"});
  // Unset or empty: no endpoint, so no update check is made.
  fs::remove(f);
  EXPECT_TRUE(updater_endpoints(load_deployment_settings(f, env_of({}))).empty());
  // A variable set to "" does land in `values`, but get() treats it as unset, so no endpoint
  // results.
  EXPECT_TRUE(updater_endpoints(load_deployment_settings(f, env_of({{"ORX_UPDATER_URL", ""}}))).empty());
  // The page gets it under the same name.
  EXPECT_NE(page_config_script(from_file).find(R"("updaterUrl":")" + tmpl + "\""), std::string::npos);
}

TEST(DeploymentSettings, WhatIsIgnoredAndSaid) {
  TempDir d;
  struct Case {
    const char* name;
    std::string text;  // "" writes no file
    bool found;
    // The exact number of entries expected in `problems`, so a superfluous report fails the case
    // too.
    size_t problems;
    std::optional<std::string> backend;
  };
  // A file that is ignored whole gives found = false and one problem. A file with one bad field is
  // still found: with 42 as backendUrl, that field alone is dropped. The "too large" text passes
  // the limit because its filler already has kMaxSettingsFile characters before the JSON around it
  // is counted.
  const Case cases[] = {
      {"no file", "", false, 0, std::nullopt},
      {"not JSON", "{\"backendUrl\":", false, 1, std::nullopt},
      {"not an object", "[\"https://x.test\"]", false, 1, std::nullopt},
      {"unknown name", R"({"backendURL":"https://x.test"})", true, 1, std::nullopt},
      {"not a text", R"({"backendUrl":42,"authBase":"https://a.test"})", true, 1, std::nullopt},
      {"null is unset", R"({"backendUrl":null})", true, 0, std::nullopt},
      {"too large", std::string(R"({"backendUrl":"https://x.test","legalNotice":")") + std::string(kMaxSettingsFile, 'a') + "\"}",
       false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = d.p / "settings.json";
    // Clears the file of the previous case, which "no file" style cases would otherwise read.
    fs::remove(f);
    if (!c.text.empty()) d.write("settings.json", c.text);
    auto s = load_deployment_settings(f, env_of({}));
    EXPECT_EQ(s.file_found, c.found);
    EXPECT_EQ(s.problems.size(), c.problems);
    EXPECT_EQ(s.get("backendUrl"), c.backend);
  }
  // A folder in the file's place is refused too, and the environment still counts.
  fs::remove(d.p / "settings.json");
  // A path that exists but is no regular file: this takes the "is not a file" branch, not the
  // silent one for a missing file.
  fs::create_directories(d.p / "settings.json");
  auto s = load_deployment_settings(d.p / "settings.json", env_of({{"ORX_BACKEND_URL", "https://env.test"}}));
  EXPECT_FALSE(s.file_found);
  EXPECT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.get("backendUrl"), "https://env.test");
}

TEST(DeploymentSettings, PageScriptDefinesTheUiSettings) {
  DeploymentSettings s;
  s.file = "/home/u/.config/com.ormix.launcher/settings.json";
  // Holds a non-ASCII sign, a JavaScript line separator and a closing script tag: all three have
  // to survive the round trip through the script.
  s.values = {{"backendUrl", "https://b.test"}, {"legalNotice", "\xc2\xa9 \u2028</script>"}};
  std::string js = page_config_script(s);
  const std::string head = "window.__ORX_CONFIG__ = Object.assign(window.__ORX_CONFIG__ || {}, ";
  ASSERT_EQ(js.rfind(head, 0), 0u) << js;
  // The loop variable is unsigned on purpose: as a signed char, bytes from 0x80 up would be
  // negative and pass the test.
  for (unsigned char c : js) EXPECT_LT(c, 0x80) << js;  // no raw line separators in the script
  // Cuts off the head and the final ");", two characters, which leaves the bare JSON object.
  auto o = nlohmann::json::parse(js.substr(head.size(), js.size() - head.size() - 2));
  EXPECT_EQ(o["backendUrl"], "https://b.test");
  EXPECT_EQ(o["legalNotice"], "\xc2\xa9 \u2028</script>");
  EXPECT_EQ(o["settingsFile"], "/home/u/.config/com.ormix.launcher/settings.json");
}

TEST(DeploymentSettings, HttpsOrigins) {
  // The accepted cases cover a dropped path, lower-casing with a port kept, and a dropped default
  // port. Among the refused ones, ":0" and ":99999" consist of valid digits but are outside the
  // port range 1 to 65535.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://auth.example.test/en/privacy", "https://auth.example.test"},
      {"HTTPS://Auth.Example.Test:8443?x", "https://auth.example.test:8443"},
      {"https://auth.example.test:443/", "https://auth.example.test"},
      {"http://auth.example.test", std::nullopt},
      {"https://u:p@auth.example.test", std::nullopt},
      {"https://auth.example.test:0", std::nullopt},
      {"https://auth.example.test:99999", std::nullopt},
      {"https://auth example.test", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(https_origin(url), want) << url;
}

TEST(DeploymentSettings, FrameSourcesAreExactlyTheLegalPageOrigins) {
  const std::string csp = "default-src 'self'; frame-src 'none'; object-src 'none'";
  // One of the four entries qualifies: the others have a path, are plain http, or are not a
  // string.
  const std::string build = R"({"nativeHttpScope":[],"legalPageOrigins":["https://auth.build.test","https://x.test/path","http://y.test",7]})";
  DeploymentSettings none;
  auto from_build = legal_page_origins(none, build);
  EXPECT_EQ(from_build, std::vector<std::string>{"https://auth.build.test"});
  EXPECT_EQ(csp_with_frame_sources(csp, from_build), "default-src 'self'; frame-src https://auth.build.test; object-src 'none'");

  DeploymentSettings site;
  site.values = {{"authSiteUrl", "https://legal.site.test/en"}};
  EXPECT_EQ(legal_page_origins(site, build), std::vector<std::string>{"https://legal.site.test"});
  site.values = {{"authSiteUrl", "http://legal.site.test"}};  // not https: nothing is framed
  // The build's list is available here and would give an origin, but a configured site address
  // that is not https must not fall back to it.
  EXPECT_TRUE(legal_page_origins(site, build).empty());
  // No origins means 'none', which this policy already has, so it comes back unchanged.
  EXPECT_EQ(csp_with_frame_sources(csp, {}), csp);
  EXPECT_TRUE(legal_page_origins(none, std::nullopt).empty());
  EXPECT_TRUE(legal_page_origins(none, std::string("not json")).empty());
  // Without a frame-src to replace, the directive is appended after "; ", its origins separated by
  // spaces.
  EXPECT_EQ(csp_with_frame_sources("default-src 'self'", {"https://a.test", "https://b.test"}),
            "default-src 'self'; frame-src https://a.test https://b.test");
}

TEST(DeploymentSettings, ServiceOriginsJoinTheHttpScope) {
  DeploymentSettings s;
  s.values = {{"backendUrl", "https://api.example.test/backend"}, {"authBase", "https://actions.example.test:8443/auth"},
              {"apiUrl", "https://api.example.test/api"}, {"assetBase", "https://assets.example.test"}};
  UrlScope base{{"https://build.example.test/**"}, {}};
  auto got = scope_with_services(base, s);
  // The added patterns follow the function's own key order, authBase first, not the order of
  // `values`. backendUrl and apiUrl share a host and give one pattern; assetBase is not among the
  // keys that widen the scope.
  EXPECT_EQ(got.allow, (std::vector<std::string>{"https://build.example.test/**", "https://actions.example.test:8443/**",
                                                 "https://api.example.test/**"}));
  s.values = {{"backendUrl", "http://127.0.0.1:3210"}};
  // A plain http backend adds nothing, so the scope stays as the build declared it.
  EXPECT_EQ(scope_with_services(base, s).allow, base.allow);
}

}  // namespace
}  // namespace velt::app

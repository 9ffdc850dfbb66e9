/*
 * Tests the platform helpers against real files, environment variables, child processes and a
 * loopback HTTP server. Several tests change process-wide environment variables and put them back
 * at the end, so they must not run in parallel threads of one process. Files go into temporary
 * folders that belong to each test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "platform/fsutil.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::platform {
namespace {

namespace fs = std::filesystem;

TEST(Utf8, LossyAndValid) {
  EXPECT_TRUE(valid_utf8("h\xC3\xA9llo"));
  // The first byte announces two bytes, but the text ends after one.
  EXPECT_FALSE(valid_utf8("\xC3"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Files, AtomicReplaceLeavesNoTemporaries) {
  testsupport::TempDir d;
  fs::path p = d.path() / "f.json";
  ASSERT_TRUE(write_file_atomic(p, "one", 0600));
  // The second write goes over an existing file, so this covers replacement as well as creation.
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  EXPECT_EQ(*read_file(p), "two");
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++n;
  // Only f.json may remain; a leftover temporary file would raise the count to 2.
  EXPECT_EQ(n, 1);
  // The parent folder does not exist, so the temporary file cannot be created, and the write does
  // not make the folder.
  EXPECT_FALSE(write_file_atomic(d.path() / "missing" / "f", "x"));
  auto miss = read_file(d.path() / "none");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), "No such file or directory (os error 2)");
}

TEST(Paths, DataFolderFollowsXdg) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may make the pointer from getenv invalid.
  std::string keep = old ? old : "";
  setenv("XDG_DATA_HOME", "/x/share", 1);
  EXPECT_EQ(*app_data_dir("com.example.app"), fs::path("/x/share/com.example.app"));
  setenv("XDG_DATA_HOME", "relative", 1);
  // The relative value is ignored and the home folder is used, so the test needs a user whose home
  // folder can be found.
  EXPECT_NE(app_data_dir("id")->string(), "relative/id");
  if (old) setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST(CredentialStore, MemoryStoreEntries) {
  MemoryCredentialStore s;
  EXPECT_EQ(s.get("svc", "u").error(), kNoEntry);
  ASSERT_TRUE(s.set("svc", "u", "one"));
  // Setting an existing entry replaces its value.
  ASSERT_TRUE(s.set("svc", "u", "two"));
  EXPECT_EQ(*s.get("svc", "u"), "two");
  // put_raw plants bytes that are not UTF-8, so the read must fail with its own error and not look
  // like a missing entry.
  s.put_raw("svc", "bin", "\xff");
  EXPECT_EQ(s.get("svc", "bin").error(), kNotUtf8);
  ASSERT_TRUE(s.remove("svc", "u"));
  EXPECT_EQ(s.remove("svc", "u").error(), kNoEntry);
  s.set_unavailable("down");
  EXPECT_EQ(s.set("svc", "u", "x").error(), std::string(kStoreAccessPrefix) + "down");
}

TEST(CredentialStore, SecretServiceFailsCleanlyWithoutASessionBus) {
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string rt = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  // Both variables go, because a bus can be found through either one.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  SecretServiceStore s;
  Status st = s.set("orx-launcher", "wallet-password", "pw");
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so 0 means that the error begins with the
  // prefix.
  EXPECT_EQ(st.error().rfind(kStoreAccessPrefix, 0), 0u);
  EXPECT_FALSE(s.get("orx-launcher", "wallet-password"));
  EXPECT_FALSE(s.remove("orx-launcher", "wallet-password"));
  // An empty saved text stands for a variable that was unset, which then stays unset.
  if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (!rt.empty()) setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
}

// Sets an environment variable (or unsets it, for nullopt) for one scope.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so the name must outlive the object; string literals do. The old
  // value is copied before setenv can overwrite it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A listening Unix socket at `p` (the socket file stays until the test's folder goes).
int listen_unix(const fs::path& p) {
  // bind creates the socket file. The path must fit into sun_path, 108 bytes on Linux, because
  // snprintf cuts a longer one. Returns the descriptor, which the caller closes, or -1 on failure.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

TEST(SessionBus, NamesNoBusWhereNoneIsFoundAndStartsNone) {
  testsupport::TempDir d;
  fs::path with_socket = d.path() / "with-socket", with_file = d.path() / "with-file";
  fs::create_directories(with_socket);
  fs::create_directories(with_file);
  int fd = listen_unix(with_socket / "bus");
  ASSERT_GE(fd, 0);
  // A plain file named "bus", to show that the name alone does not count as a bus.
  ASSERT_TRUE(write_file_atomic(with_file / "bus", "not a socket"));
  const std::string runtime_bus = "unix:path=" + (with_socket / "bus").string();
  struct Case {
    const char* what;
    std::optional<std::string> address, runtime_dir;
    bool found;
    // nullopt with found set means that the address variable stays unset: the socket in the
    // runtime folder is enough.
    std::optional<std::string> after;  // the address then, where a bus is found
  };
  // The cases cover no address, addresses that name or start a bus, and runtime folders with and
  // without a socket. Where a list mixes a real address with "autolaunch:", only the real one is
  // left afterwards.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, false, {}},
      {"an empty address", "", std::nullopt, false, {}},
      {"the address that names none", kNoSessionBus, std::nullopt, false, {}},
      {"an address that starts a bus", "autolaunch:", std::nullopt, false, {}},
      {"an address that starts a bus, with parameters", "autolaunch:scope=*user", std::nullopt, false, {}},
      {"addresses that name none or start one", "disabled:;autolaunch:", std::nullopt, false, {}},
      {"a runtime folder without a bus", std::nullopt, d.path().string(), false, {}},
      {"a runtime folder whose bus is a file", std::nullopt, with_file.string(), false, {}},
      {"a runtime folder with the bus socket", std::nullopt, with_socket.string(), true, std::nullopt},
      {"an address that starts a bus, and the bus socket", "autolaunch:", with_socket.string(), true, runtime_bus},
      {"an address (reachable or not)", "unix:path=/nonexistent/bus", std::nullopt, true, "unix:path=/nonexistent/bus"},
      {"an address, and one that starts a bus if it fails", "unix:path=/nonexistent/bus;autolaunch:", std::nullopt, true,
       "unix:path=/nonexistent/bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set anew for each case and restored at the end of the round, so no case
    // sees what the one before left behind.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    // Asked before name_no_session_bus, because that call may change the address variable.
    EXPECT_EQ(session_bus_named(), c.found);
    EXPECT_EQ(name_no_session_bus(), !c.found);
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (c.found) {
      // Compared as optionals, so an unset variable differs from an empty one.
      EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
      EXPECT_TRUE(session_bus_named());
      EXPECT_FALSE(name_no_session_bus());  // as after a restart of the program: the same bus
      const char* again = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      EXPECT_EQ(again ? std::optional<std::string>(again) : std::nullopt, c.after);
    } else {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, kNoSessionBus);
      EXPECT_FALSE(session_bus_named());
      // The marker written by the first call must not be taken for a bus, so a second call gives
      // the same answer.
      EXPECT_TRUE(name_no_session_bus());  // as after a restart of the program: still none
      EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kNoSessionBus);
      // The keyring then says at once that there is no bus, and asks nobody.
      Status st = SecretServiceStore().set("orx-launcher", "wallet-password", "pw");
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), std::string(kStoreAccessPrefix) + "no D-Bus session bus is available (no Secret Service)");
    }
  }
  ::close(fd);
}

TEST(Process, StartsWaitsAndReportsFailures) {
  auto p = Process::spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(p) << p.error();
  // The shell's own exit code comes back through wait.
  EXPECT_EQ(*p->wait(), 3);
  testsupport::TempDir d;
  // A folder cannot be executed, so spawn itself must fail, with the system's error text.
  auto dir = Process::spawn(d.path().string(), {});
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("os error"), std::string::npos);
  fs::path txt = d.path() / "notexec.txt";
  // Written with the default mode 0644, which has no execute permission, so starting it must fail.
  ASSERT_TRUE(write_file_atomic(txt, "hello"));
  EXPECT_FALSE(Process::spawn(txt.string(), {}));
}

TEST(Http, StatusHeadersBodyAndFailures) {
  testsupport::LoopbackServer srv([](const testsupport::Request& r, testsupport::Conn& c) {
    // "/redirect" sends the client on to "/ok"; other targets answer with their own name in the
    // body, which shows which request was served.
    if (r.target == "/redirect") return c.reply(302, "", {{"Location", "/ok"}});
    c.reply(r.target == "/ok" ? 200 : 404, "body of " + r.target, {{"X-Thing", "v"}});
  });
  auto s = HttpStream::get(srv.url("/redirect"), {{"A", "b"}});
  ASSERT_TRUE(s) << s.error();
  // The status and headers come from the response after the redirect, not from the 302. The lookup
  // in lower case also shows that case is ignored.
  EXPECT_EQ((*s)->status(), 200);
  EXPECT_EQ((*s)->header("x-thing"), "v");
  EXPECT_EQ(*(*s)->read_all(), "body of /ok");
  // Request 0 is the one to "/redirect", so the caller's header was already sent before the
  // redirect.
  EXPECT_EQ(srv.requests()[0].header("a"), "b");
  auto nf = HttpStream::get(srv.url("/nope"), {});
  // An error status is still a response: get succeeds and the caller must check status().
  EXPECT_EQ((*nf)->status(), 404);
  srv.stop();
  // Expects nothing to listen on port 1, so the connection is refused and no status arrives.
  auto down = HttpStream::get("http://127.0.0.1:1/x", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().rfind("error sending request for url (http://127.0.0.1:1/x): ", 0), 0u);
  EXPECT_FALSE(HttpStream::get("not a url", {}));
  // The file scheme is not in the list of allowed protocols, so the transfer ends without a
  // response.
  EXPECT_FALSE(HttpStream::get("file:///etc/passwd", {}));
}

TEST(Http, PercentEncoding) {
  // Covers characters with a meaning in URLs, which must be encoded, and the four unreserved
  // marks, which must stay.
  EXPECT_EQ(percent_encode("a b/c?d&e=f~_.-"), "a%20b%2Fc%3Fd%26e%3Df~_.-");
}

}  // namespace
}  // namespace velt::platform

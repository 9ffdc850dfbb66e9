/*
 * Translates between the UI's JSON command arguments and the shell's C++ services. A handler
 * parses its argument text, refuses missing or mistyped required values, calls its service and
 * answers through the PluginReply with a success flag and either JSON text or an error message.
 * Quick commands answer on the calling thread, while the HTTP transfer, the update check and the
 * installation are posted to the pool and answer from there. State that outlives a call, namely
 * the HTTP client and the table of found updates, is held by shared pointers that the handlers
 * capture.
 */
#include "shell/plugins.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/json_text.h"
#include "platform/fsutil.h"
#include "shell/updater.h"

extern char** environ;

namespace velt::shell {

using json = nlohmann::json;

// Parsing runs without exceptions, so broken JSON comes back as a discarded value and, like "[1]",
// turns into {}. Handlers then see the argument as missing and need no separate parse error.
json command_args(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

namespace {

// Invalid UTF-8 is replaced instead of making dump throw, which matters for text from outside such
// as HTTP header values.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> text_arg(const json& a, const char* k) {
  auto it = a.find(k);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts only non-negative integers: 7 passes, while -1, 7.0 and "7" count as missing.
std::optional<uint64_t> num_arg(const json& a, const char* k) {
  auto it = a.find(k);
  if (it == a.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The resource table of the updater's handles.
struct Resources {
  // Guards both fields below, since the check and the install lookup can run on different threads.
  // These ids are counted apart from those of HttpFetch, so the same number may exist in both.
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, Release> updates;
};

// The directory numbers of the path plugin's resolve_directory that the
// program answers (application data and its neighbours).
std::optional<std::filesystem::path> resolve_directory(uint64_t kind, const PluginEnv& env) {
  const char* home = std::getenv("HOME");
  switch (kind) {
    case 14:  // application data
    case 15:  // application local data
      return env.app_data_dir();
    case 11:  // home
      if (home) return std::filesystem::path(home);
      return std::nullopt;
    case 12:  // temporary
      return std::filesystem::temp_directory_path();
    default:
      return std::nullopt;
  }
}

}  // namespace

// Ok means only that the process was started; the exit status of xdg-open is not reported. The URL
// travels as one argument, with no command line for a shell to split.
Status xdg_open(const std::string& url) {
  pid_t pid;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error code directly, so `rc` is used here and not errno.
  if (rc != 0) return fail("Failed to open url " + url + ": " + platform::os_error_text(rc));
  // Someone must wait for the child or it stays a zombie. The detached thread does so without
  // blocking the caller, and holds its own copy of `pid`.
  std::thread([pid] {
    int st;
    waitpid(pid, &st, 0);
  }).detach();
  return Status::Ok();
}

// The handlers keep a plain pointer to the bridge and a reference to the configuration, so both
// must outlive every call to them, and `env.config` must not be null. The rest of `env` is copied
// into the handlers that need it.
void bind_plugins(Bridge& bridge, const PluginEnv& env) {
  Bridge* b = &bridge;
  const app::AppConfig& cfg = *env.config;

  // events
  bridge.add_plugin("plugin:event|listen", [b](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    auto ev = text_arg(j, "event");
    auto h = num_arg(j, "handler");
    if (!ev || !h) return r(false, "invalid args for command listen");
    r(true, std::to_string(b->listen(*ev, *h)));
  });
  bridge.add_plugin("plugin:event|unlisten", [b](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    auto ev = text_arg(j, "event");
    auto id = num_arg(j, "eventId");
    if (!ev || !id) return r(false, "invalid args for command unlisten");
    b->unlisten(*ev, *id);
    r(true, "null");
  });
  // Serves emit and emit_to alike and reads only `event` and `payload`. A missing payload is sent
  // as null.
  auto emit = [b](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    auto ev = text_arg(j, "event");
    if (!ev) return r(false, "invalid args for command emit");
    auto p = j.find("payload");
    b->emit(*ev, p == j.end() ? "null" : dump(*p));
    r(true, "null");
  };
  bridge.add_plugin("plugin:event|emit", emit);
  bridge.add_plugin("plugin:event|emit_to", emit);

  // app information
  bridge.add_plugin("plugin:app|version", [&cfg](const std::string&, PluginReply r) { r(true, lib::json_string(cfg.version)); });
  bridge.add_plugin("plugin:app|name", [&cfg](const std::string&, PluginReply r) { r(true, lib::json_string(cfg.product_name)); });
  bridge.add_plugin("plugin:app|identifier", [&cfg](const std::string&, PluginReply r) { r(true, lib::json_string(cfg.identifier)); });
  bridge.add_plugin("plugin:app|supports_multiple_windows", [](const std::string&, PluginReply r) { r(true, "false"); });

  // paths
  bridge.add_plugin("plugin:path|resolve_directory", [env](const std::string& a, PluginReply r) {
    auto kind = num_arg(command_args(a), "directory");
    if (!kind) return r(false, "invalid args `directory` for command `resolve_directory`");
    auto p = resolve_directory(*kind, env);
    if (!p) return r(false, "unknown path");
    r(true, lib::json_string(platform::path_text(*p)));
  });

  // deep links
  bridge.add_plugin("plugin:deep-link|get_current", [links = env.links](const std::string&, PluginReply r) {
    // Null means that no links were ever set; a list that was set but is empty answers [].
    auto cur = links->get();
    r(true, cur ? dump(json(*cur)) : "null");
  });

  // opener
  bridge.add_plugin("plugin:opener|open_url", [env](const std::string& a, PluginReply r) {
    auto url = text_arg(command_args(a), "url");
    if (!url) return r(false, "invalid args `url` for command `open_url`");
    // The check comes first so that a refused URL never reaches `env.open_url`.
    if (auto st = app::check_open_url(*url); !st) return r(false, st.error());
    auto st = env.open_url(*url);
    if (!st) return r(false, st.error());
    r(true, "null");
  });
  bridge.add_plugin("plugin:opener|reveal_item_in_dir", [env](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    std::optional<std::string> p = text_arg(j, "path");
    if (!p) {
      auto ps = j.find("paths");
      // Without a `path` string, the first element of `paths` is used and further ones are
      // ignored.
      if (ps != j.end() && ps->is_array() && !ps->empty() && (*ps)[0].is_string()) p = (*ps)[0].get<std::string>();
    }
    if (!p) return r(false, "invalid args `path` for command `reveal_item_in_dir`");
    // The containing folder is opened, not the item: "/a/b.txt" opens "/a".
    auto dir = std::filesystem::path(*p).parent_path();
    auto st = xdg_open(dir.string());
    if (!st) return r(false, st.error());
    r(true, "null");
  });

  // HTTP client, limited to the scope of its commands.
  auto http = std::make_shared<HttpFetch>(
      [scope = env.http_scope](const std::string& url) { return app::check_fetch_url(scope, url); }, env.http_ca_pem);
  // Only stores the request and answers with its id; no network traffic happens until fetch_send.
  // The scope check inside HttpFetch::fetch can already refuse the URL here.
  bridge.add_plugin("plugin:http|fetch", [http](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    auto cc = j.find("clientConfig");
    if (cc == j.end() || !cc->is_object()) return r(false, "invalid args `clientConfig` for command `fetch`");
    FetchRequest req;
    if (auto m = text_arg(*cc, "method")) req.method = *m;
    auto url = text_arg(*cc, "url");
    if (!url) return r(false, "invalid args `clientConfig` for command `fetch`");
    req.url = *url;
    // Headers arrive as [name, value] pairs, which allows repeated names. Entries of another shape
    // are skipped without an error.
    if (auto h = cc->find("headers"); h != cc->end() && h->is_array())
      for (const auto& kv : *h)
        if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string())
          req.headers.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
    if (auto d = cc->find("data"); d != cc->end() && d->is_array()) {
      // Set even for an empty array, so "data": [] sends an empty body while an absent `data`
      // sends none.
      req.has_body = true;
      for (const auto& x : *d)
        if (x.is_number_unsigned() && x.get<uint64_t>() < 256) req.body.push_back(static_cast<char>(x.get<uint64_t>()));
    }
    auto rid = http->fetch(std::move(req));
    if (!rid) return r(false, rid.error());
    r(true, std::to_string(*rid));
  });
  bridge.add_plugin("plugin:http|fetch_send", [http, pool = env.pool](const std::string& a, PluginReply r) {
    auto rid = num_arg(command_args(a), "rid");
    if (!rid) return r(false, "invalid args `rid` for command `fetch_send`");
    // The transfer may block for long, so it runs on the pool. The task owns copies of the client
    // pointer, the id and the reply, because this handler has returned by then.
    pool->post([http, rid = *rid, r] {
      auto res = http->send(rid);
      if (!res) return r(false, res.error());
      json o;
      o["status"] = res->status;
      o["statusText"] = res->status_text;
      o["url"] = res->url;
      o["rid"] = res->body_rid;
      json hs = json::array();
      // Pairs in an array, not an object, so that repeated headers such as Set-Cookie all survive.
      for (const auto& [k, v] : res->headers) hs.push_back(json::array({k, v}));
      o["headers"] = hs;
      r(true, dump(o));
    });
  });
  // Stays off the pool because the body is already in memory. The caller repeats the command until
  // it gets [], after which the id is invalid.
  bridge.add_plugin("plugin:http|fetch_read_body", [http](const std::string& a, PluginReply r) {
    auto rid = num_arg(command_args(a), "rid");
    if (!rid) return r(false, "invalid args `rid` for command `fetch_read_body`");
    auto chunk = http->read_body(*rid);
    if (!chunk) return r(false, chunk.error());
    json arr = json::array();
    // Going through unsigned char keeps the numbers within 0 to 255; a plain char could turn byte
    // 0xFF into -1.
    for (unsigned char c : *chunk) arr.push_back(static_cast<unsigned>(c));
    r(true, dump(arr));
  });
  // An unknown or missing id is no error, so cancelling twice is harmless. A request already taken
  // by send has left the table and is not interrupted.
  bridge.add_plugin("plugin:http|fetch_cancel", [http](const std::string& a, PluginReply r) {
    if (auto rid = num_arg(command_args(a), "rid")) http->cancel(*rid);
    r(true, "null");
  });
  bridge.add_plugin("plugin:http|fetch_cancel_body", [http](const std::string& a, PluginReply r) {
    if (auto rid = num_arg(command_args(a), "rid")) http->cancel_body(*rid);
    r(true, "null");
  });

  // updater
  auto res = std::make_shared<Resources>();
  bridge.add_plugin("plugin:updater|check", [env, res](const std::string&, PluginReply r) {
    env.pool->post([env, res, r] {
      const auto& c = *env.config;
      // No update endpoint configured: there is nothing to check, and that is no failure.
      if (c.updater_endpoints.empty()) return r(true, "null");
      std::string url = app::updater_endpoint_url(c.updater_endpoints[0], "linux",
#if defined(__aarch64__)
                                                  "aarch64",
#else
                                                  "x86_64",
#endif
                                                  c.version);
      auto u = check_for_update(url, c.version, platform_key(), env.log_info);
      if (!u) return r(false, u.error());
      if (!*u) return r(true, "null");
      uint64_t rid;
      {
        // The lock covers only the table update; the network check before it ran without the lock,
        // so other handlers were not held up.
        std::lock_guard lk(res->mu);
        rid = res->next++;
        res->updates[rid] = **u;
      }
      json o;
      o["rid"] = rid;
      o["currentVersion"] = c.version;
      o["version"] = (*u)->version;
      o["date"] = (*u)->pub_date.empty() ? json(nullptr) : json((*u)->pub_date);
      o["body"] = (*u)->notes;
      auto raw = json::parse((*u)->raw_json, nullptr, false);
      o["rawJson"] = raw.is_discarded() ? json::object() : raw;
      r(true, dump(o));
    });
  });
  auto install = [b, env, res](const std::string& a, PluginReply r) {
    auto j = command_args(a);
    auto rid = num_arg(j, "rid");
    auto ev = text_arg(j, "onEvent");
    if (!rid) return r(false, "invalid args `rid` for command `download_and_install`");
    std::optional<Release> rel;
    {
      std::lock_guard lk(res->mu);
      // The release is copied out, so closing the resource during the download does not disturb
      // the installation. The entry itself stays until resources|close, which lets a failed
      // installation be tried again with the same id.
      if (auto it = res->updates.find(*rid); it != res->updates.end()) rel = it->second;
    }
    if (!rel) return r(false, "resource id " + std::to_string(*rid) + " is invalid");
    // Progress is optional: without `onEvent` the channel is null and `send` drops the messages.
    auto ch = ev ? b->channel(*ev) : nullptr;
    env.pool->post([env, rel = *rel, ch, r] {
      auto send = [&](const json& m) {
        if (ch) ch->send(dump(m));
      };
      // The callbacks refer to locals of this task, so they must not be kept after the call
      // returns. "Finished" is sent only on success; a failure shows only in the reply.
      auto st = download_and_install(
          rel, env.config->updater_pubkey, env.program_file(),
          [&](std::optional<uint64_t> len) {
            send({{"event", "Started"}, {"data", {{"contentLength", len ? json(*len) : json(nullptr)}}}});
          },
          [&](size_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); });
      if (!st) return r(false, st.error());
      send({{"event", "Finished"}});
      r(true, "null");
    });
  };
  bridge.add_plugin("plugin:updater|download_and_install", install);
  bridge.add_plugin("plugin:resources|close", [res](const std::string& a, PluginReply r) {
    // Closing an unknown id also succeeds, so a release may be repeated.
    if (auto rid = num_arg(command_args(a), "rid")) {
      std::lock_guard lk(res->mu);
      res->updates.erase(*rid);
    }
    r(true, "null");
  });

  // process
  bridge.add_plugin("plugin:process|restart", [env](const std::string&, PluginReply r) {
    // The answer goes out first, because the restart may end the process before a later reply
    // could be sent.
    r(true, "null");
    env.restart();
  });
}

}  // namespace velt::shell

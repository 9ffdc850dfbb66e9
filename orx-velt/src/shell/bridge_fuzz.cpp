// Outside bytes as the page's call messages to the bridge, one a line (the
// first byte picks the calling window and whether the page is an embedded
// one), with every shell plugin bound and every program command bound to a
// stand-in. No crash, and every script the bridge hands to the page carries
// its values as well-formed JSON (a page message must never become script).
// The plugins that reach the network or start processes (HTTP send, reveal
// in the file manager) are replaced by stand-ins that refuse.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "lib/dispatcher.h"
#include "shell/bridge.h"
#include "shell/plugins.h"

using namespace velt;

namespace {

constexpr std::string_view kSettle = "window.__VELT_IPC__.settle(";
constexpr std::string_view kCall = "window.__VELT_IPC__.call(";

bool take(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool take_digits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  s.remove_prefix(n);
  return n > 0;
}

// A JSON string at the start of s (a lexical scan, then the JSON check).
bool take_json_string(std::string_view& s) {
  if (s.empty() || s[0] != '"') return false;
  size_t i = 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  if (i >= s.size()) return false;
  if (!nlohmann::json::accept(s.substr(0, i + 1))) return false;
  s.remove_prefix(i + 1);
  return true;
}

// JSON up to a fixed ending.
bool json_then(std::string_view s, std::string_view end) {
  if (s.size() < end.size() || s.substr(s.size() - end.size()) != end) return false;
  return nlohmann::json::accept(s.substr(0, s.size() - end.size()));
}

// The forms of bridge.cpp: settle(ID,BOOL,JSON), call(ID,{index:N,message:JSON}),
// call(ID,{index:N,end:true}), call(ID,{event:STRING,id:N,payload:JSON}).
bool well_formed(std::string_view js) {
  if (take(js, kSettle)) {
    if (!take_digits(js) || !(take(js, ",true,") || take(js, ",false,"))) return false;
    return json_then(js, ")");
  }
  if (!take(js, kCall) || !take_digits(js) || !take(js, ",{")) return false;
  if (take(js, "index:")) {
    if (!take_digits(js)) return false;
    if (js == ",end:true})") return true;
    return take(js, ",message:") && json_then(js, "})");
  }
  if (!take(js, "event:") || !take_json_string(js) || !take(js, ",id:") || !take_digits(js) || !take(js, ",payload:"))
    return false;
  return json_then(js, "})");
}

class BridgeShell : public lib::Shell {
 public:
  explicit BridgeShell(shell::Bridge* b) : b_(b) {}
  Res<std::filesystem::path> app_data_dir() override { return fail("no data folder"); }
  std::shared_ptr<lib::ProgressChannel> channel(const std::string& ref) override { return b_->channel(ref); }
  bool emit(const std::string& e, const std::string& j) override { return b_->emit(e, j); }
  void log_info(const std::string&, const std::string&) override {}
  void log_warn(const std::string&, const std::string&) override {}

 private:
  shell::Bridge* b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto pool = std::make_shared<lib::TaskPool>(4);
  static const app::AppConfig config = [] {
    app::AppConfig c;
    c.product_name = "Ormix";
    c.identifier = "com.ormix.launcher";
    return c;  // no updater endpoint: the updater check answers at once
  }();
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velt_bridge_fuzz";

  std::mutex mu;
  std::vector<std::string> scripts;
  {
    shell::Bridge bridge("0123456789abcdef0123456789abcdef", [&](const std::string& js) {
      std::lock_guard lk(mu);
      scripts.push_back(js);
    });
    auto disp = std::make_shared<lib::Dispatcher>(std::make_shared<BridgeShell>(&bridge), pool);
    for (const auto& c : lib::command_table()) disp->bind(c.name, [](const lib::Args&) { return lib::Reply::null(); });
    bridge.set_dispatcher(disp);
    shell::PluginEnv env;
    env.config = &config;
    env.pool = pool;
    env.links = std::make_shared<shell::CurrentLinks>();
    env.links->set({"ormix://start"});
    env.app_data_dir = [] { return dir; };
    env.open_url = [](const std::string&) { return Status::Ok(); };
    env.restart = [] {};
    env.program_file = [] { return std::string("/nonexistent/orx-velt"); };
    env.log_info = [](const std::string&) {};
    shell::bind_plugins(bridge, env);
    auto refuse = [](const std::string&, shell::PluginReply r) { r(false, "not available while fuzzing"); };
    bridge.add_plugin("plugin:http|fetch_send", refuse);
    bridge.add_plugin("plugin:opener|reveal_item_in_dir", refuse);

    static const char* const labels[] = {"main", "other", ""};
    app::CallOrigin origin{labels[(data[0] >> 1) % 3], (data[0] & 1) != 0};
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string msg(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      bridge.handle(msg, origin);
      if (msg.size() == 1) bridge.page_reset();  // a one-byte line stands for a page load
    }
    pool->wait_idle();
  }
  for (const auto& js : scripts)
    if (!well_formed(js)) std::abort();
  return 0;
}

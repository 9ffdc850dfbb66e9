/*
 * Carries calls between a web page and the native side: the page posts JSON text, and answers,
 * events and channel messages go back as script text handed to eval_. The injected page script
 * posts each call with a callback number and the token; handle() checks it, passes it to a plugin
 * handler or the dispatcher, and settles the page's promise. Channels named in the payload stay
 * registered while their call runs and get an end mark after its answer. Listeners, live channels
 * and the page generation are shared under mu_; a channel's own lock is taken before mu_, never
 * after it.
 */
#include "shell/bridge.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "lib/json_text.h"
#include "platform/random.h"

namespace velt::shell {

namespace {

std::string js_number(uint64_t v) { return std::to_string(v); }

}  // namespace

// Bound to the page generation it was made in: once page_reset() has raised the bridge's counter,
// send() returns false and end() does nothing, so no message reaches a callback of a later page.
// It holds a plain pointer, so the bridge must outlive it.
class Bridge::Channel : public lib::ProgressChannel {
 public:
  Channel(Bridge* b, uint64_t id, uint64_t generation) : b_(b), id_(id), generation_(generation) {}
  bool send(const std::string& json) override {
    std::lock_guard lk(mu_);
    if (ended_ || !alive()) return false;
    // Evaluated with mu_ still held, so scripts are handed over in index order even when several
    // threads send. The json is spliced in as it stands and must be complete JSON text.
    b_->eval_("window.__VELT_IPC__.call(" + js_number(id_) + ",{index:" + js_number(index_++) + ",message:" + json + "})");
    return true;
  }
  // The end mark (locks in the order of send: the channel's, then the bridge's).
  void end() {
    std::lock_guard lk(mu_);
    if (ended_ || !alive()) return;
    ended_ = true;
    b_->eval_("window.__VELT_IPC__.call(" + js_number(id_) + ",{index:" + js_number(index_++) + ",end:true})");
  }

 private:
  bool alive() {
    std::lock_guard lk(b_->mu_);
    return b_->generation_ == generation_;
  }
  Bridge* b_;
  uint64_t id_, generation_;
  std::mutex mu_;
  uint64_t index_ = 0;
  bool ended_ = false;
};

// Gives 32 lowercase hex digits, high half of each byte first: 0x3c becomes "3c". page_script()
// can therefore put the token between quotes without escaping.
std::string new_bridge_token() {
  static const char* hex = "0123456789abcdef";
  uint8_t b[16] = {0};
  if (!platform::secure_random(b, sizeof b))
    for (auto& x : b) x = static_cast<uint8_t>(platform::random_u32());
  std::string t;
  for (uint8_t x : b) {
    t.push_back(hex[x >> 4]);
    t.push_back(hex[x & 15]);
  }
  return t;
}

Bridge::Bridge(std::string token, Eval eval) : token_(std::move(token)), eval_(std::move(eval)) {}

// A second handler for the same command replaces the first. handle() reads plugins_ without a
// lock, so register handlers before calls can arrive.
void Bridge::add_plugin(const std::string& command, PluginHandler h) { plugins_[command] = std::move(h); }

void Bridge::settle(uint64_t callback, bool ok, const std::string& json) {
  eval_("window.__VELT_IPC__.settle(" + js_number(callback) + "," + (ok ? "true" : "false") + "," + json + ")");
}

void Bridge::handle(const std::string& message, const app::CallOrigin& origin_in) {
  auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto cb = j.find("callback");
  // Without an unsigned callback number there is no promise to settle, so the message is dropped
  // silently; from here on, a failure is answered.
  if (cb == j.end() || !cb->is_number_unsigned()) return;
  uint64_t callback = cb->get<uint64_t>();
  auto c = j.find("cmd");
  if (c == j.end() || !c->is_string()) return settle(callback, false, lib::json_string("invalid command"));
  std::string cmd = c->get<std::string>();
  std::string payload = "{}";
  if (auto p = j.find("payload"); p != j.end() && !p->is_null())
    payload = p->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The call's channels: resolved now, ended after the call's answer.
  std::vector<std::string> refs;
  // Only string values at the top level of an object payload count; a reference nested deeper is
  // not tied to the call.
  if (auto p = j.find("payload"); p != j.end() && p->is_object())
    for (const auto& [k, v] : p->items())
      if (v.is_string() && v.get<std::string>().rfind("__CHANNEL__:", 0) == 0) refs.push_back(v.get<std::string>());
  app::CallOrigin origin = origin_in;
  auto tok = j.find("token");
  // A missing or wrong token does not refuse the call by itself: it takes away the local origin,
  // and check_call decides what remains allowed. A right token never makes a foreign origin local.
  if (tok == j.end() || !tok->is_string() || tok->get<std::string>() != token_) origin.local = false;

  if (auto st = app::check_call(cmd, origin); !st) return settle(callback, false, lib::json_string(st.error()));

  auto channels = std::make_shared<std::vector<std::shared_ptr<Channel>>>();
  for (const auto& r : refs)
    if (auto ch = std::static_pointer_cast<Channel>(channel(r))) {
      std::lock_guard lk(mu_);
      live_[r] = ch;
      channels->push_back(ch);
    }
  // Keeps the channels alive until the answer, however late it comes. The order matters: answer,
  // then removal from live_, then the end marks. end() runs outside the mu_ block because it takes
  // the channel's lock first and mu_ second.
  auto finish = [this, callback, channels, refs](bool ok, const std::string& json) {
    settle(callback, ok, json);
    {
      std::lock_guard lk(mu_);
      for (const auto& r : refs) live_.erase(r);
    }
    for (auto& ch : *channels) ch->end();
  };
  if (cmd.rfind("plugin:", 0) == 0) {
    auto it = plugins_.find(cmd);
    if (it == plugins_.end()) return finish(false, lib::json_string(lib::command_not_found_text(cmd)));
    // A plugin's success value is already JSON, while its error is plain text and gets quoted
    // here; the dispatcher's results pass through unchanged.
    it->second(payload, [finish](bool ok, const std::string& v) { finish(ok, ok ? v : lib::json_string(v)); });
    return;
  }
  if (!dispatcher_) return finish(false, lib::json_string(lib::command_not_found_text(cmd)));
  bool handled = dispatcher_->invoke_dispatcher(lib::Call{cmd, payload, false}, finish);
  if (!handled) finish(false, lib::json_string(lib::command_not_found_text(cmd)));
}

std::shared_ptr<lib::ProgressChannel> Bridge::channel(const std::string& ref) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (ref.rfind(prefix, 0) != 0) return nullptr;
  std::string digits = ref.substr(prefix.size());
  // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
  // stoull cannot throw.
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  uint64_t id = std::stoull(digits);
  std::lock_guard lk(mu_);
  // During a call its registered channel is returned, so the index runs on and the end mark covers
  // these messages too; a second object would start again at 0. A channel created here is not
  // registered; handle() does that.
  if (auto it = live_.find(ref); it != live_.end()) return it->second;
  return std::make_shared<Channel>(this, id, generation_);
}

// Ids come from one counter across all events, which page_reset() does not rewind. Registering the
// same handler twice gives two ids and two calls per event.
uint64_t Bridge::listen(const std::string& event, uint64_t handler) {
  std::lock_guard lk(mu_);
  uint64_t id = next_event_++;
  listeners_[event].emplace_back(id, handler);
  return id;
}

void Bridge::unlisten(const std::string& event, uint64_t event_id) {
  std::lock_guard lk(mu_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase_if(it->second, [&](const auto& l) { return l.first == event_id; });
}

bool Bridge::emit(const std::string& event, const std::string& payload_json) {
  // The list is copied so that eval_ runs without mu_. A listener removed meanwhile may still be
  // called once; the page ignores a callback that no longer exists.
  std::vector<std::pair<uint64_t, uint64_t>> ls;
  {
    std::lock_guard lk(mu_);
    if (auto it = listeners_.find(event); it != listeners_.end()) ls = it->second;
  }
  for (const auto& [id, handler] : ls)
    eval_("window.__VELT_IPC__.call(" + js_number(handler) + ",{event:" + lib::json_string(event) +
          ",id:" + js_number(id) + ",payload:" + payload_json + "})");
  return true;
}

void Bridge::page_reset() {
  std::lock_guard lk(mu_);
  listeners_.clear();
  // Cuts off the old page's channels without visiting them: one made in generation 3 fails its
  // check as soon as the counter is 4.
  ++generation_;
}

// The script does nothing where the internals object already exists or the "velt" message handler
// is missing, so running it twice in a page is harmless. Promises wait in a map under numbers
// counted from 1 and are removed when settled, so a second answer is ignored; arguments that
// cannot be turned into JSON reject at once. Event and channel callbacks live apart from these, as
// window properties named "_" plus a random 32-bit number.
std::string Bridge::page_script() const {
  return R"JS((function () {
  if (window.__TAURI_INTERNALS__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.velt) return;
  var post = window.webkit.messageHandlers.velt;
  var token = ")JS" + token_ + R"JS(";
  var pending = new Map();
  var next = 1;
  function transformCallback(cb, once) {
    var id = crypto.getRandomValues(new Uint32Array(1))[0];
    window["_" + id] = function (r) {
      if (once) delete window["_" + id];
      return cb && cb(r);
    };
    return id;
  }
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      var text;
      try {
        text = JSON.stringify({ cmd: cmd, callback: id, payload: args === undefined ? {} : args, token: token });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
        return;
      }
      post.postMessage(text);
    });
  }
  Object.defineProperty(window, "__VELT_IPC__", {
    value: Object.freeze({
      settle: function (id, ok, value) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value); else p.reject(value);
      },
      call: function (cb, value) {
        var f = window["_" + cb];
        if (typeof f === "function") f(value);
      },
    }),
  });
  Object.defineProperty(window, "__TAURI_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                           metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main" } } }),
  });
  // Links meant for a new browsing context (target "_blank", or a click with
  // Ctrl or Shift) on web, mail and phone addresses open with the system's
  // handler instead of in the web view.
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    var blank = a.target === "_blank";
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) { console.error(err); });
  });
})();)JS";
}

}  // namespace velt::shell

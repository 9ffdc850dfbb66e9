// The command bridge between the page and the native side, free of any
// window toolkit: it takes the page's call messages, vets each call (only
// from the embedded pages, with the page's bridge token, and for "plugin:"
// commands the permission table), runs it (a shell plugin or the program's
// command dispatcher), and answers by handing JavaScript to `eval`: the
// call's settlement, channel messages with their end mark, and events for
// the page's listeners.
//
// Thread-safe: replies, channel messages and events may come from any
// thread; `eval` must accept calls from any thread (the toolkit layer posts
// them to its main loop, which keeps their order).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/acl.h"
#include "lib/dispatcher.h"
#include "lib/shell.h"

namespace velt::shell {

// A plugin command's answer: ok with a JSON value, or an error text.
using PluginReply = std::function<void(bool ok, const std::string& json_or_text)>;
// A plugin command: its argument object as JSON text and the reply.
using PluginHandler = std::function<void(const std::string& args_json, PluginReply reply)>;

class Bridge {
 public:
  using Eval = std::function<void(const std::string& js)>;

  Bridge(std::string token, Eval eval);

  // The program's own commands; set before the first call.
  void set_dispatcher(std::shared_ptr<lib::Dispatcher> d) { dispatcher_ = std::move(d); }
  void add_plugin(const std::string& command, PluginHandler h);

  // One message of the page: {"cmd", "callback", "payload", "token"} as JSON.
  void handle(const std::string& message, const app::CallOrigin& origin);

  // A channel reference ("__CHANNEL__:<id>") as a native channel. The
  // channels named in a call's arguments get their end mark after that
  // call's answer.
  std::shared_ptr<lib::ProgressChannel> channel(const std::string& ref);

  // Events: the page's listeners, by event name.
  uint64_t listen(const std::string& event, uint64_t handler);
  void unlisten(const std::string& event, uint64_t event_id);
  // Delivers `payload_json` to every listener of `event`; true when the
  // event could be handed on (also when nobody listens).
  bool emit(const std::string& event, const std::string& payload_json);

  // A new page was loaded: its listeners and channels are gone.
  void page_reset();

  const std::string& token() const { return token_; }

  // The script that gives the page its bridge object (run at document start
  // in the embedded pages only).
  std::string page_script() const;

 private:
  class Channel;
  void settle(uint64_t callback, bool ok, const std::string& json);

  std::string token_;
  Eval eval_;
  std::shared_ptr<lib::Dispatcher> dispatcher_;
  std::map<std::string, PluginHandler> plugins_;
  std::mutex mu_;
  uint64_t next_event_ = 1;
  uint64_t generation_ = 0;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> listeners_;  // event -> (id, handler)
  std::map<std::string, std::shared_ptr<Channel>> live_;                         // channels of running calls
};

// A random token for one run's bridge.
std::string new_bridge_token();

}  // namespace velt::shell

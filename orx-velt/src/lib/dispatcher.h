// The command dispatcher: the one handler of the UI's native command calls.
//
// It knows the program's 27 commands (lib/commands.h) by exact name, takes
// each command's arguments out of the call's JSON object by the table's kinds,
// runs the command at once (sync) or as one task on the TaskPool (async), and
// answers the responder exactly once: a JSON reply on success, a JSON string
// holding the error text on failure. The handlers themselves are bound by
// the packages that own them (bind()); a command whose handler is not bound
// is not handled. The dispatcher keeps no state of its own while it runs;
// binding must be finished before the first call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/commands.h"
#include "lib/shell.h"
#include "lib/task_pool.h"
#include "platform/outcome.h"

namespace velt::lib {

enum class ArgKind { Text, OptText, U32, OptTextList, Channel };

struct ArgSpec {
  const char* key;
  ArgKind kind;
};

struct CommandSpec {
  const char* name;
  bool async;
  std::vector<ArgSpec> args;
  const char* owner = "";  // the package that binds the handler
};

// The 27 commands of lib/commands.h, with their argument keys and kinds in
// extraction order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(const std::string& name);

// Arguments of one call after extraction.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, uint32_t, std::vector<std::string>,
                             std::shared_ptr<ProgressChannel>>;
  const std::string& text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  uint32_t u32(const std::string& key) const;
  std::optional<std::vector<std::string>> opt_list(const std::string& key) const;
  std::shared_ptr<ProgressChannel> channel(const std::string& key) const;
  void put(const std::string& key, Value v) { values_[key] = std::move(v); }

 private:
  std::map<std::string, Value> values_;
};

// A command's answer: `body` is the JSON reply when ok, else the error text.
struct Reply {
  bool ok = true;
  std::string body;
  static Reply json(std::string json_text) { return Reply{true, std::move(json_text)}; }
  static Reply null() { return Reply{true, "null"}; }
  static Reply boolean(bool b) { return Reply{true, b ? "true" : "false"}; }
  static Reply error(std::string text) { return Reply{false, std::move(text)}; }
  // A text result, encoded with serialize_string_result.
  static Reply text(const std::string& t);
  static Reply from(const Res<std::string>& text_result);
};

// One call as the bridge delivers it.
struct Call {
  std::string name;
  std::string payload;      // the argument object as JSON text
  bool raw_bytes = false;   // the payload is raw bytes, not a JSON object
};

// Receives the one answer: ok with the JSON reply, or rejected with a JSON
// value (the error text as a JSON string).
using Responder = std::function<void(bool ok, const std::string& json)>;

using Handler = std::function<Reply(const Args&)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<Shell> shell, std::shared_ptr<TaskPool> pool);

  // Binds the handler of a command of the table; false for an unknown name.
  bool bind(const std::string& name, Handler h);
  // Whether a handler is bound for the command.
  bool bound(const std::string& name) const { return handlers_.count(name) != 0; }

  // Handles one call; false when the name is not one of the bound commands
  // (the responder is then not used).
  bool invoke_dispatcher(const Call& call, Responder responder);

 private:
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<TaskPool> pool_;
  std::map<std::string, Handler> handlers_;
};

// The text the shell uses for a call that no handler took.
std::string command_not_found_text(const std::string& name);

}  // namespace velt::lib

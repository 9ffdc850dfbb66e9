#include "lib/dispatcher.h"

#include <nlohmann/json.hpp>

#include "lib/json_text.h"

namespace velt::lib {

namespace {
using K = ArgKind;
}

const std::vector<CommandSpec>& command_table() {
#define VELT_ARGS(...) __VA_ARGS__
#define A(key, kind) ArgSpec{#key, K::kind}
#define VELT_ASYNC_sync false
#define VELT_ASYNC_async true
#define VELT_COMMAND_ROW(name, owner, run, args) CommandSpec{#name, VELT_ASYNC_##run, {VELT_ARGS args}, #owner},
  static const std::vector<CommandSpec> t = {VELT_COMMANDS(VELT_COMMAND_ROW)};
#undef VELT_COMMAND_ROW
#undef VELT_ASYNC_async
#undef VELT_ASYNC_sync
#undef A
#undef VELT_ARGS
  return t;
}

const CommandSpec* find_command(const std::string& name) {
  for (const auto& c : command_table())
    if (name == c.name) return &c;
  return nullptr;
}

const std::string& Args::text(const std::string& key) const { return std::get<std::string>(values_.at(key)); }

std::optional<std::string> Args::opt_text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

uint32_t Args::u32(const std::string& key) const { return std::get<uint32_t>(values_.at(key)); }

std::optional<std::vector<std::string>> Args::opt_list(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) return std::nullopt;
  return std::get<std::vector<std::string>>(it->second);
}

std::shared_ptr<ProgressChannel> Args::channel(const std::string& key) const {
  return std::get<std::shared_ptr<ProgressChannel>>(values_.at(key));
}

Reply Reply::text(const std::string& t) { return from(Res<std::string>(t)); }

Reply Reply::from(const Res<std::string>& r) {
  if (!r) return error(r.error());
  auto enc = serialize_string_result(*r);
  if (!enc) return error(enc.error());
  return json(*enc);
}

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

namespace {

std::string json_type_name(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "floating point number";
  return v.type_name();
}

std::string arg_error(const CommandSpec& c, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + c.name + "`: " + reason;
}

// Extracts every argument of `c` from `payload`; the first failure is the
// bridge's argument error.
Res<Args> extract(const CommandSpec& c, const Call& call, Shell& shell) {
  Args out;
  if (c.args.empty()) return out;
  nlohmann::json obj;
  if (call.raw_bytes) {
    return fail(arg_error(c, c.args.front().key, "the payload is raw bytes, not a JSON object"));
  }
  try {
    obj = nlohmann::json::parse(call.payload.empty() ? "{}" : call.payload);
  } catch (const std::exception& e) {
    return fail(arg_error(c, c.args.front().key, e.what()));
  }
  if (!obj.is_object()) return fail(arg_error(c, c.args.front().key, "expected a JSON object of arguments"));
  for (const auto& a : c.args) {
    auto it = obj.find(a.key);
    bool absent = it == obj.end() || it->is_null();
    switch (a.kind) {
      case ArgKind::Text:
      case ArgKind::OptText:
        if (absent) {
          if (a.kind == ArgKind::Text)
            return fail(arg_error(c, a.key, std::string("command ") + c.name + " missing required key " + a.key));
          break;
        }
        if (!it->is_string())
          return fail(arg_error(c, a.key, "invalid type: " + json_type_name(*it) + ", expected a string"));
        out.put(a.key, it->get<std::string>());
        break;
      case ArgKind::U32:
        if (absent) return fail(arg_error(c, a.key, std::string("command ") + c.name + " missing required key " + a.key));
        if (it->is_number_unsigned()) {
          uint64_t v = it->get<uint64_t>();
          if (v > 0xFFFFFFFFull)
            return fail(arg_error(c, a.key, "invalid value: integer `" + std::to_string(v) + "`, expected u32"));
          out.put(a.key, static_cast<uint32_t>(v));
        } else if (it->is_number_integer()) {
          return fail(arg_error(c, a.key, "invalid value: integer `" + std::to_string(it->get<int64_t>()) +
                                              "`, expected u32"));
        } else {
          return fail(arg_error(c, a.key, "invalid type: " + json_type_name(*it) + ", expected u32"));
        }
        break;
      case ArgKind::OptTextList: {
        if (absent) break;
        if (!it->is_array())
          return fail(arg_error(c, a.key, "invalid type: " + json_type_name(*it) + ", expected a sequence"));
        std::vector<std::string> list;
        for (const auto& e : *it) {
          if (!e.is_string())
            return fail(arg_error(c, a.key, "invalid type: " + json_type_name(e) + ", expected a string"));
          list.push_back(e.get<std::string>());
        }
        out.put(a.key, std::move(list));
        break;
      }
      case ArgKind::Channel: {
        if (absent) return fail(arg_error(c, a.key, std::string("command ") + c.name + " missing required key " + a.key));
        if (!it->is_string()) return fail(arg_error(c, a.key, "invalid type: expected a channel reference"));
        auto ch = shell.channel(it->get<std::string>());
        if (!ch) return fail(arg_error(c, a.key, "invalid channel reference " + it->get<std::string>()));
        out.put(a.key, ch);
        break;
      }
    }
  }
  return out;
}

void answer(const Responder& r, const Reply& rep) {
  if (rep.ok) r(true, rep.body);
  else r(false, json_string(rep.body));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<Shell> shell, std::shared_ptr<TaskPool> pool)
    : shell_(std::move(shell)), pool_(std::move(pool)) {}

bool Dispatcher::bind(const std::string& name, Handler h) {
  if (!find_command(name)) return false;
  handlers_[name] = std::move(h);
  return true;
}

bool Dispatcher::invoke_dispatcher(const Call& call, Responder responder) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  auto hit = handlers_.find(spec->name);
  if (hit == handlers_.end()) return false;
  const Handler& h = hit->second;
  auto run = [spec, call, &h, shell = shell_](const Responder& resp) {
    auto args = extract(*spec, call, *shell);
    if (!args) {
      resp(false, json_string(args.error()));
      return;
    }
    Reply rep;
    try {
      rep = h(*args);
    } catch (const std::exception& e) {
      rep = Reply::error(e.what());
    }
    answer(resp, rep);
  };
  if (!spec->async) {
    run(responder);
  } else {
    pool_->post([run, responder = std::move(responder)] { run(responder); });
  }
  return true;
}

}  // namespace velt::lib

/*
 * Turns the text of a JSON-RPC 2.0 request into the text of its answer and converts between JSON
 * and RpcValue. Handle parses with a nesting bound, splits a batch and gives each request to
 * handleOne, which checks the envelope, looks up the method, converts its single optional argument
 * and calls it. The outcome is wrapped as a result or an error. Methods and namespaces come from
 * Register, and nothing here locks them, so it must not run while another thread is in Handle.
 */
#include "nodeext/rpcquarn/jsonrpc.h"

#include <nlohmann/json.hpp>

#include "nodeext/rpcquarn/paramschema.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::rpcquarn {

namespace {

using Json = nlohmann::ordered_json;  // objects keep the order of their fields

// Thrown out of the parser callback to abandon the text at once; parseBounded catches it together
// with syntax errors.
struct JrpcDepthError {};

// Parses with a bound on nesting; none on a syntax error or too deep a value.
std::optional<Json> parseBounded(std::string_view text) {
  try {
    // The outermost value has depth 0, so "[[1]]" reports 0, 1 and 2. The bound also limits how
    // deep fromJson recurses on the parsed value.
    Json j = Json::parse(
        text.begin(), text.end(),
        [](int depth, Json::parse_event_t, Json&) {
          if (depth > kMaxJsonDepth) throw JrpcDepthError{};
          return true;
        },
        true);
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

// The parser stores 5 as unsigned and -5 as signed, so a method has to expect either integer type.
// An integer beyond 64 bits arrives as a double. Null becomes a default RpcValue.
RpcValue fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return RpcValue(j.get<bool>());
    case Json::value_t::number_integer: return RpcValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: return RpcValue(j.get<uint64_t>());
    case Json::value_t::number_float: return RpcValue(j.get<double>());
    case Json::value_t::string: return RpcValue(j.get<std::string>());
    case Json::value_t::array: {
      RpcList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(fromJson(e));
      return RpcValue(std::move(l));
    }
    case Json::value_t::object: {
      RpcValue o{RpcObject{}};
      for (auto it = j.begin(); it != j.end(); ++it) o.Set(it.key(), fromJson(it.value()));
      return o;
    }
    default: return RpcValue();
  }
}

Json toJson(const RpcValue& v) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool b) const { return b; }
    Json operator()(int64_t i) const { return i; }
    Json operator()(uint64_t u) const { return u; }
    // JSON has no NaN or infinity; the library writes them as null.
    Json operator()(double d) const { return d; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(const RpcList& l) const {
      // Created explicitly as an array, because a default Json is null and an empty list would
      // come out as null instead of [].
      Json a = Json::array();
      for (const auto& e : l) a.push_back(toJson(e));
      return a;
    }
    Json operator()(const RpcObject& o) const {
      Json obj = Json::object();
      for (const auto& [k, e] : o) obj[k] = toJson(e);
      return obj;
    }
  };
  return std::visit(Visitor{}, v.v);
}

// A text is taken as it is; any other kind must be an object and pass both checks. ReadParam gives
// no record or method name, so from there the checks run with empty ones.
qc::Result<RpcValue> paramFromJson(const Json& j, ParamKind kind, std::string_view record = {},
                                   std::string_view method = {}) {
  if (kind == ParamKind::Text) {
    if (!j.is_string()) return qc::Error::Text("invalid argument 0: want a text");
    return RpcValue(j.get<std::string>());
  }
  if (!j.is_object()) return qc::Error::Text("invalid argument 0: want an object");
  RpcValue v = fromJson(j);
  if (qc::Error e = CheckParamRecord(record, v)) return e;
  if (qc::Error e = CheckRequiredParams(method, v)) return e;
  return v;
}

Json errorAnswer(const Json& id, int code, const std::string& message) {
  // The library turns a braced list into an object when its items are all pairs that start with a
  // string, which is how the nested error object arises.
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

qc::Result<RpcValue> ReadParam(std::string_view json, ParamKind kind) {
  auto j = parseBounded(json);
  if (!j) return qc::Error::Text("invalid argument 0: not a JSON value");
  return paramFromJson(*j, kind);
}

qc::Result<RpcValue> ParseJsonValue(std::string_view json) {
  auto j = parseBounded(json);
  if (!j) return qc::Error::Text("not a JSON value");
  return fromJson(*j);
}

std::string JsonText(const RpcValue& v) {
  // Compact output. Invalid UTF-8 in a string is replaced, where the default handler would throw.
  return toJson(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// handleOne copies the code and the data into the error object, so a client can read the delay
// from error.data.retryAfterMs.
MethodOutcome BusyOutcome(const qc::Error& busy) {
  MethodOutcome out;
  out.err = busy;
  out.code = kBusyErrorCode;
  RpcValue data{RpcObject{}};
  data.Set("retryAfterMs", RpcValue(int64_t{kBusyRetryAfterMs}));
  data.Set("reason", RpcValue(std::string("as many calls as the node lets wait are waiting for it; try again later")));
  out.data = std::move(data);
  return out;
}

// Recognised by the exact text, so an error that words it differently or adds a prefix does not
// count as busy.
bool IsBusy(const qc::Error& err) { return err && err.text() == "busy"; }

// A second registration under the same wire name replaces the first. The namespace is not derived
// from the wire name; it serves HasNamespace and the rpc_modules answer.
void JsonRpcServer::Register(const std::string& ns, const std::string& wireName, RpcMethod m) {
  namespaces_[ns] = true;
  methods_[wireName] = std::move(m);
}

bool JsonRpcServer::HasNamespace(const std::string& ns) const { return namespaces_.count(ns) != 0; }

namespace {

// One request object; none for a notification.
std::optional<Json> handleOne(const std::map<std::string, RpcMethod>& methods,
                              const std::map<std::string, bool>& namespaces, const Json& req) {
  if (!req.is_object()) return errorAnswer(nullptr, -32600, "invalid request");
  // A missing id makes a notification; an id of null does not, and is answered with null.
  const bool notification = !req.contains("id");
  Json id = notification ? Json(nullptr) : req["id"];
  if (!id.is_null() && !id.is_string() && !id.is_number()) return errorAnswer(nullptr, -32600, "invalid request");
  // Envelope errors return before the notification test at the end, so a request with neither id
  // nor version is still answered.
  if (auto vit = req.find("jsonrpc"); vit == req.end() || !vit->is_string() || vit->get<std::string>() != "2.0")
    return errorAnswer(id, -32600, "invalid request");
  auto mit = req.find("method");
  if (mit == req.end() || !mit->is_string()) return errorAnswer(id, -32600, "invalid request");
  const std::string name = mit->get<std::string>();
  Json answer;
  // Tested before the lookup, so a method registered under this name would not be reached.
  if (name == "rpc_modules") {
    Json mods = Json::object();
    for (const auto& [ns, on] : namespaces) mods[ns] = "1.0";
    mods["rpc"] = "1.0";
    answer = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", mods}};
  } else if (auto it = methods.find(name); it == methods.end()) {
    answer = errorAnswer(id, -32601, util::strfmt::Sprintf("the method %s does not exist/is not available", name));
    // The methods this server does serve, so a client learns them here.
    Json served = Json::array();
    for (const auto& [wire, m] : methods) served.push_back(wire);
    answer["error"]["data"] = Json{{"methods", std::move(served)}};
  } else {
    const RpcMethod& m = it->second;
    // Points into req, which outlives the call, so the arguments are not copied here.
    std::vector<const Json*> params;
    if (auto pit = req.find("params"); pit != req.end() && !pit->is_null()) {
      if (!pit->is_array()) {
        if (notification) return std::nullopt;
        return errorAnswer(id, -32602, "non-array args");
      }
      for (const auto& p : *pit) params.push_back(&p);
    }
    const size_t want = m.param == ParamKind::None ? 0 : 1;
    // For a method without a parameter, [null] is already one too many. For a method with one,
    // absent params, [] and [null] all count as missing.
    if (params.size() > want) {
      answer = errorAnswer(id, -32602, util::strfmt::Sprintf("too many arguments, want at most %d", want));
    } else if (want == 1 && (params.empty() || params[0]->is_null())) {
      answer = errorAnswer(id, -32602, "missing value for required argument 0");
    } else {
      std::optional<RpcValue> arg;
      qc::Error perr;
      if (want == 1) {
        auto r = paramFromJson(*params[0], m.param, m.record, name);
        if (r.ok()) arg = std::move(r).value(); else perr = r.error();
      }
      if (perr) {
        answer = errorAnswer(id, -32602, perr.text());
      } else {
        MethodOutcome out;
        try {
          // Notifications are called too; their outcome is dropped below. A method without a
          // parameter gets a null pointer.
          out = m.call(arg ? &*arg : nullptr);
        } catch (...) {
          // The assignment did not happen, so out keeps its default code, and the text of the
          // exception is not passed on.
          out.err = qc::Error::Text("method handler crashed");
        }
        if (out.err) {
          answer = errorAnswer(id, out.code, out.err.text());
          if (!out.data.IsNull()) answer["error"]["data"] = toJson(out.data);
        }
        else answer = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", toJson(out.result)}};
      }
    }
  }
  if (notification) return std::nullopt;
  return answer;
}

}  // namespace

std::string JsonRpcServer::Handle(std::string_view body) const {
  try {
    auto j = parseBounded(body);
    if (!j) return errorAnswer(nullptr, -32700, "parse error").dump();
    if (j->is_array()) {
      if (j->empty()) return errorAnswer(nullptr, -32600, "empty batch").dump();
      // Checked before the first request runs, so an oversized batch has no partial effect;
      // exactly kMaxBatch requests are accepted.
      if (j->size() > kMaxBatch) return errorAnswer(nullptr, -32600, "batch too large").dump();
      Json out = Json::array();
      for (const auto& req : *j)
        if (auto a = handleOne(methods_, namespaces_, req)) out.push_back(std::move(*a));
      // Answers keep the order of the requests, less the notifications: three requests with one
      // notification give two answers. A batch of notifications alone gives an empty string, not
      // [].
      return out.empty() ? std::string() : out.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto a = handleOne(methods_, namespaces_, *j);
    return a ? a->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string();
  } catch (...) {
    // An exception outside the handler call ends here and replaces the whole answer, including
    // batch answers already gathered.
    return errorAnswer(nullptr, -32603, "internal error").dump();
  }
}

}  // namespace qc::nodeext::rpcquarn

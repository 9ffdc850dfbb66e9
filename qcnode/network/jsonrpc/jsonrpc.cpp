#include "network/jsonrpc/jsonrpc.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/jsontext.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::jsonrpc {

namespace {

using Json = nlohmann::ordered_json;  // objects keep the order of their fields

struct JrpcDepthError {};

// Parses with a bound on nesting; none on a syntax error or too deep a value.
std::optional<Json> parseBounded(std::string_view text) {
  try {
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
    Json operator()(double d) const { return d; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(const RpcList& l) const {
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

qc::Result<RpcValue> paramFromJson(const Json& j, ParamKind kind, const RpcMethod* m = nullptr) {
  if (kind == ParamKind::Text) {
    if (!j.is_string()) return qc::Error::Text("invalid argument 0: want a text");
    return RpcValue(j.get<std::string>());
  }
  if (!j.is_object()) return qc::Error::Text("invalid argument 0: want an object");
  RpcValue v = fromJson(j);
  if (m && m->check) {
    if (qc::Error e = m->check(v)) return e;
  }
  return v;
}

Json errorAnswer(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What making one answer holds of the server's answer budget beside the
// answer's text (the call's result and the JSON tree written from it),
// given back with the answer once its text is made.
class makingHold {
 public:
  makingHold() = default;
  makingHold(AnswerAllowance* allowance, size_t n) : allowance_(allowance), n_(n) {}
  makingHold(makingHold&& o) noexcept : allowance_(std::exchange(o.allowance_, nullptr)), n_(o.n_) {}
  makingHold& operator=(makingHold&& o) noexcept {
    if (this != &o) {
      release();
      allowance_ = std::exchange(o.allowance_, nullptr);
      n_ = o.n_;
    }
    return *this;
  }
  ~makingHold() { release(); }

 private:
  void release() {
    if (allowance_) allowance_->GiveMaking(n_);
    allowance_ = nullptr;
  }
  AnswerAllowance* allowance_ = nullptr;
  size_t n_ = 0;
};

// One answer: a JSON object and, for a result given as text, that text,
// written as the object's last member "result".
struct rpcAnswer {
  rpcAnswer() = default;
  rpcAnswer(Json j, std::string raw = {}) : json(std::move(j)), rawResult(std::move(raw)) {}  // NOLINT: implicit
  Json json;
  std::string rawResult;
  bool changedState = false;  // a method that may change state ran
  // The server's answer budget had no room for making it: it is not given.
  bool noRoom = false;
  makingHold making;
};

// The answer's text; a result given as text is moved into it (written in
// front of, in its own room when it has some).
std::string answerText(rpcAnswer& a) {
  std::string s = dumpJson(a.json);
  if (a.rawResult.empty()) return s;
  // `s` is an object holding at least "jsonrpc": its closing brace moves
  // behind the result.
  s.pop_back();
  s += ",\"result\":";
  std::string out = std::move(a.rawResult);
  out.insert(0, s);
  out += '}';
  return out;
}

// Whether an object's keys are all different (the JSON library keeps one
// value of a key written twice).
bool keysDiffer(const RpcObject& o) {
  std::vector<std::string_view> keys;
  keys.reserve(o.size());
  for (const auto& kv : o) keys.emplace_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// Writes `v` as JsonText writes it, without building the JSON library's
// tree of it; false (`w` then unusable) for an object with a key twice,
// which is left to the library.
bool writeValue(JsonTextWriter& w, const RpcValue& v) {
  struct Visitor {
    JsonTextWriter& w;
    bool operator()(std::monostate) const { return w.Null(), true; }
    bool operator()(bool b) const { return w.Bool(b), true; }
    bool operator()(int64_t i) const { return w.Int(i), true; }
    bool operator()(uint64_t u) const { return w.Uint(u), true; }
    bool operator()(double d) const { return w.Raw(dumpJson(Json(d))), true; }
    bool operator()(const std::string& t) const { return w.String(t), true; }
    bool operator()(const RpcList& l) const {
      w.BeginArray();
      for (const RpcValue& e : l)
        if (!writeValue(w, e)) return false;
      w.EndArray();
      return true;
    }
    bool operator()(const RpcObject& o) const {
      if (o.size() > 1 && !keysDiffer(o)) return false;
      w.BeginObject();
      for (const auto& [k, e] : o) {
        w.Key(k);
        if (!writeValue(w, e)) return false;
      }
      w.EndObject();
      return true;
    }
  };
  return std::visit(Visitor{w}, v.v);
}

// The JSON text of a call's result, as JsonText writes it: straight from
// the value into a text with `room` bytes (and some for the answer's other
// members, see answerText).
std::string resultText(const RpcValue& v, size_t room) {
  JsonTextWriter w(room + 64);
  if (!writeValue(w, v)) return JsonText(v);
  return w.Take();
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

std::string JsonText(const RpcValue& v) { return dumpJson(toJson(v)); }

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

bool IsBusy(const qc::Error& err) { return err && err.text() == "busy"; }

void JsonRpcServer::Register(const std::string& ns, const std::string& wireName, RpcMethod m) {
  std::lock_guard lk(mu_);
  namespaces_[ns] = true;
  methods_[wireName] = std::move(m);
}

bool JsonRpcServer::HasNamespace(const std::string& ns) const {
  std::lock_guard lk(mu_);
  return namespaces_.count(ns) != 0;
}

std::optional<RpcMethod> JsonRpcServer::Lookup(const std::string& wireName) const {
  std::lock_guard lk(mu_);
  auto it = methods_.find(wireName);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

MethodOutcome InvalidArgument(size_t pos, const qc::Error& err) {
  MethodOutcome out;
  out.err = qc::Error::Text(util::strfmt::Sprintf("invalid argument %d: %v", pos, err));
  out.code = -32602;
  return out;
}

namespace {

// The elements of "params" (null: absent) for a typed argument list.
qc::Result<RpcArgs> splitArgs(const Json* params, const std::vector<bool>& optional) {
  RpcArgs out(optional.size());
  size_t n = 0;
  if (params && !params->is_null()) {
    if (!params->is_array()) return qc::Error::Text("non-array args");
    n = params->size();
  }
  if (n > optional.size())
    return qc::Error::Text(util::strfmt::Sprintf("too many arguments, want at most %d", optional.size()));
  for (size_t i = 0; i < optional.size(); ++i) {
    if (i < n) {
      const Json& e = (*params)[i];
      if (!e.is_null()) out[i] = dumpJson(e);
      else if (!optional[i]) out[i] = "null";
    } else if (!optional[i]) {
      return qc::Error::Text(util::strfmt::Sprintf("missing value for required argument %d", i));
    }
  }
  return out;
}

// Parses with the nesting bound; the reader's error text on failure.
qc::Result<Json> parseReporting(std::string_view text) {
  try {
    return Json::parse(
        text.begin(), text.end(),
        [](int depth, Json::parse_event_t, Json&) {
          if (depth > kMaxJsonDepth) throw JrpcDepthError{};
          return true;
        },
        true);
  } catch (const JrpcDepthError&) {
    return qc::Error::Text(util::strfmt::Sprintf("json: nesting deeper than %d", kMaxJsonDepth));
  } catch (const std::exception& e) {
    return qc::Error::Text(e.what());
  }
}

// The method's answer (with "id" `id`) to a call with `params` (null: absent).
rpcAnswer callMethod(const RpcMethod& m, const std::string& name, const Json* params, const Json& id) {
  MethodOutcome out;
  auto run = [&](auto&& body) {
    try {
      out = body();
    } catch (const std::exception& e) {
      util::clog::Printf(util::clog::CL_RPC, util::clog::L_CRITICAL_ERROR, false, "RPC method %s crashed: %s\n", name,
                         e.what());
      out = MethodOutcome{qc::Error::Text("method handler crashed"), {}};
    } catch (...) {
      util::clog::Printf(util::clog::CL_RPC, util::clog::L_CRITICAL_ERROR, false, "RPC method %s crashed: %s\n", name,
                         "unknown failure");
      out = MethodOutcome{qc::Error::Text("method handler crashed"), {}};
    }
  };
  if (m.callArgs) {
    auto split = splitArgs(params, m.args);
    if (!split.ok()) return errorAnswer(id, -32602, split.error().text());
    run([&] { return m.callArgs(split.value()); });
  } else {
    std::vector<const Json*> given;
    if (params && !params->is_null()) {
      if (!params->is_array()) return errorAnswer(id, -32602, "non-array args");
      for (const auto& p : *params) given.push_back(&p);
    }
    const size_t want = m.param == ParamKind::None ? 0 : 1;
    if (given.size() > want)
      return errorAnswer(id, -32602, util::strfmt::Sprintf("too many arguments, want at most %d", want));
    if (want == 1 && (given.empty() || given[0]->is_null()))
      return errorAnswer(id, -32602, "missing value for required argument 0");
    std::optional<RpcValue> arg;
    if (want == 1) {
      auto r = paramFromJson(*given[0], m.param, &m);
      if (!r.ok()) return errorAnswer(id, -32602, r.error().text());
      arg = std::move(r).value();
    }
    run([&] { return m.call(arg ? &*arg : nullptr); });
  }
  if (out.err) {
    Json answer = errorAnswer(id, out.code, out.err.text());
    if (!out.data.IsNull()) answer["error"]["data"] = toJson(out.data);
    return {std::move(answer)};
  }
  // Making the answer holds the result and the text written from it until
  // the text is made: room for what passes the call's reserve
  // (kCallAnswerReserve, taken before it ran) is taken from the server's
  // answer budget first. Without room the answer is not made, unless the
  // call may have changed state.
  const bool raw = !out.rawResult.empty();
  makingHold making;
  AnswerAllowance* allowance = CurrentRequest().answer;
  // The text of a result takes at most the memory of the result.
  const size_t resultBytes = raw ? 0 : HeldBytes(out.result);
  const size_t holds = raw ? out.rawResult.size() : 2 * resultBytes;
  if (allowance && holds > kCallAnswerReserve) {
    const size_t bytes = holds - kCallAnswerReserve;
    if (allowance->TakeMaking(bytes)) {
      making = makingHold(allowance, bytes);
    } else if (m.changesState) {
      allowance->TakeMakingAnyway(bytes);
      making = makingHold(allowance, bytes);
    } else {
      rpcAnswer refused;
      refused.noRoom = true;
      return refused;
    }
  }
  if (!raw) {
    out.rawResult = resultText(out.result, resultBytes);
    out.result = RpcValue();
  }
  rpcAnswer answer(Json{{"jsonrpc", "2.0"}, {"id", id}}, std::move(out.rawResult));
  answer.making = std::move(making);
  return answer;
}

}  // namespace

qc::Result<RpcArgs> SplitPositionalArgs(std::string_view params, const std::vector<bool>& optional) {
  if (params.find_first_not_of(" \t\r\n") == std::string_view::npos) return splitArgs(nullptr, optional);
  auto j = parseReporting(params);
  if (!j.ok()) return j.error();
  return splitArgs(&j.value(), optional);
}

namespace {

// One request object; none for a notification.
// `methodsListed`: an unknown method's error listed the served methods
// already (it is set when this one does).
std::optional<rpcAnswer> handleOne(const JsonRpcServer& srv, const std::map<std::string, bool>& namespaces,
                              const std::map<std::string, RpcMethod>& methods, std::mutex& mu, const Json& req,
                              bool& methodsListed) {
  if (!req.is_object()) return errorAnswer(nullptr, -32600, "invalid request");
  const bool notification = !req.contains("id");
  Json id = notification ? Json(nullptr) : req["id"];
  if (!id.is_null() && !id.is_string() && !id.is_number()) return errorAnswer(nullptr, -32600, "invalid request");
  if (auto vit = req.find("jsonrpc"); vit == req.end() || !vit->is_string() || vit->get<std::string>() != "2.0")
    return errorAnswer(id, -32600, "invalid request");
  auto mit = req.find("method");
  if (mit == req.end() || !mit->is_string()) return errorAnswer(id, -32600, "invalid request");
  const std::string name = mit->get<std::string>();
  rpcAnswer answer;
  if (name == "rpc_modules") {
    Json mods = Json::object();
    {
      std::lock_guard lk(mu);
      for (const auto& [ns, on] : namespaces) mods[ns] = "1.0";
    }
    mods["rpc"] = "1.0";
    answer.json = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", mods}};
  } else if (auto m = srv.Lookup(name); !m) {
    answer.json = errorAnswer(id, -32601, util::strfmt::Sprintf("the method %s does not exist/is not available", name));
    // The methods this server does serve, so a client learns them here
    // (once a batch: a batch of unknown calls is not worth a list each).
    if (!methodsListed) {
      methodsListed = true;
      Json served = Json::array();
      {
        std::lock_guard lk(mu);
        for (const auto& [wire, rm] : methods) served.push_back(wire);
      }
      answer.json["error"]["data"] = Json{{"methods", std::move(served)}};
    }
  } else {
    auto pit = req.find("params");
    const Json* params = pit == req.end() ? nullptr : &*pit;
    if (notification && params && !params->is_null() && !params->is_array()) return std::nullopt;
    answer = callMethod(*m, name, params, id);
    answer.changedState = m->changesState;
  }
  if (notification) return std::nullopt;
  return answer;
}

// Why a call is answered without (or in place of) its own answer: its
// error's code, text and data.
struct unrunReason {
  int code;
  const char* text;
  Json data;
};

unrunReason lateReason() {
  return {-32000, kRequestTimeoutText, Json{{"reason", "the request's time limit passed before this call ran"}}};
}

// The reason an answer the request's allowance refused is not given.
unrunReason refusedReason(AnswerBudget::Refusal r, const AnswerAllowance& allowance) {
  if (r == AnswerBudget::Refusal::TooLarge)
    return {kResponseTooLargeCode, kResponseTooLargeText,
            Json{{"reason", "the answers of this request would pass the bytes one request may hold"},
                 {"limit", allowance.budget().perRequest()}}};
  return {kBusyErrorCode, "busy",
          Json{{"retryAfterMs", kBusyRetryAfterMs},
               {"reason", "the server holds as many answers as it may for the requests it answers; try again later"}}};
}

// The answer to a request of a batch that is not run (its deadline passed,
// or an answer before it did not fit): the reason's error for a call,
// nothing for a notification; a malformed request is answered as it would
// be anyway (nothing of it runs).
std::optional<rpcAnswer> unrunAnswer(const JsonRpcServer& srv, const std::map<std::string, bool>& namespaces,
                                     const std::map<std::string, RpcMethod>& methods, std::mutex& mu, const Json& req,
                                     const unrunReason& why) {
  const bool wellFormed = req.is_object() && req.contains("method") && req["method"].is_string() &&
                          req.contains("jsonrpc") && req["jsonrpc"] == "2.0" &&
                          (!req.contains("id") || req["id"].is_null() || req["id"].is_string() || req["id"].is_number());
  bool listed = true;  // a malformed request names no method to list
  if (!wellFormed) return handleOne(srv, namespaces, methods, mu, req, listed);
  if (!req.contains("id")) return std::nullopt;
  Json answer = errorAnswer(req["id"], why.code, why.text);
  answer["error"]["data"] = why.data;
  return rpcAnswer{std::move(answer)};
}

std::optional<std::string> optionalText(std::optional<rpcAnswer> a) {
  if (!a) return std::nullopt;
  return answerText(*a);
}

struct JrpcBatchError {};

enum class BodyFault { None, Syntax, BatchTooLarge };

// Parses a request body with the nesting bound; a batch stops at its entry
// past kMaxBatch, so a long one is never parsed whole.
std::optional<Json> parseRequestBody(std::string_view text, BodyFault& fault) {
  fault = BodyFault::None;
  bool batch = false;
  size_t entries = 0;
  try {
    return Json::parse(
        text.begin(), text.end(),
        [&](int depth, Json::parse_event_t ev, Json&) {
          if (depth > kMaxJsonDepth) throw JrpcDepthError{};
          if (depth == 0 && ev == Json::parse_event_t::array_start) batch = true;
          const bool entryStarts = ev == Json::parse_event_t::object_start ||
                                   ev == Json::parse_event_t::array_start || ev == Json::parse_event_t::value;
          if (batch && depth == 1 && entryStarts && ++entries > kMaxBatch) throw JrpcBatchError{};
          return true;
        },
        true);
  } catch (const JrpcBatchError&) {
    fault = BodyFault::BatchTooLarge;
  } catch (...) {
    fault = BodyFault::Syntax;
  }
  return std::nullopt;
}

// What one request body holds of its parse budget while it is parsed and
// its calls run.
class ParseHold {
 public:
  ParseHold(ParseBudget* budget, size_t n) : budget_(budget), n_(n) { ok_ = !budget_ || budget_->TryTake(n_); }
  ~ParseHold() {
    if (budget_ && ok_) budget_->Give(n_);
  }
  ParseHold(const ParseHold&) = delete;
  ParseHold& operator=(const ParseHold&) = delete;
  bool ok() const { return ok_; }

 private:
  ParseBudget* budget_;
  size_t n_;
  bool ok_ = false;
};

}  // namespace

std::string JsonRpcServer::Handle(std::string_view body) const {
  const RequestContext& ctx = CurrentRequest();
  AnswerAllowance* allowance = ctx.answer;
  try {
    ParseHold hold(ctx.parse, body.size());
    if (!hold.ok()) {
      Json busy = errorAnswer(nullptr, kBusyErrorCode, "busy");
      busy["error"]["data"] = Json{{"retryAfterMs", kBusyRetryAfterMs},
                                   {"reason", "the server parses as many large requests as it may at once; try again later"}};
      return busy.dump();
    }
    BodyFault fault;
    auto j = parseRequestBody(body, fault);
    if (fault == BodyFault::BatchTooLarge) return errorAnswer(nullptr, -32600, "batch too large").dump();
    if (!j) return errorAnswer(nullptr, -32700, "parse error").dump();
    const auto deadline = ctx.deadline;
    bool methodsListed = false;
    std::optional<unrunReason> refused;
    // The answer text of one request of the body, none for a notification:
    // room for its answer is taken before it runs.
    auto answerOf = [&](const Json& req, size_t extra) -> std::optional<std::string> {
      if (refused) return optionalText(unrunAnswer(*this, namespaces_, methods_, mu_, req, *refused));
      if (std::chrono::steady_clock::now() >= deadline)
        return optionalText(unrunAnswer(*this, namespaces_, methods_, mu_, req, lateReason()));
      if (!allowance) return optionalText(handleOne(*this, namespaces_, methods_, mu_, req, methodsListed));
      if (auto r = allowance->Take(kCallAnswerReserve); r != AnswerBudget::Refusal::None) {
        refused = refusedReason(r, *allowance);
        return optionalText(unrunAnswer(*this, namespaces_, methods_, mu_, req, *refused));
      }
      std::optional<rpcAnswer> a = handleOne(*this, namespaces_, methods_, mu_, req, methodsListed);
      if (!a) {
        allowance->Give(kCallAnswerReserve);
        return std::nullopt;
      }
      if (a->noRoom) {
        allowance->Give(kCallAnswerReserve);
        refused = refusedReason(AnswerBudget::Refusal::Full, *allowance);
        return optionalText(unrunAnswer(*this, namespaces_, methods_, mu_, req, *refused));
      }
      std::string text = answerText(*a);
      // Held as long as its client takes to read it: no more than its bytes.
      if (text.capacity() > text.size() + text.size() / 8) text.shrink_to_fit();
      const size_t need = text.size() + extra;
      if (need <= kCallAnswerReserve) {
        allowance->Give(kCallAnswerReserve - need);
        return text;
      }
      if (auto r = allowance->Take(need - kCallAnswerReserve); r != AnswerBudget::Refusal::None) {
        if (a->changedState) {
          // It ran and may have changed state: its answer is given whatever it holds.
          allowance->TakeAnyway(need - kCallAnswerReserve);
          return text;
        }
        allowance->Give(kCallAnswerReserve);
        refused = refusedReason(r, *allowance);
        return optionalText(unrunAnswer(*this, namespaces_, methods_, mu_, req, *refused));
      }
      return text;
    };
    if (j->is_array()) {
      if (j->empty()) return errorAnswer(nullptr, -32600, "empty batch").dump();
      if (j->size() > kMaxBatch) return errorAnswer(nullptr, -32600, "batch too large").dump();
      // The batch's text is written once its answers are made, no larger
      // than they are (each of them counted in the allowance).
      std::vector<std::string> texts;
      size_t bytes = 1;
      for (const auto& req : *j) {
        std::optional<std::string> text = answerOf(req, 1);
        if (!text) continue;
        bytes += text->size() + 1;
        texts.push_back(std::move(*text));
      }
      std::string out;
      if (texts.empty()) return out;
      out.reserve(bytes);
      for (std::string& text : texts) {
        out += out.empty() ? '[' : ',';
        out += text;
        std::string().swap(text);
      }
      out += ']';
      return out;
    }
    return answerOf(*j, 0).value_or(std::string());
  } catch (...) {
    return errorAnswer(nullptr, -32603, "internal error").dump();
  }
}

std::string JsonRpcServer::HandleSingle(std::string_view body) const {
  try {
    Json id;  // null: none read
    bool hasId = false;
    auto reply = [&](rpcAnswer answer) {
      if (!hasId) answer.json.erase("id");
      return answerText(answer);
    };
    auto j = parseReporting(body);
    if (!j.ok()) return reply(errorAnswer(nullptr, -32000, j.error().text()));
    if (!j.value().is_object())
      return reply(errorAnswer(nullptr, -32000,
                               util::strfmt::Sprintf("json: cannot unmarshal %s into a request object",
                                                     j.value().type_name())));
    std::string method;
    const Json* params = nullptr;
    for (auto it = j.value().begin(); it != j.value().end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      if (KeyEqualFold(key, "id")) {
        id = v;
        hasId = !v.is_null();
      } else if (KeyEqualFold(key, "params")) {
        params = &v;
      } else if (KeyEqualFold(key, "jsonrpc") || KeyEqualFold(key, "vme") || KeyEqualFold(key, "method")) {
        if (!v.is_null() && !v.is_string())
          return reply(errorAnswer(id, -32000,
                                   util::strfmt::Sprintf("json: cannot unmarshal %s into field %s of type string",
                                                         v.type_name(), key)));
        if (KeyEqualFold(key, "method")) method = v.is_string() ? v.get<std::string>() : std::string();
      }
    }
    auto m = Lookup(method);
    if (!m)
      return reply(errorAnswer(id, -32601,
                               util::strfmt::Sprintf("the method %s does not exist/is not available", method)));
    return reply(callMethod(*m, method, params, id));
  } catch (...) {
    return std::string();
  }
}

}  // namespace qc::network::jsonrpc

#include "network/jsonrpc/jsonrpc.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/jsontext.h"
#include "network/jsonrpc/keyhash.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::jsonrpc {

namespace {

using Json = nlohmann::ordered_json;  // objects keep the order of their fields

using Clock = std::chrono::steady_clock;

// Why a read of JSON text stopped before its end.
enum class ReadStop { None, Syntax, TooDeep, BatchTooLarge, Late };

// The members of one object being read, indexed by their keys: the index
// holds the members' positions and reads the keys in the object itself; its
// hash is keyed (KeyHash), so no client can make its keys share a bucket.
using memberList = Json::object_t::Container;  // the object's members as they stand
struct memberKeyHash {
  const memberList* members;
  size_t operator()(size_t at) const { return KeyHash{}((*members)[at].first); }
};
struct memberKeyEqual {
  const memberList* members;
  bool operator()(size_t a, size_t b) const { return (*members)[a].first == (*members)[b].first; }
};
using memberIndex = std::unordered_set<size_t, memberKeyHash, memberKeyEqual>;

// Objects with more members than this find a key through an index.
constexpr size_t kMembersSearched = 8;
// The clock is read every this many values and keys.
constexpr size_t kEventsPerClockRead = 4096;

// Builds the value of a JSON text as the library's reader goes through it,
// in one pass whatever the text holds: every value is put in its place at
// once, and an object's key is looked up among its members through an index
// once it has more than a few (a key given again keeps its first place and
// takes the last value, as the library's own reader does). The read stops
// at a value or key inside more than kMaxJsonDepth containers, at the entry
// of a batch (a top-level array) past kMaxBatch when `countBatch`, and once
// `deadline` has passed.
class boundedJsonReader {
 public:
  boundedJsonReader(bool countBatch, Clock::time_point deadline) : countBatch_(countBatch), deadline_(deadline) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  // The lexer's text is moved: it clears its buffer before the next token.
  bool string(Json::string_t& text) { return scalar(Json(std::move(text))); }
  bool binary(Json::binary_t& bytes) { return scalar(Json::binary(std::move(bytes))); }  // not in JSON text
  bool start_object(size_t) { return open(Json::value_t::object); }
  bool start_array(size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name);
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    stop_ = ReadStop::Syntax;
    error_ = e.what();
    return false;
  }

  ReadStop stop() const { return stop_; }
  // The library's text for a syntax error.
  const std::string& error() const { return error_; }
  Json& value() { return root_; }

 private:
  struct openContainer {
    Json* value;
    std::unique_ptr<memberIndex> index;  // once the object has more than kMembersSearched
  };
  // Whether a value or key may come at the current depth, in the batch and
  // in time.
  bool admit(bool isKey);
  // Puts a value where the text has it: the root, the open array's next
  // element, or the member whose key came last.
  Json* place(Json v);
  bool scalar(Json v) {
    if (!admit(false)) return false;
    place(std::move(v));
    return true;
  }
  bool open(Json::value_t kind) {
    if (!admit(false)) return false;
    open_.push_back({place(Json(kind)), nullptr});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const bool countBatch_;
  const Clock::time_point deadline_;
  Json root_;
  std::vector<openContainer> open_;
  Json* member_ = nullptr;
  size_t entries_ = 0, events_ = 0;
  ReadStop stop_ = ReadStop::None;
  std::string error_;
};

bool boundedJsonReader::admit(bool isKey) {
  if (open_.size() > static_cast<size_t>(kMaxJsonDepth)) {
    stop_ = ReadStop::TooDeep;
    return false;
  }
  if (!isKey && countBatch_ && open_.size() == 1 && open_[0].value->is_array() && ++entries_ > kMaxBatch) {
    stop_ = ReadStop::BatchTooLarge;
    return false;
  }
  if (++events_ % kEventsPerClockRead == 0 && Clock::now() >= deadline_) {
    stop_ = ReadStop::Late;
    return false;
  }
  return true;
}

Json* boundedJsonReader::place(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json& container = *open_.back().value;
  if (container.is_array()) {
    auto& elements = container.get_ref<Json::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }
  *member_ = std::move(v);
  return member_;
}

bool boundedJsonReader::key(Json::string_t& name) {
  if (!admit(true)) return false;
  openContainer& at = open_.back();
  Json::object_t& object = at.value->get_ref<Json::object_t&>();
  // Appended to the members as they stand (the object's own insert would
  // search them all); taken out again when the key is there already.
  memberList& members = object;
  members.emplace_back(name, Json());
  const size_t added = members.size() - 1;
  size_t found = added;
  if (at.index) {
    if (auto [it, fresh] = at.index->insert(added); !fresh) found = *it;
  } else {
    for (size_t i = 0; i < added; ++i)
      if (members[i].first == name) {
        found = i;
        break;
      }
    if (found == added && members.size() > kMembersSearched) {
      at.index = std::make_unique<memberIndex>(2 * members.size(), memberKeyHash{&members}, memberKeyEqual{&members});
      for (size_t i = 0; i < members.size(); ++i) at.index->insert(i);
    }
  }
  if (found != added) members.pop_back();
  member_ = &members[found].second;
  return true;
}

struct jsonRead {
  Json value;
  ReadStop stop = ReadStop::None;
  std::string error;  // the library's text of a syntax error
};

// Reads a whole JSON text (nothing but white space after its value), within
// the current request's deadline.
jsonRead readJson(std::string_view text, bool countBatch) {
  jsonRead out;
  boundedJsonReader reader(countBatch, CurrentRequest().deadline);
  try {
    Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true);
    out.stop = reader.stop();
    out.error = reader.error();
    if (out.stop == ReadStop::None) out.value = std::move(reader.value());
  } catch (const std::exception& e) {
    out.stop = ReadStop::Syntax;
    out.error = e.what();
  }
  return out;
}

// Parses with a bound on nesting; none on a syntax error or too deep a value.
std::optional<Json> parseBounded(std::string_view text) {
  jsonRead r = readJson(text, false);
  if (r.stop != ReadStop::None) return std::nullopt;
  return std::move(r.value);
}

// Parses with the nesting bound; the reader's error text on failure.
qc::Result<Json> parseReporting(std::string_view text) {
  jsonRead r = readJson(text, false);
  switch (r.stop) {
    case ReadStop::None: return std::move(r.value);
    case ReadStop::TooDeep: return qc::Error::Text(util::strfmt::Sprintf("json: nesting deeper than %d", kMaxJsonDepth));
    case ReadStop::Late: return qc::Error::Text(kRequestTimeoutText);
    default: return qc::Error::Text(r.error);
  }
}

// The values the server read of the arguments of the call whose method
// runs on this thread, each with the text it handed the method (RpcArgs):
// ReadJsonText of one of those very texts (its bytes where they stand)
// takes the value instead of reading the text again.
struct argValue {
  std::string_view text;
  const Json* value;
};
thread_local const std::vector<argValue>* tlsArgValues = nullptr;

// Whether reading a value's text gives the value back as it stands: every
// value the reader made does, but for the integer of "-0", which is written
// "0" and read back as an unsigned one.
bool readsBackAsItStands(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return v.get<int64_t>() < 0;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& e : v)
        if (!readsBackAsItStands(e)) return false;
      return true;
    default: return true;
  }
}

// Makes the values of a call's arguments known to ReadJsonText while its
// method runs (the texts `args` are `params`' elements as splitArgs wrote
// them); the earlier ones are known again afterwards.
class argValuesScope {
 public:
  argValuesScope(const Json* params, const RpcArgs& args) : saved_(tlsArgValues) {
    for (size_t i = 0; params && params->is_array() && i < params->size() && i < args.size(); ++i) {
      const Json& e = (*params)[i];
      if (args[i] && !e.is_null() && readsBackAsItStands(e)) values_.push_back({*args[i], &e});
    }
    tlsArgValues = &values_;
  }
  ~argValuesScope() { tlsArgValues = saved_; }
  argValuesScope(const argValuesScope&) = delete;
  argValuesScope& operator=(const argValuesScope&) = delete;

 private:
  const std::vector<argValue>* saved_;
  std::vector<argValue> values_;
};

// A key with its letters A-Z in lower case: keys that KeyEqualFold takes as
// one give the same text.
std::string foldedKey(std::string_view key) {
  std::string k(key);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return k;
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
      if (j.size() <= kMembersSearched) {
        for (auto it = j.begin(); it != j.end(); ++it) o.Set(it.key(), fromJson(it.value()));
        return o;
      }
      // As Set does, without searching the members for each key.
      RpcObject& members = std::get<RpcObject>(o.v);
      members.reserve(j.size());
      std::unordered_map<std::string, size_t, KeyHash> at;
      at.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto [pos, fresh] = at.emplace(foldedKey(it.key()), members.size());
        if (fresh) members.emplace_back(it.key(), fromJson(it.value()));
        else members[pos->second].second = fromJson(it.value());
      }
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
  // The method stopped writing it at the request's bound (AnswerTooLarge).
  bool tooLarge = false;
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

// Writes `v` as dumpJson writes it: its texts and names through the writer,
// which escapes them as the library does and copies one that needs no
// escape (a hex text of megabytes) as it stands, where the library looks at
// every byte; floats as the library writes them.
void writeJson(JsonTextWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: w.Null(); return;
    case Json::value_t::boolean: w.Bool(v.get<bool>()); return;
    case Json::value_t::number_integer: w.Int(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); return;
    case Json::value_t::string: w.String(v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      w.BeginArray();
      for (const Json& e : v) writeJson(w, e);
      w.EndArray();
      return;
    case Json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        writeJson(w, it.value());
      }
      w.EndObject();
      return;
    default: w.Raw(dumpJson(v));
  }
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

template <class J>
qc::Result<J> ReadJsonText(std::string_view json) {
  static_assert(std::is_same_v<J, Json>, "read into nlohmann::ordered_json");
  if (tlsArgValues)
    for (const argValue& a : *tlsArgValues)
      if (a.text.data() == json.data() && a.text.size() == json.size()) return *a.value;
  return parseReporting(json);
}
template qc::Result<Json> ReadJsonText<Json>(std::string_view json);

qc::Result<RpcValue> ParseJsonValue(std::string_view json) {
  auto j = parseBounded(json);
  if (!j) return qc::Error::Text("not a JSON value");
  return fromJson(*j);
}

std::string JsonText(const RpcValue& v) { return dumpJson(toJson(v)); }

MethodOutcome BusyOutcome(const qc::Error& busy) {
  return BusyOutcome(busy, "as many calls as the node lets wait are waiting for it; try again later");
}

MethodOutcome BusyOutcome(const qc::Error& busy, std::string reason) {
  MethodOutcome out;
  out.err = busy;
  out.code = kBusyErrorCode;
  RpcValue data{RpcObject{}};
  data.Set("retryAfterMs", RpcValue(int64_t{kBusyRetryAfterMs}));
  data.Set("reason", RpcValue(std::move(reason)));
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
      if (!e.is_null()) {
        JsonTextWriter w;
        writeJson(w, e);
        out[i] = w.Take();
      } else if (!optional[i]) {
        out[i] = "null";
      }
    } else if (!optional[i]) {
      return qc::Error::Text(util::strfmt::Sprintf("missing value for required argument %d", i));
    }
  }
  return out;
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
    const argValuesScope known(params, split.value());
    run([&] { return m.callArgs(split.value()); });
  } else {
    size_t given = 0;
    if (params && !params->is_null()) {
      if (!params->is_array()) return errorAnswer(id, -32602, "non-array args");
      given = params->size();
    }
    const size_t want = m.param == ParamKind::None ? 0 : 1;
    if (given > want)
      return errorAnswer(id, -32602, util::strfmt::Sprintf("too many arguments, want at most %d", want));
    if (want == 1 && (given == 0 || (*params)[0].is_null()))
      return errorAnswer(id, -32602, "missing value for required argument 0");
    std::optional<RpcValue> arg;
    if (want == 1) {
      auto r = paramFromJson((*params)[0], m.param, &m);
      if (!r.ok()) return errorAnswer(id, -32602, r.error().text());
      arg = std::move(r).value();
    }
    run([&] { return m.call(arg ? &*arg : nullptr); });
  }
  if (out.err) {
    Json answer = errorAnswer(id, out.code, out.err.text());
    if (!out.data.IsNull()) answer["error"]["data"] = toJson(out.data);
    rpcAnswer failed(std::move(answer));
    // It stopped writing its answer at the request's bound.
    failed.tooLarge = out.err.code() == kResponseTooLargeCode;
    return failed;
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

size_t AnswerRoom() {
  const AnswerAllowance* allowance = CurrentRequest().answer;
  if (!allowance) return SIZE_MAX;
  const size_t held = allowance->held();
  const size_t earlier = held > kCallAnswerReserve ? held - kCallAnswerReserve : 0;
  const size_t bound = allowance->budget().perRequest();
  return bound > earlier ? bound - earlier : 0;
}

qc::Error AnswerTooLarge() { return qc::Error::Coded(kResponseTooLargeCode, kResponseTooLargeText); }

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
  if (r == AnswerBudget::Refusal::TooLarge) {
    static util::clog::CountedLine refusals;
    if (const auto due = refusals.Note())
      util::clog::Printf(util::clog::CL_RPC, util::clog::L_MINOR_INFO, false,
                         "RPC: answered %s: an answer passed the %d bytes one request may hold (%d since the last "
                         "line, %d in all)\n",
                         kResponseTooLargeText, allowance.budget().perRequest(), due->sinceLine, due->total);
    return {kResponseTooLargeCode, kResponseTooLargeText,
            Json{{"reason", "the answers of this request would pass the bytes one request may hold"},
                 {"limit", allowance.budget().perRequest()}}};
  }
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

// What one request body holds of its parse budget while it is parsed and
// its calls run.
class ParseHold {
 public:
  ParseHold(ParseBudget* budget, size_t n, std::string_view client) : budget_(budget), n_(n), client_(client) {
    ok_ = !budget_ || budget_->TryTake(n_, client_);
  }
  ~ParseHold() {
    if (budget_ && ok_) budget_->Give(n_, client_);
  }
  ParseHold(const ParseHold&) = delete;
  ParseHold& operator=(const ParseHold&) = delete;
  bool ok() const { return ok_; }

 private:
  ParseBudget* budget_;
  size_t n_;
  std::string_view client_;
  bool ok_ = false;
};

}  // namespace

std::string JsonRpcServer::Handle(std::string_view body) const {
  const RequestContext& ctx = CurrentRequest();
  AnswerAllowance* allowance = ctx.answer;
  try {
    ParseHold hold(ctx.parse, body.size(), ctx.client);
    // The budget counted and logged the refusal.
    if (!hold.ok()) {
      Json busy = errorAnswer(nullptr, kBusyErrorCode, "busy");
      busy["error"]["data"] = Json{{"retryAfterMs", kBusyRetryAfterMs},
                                   {"reason", "the server parses as many large requests as it may at once; try again later"}};
      return busy.dump();
    }
    // The reading of the body's first call begins with the body's; that of
    // a later call of a batch at the call's own start.
    std::optional<Clock::time_point> bodyReadFrom = Clock::now();
    // A batch is read no further than its entry past kMaxBatch.
    jsonRead read = readJson(body, true);
    if (read.stop == ReadStop::BatchTooLarge) return errorAnswer(nullptr, -32600, "batch too large").dump();
    if (read.stop == ReadStop::Late) {
      Json late = errorAnswer(nullptr, -32000, kRequestTimeoutText);
      late["error"]["data"] = Json{{"reason", "the request's time limit passed while its body was parsed"}};
      return late.dump();
    }
    if (read.stop != ReadStop::None) return errorAnswer(nullptr, -32700, "parse error").dump();
    const Json* j = &read.value;
    const auto deadline = ctx.deadline;
    bool methodsListed = false;
    std::optional<unrunReason> refused;
    // The answer text of one request of the body, none for a notification:
    // room for its answer is taken before it runs.
    auto answerOf = [&](const Json& req, size_t extra) -> std::optional<std::string> {
      const RequestScope reading(CallReadFrom(bodyReadFrom.value_or(Clock::now())));
      bodyReadFrom.reset();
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
      if (a->noRoom || a->tooLarge) {
        allowance->Give(kCallAnswerReserve);
        refused = refusedReason(a->tooLarge ? AnswerBudget::Refusal::TooLarge : AnswerBudget::Refusal::Full, *allowance);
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
    const RequestScope reading(CallReadFrom(Clock::now()));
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

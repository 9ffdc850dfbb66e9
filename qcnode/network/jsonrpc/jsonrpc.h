// The JSON-RPC 2.0 layer: requests and batches in, answers out. Methods take
// no parameter or one (a record as an object, or a text) and answer a value;
// a method may check its parameter record before it runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/jsonrpc/rpcvalue.h"
#include "util/cerrors/error.h"

namespace qc::network::jsonrpc {

enum class ParamKind { None, Text, Record };

// A result given as its JSON text, already written (one well-formed JSON
// value, e.g. by a JsonTextWriter): the answer takes it as it stands,
// without reading it again. An empty text stands for null.
struct RawJson {
  std::string text;
};

// A failed method is answered as a JSON-RPC error with `code` and, when it
// is not null, `data`. A successful one answers `rawResult` when it is not
// empty (the result's JSON text, as RawJson holds it), else `result`.
struct MethodOutcome {
  qc::Error err;
  RpcValue result;
  int code = -32000;
  RpcValue data = {};
  std::string rawResult = {};
};

// A call that the node thread could not take in because as many calls as it
// lets wait are already waiting: the error "busy" with its own code and, as
// its data, {"retryAfterMs": N, "reason": text}. The node thread serves the
// waiting calls as they arrive, and at the latest every 200 ms, so a client
// that waits that long finds room.
inline constexpr int kBusyErrorCode = -32005;
inline constexpr int kBusyRetryAfterMs = 200;
MethodOutcome BusyOutcome(const qc::Error& busy);
// The same with a reason of its own: a "busy" of another bound.
MethodOutcome BusyOutcome(const qc::Error& busy, std::string reason);
// Whether an error of a call to the node thread is its "busy".
bool IsBusy(const qc::Error& err);

// The positional arguments of a method with a typed argument list: the JSON
// text of each argument's element, in order; none for an optional argument
// without element (or with a null one). A required argument's null element
// is passed as "null": its decoder gives the argument's empty value.
using RpcArgs = std::vector<std::optional<std::string>>;

// Splits the JSON text of "params" (empty when absent) against a typed
// argument list (one flag per argument, true for an optional one). Absent,
// empty or null "params" give no elements. Errors (invalid params): the JSON
// reader's text, "non-array args", "too many arguments, want at most %d",
// "missing value for required argument %d".
qc::Result<RpcArgs> SplitPositionalArgs(std::string_view params, const std::vector<bool>& optional);

// The invalid-params outcome of an element that does not decode:
// "invalid argument %d: %v" with the element's 0-based position.
MethodOutcome InvalidArgument(size_t pos, const qc::Error& err);

struct RpcMethod {
  ParamKind param = ParamKind::None;
  // `arg` is null for a method without parameter; a text or an object otherwise.
  std::function<MethodOutcome(const RpcValue* arg)> call;
  // Checks a parameter record (an object) before `call` runs; its error is
  // the call's invalid-params answer (empty: not checked).
  std::function<qc::Error(const RpcValue& record)> check = {};
  // Set for a method with a typed argument list (then `param` and `call`
  // are not used): `args` holds one flag per argument, true for an optional
  // one, and `callArgs` gets the split elements.
  std::function<MethodOutcome(const RpcArgs& args)> callArgs = {};
  std::vector<bool> args = {};
  // The method may change state (it proposes, sends or sets something):
  // once it ran, its answer is given even when it passes the answer bounds,
  // since a client that is told "busy" would send it again.
  bool changesState = false;
};

// A call of a batch that was not started before the request's deadline
// (CurrentRequest) is answered with this error, code -32000, and as its data
// {"reason": text}; the calls done before it keep their answers.
inline constexpr char kRequestTimeoutText[] = "request timeout";

// Before a call runs, kCallAnswerReserve bytes are taken for its answer
// from the current request's allowance; when they do not fit the call is
// not run: it is answered with this error, code -32003, and as its data
// {"reason": text, "limit": bytes} when the request would pass the bytes one
// request may hold (RpcSettings::maxAnswerBytes), or "busy" (kBusyErrorCode,
// its data {"retryAfterMs": N, "reason": text}) when the server holds as many
// answer bytes as it may in all; the calls of its batch after it are not
// run and are answered the same. An answer larger than the reserve takes
// the rest after the call ran: a method that changes nothing then has its
// answer replaced by that error when the rest does not fit, one that
// changes state (RpcMethod::changesState) keeps its answer.
inline constexpr size_t kCallAnswerReserve = 16 * 1024;
inline constexpr int kResponseTooLargeCode = -32003;
inline constexpr char kResponseTooLargeText[] = "response too large";

// The bytes the answer of the call being served may still take within its
// request's own bound (RpcSettings::maxAnswerBytes): the bound less what the
// answers of the request's earlier calls hold (this call's reserve not
// counted against it); SIZE_MAX outside a request whose answers are bounded.
// A method whose answer grows with what it reads (logs, receipts, blocks)
// stops writing it once it passes this room and fails with
// AnswerTooLarge(), which the server answers as it answers any answer that
// passes the bound: kResponseTooLargeText with its data, and the calls of
// its batch after it not run. Read it on the thread that serves the call.
size_t AnswerRoom();
// The failure of a method that stopped writing its answer at AnswerRoom():
// code kResponseTooLargeCode, text kResponseTooLargeText.
qc::Error AnswerTooLarge();

inline constexpr int kMaxJsonDepth = 64;
inline constexpr size_t kMaxBatch = 1000;

// Reads one positional parameter of the given kind from the text of a JSON
// value (an object for records, a string for texts). Errors carry the
// invalid-params message.
qc::Result<RpcValue> ReadParam(std::string_view json, ParamKind kind);

// Any JSON value from its text (nesting bounded as for requests), and the
// compact JSON text of a value (object fields in their order).
qc::Result<RpcValue> ParseJsonValue(std::string_view json);
// The value of a JSON text as the JSON library's ordered value (J is
// nlohmann::ordered_json, whose header the caller includes; this one does
// not), read as request bodies are: in one pass whatever it holds (a key
// given again keeps its first place and takes the last value), nesting
// bounded by kMaxJsonDepth, stopped at the current request's deadline.
// Errors: the JSON library's text of a syntax error, "json: nesting deeper
// than 64", kRequestTimeoutText. While a method with a typed argument list
// runs, one of the argument texts the server handed it (RpcArgs), passed as
// it stands, is not read again: its value is the one the server read of the
// request, as reading the text gives it.
template <class J>
qc::Result<J> ReadJsonText(std::string_view json);
std::string JsonText(const RpcValue& v);

class JsonRpcServer {
 public:
  // wire name -> method; "rpc_modules" is answered by the server itself.
  void Register(const std::string& ns, const std::string& wireName, RpcMethod m);
  bool HasNamespace(const std::string& ns) const;
  // The answer body for a request body (empty for notifications only). A
  // request must name "jsonrpc" "2.0"; one without "id" is a notification,
  // which is run and never answered. The calls of a batch run one after the
  // other until the current request's deadline; those left then are
  // answered kRequestTimeoutText without running. Each answer is taken from
  // the current request's answer allowance (when it has one); one that does
  // not fit is answered kResponseTooLargeText or "busy", and so are the
  // calls after it, without running. The body is read in one pass whatever
  // it holds; reading stops at the batch's entry past kMaxBatch ("batch too
  // large"), at a value nested deeper than kMaxJsonDepth ("parse error") and
  // at the deadline (kRequestTimeoutText, no call run). A body larger than
  // ParseBudget::kSmallBodyBytes is answered "busy" as a whole, without
  // being parsed, when the current request's parse budget has no room for
  // it, in all or in the share of the request's client. An unknown method's
  // error lists the served methods in its data ({"methods": [...]}), in a
  // batch only the first such error. A call is served with its reading
  // current (CallReadFrom): begun with the body's reading for the body's
  // first call, at its own start for a later one of a batch.
  std::string Handle(std::string_view body) const;
  // The answer to exactly one request object passed in process: undecodable
  // bytes (a batch too) answer code -32000 with the reader's text and the
  // "id" read before the failure; "jsonrpc" is not looked at; a request
  // without "id" is answered without one. Empty when the answer cannot be
  // written. Its call's reading begins with the body's.
  std::string HandleSingle(std::string_view body) const;
  // The method registered under a wire name, or none.
  std::optional<RpcMethod> Lookup(const std::string& wireName) const;

 private:
  // Registration and lookup take mu_; methods run without it.
  mutable std::mutex mu_;
  std::map<std::string, RpcMethod> methods_;
  std::map<std::string, bool> namespaces_;
};

}  // namespace qc::network::jsonrpc

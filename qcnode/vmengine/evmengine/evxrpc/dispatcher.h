// The typed method table of the engine's JSON-RPC services and the
// in-process dispatcher over it. A service lists its remote operations in a
// ServiceTable; each operation's parameters are the positional arguments of
// "params" (an optional one is a std::optional), decoded by ArgCodec, after
// a leading CallContext that the dispatcher supplies; once they are decoded
// the call's arguments count as read (jsonrpc::ArgumentsRead). Remote names
// are the namespace, "_" and the operation name with its first letter in
// lower case.
// The same table serves the in-process path and the HTTP server
// (RegisterService on the shared JSON-RPC server).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/rpcvalue.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evxrpc/argtypes.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace jsonrpc = network::jsonrpc;
using jsonrpc::RpcValue;
using jsonrpc::RpcList;
using jsonrpc::RpcObject;

// The call context an operation may take first (not part of "params").
struct CallContext {};

// Values whose decoder leaves them unchanged on "null" get their empty value.
Error DecodeNullable(std::string_view json, const std::function<Error(std::string_view)>& decode,
                     const std::function<void()>& clear);

// Decoding of one argument from its element's JSON text ("null" for a
// required argument given as null: the empty value). Types with a JSON
// decoder of their own use it.
template <class T>
struct ArgCodec {
  static Error Decode(std::string_view json, T& out) {
    return DecodeNullable(json, [&](std::string_view j) { return out.UnmarshalJSON(j); }, [&] { out = T{}; });
  }
};
template <>
struct ArgCodec<std::string> {
  static Error Decode(std::string_view json, std::string& out) { return DecodeText(json, out); }
};
template <>
struct ArgCodec<bool> {
  static Error Decode(std::string_view json, bool& out) { return DecodeBool(json, out); }
};
template <>
struct ArgCodec<types::Address> {
  static Error Decode(std::string_view json, types::Address& out) { return DecodeNodeAddress(json, out); }
};
template <>
struct ArgCodec<std::vector<uint8_t>> {
  static Error Decode(std::string_view json, std::vector<uint8_t>& out) { return DecodeByteList(json, out); }
};

namespace detail {
template <class T>
struct optionalArg : std::false_type {
  using type = T;
};
template <class T>
struct optionalArg<std::optional<T>> : std::true_type {
  using type = T;
};
template <class... A>
struct argList {
  static constexpr bool hasCtx = false;
  using values = std::tuple<std::decay_t<A>...>;
};
template <class... A>
struct argList<CallContext, A...> {
  static constexpr bool hasCtx = true;
  using values = std::tuple<std::decay_t<A>...>;
};

template <class T>
Error decodeArg(const std::optional<std::string>& json, T& out) {
  if (!json) return {};
  if constexpr (optionalArg<T>::value) {
    typename optionalArg<T>::type v{};
    if (Error e = ArgCodec<typename optionalArg<T>::type>::Decode(*json, v)) return e;
    out = std::move(v);
    return {};
  } else {
    return ArgCodec<T>::Decode(*json, out);
  }
}

// Puts a result value, or a result already written as JSON text, into `out`.
inline void setResult(jsonrpc::MethodOutcome& out, RpcValue v) { out.result = std::move(v); }
inline void setResult(jsonrpc::MethodOutcome& out, jsonrpc::RawJson j) { out.rawResult = std::move(j.text); }

// The outcome of an operation's result: nothing, a value (or its JSON text),
// an error, or a value with an error.
template <class R>
jsonrpc::MethodOutcome outcomeOf(R&& r) {
  jsonrpc::MethodOutcome out;
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    out.err = std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, RpcValue> || std::is_same_v<T, jsonrpc::RawJson>) {
    setResult(out, std::forward<R>(r));
  } else {
    if (!r.ok()) out.err = r.error();
    else setResult(out, std::forward<R>(r).value());
  }
  if (out.err) {
    if (int c = out.err.code(); c < -32000 && c >= -32099) out.code = c;
  }
  return out;
}
}  // namespace detail

struct ServiceMethod {
  std::string name;  // the operation's name ("GetBalance")
  jsonrpc::RpcMethod method;
};

// The remote operations of one service object.
class ServiceTable {
 public:
  // `typeName`: the service's type name, for registration errors.
  explicit ServiceTable(std::string typeName) : typeName_(std::move(typeName)) {}

  // Offers `fn` of `rcvr` under `opName`. Its result is void, RpcValue,
  // RawJson, Error, Result<RpcValue> or Result<RawJson>.
  template <class S, class R, class... A>
  ServiceTable& Add(std::string opName, std::shared_ptr<S> rcvr, R (S::*fn)(A...)) {
    using L = detail::argList<A...>;
    using Values = typename L::values;
    jsonrpc::RpcMethod m;
    m.args = optionalFlags<Values>(std::make_index_sequence<std::tuple_size_v<Values>>{});
    m.callArgs = [rcvr, fn](const jsonrpc::RpcArgs& args) -> jsonrpc::MethodOutcome {
      Values values{};
      jsonrpc::MethodOutcome bad;
      if (!decodeAll(args, values, bad, std::make_index_sequence<std::tuple_size_v<Values>>{})) return bad;
      jsonrpc::ArgumentsRead();
      auto invoke = [&](auto&... v) {
        if constexpr (L::hasCtx) return ((*rcvr).*fn)(CallContext{}, v...);
        else return ((*rcvr).*fn)(v...);
      };
      if constexpr (std::is_void_v<R>) {
        std::apply(invoke, values);
        return jsonrpc::MethodOutcome{};
      } else {
        return detail::outcomeOf(std::apply(invoke, values));
      }
    };
    methods_.push_back(ServiceMethod{std::move(opName), std::move(m)});
    return *this;
  }

  // Marks the operation offered last as one that changes state (its answer
  // is never replaced once it ran; jsonrpc::RpcMethod::changesState).
  ServiceTable& ChangesState() {
    if (!methods_.empty()) methods_.back().method.changesState = true;
    return *this;
  }

  const std::string& typeName() const { return typeName_; }
  const std::vector<ServiceMethod>& methods() const { return methods_; }

 private:
  template <class Values, size_t... I>
  static std::vector<bool> optionalFlags(std::index_sequence<I...>) {
    return {detail::optionalArg<std::tuple_element_t<I, Values>>::value...};
  }
  template <class Values, size_t... I>
  static bool decodeAll(const jsonrpc::RpcArgs& args, Values& values, jsonrpc::MethodOutcome& bad,
                        std::index_sequence<I...>) {
    bool ok = true;
    auto one = [&](size_t i, auto& slot) {
      if (!ok) return;
      if (Error e = detail::decodeArg(args[i], slot)) {
        bad = jsonrpc::InvalidArgument(i, e);
        ok = false;
      }
    };
    (one(I, std::get<I>(values)), ...);
    (void)one;
    return ok;
  }

  std::string typeName_;
  std::vector<ServiceMethod> methods_;
};

// "getBalance" for "GetBalance".
std::string RemoteMethodName(std::string_view opName);

// Registers a service's operations under `ns` on a JSON-RPC server: an empty
// namespace fails with "no service name for type %s", a table without
// operations with "service %T doesn't have any suitable methods/subscriptions
// to expose"; an operation registered again replaces the earlier one.
Error RegisterService(jsonrpc::JsonRpcServer& server, const std::string& ns, const ServiceTable& table);

// The in-process dispatcher: exactly one request object in, one answer out.
class evxInternalRpc {
 public:
  Error registerName(const std::string& ns, const ServiceTable& table) { return RegisterService(server_, ns, table); }
  // The answer bytes (empty when the answer cannot be written).
  std::vector<uint8_t> OnReceiveMessage(const std::vector<uint8_t>& request) const;
  std::string OnReceiveText(std::string_view request) const { return server_.HandleSingle(request); }

 private:
  jsonrpc::JsonRpcServer server_;
};

}  // namespace qc::vmengine::evmengine::evxrpc

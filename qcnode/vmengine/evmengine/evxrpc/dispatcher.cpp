/*
 * Registers service tables on a JSON-RPC server and answers single requests in process.
 * RegisterService builds each remote name with RemoteMethodName and hands over the method;
 * OnReceiveMessage then passes raw request bytes to that server and copies the answer text back
 * into bytes.
 */
#include "vmengine/evmengine/evxrpc/dispatcher.h"

#include <cctype>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evxrpc {

Error DecodeNullable(std::string_view json, const std::function<Error(std::string_view)>& decode,
                     const std::function<void()>& clear) {
  size_t b = json.find_first_not_of(" \t\r\n");
  size_t e = json.find_last_not_of(" \t\r\n");
  // The npos test must come first, as substr would throw on blank text. Blank text goes to decode,
  // as does any other value, untrimmed.
  if (b != std::string_view::npos && json.substr(b, e - b + 1) == "null") {
    clear();
    return {};
  }
  return decode(json);
}

std::string RemoteMethodName(std::string_view opName) {
  std::string s(opName);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error RegisterService(jsonrpc::JsonRpcServer& server, const std::string& ns, const ServiceTable& table) {
  if (ns.empty()) return Error::Text(util::strfmt::Sprintf("no service name for type %s", table.typeName()));
  if (table.methods().empty())
    return Error::Text(util::strfmt::Sprintf(
        "service %s doesn't have any suitable methods/subscriptions to expose", table.typeName()));
  for (const ServiceMethod& m : table.methods()) server.Register(ns, ns + "_" + RemoteMethodName(m.name), m.method);
  return {};
}

std::vector<uint8_t> evxInternalRpc::OnReceiveMessage(const std::vector<uint8_t>& request) const {
  const std::string out =
      server_.HandleSingle(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace qc::vmengine::evmengine::evxrpc

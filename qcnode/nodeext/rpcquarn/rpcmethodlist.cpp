#include "nodeext/rpcquarn/rpcmethodlist.h"

#include <algorithm>
#include <string_view>

#include "nodeext/rpcquarn/paramrecords.h"
#include "nodeext/rpcquarn/paramschema.h"
#include "nodeext/rpcquarn/rpcmethods.h"

namespace qc::nodeext::rpcquarn {

namespace {

// The wire name of a row: namespace, "_", the method with its first letter
// in lower case (as the namespaces register it).
std::string methodListWireName(const RpcMethodRow& row) {
  std::string m = row.method;
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return std::string(row.ns) + "_" + m;
}

std::string methodListParam(const RpcMethodRow& row) {
  const std::string_view p = row.param;
  if (p == par::none) return "none";
  if (p == par::text) return "a text";
  const std::vector<ParamField> fields = ParamRecordFields(p);
  if (fields.empty()) return "`" + std::string(p) + "`";
  const std::vector<std::string_view> required = RequiredParams(row.command);
  std::string out;
  for (const ParamField& f : fields) {
    if (!out.empty()) out += ", ";
    const bool must = std::find(required.begin(), required.end(), f.name) != required.end();
    out += "`" + std::string(f.name) + "`" + (must ? "!" : "") + " " + std::string(f.kind);
  }
  return out;
}

}  // namespace

std::vector<std::string> RpcMethodNames(bool withDebug) {
  std::vector<std::string> out;
  for (const RpcMethodRow& row : kRpcMethods) {
    if (!withDebug && std::string_view(row.ns) == "debug") continue;
    out.push_back(methodListWireName(row));
  }
  return out;
}

std::string RpcMethodTable() {
  std::string out = "| method | parameter record (`!` required) | answer | answered |\n|---|---|---|---|\n";
  for (const RpcMethodRow& row : kRpcMethods) {
    const std::string wire = methodListWireName(row);
    const std::string answer = std::string_view(row.result).empty() ? "a value" : "`" + std::string(row.result) + "`";
    const char* when = row.answered == Answered::later ? "may be later" : "at once";
    out += "| `" + wire + "` | " + methodListParam(row) + " | " + answer + " | " + when + " |\n";
  }
  return out;
}

}  // namespace qc::nodeext::rpcquarn

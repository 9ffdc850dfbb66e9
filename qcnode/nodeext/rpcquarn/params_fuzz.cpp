// Fuzz target: the parameter readers. The first byte picks a row of the
// method list; the rest is read as that method's parameter, and every field
// the method reads is read through the typed field readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nodeext/rpcquarn/paramfields.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "nodeext/rpcquarn/rpcmethods.h"

using namespace qc::nodeext::rpcquarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr size_t rows = sizeof(kRpcMethods) / sizeof(kRpcMethods[0]);
  const RpcMethodRow& row = kRpcMethods[data[0] % rows];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view p = row.param;
  const ParamKind kind = p.empty() ? ParamKind::None : p == "text" ? ParamKind::Text : ParamKind::Record;
  auto r = ReadParam(text, kind == ParamKind::None ? ParamKind::Record : kind);
  if (!r.ok()) return 0;
  const RpcValue& v = r.value();
  (void)v.String();
  for (const char* f : {"Account", "From", "To", "Sender", "SentHeight", "Round", "Count", "OTP", "Msg", "Sig",
                        "Amount", "FeeType", "Provider", "Acceptor", "Requester", "CallerAccount"}) {
    (void)v.GetText(f);
    (void)v.GetInt(f);
    (void)v.GetBool(f);
    if (const RpcValue* x = v.Get(f)) (void)x->String();
    (void)ReadAddressField(v, f);
    (void)ReadAmountField(v, f);
    (void)ReadBase64Field(v, f);
    (void)ReadSignatureField(v, f);
  }
  return 0;
}

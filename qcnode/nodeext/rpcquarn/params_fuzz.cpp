// Fuzz target: the parameter readers. The first byte picks a row of the
// method list; the rest is read as that method's parameter, and the fields
// the handlers read are read through the field reader, each under every rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nodeext/rpcquarn/fieldreader.h"
#include "nodeext/rpcquarn/paramrecords.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/addresscodec.h"

using namespace qc::nodeext::rpcquarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr size_t rows = sizeof(kRpcMethods) / sizeof(kRpcMethods[0]);
  // The modulo keeps every first byte inside the table: with 60 rows, byte 65 would pick row 5. An
  // input of one byte leaves an empty text for the reader.
  const RpcMethodRow& row = kRpcMethods[data[0] % rows];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view p = row.param;
  const ParamKind kind = p == par::none ? ParamKind::None : p == par::text ? ParamKind::Text : ParamKind::Record;
  // A method without a parameter is read as if it took a record, so these inputs exercise the
  // reader too.
  auto r = ReadParam(text, kind == ParamKind::None ? ParamKind::Record : kind);
  if (!r.ok()) return 0;
  const RpcValue& v = r.value();
  (void)v.String();
  // The same names are tried whatever row was picked, so many reads meet a field that is absent or
  // of another kind.
  const char* fields[] = {"Account", "From", "To", "Sender", "SentHeight", "Round", "Count", "OTP", "Msg", "Sig",
                          "Amount", "FeeType", "Provider", "Acceptor", "Requester", "CallerAccount", "TokenAmounts",
                          "Source", "Args", "ReqHash"};
  for (FieldReader::Rule rule : {FieldReader::Rule::InOrder, FieldReader::Rule::KindsFirst, FieldReader::Rule::Lenient}) {
    // Each rule gets a fresh reader, so no state from one rule's reads reaches the next. This r
    // hides the outer one, but v still refers into the outer result, which lives until the
    // function returns.
    FieldReader r(v, {}, rule);
    for (const char* f : fields) {
      if (const RpcValue* x = v.Get(f)) (void)x->String();
      (void)r.OptText(f);
      (void)r.OptInt<int32_t>(f);
      (void)r.OptInt<uint64_t>(f);
      (void)r.OptBool(f);
      (void)r.OptAddress(f);
      (void)r.NeedAmount(f, OnFail::Prefix("p: "));
      (void)r.OptBase64(f);
      (void)r.OptSignature(f);
      (void)r.NeedDigest(f, OnFail::Decoder());
      (void)r.OptTokenAmounts(f, Presence::Opt, EntryKinds::Strict);
      (void)r.OptTokenAmounts(f, Presence::Need);
      // The nested read runs for every name, including those whose value is no record.
      FieldReader sub = r.OptRecord(f);
      (void)sub.OptInt<int32_t>("Height");
      const RpcList& list = r.OptList(f);
      (void)r.Texts<qc::types::Bytes>(list, f, qc::types::BytesFromBase64, OnFail::Decoder());
    }
    (void)r.Failure().text();
  }
  return 0;
}

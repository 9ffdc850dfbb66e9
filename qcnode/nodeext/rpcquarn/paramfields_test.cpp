#include "nodeext/rpcquarn/paramfields.h"

#include <gtest/gtest.h>

#include "nodeext/rpcquarn/paramschema.h"
#include "nodeext/rpcquarn/rpcmethods.h"

namespace qc::nodeext::rpcquarn {
namespace {

TEST(ParamFields, DecodeOrFailNamingTheField) {
  types::Address addr{};
  for (size_t i = 0; i < addr.size(); ++i) addr[i] = static_cast<uint8_t>(i * 7 + 1);
  RpcValue rec{RpcObject{}};
  rec.Set("Account", addr.EncodeToString());
  rec.Set("Amount", "123456789012345678901");
  rec.Set("Data", "aGVsbG8");
  rec.Set("Bad", "not an address!");
  rec.Set("Num", int64_t{5});
  rec.Set("Sig", "");

  auto a = ReadAddressField(rec, "account");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(*a, addr);
  auto amt = ReadAmountField(rec, "AMOUNT");
  ASSERT_TRUE(amt.ok());
  EXPECT_EQ(amt->String(), "123456789012345678901");
  auto data = ReadBase64Field(rec, "Data");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
  auto sig = ReadSignatureField(rec, "Sig");
  EXPECT_TRUE(sig.ok());

  struct Case {
    const char* what;
    qc::Error err;
  } failures[] = {
      {"address malformed", ReadAddressField(rec, "Bad").error()},
      {"address absent", ReadAddressField(rec, "Missing").error()},
      {"address of another kind", ReadAddressField(rec, "Num").error()},
      {"amount malformed", ReadAmountField(rec, "Bad").error()},
      {"base64 malformed", ReadBase64Field(rec, "Bad").error()},
      {"signature malformed", ReadSignatureField(rec, "Bad").error()},
  };
  for (const auto& c : failures) EXPECT_TRUE(c.err) << c.what;
  EXPECT_EQ(ReadSignatureField(rec, "Bad").error().text().rfind("invalid sign: ", 0), 0u);
  // A text that decodes to the blank signature (algorithm 0, no bytes) is
  // no signature: refused here, not taken as an unsigned proposal that the
  // ledger refuses later as "invalid non-keyless tx".
  const std::string blank = types::FlexSignature{}.EncodeToString();
  ASSERT_FALSE(blank.empty());
  rec.Set("Blank", blank);
  auto b = ReadSignatureField(rec, "Blank");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "invalid sign: the signature holds no bytes");
}

// Every parameter record of the method list has its field kinds, so no
// method takes a field of the wrong kind through to the node thread.
TEST(ParamSchema, EveryRecordOfTheMethodListIsKnown) {
  for (const RpcMethodRow& row : kRpcMethods) {
    const std::string_view p = row.param;
    if (p.empty() || p == "text") continue;
    EXPECT_TRUE(IsKnownParamRecord(p)) << row.ns << "_" << row.method << ": " << p;
  }
  RpcValue v{RpcObject{{"account", RpcValue(int64_t{5})}}};
  EXPECT_FALSE(CheckParamRecord("NoSuchRecord", v));
  EXPECT_EQ(CheckParamRecord("ParamsAccount", v).text(), "invalid argument 0: Account wants a text");
  EXPECT_FALSE(CheckParamRecord("ParamsAccount", RpcValue(RpcObject{{"Account", RpcValue()}})));
  EXPECT_FALSE(CheckParamRecord("ParamsAccount", RpcValue(RpcObject{{"Other", RpcValue(true)}})));
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn

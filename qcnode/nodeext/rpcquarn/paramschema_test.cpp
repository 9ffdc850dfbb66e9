#include "nodeext/rpcquarn/paramschema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "nodeext/rpcquarn/paramrecords.h"
#include "nodeext/rpcquarn/rpcmethods.h"

namespace qc::nodeext::rpcquarn {
namespace {

// Every parameter record of the method list has its field kinds, so no
// method takes a field of the wrong kind through to the node thread.
TEST(ParamSchema, EveryRecordOfTheMethodListIsKnown) {
  for (const RpcMethodRow& row : kRpcMethods) {
    const std::string_view p = row.param;
    if (p == par::none || p == par::text) continue;
    EXPECT_TRUE(IsKnownParamRecord(p)) << row.ns << "_" << row.method << ": " << p;
  }
  RpcValue v{RpcObject{{"account", RpcValue(int64_t{5})}}};
  EXPECT_FALSE(CheckParamRecord("NoSuchRecord", v));
  EXPECT_EQ(CheckParamRecord(par::ParamsAccount, v).text(), "invalid argument 0: Account wants a text");
  EXPECT_FALSE(CheckParamRecord(par::ParamsAccount, RpcValue(RpcObject{{"Account", RpcValue()}})));
  EXPECT_FALSE(CheckParamRecord(par::ParamsAccount, RpcValue(RpcObject{{"Other", RpcValue(true)}})));
}

// The schema and the method list both take their records from the list of
// parameter records: every record a method takes has its fields in the
// schema, and every record of the schema is a listed one that some method
// takes, once. A record left out of the schema would let its methods' fields
// through unchecked, and a record no method takes would check nothing.
TEST(ParamSchema, EveryMethodsRecordHasItsSchemaAndEverySchemaItsMethod) {
  const std::vector<std::string_view> schema = ParamSchemaRecords();
  auto inSchema = [&schema](std::string_view p) { return std::count(schema.begin(), schema.end(), p); };
  for (const RpcMethodRow& row : kRpcMethods) {
    const std::string_view p = row.param;
    if (p == par::none || p == par::text) continue;
    EXPECT_EQ(inSchema(p), 1) << row.ns << "_" << row.method << " takes " << p;
    EXPECT_FALSE(ParamRecordFields(p).empty()) << row.ns << "_" << row.method << " takes " << p;
  }
  for (const char* p : kRpcParamRecords) EXPECT_EQ(inSchema(p), 1) << p << " of the list";
  for (std::string_view s : schema) {
    EXPECT_EQ(inSchema(s), 1) << s << " stands in the schema more than once";
    EXPECT_TRUE(std::any_of(std::begin(kRpcParamRecords), std::end(kRpcParamRecords),
                            [s](const char* p) { return s == p; }))
        << s << " is not a record of the list";
    EXPECT_TRUE(std::any_of(std::begin(kRpcMethods), std::end(kRpcMethods),
                            [s](const RpcMethodRow& row) { return s == row.param; }))
        << s << " is the parameter of no method";
    EXPECT_TRUE(IsKnownParamRecord(s)) << s;
  }
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn

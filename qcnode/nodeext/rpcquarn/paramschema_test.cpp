#include "nodeext/rpcquarn/paramschema.h"

#include <gtest/gtest.h>

#include "nodeext/rpcquarn/rpcmethods.h"

namespace qc::nodeext::rpcquarn {
namespace {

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

#include "nodeext/rpcquarn/rpcmethodlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "nodeext/rpcquarn/paramschema.h"
#include "nodeext/rpcquarn/rpcmethods.h"

namespace qc::nodeext::rpcquarn {
namespace {

constexpr const char* LIST_BEGIN = "<!-- rpc-methods:begin (made from rpcmethods.h; the test prints it) -->\n";
constexpr const char* LIST_END = "<!-- rpc-methods:end -->";

// The copy of the method table in docs/rpc.md must be the one the method
// table makes: on a mismatch the test prints the text to paste.
TEST(RpcMethodList, TheRpcDocumentCarriesTheListTheServerServes) {
  std::ifstream in(QC_RPC_DOC_FILE);
  ASSERT_TRUE(in) << QC_RPC_DOC_FILE;
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t begin = text.find(LIST_BEGIN);
  const size_t end = text.find(LIST_END);
  ASSERT_NE(begin, std::string::npos) << "no method list in " << QC_RPC_DOC_FILE;
  ASSERT_NE(end, std::string::npos);
  ASSERT_LT(begin, end);
  const std::string inReadme = text.substr(begin + std::string(LIST_BEGIN).size(), end - begin - std::string(LIST_BEGIN).size());
  EXPECT_EQ(inReadme, RpcMethodTable()) << "paste between the markers:\n" << RpcMethodTable();
}

// Every method of the table is listed once, debug methods only with them.
TEST(RpcMethodList, NamesFollowTheTable) {
  const std::vector<std::string> all = RpcMethodNames(true), quarn = RpcMethodNames(false);
  EXPECT_EQ(all.size(), std::size(kRpcMethods));
  for (const std::string& n : quarn) EXPECT_EQ(n.rfind("quarn_", 0), 0u) << n;
  EXPECT_NE(std::find(all.begin(), all.end(), "quarn_transferCoin"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "debug_getKeys"), all.end());
  EXPECT_EQ(std::find(quarn.begin(), quarn.end(), "debug_getKeys"), quarn.end());
  const std::string table = RpcMethodTable();
  EXPECT_NE(table.find("| `quarn_transferCoin` | `From`! text, `To`! text, `TokenID` text, `Amount`! text, `Sig` text, "
                       "`FeeType`! int64, `Source` {Owner, Height} | `RpcCreateTxResult` | may be later |"),
            std::string::npos)
      << table;
}

// Each command with required fields is a listed method's, and each required
// field is a field of the parameter record of every method of its command: a
// slip in the table would otherwise refuse every call of the method.
TEST(RpcMethodList, RequiredFieldsBelongToTheirMethodsRecords) {
  const std::vector<std::string> names = RpcMethodNames(true);
  for (int command : CommandsWithRequiredParams()) {
    bool listed = false;
    for (size_t i = 0; i < std::size(kRpcMethods); ++i) {
      const RpcMethodRow& row = kRpcMethods[i];
      if (row.command != command) continue;
      listed = true;
      const std::string& method = names[i];
      const std::vector<ParamField> fields = ParamRecordFields(row.param);
      for (std::string_view f : RequiredParams(command))
        EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [&](const ParamField& p) { return p.name == f; }))
            << method << " requires " << f << ", which " << row.param << " does not have";
    }
    EXPECT_TRUE(listed) << "command " << command << " has required fields but no method";
  }
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn

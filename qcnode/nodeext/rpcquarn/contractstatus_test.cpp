/*
 * Builds VM states by hand, fills a record from each and compares the JSON text character by
 * character, so field order, null against empty and number formatting are all covered. The table
 * test starts each case from a shared base state and changes only what the case is about. Two
 * further tests decode the address texts back to their accounts and fill one record twice.
 */
#include "nodeext/rpcquarn/contractstatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::nodeext::rpcquarn {
namespace {

// Consecutive bytes from the seed make each address distinct and uneven, so swapped accounts or
// reordered bytes would show up in the text.
types::Address csAddr(uint8_t seed) {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return a;
}

// Seed 1 gives bytes 3, 4, 5 and on, seed 2 gives 6, 7, 8 and on.
types::TokenID csToken(uint8_t seed) {
  types::TokenID t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(seed * 3 + i);
  return t;
}

types::Currency csAmount(const std::string& baseUnits) {
  types::Currency c;
  // SetString returns an error that tests true on failure, hence the expectation of false.
  EXPECT_FALSE(c.SetString(baseUnits)) << baseUnits;
  return c;
}

// Each pair is a table index and an amount in base units.
types::IndexedTokenValues csTokens(std::vector<std::pair<uint16_t, std::string>> v) {
  types::IndexedTokenValues out;
  for (auto& [ix, amt] : v) out.push_back(types::IndexValuePair{ix, csAmount(amt)});
  return out;
}

// Adds quotes without escaping, which is enough for the address and token texts used here.
std::string q(const std::string& s) { return "\"" + s + "\""; }

struct ContractStatusCase {
  const char* name;
  types::VmTxState state;
  std::string wantJson;  // with BlockHeight 7
};

TEST(ContractExecStatus, FilledFromAState) {
  const types::Address contract = csAddr(1), caller = csAddr(40), target1 = csAddr(80), target2 = csAddr(120);
  const types::TokenID t0 = csToken(1), t1 = csToken(2);
  const std::string blank = types::TokenID{}.EncodeToString();

  types::VmTxState base;
  base.RefLink.RefAddr = caller;
  base.RefLink.RefIndex = -3;
  // Bytes 1 to 8 are 64 bits, which take 11 base64 characters: AQIDBAUGBwg. Padding would add a
  // twelfth.
  for (uint8_t i = 0; i < 8; ++i) base.RefLink.RefLink[i] = static_cast<uint8_t>(i + 1);
  // Index 0 is t0 and index 1 is t1; from 2 on an index is outside the table.
  base.TokenIdTable = {t0, t1};
  // Fields that the record does not show.
  base.Balance = csAmount("999");
  base.TokenBalances = csTokens({{0, "1"}});
  base.Height = 12;

  const std::string head = "{\"Contract\":" + q(contract.EncodeToString()) + ",\"RefAddr\":" +
                           q(caller.EncodeToString()) + ",\"RefIndex\":-3,\"RefLink\":\"AQIDBAUGBwg\",";

  std::vector<ContractStatusCase> cases;
  {
    types::VmTxState s = base;
    s.RetFuel = csAmount("0");
    // Beyond 32 bits and negative, to show that the sign and every digit survive.
    s.RetAmount = csAmount("-5000000000000000000");
    cases.push_back({"no transfers, no tokens, no bytes, negative amount", s,
                     head + "\"RetFuel\":\"0\",\"RetAmount\":\"-5000000000000000000\",\"RetTokens\":{},"
                            "\"Result\":\"\",\"Error\":\"\",\"Transfers\":null,\"BlockHeight\":7}"});
  }
  {
    types::VmTxState s = base;
    s.RetFuel = csAmount("21000");
    s.RetAmount = csAmount("123456789012345678901234567890");
    // Index 1 resolves to t1, while 2 is one past the end and resolves to the blank id.
    s.RetTokens = csTokens({{1, "10"}, {2, "-4"}});
    s.Result = types::Bytes{'h', 'i'};
    // Encodes to /wAQ: the slash shows the standard alphabet rather than the URL one, and the zero
    // byte shows that the length does not come from a terminator.
    s.Error_ = types::Bytes{0xff, 0x00, 0x10};
    // Token keys are sorted by their text, so the expected order is worked out from the texts
    // instead of being assumed.
    cases.push_back({"token index outside the table is the blank id; result and error bytes", s,
                     head + "\"RetFuel\":\"21000\",\"RetAmount\":\"123456789012345678901234567890\",\"RetTokens\":" +
                         (blank < t1.EncodeToString()
                              ? "{" + q(blank) + ":\"-4\"," + q(t1.EncodeToString()) + ":\"10\"}"
                              : "{" + q(t1.EncodeToString()) + ":\"10\"," + q(blank) + ":\"-4\"}") +
                         ",\"Result\":\"aGk\",\"Error\":\"/wAQ\",\"Transfers\":null,\"BlockHeight\":7}"});
  }
  {
    types::VmTxState s = base;
    s.RetFuel = csAmount("1");
    s.RetAmount = csAmount("2");
    s.Transfers.push_back(types::TransferInfo{target1, csAmount("-7"), {}});
    // Index 0 is t0 and 9 is outside the table, so lookups inside a transfer follow the same rule
    // as the returned tokens.
    s.Transfers.push_back(types::TransferInfo{target2, csAmount("8"), csTokens({{0, "3"}, {9, "5"}})});
    const std::string tokens2 = blank < t0.EncodeToString()
                                    ? "{" + q(blank) + ":\"5\"," + q(t0.EncodeToString()) + ":\"3\"}"
                                    : "{" + q(t0.EncodeToString()) + ":\"3\"," + q(blank) + ":\"5\"}";
    cases.push_back({"transfers keep their order; tokens only where carried, through the state's table", s,
                     head + "\"RetFuel\":\"1\",\"RetAmount\":\"2\",\"RetTokens\":{},\"Result\":\"\",\"Error\":\"\","
                            "\"Transfers\":[{\"Target\":" + q(target1.EncodeToString()) +
                         ",\"Amount\":\"-7\",\"Tokens\":null},{\"Target\":" + q(target2.EncodeToString()) +
                         ",\"Amount\":\"8\",\"Tokens\":" + tokens2 + "}],\"BlockHeight\":7}"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContractExecStatus st;
    // Set before ReadFrom, so that a ReadFrom which touched the height would be caught.
    st.BlockHeight = 7;
    st.ReadFrom(contract, c.state);
    EXPECT_EQ(st.BlockHeight, 7u) << "the caller's block height is kept";
    EXPECT_EQ(st.MarshalJSON(), c.wantJson);
  }
}

TEST(ContractExecStatus, TextFormsNameTheRightAccounts) {
  const types::Address contract = csAddr(3), caller = csAddr(50), target = csAddr(90);
  types::VmTxState s;
  s.RefLink.RefAddr = caller;
  s.Transfers.push_back(types::TransferInfo{target, csAmount("1"), {}});
  ContractExecStatus st;
  st.ReadFrom(contract, s);
  // The rows refer to strings inside st, so st must not be filled again while they are in use.
  struct {
    const char* field;
    const std::string& text;
    types::Address want;
  } rows[] = {{"Contract", st.Contract, contract}, {"RefAddr", st.RefAddr, caller},
              {"Target", (*st.Transfers)[0].Target, target}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.field);
    types::Address back{};
    // Decoding also returns an error that tests true on failure; the assertion stops before a
    // half-read address is compared.
    ASSERT_FALSE(back.DecodeFromString(r.text)) << r.text;
    EXPECT_EQ(back, r.want);
  }
}

TEST(ContractExecStatus, ReadingAgainReplacesEarlierTransfers) {
  types::VmTxState with;
  with.Transfers.push_back(types::TransferInfo{csAddr(9), csAmount("1"), {}});
  ContractExecStatus st;
  st.ReadFrom(csAddr(1), with);
  ASSERT_TRUE(st.Transfers.has_value());
  // The second state is blank, so whatever is still set afterwards could only come from the first
  // one.
  st.ReadFrom(csAddr(1), types::VmTxState{});
  EXPECT_FALSE(st.Transfers.has_value());
  EXPECT_TRUE(st.RetTokens.empty());
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn

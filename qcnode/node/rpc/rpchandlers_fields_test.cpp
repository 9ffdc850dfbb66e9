// What the handlers answer for the fields of their parameter records, one
// table per handler family: a call by its wire method name and record, and
// the error text (exactly) and number it answers. Each table goes through a
// family's fields in the order its handlers read them: absent, empty, of
// another kind, malformed. `wire` says whether the server's own checks (the
// kinds of the record's fields, the method's required fields) pass the
// record on, that is whether a client can see the handler's answer at all;
// the test checks that too.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "node/rpc/rpchandlers_test.h"
#include "nodeext/rpcquarn/paramschema.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::rpc {
namespace {

using rpcquarn::RpcList;
using rpctest::RpcObject;
using rpctest::RpcRecordPtr;
using rpctest::RpcValue;
namespace fldErr = util::cerrors;

// One row of a table, built by brace lists in the order of these members. The first four are given
// in each row and the number may be left off. A row with wire false still names an error, because
// Check calls the handler whether or not the record would pass the server.
struct fldRow {
  const char* method;  // wire name, "quarn_transferCoin"
  RpcObject params;
  // False for a missing required field as well as for one of the wrong kind. An empty
  // quarn_openAccount record and one with Sender 5 are both false, while Account "" is true: the
  // field is there and is a text, so its value is left to the handler.
  bool wire;           // the server passes the record on
  // Compared whole, so a prefix, a doubled space or a trailing bracket in the handler's text
  // counts. An empty string claims that the call succeeds, as for the account list {null, "zz"} of
  // debug_getAccountsBalances.
  std::string err;     // the answered error's text ("" none)
  // Leaving this off is still a claim: Check compares it too, so a row without a number fails if
  // the handler's error carries one.
  int code = -1;       // its number (-1 none)
};

// Finds the method table's row for a wire name by building each row's wire name in turn and
// comparing. The result points into kRpcMethods itself, not at a copy, and is null when no row
// matches, so the caller has to test it.
const rpcquarn::RpcMethodRow* fldMethod(std::string_view wire) {
  for (const rpcquarn::RpcMethodRow& row : rpcquarn::kRpcMethods) {
    std::string name = std::string(row.ns) + "_" + row.method;
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small letter as
    // it is. For the namespace "quarn" the index is 5 + 1 = 6, the character after the underscore,
    // so "quarn_TransferCoin" becomes "quarn_transferCoin". The row's method needs at least one
    // character for that index to lie inside the name.
    name[std::string_view(row.ns).size() + 1] = static_cast<char>(name[std::string_view(row.ns).size() + 1] | 0x20);
    if (name == wire) return &row;
  }
  return nullptr;
}

// The genesis node past its first rounds and stable, so that it builds its
// host's transactions.
struct fldNode : rpctest::RpcHandlerFixture {
  // This body runs after the base fixture and after the initializers of the members below, so H,
  // pk, sig and the other texts are already made when the ledger, the round and the node state are
  // set here.
  fldNode() {
    ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
    n.worldInfo->SetRound(5);
    n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
  }
  // An account the node knows: quarn_openAccount answers "account already exist" for it. The
  // tables use it wherever an address has to pass so that the next field is reached. Its text also
  // passes as a TokenID, which is how rows with TokenID H get as far as the token's amount.
  const std::string H = g.keys.addr.EncodeToString();
  // An account no ledger knows.
  const std::string O = gentest::AccountKeys().addr.EncodeToString();
  // Gets an opening past the Pk check, and serves as a valid NewNormalPkey in the quarn_changeKey
  // rows.
  const std::string pk = g.keys.node.pk.EncodeToString();
  const std::string mpk = g.keys.master.pk.EncodeToString();
  // Stands in two places: as KeySign when an account is opened, and as SignByMasterKey in
  // quarn_changeKey. There it only has to decode, since the rows that use it expect a later field
  // to be refused.
  const std::string keySign = g.keys.keySign.EncodeToString();
  // A signature text that decodes (over no transaction of the node's).
  const types::Digest signed_{};
  // Members are initialized in the order they are declared, so signed_ has to stay above this
  // line, which reads its bytes. The quarn_requestDataTrade rows need a signature that decodes,
  // because Trader and Key are looked at only when one is given.
  const std::string sig = g.keys.node.sk.Sign(types::ByteView(signed_.data(), signed_.size()))->EncodeToString();
  // The text of the blank signature: algorithm 0, no bytes.
  const std::string blankSig = types::FlexSignature{}.EncodeToString();
  // An engine id that passes the VmeId and SysId checks, so that the stake and engine rows can
  // reach the amount and the signature after it.
  const std::string vme = rpch::DefaultVmEngineId().EncodeToString();
  // The offset is 0 because the rows' bad text is "!!", whose first character is already outside
  // the alphabet. A bad text that starts with valid characters would report another offset and not
  // match. Rows put the field's own words in front, such as "invalid sign: ".
  const std::string b64 = "illegal base64 data at input byte 0";
  // The same failure in a contract field, which names the field.
  std::string NotB64(const std::string& field) const {
    // For "Func" this gives "Func is not base64 (standard alphabet, no padding): illegal base64
    // data at input byte 0". Code, Func and ArgData of the contract calls use it. Signatures and
    // posted data answer with the bare failure or a prefix of their own.
    return field + " is not base64 (standard alphabet, no padding): " + b64;
  }

  // Runs a table against this one node, row by row. For each row it finds the method, compares the
  // server's verdict with wire, then calls the handler and compares the error's text and number. A
  // failed EXPECT goes on to the next row. A failed ASSERT leaves this function, so the table's
  // remaining rows are not run, though the test that called it carries on.
  void Check(const std::vector<fldRow>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const fldRow& r = rows[i];
      // The schema checks and the handler are given this same value. The std::any made for the
      // handler holds a copy of it.
      const RpcValue params{r.params};
      // A failure is reported with the method and the row's position in its table, counted from 0
      // over all methods and not per method. In the first table "quarn_openAccount row 1" is the
      // one with Index "x".
      SCOPED_TRACE(std::string(r.method) + " row " + std::to_string(i));
      const rpcquarn::RpcMethodRow* m = fldMethod(r.method);
      // A misspelt wire name ends the table here, before m is used for its param and command.
      ASSERT_NE(m, nullptr);
      // Each check returns something that tests true when it refuses the record, hence the
      // negations. The required fields are looked at only if the kinds pass. The verdict does not
      // stop the call below: that is how the rows with wire false learn what the handler does when
      // it meets such a record directly.
      const bool passes =
          !rpcquarn::CheckParamRecord(m->param, params) && !rpcquarn::CheckRequiredParams(m->command, params);
      EXPECT_EQ(passes, r.wire);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      // The handler's printed output is captured around this call and thrown away. Both captures
      // are ended before the next ASSERT, because an early return between them would leave the
      // streams captured for whatever runs next.
      RpcRecordPtr rec = Record(m->command, std::any(params));
      (void)::testing::internal::GetCapturedStdout();
      (void)::testing::internal::GetCapturedStderr();
      // The comparisons below read through rec, so a call that gives no record ends the table
      // here.
      ASSERT_TRUE(rec);
      EXPECT_EQ(rpctest::ErrText(rec), r.err);
      EXPECT_EQ(fldErr::ErrCode(rec->Err), r.code);
    }
  }
};

// 2^40 = 1099511627776, a whole number that does not fit in 32 bits. It tests a field's width and
// not its kind. The server's check refuses it for Index, Height, Count and Label, so those rows
// have wire false, but lets it through for MaxShardCount, where the handler itself refuses it.
constexpr int64_t fldHuge = int64_t{1} << 40;

// Many rows break two fields at once to pin down which one is read first. {"Index", "x"} with
// {"Account", "zz"} has to answer "invalid input parameter"; if the handler read Account first,
// the answer would be "invalid receiver". A row with a single bad field gives the fields read
// before it usable values, so that the handler gets that far.
TEST(RpcHandlerFields, AccountsAndTransfers) {
  // Each test builds its own node. The rows of one table share it and run in order, so a row that
  // changed the node would be felt by the rows after it.
  fldNode f;
  const std::string& H = f.H;
  const std::string& O = f.O;
  // The answer for "zz", which has 2 characters and not 42. The readers that answer in these words
  // treat an empty or missing account apart: quarn_getMontInfoList answers "invalid Account: empty
  // address" for a record without one.
  const std::string lenErr = "the length of the address string should be 42";
  // An opening with usable account, keys and key signature, so that the rows built on it reach the
  // Args texts. With nothing wrong in Args it gets through the field checks and fails at the next
  // step, with "no tx to receive": O is a new account that nothing was sent to.
  const RpcObject opening{{"Account", O}, {"Pk", f.pk}, {"KeySign", f.keySign}, {"Mpk", f.mpk}};
  // Takes the base record by value, so the shared one stays unchanged from row to row. It appends
  // without looking for a field of the same name, so the extra fields have to be ones the base
  // lacks. Args, Sender and Index are not in opening.
  auto with = [](RpcObject o, RpcObject more) {
    for (auto& kv : more) o.push_back(std::move(kv));
    return o;
  };
  // A null list entry and a number in the same place differ in wire only. Args {null} passes the
  // server and Args {5} does not, yet the handler answers "invalid input parameter" to both. A
  // null in place of the whole list is taken as no list at all. The quarn_transferCoin rows carry
  // FeeType 0 unless the fee is what they test, since its kind is read before From and its value,
  // such as 2, is judged after Sig.
  f.Check({
      // 3: Index and the Args list first, then Sender, Account, Sig, the keys, the Args texts.
      {"quarn_openAccount", {}, false, "invalid receiver"},
      {"quarn_openAccount", {{"Index", "x"}, {"Account", "zz"}}, false, "invalid input parameter"},
      {"quarn_openAccount", {{"Index", fldHuge}, {"Account", "zz"}}, false, "invalid input parameter"},
      {"quarn_openAccount", {{"Args", "x"}, {"Account", "zz"}}, false, "invalid input parameter"},
      {"quarn_openAccount", {{"Sender", 5}, {"Account", O}}, false, "invalid sender"},
      {"quarn_openAccount", {{"Sender", "zz"}, {"Account", O}}, true, "invalid sender"},
      {"quarn_openAccount", {{"Account", ""}}, true, "invalid receiver"},
      {"quarn_openAccount", {{"Account", "zz"}}, true, "invalid receiver"},
      {"quarn_openAccount", {{"Account", H}}, true, "account already exist"},
      {"quarn_openAccount", {{"Account", O}, {"Sig", 5}}, false, "invalid sign: not a text"},
      {"quarn_openAccount", {{"Account", O}, {"Sig", "!!"}}, true, "invalid sign: " + f.b64},
      {"quarn_openAccount", {{"Account", O}, {"Sig", f.blankSig}}, true, "invalid sign: the signature holds no bytes"},
      {"quarn_openAccount", {{"Account", O}}, true, "invalid public key: invalid encoded input"},
      {"quarn_openAccount", {{"Account", O}, {"Pk", 5}}, false, "invalid public key: not a text"},
      {"quarn_openAccount", {{"Account", O}, {"Pk", "zz"}}, true,
       "invalid public key: illegal base32 data at input byte 0"},
      {"quarn_openAccount", {{"Account", O}, {"Pk", f.pk}}, true, "invalid keySign: EOF"},
      {"quarn_openAccount", {{"Account", O}, {"Pk", f.pk}, {"KeySign", "!!"}}, true, "invalid keySign: " + f.b64},
      {"quarn_openAccount", {{"Account", O}, {"Pk", f.pk}, {"KeySign", f.keySign}}, true,
       "invalid master public key: invalid encoded input"},
      {"quarn_openAccount", with(opening, {{"Args", RpcList{5}}}), false, "invalid input parameter"},
      {"quarn_openAccount", with(opening, {{"Args", RpcList{RpcValue()}}}), true, "invalid input parameter"},
      {"quarn_openAccount", with(opening, {{"Args", RpcList{"!!"}}}), true, f.b64},
      {"quarn_openAccount", with(opening, {{"Sender", ""}, {"Index", 0}, {"Args", RpcValue()}}), true,
       "fail to create tx: no tx to receive"},
      // 4, 5: Account, Sig.
      {"quarn_becomeHost", {}, false, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_becomeHost", {{"Account", 5}}, false, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_becomeGuest", {{"Account", ""}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_becomeGuest", {{"Account", H}, {"Sig", 5}}, false, "invalid sign: not a text"},
      {"quarn_becomeHost", {{"Account", H}, {"Sig", "!!"}}, true, "invalid sign: " + f.b64},
      // 6: Account, SignByMasterKey, MasterPkey, NewNormalPkey, Sig.
      {"quarn_changeKey", {{"Account", "zz"}}, false, "invalid account address"},
      {"quarn_changeKey", {{"Account", H}, {"SignByMasterKey", ""}, {"MasterPkey", ""}, {"NewNormalPkey", ""}}, true,
       "invalid master sign"},
      {"quarn_changeKey", {{"Account", H}, {"SignByMasterKey", f.keySign}, {"MasterPkey", 5}}, false,
       "invalid master public key"},
      {"quarn_changeKey", {{"Account", H}, {"SignByMasterKey", f.keySign}, {"MasterPkey", f.mpk}, {"NewNormalPkey", "zz"}},
       true, "invalid new public key"},
      {"quarn_changeKey",
       {{"Account", H}, {"SignByMasterKey", f.keySign}, {"MasterPkey", f.mpk}, {"NewNormalPkey", f.pk}, {"Sig", "!!"}},
       true, "invalid sign"},
      {"quarn_changeKey",
       {{"Account", H}, {"SignByMasterKey", f.keySign}, {"MasterPkey", f.mpk}, {"NewNormalPkey", f.pk}, {"Sig", 5}},
       false, "invalid sign"},
      // 7: From, To, Sig.
      {"quarn_closeAccount", {{"From", "zz"}, {"To", O}}, true, "invalid sender address"},
      {"quarn_closeAccount", {{"From", H}, {"To", ""}}, true, "invalid receiver address"},
      {"quarn_closeAccount", {{"From", H}, {"To", O}, {"Sig", "!!"}}, true, "invalid sign: " + f.b64},
      // 8: FeeType first, then From, To, Amount, Sig and the fee.
      {"quarn_transferCoin", {{"FeeType", "x"}, {"From", "zz"}}, false, "invalid input parameters"},
      {"quarn_transferCoin", {{"From", 5}, {"FeeType", 0}}, false, "invalid sender address"},
      {"quarn_transferCoin", {{"From", H}, {"To", "zz"}, {"Amount", "1"}, {"FeeType", 0}}, true,
       "invalid receiver address"},
      {"quarn_transferCoin", {{"From", H}, {"To", O}, {"Amount", ""}, {"FeeType", 0}}, true, "invalid amount"},
      {"quarn_transferCoin", {{"From", H}, {"To", O}, {"Amount", "1.5"}, {"FeeType", 0}}, true, "invalid amount"},
      {"quarn_transferCoin", {{"From", H}, {"To", O}, {"Amount", 5}, {"FeeType", 0}}, false, "invalid amount"},
      {"quarn_transferCoin", {{"From", H}, {"To", O}, {"Amount", "1"}, {"Sig", "!!"}, {"FeeType", 0}}, true,
       "invalid sign: " + f.b64},
      {"quarn_transferCoin", {{"From", H}, {"To", O}, {"Amount", "1"}, {"FeeType", 2}}, true, "invalid fee type"},
      // 9: the Source record's Height first, then From, To, Amount, Sig, the Source's Owner.
      {"quarn_transferCoinExpress", {{"Source", 5}, {"From", "zz"}}, false, "invalid input parameters"},
      {"quarn_transferCoinExpress", {{"Source", RpcObject{{"Height", "x"}}}, {"From", "zz"}}, false,
       "invalid input parameters"},
      {"quarn_transferCoinExpress",
       {{"From", "zz"}, {"To", O}, {"Amount", "1"}, {"Source", RpcObject{{"Owner", O}, {"Height", 1}}}}, true,
       "invalid sender address"},
      {"quarn_transferCoinExpress", {{"From", H}, {"To", O}, {"Amount", "1"}}, false, "invalid source addr"},
      {"quarn_transferCoinExpress",
       {{"From", H}, {"To", O}, {"Amount", "1"}, {"Source", RpcObject{{"Owner", "zz"}, {"Height", 1}}}}, true,
       "invalid source addr"},
      {"quarn_transferCoinExpress",
       {{"From", H}, {"To", O}, {"Amount", "1"}, {"Source", RpcObject{{"Owner", O}, {"Height", 1}}}}, true,
       "fail to get source tx"},
      // 10: SentHeight first, then Account, Sender.
      {"quarn_calculateSpentByExpress", {{"SentHeight", "x"}, {"Account", "zz"}}, false, "invalid input parameters"},
      {"quarn_calculateSpentByExpress", {{"Account", "zz"}, {"Sender", H}, {"SentHeight", 1}}, true,
       "invalid account address"},
      {"quarn_calculateSpentByExpress", {{"Account", H}, {"Sender", ""}, {"SentHeight", 1}}, true,
       "invalid sender address"},
      // 17, 18: the account in the reader's own words.
      {"quarn_getInactiveTxList", {{"Account", 5}}, false, "invalid Account: not a text"},
      {"quarn_getInactiveTxList", {{"Account", ""}}, true, "invalid Account: empty address"},
      {"quarn_getMontInfoList", {{"Account", "zz"}}, true, lenErr},
      {"quarn_getMontInfoList", {}, false, "invalid Account: empty address"},
  });
}


// These handlers read the whole record's kinds before they look at any value. For quarn_getTx,
// Account "zz" with Height "x" answers the general text, though Account is also bad. With Height 0
// the same account answers "invalid addr". A handler changed to read field by field would fail the
// first of these rows.
TEST(RpcHandlerFields, QueriesKindsBeforeValues) {
  fldNode f;
  const std::string& H = f.H;
  // Plural here, while quarn_getAccountsHeights answers "invalid input parameter" in the singular.
  // The texts are compared exactly, so the two can't be merged into one constant.
  const std::string bad = "invalid input parameters";
  // Passes every field check of debug_viewContract and then answers "Expired", which is the last
  // row of the table. H is no contract, and debug_getContractLog says so, but the view rows get
  // past the address with it. Amount, Func and ArgData are left out, which this method allows.
  const RpcObject call{{"CallerAccount", H}, {"ContractAccount", H}};
  // Appends only, so a row may add just those fields that call lacks, such as Amount or
  // TokenAmounts.
  auto with = [](RpcObject o, RpcObject more) {
    for (auto& kv : more) o.push_back(std::move(kv));
    return o;
  };
  // A list's entries need not be treated like the list. Accounts "x" is refused, but {null, "zz",
  // 5} answers no error even though the server would stop it for the 5. In debug_viewContract a
  // token pair without AmountToken is accepted: the row with TokenID H alone goes on to fail at
  // Func. The empty balances of debug_initReliableNodes also pass as numbers, and the call fails
  // later with "empty bytes".
  f.Check({
      // 11: every field's kind before the account's text.
      {"quarn_getTx", {{"Account", "zz"}, {"Height", "x"}}, false, bad},
      {"quarn_getTx", {{"Account", 5}, {"Height", 0}}, false, bad},
      {"quarn_getTx", {{"Account", H}, {"Height", fldHuge}}, false, bad},
      {"quarn_getTx", {{"Account", "zz"}, {"Height", 0}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_getTx", {{"Account", ""}, {"Height", 0}}, true, "invalid addr", fldErr::E_InvalidAddr},
      // 12: the list's kind; its entries are each a height or -1.
      {"quarn_getAccountsHeights", {{"Accounts", "x"}}, false, "invalid input parameter"},
      {"quarn_getAccountsHeights", {{"Accounts", RpcList{RpcValue(), "zz", 5}}}, false, ""},
      // 13
      {"quarn_getAccountHistory", {{"Account", "zz"}, {"Height", 0}, {"Count", "x"}}, false, bad},
      {"quarn_getAccountHistory", {{"Account", "zz"}, {"Height", fldHuge}, {"Count", 1}}, false, bad},
      {"quarn_getAccountHistory", {{"Account", "zz"}, {"Height", 0}, {"Count", 1}}, true, "invalid addr",
       fldErr::E_InvalidAddr},
      // 14
      {"quarn_getAccountDetail", {{"Account", 5}}, false, bad},
      {"quarn_getAccountDetail", {{"Account", "zz"}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_getAccountDetail", {{"Account", ""}}, true, "invalid addr", fldErr::E_InvalidAddr},
      // 15, 16
      {"quarn_getWorldRoundStatesList", {{"Round", "x"}, {"Count", 1}}, false, bad},
      {"quarn_getWorldRoundStatesList", {{"Round", 1}, {"Count", 1.5}}, false, bad},
      {"quarn_getWorldRoundState", {{"Round", RpcList{}}}, false, bad},
      // 52: the shard count beyond its width is a kind failure a client can see.
      {"debug_initReliableNodes", {{"MaxShardCount", fldHuge}, {"CreateTokenBalance", "x"}, {"SendTokenBalance", "1"}},
       true, bad},
      {"debug_initReliableNodes", {{"MaxShardCount", 1}, {"CreateTokenBalance", 5}, {"SendTokenBalance", "1"}}, false,
       bad},
      {"debug_initReliableNodes", {{"MaxShardCount", 1}, {"CreateTokenBalance", "x"}, {"SendTokenBalance", "1"}}, true,
       "fail to set string"},
      {"debug_initReliableNodes", {{"MaxShardCount", 1}, {"CreateTokenBalance", "1"}, {"SendTokenBalance", "y"}}, true,
       "fail to set string"},
      {"debug_initReliableNodes", {{"MaxShardCount", 1}, {"CreateTokenBalance", ""}, {"SendTokenBalance", ""}}, true,
       "fail to init reliable nodes : empty bytes"},
      // 53
      {"debug_setReliableNode", {{"ReliableAccount", "zz"}, {"SendTokenBalance", 5}}, false, bad},
      {"debug_setReliableNode", {{"ReliableAccount", "zz"}, {"SendTokenBalance", "y"}}, true, "invalid addr",
       fldErr::E_InvalidAddr},
      {"debug_setReliableNode", {{"ReliableAccount", H}, {"SendTokenBalance", "y"}}, true, "fail to set string"},
      // 56
      {"debug_getContractLog", {{"ContractAccount", 5}}, false, bad},
      {"debug_getContractLog", {{"ContractAccount", "zz"}, {"FromRound", -1}}, false, bad},
      {"debug_getContractLog", {{"ContractAccount", "zz"}}, true, "invalid contract address"},
      {"debug_getContractLog", {{"ContractAccount", ""}}, true, "invalid contract address"},
      {"debug_getContractLog", {{"ContractAccount", H}}, true, "not contract address"},
      // 57: kinds (the token pairs' too) before the values, in their order.
      {"debug_viewContract", {{"CallerAccount", "zz"}, {"TokenAmounts", RpcList{RpcValue()}}}, true, bad},
      {"debug_viewContract", {{"CallerAccount", "zz"}, {"TokenAmounts", RpcList{RpcObject{{"TokenID", 5}}}}}, false, bad},
      {"debug_viewContract", {{"CallerAccount", "zz"}, {"Func", 5}}, false, bad},
      {"debug_viewContract", {{"CallerAccount", "zz"}, {"TokenAmounts", RpcList{RpcObject{{"TokenID", "zz"}}}}}, true,
       "invalid caller address"},
      {"debug_viewContract", {{"CallerAccount", H}, {"ContractAccount", ""}}, true, "invalid contract address"},
      {"debug_viewContract", with(call, {{"Amount", "x"}}), true, "invalid amount"},
      {"debug_viewContract", with(call, {{"TokenAmounts", RpcList{RpcObject{{"TokenID", "zz"}, {"AmountToken", "1"}}}}}),
       true, "invalid token id", fldErr::E_InvalidTokenId},
      {"debug_viewContract", with(call, {{"TokenAmounts", RpcList{RpcObject{{"TokenID", H}, {"AmountToken", "q"}}}}}),
       true, "invalid amount token"},
      {"debug_viewContract", with(call, {{"TokenAmounts", RpcList{RpcObject{{"TokenID", H}}}}, {"Func", "!!"}}), true,
       f.NotB64("Func")},
      {"debug_viewContract", with(call, {{"ArgData", "!!"}}), true, f.NotB64("ArgData")},
      {"debug_viewContract", call, true, "Expired"},
  });
}

// Covers handlers that answer in words of their own and a command that refuses no field. The
// latter can't be put in a table, because there is no error to expect, so its answers are compared
// with each other.
TEST(RpcHandlerFields, StatusAndKeys) {
  fldNode f;
  // quarn_setHost adds the account text it read in brackets. A number could not be read as a text
  // and an empty account has none, so both end in "[]", while "zz" ends in "[zz]". An empty
  // debug_getHomeShard record passes the server, so a client does see the handler's "invalid addr"
  // for a missing account.
  f.Check({
      {"debug_getKeys", {{"Account", 5}}, false, "invalid addr", fldErr::E_InvalidAddr},
      {"debug_getKeys", {{"Account", ""}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"debug_getAccountsBalances", {{"Accounts", "x"}}, false, "invalid input parameter"},
      {"debug_getAccountsBalances", {{"Accounts", RpcList{RpcValue(), "zz"}}}, true, ""},
      {"quarn_getShardOfAccount", {{"Account", "zz"}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"debug_getHomeShard", {{"Account", "zz"}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"debug_getHomeShard", {}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_setHost", {{"Account", 5}}, false, "invalid Account: not a text: []"},
      {"quarn_setHost", {{"Account", ""}}, true, "the length of the address string should be 42: []"},
      {"quarn_setHost", {{"Account", "zz"}}, true, "the length of the address string should be 42: [zz]"},
  });
  // The round-state reads never refuse a field: what they cannot read is 0.
  for (int fn : {62}) {
    // The command number goes straight to Record, so neither the wire name nor the server's checks
    // take part. The answer to an empty record is the yardstick for the next call.
    RpcRecordPtr plain = f.Record(fn, std::any(rpctest::Rec({})));
    // Round is a text and Count a list, both of the wrong kind. If either were read as something
    // other than a missing field, the answer could differ from the plain one.
    RpcRecordPtr odd = f.Record(fn, std::any(rpctest::Rec({{"Round", "x"}, {"Count", RpcList{}}})));
    // Both records are read through below, so a missing one ends the test here.
    ASSERT_TRUE(plain && odd);
    // Compares the text of all the answered fields at once, which spares the test from knowing the
    // round states themselves. The command number is printed on failure, to tell the commands
    // apart if the list above grows.
    EXPECT_EQ(plain->Fields.String(), odd->Fields.String()) << fn;
  }
}

// The methods here each keep their own order, so a rule seen in one can't be carried to the next.
// Token creation judges FeeType last and answers "invalid fee type" both for "x" and for 2,
// whereas the coin transfer answers a wrong kind of FeeType before anything else.
TEST(RpcHandlerFields, TokensProofsStakesAndScripts) {
  fldNode f;
  const std::string& H = f.H;
  const std::string& O = f.O;
  // A well-formed address of the kind quarn_readTxListWithProof turns down. It decodes like H
  // does, so the row shows that the refusal comes from the address being a contract's and not from
  // its text.
  const std::string contract = f.n.MakeNewContractAddress().EncodeToString();
  // A transfer's JSON text: a transaction, but no posted data.
  auto coin = std::make_shared<types::TxTransferCoin>();
  // Set before the text is made. The row that uses the text expects "not TxPostData", an answer
  // that can be reached only if the text decodes as a transaction first.
  coin->Type = types::TX_TRANSFER_COIN;
  const std::string coinJson = rpch::TxToJsonStr(coin);
  // Stops the test if no text came out. Otherwise the row would fail on decoding and seem to blame
  // the handler.
  ASSERT_FALSE(coinJson.empty());
  // 64 hexadecimal digits, the usual way to write 32 bytes, and still refused as a ReqHash. The
  // rows that get past it use Digest's own EncodeToString. The parentheses matter: with braces the
  // 64 would be taken as a character, giving the two-character text "@a".
  const std::string digestHex(64, 'a');
  // Has to stand above scripts, which is built with it. It appends without replacing, so provide,
  // scripts and proofOf may be extended only by fields they don't hold yet.
  auto with = [](RpcObject o, RpcObject more) {
    for (auto& kv : more) o.push_back(std::move(kv));
    return o;
  };
  // Just the three addresses, so the rows built on it begin at TimeLock. On its own it answers
  // "#ver not found", because both scripts are missing.
  const RpcObject provide{{"Provider", H}, {"Target", H}, {"TargetAfterTimeLock", H}};
  // A short script that is accepted: the "#ver" line, then one instruction on a line of its own.
  // Given as ScriptProvide only, the answer is still "#ver not found", now because of the missing
  // ScriptAccept.
  const std::string script = "#ver 1\npush_true ver";
  // Both scripts are needed to reach Amount, TokenAmounts and Sig, which are read after them.
  const RpcObject scripts = with(provide, {{"ScriptProvide", script}, {"ScriptAccept", script}});
  // An empty Txs list decodes without an error, so Proof and CheckRoundP1 are reached. With
  // nothing wrong in those, the handler ends in "no tx to verify". Proof may be left out, as the
  // two CheckRoundP1 rows do.
  const RpcObject proofOf{{"Account", H}, {"Txs", RpcList{}}};
  // A wrong value does not fix what wire is: Proof 5 and DataType -1 pass the server and are
  // refused by the handler, while TimeLock -1 and Count -1 are stopped by the server. The two
  // spaces in "invalid account  address" belong to the text. In the last row Trader and Key are
  // both "zz", but without Sig they are not read, and the answer is about the data type.
  f.Check({
      // 19: Account, TokenBalance, Sig, FeeType.
      {"quarn_createToken", {{"Account", "zz"}, {"TokenBalance", "1"}, {"FeeType", 0}}, true, "invalid account address"},
      {"quarn_createToken", {{"Account", 5}, {"TokenBalance", "1"}, {"FeeType", 0}}, false, "invalid account address"},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", "x"}, {"FeeType", 0}}, true, "fail to set string"},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", 5}, {"FeeType", 0}}, false,
       "invalid TokenBalance: not a text"},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", "1"}, {"Sig", 5}, {"FeeType", 0}}, false,
       "invalid Sig: not a text"},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", "1"}, {"Sig", "!!"}, {"FeeType", 0}}, true,
       "invalid sign: " + f.b64},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", "1"}, {"Sig", f.blankSig}, {"FeeType", 0}}, true,
       "invalid sign: the signature holds no bytes"},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", "1"}, {"FeeType", "x"}}, false, "invalid fee type"},
      {"quarn_createToken", {{"Account", H}, {"TokenBalance", "1"}, {"FeeType", 2}}, true, "invalid fee type"},
      // 20: From, To, Amount, TokenAmounts, Sig, FeeType.
      {"quarn_transferToken", {{"From", "zz"}, {"To", O}, {"FeeType", 0}}, true, "invalid sender address"},
      {"quarn_transferToken", {{"From", H}, {"To", ""}, {"FeeType", 0}}, true, "invalid receiver address"},
      {"quarn_transferToken", {{"From", H}, {"To", O}, {"Amount", "x"}, {"FeeType", 0}}, true, "invalid amount"},
      {"quarn_transferToken", {{"From", H}, {"To", O}, {"Amount", 5}, {"FeeType", 0}}, false, "invalid amount"},
      {"quarn_transferToken", {{"From", H}, {"To", O}, {"TokenAmounts", "x"}, {"FeeType", 0}}, false,
       "invalid token id", fldErr::E_InvalidTokenId},
      {"quarn_transferToken", {{"From", H}, {"To", O}, {"TokenAmounts", RpcList{RpcValue()}}, {"FeeType", 0}}, true,
       "invalid token id", fldErr::E_InvalidTokenId},
      {"quarn_transferToken",
       {{"From", H}, {"To", O}, {"TokenAmounts", RpcList{RpcObject{{"TokenID", ""}}}}, {"FeeType", 0}}, true,
       "invalid token id", fldErr::E_InvalidTokenId},
      {"quarn_transferToken",
       {{"From", H}, {"To", O}, {"TokenAmounts", RpcList{RpcObject{{"TokenID", H}, {"AmountToken", "q"}}}}, {"FeeType", 0}},
       true, "invalid amount token"},
      {"quarn_transferToken",
       {{"From", H}, {"To", O}, {"TokenAmounts", RpcList{RpcObject{{"TokenID", H}, {"AmountToken", 5}}}}, {"FeeType", 0}},
       false, "invalid amount token"},
      {"quarn_transferToken", {{"From", H}, {"To", O}, {"Sig", "!!"}, {"FeeType", 0}}, true, "invalid sign: " + f.b64},
      {"quarn_transferToken", {{"From", H}, {"To", O}, {"FeeType", 3}}, true, "invalid fee type"},
      // 21-23: the account in the reader's own words.
      {"quarn_getAccountTokenList", {{"Account", 5}}, false, "invalid Account: not a text"},
      {"quarn_getAccountTokenListEx", {{"Account", ""}}, true, "invalid Account: empty address"},
      {"quarn_hasSystemToken", {{"Account", "zz"}}, true, "the length of the address string should be 42"},
      // 31: Account (no contract), BaseHeight, Count.
      {"quarn_readTxListWithProof", {{"Account", "zz"}, {"BaseHeight", 0}, {"Count", 1}}, true, "invalid sender address"},
      {"quarn_readTxListWithProof", {{"Account", contract}, {"BaseHeight", 0}, {"Count", 1}}, true,
       "this address is contract address"},
      {"quarn_readTxListWithProof", {{"Account", H}, {"BaseHeight", "x"}, {"Count", 1}}, false, "invalid BaseHeight"},
      {"quarn_readTxListWithProof", {{"Account", H}, {"BaseHeight", 0}, {"Count", -1}}, false, "invalid Count"},
      // 32: Account, Txs, Proof, CheckRoundP1.
      {"quarn_verifyTxListWithProof", {{"Account", "zz"}, {"Txs", RpcList{}}, {"CheckRoundP1", 1}}, true,
       "invalid account  address"},
      {"quarn_verifyTxListWithProof", {{"Account", H}, {"Txs", "x"}, {"CheckRoundP1", 1}}, false,
       "Unmarshalling error : invalid Txs: not a list"},
      {"quarn_verifyTxListWithProof", {{"Account", H}, {"Txs", RpcList{RpcValue()}}, {"CheckRoundP1", 1}}, true,
       "Unmarshalling error : not a text"},
      {"quarn_verifyTxListWithProof", {{"Account", H}, {"Txs", RpcList{"{"}}, {"CheckRoundP1", 1}}, true,
       "Unmarshalling error : invalid JSON object"},
      {"quarn_verifyTxListWithProof", with(proofOf, {{"Proof", 5}, {"CheckRoundP1", 1}}), true,
       "invalid Proof: not a text"},
      {"quarn_verifyTxListWithProof", with(proofOf, {{"Proof", "zz"}, {"CheckRoundP1", 1}}), true,
       "invalid Proof: unexpected EOF"},
      {"quarn_verifyTxListWithProof", with(proofOf, {{"CheckRoundP1", "x"}}), false, "invalid CheckRoundP1"},
      {"quarn_verifyTxListWithProof", with(proofOf, {{"CheckRoundP1", 0}}), true, "no tx to verify"},
      // 33: Account, then the holding, then Height.
      {"quarn_generateLatestStoredDataProof", {{"Account", ""}, {"Height", 0}}, true, "invalid sender address"},
      {"quarn_generateLatestStoredDataProof", {{"Account", H}, {"Height", "x"}}, false, "invalid Height"},
      // 34: Account, Tx, the proofs, CheckRoundP1, LatestTxs, the digests, then ValidityRound.
      {"quarn_verifyLatestStoredDataProof", {{"Account", "zz"}}, true, "invalid account  address"},
      {"quarn_verifyLatestStoredDataProof", {{"Account", H}}, true, "Unmarshalling error : invalid JSON object"},
      {"quarn_verifyLatestStoredDataProof", {{"Account", H}, {"Tx", 5}}, false, "Unmarshalling error : not a text"},
      {"quarn_verifyLatestStoredDataProof", {{"Account", H}, {"Tx", coinJson}}, true, "not TxPostData"},
      // 35, 36: Account, VmeId, the amount, Sig.
      {"quarn_lockStake", {{"Account", "zz"}, {"VmeId", f.vme}, {"LockAmount", "1"}}, true, "invalid owner address"},
      {"quarn_lockStake", {{"Account", H}, {"VmeId", ""}, {"LockAmount", "1"}}, true, "invalid vme id",
       fldErr::E_InvalidVmeId},
      {"quarn_lockStake", {{"Account", H}, {"VmeId", f.vme}, {"LockAmount", "x"}}, true, "invalid lock amount"},
      {"quarn_unlockStake", {{"Account", H}, {"VmeId", f.vme}, {"UnlockAmount", "x"}}, true, "invalid unlock amount"},
      {"quarn_unlockStake", {{"Account", H}, {"VmeId", f.vme}, {"UnlockAmount", "1"}, {"Sig", "!!"}}, true,
       "invalid sign: " + f.b64},
      // 37: Provider, Target, TargetAfterTimeLock, TimeLock, Args, the scripts, Amount, TokenAmounts, Sig.
      {"quarn_provideScript", {{"Provider", "zz"}}, true, "invalid provider address"},
      {"quarn_provideScript", {{"Provider", H}, {"Target", ""}}, true, "invalid target1 address"},
      {"quarn_provideScript", {{"Provider", H}, {"Target", H}, {"TargetAfterTimeLock", 5}}, false,
       "invalid target2 address"},
      {"quarn_provideScript", with(provide, {{"TimeLock", -1}}), false, "invalid TimeLock"},
      {"quarn_provideScript", with(provide, {{"Args", "x"}}), false, "invalid Args: not a list"},
      {"quarn_provideScript", with(provide, {{"Args", RpcList{RpcValue()}}}), true, "invalid Args: not a text"},
      {"quarn_provideScript", with(provide, {{"Args", RpcList{"!!"}}}), true, f.b64},
      {"quarn_provideScript", with(provide, {{"ScriptProvide", 5}}), false, "invalid ScriptProvide: not a text"},
      {"quarn_provideScript", with(provide, {{"ScriptProvide", "no such op"}}), true, "invalid opcode 'no' : (line:0,0)"},
      {"quarn_provideScript", provide, true, "#ver not found"},
      {"quarn_provideScript", with(provide, {{"ScriptProvide", script}}), true, "#ver not found"},
      {"quarn_provideScript", with(scripts, {{"Amount", "x"}}), true, "invalid amount"},
      {"quarn_provideScript", with(scripts, {{"TokenAmounts", RpcList{RpcObject{{"TokenID", "zz"}}}}}), true,
       "invalid token id", fldErr::E_InvalidTokenId},
      {"quarn_provideScript", with(scripts, {{"Sig", "!!"}}), true, "invalid sign: " + f.b64},
      // 38: Acceptor, Provider, Index, Args, Sig.
      {"quarn_acceptScript", {{"Acceptor", "zz"}}, true, "invalid acceptor address"},
      {"quarn_acceptScript", {{"Acceptor", H}, {"Provider", ""}}, true, "invalid provider address"},
      {"quarn_acceptScript", {{"Acceptor", H}, {"Provider", H}, {"Index", "x"}}, false, "invalid Index"},
      {"quarn_acceptScript", {{"Acceptor", H}, {"Provider", H}, {"Args", RpcList{5}}}, false, "invalid Args: not a text"},
      {"quarn_acceptScript", {{"Acceptor", H}, {"Provider", H}, {"Sig", 5}}, false, "invalid Sig: not a text"},
      // 39: Requester, DataType, ReqHash, Reward, Sig; with a signature Trader and Key.
      {"quarn_requestDataTrade", {{"Requester", "zz"}}, true, "invalid requester address"},
      {"quarn_requestDataTrade", {{"Requester", H}, {"DataType", -1}}, true, "invalid DataType"},
      {"quarn_requestDataTrade", {{"Requester", H}, {"ReqHash", ""}}, true, "invalid reqHash"},
      {"quarn_requestDataTrade", {{"Requester", H}, {"ReqHash", digestHex}}, true, "invalid reqHash"},
      {"quarn_requestDataTrade", {{"Requester", H}, {"ReqHash", types::Digest{}.EncodeToString()}, {"Reward", "x"}},
       true, "invalid reward"},
      {"quarn_requestDataTrade", {{"Requester", H}, {"ReqHash", types::Digest{}.EncodeToString()}, {"Sig", "!!"}}, true,
       "invalid sign: " + f.b64},
      {"quarn_requestDataTrade",
       {{"Requester", H}, {"ReqHash", types::Digest{}.EncodeToString()}, {"Sig", f.sig}, {"Trader", "zz"}}, true,
       "invalid trader address"},
      {"quarn_requestDataTrade",
       {{"Requester", H}, {"ReqHash", types::Digest{}.EncodeToString()}, {"Sig", f.sig}, {"Trader", H}, {"Key", "zz"}},
       true, "invalid network key"},
      {"quarn_requestDataTrade",
       {{"Requester", H}, {"ReqHash", types::Digest{}.EncodeToString()}, {"Trader", "zz"}, {"Key", "zz"}}, true,
       "invalid request data type"},
  });
}

// Most of these rows take a record that is complete up to the late fields and spoil one field of
// it. That keeps a row short even where a method reads ten fields or more, and an added field
// check would show in the rows that pass through it.
TEST(RpcHandlerFields, ContractsEnginesDataAndAssets) {
  fldNode f;
  const std::string& H = f.H;
  const std::string lenErr = "the length of the address string should be 42";
  // Amount and FuelLimit are texts, like the other amounts in these tables. Both are needed here:
  // a record with only an Account stops at "invalid amount", and the rows for Sig and FeeType have
  // to get past the fuel limit.
  const RpcObject create{{"Account", H}, {"Amount", "1"}, {"FuelLimit", "1"}};
  // H serves as caller and as contract. The handler's checks up to FeeType accept that, so the
  // rows can go on to Func, ArgData and the fuel limit.
  const RpcObject call{{"CallerAccount", H}, {"ContractAccount", H}, {"Amount", "1"}, {"FuelLimit", "1"}};
  // The synthetic address is made by the node, since H would not show that an address of that kind
  // is accepted. Amount "0" counts as valid, so the Sig row gets past it.
  const RpcObject post{{"Account", H}, {"SynthAccount", f.n.MakeNewSyntheticAddress().EncodeToString()},
                       {"Amount", "0"}};
  // Unlike the helper of the same name in the other tests, this one replaces a field the base
  // already holds and appends only new ones. The bases here carry Amount and FuelLimit, and rows
  // spoil exactly those. Extending post by Amount "" keeps three fields with the new amount;
  // extending it by Sig "!!" gives four. Plain appending would leave two fields of one name, and
  // the result would hang on which of them a reader picks.
  auto with = [](RpcObject o, RpcObject more) {
    for (auto& kv : more) {
      bool replaced = false;
      // Bound by reference, so the assignment writes into the record that is returned. A match
      // copies the new value, leaving kv whole for the rest of the loop.
      for (auto& [k, v] : o)
        if (k == kv.first) v = kv.second, replaced = true;
      // Moved from only when no name matched, after the search that reads kv is over.
      if (!replaced) o.push_back(std::move(kv));
    }
    return o;
  };
  // 51 copies of one id, passed as AssetId, are refused as too many. The entries are counted as
  // they stand, so repeating an id does not help. The parentheses ask for 51 entries; with braces,
  // as in the tables' other lists, it would be a list of two.
  RpcList ids(51, RpcValue(types::AssetId{}.EncodeToString()));
  // For MetaData and Data the leading 0x is dropped before decoding, so "0x!!" reports byte 0 and
  // not byte 2. "AAEC" is valid base64, which lets the quarn_postData rows reach the fee. There
  // FeeType 2 together with Sig "!!" answers about the fee, which proves that order. Here a token
  // pair needs its AmountToken: TokenID H alone answers "invalid amount token", whereas
  // debug_viewContract accepts it. A missing Amount answers "invalid amount" on creating an asset
  // and "fail to set string" on transferring one.
  f.Check({
      // 50: Account, ContractAccount, Amount, TokenAmounts, SysId, SysType, Code, FuelLimit, Until, Sig, FeeType.
      {"debug_createContract", {{"Account", 5}}, false, "invalid input parameter"},
      {"debug_createContract", {{"Account", "zz"}}, true, "invalid account", fldErr::E_InvalidAccount},
      {"debug_createContract", {{"ContractAccount", "zz"}}, true, "invalid contract account"},
      {"debug_createContract", {{"Account", H}}, true, "invalid amount"},
      {"debug_createContract", with(create, {{"TokenAmounts", "x"}}), false, "invalid input parameter"},
      {"debug_createContract", with(create, {{"TokenAmounts", RpcList{RpcValue()}}}), true, "invalid token id",
       fldErr::E_InvalidTokenId},
      {"debug_createContract", with(create, {{"TokenAmounts", RpcList{RpcObject{{"TokenID", 5}}}}}), false,
       "invalid token id", fldErr::E_InvalidTokenId},
      {"debug_createContract", with(create, {{"TokenAmounts", RpcList{RpcObject{{"TokenID", H}}}}}), true,
       "invalid amount token"},
      {"debug_createContract", with(create, {{"SysId", "zz"}}), true, "invalid vme id", fldErr::E_InvalidVmeId},
      {"debug_createContract", with(create, {{"SysType", 5}}), false, "invalid input parameter"},
      {"debug_createContract", with(create, {{"Code", "!!"}}), true, f.NotB64("Code")},
      {"debug_createContract", with(create, {{"FuelLimit", ""}}), true, "invalid fuel limit"},
      {"debug_createContract", with(create, {{"Until", -1}}), false, "invalid input parameter"},
      {"debug_createContract", with(create, {{"Sig", "!!"}}), true, "invalid sign: " + f.b64},
      // A signature without bytes is none a proposal could carry.
      {"debug_createContract", with(create, {{"Sig", f.blankSig}}), true, "invalid sign: the signature holds no bytes"},
      {"debug_createContract", with(create, {{"FeeType", 2}}), true, "invalid fee type"},
      // 51: CallerAccount, ContractAccount, Amount, TokenAmounts, Func, ArgData, FuelLimit, Sig, FeeType.
      {"debug_callContract", {{"CallerAccount", 5}}, false, "invalid input parameters"},
      {"debug_callContract", {{"CallerAccount", ""}}, true, "invalid caller address"},
      {"debug_callContract", {{"CallerAccount", H}, {"ContractAccount", "zz"}}, true, "invalid contract address"},
      {"debug_callContract", with(call, {{"Amount", ""}}), true, "invalid amount"},
      {"debug_callContract", with(call, {{"Func", "!!"}}), true, f.NotB64("Func")},
      {"debug_callContract", with(call, {{"ArgData", "!!"}}), true, f.NotB64("ArgData")},
      {"debug_callContract", with(call, {{"FuelLimit", "x"}}), true, "invalid fuel limit"},
      {"debug_callContract", with(call, {{"Sig", "!!"}}), true, "invalid sign: " + f.b64},
      {"debug_callContract", with(call, {{"FeeType", 2}}), true, "invalid fee type"},
      // 78: Account, SysId, SysType, LockAmount, Sig.
      {"quarn_createVme", {{"Account", ""}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_createVme", {{"Account", 5}}, false, "Node2RpcCreateVME invalid input parameters"},
      {"quarn_createVme", {{"Account", H}, {"SysId", "zz"}}, true, "invalid vme id", fldErr::E_InvalidVmeId},
      {"quarn_createVme", {{"Account", H}, {"SysId", f.vme}}, true, "Node2RpcCreateVME invalid lock amount"},
      {"quarn_createVme", {{"Account", H}, {"SysId", f.vme}, {"LockAmount", "1"}, {"Sig", "!!"}}, true,
       "Node2RpcCreateVME invalid sign: " + f.b64},
      {"quarn_createVme", {{"Account", H}, {"SysId", f.vme}, {"LockAmount", "1"}, {"Sig", f.blankSig}}, true,
       "Node2RpcCreateVME invalid sign: the signature holds no bytes"},
      // 79: VmeId ("any" or an address), Message.
      {"debug_requestVme", {}, true, lenErr},
      {"debug_requestVme", {{"VmeId", "zz"}}, true, lenErr},
      {"debug_requestVme", {{"VmeId", "any"}, {"Message", 5}}, false, "wrong input parameter"},
      // 54: Account, SynthAccount, Amount, Sig, FeeType.
      {"debug_createSynthAccount", {{"Account", "zz"}}, true, "invalid account"},
      {"debug_createSynthAccount", {{"Account", H}, {"SynthAccount", "zz"}}, true, "invalid synth account"},
      {"debug_createSynthAccount", {{"Account", H}}, true, "invalid amount"},
      {"debug_createSynthAccount", {{"Account", H}, {"Amount", "1"}, {"Sig", "!!"}}, true, "invalid sign: " + f.b64},
      {"debug_createSynthAccount", {{"Account", H}, {"Amount", "1"}, {"FeeType", "x"}}, false,
       "invalid input parameter"},
      // 55: Account, SynthAccount, Label, Data (0x dropped), Amount, Sig, FeeType.
      {"debug_postDataToSynthAccount", {{"Account", ""}}, true, "invalid sender address"},
      {"debug_postDataToSynthAccount", {{"Account", H}, {"SynthAccount", ""}}, true, "invalid synth account"},
      {"debug_postDataToSynthAccount", with(post, {{"Label", "x"}}), false, "invalid input parameters"},
      {"debug_postDataToSynthAccount", with(post, {{"Data", "0x!!"}}), true, f.b64},
      {"debug_postDataToSynthAccount", with(post, {{"Amount", ""}}), true, "invalid amount"},
      {"debug_postDataToSynthAccount", with(post, {{"Sig", "!!"}}), true, "invalid sign: " + f.b64},
      // 64: Account, Label, Data, FeeType (and the fee) before Sig.
      {"quarn_postData", {{"Account", ""}, {"Data", "AAEC"}, {"FeeType", 0}}, true, "invalid sender address"},
      {"quarn_postData", {{"Account", H}, {"Label", fldHuge}, {"Data", "AAEC"}, {"FeeType", 0}}, false,
       "invalid input parameters"},
      {"quarn_postData", {{"Account", H}, {"Data", "!!"}, {"FeeType", 0}}, true, f.b64},
      {"quarn_postData", {{"Account", H}, {"Data", "AAEC"}, {"FeeType", 2}, {"Sig", "!!"}}, true, "invalid fee type"},
      {"quarn_postDataTransaction", {{"Account", H}, {"Data", "AAEC"}, {"FeeType", 0}, {"Sig", "!!"}}, true, f.b64},
      {"quarn_postDataTransaction", {{"Account", H}, {"Data", "AAEC"}, {"FeeType", 0}, {"Sig", f.blankSig}}, true,
       "the signature holds no bytes"},
      // 30: Account, Tx.
      {"quarn_sendRawTransaction", {}, true, lenErr},
      {"quarn_sendRawTransaction", {{"Account", 5}}, false, "wrong input parameter"},
      {"quarn_sendRawTransaction", {{"Account", H}}, true, "invalid JSON object"},
      {"quarn_sendRawTransaction", {{"Account", H}, {"Tx", "{}"}}, true, "type not found"},
      // 24: Account, MetaData (0x dropped), Amount, Operator, Sig, AssetType, FeeType.
      {"quarn_createAssetObject", {{"Account", ""}}, true, "invalid account address"},
      {"quarn_createAssetObject", {{"Account", H}, {"MetaData", "0x!!"}}, true, f.b64},
      {"quarn_createAssetObject", {{"Account", H}}, true, "invalid amount"},
      {"quarn_createAssetObject", {{"Account", H}, {"Amount", "1"}, {"Operator", "zz"}}, true, "invalid operator"},
      {"quarn_createAssetObject", {{"Account", H}, {"Amount", "1"}, {"Sig", "!!"}}, true, "invalid sign: " + f.b64},
      {"quarn_createAssetObject", {{"Account", H}, {"Amount", "1"}, {"AssetType", 5}}, false, "invalid input parameters"},
      {"quarn_createAssetObject", {{"Account", H}, {"Amount", "1"}, {"FeeType", 2}}, true, "invalid fee type"},
      // 25: From, To, AssetId, Amount, Sig, FeeType.
      {"quarn_transferAssetObject", {{"From", ""}}, true, "invalid sender address"},
      {"quarn_transferAssetObject", {{"From", H}, {"To", "zz"}}, true, "invalid receiver address"},
      {"quarn_transferAssetObject", {{"From", H}, {"To", H}}, true, "invalid asset id"},
      {"quarn_transferAssetObject", {{"From", H}, {"To", H}, {"AssetId", types::AssetId{}.EncodeToString()}}, true,
       "fail to set string"},
      {"quarn_transferAssetObject",
       {{"From", H}, {"To", H}, {"AssetId", types::AssetId{}.EncodeToString()}, {"Amount", "1"}, {"Sig", "!!"}}, true,
       "invalid sign: " + f.b64},
      // 26-29: Account, MaxCount or AssetId.
      {"quarn_getAccountAssetList", {}, true, lenErr},
      {"quarn_getAccountAssetList", {{"Account", 5}}, false, "wrong input parameter"},
      {"quarn_getAccountAssetListEx", {{"Account", H}, {"MaxCount", "x"}}, false, "wrong input parameter"},
      {"quarn_getAccountAssetObject", {{"Account", "zz"}}, true, lenErr},
      {"quarn_getAccountAssetObjectEx", {{"Account", H}, {"AssetId", "x"}}, false, "wrong input parameter"},
      {"quarn_getAccountAssetObject", {{"Account", H}, {"AssetId", ids}}, true, "too many assets requested"},
  });
}

// The subscription methods each name their address differently (Published, Addr, KeyAddr) but
// answer a bad one with the same text and number. The account methods after them answer in texts
// without a number.
TEST(RpcHandlerFields, ChainsAndSubscriptions) {
  fldNode f;
  const std::string& H = f.H;
  // Count of quarn_makeTxProof has two limits. 2^40 is too wide and is stopped by the server,
  // while 1001 passes the server and is refused by the handler for being over 1000. Txs is empty
  // in that row, so it is the number asked for that is judged, not the list's length. Entries are
  // counted from 0, so the lone 1.5 in Heights is "entry 0". HeightChunks 5 passes the server
  // although the handler wants a list.
  f.Check({
      // 41-44: the address, then Add.
      {"quarn_subscribeAddress", {{"Published", ""}, {"Add", true}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_subscribeAddress", {{"Published", 5}, {"Add", true}}, false, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_subscribeAddress", {{"Published", H}, {"Add", "x"}}, false, "invalid input parameters"},
      {"quarn_findDuplicateSubscriber", {{"Published", "zz"}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_queryAddress", {{"Addr", ""}}, true, "invalid addr", fldErr::E_InvalidAddr},
      {"quarn_checkAddressExist", {{"KeyAddr", "zz"}}, true, "invalid addr", fldErr::E_InvalidAddr},
      // 65-69: Account, then the heights or transactions.
      {"quarn_accountHeightsToDownload", {{"Account", ""}}, true, "invalid account address"},
      {"quarn_accountHeightsToUpload", {{"Account", H}, {"HeightChunks", 5}}, true,
       "invalid HeightChunks: want a list of {Bottom, Top}"},
      {"quarn_downloadAccountTxs", {{"Account", 5}}, false, "invalid account address"},
      {"quarn_downloadAccountTxs", {{"Account", H}, {"Heights", "x"}}, false, "invalid Heights: want a list of heights"},
      {"quarn_downloadAccountTxs", {{"Account", H}, {"Heights", RpcList{1.5}}}, false, "invalid Heights: entry 0"},
      {"quarn_uploadAccountTxs", {{"Account", ""}, {"Txs", RpcList{}}}, true, "invalid account address"},
      {"quarn_uploadAccountTxs", {{"Account", H}, {"Txs", "x"}}, false, "invalid Txs: want a list of texts"},
      {"quarn_uploadAccountTxs", {{"Account", H}, {"Txs", RpcList{RpcValue()}}}, true,
       "invalid Txs: entry 0 is not a text"},
      {"quarn_makeTxProof", {{"Account", ""}, {"Txs", RpcList{}}, {"Count", 1}}, true, "invalid sender address"},
      {"quarn_makeTxProof", {{"Account", H}, {"Txs", RpcList{}}, {"Count", "x"}}, false, "invalid Count"},
      {"quarn_makeTxProof", {{"Account", H}, {"Txs", RpcList{}}, {"Count", fldHuge}}, false, "invalid Count"},
      {"quarn_makeTxProof", {{"Account", H}, {"Txs", RpcList{}}, {"Count", 1001}}, true,
       "too many transactions: 1001 (at most 1000)"},
      {"quarn_makeTxProof", {{"Account", H}, {"Txs", "x"}, {"Count", 1}}, false, "invalid Txs: want a list of texts"},
  });
}

}  // namespace
}  // namespace qc::node::rpc

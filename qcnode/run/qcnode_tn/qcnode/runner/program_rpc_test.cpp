// The quarn namespace of the program qcnode over HTTP: one developer-network
// genesis node, one call per method of the server's method list, each with
// parameters that a fresh node answers the same way on every start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodeext/rpcquarn/rpcmethods.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using testing::DevnetArgs;
using testing::FIRST_ROUND_WAIT;
using testing::FreeLoopbackPort;
using testing::JsonRpcCall;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;
using testing::UnheldAddress;

// What one call must answer: a value or a JSON kind at a JSON pointer into
// the result, a text the result starts with, or the exact error message.
struct rpcWant {
  // Selects which of the other fields `unmet` reads. TxOfKind takes the text of a transaction
  // whose type is `value` or `value` followed by _FEE.
  enum How { Equal, Kind, Prefix, TxOfKind, Error } how;
  // Relative to the answer's "result", so "" means the whole result and "/0/NextRound" a field of
  // the first element of an array result. An Error want leaves it empty, since such an answer is
  // judged by its message.
  std::string path;
  // The wanted JSON for Equal, a JSON string for Prefix, TxOfKind and Error, and null for Kind. It
  // may hold the "$" names, which the test replaces in its own copy before comparing.
  json value;
  // Read for Kind wants only; the default lets the other makers leave it out.
  json::value_t kind = json::value_t::null;
};

// `v` keeps its JSON type, and the comparison is strict about it: the text "1" does not meet the
// number 1, and nullptr asks for a result or field that is present and null.
rpcWant Eq(std::string path, json v) { return {rpcWant::Equal, std::move(path), std::move(v)}; }
// For values that differ from start to start, such as hashes and the grant, where only the type
// can be foretold.
rpcWant Is(std::string path, json::value_t k) { return {rpcWant::Kind, std::move(path), {}, k}; }
rpcWant Starts(std::string path, std::string text) { return {rpcWant::Prefix, std::move(path), std::move(text)}; }
// A transaction text of `kind` or of its fee form (fee type 0 takes the fee
// form when the account's grant does not cover the transaction, which
// depends on the time the account has had to earn it).
rpcWant TxOf(std::string path, std::string kind) { return {rpcWant::TxOfKind, std::move(path), std::move(kind)}; }
// The message must match in full, not just at its start, so a changed wording on the server fails
// the case.
rpcWant Err(std::string text) { return {rpcWant::Error, "", std::move(text)}; }

constexpr json::value_t TEXT = json::value_t::string;
// The parser gives this type to integers that are not negative. `unmet` treats it as "an integer
// of either sign", so a negative number meets it and a fraction does not.
constexpr json::value_t NUMBER = json::value_t::number_unsigned;

// One call and its wants. A method may have several cases, for instance one that succeeds and
// others that are refused for different arguments.
struct rpcCase {
  // The full wire name with its "quarn_" prefix, because it is both sent as it stands and looked
  // up in the set from `listedQuarnMethods`.
  const char* method;
  // The positional parameters; "$G" stands for the genesis (and host)
  // account, "$K" for its key address, "$S" for a user address that no
  // ledger holds, "$R" for the first validated round (in wanted values
  // "$R#" is that round as a number).
  std::string params;
  // The wants are joined by "and": the case passes only when `unmet` finds nothing to say about
  // them.
  std::vector<rpcWant> want;
};

// Works on its own copy of `s`, so the caller's text stays as it was. `from` must not be empty,
// since an empty text is found at every position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The failures of one answer against its wants; empty when it meets them.
std::string unmet(const json& answer, const std::vector<rpcWant>& want) {
  // Failures are gathered rather than returned at the first one, so one run shows what is wrong
  // with several fields of an answer.
  std::string out;
  for (const rpcWant& w : want) {
    // Handled before the result is looked at, because an answer that carries an error need not
    // have a result.
    if (w.how == rpcWant::Error) {
      // A body that was not JSON arrives here as a discarded value, for which `contains` is false,
      // so it counts as a failure instead of raising an exception.
      if (!answer.contains("error") || answer["error"].value("message", "") != w.value.get<std::string>())
        out += "want error \"" + w.value.get<std::string>() + "\"; ";
      continue;
    }
    // Tests for the key and not for its value: a "result" of null passes here, which is what lets
    // Eq("", nullptr) tell a null result from a missing one. Without a result the remaining wants
    // would fail alike, so one message ends the loop.
    if (!answer.contains("result")) {
      out += "want a result; ";
      break;
    }
    // A path that is not empty must begin with "/", otherwise this constructor throws.
    const json::json_pointer ptr(w.path);
    // Needed before the lookup below, which on a const value requires that the target exists. An
    // index past the end also ends here: "/Txs/0" on an empty list gives "no /Txs/0".
    if (!answer["result"].contains(ptr)) {
      out += "no " + w.path + "; ";
      continue;
    }
    const json& got = answer["result"][ptr];
    switch (w.how) {
      case rpcWant::Equal:
        // Integers compare by value whether they are held as signed or unsigned, so a want written
        // as 0 meets a parsed 0.
        if (got != w.value) out += w.path + " want " + w.value.dump() + "; ";
        break;
      case rpcWant::Kind: {
        // Lets a signed integer pass where NUMBER is wanted; comparing the types alone would
        // refuse it.
        const bool number = w.kind == NUMBER && got.is_number_integer();
        // Building a json from a kind gives the empty value of that kind, so the message shows ""
        // where a text was wanted and 0 where a number was.
        if (!number && got.type() != w.kind) out += w.path + " want kind " + json(w.kind).dump() + "; ";
        break;
      }
      case rpcWant::Prefix:
        // The type is tested first because `get` throws on a value that is not a string. With
        // position 0, `rfind` can match only at the very start.
        if (!got.is_string() || got.get<std::string>().rfind(w.value.get<std::string>(), 0) != 0)
          out += w.path + " want to start with " + w.value.dump() + "; ";
        break;
      case rpcWant::TxOfKind: {
        const std::string k = w.value.get<std::string>();
        // A value that is not a string becomes an empty text, which fails both tests below and is
        // reported like a wrong transaction.
        const std::string t = got.is_string() ? got.get<std::string>() : "";
        // "Type" must be the first key, written without spaces. The closing quote keeps longer
        // names out: for TX_POST_DATA the text may begin with {"Type":"TX_POST_DATA" or
        // {"Type":"TX_POST_DATA_FEE", but not with another name that merely starts the same.
        if (t.rfind("{\"Type\":\"" + k + "\"", 0) != 0 && t.rfind("{\"Type\":\"" + k + "_FEE\"", 0) != 0)
          out += w.path + " want a " + k + " or " + k + "_FEE transaction; ";
        break;
      }
      // Already dealt with at the top of the loop; listed so that the switch names each value of
      // the enum.
      case rpcWant::Error: break;
    }
  }
  return out;
}

// The wire names of the quarn methods the server registers.
std::set<std::string> listedQuarnMethods() {
  std::set<std::string> out;
  for (const nodeext::rpcquarn::RpcMethodRow& row : nodeext::rpcquarn::kRpcMethods) {
    // The table also serves other namespaces, whose methods need no case in this test.
    if (std::string_view(row.ns) != "quarn") continue;
    std::string m = row.method;
    // Turns the first letter to lower case by its distance from 'A', so a row named GetTx becomes
    // quarn_getTx. This holds only for names that begin with an ASCII capital.
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
    out.insert("quarn_" + m);
  }
  return out;
}

// The text of a key address: the first characters of its address's text.
constexpr size_t KEY_ADDRESS_TEXT = 32;

// The table's order is the order of the calls, all on one node. A new case must therefore leave
// the state that later ones expect: the genesis balance, for one, is asked for near the start and
// again near the end, after several transaction calls.
std::vector<rpcCase> quarnCases() {
  // Parameters for methods that need just an account. The same text also serves to leave out a
  // field that a method requires, as with quarn_getTx and its Height.
  const std::string G = R"([{"Account":"$G"}])";
  // Too large for a 64-bit integer, so it is wanted as a text.
  const std::string GENESIS_BALANCE = "7000000000000000000000000000";
  // A missing field and an empty one are separate cases: quarn_changeKey without MasterPkey is
  // refused as an incomplete argument, while with empty texts it gets as far as the signature and
  // fails there. In the calls that answer with a transaction, "Sig" is empty, and the closing and
  // coin transfer cases also want "Success" to be false.
  return {
      {"quarn_echo", R"(["hi"])", {Starts("", "hi @ ")}},
      {"quarn_getSyncState", "[]", {Starts("/SyncState", "NODE_STATE_")}},
      {"quarn_getGenesisAccount", "[]", {Eq("/Genesis", "$G")}},
      {"quarn_openAccount", R"([{"Account":"$G","Index":0,"Sender":""}])", {Err("account already exist")}},
      {"quarn_openAccount", R"([{"Account":"$S","Index":0,"Sender":"","Sig":"","Pk":""}])",
       {Err("invalid public key: invalid encoded input")}},
      {"quarn_becomeHost", G, {Err("fail to create tx: already bound")}},
      {"quarn_becomeHost", R"([{"Account":"$S"}])", {Err("fail to create tx: not host")}},
      {"quarn_becomeGuest", G, {Err("fail to create tx: addr cannot be host of this node.")}},
      {"quarn_changeKey", G, {Err("invalid argument 0: MasterPkey is required")}},
      {"quarn_changeKey", R"([{"Account":"$G","MasterPkey":"","NewNormalPkey":"","SignByMasterKey":""}])",
       {Err("invalid master sign")}},
      {"quarn_closeAccount", R"([{"From":"$G","To":"$S","Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_CLOSE_ACCOUNT"), Eq("/Success", false)}},
      {"quarn_transferCoin", R"([{"From":"$G","To":"$S","Amount":"1000","FeeType":0,"Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_TRANSFER_COIN"), Eq("/Success", false)}},
      {"quarn_transferCoin", R"([{"From":"$G","To":"$G","Amount":"1000","FeeType":0,"Sig":""}])",
       {Err("fail to create tx: cannot send to self")}},
      {"quarn_transferCoin", R"([{"From":"$G","To":"$S","Amount":"1000","FeeType":2,"Sig":""}])", {Err("invalid fee type")}},
      {"quarn_transferCoin", R"([{"From":"$G","To":"$S","Amount":"","FeeType":0,"Sig":""}])", {Err("invalid amount")}},
      // A field the method needs is never read as 0 when it is missing.
      {"quarn_transferCoin", R"([{"From":"$G","To":"$S","Amount":"1000","Sig":""}])",
       {Err("invalid argument 0: FeeType is required")}},
      {"quarn_transferCoinExpress", R"([{"From":"$G","To":"$S","Amount":"1","Sig":"","Source":{"Owner":"$S","Height":0}}])",
       {Err("fail to get source tx")}},
      {"quarn_calculateSpentByExpress", R"([{"Account":"$G","Sender":"$S","SentHeight":0}])", {Err("sentTx does not exist")}},
      {"quarn_getTx", R"([{"Account":"$G","Height":0}])", {Starts("/Tx", R"({"Type":"TX_GENESIS_ACCOUNT","Height":0,)")}},
      {"quarn_getTx", G, {Err("invalid argument 0: Height is required")}},
      {"quarn_getTx", R"([{"Account":"$G","Hieght":0}])", {Err("invalid argument 0: Height is required")}},
      {"quarn_getAccountsHeights", R"([{"Accounts":["$G","$S"]}])", {Eq("/Heights", json::array({"1", "-1"}))}},
      {"quarn_getAccountHistory", R"([{"Account":"$G","Height":0,"Count":1}])",
       {Starts("/Txs/0", R"({"Type":"TX_GENESIS_ACCOUNT","Height":0,)")}},
      {"quarn_getAccountDetail", G,
       {Eq("/Identity", "Host"), Eq("/Representative", "$G"), Eq("/Balance", GENESIS_BALANCE), Eq("/TxChainHeight", 1),
        Is("/Grant", NUMBER)}},
      {"quarn_getWorldRoundStatesList", R"([{"Round":$R,"Count":1}])", {Eq("/NextRoundList", json::array({"$R#"}))}},
      {"quarn_getWorldRoundStatesList", R"([{"Round":0,"Count":1}])", {Err("cannot find top world round state")}},
      {"quarn_getWorldRoundState", R"([{"Round":$R}])", {Eq("/NextRound", "$R#"), Is("/RootHash", TEXT)}},
      {"quarn_getInactiveTxList", G,
       {Eq("/Txs", json::array()), Eq("/PendingTxs", json::array()), Eq("/TimeOutTxs", json::array())}},
      {"quarn_getMontInfoList", G, {Eq("/ProofedTxs", json::array()), Eq("/PendingTxs", json::array())}},
      {"quarn_createToken", R"([{"Account":"$G","TokenBalance":"1000","FeeType":0,"Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_CREATE_TOKEN")}},
      {"quarn_transferToken", R"([{"From":"$G","To":"$S","Amount":"5","TokenAmounts":[],"FeeType":0,"Sig":""}])",
       {Err("receiver does not exist")}},
      {"quarn_getAccountTokenList", G, {Eq("/TokenList", json::object())}},
      {"quarn_getAccountTokenListEx", G, {Eq("/TokenList", json::object())}},
      {"quarn_hasSystemToken", G, {Eq("/Having", false), Eq("/TokenID", "")}},
      {"quarn_createAssetObject", R"([{"Account":"$G","MetaData":"{}","Amount":"1","Operator":"$G","AssetType":"","FeeType":0,"Sig":""}])",
       {Err("illegal base64 data at input byte 0")}},
      {"quarn_createAssetObject", R"([{"Account":"$G","MetaData":"aGk","Amount":"1","Operator":"$G","AssetType":"","FeeType":0,"Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_CREATE_ASSETOBJECT")}},
      {"quarn_transferAssetObject", R"([{"From":"$G","To":"$S","AssetId":"","Amount":"1","FeeType":0,"Sig":""}])",
       {Err("invalid asset id")}},
      {"quarn_getAccountAssetList", G, {Eq("/AssetList", "null")}},
      {"quarn_getAccountAssetObject", G, {Eq("/Objects", nullptr)}},
      {"quarn_getAccountAssetListEx", G, {Eq("/AssetList", "null")}},
      {"quarn_getAccountAssetObjectEx", G, {Eq("/Objects", nullptr), Eq("/UnactObjects", nullptr)}},
      {"quarn_sendRawTransaction", R"([{"Account":"$G","Tx":"{}"}])", {Err("type not found")}},
      {"quarn_readTxListWithProof", R"([{"Account":"$G","BaseHeight":0,"Count":1}])",
       {Eq("/Account", "$G"), Starts("/Txs/0", R"({"Type":"TX_GENESIS_ACCOUNT")")}},
      {"quarn_verifyTxListWithProof", R"([{"Account":"$G","Txs":[],"CheckRoundP1":0}])", {Err("no tx to verify")}},
      {"quarn_verifyTxListWithProof", G, {Err("invalid argument 0: Txs is required")}},
      {"quarn_generateLatestStoredDataProof", R"([{"Account":"$G","Height":0}])", {Err("not TxPostData")}},
      {"quarn_verifyLatestStoredDataProof", G, {Err("Unmarshalling error : invalid JSON object")}},
      {"quarn_lockStake", R"([{"Account":"$G","VmeId":"$S","LockAmount":"1","FeeType":0,"Sig":""}])",
       {Err("fail to create tx: invalid vme id")}},
      {"quarn_unlockStake", R"([{"Account":"$G","VmeId":"$S","UnlockAmount":"1","FeeType":0,"Sig":""}])",
       {Err("fail to create tx: invalid vme id")}},
      {"quarn_provideScript", R"([{"Provider":"$G","Target":"$S","TargetAfterTimeLock":"$G","TimeLock":10,"ScriptProvide":"","ScriptAccept":"","Amount":"1","FeeType":0,"Sig":""}])",
       {Err("#ver not found")}},
      {"quarn_acceptScript", R"([{"Acceptor":"$S","Provider":"$G","Index":1,"FeeType":0,"Sig":""}])",
       {Err("fail to create tx: cannot propose AcceptScript from non-holding node")}},
      {"quarn_requestDataTrade", R"([{"Requester":"$G","DataType":0,"ReqHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","Reward":"1","FeeType":0,"Sig":""}])",
       {Err("invalid request data type")}},
      {"quarn_getConciseNodeStatus", "[]",
       {Eq("/Host", "$G"), Eq("/ShardID", 0), Eq("/Reliable", true), Is("/NodeID", TEXT), Is("/Round", NUMBER)}},
      {"quarn_subscribeAddress", R"([{"Published":"$S","Add":true}])", {Eq("", json::object())}},
      {"quarn_findDuplicateSubscriber", R"([{"Published":"$S"}])", {Eq("/Exist", false)}},
      {"quarn_queryAddress", R"([{"Addr":"$K"}])", {Eq("/Addr", "$G")}},
      {"quarn_checkAddressExist", R"([{"KeyAddr":"$K"}])", {Eq("/Addr", "$G"), Eq("/Exist", true)}},
      {"quarn_getOwnerBalance", "[]", {Eq("", json::array({{{"Account", "$G"}, {"Balance", GENESIS_BALANCE}}}))}},
      {"quarn_getShardOfAccount", G, {Eq("/Shard", 0), Eq("/Acceptable", true)}},
      {"quarn_getRoundStatesList", R"([{"Round":$R,"Count":1}])", {Eq("/0/NextRound", "$R#"), Eq("/0/Proposer", "$G")}},
      {"quarn_getRoundState", R"([{"Round":$R}])", {Eq("/NextRound", "$R#"), Eq("/Proposer", "$G"), Is("/Hash", TEXT)}},
      {"quarn_postDataTransaction", R"([{"Account":"$G","Label":1,"Data":"aGk","FeeType":0,"Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_POST_DATA")}},
      {"quarn_postData", R"([{"Account":"$G","Label":1,"Data":"aGk","FeeType":0,"Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_POST_DATA")}},
      {"quarn_accountHeightsToDownload", R"([{"Account":"$G","HeightChunks":[]}])",
       {Eq("", json::array({{{"Bottom", 0}, {"Top", 0}}}))}},
      {"quarn_accountHeightsToUpload", R"([{"Account":"$G","HeightChunks":[]}])", {Eq("", json::array())}},
      {"quarn_downloadAccountTxs", R"([{"Account":"$G","Heights":[0]}])", {Eq("/Heights", json::array({0})), Is("/Txs/0", TEXT)}},
      {"quarn_uploadAccountTxs", R"([{"Account":"$G","Txs":[]}])", {Eq("", json::array())}},
      {"quarn_makeTxProof", R"([{"Account":"$G","Count":0,"Txs":[]}])", {Err("transactions should be provided")}},
      {"quarn_clientMessage", R"([{"Str":"HELLO"}])", {Eq("", nullptr)}},
      {"quarn_setHost", R"([{"OTP":""}])", {Err("invalid one-time password")}},
      {"quarn_createVme", R"([{"Account":"$G","SysId":"","SysType":"","LockAmount":"1","Sig":""}])",
       {Is("/Hash", TEXT), TxOf("/Tx", "TX_CREATE_VME")}},
  };
}

// Every quarn method the server lists, called once (or more) from the table
// against one fresh genesis node, which then ends on the RPC command "kill".
TEST(QcnodeProgramRpc, EveryQuarnMethodAnswersAsAFreshGenesisNodeShould) {
  const std::vector<rpcCase> cases = quarnCases();
  const std::set<std::string> listed = listedQuarnMethods();
  std::set<std::string> called;
  // Table and server list are compared both ways before a node is started: a case for an unknown
  // method fails here, a listed method without a case fails in the loop after this one. Adding a
  // method to the server thus requires a case here.
  for (const rpcCase& c : cases) {
    EXPECT_TRUE(listed.count(c.method)) << c.method << " is not a method of the server";
    called.insert(c.method);
  }
  for (const std::string& m : listed) EXPECT_TRUE(called.count(m)) << m << " has no case";

  // Declared before the process, so it is destroyed after it and the node's folder outlasts the
  // node.
  TempFolder dir;
  const int port = FreeLoopbackPort();
  // Taken before the process is started, so the reported figure includes the program's own start.
  const auto started = std::chrono::steady_clock::now();
  NodeProcess p(QC_QCNODE_PROGRAM, DevnetArgs(port), dir.str());
  // The calls below need a running server, so this ends the test instead of letting each case fail
  // in turn.
  ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
  // The first validated round: round 1 unless the node closed it blank.
  const std::optional<int64_t> firstRound = testing::WaitFirstValidatedRound(port, FIRST_ROUND_WAIT);
  ASSERT_TRUE(firstRound) << p.Output(true);
  testing::ReportFigure("first round state after a genesis node's start", testing::SecondsSince(started), "s");
  const std::string R = std::to_string(*firstRound);
  // With exceptions turned off, a body that is not JSON gives a discarded value, which the check
  // below reports.
  const json genesis = json::parse(JsonRpcCall(port, "quarn_getGenesisAccount", "[]"), nullptr, false);
  ASSERT_TRUE(genesis.contains("/result/Genesis"_json_pointer)) << genesis.dump();
  const std::string G = genesis["result"]["Genesis"].get<std::string>();
  const std::string S = UnheldAddress(0x5a);
  // Derived from the account this node reported, so the two address lookups in the table must lead
  // back from "$K" to "$G".
  const std::string K = G.substr(0, KEY_ADDRESS_TEXT);
  // "$R#" in a wanted value is the round as a number, "$R" in a text its digits.
  auto fill = [&](const std::string& t) {
    // The innermost replacement comes first and takes the quotes along: with round 1, ["$R#"]
    // becomes [1]. Were "$R" replaced first, the same text would become ["1#"], a string that no
    // round number equals.
    return replaceAll(replaceAll(replaceAll(replaceAll(replaceAll(t, "\"$R#\"", R), "$R", R), "$G", G), "$K", K), "$S", S);
  };

  for (const rpcCase& c : cases) {
    const std::string params = fill(c.params);
    const std::string body = JsonRpcCall(port, c.method, params);
    const json answer = json::parse(body, nullptr, false);
    // A copy, because the case is const and its wants still hold the "$" names.
    std::vector<rpcWant> want = c.want;
    // Each wanted value goes through text and back, which replaces names at any depth, inside
    // arrays and objects too, and lets "$R#" change from a string to a number. The null of a Kind
    // want comes back as null.
    for (rpcWant& w : want)
      w.value = json::parse(fill(w.value.dump()));
    // Compared with an empty text rather than tested for truth, so that the failure prints what
    // was unmet.
    EXPECT_EQ(unmet(answer, want), "") << c.method << " " << params << "\n  answered: " << body;
  }

  // The debug namespace's account maker is installed: fresh keys each call,
  // in the forms the other methods take.
  std::set<std::string> made;
  for (int i = 0; i < 2; ++i) {
    const json a = testing::RpcResult(port, "debug_createAccount", json::array());
    // `value` throws on anything but an object, so the kind is tested first.
    ASSERT_TRUE(a.is_object() && a.value("Account", std::string()).size() > 0) << a.dump();
    types::Address addr{};
    // The decoders return something that is true on failure, hence EXPECT_FALSE for a text that
    // must decode.
    EXPECT_FALSE(addr.DecodeFromString(a["Account"].get<std::string>())) << a.dump();
    types::FlexSecretKey sk;
    EXPECT_FALSE(sk.DecodeFromString(a.value("NSecretKey", std::string()))) << a.dump();
    types::FlexPublicKey pk;
    EXPECT_FALSE(pk.DecodeFromString(a.value("NPublicKey", std::string()))) << a.dump();
    made.insert(a["Account"].get<std::string>());
  }
  // The set drops duplicates, so the same account given twice would leave a size of 1.
  EXPECT_EQ(made.size(), 2u) << "each call makes a new account";

  // Comes last because the node takes no further calls once it has ended; an empty text means that
  // the end went as wanted.
  EXPECT_EQ(testing::KillProgram(p, port), "");
}

// The program installs the account importer: with -subnodes its four
// commands answer over the debug namespace (an Account text of 41
// characters is refused as "invalid addr"); without the flag they are not
// entered.
TEST(QcnodeProgramRpc, TheAccountImportCommandsAnswerOnlyWithSubnodes) {
  // The bad length is what makes the answer recognisable: the importer's own refusal shows that
  // the command was reached, without an import having to run.
  const std::string badAccount = R"([{"Account":")" + std::string(41, 'a') + R"("}])";
  // Gives an empty text both for a body that is not JSON and for an answer without an error
  // message, so callers can tell "no error" from a particular one.
  auto messageOf = [](const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    const json* m = j.is_discarded() ? nullptr : &j;
    if (!m || !m->contains("/error/message"_json_pointer)) return std::string();
    return (*m)["error"]["message"].get<std::string>();
  };
  // Each setting gets a node, folder and port of its own, so nothing from the run with the flag
  // can reach the run without it.
  for (bool subnodes : {true, false}) {
    SCOPED_TRACE(subnodes);
    TempFolder dir;
    const int port = FreeLoopbackPort();
    std::vector<std::string> args = DevnetArgs(port);
    // Must be added before the process is made, since the arguments are handed over at its start.
    if (subnodes) args.insert(args.end(), {"-subnodes", "1"});
    NodeProcess p(QC_QCNODE_PROGRAM, args, dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    // Entered on the importer's first update, right after the server opens;
    // without an importer one answer tells.
    std::string msg;
    // With the flag, up to 100 tries with a pause of 100 ms, so some 10 seconds plus the time of
    // the calls; the first "invalid addr" ends the wait.
    for (int i = 0; i < (subnodes ? 100 : 1); ++i) {
      msg = messageOf(JsonRpcCall(port, "debug_getImportAccount", badAccount));
      if (msg == "invalid addr") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (subnodes) {
      EXPECT_EQ(msg, "invalid addr");
      // Asked once and without a wait of its own, so it relies on the importer's commands being
      // entered together.
      EXPECT_EQ(messageOf(JsonRpcCall(port, "debug_getImportAccountLog", badAccount)), "invalid addr");
    } else {
      EXPECT_NE(msg, "invalid addr");
      // Needed beside the check above, which an empty message would also pass: a command that is
      // not entered must be refused with an error, not answered with a result or with silence.
      EXPECT_FALSE(msg.empty()) << "an error answers a command that is not entered";
    }
    EXPECT_EQ(testing::KillProgram(p, port), "");
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner

/*
 * Feeds whole JSON-RPC request texts to the dispatcher and checks the answer texts, with no
 * network or engine behind it. makeDispatcher binds the operations of echoService under the "eth"
 * namespace, and the first two tests send their requests through that dispatcher. The last test
 * builds its own, because there the outcome of registerName is itself what is checked.
 */
#include "vmengine/evmengine/evxrpc/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qc::vmengine::evmengine::evxrpc {
namespace {

// A small service whose operations show each argument and result rule.
struct echoService {
  // The CallContext takes no place in the request's params: "want at most 2" counts only a and b.
  // An optional parameter may be left out or sent as null, and both give "x/none", while "0x2"
  // gives "x/2".
  Result<RpcValue> Pair(CallContext, std::string a, std::optional<BlockNumber> b) {
    return RpcValue(a + "/" + (b ? std::to_string(b->value) : std::string("none")));
  }
  // Not optional, yet a null argument is accepted and arrives as the zero value, so params [null]
  // answers 0.
  RpcValue Block(BlockNumber n) { return RpcValue(n.value); }
  // The returned text becomes the error message unchanged, under code -32000.
  Error Fail(CallContext, std::string why) { return Error::Text(why); }
  void Nothing() {}
  // The exception's own text must not reach the caller: the answer says "method handler crashed",
  // not "boom".
  RpcValue Crash() { throw std::runtime_error("boom"); }
};

std::unique_ptr<evxInternalRpc> makeDispatcher() {
  auto svc = std::make_shared<echoService>();
  ServiceTable t("*evxrpc.echoService");
  // Names are registered with a capital and called with a small first letter, so "Pair" under
  // "eth" is reached as eth_pair.
  t.Add("Pair", svc, &echoService::Pair)
      .Add("Block", svc, &echoService::Block)
      .Add("Fail", svc, &echoService::Fail)
      .Add("Nothing", svc, &echoService::Nothing)
      .Add("Crash", svc, &echoService::Crash);
  auto d = std::make_unique<evxInternalRpc>();
  // An Error tests true when it is set, so false means registered. ASSERT_FALSE can't be used
  // here, since it needs a function returning void.
  EXPECT_FALSE(d->registerName("eth", t));
  return d;
}

TEST(EvxRpcDispatcher, AnswersEachRequestByItsArgumentRules) {
  const auto dp = makeDispatcher();
  const evxInternalRpc& d = *dp;
  struct Case {
    std::string request;
    std::string answer;
  };
  // Answers are compared byte for byte, so key order and spacing count too. The id comes back as
  // the JSON it was sent as, even an object, and is left out when the request had none. A
  // "jsonrpc" of "1.0" is still answered as "2.0".
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_pair","params":["x","0x2"]})",
       R"({"jsonrpc":"2.0","id":1,"result":"x/2"})"},
      {R"({"id":"a","method":"eth_pair","params":["x"]})", R"({"jsonrpc":"2.0","id":"a","result":"x/none"})"},
      {R"({"id":2,"method":"eth_pair","params":["x",null]})", R"({"jsonrpc":"2.0","id":2,"result":"x/none"})"},
      {R"({"id":3,"method":"eth_pair","params":{"a":"x"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"non-array args"}})"},
      {R"({"id":4,"method":"eth_pair","params":[]})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"missing value for required argument 0"}})"},
      {R"({"id":5,"method":"eth_pair","params":["x","latest","y"]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"too many arguments, want at most 2"}})"},
      {R"({"id":6,"method":"eth_block","params":["0x00"]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid argument 0: hex number with leading zero digits"}})"},
      {R"({"id":7,"method":"eth_pair","params":[1]})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid argument 0: json: cannot unmarshal number into value of type string"}})"},
      {R"({"id":8,"method":"eth_fail","params":["not today"]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"not today"}})"},
      {R"({"id":9,"method":"eth_nothing"})", R"({"jsonrpc":"2.0","id":9,"result":null})"},
      {R"({"method":"eth_nothing","params":null})", R"({"jsonrpc":"2.0","result":null})"},
      {R"({"id":10,"method":"eth_crash"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32000,"message":"method handler crashed"}})"},
      {R"({"id":{"n":[1]},"method":"eth_block","params":[null]})", R"({"jsonrpc":"2.0","id":{"n":[1]},"result":0})"},
      {R"({"jsonrpc":"1.0","id":11,"method":"eth_nothing"})", R"({"jsonrpc":"2.0","id":11,"result":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.OnReceiveText(c.request), c.answer) << c.request;
}

TEST(EvxRpcDispatcher, UnknownMethodsAndUndecodableRequests) {
  const auto dp = makeDispatcher();
  const evxInternalRpc& d = *dp;
  // Each name misses in its own way: a second underscore, no separator, a namespace not
  // registered, a capital after the underscore, and no name at all.
  for (const char* method : {"eth_get_pair", "ethpair", "net_pair", "eth_Pair", ""}) {
    const std::string ans =
        d.OnReceiveText(std::string(R"({"id":1,"method":")") + method + R"(","params":["x"]})");
    EXPECT_NE(ans.find(R"("id":1,"error":{"code":-32601,"message":"the method )" + std::string(method) +
                       " does not exist/is not available\""),
              std::string::npos)
        << ans;
  }
  // A batch, a broken text and a wrongly typed field answer -32000; the id
  // read before the failure is kept.
  for (const char* body : {R"([{"id":1,"method":"eth_nothing"}])", "{\"id\":1,", "",
                           R"({"id":12,"method":5})"}) {
    const std::string ans = d.OnReceiveText(body);
    EXPECT_NE(ans.find(R"("code":-32000)"), std::string::npos) << body << " -> " << ans;
    EXPECT_EQ(ans.find(R"("result")"), std::string::npos) << body;
  }
  // The loop above checks only the code, so the kept id needs its own check.
  EXPECT_NE(d.OnReceiveText(R"({"id":12,"method":5})").find(R"("id":12)"), std::string::npos);
  const std::vector<uint8_t> req = {'{', '"', 'i', 'd', '"', ':', '3', ',', '"', 'm', 'e', 't', 'h', 'o', 'd', '"',
                                    ':', '"', 'e', 't', 'h', '_', 'n', 'o', 't', 'h', 'i', 'n', 'g', '"', '}'};
  // The byte form must give the same answer as the text form would.
  const std::vector<uint8_t> ans = d.OnReceiveMessage(req);
  EXPECT_EQ(std::string(ans.begin(), ans.end()), R"({"jsonrpc":"2.0","id":3,"result":null})");
}

TEST(EvxRpcDispatcher, RegistrationNeedsANamespaceAndMethods) {
  evxInternalRpc d;
  auto svc = std::make_shared<echoService>();
  ServiceTable some("*evxrpc.echoService");
  some.Add("Nothing", svc, &echoService::Nothing);
  EXPECT_EQ(d.registerName("", some).text(), "no service name for type *evxrpc.echoService");
  // The reverse of the case before: a good namespace, but a table with no methods.
  EXPECT_EQ(d.registerName("net", ServiceTable("*evxrpc.empty")).text(),
            "service *evxrpc.empty doesn't have any suitable methods/subscriptions to expose");
  ASSERT_FALSE(d.registerName("net", some));
  // The same name registered again replaces the earlier operation.
  ServiceTable again("*evxrpc.echoService");
  // The registered name is independent of the member bound to it. Block under the name "Nothing"
  // makes the replacement visible, as only Block can answer 5 for "0x5".
  again.Add("Nothing", svc, &echoService::Block);
  ASSERT_FALSE(d.registerName("net", again));
  EXPECT_EQ(d.OnReceiveText(R"({"id":1,"method":"net_nothing","params":["0x5"]})"),
            R"({"jsonrpc":"2.0","id":1,"result":5})");
  // Only the first letter is lowered; the inner capital stays.
  EXPECT_EQ(RemoteMethodName("GetBalance"), "getBalance");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc

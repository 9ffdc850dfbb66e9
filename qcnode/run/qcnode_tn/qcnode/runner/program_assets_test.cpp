// Tokens and asset objects through the program qcnode's JSON-RPC: one
// developer-network genesis node on loopback, its genesis account creating
// a token and an asset object and moving parts of both to an account that
// the client makes, funds and opens. A proposal is stored in the round
// after it is made and a round lasts 120 s, so the run takes a few rounds;
// every wait is bounded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "run/qcnode_tn/qcnode/runner/devnetaccount_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::AccountKeys;
using testing::DevnetAccount;
using testing::DevnetArgs;
using testing::FIRST_ROUND_WAIT;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::ProposeSigned;
using testing::RetryProposal;
using testing::Succeeded;
using testing::WaitUntil;
using testing::RpcResult;
using testing::TempFolder;
using testing::WaitFirstRound;

// Long enough for a proposal to be stored: the rest of the round it is
// made in, the next one, and one more for slack.
constexpr seconds STORED_WAIT{3 * 120 + 30};

// The text at `key` of an object, empty when it is not a text.
std::string textAt(const json& o, const std::string& key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : "";
}

// An account's token entry from the listing with inactive amounts; null
// when the listing has none for the token.
json tokenEntry(int port, const std::string& account, const std::string& token) {
  const json r = RpcResult(port, "quarn_getAccountTokenListEx", json::array({{{"Account", account}}}));
  if (!r.is_object() || !r.contains("TokenList") || !r["TokenList"].is_object() || !r["TokenList"].contains(token))
    return json();
  return r["TokenList"][token];
}

// The summed amounts of a list of asset objects (-1 when an amount is not
// a decimal text).
long long amountOf(const json& objects) {
  if (!objects.is_array()) return 0;
  long long sum = 0;
  for (const json& o : objects) {
    const std::string t = textAt(o, "Amount");
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return -1;
    sum += std::stoll(t);
  }
  return sum;
}

// The stored and the not yet activated objects of one asset of an account.
struct heldObjects {
  json objects, unact;
};

heldObjects objectsOf(int port, const std::string& account, const std::string& asset) {
  const json r = RpcResult(port, "quarn_getAccountAssetObjectEx",
                           json::array({{{"Account", account}, {"AssetId", json::array({asset})}}}));
  if (!r.is_object()) return {};
  return {r.value("Objects", json()), r.value("UnactObjects", json())};
}

// A line on the test's error output with the seconds since the first one.
void progress(const std::string& what) {
  static const auto start = steady_clock::now();
  std::cerr << "[" << std::chrono::duration_cast<seconds>(steady_clock::now() - start).count() << " s] " << what << "\n";
}

TEST(QcnodeProgramAssets, TokenAndAssetObjectAreCreatedMovedAndListedForBothAccounts) {
  TempFolder dir;
  const int port = FreeLoopbackPort();
  NodeProcess p(QC_QCNODE_PROGRAM, DevnetArgs(port), dir.str());
  ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
  progress("waiting for the first round");
  ASSERT_TRUE(WaitFirstRound(port, FIRST_ROUND_WAIT)) << p.Output(true);
  const std::optional<AccountKeys> g = testing::ReadGenesisKeys(port);
  ASSERT_TRUE(g);
  DevnetAccount b;
  ASSERT_EQ(testing::MakeDevnetAccount(b), "");
  auto propose = [&](const std::string& method, const json& params) {
    return RetryProposal([&] { return ProposeSigned(port, method, params, g->sk); });
  };

  // The receiver's funds, the token and the asset object go out in the same
  // round.
  const std::string SUPPLY = "1000000", ASSET_AMOUNT = "10";
  json sent = RetryProposal([&] { return testing::TransferCoin(port, *g, b.keys.account, "1000000000000000000000"); });
  ASSERT_TRUE(Succeeded(sent)) << sent.dump();
  sent = propose("quarn_createToken", {{"Account", g->account}, {"TokenBalance", SUPPLY}, {"FeeType", 0}});
  ASSERT_TRUE(Succeeded(sent)) << sent.dump();
  sent = propose("quarn_createAssetObject",
                 {{"Account", g->account},
                  {"MetaData", "aGk"},
                  {"Amount", ASSET_AMOUNT},
                  {"Operator", g->account},
                  {"AssetType", ""},
                  {"FeeType", 0}});
  ASSERT_TRUE(Succeeded(sent)) << sent.dump();
  progress("proposed the funding, the token and the asset object");

  // The token is the genesis account's own; once stored it is listed with
  // its whole supply.
  std::string token;
  ASSERT_TRUE(WaitUntil(STORED_WAIT, [&] {
    const json h = RpcResult(port, "quarn_hasSystemToken", json::array({{{"Account", g->account}}}));
    if (!h.is_object() || !h.value("Having", false)) return false;
    token = textAt(h, "TokenID");
    return !token.empty();
  })) << "the token was not stored";
  progress("token " + token + " stored");
  const json list = RpcResult(port, "quarn_getAccountTokenList", json::array({{{"Account", g->account}}}));
  EXPECT_EQ(list.value("TokenList", json()), json({{token, SUPPLY}})) << list.dump();
  EXPECT_EQ(tokenEntry(port, g->account, token), json({{"Balance", SUPPLY}, {"UnactBalance", "0"}}));

  // The asset object: one asset of the genesis account holding the amount.
  std::string asset;
  ASSERT_TRUE(WaitUntil(STORED_WAIT, [&] {
    const json r = RpcResult(port, "quarn_getAccountAssetList", json::array({{{"Account", g->account}, {"MaxCount", 0}}}));
    const json assets = json::parse(textAt(r, "AssetList"), nullptr, false);
    if (!assets.is_array() || assets.size() != 1) return false;
    asset = textAt(assets[0], "AssetId");
    return !asset.empty();
  })) << "the asset object was not stored";
  progress("asset " + asset + " stored");
  {
    const heldObjects held = objectsOf(port, g->account, asset);
    ASSERT_TRUE(held.objects.is_array() && held.objects.size() == 1) << held.objects.dump();
    EXPECT_EQ(textAt(held.objects[0], "AssetId"), asset);
    EXPECT_EQ(textAt(held.objects[0], "Amount"), ASSET_AMOUNT);
    EXPECT_EQ(held.unact, nullptr);
  }

  // Tokens and asset objects go only to an opened account.
  const json refused = ProposeSigned(port, "quarn_transferToken",
                                     {{"From", g->account},
                                      {"To", b.keys.account},
                                      {"Amount", "1"},
                                      {"TokenAmounts", json::array({{{"TokenID", token}, {"AmountToken", "1"}}})},
                                      {"FeeType", 0}},
                                     g->sk);
  EXPECT_EQ(refused.value("error", json()).value("message", ""), "receiver does not exist") << refused.dump();
  ASSERT_TRUE(WaitUntil(STORED_WAIT, [&] {
    const auto heights = testing::ValidatedHeightsByAccount(port);
    if (heights && heights->count(b.keys.account) && heights->at(b.keys.account) >= 1) return true;
    (void)testing::OpenAccount(port, b, g->account);
    std::this_thread::sleep_for(seconds(3));
    return false;
  })) << "the receiver was not opened";
  progress("receiver opened");

  const std::string MOVED = "400", LEFT = "999600", OBJECT_MOVED = "4";
  const long long OBJECT_LEFT = 6;
  sent = propose("quarn_transferToken",
                 {{"From", g->account},
                  {"To", b.keys.account},
                  {"Amount", "1"},
                  {"TokenAmounts", json::array({{{"TokenID", token}, {"AmountToken", MOVED}}})},
                  {"FeeType", 0}});
  ASSERT_TRUE(Succeeded(sent)) << sent.dump();
  sent = propose("quarn_transferAssetObject",
                 {{"From", g->account}, {"To", b.keys.account}, {"AssetId", asset}, {"Amount", OBJECT_MOVED}, {"FeeType", 0}});
  ASSERT_TRUE(Succeeded(sent)) << sent.dump();
  progress("proposed the token and asset object transfers");

  // The receiver shows what it got: waiting in its receive list (a token it
  // does not hold yet has an empty balance) or, once activated, held; the
  // sender shows what it kept.
  const json waiting = {{"Balance", ""}, {"UnactBalance", MOVED}}, held = {{"Balance", MOVED}, {"UnactBalance", "0"}};
  auto receivedToken = [&] {
    const json e = tokenEntry(port, b.keys.account, token);
    return e == waiting || e == held;
  };
  EXPECT_TRUE(WaitUntil(STORED_WAIT, receivedToken)) << tokenEntry(port, b.keys.account, token).dump();
  EXPECT_TRUE(WaitUntil(STORED_WAIT, [&] { return textAt(tokenEntry(port, g->account, token), "Balance") == LEFT; }))
      << tokenEntry(port, g->account, token).dump();
  EXPECT_EQ(tokenEntry(port, g->account, token), json({{"Balance", LEFT}, {"UnactBalance", "0"}}));
  {
    const json e = tokenEntry(port, b.keys.account, token);
    const json list = RpcResult(port, "quarn_getAccountTokenList", json::array({{{"Account", b.keys.account}}}));
    const json balances = list.value("TokenList", json());
    EXPECT_EQ(balances, e == waiting ? json::object() : json({{token, MOVED}})) << e.dump() << list.dump();
    progress("token moved: receiver " + e.dump() + ", held " + balances.dump());
  }

  auto receivedObjects = [&] {
    const heldObjects held = objectsOf(port, b.keys.account, asset);
    return amountOf(held.objects) + amountOf(held.unact) == std::stoll(OBJECT_MOVED);
  };
  EXPECT_TRUE(WaitUntil(STORED_WAIT, receivedObjects))
      << objectsOf(port, b.keys.account, asset).objects.dump() << objectsOf(port, b.keys.account, asset).unact.dump();
  EXPECT_TRUE(WaitUntil(STORED_WAIT, [&] { return amountOf(objectsOf(port, g->account, asset).objects) == OBJECT_LEFT; }))
      << objectsOf(port, g->account, asset).objects.dump();
  {
    // The sender's stored objects, also without the received ones.
    const json r = RpcResult(port, "quarn_getAccountAssetObject",
                             json::array({{{"Account", g->account}, {"AssetId", json::array({asset})}}}));
    EXPECT_EQ(amountOf(r.value("Objects", json())), OBJECT_LEFT) << r.dump();
    EXPECT_EQ(objectsOf(port, g->account, asset).unact, nullptr);
  }
  {
    // The receiver's objects are either all waiting or all held.
    const heldObjects got = objectsOf(port, b.keys.account, asset);
    progress("asset object moved: receiver objects " + got.objects.dump() + " unactivated " + got.unact.dump());
    EXPECT_TRUE(got.objects.is_null() || got.unact.is_null()) << got.objects.dump() << got.unact.dump();
    const json& obj = got.unact.is_null() ? got.objects : got.unact;
    for (const json& o : obj) {
      EXPECT_EQ(textAt(o, "AssetId"), asset);
      EXPECT_EQ(textAt(o, "MetaData"), "aGk");
    }
    // The asset listings: the statistics hold only stored objects, the
    // listing with received ones adds the waiting amount and object.
    const json list = RpcResult(port, "quarn_getAccountAssetList", json::array({{{"Account", b.keys.account}, {"MaxCount", 0}}}));
    const json listEx =
        RpcResult(port, "quarn_getAccountAssetListEx", json::array({{{"Account", b.keys.account}, {"MaxCount", 0}}}));
    if (got.objects.is_null() && got.unact.is_array() && got.unact.size() == 1) {
      EXPECT_EQ(textAt(list, "AssetList"), "null") << list.dump();
      const json entries = json::parse(textAt(listEx, "AssetList"), nullptr, false);
      const json want = json::array({{{"AssetId", asset},
                                      {"Amount", "0"},
                                      {"Objects", nullptr},
                                      {"UnactAmount", OBJECT_MOVED},
                                      {"UnactObjects", json::array({got.unact[0]["ObjectId"]})}}});
      EXPECT_EQ(entries, want) << listEx.dump();
    }
  }

  EXPECT_EQ(testing::KillProgram(p, port), "");
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner

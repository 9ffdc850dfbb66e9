// The answers of the "eth" and "net" methods in the result forms Ethereum
// clients read: each field of each record checked for its kind (quantity,
// data of so many bytes, 20-byte address, 32-byte hash, bool, null), and the
// addresses in their 20- or 24-byte form.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evxrpc/frontend_test.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

using testing::FakeEvm;
using testing::FakeVme;
using formJson = nlohmann::json;

// ---- the result forms

bool formHexDigits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "0x" and lower-case hex digits without leading zeros ("0x0" for zero).
bool formQuantity(const formJson& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || s.size() > 66 || s.compare(0, 2, "0x") != 0 || !formHexDigits(s.substr(2))) return false;
  return s == "0x0" || s[2] != '0';
}

// "0x" and two lower-case hex digits a byte; `bytes` of them unless negative.
bool formData(const formJson& v, int bytes) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 2 || s.compare(0, 2, "0x") != 0 || s.size() % 2 != 0 || !formHexDigits(s.substr(2))) return false;
  return bytes < 0 || s.size() == 2 + 2 * static_cast<size_t>(bytes);
}

// A record's keys and the kind of each: "quantity", "data", "dataN" (N
// bytes), "address", "hash", "bool", "text", "null", "[kind]" (a list of
// them), a record's name, or alternatives joined by "|". A key starting
// with "?" may be absent; no other key may be present.
using formFields = std::vector<std::pair<std::string, std::string>>;

const std::map<std::string, formFields>& formRecords() {
  static const std::map<std::string, formFields> records = [] {
    const formFields blockHead = {
        {"difficulty", "quantity"}, {"extraData", "data"},      {"gasLimit", "quantity"},   {"gasUsed", "quantity"},
        {"hash", "hash"},           {"logsBloom", "data256"},   {"miner", "address"},       {"nonce", "data8"},
        {"number", "quantity"},     {"parentHash", "hash"},     {"receiptsRoot", "hash"},   {"stateRoot", "hash"},
        {"timestamp", "quantity"},  {"transactionsRoot", "hash"}};
    formFields block = blockHead, fullBlock = blockHead;
    block.emplace_back("transactions", "[hash]");
    fullBlock.emplace_back("transactions", "[transaction]");
    return std::map<std::string, formFields>{
        {"block", block},
        {"fullBlock", fullBlock},
        {"transaction",
         {{"blockHash", "hash|null"}, {"blockNumber", "quantity|null"}, {"from", "address"}, {"gas", "quantity"},
          {"gasPrice", "quantity"}, {"hash", "hash"}, {"input", "data"}, {"nonce", "quantity"},
          {"to", "address|null"}, {"transactionIndex", "quantity|null"}, {"value", "quantity"},
          {"type", "quantity"}, {"chainId", "quantity"}, {"v", "quantity"}, {"r", "quantity"}, {"s", "quantity"}}},
        {"receipt",
         {{"blockHash", "hash"}, {"blockNumber", "quantity"}, {"contractAddress", "address|null"},
          {"cumulativeGasUsed", "quantity"}, {"effectiveGasPrice", "quantity"}, {"from", "address"},
          {"gasUsed", "quantity"}, {"logs", "[log]"},
          {"logsBloom", "data256"}, {"?root", "data32"}, {"status", "quantity"}, {"to", "address|null"},
          {"transactionHash", "hash"}, {"transactionIndex", "quantity"}, {"type", "quantity"}}},
        {"log",
         {{"address", "address"}, {"topics", "[hash]"}, {"data", "data"}, {"blockNumber", "quantity"},
          {"transactionHash", "hash"}, {"transactionIndex", "quantity"}, {"blockHash", "hash"},
          {"logIndex", "quantity"}, {"removed", "bool"}}},
    };
  }();
  return records;
}

// What is wrong with `v` as `kind` at `path`, one line a fault; empty when
// nothing is.
std::string formFaults(const formJson& v, const std::string& kind, const std::string& path) {
  if (const size_t bar = kind.find('|'); bar != std::string::npos) {
    const std::string first = formFaults(v, kind.substr(0, bar), path);
    if (first.empty()) return first;
    return formFaults(v, kind.substr(bar + 1), path).empty() ? std::string() : first;
  }
  auto fault = [&](bool ok) { return ok ? std::string() : path + ": " + v.dump() + " is not " + kind + "\n"; };
  if (kind == "quantity") return fault(formQuantity(v));
  if (kind == "data") return fault(formData(v, -1));
  if (kind.rfind("data", 0) == 0) return fault(formData(v, std::stoi(kind.substr(4))));
  if (kind == "address") return fault(formData(v, 20));
  if (kind == "hash") return fault(formData(v, 32));
  if (kind == "bool") return fault(v.is_boolean());
  if (kind == "text") return fault(v.is_string());
  if (kind == "null") return fault(v.is_null());
  if (kind.front() == '[') {
    if (!v.is_array()) return fault(false);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i)
      out += formFaults(v[i], kind.substr(1, kind.size() - 2), path + "[" + std::to_string(i) + "]");
    return out;
  }
  const auto rec = formRecords().find(kind);
  if (rec == formRecords().end()) return path + ": unknown kind " + kind + "\n";
  if (!v.is_object()) return fault(false);
  std::string out;
  std::map<std::string, bool> known;
  for (const auto& [key, fieldKind] : rec->second) {
    const bool optional = key.front() == '?';
    const std::string name = optional ? key.substr(1) : key;
    known[name] = true;
    if (!v.contains(name)) {
      if (!optional) out += path + "." + name + ": missing\n";
      continue;
    }
    out += formFaults(v[name], fieldKind, path + "." + name);
  }
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!known.count(it.key())) out += path + "." + it.key() + ": not a field of a " + kind + "\n";
  return out;
}

// ---- the engine

std::string formHex20(uint8_t last) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", last);
  return "0x" + std::string(38, '0') + buf;
}

// The engine of a contract creation, answered in process.
struct formsFixture : testing::CreationEngine {
  formsFixture() : CreationEngine("evxrpc-forms") {}
  // The answer's result as JSON; an error answer as {"error": message}.
  formJson ask(const std::string& method, const std::string& params) {
    const std::string text = StateEngine::ask(method, params);
    if (text.rfind("error: ", 0) == 0) return formJson{{"error", text.substr(7)}};
    return formJson::parse(text, nullptr, false);
  }
};

// The checks themselves: each kind refuses its near misses.
TEST(EvxRpcAnswerForms, TheFormCheckRefusesNearMisses) {
  struct Case {
    formJson value;
    std::string kind;
    bool ok;
  };
  const std::string h32 = "0x" + std::string(64, 'a');
  for (const Case& c : std::vector<Case>{
           {"0x0", "quantity", true},       {"0x1f", "quantity", true},    {"0x01", "quantity", false},
           {"0x", "quantity", false},       {"0x1F", "quantity", false},   {5, "quantity", false},
           {"0x", "data", true},            {"0x0", "data", false},        {"0x00ff", "data2", true},
           {"0x00ff", "data8", false},      {h32, "hash", true},           {"0x" + std::string(62, 'a'), "hash", false},
           {"0x" + std::string(40, '0'), "address", true},                 {"0x" + std::string(48, '0'), "address", false},
           {nullptr, "address|null", true}, {nullptr, "address", false},   {true, "bool", true},
           {"true", "bool", false},         {formJson::array({h32}), "[hash]", true},
           {formJson::array({h32, 1}), "[hash]", false},
           {formJson{{"address", "0x" + std::string(40, '0')}, {"topics", formJson::array()}, {"data", "0x"},
                     {"blockNumber", "0x1"}, {"transactionHash", h32}, {"transactionIndex", "0x0"},
                     {"blockHash", h32}, {"logIndex", "0x0"}, {"removed", false}},
            "log", true},
           {formJson{{"address", "0x" + std::string(40, '0')}}, "log", false},
       }) {
    EXPECT_EQ(formFaults(c.value, c.kind, "v").empty(), c.ok) << c.value.dump() << " as " << c.kind;
  }
  formJson part = {{"removed", false}, {"other", 1}};
  const std::string faults = formFaults(part, "log", "v");
  EXPECT_NE(faults.find("v.address: missing"), std::string::npos) << faults;
  EXPECT_NE(faults.find("v.other: not a field of a log"), std::string::npos) << "an unknown key is a fault too";
}

struct formCase {
  std::string method, params, kind;
};

// Every method's answer, field by field, in the forms of the Ethereum
// JSON-RPC results: blocks with an 8-byte nonce, extra data and their
// transactions, gas of receipts as quantities, 20-byte addresses, null for
// what is not there and [] for no logs.
TEST(EvxRpcAnswerForms, EveryAnswerHasTheStandardForms) {
  formsFixture f;
  ASSERT_TRUE(f.info);
  const std::string txHash = "\"" + f.vtx->Hash().Hex() + "\"";
  const std::string blockHash = "\"" + f.block->GetHash().Hex() + "\"";
  const std::string unknown = "\"0x" + std::string(64, '5') + "\"";
  const std::string sender = "\"" + f.from.MarshalText() + "\"";
  const std::string contract = "\"" + formHex20(0x01).replace(2, 2, "c0") + "\"";
  vmtypes::EthAddress next{};
  const auto raw = evm::rlp::EncodeToBytes(vmtypes::testing::SignedEthTx(9, 0x32, &next));
  ASSERT_TRUE(raw.ok());

  const std::vector<formCase> cases = {
      {"eth_chainId", "[]", "quantity"},
      {"eth_blockNumber", "[]", "quantity"},
      {"eth_gasPrice", "[]", "quantity"},
      {"eth_estimateGas", R"([{"from":)" + sender + "}]", "quantity"},
      {"eth_getBalance", "[" + sender + R"(,"latest"])", "quantity"},
      {"eth_getCode", "[" + contract + R"(,"latest"])", "data"},
      {"eth_getTransactionCount", "[" + sender + R"(,"pending"])", "quantity"},
      {"eth_getBlockByNumber", R"(["latest",false])", "block"},
      {"eth_getBlockByNumber", R"(["0x0",false])", "block"},
      {"eth_getBlockByNumber", R"(["0x1",true])", "fullBlock"},
      {"eth_getBlockByHash", "[" + blockHash + ",false]", "block"},
      {"eth_getBlockByHash", "[" + blockHash + ",true]", "fullBlock"},
      {"eth_getTransactionByHash", "[" + txHash + "]", "transaction"},
      {"eth_getTransactionReceipt", "[" + txHash + "]", "receipt"},
      {"eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"latest"}])", "[log]"},
      {"eth_getLogs", "[{\"address\":" + contract + "}]", "[log]"},
      {"eth_call", "[{\"to\":" + contract + R"(,"data":"0x0102"},"latest"])", "data"},
      {"eth_sendRawTransaction", "[\"" + hexutil::Encode(raw.value()) + "\"]", "hash"},
      {"net_version", "[]", "text"},
      {"net_listening", "[]", "bool"},
      {"net_peerCount", "[]", "quantity"},
      // What the chain does not hold.
      {"eth_getBlockByNumber", R"(["0x9",false])", "null"},
      {"eth_getBlockByNumber", R"(["pending",false])", "null"},
      {"eth_getBlockByHash", "[" + unknown + ",false]", "null"},
      {"eth_getTransactionByHash", "[" + unknown + "]", "null"},
      {"eth_getTransactionReceipt", "[" + unknown + "]", "null"},
  };
  for (const formCase& c : cases) {
    const formJson v = f.ask(c.method, c.params);
    EXPECT_EQ(formFaults(v, c.kind, c.method), "") << c.params;
  }

  // The lists hold what the chain holds: the one Ethereum transaction of
  // block 1 (not the native one), the receipt's two logs, the block's two.
  formJson byNumber = f.ask("eth_getBlockByNumber", R"(["0x1",false])");
  EXPECT_EQ(byNumber["transactions"], formJson::array({f.vtx->Hash().Hex()}));
  EXPECT_EQ(f.ask("eth_getBlockByHash", "[" + blockHash + ",false]"), byNumber);
  EXPECT_EQ(f.ask("eth_getBlockByNumber", R"(["0x0",false])")["transactions"], formJson::array());
  formJson full = f.ask("eth_getBlockByNumber", R"(["0x1",true])");
  ASSERT_EQ(full["transactions"].size(), 1u);
  formJson tx = f.ask("eth_getTransactionByHash", "[" + txHash + "]");
  EXPECT_EQ(full["transactions"][0], tx) << "the full list holds the transaction's own record";
  formJson receipt = f.ask("eth_getTransactionReceipt", "[" + txHash + "]");
  EXPECT_EQ(receipt["logs"].size(), 2u);
  EXPECT_EQ(receipt["type"], tx["type"]) << "one type for one transaction";
  EXPECT_EQ(receipt["gasUsed"], "0xcf08");
  EXPECT_EQ(receipt["cumulativeGasUsed"], "0x12110");
  EXPECT_EQ(byNumber["nonce"], "0x0000000000000001");
  EXPECT_EQ(f.ask("eth_getLogs", R"([{"fromBlock":"0x0","toBlock":"latest"}])").size(), 2u);
}

// A transaction whose execution receipt the engine no longer holds (they
// are kept in memory) still has a receipt a client reads: no logs, no gas,
// an empty bloom.
TEST(EvxRpcAnswerForms, AReceiptWithoutItsExecutionKeepsItsForm) {
  formsFixture f;
  ASSERT_TRUE(f.info);
  f.evm.receipts.clear();
  formJson receipt = f.ask("eth_getTransactionReceipt", "[\"" + f.vtx->Hash().Hex() + "\"]");
  EXPECT_EQ(formFaults(receipt, "receipt", "receipt"), "");
  EXPECT_EQ(receipt["logs"], formJson::array());
  EXPECT_EQ(receipt["gasUsed"], "0x0");
  EXPECT_EQ(receipt["contractAddress"], nullptr);
  EXPECT_EQ(receipt["logsBloom"], "0x" + std::string(512, '0'));
}

// No log in a range, or none of the named address: an empty list, not null.
TEST(EvxRpcAnswerForms, NoLogsIsAnEmptyList) {
  formsFixture f;
  ASSERT_TRUE(f.info);
  for (const std::string& filter : std::vector<std::string>{
           R"({"fromBlock":"0x0","toBlock":"0x0"})", R"({"fromBlock":"0x5","toBlock":"0x9"})",
           "{\"fromBlock\":\"0x0\",\"address\":\"" + formHex20(0x02) + "\"}",
           "{\"blockHash\":\"0x" + std::string(64, '5') + "\"}"}) {
    EXPECT_EQ(f.StateEngine::ask("eth_getLogs", "[" + filter + "]"), "[]") << filter;
  }
}

// The contract the receipt names is where its code is and what its logs
// say, in the 20-byte form when its first four bytes are zero and in all 24
// otherwise; either form of it is taken back.
TEST(EvxRpcAnswerForms, AddressesOutAndBackInTheirTwentyOrTwentyFourBytes) {
  struct Case {
    std::string name;
    uint8_t top;       // byte 0 of the contract's address
    std::string text;  // its form in the answers
  };
  for (const Case& c : std::vector<Case>{{"first four bytes zero", 0x00, "0xc0" + std::string(36, '0') + "01"},
                                         {"first byte set", 0x24, "0x24000000c0" + std::string(36, '0') + "01"}}) {
    formsFixture f;
    ASSERT_TRUE(f.info);
    evm::common::Address addr = f.contract;
    addr[0] = c.top;
    f.world->SetCode(addr, {0x60, 0x80, static_cast<uint8_t>(c.top)});
    f.evm.receipts[f.block->GetHash()][0]->ContractAddress = addr;
    for (const vmtypes::LogPtr& l : *f.block->Receipts()) l->Address_ = addr;

    const std::string txHash = "\"" + f.vtx->Hash().Hex() + "\"";
    formJson receipt = f.ask("eth_getTransactionReceipt", "[" + txHash + "]");
    EXPECT_EQ(receipt["contractAddress"], c.text) << c.name;
    for (formJson l : receipt["logs"]) EXPECT_EQ(l["address"], c.text) << c.name;
    const std::string code = "\"0x6080" + std::string(c.top ? "24" : "00") + "\"";
    const std::string full = hexutil::Encode(addr);
    for (const std::string& in : {c.text, full}) {
      EXPECT_EQ(f.ask("eth_getCode", "[\"" + in + R"(","latest"])"), formJson::parse(code)) << c.name << " " << in;
      const formJson logs = f.ask("eth_getLogs", "[{\"fromBlock\":\"0x0\",\"address\":\"" + in + "\"}]");
      ASSERT_EQ(logs.size(), 2u) << c.name << " " << in << " " << logs.dump();
      for (formJson l : logs) EXPECT_EQ(l["address"], c.text) << c.name;
    }
  }
}

// eth_call's "to" in its 24-byte form reaches that address; the 20-byte
// form of a contract the engine knows by other top bytes reaches that one.
TEST(EvxRpcAnswerForms, CallsTakeEitherAddressForm) {
  formsFixture f;
  ASSERT_TRUE(f.info);
  types::Address native{};
  native[0] = 0x31;
  native[23] = 0x07;
  EXPECT_EQ(f.ask("eth_call", "[{\"to\":\"" + hexutil::Encode(native) + R"(","from":"0x)" + std::string(46, '0') +
                                  R"(03","data":"0x0102"}])"),
            "0x0201");
  ASSERT_EQ(f.vme.views.size(), 1u);
  EXPECT_EQ(f.vme.views[0].target, native);
  EXPECT_EQ(f.vme.views[0].caller[23], 3);
  EXPECT_EQ(f.ask("eth_call", "[{\"to\":\"" + formHex20(0xaa) + "\"}]"), "0x");
  ASSERT_EQ(f.vme.views.size(), 2u);
  EXPECT_EQ(f.vme.views[1].target[0], 0x24) << "the address the engine recorded for those 20 bytes";
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc

// The VM-engine importer in the program qcnode, end to end: a developer
// network's genesis node started with -vmeimport in a folder whose import
// folder "InterContract" holds one EVM engine file naming an exchange
// stand-in (proto.Dex, the program qcnode-dex-standin on 127.0.0.1), two
// contract files with their ABIs and code (one of them the engine's own
// contract, at the engine's base contract address), call files and view
// files. The node creates the engine (from round 5) and the contracts
// (round 6), sends the calls and the views (from round 9): the view answers
// the value the call stored, the balance that the stand-in reports reaches
// the contract through the engine's exchange client, and the engine's own
// contract sends a deposit and a withdrawal to the stand-in, whose answers
// reach the contract's state. Started again, the node keeps the engine and
// contract ids, its engine restores its contract chain and gets its
// exchange client back, and its calls and views go on.
//
// Rounds last 120 s and the schedule's rounds are absolute, so the run takes
// some 25 minutes; it runs only with QC_NETWORK_LONG=1 (an entry of the
// package's NETWORK list). Every wait is bounded, and the program is killed
// when the test ends, whatever its outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::RpcResult;
using testing::TempFolder;

// The contract's creation code: it returns the runtime below it.
//   selector = CALLDATALOAD(0) >> 224
//   set(uint256) 60fe47b1: slot 0 = the argument
//   get()        6d4ce63c: returns slot 0
//   holdings()   e79bf13b: returns BALANCE(ADDRESS) and TGET(0), the
//                caller's native-coin balance as the engine's exchange
//                reports it
constexpr const char* kStoreBin =
    "604a80600b6000396000f3"                              // deploy: copy and return the runtime
    "60003560e01c"                                        // the selector
    "806360fe47b11460255780636d4ce63c14602d578063e79bf13b14603957"  // dispatch
    "00"
    "5b600435600055" "00"                                 // set
    "5b60005460005260206000f3"                            // get
    "5b30316000526000d260205260406000f3";                 // holdings

constexpr const char* kStoreAbi = R"([
  {"type":"function","name":"set","inputs":[{"name":"v","type":"uint256"}],"outputs":[]},
  {"type":"function","name":"get","inputs":[],"outputs":[{"name":"","type":"uint256"}],"stateMutability":"view"},
  {"type":"function","name":"holdings","inputs":[],"outputs":[{"name":"","type":"uint256"},
   {"name":"","type":"uint256"}],"stateMutability":"view"}
])";

// The engine's own contract, at the engine's base contract address: its
// native-coin token sends are the engine's deposits and withdrawals.
//   deposit()         d0e30db0: TSEND(to 0, token 0, CALLVALUE), a deposit of
//                     the carried amount for the sender; then slot 1 += it
//   withdraw(uint256) 2e1a7d4d: slot 2 = BALANCE(ADDRESS); TSEND(to CALLER,
//                     token 0, the argument), a withdrawal; slot 3 =
//                     BALANCE(ADDRESS), less by what the exchange released
//   state()           c19d93fb: returns slots 1, 2 and 3
constexpr const char* kBankBin =
    "606480600b6000396000f3"                                        // deploy: copy and return the runtime
    "60003560e01c"                                                  // the selector
    "8063d0e30db01460255780632e1a7d4d146037578063c19d93fb14604c57"  // dispatch
    "00"
    "5b60006000600034d0" "3460015401600155" "00"                    // deposit
    "5b3031600255" "3360006000600435d0" "3031600355" "00"           // withdraw
    "5b60015460005260025460205260035460405260606000f3";             // state

constexpr const char* kBankAbi = R"([
  {"type":"function","name":"deposit","inputs":[],"outputs":[]},
  {"type":"function","name":"withdraw","inputs":[{"name":"q","type":"uint256"}],"outputs":[]},
  {"type":"function","name":"state","inputs":[],"outputs":[{"name":"","type":"uint256"},
   {"name":"","type":"uint256"},{"name":"","type":"uint256"}],"stateMutability":"view"}
])";

// What the calls store, what the exchange stand-in reports and releases,
// and what the engine's own contract deposits and asks back (base units).
constexpr int64_t kStored = 4242;
constexpr int64_t kStoredAfterRestart = 4343;
constexpr int64_t kExchangeBalance = 777;
constexpr int64_t kDeposit = 1000;
constexpr int64_t kWithdraw = 600;
constexpr int64_t kReleased = 250;

// This run's network id: its own, so that no other developer network on
// the machine takes part.
int64_t vmeRunNetworkId() { return 65000 + static_cast<int64_t>(::getpid() % 4000); }

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 32-byte word of `v` in lower-case hexadecimal.
std::string word(int64_t v) {
  std::string digits;
  for (uint64_t u = static_cast<uint64_t>(v); u != 0; u >>= 4) digits.insert(digits.begin(), "0123456789abcdef"[u & 15]);
  return std::string(64 - digits.size(), '0') + digits;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The contract log lines of the program's output ("R:<round> [<addr>]: <text>"):
// their texts, in order.
std::vector<std::string> contractLogTexts(const std::string& out) {
  std::vector<std::string> texts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("R:", 0) != 0) continue;
    const size_t at = line.find("]: ");
    if (at != std::string::npos) texts.push_back(line.substr(at + 3));
  }
  return texts;
}

bool hasPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
  for (const std::string& t : texts)
    if (t.rfind(prefix, 0) == 0) return true;
  return false;
}

// The answers of views of `fn`: a local engine answers at once, so each
// "ViewContractExs Result" line follows the "ViewContractExs: <fn>" line of
// its view.
std::vector<std::string> viewResults(const std::vector<std::string>& texts, const std::string& fn) {
  std::vector<std::string> out;
  std::string last;
  const std::string result = "ViewContractExs Result: elapsed(";
  for (const std::string& t : texts) {
    if (t.rfind("ViewContractExs: ", 0) == 0) {
      last = t.substr(17);
    } else if (t.rfind(result, 0) == 0 && last == fn) {
      const size_t close = t.find(") ", result.size());
      if (close != std::string::npos) out.push_back(t.substr(close + 2));
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The 32-byte words of a view answer in hexadecimal, as numbers (-1 for a
// word that does not fit 62 bits).
std::vector<int64_t> words(const std::string& hex) {
  std::vector<int64_t> out;
  for (size_t at = 0; at + 64 <= hex.size(); at += 64) {
    const std::string w = hex.substr(at, 64);
    const size_t first = w.find_first_not_of('0');
    if (first == std::string::npos) {
      out.push_back(0);
    } else if (w.size() - first > 15) {
      out.push_back(-1);
    } else {
      out.push_back(static_cast<int64_t>(std::stoull(w.substr(first), nullptr, 16)));
    }
  }
  return out;
}

// Whether a state() answer shows a deposit that the exchange took and a
// withdrawal whose released amount left the contract.
bool bankStateShowsBoth(const std::string& hex) {
  const std::vector<int64_t> w = words(hex);
  return w.size() == 3 && w[0] > 0 && w[0] % kDeposit == 0 && w[1] >= kWithdraw && w[1] - w[2] == kReleased;
}

// The stand-in's request lines ("<method> <address> <quantity>").
std::vector<std::string> dexRequests(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("listening ", 0) != 0 && !line.empty()) lines.push_back(line);
  return lines;
}

class QcnodeVmeImport : public ::testing::Test {
 protected:
  TempFolder root;
  int rpcPort = 0;
  std::vector<std::string> args;
  std::unique_ptr<NodeProcess> proc;

  void start() {
    proc = std::make_unique<NodeProcess>(QC_QCNODE_PROGRAM, args, home());
    ASSERT_TRUE(proc->WaitForRpc(rpcPort, PROGRAM_START_WAIT)) << tail();
  }
  // The node's working folder. Its parent holds no other host's key file,
  // so the genesis node funds no host (the other folders of the machine's
  // temporary folder belong to other runs).
  std::string home() const { return root.str() + "/node"; }
  std::string tail() const {
    if (!proc) return "";
    const std::string out = proc->Output(false), err = proc->Output(true);
    return "-- stderr\n" + err.substr(err.size() > 4000 ? err.size() - 4000 : 0) + "\n-- stdout\n" +
           out.substr(out.size() > 12000 ? out.size() - 12000 : 0);
  }
  // The contract log texts written since output offset `from`.
  std::vector<std::string> texts(size_t from = 0) const {
    const std::string out = proc->Output(false);
    return contractLogTexts(from < out.size() ? out.substr(from) : std::string());
  }
  // Polls `done` every 2 s for at most `limit`; false at once when the
  // program (once started) has ended.
  bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (proc && proc->Wait(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(seconds(2));
    }
    return done();
  }
};

TEST_F(QcnodeVmeImport, TheImportFolderBecomesAnEngineAndAContractThatCallsViewsAndTheExchangeReach) {
  if (!testing::NetworkLongRunRequested()) GTEST_SKIP() << "runs on real 120-s rounds: set QC_NETWORK_LONG=1";
  ASSERT_FALSE(root.str().empty());
  const std::string folder = home() + "/InterContract";
  std::string grpc;
#ifdef QC_DEX_STANDIN_PROGRAM
  std::filesystem::create_directories(root.str() + "/dex");
  NodeProcess dex(QC_DEX_STANDIN_PROGRAM,
                  {"-balance", std::to_string(kExchangeBalance), "-withdraw", std::to_string(kReleased)},
                  root.str() + "/dex");
  ASSERT_TRUE(dex.Started());
  ASSERT_TRUE(waitFor(seconds(30), [&] {
    const std::string out = dex.Output(false);
    const size_t at = out.find("listening ");
    const size_t end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    grpc = out.substr(at + 10, end - at - 10);
    return true;
  })) << dex.Output(true);
#endif
  // The engine and the contract get their ids from the importer.
  writeFile(folder + "/eng.vme",
            json{{"Name", "eng"}, {"GRpc", grpc}, {"Genesis", true}, {"VmeType", "EVM"}}.dump());
  writeFile(folder + "/store.cfg", json{{"VmeId", "eng"}, {"Name", "store"}, {"File", "contract/store"}}.dump());
  writeFile(home() + "/contract/store.abi", kStoreAbi);
  writeFile(home() + "/contract/store.bin", kStoreBin);
  const std::string abi = "contract/store.abi";
  writeFile(folder + "/store.TestCall",
            json{{"Address", "store"}, {"Abi", abi}, {"FuncName", "set"}, {"FuncArgs", {std::to_string(kStored)}}}.dump());
  writeFile(folder + "/store.TestView", json{{"Address", "store"}, {"Abi", abi}, {"FuncName", "get"}}.dump());
#ifdef QC_DEX_STANDIN_PROGRAM
  writeFile(folder + "/holdings.TestView", json{{"Address", "store"}, {"Abi", abi}, {"FuncName", "holdings"}}.dump());
  // The engine's own contract: its address is the engine's name.
  writeFile(folder + "/bank.cfg",
            json{{"VmeId", "eng"}, {"Name", "bank"}, {"File", "contract/bank"}, {"Address", "eng"}}.dump());
  writeFile(home() + "/contract/bank.abi", kBankAbi);
  writeFile(home() + "/contract/bank.bin", kBankBin);
  const std::string bankAbi = "contract/bank.abi";
  writeFile(folder + "/deposit.TestCall",
            json{{"Address", "bank"}, {"Abi", bankAbi}, {"FuncName", "deposit"}, {"Amount", kDeposit}}.dump());
  writeFile(folder + "/withdraw.TestCall", json{{"Address", "bank"},
                                                {"Abi", bankAbi},
                                                {"FuncName", "withdraw"},
                                                {"FuncArgs", {std::to_string(kWithdraw)}}}
                                               .dump());
  writeFile(folder + "/bank.TestView", json{{"Address", "bank"}, {"Abi", bankAbi}, {"FuncName", "state"}}.dump());
#endif

  rpcPort = FreeLoopbackPort();
  args = {"-devnet", "-vmeimport", "-rpcport", std::to_string(rpcPort), "-net", std::to_string(vmeRunNetworkId()),
          "-log", "5"};
  const auto began = std::chrono::steady_clock::now();
  start();
  if (HasFatalFailure()) return;

  // The deadlines count from the start; the schedule's rounds are absolute.
  auto until = [&began](minutes m) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(began + m - std::chrono::steady_clock::now());
  };
  // Round 5 (some 8 minutes): the engine is proposed; its id is kept in the
  // engine file's companion.
  ASSERT_TRUE(waitFor(until(minutes(12)), [&] { return hasPrefix(texts(), "CreateVmEngine [eng]["); })) << tail();
  const json engine = json::parse(readFile(folder + "/eng.vme.updated"), nullptr, false);
  ASSERT_TRUE(engine.is_object() && engine.value("VmeId", "").size() == 48) << readFile(folder + "/eng.vme.updated");
  const std::string engineId = engine["VmeId"].get<std::string>();
  const std::string engine4 = upper(engineId.substr(0, 8));
  EXPECT_TRUE(hasPrefix(texts(), "CreateVmEngine [eng][" + engine4 + "]")) << tail();

  // The contract is created on the engine, at the address kept in its
  // companion: at round 6, or, while the network does not know the engine
  // yet (its creation is confirmed and then activated), at the first round
  // change after the engine is known (some 16 minutes).
  const json store = json::parse(readFile(folder + "/store.cfg.updated"), nullptr, false);
  ASSERT_TRUE(store.is_object() && store.value("Address", "").size() == 48) << readFile(folder + "/store.cfg.updated");
  const std::string storeAddr = store["Address"].get<std::string>();
  const std::string store4 = upper(storeAddr.substr(0, 8));
  const std::string created = "CreateContract VME[" + engine4 + "]{store}: [" + store4 + "] ";
  EXPECT_TRUE(waitFor(until(minutes(20)), [&] { return hasPrefix(texts(), created); })) << tail();

  // From round 9, once the contract is known: the call stores its value and
  // the view answers it.
  EXPECT_TRUE(waitFor(until(minutes(25)), [&] { return contains(viewResults(texts(), "get"), word(kStored)); })) << tail();
  EXPECT_TRUE(hasPrefix(texts(), "CallContract VME[" + engine4 + "] {[" + store4 + "]:set}: ")) << tail();
#ifdef QC_DEX_STANDIN_PROGRAM
  // The engine's exchange answers the contract's TGET of the native coin:
  // the stand-in is asked for the host's balance, and its answer is the
  // view's second word (the first: the contract's own balance, none).
  EXPECT_TRUE(waitFor(until(minutes(26)), [&] {
    return contains(viewResults(texts(), "holdings"), word(0) + word(kExchangeBalance));
  })) << "holdings views: " << json(viewResults(texts(), "holdings")).dump() << "\n"
      << tail();
  // The engine's own contract is created at the engine's base contract
  // address; its deposits and withdrawals go to the stand-in, and the
  // stand-in's answers reach the contract: its state shows the deposits
  // that the exchange took and, across a withdrawal, its coin less by
  // exactly what the exchange released.
  EXPECT_TRUE(hasPrefix(texts(), "CreateContract VME[" + engine4 + "]{bank}: [" + engine4 + "] ")) << tail();
  EXPECT_TRUE(waitFor(until(minutes(27)), [&] {
    for (const std::string& r : viewResults(texts(), "state"))
      if (bankStateShowsBoth(r)) return true;
    return false;
  })) << "state views: " << json(viewResults(texts(), "state")).dump() << "\n"
      << tail();
  const json status = RpcResult(rpcPort, "quarn_getConciseNodeStatus", json::array());
  ASSERT_TRUE(status.is_object() && status.contains("Host")) << status.dump();
  const std::string host = status["Host"].get<std::string>();
  const std::vector<std::string> asked = dexRequests(dex.Output(false));
  const std::vector<std::string> expected = {"Search " + host + " 0", "Deposit " + host + " " + std::to_string(kDeposit),
                                             "Withdraw " + host + " " + std::to_string(kWithdraw)};
  for (const std::string& line : asked) EXPECT_TRUE(contains(expected, line)) << line;
  for (const std::string& e : expected) EXPECT_TRUE(contains(asked, e)) << e << "\n" << json(asked).dump();
#endif
  if (HasFailure()) return;

  // Started again: the same engine and contract ids (the companions are
  // kept), the engine restores its contract chain under its id, no second
  // engine is proposed (the importer finds the engine known at its round
  // changes), and the node's calls and views go on: a call of a new value
  // reaches the contract, and its view answers it. The engine, created by
  // this node's host, gets its exchange client again: the stand-in's
  // balance reaches the contract's view once more.
  ASSERT_EQ(testing::KillProgram(*proc, rpcPort), "");
#ifdef QC_DEX_STANDIN_PROGRAM
  const size_t dexOffset = dex.Output(false).size();
#endif
  const std::string engineFile = readFile(folder + "/eng.vme.updated");
  const std::string storeFile = readFile(folder + "/store.cfg.updated");
  writeFile(folder + "/store.TestCall", json{{"Address", "store"},
                                             {"Abi", abi},
                                             {"FuncName", "set"},
                                             {"FuncArgs", {std::to_string(kStoredAfterRestart)}}}
                                            .dump());
  const size_t offset = proc->Output(false).size();
  start();
  if (HasFatalFailure()) return;
  const std::string restored = "[" + engine4 + "::] Restored ContractChain: ";
  auto outputSinceRestart = [&] {
    const std::string out = proc->Output(false);
    return offset < out.size() ? out.substr(offset) : std::string();
  };
  EXPECT_TRUE(waitFor(minutes(3), [&] { return outputSinceRestart().find(restored) != std::string::npos; })) << tail();
  EXPECT_TRUE(waitFor(minutes(6), [&] {
    return contains(viewResults(texts(offset), "get"), word(kStoredAfterRestart));
  })) << "get views since the restart: " << json(viewResults(texts(offset), "get")).dump() << "\n"
      << json(RpcResult(rpcPort, "quarn_getSyncState", json::array())).dump() << "\n"
      << tail();
  EXPECT_TRUE(hasPrefix(texts(offset), "CallContract VME[" + engine4 + "] {[" + store4 + "]:set}: ")) << tail();
#ifdef QC_DEX_STANDIN_PROGRAM
  EXPECT_TRUE(waitFor(minutes(3), [&] {
    return contains(viewResults(texts(offset), "holdings"), word(0) + word(kExchangeBalance));
  })) << "holdings views since the restart: " << json(viewResults(texts(offset), "holdings")).dump() << "\n"
      << tail();
  const std::string dexOut = dex.Output(false);
  const std::vector<std::string> askedAgain = dexRequests(dexOut.substr(std::min(dexOffset, dexOut.size())));
  EXPECT_TRUE(contains(askedAgain, "Search " + host + " 0")) << json(askedAgain).dump();
  for (const std::string& line : askedAgain) EXPECT_TRUE(contains(expected, line)) << line;
#endif
  EXPECT_FALSE(hasPrefix(texts(offset), "CreateVmEngine [")) << tail();
  EXPECT_FALSE(hasPrefix(texts(offset), "CreateContract ")) << tail();
  EXPECT_EQ(readFile(folder + "/eng.vme.updated"), engineFile);
  EXPECT_EQ(readFile(folder + "/store.cfg.updated"), storeFile);
  EXPECT_EQ(testing::KillProgram(*proc, rpcPort), "");
  std::cerr << "the run took "
            << std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner

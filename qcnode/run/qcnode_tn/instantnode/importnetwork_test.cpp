// Account imports between node programs on loopback, on real 120-s rounds
// (QC_NETWORK_LONG=1): a developer network's genesis node runs the account
// importer (-subnodes) and two joined programs hold the accounts to import,
// each opened from a transfer of the genesis account and given a chain of
// its own. The imports are started and followed over the genesis node's
// JSON-RPC as an operator does it; each runs an instant node inside the
// genesis program that syncs with the network, becomes the account's host
// and hands the account over to the genesis node as its guest.
//
// A joined program syncs some minutes after its start, its host and the
// accounts are opened on later rounds, and the steps of an import wait for
// round states: the whole run takes some 20 minutes, the imports some 10.
// Every process is killed when the test ends, whatever its outcome, and
// every wait is bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodeext/immigratenode/immigrate_test.h"
#include "nodeext/websock/standin.h"
#include "run/qcnode_tn/instantnode/importprogram_test.h"
#include "run/qcnode_tn/qcnode/runner/devnetaccount_test.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "types/tx/tx.h"

namespace qc::run::qcnode_tn::instantnode {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace rt = qcnode::runner::testing;
namespace it = importtest;

// This run's network id: its own, so no other developer network on this
// machine takes part.
int64_t imnNetworkId() { return 57000 + static_cast<int64_t>(::getpid() % 4000); }

// Loopback ports [Base(), Base() + count) held by listening sockets: a
// program that looks for a free port upward from Base() finds them taken.
class imnPortBlock {
 public:
  imnPortBlock() = default;
  imnPortBlock(const imnPortBlock&) = delete;
  imnPortBlock& operator=(const imnPortBlock&) = delete;
  ~imnPortBlock() { ReleaseAll(); }

  bool Take(int count) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      const int base = 20000 + static_cast<int>((::getpid() * 131 + attempt * 977) % 9000);
      std::map<int, int> held;
      for (int p = base; p < base + count; ++p) {
        const int fd = it::ListenLoopback(p);
        if (fd < 0) break;
        held[p] = fd;
      }
      if (static_cast<int>(held.size()) == count) {
        base_ = base;
        fds_ = std::move(held);
        return true;
      }
      for (auto& [p, fd] : held) ::close(fd);
    }
    return false;
  }
  int Base() const { return base_; }
  void Release(int port) {
    auto found = fds_.find(port);
    if (found == fds_.end()) return;
    ::close(found->second);
    fds_.erase(found);
  }
  void ReleaseAll() {
    for (auto& [p, fd] : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  int base_ = 0;
  std::map<int, int> fds_;
};

// One node program in its own folder below the test's.
struct imnProgram {
  std::string name;
  std::string folder;
  int rpcPort = 0;
  std::vector<std::string> args;
  std::unique_ptr<rt::NodeProcess> proc;
  std::string Tail(size_t bytes) const {
    const std::string err = proc ? proc->Output(true) : std::string();
    return err.substr(err.size() > bytes ? err.size() - bytes : 0);
  }
};

json imnStatus(int port) { return rt::RpcResult(port, "quarn_getConciseNodeStatus", json::array()); }

// The number of transactions of an account's chain as a node answers it
// (quarn_getAccountsHeights); -1 for no answer or an account it does not
// know.
int64_t imnChainLength(int port, const std::string& account) {
  const json r = rt::RpcResult(port, "quarn_getAccountsHeights", json::array({{{"Accounts", {account}}}}));
  if (!r.is_object() || !r.contains("Heights") || !r["Heights"].is_array() || r["Heights"].empty()) return -1;
  const json& h = r["Heights"][0];
  const std::string text = h.is_string() ? h.get<std::string>() : h.dump();
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return end == text.c_str() ? -1 : v;
}

// The height chunks of an account's chain that a node holds.
json imnHeldChunks(int port, const std::string& account) {
  return rt::RpcResultOrError(port, "quarn_accountHeightsToDownload",
                              json::array({{{"Account", account}, {"HeightChunks", json::array()}}}));
}

// The transactions a node gives for these heights, by height (JSON texts).
std::map<int64_t, std::string> imnTxsAt(int port, const std::string& account, const std::vector<int64_t>& heights) {
  std::map<int64_t, std::string> out;
  if (heights.empty()) return out;
  const json r =
      rt::RpcResult(port, "quarn_downloadAccountTxs", json::array({{{"Account", account}, {"Heights", heights}}}));
  if (!r.is_object() || !r["Heights"].is_array() || !r["Txs"].is_array() || r["Heights"].size() != r["Txs"].size())
    return out;
  for (size_t i = 0; i < r["Txs"].size(); ++i)
    if (r["Heights"][i].is_number_integer() && r["Txs"][i].is_string())
      out[r["Heights"][i].get<int64_t>()] = r["Txs"][i].get<std::string>();
  return out;
}

std::vector<int64_t> imnHeightsBelow(int64_t length) {
  std::vector<int64_t> h;
  for (int64_t i = 0; i < length; ++i) h.push_back(i);
  return h;
}

// The explorer's answer for a chain: {"data": {"content": [{"txbin": ...}]}}.
std::string imnExplorerBody(const std::map<int64_t, std::string>& chain) {
  json content = json::array();
  for (const auto& [height, text] : chain) {
    std::pair<types::TxPtr, Error> tx = types::UnmarshalJsonToTx(text);
    if (tx.second || !tx.first) continue;
    content.push_back({{"txbin", nodeext::immigratenode::testing::TxBase64(*tx.first)}, {"height", height}});
  }
  return json{{"data", {{"content", content}}}}.dump();
}

// The kind of a transaction in its JSON form.
std::string imnKindOf(const std::string& txJson) {
  const json t = json::parse(txJson, nullptr, false);
  return it::TextOf(t, "Type");
}

class InstantNodeImportNetwork : public ::testing::Test {
 protected:
  rt::TempFolder root;
  nodeext::websock::StandInManager manager;
  std::vector<std::unique_ptr<imnProgram>> programs;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  void SetUp() override {
    ASSERT_FALSE(root.str().empty());
    ASSERT_FALSE(manager.Start("127.0.0.1", 0));
    manager.SetNetworkIdAnswer(-1);
    manager.SetAdmission(nodeext::websock::StandInManager::Admission::Allow);
  }
  void TearDown() override {
    for (auto& p : programs) p->proc.reset();  // SIGKILL and wait for what still runs
    manager.Stop();
    if (HasFailure())
      for (auto& p : programs) std::cerr << "---- " << p->name << " (last lines)\n" << p->Tail(8000) << "\n";
  }

  double minutes() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
  }
  void progress(const std::string& what) const { std::cout << "[" << minutes() << " min] " << what << std::endl; }

  imnProgram& start(const std::string& name, std::vector<std::string> args, int rpcPort) {
    auto p = std::make_unique<imnProgram>();
    p->name = name;
    p->folder = root.str() + "/" + name;
    std::filesystem::create_directories(p->folder);
    p->rpcPort = rpcPort;
    args.insert(args.end(), {"-rpcport", std::to_string(rpcPort), "-net", std::to_string(imnNetworkId()), "-log", "5"});
    p->args = std::move(args);
    p->proc = std::make_unique<rt::NodeProcess>(QC_QCNODE_PROGRAM, p->args, p->folder);
    programs.push_back(std::move(p));
    imnProgram& made = *programs.back();
    EXPECT_TRUE(made.proc->WaitForRpc(made.rpcPort, rt::PROGRAM_START_WAIT)) << made.Tail(4000);
    return made;
  }

  // Polls `done` every 2 s for at most `limit`; a program that ended fails it.
  bool waitFor(seconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& p : programs)
        if (p->proc->Wait(milliseconds(0))) {
          ADD_FAILURE() << p->name << " ended";
          return false;
        }
      if (done()) return true;
      std::this_thread::sleep_for(seconds(2));
    }
    return done();
  }
};

// One account to import: its keys, its holder and its chain before the import.
struct imnAccount {
  std::string role;
  rt::DevnetAccount acc;
  imnProgram* holder = nullptr;
  std::map<int64_t, std::string> before;
  std::string text() const { return acc.keys.account; }
};

// The imports of three accounts into the genesis node, and one whose child
// node cannot open its JSON-RPC server:
// - with a key file, the node signs both of the import's transactions;
// - with a key file handed in for outside signing, the operator has each
//   waiting transaction signed with the deposited pass key ("SelfSig");
// - with a loopback explorer serving the account's transactions ("txbin"),
//   asked only when the child's held chain lacks the older transactions.
// Each reaches "Completed" and the genesis node then holds the account's
// whole chain from height 0, transaction for transaction the one its
// earlier holder kept.
TEST_F(InstantNodeImportNetwork, AccountsMoveIntoTheGenesisNodeOverItsJsonRpc) {
  if (!rt::NetworkLongRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  // The genesis node's RPC port, and the 99 above it that its instant nodes
  // would take: held while the failing import runs.
  imnPortBlock ports;
  ASSERT_TRUE(ports.Take(100)) << "no run of 100 free loopback ports";
  ports.Release(ports.Base());
  imnProgram& g = start("genesis", {"-devnet", "-addrman", manager.Address(), "-subnodes", "3"}, ports.Base());
  ASSERT_FALSE(HasFailure());
  int bootPort = 0;
  ASSERT_TRUE(waitFor(seconds(30), [&] {
    const std::vector<int> udp =
        rt::UdpPortsOf(g.proc->Pid(), qcnode::runner::DEVNET_FIRST_PEER_PORT, qcnode::runner::DEVNET_PEER_PORT_RANGE);
    if (!udp.empty()) bootPort = udp.front();
    return bootPort != 0;
  }));
  const std::vector<std::string> joinArgs = {"-addrman",    manager.Address(), "-bootaddr", "127.0.0.1:" + std::to_string(bootPort),
                                             "-createhost", "-autoact",        "-dbfolder", "db"};
  imnProgram& h1 = start("holder1", joinArgs, rt::FreeLoopbackPort());
  imnProgram& h2 = start("holder2", joinArgs, rt::FreeLoopbackPort());
  ASSERT_FALSE(HasFailure());
  const std::vector<imnProgram*> holders = {&h1, &h2};

  std::vector<imnAccount> accounts(3);
  accounts[0].role = "key file";
  accounts[1].role = "outside signing";
  accounts[2].role = "explorer";
  for (size_t i = 0; i < accounts.size(); ++i) {
    ASSERT_EQ(rt::MakeDevnetAccount(accounts[i].acc), "");
    accounts[i].holder = i < 2 ? &h1 : &h2;
  }

  // ---- the network: funded and opened holders, accounts with chains ----
  ASSERT_TRUE(rt::WaitFirstRound(g.rpcPort, rt::FIRST_ROUND_WAIT)) << g.Tail(4000);
  const std::optional<rt::AccountKeys> gk = rt::ReadGenesisKeys(g.rpcPort);
  ASSERT_TRUE(gk);
  std::map<imnProgram*, std::string> hostOf;
  for (imnProgram* h : holders) {
    ASSERT_TRUE(waitFor(seconds(120), [&] {
      hostOf[h] = it::TextOf(imnStatus(h->rpcPort), "Host");
      return !hostOf[h].empty() && hostOf[h] != "N/A";
    })) << h->name << " has no host";
  }
  std::vector<std::string> funded;
  for (imnProgram* h : holders) funded.push_back(hostOf[h]);
  for (const imnAccount& a : accounts) funded.push_back(a.text());
  for (const std::string& to : funded) {
    const json sent =
        rt::RetryProposal([&] { return rt::TransferCoin(g.rpcPort, *gk, to, "10000000000000000000"); });
    ASSERT_TRUE(rt::Succeeded(sent)) << to << ": " << sent.dump();
  }
  progress("funded the holders' hosts and the three accounts");
  // The holders open their hosts from the transfer once they are synced.
  ASSERT_TRUE(waitFor(seconds(1200), [&] {
    for (imnProgram* h : holders)
      if (imnChainLength(g.rpcPort, hostOf[h]) < 1 || imnChainLength(h->rpcPort, hostOf[h]) < 1) return false;
    return true;
  })) << "the holders' hosts were not opened";
  progress("holders open");
  for (imnAccount& a : accounts) {
    ASSERT_TRUE(waitFor(seconds(600), [&] {
      // A repeated opening that finds the first one proposed is done too.
      const json opened = rt::OpenAccount(a.holder->rpcPort, a.acc, gk->account);
      return rt::Succeeded(opened) || it::ImportErrorOf(opened) == "already proposed OpenAccount";
    })) << a.role << ": " << a.holder->name << " did not open the account";
  }
  // Every account's chain has `length` transactions in the genesis node's
  // ledger (it holds none of them: confirmed ones).
  auto reach = [&](int64_t length) {
    return waitFor(seconds(900), [&] {
      for (const imnAccount& a : accounts)
        if (imnChainLength(g.rpcPort, a.text()) < length) return false;
      return true;
    });
  };
  ASSERT_TRUE(reach(1)) << "the accounts were not opened";
  for (imnAccount& a : accounts) {
    // The holder takes the account's transactions once its own ledger has
    // the opening too.
    json sent;
    EXPECT_TRUE(waitFor(seconds(600), [&] {
      sent = rt::RetryProposal(
          [&] { return rt::TransferCoin(a.holder->rpcPort, a.acc.keys, rt::UnheldAddress(0x71), "1000"); });
      return rt::Succeeded(sent);
    })) << a.role << ": " << sent.dump();
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(reach(2)) << "the accounts' transfers were not confirmed";
  for (imnAccount& a : accounts) {
    a.before = imnTxsAt(a.holder->rpcPort, a.text(), imnHeightsBelow(imnChainLength(a.holder->rpcPort, a.text())));
    ASSERT_GE(a.before.size(), 2u) << a.role << ": the holder's chain";
    ASSERT_TRUE(a.before.count(0)) << a.role;
  }
  progress("accounts open with chains of " + std::to_string(accounts[0].before.size()) + " transactions");

  // ---- an instant node that cannot open its JSON-RPC server ----
  imnAccount& keyed = accounts[0];
  const std::string keyedFile = it::ImportKeyFile(keyed.acc);
  ASSERT_FALSE(keyedFile.empty());
  json answer = it::ImportCall(g.rpcPort, "debug_importAccount", it::ImportParams(keyed.text(), keyedFile, false));
  ASSERT_EQ(it::TextOf(answer, "Result"), "Success") << answer.dump();
  EXPECT_TRUE(waitFor(seconds(60), [&] {
    return it::ImportErrorOf(it::ImportProgress(g.rpcPort, keyed.text())) == "target account not found";
  })) << "the child without a JSON-RPC port did not end: " << it::ImportProgress(g.rpcPort, keyed.text()).dump();
  EXPECT_NE(g.proc->Output(true).find("fail to open rpc port"), std::string::npos);
  EXPECT_FALSE(imnStatus(g.rpcPort).is_null()) << "the genesis program goes on";
  ports.ReleaseAll();
  progress("the import without an RPC port ended; the genesis node goes on");

  // ---- the three imports ----
  nodeext::immigratenode::testing::ExplorerStandIn explorer;
  imnAccount& signer = accounts[1];
  imnAccount& explored = accounts[2];
  std::map<int64_t, std::string> explorerChain = explored.before;
  explorer.Set({200, imnExplorerBody(explorerChain)});
  struct started {
    imnAccount* a;
    bool outside;
    std::string storage;
  };
  const std::vector<started> imports = {
      {&keyed, false, ""}, {&signer, true, ""}, {&explored, false, explorer.Url("/txs/%s")}};
  for (const started& s : imports) {
    const std::string file = it::ImportKeyFile(s.a->acc);
    answer = it::ImportCall(g.rpcPort, "debug_importAccount", it::ImportParams(s.a->text(), file, s.outside, s.storage));
    ASSERT_EQ(it::TextOf(answer, "Result"), "Success") << s.a->role << ": " << answer.dump();
  }
  progress("three imports started");

  // The outside signer: each waiting transaction is signed with the pass key;
  // the call is held until the import has proposed it.
  std::future<json> signing;
  std::vector<std::string> signedKinds;
  std::map<std::string, std::string> lastSeen;
  auto completed = [&](const imnAccount& a) {
    const json p = it::ImportProgress(g.rpcPort, a.text());
    const std::string seen = it::ImportErrorOf(p) + " " + std::to_string(it::NumberOf(p, "ProcessStep")) + " " +
                             it::TextOf(p, "ProcessMsg") + " " + it::TextOf(p, "LogMessage");
    if (lastSeen[a.role] != seen) {
      lastSeen[a.role] = seen;
      progress(a.role + ": " + seen);
    }
    return it::TextOf(p, "ProcessMsg") == "Completed";
  };
  const bool allDone = waitFor(seconds(2400), [&] {
    // The explorer serves the account's chain as it stands.
    const int64_t length = imnChainLength(h1.rpcPort, explored.text());
    bool grew = false;
    for (int64_t h = 0; h < length; ++h) {
      if (explorerChain.count(h)) continue;
      for (imnProgram* from : holders)
        for (auto& [at, tx] : imnTxsAt(from->rpcPort, explored.text(), {h})) grew = explorerChain.emplace(at, tx).second || grew;
    }
    if (grew) explorer.Set({200, imnExplorerBody(explorerChain)});
    if (signing.valid() && signing.wait_for(milliseconds(0)) == std::future_status::ready) {
      const json r = signing.get();
      progress("SelfSig answered " + r.dump());
      if (it::TextOf(r, "Result") == "Success" && r.contains("Tx") && r["Tx"].is_string())
        signedKinds.push_back(imnKindOf(r["Tx"].get<std::string>()));
    }
    if (!signing.valid()) {
      const json p = it::ImportProgress(g.rpcPort, signer.text());
      const std::string tx = it::TextOf(p, "UnsignedTx");
      if (!tx.empty()) {
        const int port = g.rpcPort;
        const std::string account = signer.text();
        signing = std::async(std::launch::async, [port, account, tx] {
          return it::ImportCall(port, "debug_setImportAccountTx",
                                json::array({{{"Account", account}, {"Tx", tx}, {"Sig", "SelfSig"}}}), milliseconds(180000));
        });
      }
    }
    bool all = true;
    for (imnAccount& a : accounts) all = completed(a) && all;
    return all;
  });
  if (signing.valid()) signing.wait_for(seconds(180));
  EXPECT_TRUE(allDone) << "not every import completed";
  progress("imports done");

  // ---- what the genesis node holds ----
  EXPECT_EQ(signedKinds, (std::vector<std::string>{"TX_BECOME_HOST", "TX_BECOME_GUEST"}))
      << "the outside signer's pass-key signatures";
  for (imnAccount& a : accounts) {
    SCOPED_TRACE(a.role);
    const json p = it::ImportProgress(g.rpcPort, a.text());
    EXPECT_EQ(it::TextOf(p, "ProcessMsg"), "Completed") << p.dump();
    const json chunks = imnHeldChunks(g.rpcPort, a.text());
    ASSERT_TRUE(chunks.is_array() && chunks.size() == 1) << "one run of heights: " << chunks.dump();
    const int64_t bottom = it::NumberOf(chunks[0], "Bottom"), top = it::NumberOf(chunks[0], "Top");
    // The account's chain as the network's ledgers give it.
    int64_t length = -1;
    for (imnProgram* h : holders) length = std::max(length, imnChainLength(h->rpcPort, a.text()));
    EXPECT_EQ(top, length - 1) << "the held chain reaches the account's top";
    EXPECT_GE(top, static_cast<int64_t>(a.before.size()) + 1) << "the become-host and become-guest transactions";
    std::vector<int64_t> heights;
    for (int64_t h = bottom; h <= top; ++h) heights.push_back(h);
    const std::map<int64_t, std::string> held = imnTxsAt(g.rpcPort, a.text(), heights);
    EXPECT_EQ(held.size(), heights.size());
    for (const auto& [h, tx] : held) {
      std::optional<std::string> want;
      if (a.before.count(h)) want = a.before.at(h);
      for (imnProgram* from : holders)
        if (!want) {
          const auto got = imnTxsAt(from->rpcPort, a.text(), {h});
          if (got.count(h)) want = got.at(h);
        }
      ASSERT_TRUE(want) << "no holder gives height " << h;
      EXPECT_EQ(tx, *want) << "height " << h;
    }
    const json log = it::ImportCall(g.rpcPort, "debug_getImportAccountLog", json::array({{{"Account", a.text()}}}));
    const std::string text = it::TextOf(log, "Result");
    EXPECT_NE(text.find("BecomeHost["), std::string::npos) << log.dump();
    EXPECT_NE(text.find("Close Child Node"), std::string::npos) << text;
    EXPECT_EQ(bottom, 0) << "the held chain begins at the account's first transaction";
    if (&a == &explored) {
      // The explorer is asked only when the child's held chain begins above
      // height 0 (its earlier holder kept no older transactions); then the
      // downloaded ones begin the parent's chain. A child that holds the
      // whole chain hands it over as it is.
      if (text.find("Downloading Txs") != std::string::npos) {
        EXPECT_NE(explorer.LastTarget().find(explored.text()), std::string::npos) << explorer.LastTarget();
        EXPECT_NE(text.find("HoldTxChain Import: Success"), std::string::npos) << text;
      } else {
        EXPECT_EQ(explorer.LastTarget(), "") << "asked without a need";
        EXPECT_NE(text.find("BecomeHost HoldTxChain: 0 ["), std::string::npos) << text;
      }
    }
  }
  progress("wall time " + std::to_string(minutes()) + " min");
}

}  // namespace
}  // namespace qc::run::qcnode_tn::instantnode

/*
 * Registers six flags on a flag table and reads them back through shared cells, and keeps a locked
 * map of keys per address. NodeFlags() builds its cells once on the process's table, and a
 * namespace-level constant forces that call during static initialization. CurrentRpcFlags() reads
 * the cells at each call, so its result is a snapshot that a later parse does not change.
 */
#include "node/state/nodeflags.h"

#include <string>

namespace qc::node::state {

NodeFlagCells RegisterNodeFlags(flags::FlagTable& t) {
  NodeFlagCells c;
  c.rpcEnabledByFlag = t.Bool("rpc", true, "-rpc");
  c.RpcPortSpecified = t.Int("rpcport", 9595, "-rpcport=9595");
  c.pprofEnabledByFlag = t.Bool("testpprof", false, "If true, enable pprof from 'ip:3rpcport' (default false)");
  c.dbLocation = t.Text("dbfolder", "test_db", "db folder path");
  c.resetDB = t.Bool("dbreset", false, "-dbreset will remove previous db");
  c.multi = t.Bool("multi", false, "-multi=true for running multiple nodes on the same PC");
  return c;
}

const NodeFlagCells& NodeFlags() {
  static const NodeFlagCells cells = RegisterNodeFlags(flags::CommandLine());
  return cells;
}

namespace {
// Loading the package registers its flags.
[[maybe_unused]] const bool nodeFlagsRegisteredAtLoad = (NodeFlags(), true);
}  // namespace

RpcFlags CurrentRpcFlags() {
  const NodeFlagCells& f = NodeFlags();
  RpcFlags r;
  r.rpc = f.rpcEnabledByFlag->Get();
  r.rpcport = static_cast<int>(f.RpcPortSpecified->Get());
  r.testpprof = f.pprofEnabledByFlag->Get();
  return r;
}

std::optional<int> PprofPortOf(int64_t rpcport) {
  if (rpcport < 0) return std::nullopt;
  const std::string digits = "3" + std::to_string(rpcport);
  // Five digits at most leaves four for the RPC port and keeps the text within what stoi can hold:
  // 9999 gives 39999, while 10000 gives "310000" and so no port.
  if (digits.size() > 5) return std::nullopt;
  const int port = std::stoi(digits);
  if (port > 65535) return std::nullopt;
  return port;
}

const types::Currency& ZeroCurrency() {
  static const types::Currency zero{};
  return zero;
}

void RpcChangeKeys::Put(const types::Address& addr, NextKey key) {
  std::lock_guard<std::mutex> lk(mu_);
  keys_[addr] = std::move(key);
}

std::optional<NextKey> RpcChangeKeys::Find(const types::Address& addr) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = keys_.find(addr);
  if (it == keys_.end()) return std::nullopt;
  // The entry is copied out while the lock is held, so the caller's copy and its shared key
  // pointers stay valid after a concurrent Put or Erase.
  return it->second;
}

void RpcChangeKeys::Erase(const types::Address& addr) {
  std::lock_guard<std::mutex> lk(mu_);
  keys_.erase(addr);
}

size_t RpcChangeKeys::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return keys_.size();
}

RpcChangeKeys& g_rpcChangeKeys() {
  static RpcChangeKeys keys;
  return keys;
}

}  // namespace qc::node::state

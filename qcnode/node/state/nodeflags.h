// The node package's flags on the process's flag table and its package-wide
// values.
//
// The six flags are registered once, by the first call of NodeFlags() (the
// runner calls it before it parses the table; loading the package does it
// too). Every reader keeps or looks up the cell and reads it when it needs
// the value, so a later parse or SetDbLocation changes what all readers see.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "util/flagtable/flagtable.h"

namespace qc::node::state {

namespace flags = util::flagtable;

// The value cells of the node's flags.
struct NodeFlagCells {
  flags::BoolFlag rpcEnabledByFlag;   // `rpc`: the JSON-RPC server runs
  flags::IntFlag RpcPortSpecified;    // `rpcport`: its first port
  flags::BoolFlag pprofEnabledByFlag; // `testpprof`: profiling on port "3" + rpcport
  flags::TextFlag dbLocation;         // `dbfolder`: the database folder
  flags::BoolFlag resetDB;            // `dbreset`: tables start empty
  flags::BoolFlag multi;              // `multi`: a sub-folder per node id
};

// Registers the six flags on `table` (again: the same cells) and returns them.
NodeFlagCells RegisterNodeFlags(flags::FlagTable& table);
// The cells on the process's table, registered at the first call.
const NodeFlagCells& NodeFlags();

// The node's RPC flags: `rpc`, `rpcport`, `testpprof`.
struct RpcFlags {
  bool rpc = true;
  int rpcport = 9595;
  bool testpprof = false;
};

// The RPC start's view of the flags.
RpcFlags CurrentRpcFlags();

// The port of the profiling endpoint: the decimal digits "3" and then those
// of the RPC port (39595 for 9595); none when that is no port (an RPC port
// that is negative or makes more than 65535).
std::optional<int> PprofPortOf(int64_t rpcport);

// The shared zero amount, as the node answers it.
const types::Currency& ZeroCurrency();

// A validation key pair set aside for an account by the debug key change,
// with the round it was stored in.
struct NextKey {
  std::shared_ptr<const types::FlexSecretKey> sk;
  std::shared_ptr<const types::FlexPublicKey> pk;
  types::RoundNum round = 0;
};

// The process-wide map of key changes asked over RPC, shared by every node of
// the process (so it takes a lock).
class RpcChangeKeys {
 public:
  void Put(const types::Address& addr, NextKey key);
  std::optional<NextKey> Find(const types::Address& addr) const;
  void Erase(const types::Address& addr);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<types::Address, NextKey> keys_;
};
RpcChangeKeys& g_rpcChangeKeys();

}  // namespace qc::node::state

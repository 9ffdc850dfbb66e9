// Support routines shared by the runner, the throughput test and child
// nodes: simulated accounts and their registry, creating and starting a node
// from a fresh node id with the test callbacks, the peer line, the network id
// of the saved configuration, moving the database folder aside and
// initial balances. Compiled into the product and used on every start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/inetwork.h"
#include "node/node.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"
#include "util/flagtable/flagtable.h"
#include "types/keystore/keystore.h"
#include "util/storage/storage.h"

namespace qc::crypto::rand {
class IReader;
}

namespace qc::test::test_common {

using types::Address;

// A registered test account.
struct AccountInfo {
  Address Addr{};
  types::FlexSecretKey Msk;
  types::FlexPublicKey Mpk;
  types::FlexSecretKey Sk;
  types::FlexPublicKey Pk;
  node::Node* Node = nullptr;
  bool Active = false;
};
using AccountInfoPtr = std::shared_ptr<AccountInfo>;

// The key record of an account: its keys, and as key bind the master public
// key with the master key's signature over the written node public key
// (empty when there is no node key). A signing failure leaves the signature
// empty and its text in Err.
types::keystore::AccountInfo HostKeyRecord(const AccountInfo& info);

// The lengths of an account's inactive incoming transaction lists.
struct InactiveTxCounts {
  size_t Txs = 0, UnconfirmedTxs = 0, PendingTxs = 0, ConflictedTxs = 0;
};
// Asks the node's RPC side for the account's inactive transactions (the
// address in text form); `done` runs once, at once or after a query to the
// account's shard, with the counts or the error.
void RequestInactiveTxCounts(node::rpc::dispatch::NodeRpcInfo& rpc, const Address& account,
                             std::function<void(Result<InactiveTxCounts>)> done);

// ---- package switches ----
inline std::atomic<bool> ENABLE_STORAGE{true};
inline std::atomic<bool> ENABLE_STORAGE_WRITABLE{true};
inline std::atomic<bool> ENABLE_REDUCING_MEM{true};
inline std::atomic<bool> ENABLE_REDUCING_STORAGE{true};
inline std::atomic<bool> ENABLE_SAVING_ACCOUNTINFO{false};
inline std::atomic<bool> G_AutoActivate{true};
inline std::atomic<bool> CREATE_SHARD_COMPATIBLE_GUEST_ACCOUNT{false};
inline constexpr types::ShardNum MAX_TOTAL_SHARD = 64;
// Rounding step of initial balances, in base units.
inline constexpr uint64_t cutOff = 1000000000;

// The package's two flags (accepted and kept, never read).
struct TestCommonFlagCells {
  util::flagtable::IntFlag stopround;
  util::flagtable::TextFlag account;
};
TestCommonFlagCells RegisterTestCommonFlags(util::flagtable::FlagTable& table);
const TestCommonFlagCells& TestCommonFlags();

// ---- accounts ----

struct CreatedAccount {
  AccountInfoPtr account;
  types::VPublicKey vpk{};  // all zero when no validation key was made
};

// SimulCreateAccountRaw: a new account (again until its home shard among
// MAX_TOTAL_SHARD shards is `shard`, when `shard` >= 0 and genesis or the
// shard switch is set), registered when ENABLE_SAVING_ACCOUNTINFO is on and,
// with `set` and `host`, made the node's host with a new validation key pair.
// An address the registry already holds is refused ("duplicate addr").
Result<CreatedAccount> SimulCreateAccountRaw(node::Node* n, crypto::rand::IReader* rnd, bool host, bool genesis,
                                             bool set, types::ShardNum shard, int64_t index, bool initSet);
// A host made here (`set` and `host`) has its keys saved, sealed, in the
// node's host table (ledger::HoldTxChain::SaveHostAccountKeys).
//
// The node's saved host account with the keys saved when it was made,
// registered as SimulCreateAccountRaw registers (with the switch on) unless
// the registry already holds it: a resumed host's keys are then found as on
// its first start. Errors: no node or host, none or unreadable saved keys.
Result<AccountInfoPtr> RestoreSavedHostAccount(node::Node* n);
// With the process's secure random source and `set`.
Result<CreatedAccount> SimulCreateAccount(node::Node* n, int64_t index, bool host, bool genesis,
                                          types::ShardNum shard, bool initSet);

std::optional<AccountInfoPtr> TcnGetAccount(const Address& addr);
AccountInfoPtr TcnGetAccountAt(size_t i);
size_t TcnGetAccountsLen();
std::vector<AccountInfoPtr> TcnGetAccounts();
// Marks the i-th inactive account active (nothing when there is none).
void TestNotifyAccountActivated(size_t i);
// Opens the registered accounts not yet known to be open: an account that is
// marked active or whose node's local ledger knows its key leaves the
// inactive list; for the others (at most `limit` proposals in this call,
// no limit when negative) the open-account transaction is proposed through
// the account's node. False, doing nothing, when G_AutoActivate is off.
bool TestOpenAccountOnInactiveAccounts(int64_t limit);
// The number of registered accounts not yet known to be open.
size_t TcnGetInactiveAccountsLen();
// Points the registered accounts of node `from` at node `to` (a restarted
// node takes over the accounts of the one it replaces).
void RebindAccountsNode(const node::Node* from, node::Node* to);
// Empties the registry (a new start of the process's runner, tests).
void ResetAccountRegistry();

// Total divided by divider, rounded down to a multiple of cutOff base units;
// zero for a divider of 0 or less.
types::Currency GetInitialBalanceForAccount(const types::Currency& total, int64_t divider);

// ---- nodes ----

using NetworkMaker = std::function<network::INetwork*()>;

// Gives the node its configuration (a fresh identity as default), reads the
// saved configuration, starts the node with the network that `makeNet`
// makes, and installs the test callbacks.
Error StartNode(node::Node* n, const std::string& nodeID, const std::string& netPub, const std::string& netSec,
                bool isGenesis, util::storage::StorageFactory makeStore, const NetworkMaker& makeNet);
// A node with tag `tag` started from a new node id; the node also on error.
// `prepare`, when given, sees the node before its configuration is read
// (a node of its own location sets it there).
std::pair<std::unique_ptr<node::Node>, Error> CreateNodeFromConfig(
    int64_t tag, bool isGenesis, util::storage::StorageFactory makeStore, const NetworkMaker& makeNet,
    const std::function<void(node::Node&)>& prepare = {});
util::storage::StorageFactory MakeLevelDBStorage();

// The peer line "PEERS : round(%d) : node %s(%d|%d) : ..." (logged under
// CL_Main at level 2) and its text.
std::string PeersLine(node::Node* n);
bool PrintPeers(node::Node* n);

// Moves the node's database folder (the `dbfolder` flag resolved against the
// node's working directory) aside with everything in it: renamed beside
// itself to "<folder>.old-<UTC time of now>" ("-2", "-3", ... added while
// that name is taken). Returns the new path; empty when there is no folder.
// Nothing is deleted.
Result<std::string> MoveDataFilesAside(std::chrono::system_clock::time_point now);

// The network id of a configuration file's text: an error when the text is
// not a configuration (NodeConfig::ReadText) or holds no NetworkID that is
// an integer from 0 up (a number or a decimal text).
Result<int64_t> NetworkIdOfConfigText(const std::string& text);
// The network id saved in "config.json" of the database folder (with
// `multi`, else of the saved node folder), else of the working directory:
// none when there is no such file and the database folder holds no saved
// node data; an error, naming the file, when one is there but cannot be
// read, NetworkIdOfConfigText refuses it, or node::state::CheckConfigForStart
// refuses it (a part of the node's identity, one that does not fit together,
// none of it beside saved node data), and when saved node data is there
// without a file.
Result<std::optional<int64_t>> ReadSavedNetworkId();

}  // namespace qc::test::test_common

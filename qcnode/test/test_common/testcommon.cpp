/*
 * Keeps the process-wide registry of simulated accounts and carries a node from a fresh identity
 * to a running state. SimulCreateAccountRaw and RestoreSavedHostAccount fill the registry while
 * ENABLE_SAVING_ACCOUNTINFO is on, TestOpenAccountOnInactiveAccounts works off its inactive list,
 * and the key callback that StartNode installs looks accounts up in it. One mutex guards the
 * registry's containers and is not held across calls into a node. The later functions work on the
 * database folder and the saved configuration, both found through the dbLocation flag.
 */
#include "test/test_common/testcommon.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/rand/rand.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldshardinfo.h"
#include "network/netfacade.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "util/clog/clog.h"
#include "util/osfile/osfile.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"

namespace qc::test::test_common {

namespace {

constexpr int kRpcGetInactiveTxList = 17;

// A field that is absent or is not a list counts as length 0, so an incomplete answer still yields
// counts.
size_t inactiveListLength(const nodeext::rpcquarn::RpcValue& fields, const char* name) {
  const nodeext::rpcquarn::RpcValue* v = fields.Get(name);
  const nodeext::rpcquarn::RpcList* l = v ? v->List() : nullptr;
  return l ? l->size() : 0;
}

}  // namespace

void RequestInactiveTxCounts(node::rpc::dispatch::NodeRpcInfo& rpc, const Address& account,
                             std::function<void(Result<InactiveTxCounts>)> done) {
  namespace rq = nodeext::rpcquarn;
  rq::RpcValue params(rq::RpcObject{{"Account", rq::RpcValue(account.EncodeToString())}});
  rpc.CallNodeFunction(kRpcGetInactiveTxList, std::any(std::move(params)), [done](std::any answer) {
    // The pointer form of any_cast gives null for an answer of another type instead of throwing;
    // the record pointer inside can be null too, so both are tested before use.
    const auto* rec = std::any_cast<nodeext::rpcquarn::RpcRecordPtr>(&answer);
    if (!rec || !*rec) return done(Error::Text("no inactive-transaction list"));
    if ((*rec)->Err) return done((*rec)->Err);
    const nodeext::rpcquarn::RpcValue& f = (*rec)->Fields;
    InactiveTxCounts c;
    c.Txs = inactiveListLength(f, "Txs");
    c.UnconfirmedTxs = inactiveListLength(f, "UnconfirmedTxs");
    c.PendingTxs = inactiveListLength(f, "PendingTxs");
    c.ConflictedTxs = inactiveListLength(f, "ConflictedTxs");
    done(c);
  });
}

types::keystore::AccountInfo HostKeyRecord(const AccountInfo& info) {
  types::keystore::AccountInfo rec;
  rec.Addr = info.Addr;
  rec.Msk = info.Msk;
  rec.Mpk = info.Mpk;
  rec.Nsk = info.Sk;
  rec.Npk = info.Pk;
  // An account without a node key has its signature made over zero bytes, not over whatever
  // ToBytes writes for an unset key.
  const bool noNodeKey = info.Pk.alg == types::KeyAlgorithm_None && info.Pk.v.empty();
  const types::Bytes npkBytes = noNodeKey ? types::Bytes() : info.Pk.ToBytes();
  rec.KeyBind.Mpkey = info.Mpk;
  Result<types::FlexSignature> sign = types::SignByMasterKey(&info.Msk, npkBytes);
  if (sign.ok()) {
    rec.KeyBind.Sign = std::move(sign).value();
  } else {
    rec.Err = sign.error().text();
  }
  return rec;
}

namespace clog = util::clog;
namespace tcfs = std::filesystem;

namespace {

// `mu` guards the four containers. An ordinary account is in `accounts` and, until found open, in
// `inactive`; one made with initSet is in the `initSet` map instead, so it is never proposed for
// opening. `byAddr` covers both kinds. The containers share the same objects, so a change to an
// account shows in each of them.
struct accountRegistry {
  std::mutex mu;
  std::vector<AccountInfoPtr> accounts;
  std::vector<AccountInfoPtr> inactive;
  std::map<Address, AccountInfoPtr> byAddr;
  std::map<int64_t, AccountInfoPtr> initSet;
};

accountRegistry& registry() {
  static accountRegistry r;
  return r;
}

std::string tcHex(types::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High half first: the byte 0xa5 gives 'a' and then '5'.
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The folder the node's relative file names are resolved against.
std::string tcResolve(const std::string& path) {
  // An empty path stays empty, which MoveDataFilesAside relies on to report that no folder is set.
  if (path.empty() || path[0] == '/') return path;
  std::string wd = util::osfile::GetWd();
  if (wd.empty()) return path;
  return wd + "/" + path;
}

}  // namespace

TestCommonFlagCells RegisterTestCommonFlags(util::flagtable::FlagTable& t) {
  TestCommonFlagCells c;
  c.stopround = t.Int("stopround", -1, "-stopround=100, stop and exit at the specified round(e.g.,100)");
  c.account = t.Text("account", "", "-account create");
  return c;
}

const TestCommonFlagCells& TestCommonFlags() {
  // The static makes the registration happen at the first call only; later calls return the same
  // cells.
  static const TestCommonFlagCells cells = RegisterTestCommonFlags(util::flagtable::CommandLine());
  return cells;
}

Result<CreatedAccount> SimulCreateAccountRaw(node::Node* n, crypto::rand::IReader* rnd, bool host, bool genesis,
                                             bool set, types::ShardNum shard, int64_t index, bool initSet) {
  node::DebugNewAccount k = node::DebugCreateNewAccount(rnd);
  if (k.err) return k.err;
  // A negative shard means that any address will do.
  if (shard >= 0 && (genesis || CREATE_SHARD_COMPATIBLE_GUEST_ACCOUNT.load())) {
    // One in 64 addresses fits; a bounded number of tries keeps a broken
    // source from spinning for ever.
    int tries = 0;
    while (ledger::world::CalculateHomeShard(k.addr, MAX_TOTAL_SHARD) != shard) {
      if (++tries > 100000) return Error::Text("no address found for the shard");
      k = node::DebugCreateNewAccount(rnd);
      if (k.err) return k.err;
    }
  }
  auto acc = std::make_shared<AccountInfo>();
  acc->Addr = k.addr;
  acc->Msk = k.msk;
  acc->Mpk = k.mpk;
  acc->Sk = k.nsk;
  acc->Pk = k.npk;
  acc->Node = n;
  {
    // Check and insertion share one lock, so two calls cannot both register the same address. The
    // lock ends before the node is called: the key callback from StartNode takes the same mutex
    // through TcnGetAccount and would deadlock under it.
    accountRegistry& r = registry();
    std::lock_guard lk(r.mu);
    // Looked up even when saving is off, so an address registered earlier is still refused.
    if (r.byAddr.count(k.addr)) return Error::Text("duplicate addr");
    if (ENABLE_SAVING_ACCOUNTINFO.load()) {
      if (initSet) {
        // `index` is used only here; a second account with the same index takes the place of the
        // first in this map.
        r.initSet[index] = acc;
      } else {
        r.accounts.push_back(acc);
        r.inactive.push_back(acc);
      }
      r.byAddr[k.addr] = acc;
    }
  }
  CreatedAccount out;
  out.account = acc;
  if (set && host && n) {
    auto vk = types::GenerateValidationKey(rnd);
    if (!vk.ok()) return vk.error();
    if (Error err = n->SetHostAccount(k.addr, vk.value().sk, vk.value().pk)) return err;
    out.vpk = vk.value().pk;
    // Kept sealed beside the host record: a resumed host finds its keys.
    if (n->holdTxChain) {
      ledger::store::HostAccountKeys keys{acc->Msk.ToBytes(), acc->Mpk.ToBytes(), acc->Sk.ToBytes(), acc->Pk.ToBytes()};
      Error err = n->holdTxChain->SaveHostAccountKeys(keys);
      // Wiped before the result is looked at, so the plain key bytes are cleared on both outcomes.
      // A failed save is only logged, and the account is still returned.
      keys.Wipe();
      if (err)
        clog::Printf(clog::CL_Main, 1, false, "the host account's keys were not saved: %s\n", err.text());
    }
  }
  return out;
}

Result<AccountInfoPtr> RestoreSavedHostAccount(node::Node* n) {
  if (!n || !n->holdTxChain) return Error::Text("no node");
  const std::optional<Address> host = n->GetHost();
  if (!host) return Error::Text("no host account");
  // A registered account is returned as the shared object itself, without reading the saved keys.
  if (std::optional<AccountInfoPtr> known = TcnGetAccount(*host)) return *known;
  Result<ledger::store::HostAccountKeys> saved = n->holdTxChain->LoadHostAccountKeys();
  if (!saved.ok()) return saved.error();
  // A reference, so that Wipe clears the loaded bytes themselves and not a copy.
  ledger::store::HostAccountKeys& keys = *saved;
  auto msk = types::FlexSecretKeyFromBytes(keys.Msk);
  auto mpk = types::FlexPublicKeyFromBytes(keys.Mpk);
  auto nsk = types::FlexSecretKeyFromBytes(keys.Nsk);
  auto npk = types::FlexPublicKeyFromBytes(keys.Npk);
  // Placed after the four conversions and before the first error return, so no path leaves the raw
  // key bytes behind.
  keys.Wipe();
  if (!msk.ok()) return msk.error();
  if (!mpk.ok()) return mpk.error();
  if (!nsk.ok()) return nsk.error();
  if (!npk.ok()) return npk.error();
  auto acc = std::make_shared<AccountInfo>();
  acc->Addr = *host;
  acc->Msk = std::move(msk).value();
  acc->Mpk = std::move(mpk).value();
  acc->Sk = std::move(nsk).value();
  acc->Pk = std::move(npk).value();
  acc->Node = n;
  // As on the first start: registered with the switch on, to be opened
  // unless the node's ledger knows the account.
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  // Looked up again under the lock, since another thread may have registered the address after the
  // first lookup; the entry already there is then kept.
  if (ENABLE_SAVING_ACCOUNTINFO.load() && !r.byAddr.count(*host)) {
    r.accounts.push_back(acc);
    r.inactive.push_back(acc);
    r.byAddr[*host] = acc;
  }
  return acc;
}

Result<CreatedAccount> SimulCreateAccount(node::Node* n, int64_t index, bool host, bool genesis,
                                          types::ShardNum shard, bool initSet) {
  return SimulCreateAccountRaw(n, &crypto::rand::Reader(), host, genesis, true, shard, index, initSet);
}

std::optional<AccountInfoPtr> TcnGetAccount(const Address& addr) {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.byAddr.find(addr);
  if (it == r.byAddr.end()) return std::nullopt;
  return it->second;
}

AccountInfoPtr TcnGetAccountAt(size_t i) {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  // An index past the end gives a null pointer, so a caller can walk the list while its length
  // changes.
  return i < r.accounts.size() ? r.accounts[i] : nullptr;
}

size_t TcnGetAccountsLen() {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  return r.accounts.size();
}

std::vector<AccountInfoPtr> TcnGetAccounts() {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  // The list is copied, so the caller can walk it without the lock; the accounts it points to are
  // still the shared ones.
  return r.accounts;
}

void TestNotifyAccountActivated(size_t i) {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  // Only the flag is set. The account stays in the inactive list, and in its length, until the
  // next TestOpenAccountOnInactiveAccounts.
  if (i < r.inactive.size()) r.inactive[i]->Active = true;
}

// Walks the inactive list by index and takes the lock only for each access to the list. An open
// account is overwritten by the last entry of the walk, which shrinks by one. With A, B, C, D and
// B open, D moves to place 1, the walk drops from 4 to 3, D and C are looked at next, and the
// final erase of place 3 leaves A, D, C.
bool TestOpenAccountOnInactiveAccounts(int64_t limit) {
  if (!G_AutoActivate.load()) return false;
  accountRegistry& r = registry();
  size_t walk = 0, before = 0;
  {
    std::lock_guard lk(r.mu);
    // Entries added after this point lie beyond `before`, so this call neither looks at them nor
    // erases them.
    walk = before = r.inactive.size();
  }
  int64_t opened = 0;
  for (size_t i = 0; i < walk;) {
    AccountInfoPtr acc;
    {
      std::lock_guard lk(r.mu);
      // The list can have been emptied by ResetAccountRegistry while the lock was free.
      if (i >= r.inactive.size()) break;
      acc = r.inactive[i];
    }
    bool open = acc->Active;
    if (!open && acc->Node && acc->Node->localLedger) {
      auto [key, err] = acc->Node->localLedger->GetAccountKey(acc->Addr, acc->Node->GetRound());
      (void)key;
      // The key itself is not needed: a lookup without an error shows that the ledger knows the
      // account.
      open = !err;
    }
    if (open) {
      std::lock_guard lk(r.mu);
      acc->Active = true;
      // Since i is at most walk - 1, this one bound covers both places.
      if (walk - 1 < r.inactive.size()) r.inactive[i] = r.inactive[walk - 1];
      --walk;
      continue;  // the moved entry is looked at in place i
    }
    // Only accepted proposals count towards the limit, so a failed one leaves room for the next
    // account. A limit of 0 proposes nothing but still drops the accounts found open.
    if ((limit < 0 || opened < limit) && acc->Node) {
      auto keySign = types::SignByMasterKey(&acc->Msk, acc->Pk.ToBytes());
      if (keySign.ok() &&
          !acc->Node->TestOpenAccount(acc->Addr, acc->Sk, acc->Pk, keySign.value(), acc->Mpk, Address{}, 0, {})) {
        ++opened;
      }
    }
    // A proposed account stays in the list; a later call proposes it again unless it is open by
    // then.
    ++i;
  }
  // The entries moved out of the walk go; accounts added meanwhile stay.
  std::lock_guard lk(r.mu);
  // Skipped when nothing was found open, or when the list has become shorter than it was at the
  // start, since the range would then run past its end.
  if (walk < before && before <= r.inactive.size())
    r.inactive.erase(r.inactive.begin() + static_cast<std::ptrdiff_t>(walk),
                     r.inactive.begin() + static_cast<std::ptrdiff_t>(before));
  return true;
}

size_t TcnGetInactiveAccountsLen() {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  return r.inactive.size();
}

void RebindAccountsNode(const node::Node* from, node::Node* to) {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  for (const AccountInfoPtr& a : r.accounts)
    if (a->Node == from) a->Node = to;
  // These accounts are not in `accounts` and need their own pass; `inactive` shares its objects
  // with `accounts` and needs none. Node is a plain pointer that the opening walk follows, so a
  // missed account would still point at the replaced node.
  for (auto& [index, a] : r.initSet)
    if (a->Node == from) a->Node = to;
}

void ResetAccountRegistry() {
  accountRegistry& r = registry();
  std::lock_guard lk(r.mu);
  r.accounts.clear();
  r.inactive.clear();
  r.byAddr.clear();
  r.initSet.clear();
}

types::Currency GetInitialBalanceForAccount(const types::Currency& total, int64_t divider) {
  if (divider <= 0) return types::Currency();
  // A total of 10000000007 over 3 gives a share of 3333333335; the remainder by cutOff is
  // 333333335, which leaves 3000000000. A share below cutOff comes out as zero.
  types::Currency share = total.DivI64(divider);
  types::Currency rest;
  (void)share.DivModI64(static_cast<int64_t>(cutOff), rest);
  return share.Sub(rest);
}

Error StartNode(node::Node* n, const std::string& nodeID, const std::string& netPub, const std::string& netSec,
                bool isGenesis, util::storage::StorageFactory makeStore, const NetworkMaker& makeNet) {
  node::state::SetNodeIDInConfig(n->config, nodeID, netPub, netSec);
  Error readErr = node::state::ReadConfig(n->config);
  // Only a file that cannot be parsed ends the start here. Other read errors, such as that of a
  // missing file, are dropped, and the node goes on with the identity set above.
  if (n->config.ReadState() == node::state::ConfigReadState::Unparseable) return readErr;
  network::INetwork* net = makeNet ? makeNet() : nullptr;
  // An empty maker and a maker that returns null end the same way, before the node is started.
  if (!net) return Error::Text("cannot create network");
  // The callbacks below are installed only after a successful start.
  if (Error err = n->StartNode(net, std::move(makeStore), ENABLE_STORAGE_WRITABLE.load(), isGenesis)) return err;

  // Looks the account up at each call, so accounts registered after the start are found as well.
  // An address not in the registry gives a default DebugKeys, not an error.
  n->impl.Callbacks().debug.getKeysCallback = [](const Address& a) {
    node::state::DebugKeys keys;
    if (auto acc = TcnGetAccount(a)) {
      keys.msk = (*acc)->Msk.ToBytes();
      keys.mpk = (*acc)->Mpk.ToBytes();
      keys.nsk = (*acc)->Sk.ToBytes();
      keys.npk = (*acc)->Pk.ToBytes();
    }
    return keys;
  };
  n->AddRecvCallback([](node::Node*, const Address&, const Address&, types::TxHeight) { return true; });
  // The log line shows just the first four bytes of the address, and round 0 when the node pointer
  // is null.
  n->SetKeyChangeCallback([](node::Node* nd, const Address& a, const types::FlexPublicKey&, types::TxHeight newKey) {
    clog::Printf(clog::CL_Main, clog::L_NORMAL_INFO, true,
                 "already key change event received at node %x on round %d new key=%d\n",
                 types::ByteView(a.data(), 4), nd ? nd->GetRound() : 0, newKey);
  });
  n->SetAccountOpenCallback([](node::Node* nd, const Address& a, types::TxHeight height) {
    clog::Printf(clog::CL_Main, clog::L_NORMAL_INFO, false, "[%x] account open : height = %d, round = %d\n",
                 types::ByteView(a.data(), 4), height, nd ? nd->GetRound() : 0);
  });
  n->SetRecvTokenCallback([](node::Node*, const Address&, const Address&, types::TxHeight) { return false; });
  return {};
}

std::pair<std::unique_ptr<node::Node>, Error> CreateNodeFromConfig(
    int64_t tag, bool isGenesis, util::storage::StorageFactory makeStore, const NetworkMaker& makeNet,
    const std::function<void(node::Node&)>& prepare) {
  auto n = std::make_unique<node::Node>();
  n->SetVerboseLevel(1);
  n->EnableTxSend(true);
  n->Tag = tag;
  // Has to come before StartNode, which reads the configuration from the location set by then.
  if (prepare) prepare(*n);
  auto keys = network::netsub::nodeid::NewNodeID();
  if (!keys.ok()) return {std::move(n), keys.error()};
  const auto& k = keys.value();
  // Id and keys are passed as hex text, two characters per byte. With ENABLE_STORAGE off, an empty
  // factory replaces makeStore.
  Error err = StartNode(n.get(), tcHex(types::ByteView(k.id.data(), k.id.size())), tcHex(k.pk), tcHex(k.sk),
                        isGenesis, ENABLE_STORAGE.load() ? std::move(makeStore) : util::storage::StorageFactory{},
                        makeNet);
  return {std::move(n), err};
}

util::storage::StorageFactory MakeLevelDBStorage() { return util::storage::leveldbstorage::Factory(); }

std::string PeersLine(node::Node* n) {
  if (!n) return {};
  const network::NodeID& self = n->GetNodeID();
  std::string line = util::strfmt::Sprintf("PEERS : round(%d) : ", n->GetRound());
  // Stays -1 in the line when the network has no prober, which tells that case from shard 0.
  int proberShard = -1;
  if (network::IProber* p = n->net.GetProber()) proberShard = static_cast<int>(p->Self().SID);
  line = util::strfmt::Sprintf("%snode %.2x(%d|%d) : ", line, types::ByteView(self.data(), self.size()),
                               n->GetLocalShard(), proberShard);
  for (const network::PeerRef& peer : n->net.GetPeers(false)) {
    if (!peer) continue;
    line = util::strfmt::Sprintf("%s%.2x%s ", line, types::ByteView(peer->id.data(), peer->id.size()), "");
  }
  line += ": ";
  return line;
}

bool PrintPeers(node::Node* n) {
  clog::Printf(clog::CL_Main, 2, false, "%s\n", PeersLine(n));
  return true;
}

Result<std::string> MoveDataFilesAside(std::chrono::system_clock::time_point now) {
  const std::string folder = tcResolve(node::state::NodeFlags().dbLocation->Get());
  if (folder.empty()) return Error::Text("no database folder");
  // Trailing slashes are cut because "/data/db/" with the suffix added would name a place inside
  // the folder being moved. A lone "/" is kept.
  std::string from = folder;
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  std::error_code ec;
  // symlink_status does not follow a link, so a link with a missing target still counts as
  // present, and rename moves the link itself.
  if (!tcfs::exists(tcfs::symlink_status(from, ec))) return std::string();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  // The stamp is exact to the second, so two moves within one second want the same name and the
  // second one gets "-2".
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = from + ".old-" + stamp;
  for (int i = 1; i <= 1000; ++i) {
    const std::string to = i == 1 ? base : util::strfmt::Sprintf("%s-%d", base, i);
    // Needed because rename can silently replace an empty folder that already has the target name.
    if (tcfs::exists(tcfs::symlink_status(to, ec))) continue;
    // The target has the same parent folder, so this is a rename in place and no data is copied.
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Error::Text(util::strfmt::Sprintf("cannot move %s to %s: %s", from, to, std::strerror(errno)));
    return to;
  }
  return Error::Text(util::strfmt::Sprintf("cannot move %s aside: every name %s-N is taken", from, base));
}

namespace {

// The network id a configuration read holds: an integer from 0 up.
Result<int64_t> tcNetworkIdOf(const node::state::NodeConfig& cfg) {
  // Tested apart from the value so that an absent id and a malformed one give different messages.
  // Both begin with "it" or "its" because ReadSavedNetworkId puts the file's name in front.
  if (!cfg.IsSet(node::state::CFG_NETWORK_ID)) return Error::Text("it holds no NetworkID");
  const std::optional<int64_t> id = cfg.GetInt(node::state::CFG_NETWORK_ID);
  if (!id || *id < 0) return Error::Text("its NetworkID is not an integer from 0 to 2^63-1");
  return *id;
}

}  // namespace

Result<int64_t> NetworkIdOfConfigText(const std::string& text) {
  node::state::NodeConfig cfg;
  if (Error err = cfg.ReadText(text)) return err;
  return tcNetworkIdOf(cfg);
}

Result<std::optional<int64_t>> ReadSavedNetworkId() {
  node::state::NodeConfig cfg;
  const std::string db = tcResolve(node::state::NodeFlags().dbLocation->Get());
  // The folder looked at for saved node data, named in full in the errors.
  cfg.SetOwnLocation({db, node::state::NodeFlags().multi->Get()});
  // The candidates in order: the database folder, with `multi` a saved node folder found under it,
  // and last the working directory.
  std::vector<std::string> folders = {db};
  if (node::state::NodeFlags().multi->Get()) {
    std::error_code ec;
    // The search for a saved node folder is made only when the database folder has no
    // configuration file of its own.
    if (!tcfs::exists(db + "/" + node::state::CONFIG_FILE_NAME, ec)) {
      if (std::string saved = node::state::FindSavedNodeFolder(db); !saved.empty()) folders.push_back(saved);
    }
  }
  folders.push_back(util::osfile::GetWd());
  if (cfg.ReadFrom(folders)) {
    // A file that exists but could not be read is an error; treating it as missing would let the
    // node start as a new one.
    if (cfg.ReadState() != node::state::ConfigReadState::Missing) return cfg.ParseError();
    // No file: a new node, unless the folder holds a node's saved data.
    if (Error err = node::state::CheckConfigForStart(cfg)) return err;
    // Success without a value: no id is saved yet, which the caller can tell from both an error
    // and an id of 0.
    return std::optional<int64_t>();
  }
  // Checked before the identity, so a file with both faults is reported for its NetworkID.
  Result<int64_t> id = tcNetworkIdOf(cfg);
  if (!id.ok()) return Error::Text(util::strfmt::Sprintf("config file %s: %s", cfg.FilePath(), id.error().text()));
  // A part of an identity, or one that does not fit together, would start
  // the node under an identity that is not its own.
  if (Error err = node::state::CheckConfigForStart(cfg)) return err;
  return std::optional<int64_t>(*id);
}

}  // namespace qc::test::test_common

// Test support of the genesis set-up and the debug inspectors: nodes started
// on one in-memory bus over LevelDB in a temporary database folder, and the
// keys of a new user account (master key, node key, validation key, the
// master key's signature over the node key).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ledger/ledger.h"
#include "network/membus.h"
#include "network/netsub/nodeid/nodeid.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "types/keys/validationkey.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::gentest {

// A temporary database folder set as the nodes' folder (with the "multi"
// layout, one sub-folder per node id, when several nodes share it).
struct Folder {
  util::testsupport::TempFolder tmp{"nodegenesis"};
  std::string path = tmp.str();
  std::string before;
  bool multiBefore = false;
  explicit Folder(bool multi = false) {
    before = state::NodeFlags().dbLocation->Get();
    multiBefore = state::NodeFlags().multi->Get();
    state::NodeFlags().dbLocation->Store(path);
    state::NodeFlags().multi->Store(multi);
  }
  ~Folder() {
    state::NodeFlags().dbLocation->Store(before);
    state::NodeFlags().multi->Store(multiBefore);
  }
};

struct AccountKeys {
  types::FlexKeyPair master = *types::GenerateMasterKey(nullptr);
  types::FlexKeyPair node = *types::GenerateKey(nullptr);
  types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
  Address addr = types::NewAddress(&master.pk);
  types::FlexSignature keySign = *master.sk.Sign(node.pk.ToBytes());
  // The four keys as the test runner's account store gives them.
  state::DebugKeys Debug() const { return {master.sk.ToBytes(), master.pk.ToBytes(), node.sk.ToBytes(), node.pk.ToBytes()}; }
};

// `addr` with its creation hour set to `hour` (a receiver the ledger takes
// is made near the hour of the round on the network's clock).
inline Address WithHour(Address addr, types::AgeTimeUnitNum hour) {
  const std::array<uint8_t, 3> b = types::AsBytes(hour);
  for (size_t i = 0; i < 3; ++i) addr[types::addressATUOffset + i] = static_cast<uint8_t>(addr[i] + b[i]);
  return addr;
}

// A node identity of the peer network as "config.json" holds it (hex
// texts): its keys are one pair and its id is its public key's, as a saved
// identity must be; the id begins with the byte `first`. The same for the
// same byte on every call (the seeds are tried in order).
struct NodeIdentity {
  std::string id, pk, sk;
};
inline NodeIdentity NodeIdentityStartingWith(uint8_t first) {
  namespace nid = network::netsub::nodeid;
  auto hexOf = [](types::ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  for (uint32_t i = 0; i < (1u << 20); ++i) {
    const types::Bytes seed = {first, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                               static_cast<uint8_t>(i)};
    auto [pk, sk] = nid::MakeNodeKeyPair(seed);
    const nid::NodeID id = nid::MakeNodeId(pk);
    if (id[0] == first) return {id.ToHex(), hexOf(pk), hexOf(sk)};
  }
  ADD_FAILURE() << "no node identity found that begins with " << int{first};
  return {};
}
// Sets the identity as the configuration's defaults.
inline void SetIdentityDefaults(state::NodeConfig& cfg, const NodeIdentity& k) {
  cfg.SetDefault(state::CFG_NODE_ID, k.id);
  cfg.SetDefault(state::CFG_NET_PUBLIC_KEY, k.pk);
  cfg.SetDefault(state::CFG_NET_PRIVATE_KEY, k.sk);
}

// A node on the bus with a node id beginning with idByte, as genesis or not, its
// tables made by `stores`, and the error of its start.
inline std::pair<std::unique_ptr<Node>, Error> StartNodeOn(
    network::MemBus& bus, int64_t tag, uint8_t idByte, bool genesis,
    const util::storage::StorageFactory& stores = util::storage::leveldbstorage::Factory()) {
  auto n = std::make_unique<Node>();
  n->Tag = tag;
  SetIdentityDefaults(n->config, NodeIdentityStartingWith(idByte));
  Error err = n->StartNode(bus.NewEndpoint(), stores, true, genesis);
  return {std::move(n), err};
}

// A node started on the bus with a node id beginning with idByte, as genesis or not.
inline std::unique_ptr<Node> StartedNode(network::MemBus& bus, int64_t tag, uint8_t idByte, bool genesis) {
  auto [n, err] = StartNodeOn(bus, tag, idByte, genesis);
  EXPECT_FALSE(err) << err.text();
  return std::move(n);
}

// A genesis node of a one-shard network whose host holds the genesis
// balance: host set, genesis account created at round 0.
struct GenesisNode {
  Folder dir;
  network::MemBus bus{230'000'000'000'000'000};
  AccountKeys keys;
  std::unique_ptr<Node> node;
  types::FlexSignature sig;
  Error err;
  explicit GenesisNode(const types::Currency& balance,
                       const util::storage::StorageFactory& stores = util::storage::leveldbstorage::Factory()) {
    auto [started, startErr] = StartNodeOn(bus, 1, 0x7a, true, stores);
    EXPECT_FALSE(startErr) << startErr.text();
    node = std::move(started);
    node->TestSetLocalShard(true);
    node->TestSetupShard(1, 0);
    EXPECT_FALSE(node->SetHostAccount(keys.addr, keys.vk.sk, keys.vk.pk));
    sig = node->TestCreateGenesisAccount(keys.addr, keys.node.sk, keys.node.pk, keys.keySign, keys.master.pk,
                                         keys.vk.pk, balance, &err);
  }
  ~GenesisNode() {
    if (node) (void)node->EndNode();
  }
};

// Runs the genesis node second by second on the bus for at most `secs`
// seconds of its clock, until `done`; whether it was reached.
inline bool RunGenesisUntil(GenesisNode& g, int secs, const std::function<bool()>& done) {
  for (int t = 0; t < secs && !done(); ++t) {
    g.bus.Advance(1'000'000'000);
    g.bus.Pump();
    (void)g.node->ProcessNode();
    g.bus.Pump();
  }
  return done();
}

}  // namespace qc::node::gentest

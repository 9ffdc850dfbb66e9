// Test support of the directory queries: a node whose ledger is a real
// directory beside a table of accounts, a world view shared by the nodes,
// and a cluster of such nodes on the in-memory bus.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/directory/directory_test.h"
#include "network/protocol/protocol_test.h"
#include "node/localproc/dir/localdirquery.h"

namespace qc::node::localproc::dir::dqtesting {

using ledger::directory::AccountDirKeyInfo;

// Validated round states of each shard as every node's world view has them.
struct DqWorld {
  ShardNum total = 2;
  std::map<ShardNum, std::vector<DirRoundState>> vrs;  // ascending by round
  std::map<ShardNum, RoundNum> base;
};

// A ledger of accounts beside a real directory with its trie.
class DqLedger final : public IDirLedger, public std::enable_shared_from_this<DqLedger> {
 public:
  struct Acc {
    RoundNum from = 0;
    ledger::account::OnOffState state = ledger::account::AF_on;
    std::optional<AccountDirKeyInfo> key;
  };

  explicit DqLedger(ShardNum s) : shard(s) { env.shard = s; }

  ShardNum GetShard() override { return shard; }
  std::optional<ledger::account::OnOffState> AliveStateAt(const Address& a, RoundNum r) override {
    auto it = accounts.find(a);
    if (it == accounts.end() || r <= it->second.from) return std::nullopt;
    return it->second.state;
  }
  std::optional<RoundNum> HasAccountAtRound(const Address& a, RoundNum r) override {
    auto it = accounts.find(a);
    if (it == accounts.end() || r < it->second.from) return std::nullopt;
    return it->second.from;
  }
  bool HasAccount(const Address& a) override { return accounts.count(a) > 0; }
  Result<AccountDirKeyInfo> GetAccountKeyInfo(const Address& a, RoundNum r) override {
    auto it = accounts.find(a);
    if (it == accounts.end() || r < it->second.from) return Error::Text("invalid account");
    AccountDirKeyInfo k = it->second.key.value_or(AccountDirKeyInfo{});
    k.Round = r;
    return k;
  }
  std::optional<Address> LookupAddress(const types::KeyAddress& k) override {
    for (const auto& [a, acc] : accounts)
      if (a.GetKeyAddress() == k) return a;
    return std::nullopt;
  }
  RoundNum GetLatestValidatedRound() override { return latestValidated; }
  std::optional<DirRoundState> NextValidatedRoundStateAfter(RoundNum r) override {
    for (const DirRoundState& v : validated)
      if (v.round > r) return v;
    return std::nullopt;
  }
  ledger::directory::DirectoryInfo& GetDirectory() override { return env.di; }
  std::weak_ptr<const void> Owner() const override { return shared_from_this(); }

  // A directory entry: keys from keyRound, working shard ws from shardRound.
  void AddEntry(const Address& a, RoundNum keyRound, ShardNum ws, RoundNum shardRound, uint8_t pk = 7,
                uint8_t vpk = 9) {
    auto [ch, err] = env.di.UpdateAccountDirKeyInfo(a, ledger::testing::KeyInfo(keyRound, pk, vpk), true, true);
    EXPECT_TRUE(ch);
    EXPECT_FALSE(err) << err.text();
    auto [ch2, err2] = env.di.UpdateAccountShard(a, shardRound, ws, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
    EXPECT_TRUE(ch2);
    EXPECT_FALSE(err2) << err2.text();
  }
  // A validated round state of this ledger with the directory's hash at the
  // round (or a wrong one), also published in the world view.
  void Validate(RoundNum round, DqWorld* world, bool wrongHash = false) {
    DirRoundState v{round, env.di.CalculateDirectoryHash(round)};
    if (wrongHash) v.dirHash[0] ^= 0x5A;
    validated.push_back(v);
    latestValidated = round;
    if (world) {
      auto& list = world->vrs[shard];
      if (list.empty() || list.back().round < round) list.push_back(v);
    }
  }

  ShardNum shard;
  std::map<Address, Acc> accounts;
  RoundNum latestValidated = 0;
  std::vector<DirRoundState> validated;
  ledger::testing::DirEnv env;
};

// One node as the directory queries see it.
class DqNode final : public IDirQueryNode {
 public:
  DqNode(network::NetFacade* f, ShardNum shard, DqWorld* world)
      : f(f), world(world), ledger(std::make_shared<DqLedger>(shard)) {}

  DirLedgerPtr GetLocalDirLedger() override { return ledger; }
  ShardNum GetLocalShard() override { return f->GetLocalShard(); }
  RoundNum GetRound() override { return round; }
  network::NetFacade* GetNetFacade() override { return f; }
  std::optional<Address> GetHost() override { return host; }
  types::VPublicKey GetHostValidatePublicKey() override { return hostKey; }
  bool IsAccountsBlocked() override { return accountsBlocked; }
  bool IsDirectoryBlocked() override { return directoryBlocked; }
  bool IsHeldAccount(const Address& a) override { return held.count(a) > 0; }
  ShardNum GetTotalShardCount() override { return world->total; }
  bool HasShardInfo(ShardNum s) override { return s >= 0 && s < world->total; }
  RoundNum GetShardBaseRound(ShardNum s) override {
    auto it = world->base.find(s);
    return it == world->base.end() ? 0 : it->second;
  }
  std::optional<DirRoundState> LatestValidatedRoundState(ShardNum s) override {
    auto it = world->vrs.find(s);
    if (it == world->vrs.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  std::optional<DirRoundState> SearchValidatedRoundState(ShardNum s, RoundNum r) override {
    auto it = world->vrs.find(s);
    if (it == world->vrs.end()) return std::nullopt;
    std::optional<DirRoundState> out;
    for (const DirRoundState& v : it->second)
      if (v.round <= r) out = v;
    return out;
  }
  Error SkipReply(const ReplyKey& key, Error err) override {
    skipped.push_back(err ? err.text() : std::string());
    return f->SkipReply(key, err);
  }
  void Print(util::clog::Bits, unsigned, const std::string& line) override { printed.push_back(line); }

  network::NetFacade* f;
  DqWorld* world;
  std::shared_ptr<DqLedger> ledger;
  RoundNum round = 30;
  std::optional<Address> host;
  types::VPublicKey hostKey{};
  bool accountsBlocked = false;
  bool directoryBlocked = false;
  std::set<Address> held;
  std::vector<std::string> skipped;
  std::vector<std::string> printed;
};

// The account-addressed messaging of a node over its directory queries.
struct DqM2A final : network::protocol::INodeM2A {
  DqNode* n = nullptr;
  DirQueries* q = nullptr;
  ShardNum GetLocalShard() override { return n->GetLocalShard(); }
  network::NetFacade* GetNetFacade() override { return n->f; }
  RoundNum GetRound() override { return n->round; }
  Error RequestAccountWorkingShard(const Address& a, RoundNum r, bool inc, network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override {
    return q->RequestAccountWorkingShard(a, r, inc, std::move(onReturn), std::move(onExpire));
  }
};

// An address of the given home shard among two (the low bit of byte 0).
inline Address DqAddr(uint8_t n, ShardNum home, uint8_t cls = types::AccountClass_User) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n * 13 + i);
  a[0] = static_cast<uint8_t>((n << 1) | (home & 1));
  a[23] = cls;
  return a;
}

// Five nodes on the bus: 0, 1 and 2 in shard 0, 3 and 4 in shard 1.
struct DqCluster {
  network::protocol::testing::PtCluster c;
  DqWorld world;
  std::vector<std::unique_ptr<DqNode>> nodes;
  std::vector<std::unique_ptr<DirQueries>> queries;
  std::vector<std::unique_ptr<DqM2A>> m2a;

  DqCluster() {
    const ShardNum shards[] = {0, 0, 0, 1, 1};
    for (ShardNum s : shards) {
      c.Add(s, 2);
      const size_t i = nodes.size();
      nodes.push_back(std::make_unique<DqNode>(&c.F(i), s, &world));
      queries.push_back(std::make_unique<DirQueries>(nodes.back().get()));
      queries.back()->RegisterHandlers(&c.F(i));
      auto m = std::make_unique<DqM2A>();
      m->n = nodes.back().get();
      m->q = queries.back().get();
      m2a.push_back(std::move(m));
    }
    c.Settle();
  }
  DqNode& N(size_t i) { return *nodes[i]; }
  DirQueries& Q(size_t i) { return *queries[i]; }
  // Every node of the shard gets the same directory entry.
  void AddEntryInShard(ShardNum s, const Address& a, RoundNum keyRound, ShardNum ws, RoundNum shardRound) {
    for (auto& n : nodes)
      if (n->ledger->shard == s) n->ledger->AddEntry(a, keyRound, ws, shardRound);
  }
  void ValidateShard(ShardNum s, RoundNum round, bool wrongHash = false) {
    for (auto& n : nodes)
      if (n->ledger->shard == s) n->ledger->Validate(round, &world, wrongHash);
  }
  // Lets the bus deliver and the facades process, with the clock going on.
  void Run(int64_t ns = 2 * network::protocol::testing::kSec) { c.Run(ns, 100 * network::protocol::testing::kMs); }
};

}  // namespace qc::node::localproc::dir::dqtesting

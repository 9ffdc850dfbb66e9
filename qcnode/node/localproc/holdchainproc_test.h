// Test support of the held-account work: account chains, a network over the
// in-memory bus that makes fast tracks between two endpoints, and an
// in-process shard whose nodes know each other's validation keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/directory.h"
#include "ledger/holdtxchain.h"
#include "network/membus.h"
#include "node/localproc/holdchainproc.h"
#include "node/localproc/testshard_test.h"
#include "types/switches.h"
#include "types/txbody.h"

namespace qc::node::localproc::hctest {

inline Address HcAddr(uint8_t first, uint8_t fill = 0x33) {
  Address a{};
  a.fill(fill);
  a[0] = first;
  return a;
}

// A chain of n transfers, each linked to the one below.
inline std::vector<types::TxPtr> HcChain(int n, int64_t seed = 1) {
  std::vector<types::TxPtr> out;
  types::Digest prev{};
  for (int i = 0; i < n; ++i) {
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Type = types::TX_TRANSFER_COIN;
    tx->Height = i;
    tx->PrevLink = prev;
    tx->Round = 7 + static_cast<uint32_t>(i);
    tx->TimeStamp = 3;
    tx->Target = HcAddr(200);
    tx->Amount = types::CurrencyFromI64(seed * 100 + i);
    tx->Balance = types::CurrencyFromI64(1000000 - i);
    Result<types::Digest> h = types::CalculateLinkHash(tx.get());
    EXPECT_TRUE(h.ok());
    prev = h.ok() ? *h : types::Digest{};
    out.push_back(tx);
  }
  return out;
}

inline std::vector<types::TxPtr> HcSlice(const std::vector<types::TxPtr>& c, int from, int to) {
  return std::vector<types::TxPtr>(c.begin() + from, c.begin() + to + 1);
}

// Sets a feature switch for the scope of a test.
struct HcSwitch {
  bool& sw;
  bool old;
  HcSwitch(bool& s, bool v) : sw(s), old(s) { sw = v; }
  ~HcSwitch() { sw = old; }
};

// The endpoints of a shard whose network makes fast tracks.
struct HcFtRegistry {
  network::MemBus* bus = nullptr;
  std::vector<network::MemBus::Endpoint*> eps;
  uint64_t serial = 0;
  int transits = 0;
  int binds = 0;
};

// One endpoint with fast tracks: the request data names the requester; a
// transit is a ticket the bus binds to both ends.
class HcFtNet final : public network::INetwork {
 public:
  HcFtNet(std::shared_ptr<HcFtRegistry> reg, network::MemBus::Endpoint* ep, size_t idx)
      : reg_(std::move(reg)), ep_(ep), idx_(idx) {
    if (reg_->eps.size() <= idx) reg_->eps.resize(idx + 1);
    reg_->eps[idx] = ep;
  }
  Error InitNetwork(network::IFacadeNetworkReceiver* r) override { return ep_->InitNetwork(r); }
  network::LocalTime GetLocalTime() override { return ep_->GetLocalTime(); }
  uint32_t GetNetworkID() override { return ep_->GetNetworkID(); }
  network::IProber* GetProber() override { return nullptr; }
  Error EnterShard(ShardNum s, ShardNum m) override { return ep_->EnterShard(s, m); }
  Error Connect(ShardNum s, const network::NodeID& id, const types::Bytes& pk, const types::Bytes& sk,
                int16_t t) override {
    return ep_->Connect(s, id, pk, sk, t);
  }
  Error SendToPeer(const network::NodeID& t, bool imm, const std::vector<network::DataSlice>& m) override {
    return ep_->SendToPeer(t, imm, m);
  }
  Error CloseNetwork() override { return ep_->CloseNetwork(); }
  network::INetDebug* GetIDebug() override { return ep_->GetIDebug(); }
  int16_t GetTnsBaseClass() override { return ep_->GetTnsBaseClass(); }
  Result<network::RequestData> MakeRequestDataAtDeparture() override {
    return network::RequestData{0x52, static_cast<uint8_t>(idx_)};
  }
  std::tuple<network::TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData& req,
                                                                     network::FnAsyncOnTransitReady cb) override {
    if (req.size() != 2 || req[0] != 0x52 || req[1] >= reg_->eps.size())
      return {network::TicketID{}, false, Error::Text("bad request data")};
    if (req[1] == idx_) return {network::TicketID{}, true, Error{}};
    network::TicketID t{};
    t[0] = 1;
    const uint64_t s = ++reg_->serial;
    for (int i = 0; i < 8; ++i) t[1 + i] = static_cast<uint8_t>(s >> (8 * i));
    t[31] = static_cast<uint8_t>(idx_);
    ++reg_->transits;
    reg_->bus->BindTicket(t, {reg_->eps[idx_], reg_->eps[req[1]]});
    cb(false, t, network::EndpointData{0xEE, static_cast<uint8_t>(idx_)}, Error{});
    return {t, false, Error{}};
  }
  Error BindTransitAtDeparture(const network::TicketID&, const network::EndpointData&) override {
    ++reg_->binds;
    return {};
  }
  Error SendByTicket(const network::TicketID& t, const network::DataSlice& m) override {
    return ep_->SendByTicket(t, m);
  }

 private:
  std::shared_ptr<HcFtRegistry> reg_;
  network::MemBus::Endpoint* ep_;
  size_t idx_;
};

inline lctest::TestShard::NetWrapper HcFtWrapper(const std::shared_ptr<HcFtRegistry>& reg) {
  return [reg](network::MemBus::Endpoint* ep, size_t i) -> std::unique_ptr<network::INetwork> {
    return std::make_unique<HcFtNet>(reg, ep, i);
  };
}

// An in-process shard at round 10 whose directories know every member's
// validation key, working in shard 0 from round 1; each held-account chain
// has its node's host.
struct HcShard {
  explicit HcShard(int n, bool fastTracks = false)
      : reg(std::make_shared<HcFtRegistry>()),
        shard(n, true, false, fastTracks ? HcFtWrapper(reg) : lctest::TestShard::NetWrapper{}) {
    reg->bus = &shard.bus;
    for (size_t i = 0; i < shard.Size(); ++i) {
      lctest::FakeNodeL& node = shard.Node(i);
      node.round = 10;
      shard.At(i).world.SetRound(10);
      const types::VKeyPair& k = shard.committee.keys[i];
      EXPECT_FALSE(shard.At(i).hold.SetHostAccount(shard.committee.addrs[i], k.sk, k.pk));
      ledger::DirectoryInfo& dir = node.local->GetDirectory();
      for (size_t j = 0; j < shard.Size(); ++j) {
        ledger::AccountDirKeyInfo key;
        key.Round = 1;
        types::FlexPublicKey pk;
        pk.alg = types::KeyAlgorithm_Ed25519;
        pk.v = types::Bytes(32, static_cast<uint8_t>(j + 1));
        key.Pkey = pk;
        key.Vpkey = shard.committee.keys[j].pk;
        key.Repr = shard.committee.addrs[j];
        auto [ch, err] = dir.UpdateAccountDirKeyInfo(shard.committee.addrs[j], key, true, true);
        EXPECT_TRUE(ch) << err.text();
        auto [ch2, err2] = dir.UpdateAccountShard(shard.committee.addrs[j], 1, 0, ledger::UPDATESHARDREASON_IMMIGRATION);
        EXPECT_TRUE(ch2) << err2.text();
      }
    }
  }
  // Gives node i the account with the given part of its chain.
  void Hold(size_t i, const Address& a, const std::vector<types::TxPtr>& txs) {
    ledger::HoldTxChain& h = shard.At(i).hold;
    if (!h.HasAccount(a).first) {
      ASSERT_FALSE(h.AddAccount(a, 1));
    }
    if (!txs.empty()) {
      ASSERT_FALSE(h.RestoreAccountTxList(a, txs));
    }
    shard.Node(i).holdList.push_back(a);
  }
  util::chunklist::HeightChunks Heights(size_t i, const Address& a) {
    Result<util::chunklist::HeightChunks> c = shard.At(i).hold.GetAccountHeightsToDownload(a, {});
    return c.ok() ? *c : util::chunklist::HeightChunks{};
  }
  const Address& Host(size_t i) const { return shard.committee.addrs[i]; }

  std::shared_ptr<HcFtRegistry> reg;
  lctest::TestShard shard;
};

inline std::string HcChunksText(const util::chunklist::HeightChunks& c) {
  std::string s;
  for (const auto& ch : c.Chunks()) s += "[" + std::to_string(ch.Bottom) + "," + std::to_string(ch.Top) + "]";
  return s;
}

}  // namespace qc::node::localproc::hctest

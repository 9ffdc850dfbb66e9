// Test support of the held-account work: account chains, a network over the
// in-memory bus that makes fast tracks between two endpoints, and an
// in-process shard whose nodes know each other's validation keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/directory/directory.h"
#include "ledger/holdchain/holdtxchain.h"
#include "network/membus.h"
#include "node/localproc/holdchain/holdchainproc.h"
#include "node/localproc/testshard_test.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"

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

// An in-process shard at round 10 whose directories know every member's
// validation key, working in shard 0 from round 1; each held-account chain
// has its node's host.
struct HcShard {
  explicit HcShard(int n, bool fastTracks = false)
      : shard(n, true, fastTracks) {
    for (size_t i = 0; i < shard.Size(); ++i) {
      lctest::FakeNodeL& node = shard.Node(i);
      node.round = 10;
      shard.At(i).world.SetRound(10);
      const types::VKeyPair& k = shard.committee.keys[i];
      EXPECT_FALSE(shard.At(i).hold.SetHostAccount(shard.committee.addrs[i], k.sk, k.pk));
      ledger::directory::DirectoryInfo& dir = node.local->GetDirectory();
      for (size_t j = 0; j < shard.Size(); ++j) {
        ledger::directory::AccountDirKeyInfo key;
        key.Round = 1;
        types::FlexPublicKey pk;
        pk.alg = types::KeyAlgorithm_Ed25519;
        pk.v = types::Bytes(32, static_cast<uint8_t>(j + 1));
        key.Pkey = pk;
        key.Vpkey = shard.committee.keys[j].pk;
        key.Repr = shard.committee.addrs[j];
        auto [ch, err] = dir.UpdateAccountDirKeyInfo(shard.committee.addrs[j], key, true, true);
        EXPECT_TRUE(ch) << err.text();
        auto [ch2, err2] =
            dir.UpdateAccountShard(shard.committee.addrs[j], 1, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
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

  lctest::TestShard shard;
};

inline std::string HcChunksText(const util::chunklist::HeightChunks& c) {
  std::string s;
  for (const auto& ch : c.Chunks()) s += "[" + std::to_string(ch.Bottom) + "," + std::to_string(ch.Top) + "]";
  return s;
}

}  // namespace qc::node::localproc::hctest

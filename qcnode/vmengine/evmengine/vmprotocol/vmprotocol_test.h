// Helpers of the VM message layer tests: a scripted engine side of the
// facade (carrier, host, keys, runner registry) and facades on the bus.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "network/facade_test.h"
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

namespace qc::vmengine::evmengine::vmprotocol {

// Reaches the channel membership a join would set.
struct ChContextTestPeer {
  static void SetTicket(ChContext& c, const TicketID& t, RoundNum r) {
    c.vmChannel = t;
    c.vmChannelRound = r;
  }
};

inline Address TestVmeAddress(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(n * 13 + i);
  a[23] = 0x01;
  return a;
}

inline types::VKeyPair TestVKeyPair() {
  auto kp = types::GenerateValidationKey(nullptr);
  EXPECT_TRUE(kp.ok());
  return kp.ok() ? *kp : types::VKeyPair{};
}

// The engine side as a script: packets handed to the carrier are kept,
// runners are a set (of every round unless a window is given), keys a map.
struct ScriptedNodeChannel final : INodeChannel {
  std::vector<Bytes> carried;
  std::optional<Address> host;
  types::VKeyPair keys;
  RoundNum round = 10;
  // runner -> first round it is a runner in (0: every round)
  std::map<Address, RoundNum> runners;
  std::map<Address, VPublicKey> known;
  network::protocol::JoinChannelContext* join = nullptr;
  Error carryErr;

  Error CarryVmBroadcast(const Bytes& data) override {
    carried.push_back(data);
    return carryErr;
  }
  std::optional<Address> GetHost() override { return host; }
  VPublicKey GetHostValidatePublicKey() override { return keys.pk; }
  types::VSecretKey GetHostValidateSecretKey() override { return keys.sk; }
  network::protocol::JoinChannelContext* GetJoinChannelContext() override { return join; }
  RoundNum GetRound() override { return round; }
  bool IsVMEngineRunnerNode(const Address& addr, RoundNum r, const Address&) override {
    auto it = runners.find(addr);
    return it != runners.end() && r >= it->second;
  }
  Error ReqAccountValidateKey(const Address& addr, RoundNum, FnKey fn) override {
    auto it = known.find(addr);
    fn(it == known.end() ? nullptr : &it->second);
    return {};
  }
};

}  // namespace qc::vmengine::evmengine::vmprotocol

// The node side of an engine under a benchmark: a host with validation keys
// that runs the engine alone; every other call succeeds without effect.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "vmengine/vmengine.h"

namespace qc::vmengine::evmengine::engine {

struct BenchNodeVm final : INodeVm {
  types::Address host{};
  types::VKeyPair keys;
  Error CarryVmBroadcast(const types::Address&, const types::Bytes&) override { return {}; }
  std::optional<types::Address> GetHost() override { return host; }
  types::VPublicKey GetHostValidatePublicKey() override { return keys.pk; }
  types::VSecretKey GetHostValidateSecretKey() override { return keys.sk; }
  types::RoundNum GetRound() override { return 1; }
  types::RoundNum GetLatestValidatedRound() override { return 1; }
  TimePoint GetUTCFromRound(types::RoundNum) override { return 0; }
  bool IsValidVmRunnerHost(const types::Address& a, types::RoundNum) override { return a == host; }
  std::pair<int, Error> Print(util::clog::Bits, unsigned, std::string_view, util::clog::Args) override {
    return {0, Error{}};
  }
  void PutBlock(const types::Address&, const types::VmEngineBlock&, VtxRecList, const types::Address&,
                const types::VSign&) override {}
  void PutPreviewResults(const types::Address&, VmPreviewList) override {}
  Error ReqAccountValidateKey(const types::Address&, types::RoundNum, FnValidateKey cb) override {
    return cb(&keys.pk);
  }
};

}  // namespace qc::vmengine::evmengine::engine

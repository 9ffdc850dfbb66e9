// Test helpers of the connected phase: a fresh working folder with every
// node built with the phase's parts, and the boot list file in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet::testing {

// Nodes started in the test get the relay and the connected phase.
struct NodePartsWd : peerxnet::util::testing::TempWd {
  void SetUp() override {
    TempWd::SetUp();
    phase::UseNodeParts();
  }
  void TearDown() override {
    SetNodePartsInstaller(nullptr);
    TempWd::TearDown();
  }
  // The boot list of the nodes: the one entry.
  void WriteBootList(const std::string& entry) { std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << entry << "\"]"; }
};

}  // namespace qc::network::peerxnet::pxnet::testing

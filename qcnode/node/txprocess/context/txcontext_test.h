// Test support of the transaction proposal context: a real ledger with the
// held user account U (the node's host, owner key `owner`, validation key
// `vk`) and a second account R, a scripted node around it and the context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ledger/txcreate_test.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/nodeview/inodet_test.h"
#include "util/clog/countedline.h"

namespace qc::node::txprocess::context::tptest {

// What one callback of a proposal operation was handed.
struct CbRecord {
  std::optional<types::Digest> hash;
  types::TxPtr tx;
  Error err;
};

struct ContextFixture : ledger::testing::CreateFixture {
  nodeview::tptest::FakeNodeT node;
  ProcessTxContext ctx;
  ledger::world::WorldGlobalInfo global;
  std::vector<CbRecord> calls;

  explicit ContextFixture(int64_t balanceU = 1000000000) : CreateFixture(balanceU) {
    // The refusal lines that earlier tests counted write again at once.
    util::clog::ResetCountedLines();
    node.ledger = std::shared_ptr<ledger::Ledger>(&l, [](ledger::Ledger*) {});
    node.world = &env.world;
    node.global = &global;
    node.host = U;
    node.hostKey = vk;
    node.held = {U};
    node.round = 30;
    ctx.Init(&node);
  }
  // A callback that records what it gets and returns `ret`.
  CreateTxCallback Record(Error ret = {}) {
    return [this, ret](const types::Digest* h, const types::TxPtr& tx, Error err) {
      calls.push_back({h ? std::optional<types::Digest>(*h) : std::nullopt, tx, err});
      return ret;
    };
  }
  types::FlexSignature SignHash(const types::Digest& h) const { return *owner.sk.Sign(h); }
  const CbRecord& Last() const { return calls.back(); }
};

}  // namespace qc::node::txprocess::context::tptest

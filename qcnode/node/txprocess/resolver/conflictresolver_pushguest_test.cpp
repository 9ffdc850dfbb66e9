// The requester proof of a become-guest transaction: every way it fails
// before any push.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "node/txprocess/guest/becomeguestmsg.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/resolver/txprocess_ledgershard_test.h"
#include "types/tx/txbody.h"

namespace qc::node::txprocess::resolver {
namespace {

// Builds one request and a transaction that matches it, then spoils a single part per case and
// expects the refusal that belongs to that part. The cases follow the order of the checks in
// DetachBecomeGuestTxRequesterProof, so each one must pass the checks before its own. A last call
// outside the table passes the wrong owner.
TEST(BecomeGuestRequesterProof, RefusedUnlessEveryPartHolds) {
  tptest::LedgerShard s{1};
  ledger::world::WorldInfo& wi = s.shard.At(0).world;
  const types::Address owner = ledger::testing::Addr(50);
  const types::Address target = ledger::testing::Addr(51);
  guest::MsgRequestCreateBecomeGuestForProof req;
  req.Addr = owner;
  req.Round = 24;
  req.Target = target;
  req.DirProofRound = 20;
  // Hash and bytes come from the same request, so an unchanged result passes the hash check. Its
  // round 25 is within three of the request's 24.
  auto make = [&](const guest::MsgRequestCreateBecomeGuestForProof& q) {
    auto tx = std::make_shared<types::TxBecomeGuest>();
    tx->Type = types::TX_BECOME_GUEST;
    tx->Round = 25;
    tx->TargetHost = target;
    types::Buffer d;
    EXPECT_FALSE(q.Marshal(d));
    tx->RequesterProof.assign(d.View().begin(), d.View().end());
    tx->RequesterProofHash = q.ProofHash();
    return tx;
  };
  struct Case {
    const char* name;
    std::function<void(types::TxBecomeGuest&)> change;
    std::string want;
  };
  // Round 28 is the first one past the limit of 24 + 3. The last case changes nothing: it gets as
  // far as the round state lookup and fails there.
  const Case cases[] = {
      {"no proof", [](types::TxBecomeGuest& t) { t.RequesterProof.clear(); }, "empty requester proof"},
      {"bytes that are no request", [](types::TxBecomeGuest& t) { t.RequesterProof.resize(5); }, "unmarshal"},
      {"a proof of another request", [](types::TxBecomeGuest& t) { t.RequesterProofHash[0] ^= 1; },
       "invalid requester proof"},
      {"more than three rounds after the request", [](types::TxBecomeGuest& t) { t.Round = 28; },
       "too old requester proof"},
      {"another target host", [](types::TxBecomeGuest& t) { t.TargetHost = ledger::testing::Addr(52); },
       "invalid target host"},
      {"no validated round state of the target's home shard", [](types::TxBecomeGuest&) {},
       "invalid target dir proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = make(req);
    c.change(*tx);
    tx->ClearHashCache();
    auto got = DetachBecomeGuestTxRequesterProof(wi, tx, owner);
    ASSERT_FALSE(got.ok());
    // Only part of the text is compared, because each message starts with a common prefix.
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
  // Another owner than the request's address.
  auto got = DetachBecomeGuestTxRequesterProof(wi, make(req), target);
  // Here the target host matches and the request's address does not, which ends in the same
  // message as the wrong target.
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("invalid target host"), std::string::npos);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

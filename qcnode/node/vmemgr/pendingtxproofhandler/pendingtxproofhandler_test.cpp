/*
 * Drives the handler with small fake entities and scripted verify callbacks, which record the
 * order in which entities are tried. The cases cover a shard without entries, one pass that mixes
 * verified, duplicate, outdated and invalid entities, and clearing by expiry. Order is checked
 * through short names built from address and height.
 */
#include "node/vmemgr/pendingtxproofhandler/pendingtxproofhandler.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::node::vmemgr::pendingtxproofhandler {
namespace {

struct ptpEntity {
  types::Address addr{};
  types::TxHeight height = 0;
  int tag = 0;
  const types::Address& GetAddr() const { return addr; }
  types::TxHeight GetTxHeight() const { return height; }
};
using ptpPtr = std::shared_ptr<ptpEntity>;

ptpPtr ptpMake(uint8_t a, types::TxHeight h, int tag = 0) {
  auto e = std::make_shared<ptpEntity>();
  e->addr.fill(a);
  e->height = h;
  e->tag = tag;
  return e;
}

// Address byte 1 with height 5 reads "A5". The tag is left out, so duplicates share one name.
std::string ptpName(const ptpPtr& e) { return std::string(1, static_cast<char>('A' + e->addr[0] - 1)) + std::to_string(e->height); }

TEST(PendingTxProofHandlerTest, EmptyShardCreatesNoList) {
  PendingTxProofHandler<ptpEntity> h;
  int calls = 0;
  // The verifier counts its calls, so a count of 0 proves it was never reached.
  h.Process(4, true, [&](types::ShardNum, const ptpPtr&) { return std::pair{++calls > 0, Error{}}; },
            [](const ptpPtr&) { return Error{}; });
  h.Clear(4, [](const ptpPtr&) { return true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h.Pending(4), nullptr);
}

TEST(PendingTxProofHandlerTest, TriedInOrderDuplicatesSkippedOutdatedKept) {
  PendingTxProofHandler<ptpEntity> h;
  h.Add(1, ptpMake(1, 5));
  h.Add(1, ptpMake(1, 3));
  h.Add(1, ptpMake(2, 1));
  h.Add(1, ptpMake(2, 1, 7));  // duplicate of (B, 1)
  h.Add(1, ptpMake(3, 9));     // answered "outdated rs"
  h.Add(1, ptpMake(3, 9, 8));  // its duplicate is tried: the first is not verified
  h.Add(1, ptpMake(4, 2));     // invalid: dropped
  std::vector<std::string> tried, verified;
  auto verify = [&](types::ShardNum, const ptpPtr& e) -> std::pair<bool, Error> {
    tried.push_back(ptpName(e));
    if (e->addr[0] == 3) return {false, Error::Coded(57, "outdated rs")};
    if (e->addr[0] == 4) return {false, {}};
    return {true, {}};
  };
  auto onVerified = [&](const ptpPtr& e) {
    verified.push_back(ptpName(e));
    // Process discards this error: the entity still counts as verified and its key still blocks
    // the duplicate.
    return Error::Text("ignored");
  };
  // Sorted, the list is A3, A5, B1, B1, C9, C9, D2. The second B1 is skipped, both C9 go back to
  // the queue and D2 is dropped.
  h.Process(1, true, verify, onVerified);
  EXPECT_EQ(tried, (std::vector<std::string>{"A3", "A5", "B1", "C9", "C9", "D2"}));
  EXPECT_EQ(verified, (std::vector<std::string>{"A3", "A5", "B1"}));
  ASSERT_NE(h.Pending(1), nullptr);
  ASSERT_EQ(h.Pending(1)->size(), 2u);

  tried.clear();
  // Only the two requeued entities are left. Within the first pass they were not tried again,
  // because that pass walks a list already moved out of the map.
  h.Process(1, true, verify, onVerified);
  EXPECT_EQ(tried, (std::vector<std::string>{"C9", "C9"}));

  // Without skipping, a verified duplicate is tried again.
  h.Add(2, ptpMake(1, 1));
  h.Add(2, ptpMake(1, 1));
  tried.clear();
  h.Process(2, false, verify, onVerified);
  EXPECT_EQ(tried.size(), 2u);
}

TEST(PendingTxProofHandlerTest, ClearKeepsUnexpiredInOrder) {
  PendingTxProofHandler<ptpEntity> h;
  h.Add(3, ptpMake(2, 4));
  h.Add(3, ptpMake(1, 9));
  h.Add(3, ptpMake(1, 2));
  // Taking the list sorts it to A2, A9, B4. A9 expires and the rest go back in that order, not in
  // the order of adding.
  h.Clear(3, [](const ptpPtr& e) { return e->height == 9; });
  ASSERT_NE(h.Pending(3), nullptr);
  std::vector<std::string> left;
  for (const auto& e : *h.Pending(3)) left.push_back(ptpName(e));
  EXPECT_EQ(left, (std::vector<std::string>{"A2", "B4"}));
  h.Clear(3, [](const ptpPtr&) { return true; });
  EXPECT_EQ(h.Pending(3), nullptr);
}

}  // namespace
}  // namespace qc::node::vmemgr::pendingtxproofhandler

// The tests' in-memory state: its journal puts back every kind of step, in
// place and past the steps it holds in place, and a copy's journal acts on
// the copy.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "vmengine/evmengine/evm/core/vm/memstatedb_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

// Everything the journal can change, as text.
std::string StateText(const MemStateDB& s) {
  std::ostringstream o;
  std::map<Address, const MemStateDB::Account*> sorted;
  for (const auto& [a, acc] : s.accounts) sorted[a] = &acc;
  for (const auto& [a, acc] : sorted) {
    o << a.Hex() << " " << acc->balance.get_str() << " " << acc->nonce << " " << common::Bytes2Hex(acc->code) << " "
      << acc->codeHash.Hex() << " " << acc->suicided;
    for (const auto& [k, v] : acc->storage) o << " " << k.Hex() << "=" << v.Hex();
    o << "\n";
  }
  for (const auto& [k, v] : s.transient) {  // a slot put back to zero reads as one never set
    if (v != Hash{}) o << "t " << k.first.Hex() << k.second.Hex() << "=" << v.Hex() << "\n";
  }
  for (const auto& [h, b] : s.preimages) o << "p " << h.Hex() << common::Bytes2Hex(b) << "\n";
  for (const auto& a : s.accessAddrs) o << "a " << a.Hex() << "\n";
  for (const auto& [a, k] : s.accessSlots) o << "s " << a.Hex() << k.Hex() << "\n";
  o << "logs " << s.logs.size() << " refund " << s.refund;
  return o.str();
}

Hash H(uint8_t b) {
  Hash h{};
  h[31] = b;
  return h;
}

// One of every kind of step, some on accounts that do not exist yet.
void EveryStep(MemStateDB& s) {
  s.AddBalance(Addr(1), BigInt(5));
  s.SubBalance(Addr(1), BigInt(2));
  s.AddBalance(Addr(2), BigInt(0));
  s.SetNonce(Addr(1), 7);
  s.SetState(Addr(1), H(1), H(9));
  s.SetState(Addr(3), H(1), H(8));
  s.SetTransientState(Addr(1), H(2), H(3));
  s.AddAddressToAccessList(Addr(4));
  s.AddSlotToAccessList(Addr(5), H(6));
  s.AddRefund(40);
  s.SubRefund(15);
  s.AddPreimage(H(7), Bytes{1, 2, 3});
  s.AddLog(std::make_shared<types::Log>());
  s.SetCode(Addr(6), Bytes{0x60, 0x00});
  s.CreateAccount(Addr(3));
  s.Suicide(Addr(1));
}

TEST(MemState, RevertPutsBackEveryKindOfStep) {
  MemStateDB s;
  s.Deploy(Addr(3), Bytes{0x00});
  s.SetState(Addr(3), H(1), H(1));
  s.AddBalance(Addr(3), BigInt(11));
  const std::string before = StateText(s);
  for (int rounds : {1, 3}) {  // 3 rounds: most steps past those held in place
    const int snap = s.Snapshot();
    for (int i = 0; i < rounds; ++i) EveryStep(s);
    ASSERT_GT(s.journal.size(), static_cast<size_t>(snap) + (rounds > 1 ? MemUndoLog::kInlineUndo : 0));
    EXPECT_NE(StateText(s), before);
    s.RevertToSnapshot(snap);
    EXPECT_EQ(StateText(s), before) << rounds;
  }
}

TEST(MemState, RevertToAMiddleSnapshotKeepsTheStepsBeforeIt) {
  MemStateDB s;
  s.AddBalance(Addr(1), BigInt(5));
  s.SetState(Addr(1), H(1), H(2));
  const std::string middle = StateText(s);
  const int snap = s.Snapshot();
  EveryStep(s);
  EveryStep(s);
  s.RevertToSnapshot(snap);
  EXPECT_EQ(StateText(s), middle);
  s.RevertToSnapshot(0);
  EXPECT_EQ(StateText(s), StateText(MemStateDB()));
}

TEST(MemState, ACopysRevertActsOnTheCopyAlone) {
  MemStateDB original;
  const std::string empty = StateText(original);
  EveryStep(original);
  EveryStep(original);
  const std::string changed = StateText(original);
  MemStateDB copy = original;
  copy.RevertToSnapshot(0);
  EXPECT_EQ(StateText(copy), empty);
  EXPECT_EQ(StateText(original), changed);
  original.RevertToSnapshot(0);
  EXPECT_EQ(StateText(original), empty);
}

TEST(MemState, AZeroAmountRecordsOnlyTheAccountItMakes) {
  MemStateDB s;
  s.AddBalance(Addr(1), BigInt(3));
  const size_t steps = s.journal.size();
  s.AddBalance(Addr(1), BigInt(0));
  s.SubBalance(Addr(1), BigInt(0));
  EXPECT_EQ(s.journal.size(), steps);
  s.SubBalance(Addr(2), BigInt(0));  // touches a missing account: it is made
  EXPECT_EQ(s.journal.size(), steps + 1);
  EXPECT_TRUE(s.Exist(Addr(2)));
  s.RevertToSnapshot(static_cast<int>(steps));
  EXPECT_FALSE(s.Exist(Addr(2)));
  EXPECT_EQ(s.GetBalance(Addr(1)), BigInt(3));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm

/*
 * Tests a single account's object through a StateDB on a map-backed database whose reads can be
 * made to fail. The fixture opens an empty state; storeAccount writes an account with code and
 * slots into the database maps and reopens the state there, so later reads start uncached. Several
 * tests then switch on a fault and check that the read gives a zero or empty result while the
 * error stays in the StateDB. The last two need no state and check text and byte formats.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using ::testing::HasSubstr;

using testing::addr;
using testing::h;

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { open(Hash{}); }
  // Replaces the state, which drops its cached objects and its journal.
  void open(const Hash& root) {
    auto s = StateDB::New(root, db, nullptr);
    ASSERT_TRUE(s.ok());
    state = std::move(*s);
  }
  // Stores an account whose storage trie is the given map under a made-up root.
  void storeAccount(const Address& a, const Hash& storageRoot, std::map<Bytes, Bytes> storage) {
    db->stored[storageRoot] = std::move(storage);
    StateAccount acc;
    acc.Nonce = 1;
    acc.Balance = BigInt(10);
    acc.Root = storageRoot;
    // The hash really belongs to the one-byte code stored below, since code is looked up by its
    // hash.
    acc.CodeHash = crypto::Keccak256(Bytes{0xfe});
    testing::MapTrie t(db->faults);
    ASSERT_FALSE(t.TryUpdateAccount(a, acc));
    // The account trie goes under the same root on each call, so a second call would replace the
    // first account.
    db->stored[h(0xee)] = t.m;
    db->code[common::BytesToHash(acc.CodeHash)] = Bytes{0xfe};
    open(h(0xee));
  }
  std::shared_ptr<testing::MapDatabase> db = std::make_shared<testing::MapDatabase>();
  std::unique_ptr<StateDB> state;
};

TEST_F(ObjectTest, SetStateWithSameValueRecordsNothing) {
  const Address a = addr(1);
  state->SetBalance(a, 1);
  const int n = state->journal->length();
  state->SetState(a, h(1), Hash{});
  EXPECT_EQ(state->journal->length(), n);
  state->SetState(a, h(1), h(2));
  state->Finalise(false);
  state->SetState(a, h(1), h(2));  // equal to the pending value
  // Finalise emptied the journal, so 0 shows that the repeated write added no entry.
  EXPECT_EQ(state->journal->length(), 0);
  EXPECT_TRUE(state->getStateObject(a)->dirtyStorage.empty());
}

TEST_F(ObjectTest, DestructedAccountReadsZeroWithoutCaching) {
  const Address a = addr(1);
  std::map<Bytes, Bytes> storage{{testing::MapTrie::hashed(h(1)), Bytes{0x05}}};
  storeAccount(a, h(0x51), storage);
  EXPECT_EQ(state->GetCommittedState(a, h(1)), h(5));
  // The read above cached 5 in originStorage, which is searched before the destruct check. Without
  // clearing it the next read would still return 5.
  state->getStateObject(a)->originStorage.clear();
  state->stateObjectsDestruct.insert(a);
  EXPECT_EQ(state->GetCommittedState(a, h(1)), Hash{});
  EXPECT_TRUE(state->getStateObject(a)->originStorage.empty());
  state->SetState(a, h(1), h(7));
  EXPECT_EQ(state->GetState(a, h(1)), h(7));
  state->Finalise(false);
  // The write made after the destruct is now pending, and pending slots are found before the
  // destruct check.
  EXPECT_EQ(state->GetCommittedState(a, h(1)), h(7));
}

TEST_F(ObjectTest, LongStoredValueKeepsLastBytes) {
  const Address a = addr(1);
  // One byte more than a hash holds: 0x11, then 31 zeros, then 0x22. Only the last 32 bytes are
  // kept, so 0x11 is lost and no error is raised.
  Bytes content(33, 0);
  content[0] = 0x11;
  content[32] = 0x22;
  auto enc = rlp::EncodeToBytes(content);
  ASSERT_TRUE(enc.ok());
  storeAccount(a, h(0x52), {{testing::MapTrie::hashed(h(1)), *enc}});
  Hash want{};
  want[31] = 0x22;
  EXPECT_EQ(state->GetState(a, h(1)), want);
  EXPECT_FALSE(state->Error());
}

TEST_F(ObjectTest, ReadErrorOfAReadOnlyObjectReachesTheWorldStateAndItsCopies) {
  const Address a = addr(1);
  storeAccount(a, h(0x53), {{testing::MapTrie::hashed(h(1)), Bytes{0x05}}});
  // Set only after the account is stored. The account itself still loads, because account reads
  // have a fault switch of their own.
  db->faults->failGet = true;
  EXPECT_EQ(state->GetState(a, h(1)), Hash{});
  auto obj = state->getStateObject(a);
  ASSERT_TRUE(obj->dbErr);
  EXPECT_EQ(obj->dbErr.text(), "injected read failure");
  // A second error keeps the first.
  db->faults->failCode = true;
  (void)state->GetCode(a);
  EXPECT_EQ(obj->dbErr.text(), "injected read failure");
  // Only read, never written: the error still reaches the world state.
  ASSERT_TRUE(state->Error());
  EXPECT_EQ(state->Error().text(), "injected read failure");
  // A copy must carry the error both in the state and in the object, otherwise it could be
  // committed with the false zero.
  auto copy = state->Copy();
  ASSERT_TRUE(copy->Error());
  EXPECT_EQ(copy->Error().text(), "injected read failure");
  ASSERT_TRUE(copy->stateObjects.count(a));
  EXPECT_TRUE(copy->stateObjects.at(a)->dbErr);
}

TEST_F(ObjectTest, CodeLoadFailureIsRecorded) {
  const Address a = addr(1);
  storeAccount(a, h(0x54), {});
  db->faults->failCode = true;
  EXPECT_TRUE(state->GetCode(a).empty());
  EXPECT_EQ(state->GetCodeSize(a), 0);
  ASSERT_TRUE(state->Error());
  // The size lookup failed too, but the first error wins, so the text is the one from GetCode.
  EXPECT_THAT(state->Error().text(), HasSubstr("can't load code hash "));
  EXPECT_THAT(state->Error().text(), HasSubstr(": injected code read failure"));
  // A failed load is retried on the next call.
  db->faults->failCode = false;
  EXPECT_EQ(state->GetCode(a), Bytes{0xfe});
}

TEST_F(ObjectTest, EmptyCodeNeedsNoLookup) {
  const Address a = addr(1);
  state->SetBalance(a, 1);
  // With this fault on, any code lookup would leave an error, so a clean state proves that none
  // was made.
  db->faults->failCode = true;
  EXPECT_TRUE(state->GetCode(a).empty());
  EXPECT_EQ(state->GetCodeSize(a), 0);
  EXPECT_FALSE(state->Error());
  EXPECT_EQ(state->GetCodeHash(a), types::EmptyCodeHash);
  // An account that does not exist gives the zero hash, unlike an existing one without code.
  EXPECT_EQ(state->GetCodeHash(addr(9)), Hash{});
}

TEST_F(ObjectTest, AddZeroBalanceTouchesOnlyEmptyAccounts) {
  const Address a = addr(1), b = addr(2);
  state->CreateAccount(a);
  state->SetBalance(b, 4);
  const int n = state->journal->length();
  // Account a has no nonce, balance or code, so adding zero journals a touch. Account b holds 4
  // and gets no entry.
  state->AddBalance(a, 0);
  EXPECT_EQ(state->journal->length(), n + 1);
  state->AddBalance(b, 0);
  EXPECT_EQ(state->journal->length(), n + 1);
}

TEST_F(ObjectTest, NewObjectKeepsPresentEmptyCodeHash) {
  StateAccount d;
  auto o = newObject(state.get(), addr(1), d);
  // Only the root and balance are filled in by the constructor; the code hash keeps its zero
  // length.
  EXPECT_TRUE(o->CodeHash().empty());
  EXPECT_EQ(o->data.Root, emptyRoot());
  EXPECT_EQ(o->Balance(), 0);
}

TEST_F(ObjectTest, SetStorageHidesCommittedSlots) {
  const Address a = addr(1);
  storeAccount(a, h(0x55), {{testing::MapTrie::hashed(h(1)), Bytes{0x05}},
                             {testing::MapTrie::hashed(h(2)), Bytes{0x06}}});
  Storage repl{{h(2), h(9)}};
  state->SetStorage(a, repl);
  // Slot 1 holds 5 in the database but is not in the replacement, so it reads as zero. Slot 2
  // changes from 6 to 9.
  EXPECT_EQ(state->GetState(a, h(1)), Hash{});
  EXPECT_EQ(state->GetState(a, h(2)), h(9));
}

TEST_F(ObjectTest, DirtyChangedState) {
  const Address a = addr(1);
  state->SetState(a, h(1), h(2));
  state->SetState(a, h(3), h(4));
  state->Finalise(false);
  // Finalise moved both slots to pending, so they no longer count as dirty; only the later write
  // to h(5) is reported.
  EXPECT_TRUE(state->GetDirtyChangedState().empty());
  state->SetState(a, h(5), h(6));
  auto changed = state->GetDirtyChangedState();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.at(a), std::vector<Hash>{h(5)});
}

TEST_F(ObjectTest, AccountReadFailureIsRecorded) {
  db->faults->failAccount = true;
  // A failed read looks the same as a missing account, so the recorded error is the only way to
  // tell them apart.
  EXPECT_FALSE(state->Exist(addr(1)));
  ASSERT_TRUE(state->Error());
  EXPECT_THAT(state->Error().text(), HasSubstr("getDeleteStateObject ("));
  EXPECT_THAT(state->Error().text(), HasSubstr(") error: injected account read failure"));
}

TEST(StorageText, Format) {
  Storage s{{h(1), h(0xab)}};
  EXPECT_EQ(StorageString(s),
            "0000000000000000000000000000000000000000000000000000000000000001 : "
            "00000000000000000000000000000000000000000000000000000000000000AB\n");
}

TEST(Proofor, ValueLayout) {
  Bytes stateHash{1, 2, 3};
  Bytes key(32, 7);
  Bytes v = ProoforValue(stateHash, key, {});
  EXPECT_EQ(v.size(), 32u);
  EXPECT_TRUE(GetProoforValue(v).empty());
  Bytes w = ProoforValue(stateHash, key, Bytes{0x81, 0x99});
  // The prefix equals that of the empty value, because the digest covers the state hash and key
  // but not the value.
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 32), v);
  EXPECT_EQ(GetProoforValue(w), (Bytes{0x81, 0x99}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state

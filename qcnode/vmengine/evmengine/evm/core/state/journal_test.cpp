/*
 * Checks that the journal restores a StateDB exactly, and how many entries each operation records.
 * The JournalTest fixture opens an empty state on a map-backed database; a typical test changes
 * it, takes a snapshot, changes it again, reverts and compares. Journal length and dirty counts
 * are checked next to the visible values, because an operation that records too much or too little
 * would only show up in a later revert. AssertCapture is used where a failed invariant check is
 * expected, so that its text can be compared. Access lists, refunds, logs and copies of the state
 * are covered as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using ::testing::HasSubstr;

using testing::addr;
using testing::h;

// Captures the text of failed invariant checks.
class AssertCapture {
 public:
  // Quiet mode has to be off for the dialog to be called. Answering Continue lets the code after
  // the failed check run, so a test can also see what state it leaves.
  AssertCapture() {
    util::assert::SetQuietMode(false);
    util::assert::SetDialog([this](std::string_view, std::string_view msg) {
      messages.emplace_back(msg);
      return util::assert::Answer::Continue;
    });
  }
  ~AssertCapture() {
    // The dialog holds a pointer to this object, so it must be removed before messages is
    // destroyed.
    util::assert::SetDialog({});
    util::assert::SetQuietMode(true);
  }
  std::vector<std::string> messages;
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<testing::MapDatabase>();
    auto s = StateDB::New(Hash{}, db, nullptr);
    ASSERT_TRUE(s.ok());
    state = std::move(*s);
  }
  // An address missing from the map counts as 0, since the journal erases an entry when its count
  // reaches zero.
  int dirtyCount(const Address& a) {
    auto it = state->journal->dirties().find(a);
    return it == state->journal->dirties().end() ? 0 : it->second;
  }
  std::shared_ptr<testing::MapDatabase> db;
  std::unique_ptr<StateDB> state;
};

TEST_F(JournalTest, RevertUndoesEveryAccountChange) {
  const Address a = addr(1);
  // The values set before the snapshot are not zero, so restoring them can be told apart from
  // merely clearing them.
  state->SetBalance(a, 100);
  state->SetNonce(a, 4);
  state->SetState(a, h(1), h(9));
  state->SetCode(a, Bytes{0x60, 0x00});
  const Hash codeHash = state->GetCodeHash(a);
  state->AddRefund(30);
  state->AddPreimage(h(7), Bytes{1, 2});
  state->SetTransientState(a, h(2), h(3));
  state->AddSlotToAccessList(a, h(4));

  int id = state->Snapshot();
  const int lengthAtSnapshot = state->journal->length();
  state->AddBalance(a, 5);
  state->SubBalance(a, 1);
  state->SetNonce(a, 9);
  state->SetState(a, h(1), h(10));
  state->SetState(a, h(5), h(11));
  state->SetCode(a, Bytes{0x61});
  state->AddRefund(7);
  state->SubRefund(2);
  state->AddPreimage(h(8), Bytes{3});
  state->SetTransientState(a, h(2), h(6));
  state->AddAddressToAccessList(addr(2));
  state->AddSlotToAccessList(a, h(12));
  // The address is not in the list yet, so this adds both the address and the slot, and both must
  // go.
  state->AddSlotToAccessList(addr(3), h(13));
  state->SetTxContext(h(0x70), 0);
  state->AddLog(std::make_shared<types::Log>());
  // The balance goes from 100 to 105, 104 and then 0; the revert has to come back through the same
  // steps.
  EXPECT_TRUE(state->Suicide(a));
  EXPECT_EQ(state->GetBalance(a), 0);

  state->RevertToSnapshot(id);
  EXPECT_EQ(state->journal->length(), lengthAtSnapshot);
  EXPECT_EQ(state->GetBalance(a), 100);
  EXPECT_EQ(state->GetNonce(a), 4u);
  EXPECT_EQ(state->GetState(a, h(1)), h(9));
  // This slot was first written after the snapshot, so undoing the write makes it read as zero
  // again.
  EXPECT_EQ(state->GetState(a, h(5)), Hash{});
  EXPECT_EQ(state->GetCode(a), (Bytes{0x60, 0x00}));
  EXPECT_EQ(state->GetCodeHash(a), codeHash);
  EXPECT_EQ(state->GetRefund(), 30u);
  EXPECT_TRUE(state->Preimages().count(h(7)));
  EXPECT_FALSE(state->Preimages().count(h(8)));
  EXPECT_EQ(state->GetTransientState(a, h(2)), h(3));
  EXPECT_FALSE(state->AddressInAccessList(addr(2)));
  // The pair says whether the address and whether the slot is present. The address was listed
  // before the snapshot and stays.
  EXPECT_EQ(state->SlotInAccessList(a, h(12)), std::make_pair(true, false));
  EXPECT_EQ(state->SlotInAccessList(a, h(4)), std::make_pair(true, true));
  EXPECT_FALSE(state->AddressInAccessList(addr(3)));
  EXPECT_TRUE(state->logs.empty());
  EXPECT_EQ(state->logSize, 0u);
  EXPECT_FALSE(state->HasSuicided(a));

  // Reverting the first snapshot-less changes removes the created object.
  state->RevertToSnapshot(id);  // already gone: reported, nothing changes
  EXPECT_EQ(state->GetBalance(a), 100);
}

TEST_F(JournalTest, CreateObjectRevertRemovesObject) {
  const Address a = addr(1);
  int id = state->Snapshot();
  state->SetBalance(a, 1);
  // Enters the address in stateObjectsDirty by hand, so the test can see that undoing the creation
  // clears that set as well.
  state->MarkStateObjectDirty(a);
  EXPECT_TRUE(state->Exist(a));
  state->RevertToSnapshot(id);
  EXPECT_FALSE(state->Exist(a));
  EXPECT_FALSE(state->stateObjectsDirty.count(a));
  EXPECT_TRUE(state->journal->dirties().empty());
}

TEST_F(JournalTest, CreateAccountOverExistingAndRevert) {
  const Address a = addr(1);
  state->SetBalance(a, 50);
  state->SetNonce(a, 3);
  state->SetState(a, h(1), h(2));
  // Ends the first round of changes, so that the snapshot below covers nothing but the account's
  // replacement.
  state->Finalise(false);
  int id = state->Snapshot();
  state->CreateAccount(a);
  // Creating an account over an existing one carries the balance over, while nonce and storage
  // start empty.
  EXPECT_EQ(state->GetBalance(a), 50);
  EXPECT_EQ(state->GetNonce(a), 0u);
  EXPECT_EQ(state->GetState(a, h(1)), Hash{});
  EXPECT_TRUE(state->stateObjectsDestruct.count(a));
  state->RevertToSnapshot(id);
  EXPECT_EQ(state->GetNonce(a), 3u);
  EXPECT_EQ(state->GetState(a, h(1)), h(2));
  // The mark was not there before CreateAccount, so the revert has to take it away.
  EXPECT_FALSE(state->stateObjectsDestruct.count(a));
}

TEST_F(JournalTest, SnapshotIdsAndInvalidReverts) {
  AssertCapture cap;
  EXPECT_EQ(state->Snapshot(), 0);
  EXPECT_EQ(state->Snapshot(), 1);
  state->SetBalance(addr(1), 1);
  state->Finalise(false);
  // Finalise makes the older snapshots invalid but does not restart the numbering, so an old id
  // can never be mistaken for a new one.
  EXPECT_EQ(state->Snapshot(), 2);
  state->RevertToSnapshot(0);
  state->RevertToSnapshot(1);
  ASSERT_EQ(cap.messages.size(), 2u);
  EXPECT_THAT(cap.messages[0], HasSubstr("revision id 0 cannot be reverted"));
  EXPECT_THAT(cap.messages[1], HasSubstr("revision id 1 cannot be reverted"));
  // A refused revert leaves the state as it was.
  EXPECT_EQ(state->GetBalance(addr(1)), 1);
}

TEST_F(JournalTest, NestedSnapshots) {
  AssertCapture cap;
  const Address a = addr(1);
  int sa = state->Snapshot();
  state->SetBalance(a, 1);
  int sb = state->Snapshot();
  state->SetBalance(a, 2);
  state->RevertToSnapshot(sb);
  EXPECT_EQ(state->GetBalance(a), 1);
  state->SetBalance(a, 3);
  state->RevertToSnapshot(sa);
  // The object was created after sa, so this revert removes the account itself and not just its
  // balance.
  EXPECT_FALSE(state->Exist(a));
  // The id sb was used up by its own revert above, so this is reported and nothing changes.
  state->RevertToSnapshot(sb);
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_THAT(cap.messages[0], HasSubstr("revision id 1 cannot be reverted"));
}

TEST_F(JournalTest, DirtyCountsAndRipemd) {
  const Address a = addr(1);
  state->SetBalance(a, 1);  // create + balance: count 2
  EXPECT_EQ(dirtyCount(a), 2);
  int id = state->Snapshot();
  state->SetNonce(a, 1);
  // Creation, balance and nonce each count once, which gives 3; the revert takes back only the
  // nonce.
  EXPECT_EQ(dirtyCount(a), 3);
  state->RevertToSnapshot(id);
  EXPECT_EQ(dirtyCount(a), 2);

  // Touching an empty account: reverting removes it; the RIPEMD address stays.
  state->Finalise(true);
  const Address other = addr(5);
  state->CreateAccount(other);
  state->CreateAccount(ripemd());
  // Passing false keeps the two empty accounts, which the touches below need, and the counts start
  // again from zero.
  state->Finalise(false);
  id = state->Snapshot();
  state->AddBalance(other, 0);
  state->AddBalance(ripemd(), 0);
  // A zero amount only touches the account. For the RIPEMD address the count rises by 2 although
  // the revert lowers it by 1, so 1 remains and the address stays dirty after the touch is undone.
  EXPECT_EQ(dirtyCount(ripemd()), 2);
  state->RevertToSnapshot(id);
  EXPECT_EQ(dirtyCount(other), 0);
  EXPECT_EQ(dirtyCount(ripemd()), 1);
}

TEST_F(JournalTest, LogsRevert) {
  state->SetTxContext(h(1), 3);
  state->AddLog(std::make_shared<types::Log>());
  state->AddLog(std::make_shared<types::Log>());
  int id = state->Snapshot();
  state->AddLog(std::make_shared<types::Log>());
  EXPECT_EQ(state->logs[h(1)].size(), 3u);
  state->RevertToSnapshot(id);
  EXPECT_EQ(state->logs[h(1)].size(), 2u);
  // logSize must fall with the removed log, or the next log would skip an index.
  EXPECT_EQ(state->logSize, 2u);
  // GetLogs fills in the block number and block hash it is given, which the logs did not have when
  // they were added.
  auto logs = state->GetLogs(h(1), 77, h(2));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]->Index, 0u);
  EXPECT_EQ(logs[1]->Index, 1u);
  EXPECT_EQ(logs[1]->TxIndex, 3u);
  EXPECT_EQ(logs[1]->BlockNumber, 77u);
  EXPECT_EQ(logs[1]->BlockHash, h(2));
  EXPECT_TRUE(state->GetLogs(h(9), 1, h(2)).empty());

  state->SetTxContext(h(3), 4);
  id = state->Snapshot();
  state->AddLog(std::make_shared<types::Log>());
  state->RevertToSnapshot(id);
  // This was the transaction's only log, so its key must vanish and not stay with an empty list.
  EXPECT_FALSE(state->logs.count(h(3)));
}

TEST_F(JournalTest, LogsComeInTransactionOrder) {
  for (uint8_t tx = 1; tx <= 20; tx++) {
    state->SetTxContext(h(tx), tx);
    for (int i = 0; i < 3; i++) state->AddLog(std::make_shared<types::Log>());
  }
  auto all = state->Logs();
  ASSERT_EQ(all.size(), 60u);
  // Indexes run on across transactions: log 7 is the second log of transaction 3, as 7 / 3 + 1 =
  // 3.
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i]->Index, i);
    EXPECT_EQ(all[i]->TxIndex, i / 3 + 1);
  }
}

// A whole copy makes the state's logs anew; one without them (a view's or
// a preview's) holds none. Either indexes the logs it makes after the
// state's and takes them back on a revert, and leaves the state's as they
// were.
TEST_F(JournalTest, ACopyWithOrWithoutTheLogsIndexesItsOwnAfterTheStates) {
  state->SetTxContext(h(1), 0);
  for (int i = 0; i < 3; i++) state->AddLog(std::make_shared<types::Log>());
  // Both copy functions go through the same checks by way of a member pointer; kept is the number
  // of logs the copy starts with.
  const struct {
    const char* name;
    std::unique_ptr<StateDB> (StateDB::*copy)();
    size_t kept;
  } cases[] = {{"Copy", &StateDB::Copy, 3}, {"CopyWithoutLogs", &StateDB::CopyWithoutLogs, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StateDB> copy = (state.get()->*c.copy)();
    ASSERT_EQ(copy->Logs().size(), c.kept);
    if (c.kept > 0) {
      // Compares pointers, not contents: the copy must own separate log objects.
      EXPECT_NE(copy->Logs()[0], state->Logs()[0]) << "made anew";
    }
    copy->SetTxContext(h(2), 1);
    const int id = copy->Snapshot();
    copy->AddLog(std::make_shared<types::Log>());
    std::vector<std::shared_ptr<types::Log>> own = copy->GetLogs(h(2), 5, h(3));
    ASSERT_EQ(own.size(), 1u);
    // The state's logs hold indexes 0 to 2, so the next is 3 even in the copy that has none of
    // them.
    EXPECT_EQ(own[0]->Index, 3u);
    EXPECT_EQ(own[0]->TxIndex, 1u);
    copy->RevertToSnapshot(id);
    EXPECT_TRUE(copy->GetLogs(h(2), 5, h(3)).empty());
    EXPECT_EQ(copy->Logs().size(), c.kept);
    EXPECT_EQ(state->Logs().size(), 3u);
    EXPECT_TRUE(state->GetLogs(h(2), 5, h(3)).empty());
  }
}

TEST_F(JournalTest, CodeRevertKeepsCodeDirtyFlag) {
  const Address a = addr(1);
  state->SetBalance(a, 1);
  // The object was created before the snapshot, so the revert does not remove it and obj can still
  // be used afterwards.
  auto obj = state->getStateObject(a);
  EXPECT_FALSE(obj->dirtyCode);
  int id = state->Snapshot();
  state->SetCode(a, Bytes{1, 2, 3});
  state->RevertToSnapshot(id);
  // The old code is put back but the flag is not, so dirtyCode tells that code was set, not that
  // it differs.
  EXPECT_TRUE(obj->dirtyCode);
  EXPECT_EQ(obj->CodeHash(), emptyCodeHash());
  EXPECT_TRUE(state->GetCode(a).empty());
}

TEST_F(JournalTest, TransientRevertStoresExplicitZero) {
  const Address a = addr(1);
  int id = state->Snapshot();
  state->SetTransientState(a, h(1), h(2));
  state->RevertToSnapshot(id);
  EXPECT_EQ(state->GetTransientState(a, h(1)), Hash{});
  ASSERT_TRUE(state->transientStorage_.map().count(a));
  // The revert writes the old value back, so the key remains with a zero value; reading it gives
  // the same as a key never set.
  EXPECT_EQ(state->transientStorage_.map().at(a).count(h(1)), 1u);
}

TEST_F(JournalTest, TransientWritesWithoutChangeRecordNothing) {
  const Address a = addr(1);
  // An unset slot reads as zero, so writing zero is no change and records no entry.
  state->SetTransientState(a, h(1), Hash{});
  EXPECT_EQ(state->journal->length(), 0);
  state->SetTransientState(a, h(1), h(4));
  state->SetTransientState(a, h(1), h(4));
  EXPECT_EQ(state->journal->length(), 1);
}

TEST_F(JournalTest, AccessListJournal) {
  const Address a = addr(1), b = addr(2);
  state->AddAddressToAccessList(a);
  EXPECT_EQ(state->journal->length(), 1);
  state->AddAddressToAccessList(a);
  EXPECT_EQ(state->journal->length(), 1);

  int id = state->Snapshot();
  state->AddSlotToAccessList(b, h(1));  // new address: two entries
  // One entry from before plus one for the address and one for the slot.
  EXPECT_EQ(state->journal->length(), 3);
  state->RevertToSnapshot(id);
  EXPECT_EQ(state->SlotInAccessList(b, h(1)), std::make_pair(false, false));

  id = state->Snapshot();
  state->AddSlotToAccessList(a, h(2));  // present without slots: one entry
  EXPECT_EQ(state->journal->length(), 2);
  state->RevertToSnapshot(id);
  EXPECT_EQ(state->SlotInAccessList(a, h(2)), std::make_pair(true, false));
}

TEST(AccessList, SetsAndDeletes) {
  accessList al;
  const Address a = addr(1), b = addr(2);
  EXPECT_EQ(al.Contains(a, h(1)), std::make_pair(false, false));
  EXPECT_TRUE(al.AddAddress(a));
  EXPECT_FALSE(al.AddAddress(a));
  EXPECT_EQ(al.Contains(a, h(1)), std::make_pair(true, false));
  // The pair tells whether the address and whether the slot was newly added.
  EXPECT_EQ(al.AddSlot(a, h(1)), std::make_pair(false, true));
  EXPECT_EQ(al.AddSlot(a, h(1)), std::make_pair(false, false));
  EXPECT_EQ(al.AddSlot(b, h(2)), std::make_pair(true, true));
  // The number stored for an address is the position of its slot set, and -1 means that it has
  // none.
  EXPECT_EQ(al.addresses().at(a), 0);
  EXPECT_EQ(al.addresses().at(b), 1);
  accessList copy = al.Copy();
  // Removing the only slot of b drops its set but keeps the address. The copy made just before
  // must not notice.
  al.DeleteSlot(b, h(2));
  EXPECT_EQ(al.addresses().at(b), -1);
  EXPECT_EQ(al.slots().size(), 1u);
  EXPECT_EQ(al.Contains(a, h(1)), std::make_pair(true, true));
  EXPECT_EQ(copy.Contains(b, h(2)), std::make_pair(true, true));

  AssertCapture cap;
  al.DeleteSlot(addr(9), h(1));
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_THAT(cap.messages[0], HasSubstr("reverting slot change, address not present in list"));
}

TEST_F(JournalTest, Prepare) {
  params::Rules berlin;
  berlin.IsBerlin = true;
  params::Rules shanghai = berlin;
  shanghai.IsShanghai = true;
  const Address sender = addr(1), coinbase = addr(2), dst = addr(3), pre = addr(4);
  types::AccessList list;
  list.push_back(types::AccessTuple{sender, {h(1), h(2)}});

  state->SetTransientState(sender, h(1), h(1));
  // The sender arrives three times, as sender, among the extra addresses and in the list, but is
  // held once; with dst and pre that makes 3.
  state->Prepare(berlin, sender, coinbase, dst, {pre, sender}, list);
  EXPECT_TRUE(state->AddressInAccessList(sender));
  EXPECT_TRUE(state->AddressInAccessList(dst));
  EXPECT_TRUE(state->AddressInAccessList(pre));
  EXPECT_FALSE(state->AddressInAccessList(coinbase));
  EXPECT_EQ(state->SlotInAccessList(sender, h(2)), std::make_pair(true, true));
  EXPECT_EQ(state->accessList_.addresses().size(), 3u);
  EXPECT_EQ(state->GetTransientState(sender, h(1)), Hash{});

  // Prepare starts a new access list, so dst from the previous call is gone, and the coinbase is
  // added under the Shanghai rules only.
  state->Prepare(shanghai, sender, coinbase, std::nullopt, {}, {});
  EXPECT_TRUE(state->AddressInAccessList(coinbase));
  EXPECT_FALSE(state->AddressInAccessList(dst));

  state->SetTransientState(sender, h(1), h(1));
  // Without Berlin the access list is left alone: the coinbase is still there from the call before
  // and addr(9) is not added. Transient storage is cleared all the same.
  state->Prepare(params::Rules{}, addr(9), coinbase, std::nullopt, {}, {});
  EXPECT_TRUE(state->AddressInAccessList(coinbase));
  EXPECT_FALSE(state->AddressInAccessList(addr(9)));
  EXPECT_EQ(state->GetTransientState(sender, h(1)), Hash{});
  EXPECT_EQ(state->journal->length(), 2);  // only the two transient writes
}

TEST_F(JournalTest, RefundAndPreimages) {
  AssertCapture cap;
  state->AddRefund(10);
  state->SubRefund(10);
  EXPECT_EQ(state->GetRefund(), 0u);
  state->AddRefund(5);
  // Taking 6 from 5 is reported and leaves the counter at 5.
  state->SubRefund(6);
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_THAT(cap.messages[0], HasSubstr("Refund counter below zero (gas: 6 > refund: 5)"));
  EXPECT_EQ(state->GetRefund(), 5u);

  const int n = state->journal->length();
  state->AddPreimage(h(1), Bytes{1});
  // The first preimage of a hash is kept; a second one is ignored and records no entry.
  state->AddPreimage(h(1), Bytes{2});
  EXPECT_EQ(state->journal->length(), n + 1);
  EXPECT_EQ(state->Preimages().at(h(1)), Bytes{1});

  // Finalise with an empty journal keeps the refund.
  state->Finalise(true);
  // Sets the field directly, because AddRefund would put an entry in the journal and the case
  // needs it empty.
  state->refund = 9;
  state->Finalise(true);
  EXPECT_EQ(state->GetRefund(), 9u);
}

TEST_F(JournalTest, SuicideOfMissingAccount) {
  EXPECT_FALSE(state->Suicide(addr(1)));
  EXPECT_EQ(state->journal->length(), 0);
  state->SetBalance(addr(2), 7);
  int id = state->Snapshot();
  EXPECT_TRUE(state->Suicide(addr(2)));
  // A suicided account still exists until Finalise, and until then the revert can bring its
  // balance back.
  EXPECT_TRUE(state->Exist(addr(2)));
  EXPECT_TRUE(state->HasSuicided(addr(2)));
  state->RevertToSnapshot(id);
  EXPECT_EQ(state->GetBalance(addr(2)), 7);
  EXPECT_FALSE(state->HasSuicided(addr(2)));
  state->Suicide(addr(2));
  // Suicided accounts are removed even when false is passed, since the flag concerns empty
  // accounts.
  state->Finalise(false);
  EXPECT_FALSE(state->Exist(addr(2)));
  // An account that does not exist counts as empty.
  EXPECT_TRUE(state->Empty(addr(2)));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state

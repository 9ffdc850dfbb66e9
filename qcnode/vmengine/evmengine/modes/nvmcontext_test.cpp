// The balance-only mode over the engine's own contract database, on the bus
// clock.

#include "vmengine/evmengine/modes/nvmcontext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "ledger/store/testsupport_test.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "util/clog/logcapture_test.h"
#include "util/storage/faultstore_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/engine/vmrunner.h"
#include "vmengine/evmengine/vmchain/storagedb_test.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::modes {
namespace {

namespace lt = ledger::testing;

// A creation (with the mode's name) or a call carrying an amount.
template <class T>
types::TxPtr nvmContractTx(const types::Address& ca, types::TxHeight h, types::TxRoundNum round, int64_t amount) {
  auto t = std::make_shared<T>();
  t->Type = std::is_same_v<T, types::TxCreateContract> ? types::TX_CREATE_CONTRACT : types::TX_CALL_CONTRACT;
  t->Target = ca;
  t->Height = h;
  t->Round = round;
  t->Amount = types::CurrencyFromI64(amount);
  t->FuelLimit = types::CurrencyFromI64(50);
  if constexpr (std::is_same_v<T, types::TxCreateContract>) t->SysType = types::BinData(types::Bytes{'N', 'V', 'M'});
  return t;
}
constexpr auto nvmOpen = nvmContractTx<types::TxCreateContract>;
constexpr auto nvmCall = nvmContractTx<types::TxCallContract>;

// Big-endian bytes of a small amount in base units.
types::Bytes nvmMagnitudeOf(int64_t v) {
  types::Bytes out;
  for (; v > 0; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v & 0xFF));
  return out;
}


// The contract database over a store of the node's storage layer, so that a
// kill-and-reopen run counts (and can stop at) its writes, and a test fails
// its reads or writes.
engine::ContractDBOpener nvmOpener(util::storage::StorageFactory f) {
  return [f](const std::string& path) { return vmchain::testing::OpenStoreDBAt(path, f); };
}

// An "NVM" engine on a folder, its VM ledger's stores and its contract
// database (through nvmOpener) made by f.
void nvmMakeOn(engine::EngineUnderTest& x, network::BusCluster& c, const std::string& folder,
               const util::storage::StorageFactory& f, bool readData);

constexpr int64_t nvStep = 500'000'000;

struct NvmMode : ::testing::Test {
  network::BusCluster c;
  lt::TempDir dir;
  bool contractLog = false;
  engine::EngineUnderTest e;
  types::Address contract = vmledger::testing::ContractAddr(3), sender = lt::Addr(7);

  void SetUp() override {
    contractLog = exec::Test_ContractLog.exchange(false);
    make(e, false);
  }
  void TearDown() override { exec::Test_ContractLog.store(contractLog); }
  void make(engine::EngineUnderTest& x, bool readData) {
    x.realEvm = true;
    x.readData = readData;
    x.dbFolder = dir.Sub("e");
    x.storeMaker = util::storage::leveldbstorage::Factory();
    x.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), engine::TestGenesisConfig("NVM"));
  }
  NonVMContext& mode(engine::EngineUnderTest& x) { return *dynamic_cast<NonVMContext*>(x.ct->GetExVmeContext()); }
  NonVMContext& mode() { return mode(e); }
  types::Bytes view(engine::EngineUnderTest& x, const types::Address& a) {
    auto [out, err] = mode(x).ViewContract(contract, sender, types::Bytes(a.begin(), a.end()), {});
    EXPECT_FALSE(err) << err.text();
    return out.value_or(types::Bytes{1, 2, 3});
  }
  Error feed(std::vector<types::TxPtr> txs) {
    TxList l;
    l.Map[sender] = std::move(txs);
    return e.ct->PutTransactionToRecvList(std::move(l));
  }
  // A 602 or 603 list as the host (whose key the node knows) signs it.
  Error unconfirmed(std::vector<types::TxPtr> txs) {
    engine::msgPutUnconfirmedTxList m;
    m.recvTxs.Map[sender] = std::move(txs);
    m.sender = *e.node.host;
    auto sb = m.SigningBytes();
    EXPECT_TRUE(sb.ok());
    m.sign = *types::SignByValidationKey(&e.node.keys.sk, *sb);
    return e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(engine::TestWrite(m)));
  }
  engine::msgPutRevokeTxList revokeOf(const types::TxPtr& tx, int64_t amount, const types::VSecretKey* sk) {
    auto rv = std::make_shared<types::TxRevoke>();
    rv->Type = types::TX_REVOKE;
    rv->Height = 9;
    rv->Round = 2;
    rv->RefLink = *types::MakeRefTxInfo(sender, *tx);
    rv->Amount = types::CurrencyFromI64(amount);
    engine::msgPutRevokeTxList m;
    m.Txs.Map[sender] = {rv};
    if (sk) {
      m.sender = *e.node.host;
      m.signedList = true;
      auto sb = m.SigningBytes();
      EXPECT_TRUE(sb.ok());
      m.sign = *types::SignByValidationKey(sk, *sb);
    }
    return m;
  }
  Error revoke(const engine::msgPutRevokeTxList& m) { return e.ct->onReceiveRevokeTxList(engine::TestMessage(engine::TestWrite(m))); }
  void run(int64_t total) {
    for (int64_t t = 0; t < total; t += nvStep) {
      c.bus.Advance(nvStep);
      e.ct->OnTimer(0);
    }
  }
};

TEST_F(NvmMode, ConfirmedTransactionsCreditTheirSenderAtNinetySeconds) {
  ASSERT_NE(dynamic_cast<NonVMContext*>(e.ct->GetExVmeContext()), nullptr);
  EXPECT_TRUE(e.ct->IsSingleMode());
  EXPECT_EQ(e.ct->GetSysType(), "NVM");
  const types::Digest empty = mode().StateRoot();

  const types::TxPtr open = nvmOpen(contract, 1, 1, 40);
  const types::TxPtr call = nvmCall(contract, 2, 1, 2);
  ASSERT_FALSE(unconfirmed({open, call, open}));  // a repeat counts once
  EXPECT_EQ(mode().BalanceUnconfirmed().at(sender), types::CurrencyFromI64(42));
  EXPECT_EQ(view(e, sender), nvmMagnitudeOf(42));

  ASSERT_FALSE(feed({open, call}));
  EXPECT_EQ(e.ct->RecvTxRound(), mode().LocalRound());
  e.ct->OnChangeQuarnRound(2);
  run(89 * nvStep * 2);
  EXPECT_EQ(mode().TrieBalance(sender), types::Currency_0) << "not executed before 90 s";
  run(2 * nvStep * 2);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(42));
  EXPECT_TRUE(mode().BalanceUnconfirmed().empty());
  EXPECT_TRUE(mode().UnconfirmedTxList().empty());
  EXPECT_NE(mode().StateRoot(), empty);
  // trie balance, no unconfirmed rest
  EXPECT_EQ(view(e, sender), nvmMagnitudeOf(42));
  // the open became a VM transaction and a preview result carrying the
  // balance after it
  ASSERT_FALSE(e.node.previews.empty());
  ASSERT_FALSE(e.node.previews[0].at(contract).empty());
  EXPECT_EQ(types::Bytes(e.node.previews[0].at(contract)[0]->Result), nvmMagnitudeOf(40));
  EXPECT_EQ(e.node.previews[0].at(contract)[0]->VMStateHash, mode().StateRoot());

  // A pass that fetches nothing leaves the root.
  const types::Digest r = mode().StateRoot();
  EXPECT_FALSE(mode().executeRecvTxList(100));
  EXPECT_EQ(mode().StateRoot(), r);
  // Taken up once: the same transactions fed again are refused.
  ASSERT_FALSE(feed({open, call}));
  EXPECT_FALSE(mode().executeRecvTxList(100));
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(42));

  auto [bad, err] = mode().ViewContract(contract, sender, types::Bytes(20, 1), {});
  EXPECT_EQ(err.text(), "input not address");
  EXPECT_EQ(view(e, lt::Addr(30)), types::Bytes{});
}

TEST_F(NvmMode, RestartKeepsTheBalances) {
  ASSERT_FALSE(feed({nvmOpen(contract, 1, 1, 300), nvmCall(contract, 2, 1, 7)}));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  const types::Digest root = mode().StateRoot();
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();

  engine::EngineUnderTest again;
  make(again, true);
  EXPECT_EQ(mode(again).StateRoot(), root);
  EXPECT_EQ(view(again, sender), nvmMagnitudeOf(307));
  EXPECT_EQ(mode(again).TrieBalance(sender), types::CurrencyFromI64(307));
  (void)again.ct->Close();
}

// An engine whose balance root does not read at its start (its record cut,
// naming a trie node that is not stored, or its trie's root node gone)
// refuses its contract store: it runs without its EVM context, executes and
// writes nothing (the transactions wait), and its views answer the refusal,
// which names the store and the record. Before, it logged the failure and
// started on an empty trie: every balance read 0, and its next pass wrote
// that trie's root over the stored one. The record put back, the balances
// are back and the engine goes on.
TEST_F(NvmMode, ABalanceRootThatDoesNotReadRefusesTheStoreUntilItIsPutBack) {
  const types::Bytes rootKey(nvmBalanceRootKey.begin(), nvmBalanceRootKey.end());
  struct rootCase {
    const char* name;
    bool node;  // the root's trie node damaged rather than the root's record
    std::optional<types::Bytes> put;  // none: removed
    const char* says;
  };
  const rootCase cases[] = {
      {"the root's record cut", false, types::Bytes(5, 1),
       "holds a root of the balances that does not read (record NvmBalanceTrieRoot holds 5 bytes, not 32)"},
      {"the root naming no stored node", false, types::Bytes(32, 0x5a), "holds the balances' trie at root 5a5a"},
      {"the root's node gone", true, std::nullopt, "holds the balances' trie at root "},
  };
  const std::string store = dir.Sub("e") + "/vm/contract_db";
  ASSERT_FALSE(feed({nvmOpen(contract, 1, 1, 300), nvmCall(contract, 2, 1, 7)}));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  const types::Digest root = mode().StateRoot();
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  for (const rootCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    const types::Bytes key = rc.node ? types::Bytes(root.begin(), root.end()) : rootKey;
    const std::optional<types::Bytes> was =
        engine::TestReplaceStoreEntry(store, key, [&](const std::optional<types::Bytes>&) { return rc.put; });
    ASSERT_TRUE(was.has_value());
    const std::map<types::Bytes, types::Bytes> damaged = engine::TestStoreEntries(store);
    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    engine::EngineUnderTest again;
    make(again, true);
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(again.ct->GetEVMC(), nullptr) << "balances served over a root that does not read";
    EXPECT_EQ(logged->Count("EVM database not served: store " + store + " " + rc.says), 1u);
    for (auto [out, err] : {again.ct->ViewContract(contract, sender, types::Bytes(sender.begin(), sender.end()), {}),
                            mode(again).ViewContract(contract, sender, types::Bytes(sender.begin(), sender.end()), {})}) {
      EXPECT_FALSE(out.has_value()) << "a balance answered";
      EXPECT_NE(err.text().find("store " + store + " " + rc.says), std::string::npos) << err.text();
    }
    TxList l;
    l.Map[sender] = {nvmCall(contract, 3, 1, 5)};
    ASSERT_FALSE(again.ct->PutTransactionToRecvList(std::move(l)));
    EXPECT_FALSE(mode(again).executeRecvTxList(mode(again).LocalRound()));
    ASSERT_FALSE(again.ct->Close());
    again.ct.reset();
    EXPECT_TRUE(engine::TestStoreEntries(store) == damaged) << "the store was written while refused";

    // Put back: the balances as they were, and the engine goes on.
    (void)engine::TestReplaceStoreEntry(store, key, [&](const std::optional<types::Bytes>&) { return was; });
    engine::EngineUnderTest restored;
    make(restored, true);
    ASSERT_NE(restored.ct->GetEVMC(), nullptr);
    EXPECT_EQ(mode(restored).StateRoot(), root);
    EXPECT_EQ(view(restored, sender), nvmMagnitudeOf(307));
    ASSERT_FALSE(restored.ct->Close());
  }
}

// A view of a balance whose trie nodes its store no longer holds (the
// root's intact) answers the store's failure; before, it answered 0.
TEST_F(NvmMode, AViewOfABalanceThatDoesNotReadAnswersTheFailure) {
  const types::Address other = lt::Addr(8);
  TxList l;
  l.Map[sender] = {nvmOpen(contract, 1, 1, 300)};
  l.Map[other] = {nvmCall(contract, 1, 1, 11)};
  ASSERT_FALSE(e.ct->PutTransactionToRecvList(std::move(l)));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  const types::Digest root = mode().StateRoot();
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  // The trie's nodes below its root go.
  const std::string store = dir.Sub("e") + "/vm/contract_db";
  size_t gone = 0;
  for (const auto& [key, value] : engine::TestStoreEntries(store)) {
    if (key.size() != root.size() || std::equal(key.begin(), key.end(), root.begin())) continue;
    (void)engine::TestReplaceStoreEntry(store, key, [](const std::optional<types::Bytes>&) { return std::nullopt; });
    ++gone;
  }
  ASSERT_GT(gone, 0u);
  engine::EngineUnderTest again;
  make(again, true);
  ASSERT_NE(again.ct->GetEVMC(), nullptr) << "the root reads";
  for (const types::Address& who : {sender, other}) {
    auto [out, err] = mode(again).ViewContract(contract, sender, types::Bytes(who.begin(), who.end()), {});
    EXPECT_TRUE(err) << "a balance the store does not hold answered";
    EXPECT_FALSE(out.has_value());
  }
  (void)again.ct->Close();
}

// A balance its store fails to read (every read of the contract store
// failing, after the balances' root read at the start) is not taken as 0: a
// pass that would credit it runs none of its transactions, which wait, and
// writes nothing; a revoke of it takes nothing back and answers the
// failure, naming the store and the record. Before, the pass took the
// balance as 0 and ran: its commit failed, and the transactions counted as
// executed with their credit lost (a store that read again would have had
// the credit alone written over the balance); the revoke was logged as of
// a balance not found. The store reading again, the pass credits the
// balance and the revoke takes its amount back.
TEST_F(NvmMode, ABalanceThatDoesNotReadIsNotCreditedOverNorRevoked) {
  util::storage::faulttest::StoreFaults faults;
  const util::storage::StorageFactory f =
      util::storage::faulttest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults);
  ASSERT_FALSE(e.ct->Close());
  const std::string folder = dir.Sub("faulty"), store = folder + "/vm/contract_db";
  ASSERT_NO_FATAL_FAILURE(nvmMakeOn(e, c, folder, f, false));
  TxList l;
  l.Map[sender] = {nvmOpen(contract, 1, 1, 300)};
  l.Map[lt::Addr(8)] = {nvmCall(contract, 1, 1, 11)};
  ASSERT_FALSE(e.ct->PutTransactionToRecvList(std::move(l)));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  ASSERT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(300));
  const types::Digest root = mode().StateRoot();
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  const std::map<types::Bytes, types::Bytes> before = engine::TestStoreEntries(store);

  // Opened again (its root reads), then every read of its store fails.
  ASSERT_NO_FATAL_FAILURE(nvmMakeOn(e, c, folder, f, true));
  ASSERT_EQ(mode().StateRoot(), root);
  faults.reads = "/vm/contract_db";
  const types::TxPtr call = nvmCall(contract, 2, 1, 5);
  ASSERT_FALSE(feed({call}));
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  EXPECT_FALSE(mode().executeRecvTxList(mode().LocalRound())) << "a pass ran over a balance that does not read";
  util::clog::SetLoggerRuntime(nullptr);
  const std::string says =
      util::strfmt::Sprintf("store %s: the balance of %x (record ", store, types::ByteView(sender));
  EXPECT_EQ(logged->Count(says), 1u) << says;
  EXPECT_EQ(logged->Count(store + ": Input/output error"), 1u) << "the store's error";
  EXPECT_EQ(mode().StateRoot(), root);
  EXPECT_EQ(e.ct->RecvTxList().GetSnapshot().Map.count(sender), 1u) << "the pass's transaction does not wait";
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  faults.reads.clear();
  EXPECT_TRUE(engine::TestStoreEntries(store) == before) << "the store was written while its reads failed";

  // The store reads again: the credit goes onto the balance.
  ASSERT_NO_FATAL_FAILURE(nvmMakeOn(e, c, folder, f, true));
  ASSERT_FALSE(feed({call}));
  EXPECT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(305));
  EXPECT_EQ(mode().TrieBalance(lt::Addr(8)), types::CurrencyFromI64(11));
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();

  // A revoke of the executed call while the reads fail takes nothing back
  // and answers the failure; once they read, it takes its amount.
  ASSERT_NO_FATAL_FAILURE(nvmMakeOn(e, c, folder, f, true));
  const types::TxPtr more = nvmCall(contract, 3, 1, 1);
  ASSERT_FALSE(feed({more}));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  const types::Digest executed = mode().StateRoot();
  faults.reads = "/vm/contract_db";
  const engine::msgPutRevokeTxList back = revokeOf(more, 20, &e.node.keys.sk);
  Error refused = revoke(back);
  EXPECT_NE(refused.text().find(says), std::string::npos) << refused.text();
  EXPECT_TRUE(mode().RevokedTxList().empty());
  EXPECT_EQ(mode().StateRoot(), executed);
  faults.reads.clear();
  ASSERT_FALSE(revoke(back));
  EXPECT_EQ(mode().RevokedTxList().size(), 1u);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(286));
  ASSERT_FALSE(e.ct->Close());
}

// A pass whose commit the disk refuses (every write of the contract store
// failing: a full disk) counts none of its transactions as run: no result
// goes out, the transactions wait in the receive list and stay unconfirmed,
// the balances read as the store keeps them, and the line names the store,
// its root and the disk's error. A revoke of an executed transaction takes
// nothing back and answers that refusal. Before, the pass counted its
// transactions as executed and sent their results over a root the store
// never held (a restart lost the credit for good), and a revoke counted as
// done. Once the store takes writes the next pass credits the balance once,
// and the revoke takes its amount; both hold after a restart.
TEST_F(NvmMode, APassWhoseCommitTheDiskRefusesRunsAgainOnceItTakesWrites) {
  util::storage::faulttest::StoreFaults faults;
  const util::storage::StorageFactory f =
      util::storage::faulttest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults);
  ASSERT_FALSE(e.ct->Close());
  const std::string folder = dir.Sub("full"), store = folder + "/vm/contract_db";
  ASSERT_NO_FATAL_FAILURE(nvmMakeOn(e, c, folder, f, false));
  const types::TxPtr open = nvmOpen(contract, 1, 1, 300);
  ASSERT_FALSE(feed({open}));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  const types::Digest root = mode().StateRoot();
  const size_t results = e.node.previews.size();

  faults.writes = "/vm/contract_db";
  // A second contract opened: a pass that counts it sends its result.
  const types::TxPtr second = nvmOpen(vmledger::testing::ContractAddr(4), 2, 1, 5);
  const types::RefTxInfo key = *types::MakeRefTxInfo(sender, *second);
  ASSERT_FALSE(unconfirmed({second}));
  ASSERT_FALSE(feed({second}));
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  EXPECT_FALSE(mode().executeRecvTxList(mode().LocalRound())) << "a pass the disk refused counted as run";
  util::clog::SetLoggerRuntime(nullptr);
  const std::string says =
      util::strfmt::Sprintf("store %s: the balances' commit over root %x failed (", store, types::ByteView(root));
  EXPECT_EQ(logged->Count(says), 1u) << says;
  EXPECT_EQ(logged->Count(store + ": No space left on device): the pass runs none of its transactions, which wait "
                                  "for the next"),
            1u);
  EXPECT_EQ(mode().StateRoot(), root);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(300));
  EXPECT_EQ(view(e, sender), nvmMagnitudeOf(305)) << "the stored balance and the unconfirmed open";
  EXPECT_EQ(e.node.previews.size(), results) << "a result sent for a pass the store does not hold";
  EXPECT_EQ(e.ct->ExecutedTxList().count(key), 0u);
  EXPECT_EQ(mode().UnconfirmedTxList().count(key), 1u);
  EXPECT_EQ(e.ct->RecvTxList().GetSnapshot().Map.count(sender), 1u) << "the pass's transaction does not wait";

  const engine::msgPutRevokeTxList back = revokeOf(open, 20, &e.node.keys.sk);
  Error refused = revoke(back);
  EXPECT_NE(refused.text().find(says), std::string::npos) << refused.text();
  EXPECT_TRUE(mode().RevokedTxList().empty());
  EXPECT_EQ(mode().StateRoot(), root);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(300));

  // The store takes writes again: the open runs once, the revoke takes its
  // amount.
  faults.writes.clear();
  EXPECT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(305));
  EXPECT_EQ(e.node.previews.size(), results + 1);
  EXPECT_EQ(e.ct->ExecutedTxList().count(key), 1u);
  EXPECT_TRUE(mode().UnconfirmedTxList().empty());
  EXPECT_TRUE(mode().BalanceUnconfirmed().empty());
  EXPECT_FALSE(mode().executeRecvTxList(mode().LocalRound())) << "the open run twice";
  ASSERT_FALSE(revoke(back));
  EXPECT_EQ(mode().RevokedTxList().size(), 1u);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(285));
  const types::Digest after = mode().StateRoot();
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  const std::map<types::Bytes, types::Bytes> kept = engine::TestStoreEntries(store);

  // Reopened, the store holds what was committed; a pass the disk refuses
  // writes nothing there.
  ASSERT_NO_FATAL_FAILURE(nvmMakeOn(e, c, folder, f, true));
  EXPECT_EQ(mode().StateRoot(), after);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(285));
  faults.writes = "/vm/contract_db";
  ASSERT_FALSE(feed({nvmCall(contract, 3, 1, 9)}));
  EXPECT_FALSE(mode().executeRecvTxList(mode().LocalRound()));
  (void)e.ct->Close();
  e.ct.reset();
  faults.writes.clear();
  EXPECT_TRUE(engine::TestStoreEntries(store) == kept) << "the store was written while it refused writes";
}

// An engine whose state rests on its own records goes on when its ledger's
// record of its committee does not read (cut), but takes no runner's
// registration and writes nothing over the record, and its log says so.
// Before, the record was taken as no committee, and a registration wrote
// the engine's new committee over it.
TEST_F(NvmMode, ACommitteeRecordThatDoesNotReadIsNotWrittenOver) {
  // The engine's ledger keeps its tables.
  const vmledger::testing::StorageOn storage;
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  ASSERT_NO_FATAL_FAILURE(make(e, false));
  ASSERT_FALSE(feed({nvmOpen(contract, 1, 1, 300)}));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  ASSERT_FALSE(e.ct->Close());
  e.ct.reset();
  const std::string folder = dir.Sub("e"), etc = folder + "/vm/etc";
  const types::Bytes key(vmledger::EtcCommittee, vmledger::EtcCommittee + std::strlen(vmledger::EtcCommittee));
  (void)engine::TestReplaceStoreEntry(etc, key, [](const std::optional<types::Bytes>&) { return types::Bytes(5, 1); });
  const std::map<types::Bytes, types::Bytes> before = engine::TestStoreEntries(etc);
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  engine::EngineUnderTest again;
  make(again, true);
  util::clog::SetLoggerRuntime(nullptr);
  const std::string says = "record cmt of the engine's ledger in " + etc + " does not read (read overflow : 1*24>5)";
  EXPECT_EQ(logged->Count("VM ledger in " + folder + "/vm does not read at its start (" + says +
                          "): nothing is written over it"),
            1u)
      << says;
  EXPECT_EQ(view(again, sender), nvmMagnitudeOf(300)) << "the balances not served";

  auto runner = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(runner.ok());
  engine::msgRegisterVmRunner m;
  m.addr = lt::Addr(20);
  m.vpkey = runner->pk;
  m.enterRound = again.ct->VmRound();
  m.sign = *types::SignByValidationKey(&runner->sk, m.SigningBytes());
  again.node.known[m.addr] = runner->pk;
  (void)again.ct->onReceiveRegisterVmRunner(engine::TestMessage(engine::TestWrite(m)));
  EXPECT_TRUE(again.ct->CState().candidates.empty()) << "a runner registered over a committee that does not read";
  again.ct->OnChangeVmRound(again.ct->VmRound() + 1);
  ASSERT_FALSE(again.ct->Close());
  again.ct.reset();
  EXPECT_TRUE(engine::TestStoreEntries(etc) == before) << "the committee's record written over";
}

// An unconfirmed transaction is revoked by age only when it is more than
// five VM rounds old.
TEST_F(NvmMode, UnconfirmedTransactionsTimeOutAfterFiveRounds) {
  struct Case {
    int64_t age;
    bool revoked;
  };
  const Case cases[] = {{0, false}, {5, false}, {6, true}, {-3, false}};
  e.ct->OnChangeQuarnRound(10);  // VM round 30
  ASSERT_EQ(e.ct->VmRound(), 30u);
  for (const Case& k : cases) {
    const auto round = static_cast<types::TxRoundNum>(30 - k.age);
    const types::TxPtr tx = nvmCall(contract, static_cast<types::TxHeight>(100 + k.age), round, 5);
    ASSERT_FALSE(unconfirmed({tx}));
    mode().revokeTxListByTimeout();
    const types::RefTxInfo key = *types::MakeRefTxInfo(sender, *tx);
    EXPECT_EQ(mode().RevokedTxList().count(key), k.revoked ? 1u : 0u) << k.age;
    EXPECT_EQ(mode().UnconfirmedTxList().count(key), k.revoked ? 0u : 1u) << k.age;
  }
  // Three are left of 5 each.
  EXPECT_EQ(mode().BalanceUnconfirmed().at(sender), types::CurrencyFromI64(15));
}

TEST_F(NvmMode, OnlySignedRevokeListsCountAndEachOnlyOnce) {
  const types::TxPtr open = nvmOpen(contract, 1, 1, 50);
  const types::TxPtr call = nvmCall(contract, 2, 1, 20);
  ASSERT_FALSE(feed({open, call}));
  ASSERT_TRUE(mode().executeRecvTxList(mode().LocalRound()));
  ASSERT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(70));
  const types::Digest root = mode().StateRoot();

  auto other = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    engine::msgPutRevokeTxList msg;
    const char* err;
  };
  engine::msgPutRevokeTxList forged = revokeOf(call, 20, &other->sk);
  engine::msgPutRevokeTxList altered = revokeOf(call, 20, &e.node.keys.sk);
  std::dynamic_pointer_cast<types::TxRevoke>(altered.Txs.Map[sender][0])->RefLink = *types::MakeRefTxInfo(sender, *open);
  const Case refused[] = {
      {"unsigned", revokeOf(call, 20, nullptr), "revoke list not signed"},
      {"forged", forged, "signature verification failed"},
      {"altered", altered, "signature verification failed"},
  };
  for (const Case& k : refused) {
    Error err = revoke(k.msg);
    EXPECT_EQ(err.text(), k.err) << k.name;
    EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(70)) << k.name;
    EXPECT_EQ(mode().StateRoot(), root) << k.name;
  }

  const engine::msgPutRevokeTxList good = revokeOf(call, 20, &e.node.keys.sk);
  ASSERT_FALSE(revoke(good));
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(50));
  EXPECT_NE(mode().StateRoot(), root);
  const types::Digest after = mode().StateRoot();
  ASSERT_FALSE(revoke(good));  // the same list again takes nothing more
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(50));
  EXPECT_EQ(mode().StateRoot(), after);

  // A revoke that would leave nothing is refused.
  ASSERT_FALSE(revoke(revokeOf(open, 50, &e.node.keys.sk)));
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(50));

  // The engine's own revoke lists are signed so that its runners take them
  // (the sending node's handler sees the broadcast first).
  e.ct->PutRevokeTxList(revokeOf(open, 15, nullptr).Txs);
  EXPECT_EQ(mode().TrieBalance(sender), types::CurrencyFromI64(35));
}

TEST_F(NvmMode, SignedRevokeListsTakeBackUnconfirmedTransactionsForGood) {
  const types::TxPtr call = nvmCall(contract, 2, 1, 20);
  ASSERT_FALSE(unconfirmed({call, nvmCall(contract, 3, 1, 4)}));
  ASSERT_EQ(mode().BalanceUnconfirmed().at(sender), types::CurrencyFromI64(24));
  EXPECT_TRUE(revoke(revokeOf(call, 20, nullptr)));
  EXPECT_EQ(mode().BalanceUnconfirmed().at(sender), types::CurrencyFromI64(24));

  engine::msgPutRevokeTxList twice = revokeOf(call, 20, nullptr);
  twice.Txs.Map[sender].push_back(twice.Txs.Map[sender][0]);
  twice.sender = *e.node.host;
  twice.signedList = true;
  twice.sign = *types::SignByValidationKey(&e.node.keys.sk, *twice.SigningBytes());
  ASSERT_FALSE(revoke(twice));
  EXPECT_EQ(mode().BalanceUnconfirmed().at(sender), types::CurrencyFromI64(4));
  EXPECT_EQ(mode().RevokedTxList().size(), 1u);
  // offered again as unconfirmed: ignored
  ASSERT_FALSE(unconfirmed({call}));
  EXPECT_EQ(mode().BalanceUnconfirmed().at(sender), types::CurrencyFromI64(4));
}

TEST_F(NvmMode, UnconfirmedListsNeedTheSendersSignature) {
  engine::msgPutUnconfirmedTxList m;
  m.recvTxs.Map[sender] = {nvmCall(contract, 2, 1, 20)};
  m.sender = *e.node.host;
  Error err = e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(engine::TestWrite(m)));
  EXPECT_EQ(err.text(), "signature verification failed");
  m.sender = lt::Addr(40);  // a runner whose key is not known
  e.node.runners.insert(m.sender);
  err = e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(TestWrite(m)));
  EXPECT_EQ(err.text(), "sender key not found");
  // signed with the sender's own key, but the sender runs no engine
  auto kp = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(kp.ok());
  m.sender = lt::Addr(41);
  e.node.known[m.sender] = kp->pk;
  auto sb = m.SigningBytes();
  ASSERT_TRUE(sb.ok());
  m.sign = *types::SignByValidationKey(&kp->sk, *sb);
  err = e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(TestWrite(m)));
  EXPECT_EQ(err.text(), "sender is not a vm runner");
  EXPECT_TRUE(mode().BalanceUnconfirmed().empty());
  EXPECT_TRUE(e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(types::Bytes{1, 2})));
}


// ---------------------------------------------------------------- crash

// An NVM engine on a folder whose contract database goes through f.
void nvmMakeOn(engine::EngineUnderTest& x, network::BusCluster& c, const std::string& folder,
               const util::storage::StorageFactory& f, bool readData) {
  x.realEvm = true;
  x.readData = readData;
  x.dbFolder = folder;
  x.storeMaker = f;
  x.openContractDB = nvmOpener(f);
  x.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), engine::TestGenesisConfig("NVM"));
}

// Before: 300 for the sender; the writer executes a call of 7 more.
void nvmCrashPrepare(const std::string& folder) {
  network::BusCluster c;
  engine::EngineUnderTest x;
  nvmMakeOn(x, c, folder, util::storage::leveldbstorage::Factory(), false);
  TxList l;
  l.Map[lt::Addr(7)] = {nvmOpen(vmledger::testing::ContractAddr(3), 1, 1, 300)};
  ASSERT_FALSE(x.ct->PutTransactionToRecvList(l));
  auto* m = dynamic_cast<NonVMContext*>(x.ct->GetExVmeContext());
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->executeRecvTxList(m->LocalRound()));
  ASSERT_FALSE(x.ct->Close());
}

[[maybe_unused]] const bool nvmRegCrash = lt::RegisterCrashWriter(
    "nvm-balance-trie", [](const std::string& folder, const util::storage::StorageFactory& f) {
      exec::Test_ContractLog.store(false);
      network::BusCluster c;
      engine::EngineUnderTest x;
      nvmMakeOn(x, c, folder, f, true);
      auto* m = dynamic_cast<NonVMContext*>(x.ct->GetExVmeContext());
      if (!m) std::_Exit(6);
      TxList l;
      l.Map[lt::Addr(7)] = {nvmCall(vmledger::testing::ContractAddr(3), 2, 1, 7),
                            nvmCall(vmledger::testing::ContractAddr(3), 3, 1, 0)};
      l.Map[lt::Addr(8)] = {nvmCall(vmledger::testing::ContractAddr(3), 1, 1, 11)};
      if (x.ct->PutTransactionToRecvList(l)) std::_Exit(7);
      if (!m->executeRecvTxList(m->LocalRound())) std::_Exit(8);
      (void)x.ct->Close();
    });

TEST(NvmModeCrash, BalanceTrieReopensOldOrNew) {
  const bool contractLog = exec::Test_ContractLog.exchange(false);
  lt::KillPointReport r = lt::ForEachKillPoint("nvm-balance-trie", nvmCrashPrepare, [](const std::string& folder) {
    network::BusCluster c;
    engine::EngineUnderTest x;
    nvmMakeOn(x, c, folder, util::storage::leveldbstorage::Factory(), true);
    auto* m = dynamic_cast<NonVMContext*>(x.ct->GetExVmeContext());
    if (!m) return lt::CrashState::Mixed;
    const types::Currency a = m->TrieBalance(lt::Addr(7)), b = m->TrieBalance(lt::Addr(8));
    (void)x.ct->Close();
    if (a == types::CurrencyFromI64(300) && b.Sign() == 0) return lt::CrashState::Before;
    if (a == types::CurrencyFromI64(307) && b == types::CurrencyFromI64(11)) return lt::CrashState::After;
    return lt::CrashState::Mixed;
  });
  engine::ExpectBeforeAndAfter(r);
  exec::Test_ContractLog.store(contractLog);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::modes

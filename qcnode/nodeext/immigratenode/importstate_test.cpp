#include "nodeext/immigratenode/importstate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "nodeext/immigratenode/immigrate_test.h"
#include "nodeext/immigratenode/importtx.h"
#include "network/netsub/prober/utils/logcapture_test.h"

namespace qc::nodeext::immigratenode {
namespace {

using testing::MakeTestKey;
using testing::MakeTx;

TEST(ImportAccountState, StepNames) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "SET_HOST"},      {1, "BECOME_HOST"}, {2, "BECOME_HOST_WAITING"}, {3, "BECOME_GUEST"},
      {4, "BECOME_GUEST_FIND"}, {5, "TRANSFER_HOLD_CHAIN"}, {6, "DOWNLOAD_TXS"}, {7, "COMPLETE"},
      {8, "CLOSING"},       {9, "Unknown"},     {-1, "Unknown"},           {INT64_MIN, "Unknown"},
  };
  ImportAccountState st;
  EXPECT_EQ(st.getStepString(), "SET_HOST");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    st.setStep(c.first);
    EXPECT_EQ(st.getStep(), c.first);
    EXPECT_EQ(st.getStepString(), c.second);
  }
}

TEST(ImportAccountState, CountersAndMessages) {
  ImportAccountState st;
  st.incCount();
  st.incCount();
  st.setStep(STEP_SET_HOST);  // the same step keeps the count
  EXPECT_EQ(st.getCount(), 2);
  st.stepNext();  // never resets it
  EXPECT_EQ(st.getStep(), STEP_BECOME_HOST);
  EXPECT_EQ(st.getCount(), 2);
  st.setStep(STEP_BECOME_GUEST);
  EXPECT_EQ(st.getCount(), 0);

  st.incRetryCount();
  st.incRetryCount();
  EXPECT_EQ(st.getRetryCount(), 2);
  st.clearRetryCount();
  EXPECT_EQ(st.getRetryCount(), 0);

  st.setMessage("BECOME_HOST", 42);
  EXPECT_EQ(st.getMessage(), "BECOME_HOST");
  EXPECT_EQ(st.getTryRound(), 42u);
  st.setExitingGuest(true);
  EXPECT_TRUE(st.getExitingGuest());
  st.setHoldTxHeight(std::make_shared<HoldTxHeight>(HoldTxHeight{9, 2}));
  ASSERT_TRUE(st.getHoldTxHeight());
  EXPECT_EQ(st.getHoldTxHeight()->top, 9);
  EXPECT_EQ(st.getHoldTxHeight()->bottom, 2);
}

TEST(ImportAccountState, ProposedTxByKind) {
  ImportAccountState st;
  types::TxPtr host = MakeTx(types::TX_BECOME_HOST, 1);
  types::TxPtr guest = MakeTx(types::TX_BECOME_GUEST, 2);
  st.setProposedTx(types::TX_BECOME_HOST, host);
  st.setProposedTx(types::TX_BECOME_GUEST, guest);
  EXPECT_EQ(st.getBecomeHostTx(), host);
  EXPECT_EQ(st.getBecomeGuestTx(), guest);
  // Another kind changes nothing; none under kind 3 clears only the guest one.
  st.setProposedTx(types::TX_TRANSFER_COIN, nullptr);
  EXPECT_EQ(st.getBecomeHostTx(), host);
  EXPECT_EQ(st.getBecomeGuestTx(), guest);
  st.setProposedTx(types::TX_BECOME_GUEST, nullptr);
  EXPECT_EQ(st.getBecomeHostTx(), host);
  EXPECT_EQ(st.getBecomeGuestTx(), nullptr);
}

TEST(ImportAccountState, ProposeSignTxKeepsOnePending) {
  ImportAccountState st;
  types::TxPtr first = MakeTx(types::TX_BECOME_HOST, 1);
  types::TxPtr second = MakeTx(types::TX_BECOME_GUEST, 2);
  std::vector<std::string> told;
  auto record = [&told](Error e) { told.push_back(e ? e.text() : "ok"); };

  EXPECT_TRUE(st.ProposeSignTx(first, record));
  EXPECT_TRUE(told.empty());  // told only by whoever proposes it
  EXPECT_FALSE(st.ProposeSignTx(second, record));
  EXPECT_FALSE(st.ProposeSignTx(second, nullptr));
  ASSERT_EQ(told, std::vector<std::string>{"already have a propose Tx"});

  ProposeSignedTXPtr taken = st.TakeProposeTx();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Tx, first);
  ASSERT_TRUE(taken->Result);
  taken->Result(Error());
  EXPECT_EQ(told.back(), "ok");
  EXPECT_EQ(st.TakeProposeTx(), nullptr);

  // A kind without a flexible signature is refused.
  told.clear();
  EXPECT_FALSE(st.ProposeSignTx(MakeTx(types::TX_VME_BLOCK, 3), record));
  EXPECT_FALSE(st.ProposeSignTx(nullptr, record));
  EXPECT_EQ(told, (std::vector<std::string>{"Tx not signed", "Tx not signed"}));
  EXPECT_EQ(st.TakeProposeTx(), nullptr);
}

TEST(ImportAccountState, SetUnsignedTx) {
  const types::Digest hash = types::GetDigest(types::TxHeight(77));
  {
    SCOPED_TRACE("without a key: kept for an outside signer, none clears");
    ImportAccountState st;
    types::TxPtr tx = MakeTx(types::TX_BECOME_HOST, 1);
    EXPECT_TRUE(st.SetUnsignedTx(hash, tx));
    ASSERT_TRUE(st.GetUnsignedTx());
    EXPECT_EQ(st.GetUnsignedTx()->Tx, tx);
    EXPECT_EQ(st.GetUnsignedTx()->TxHash, hash);
    EXPECT_TRUE(st.SetUnsignedTx(hash, nullptr));
    EXPECT_EQ(st.GetUnsignedTx(), nullptr);
  }
  {
    SCOPED_TRACE("the import already has that transaction");
    ImportAccountState st;
    types::TxPtr waiting = MakeTx(types::TX_BECOME_GUEST, 1);
    ASSERT_TRUE(st.SetUnsignedTx(hash, waiting));
    st.setProposedTx(types::TX_BECOME_HOST, MakeTx(types::TX_BECOME_HOST, 1));
    st.setProposedTx(types::TX_BECOME_GUEST, MakeTx(types::TX_BECOME_GUEST, 2));
    EXPECT_FALSE(st.SetUnsignedTx(hash, MakeTx(types::TX_BECOME_HOST, 3)));
    EXPECT_FALSE(st.SetUnsignedTx(hash, MakeTx(types::TX_BECOME_GUEST, 3)));
    EXPECT_EQ(st.GetUnsignedTx()->Tx, waiting);
  }
  const testing::TestKey key = MakeTestKey();
  auto signer = [&key](types::TxData& tx) { return signTx(tx, &key.sk); };
  {
    SCOPED_TRACE("auto-signed: parked for proposal, not stored as unsigned");
    ImportAccountState st(signer);
    types::TxPtr tx = MakeTx(types::TX_BECOME_HOST, 1);
    EXPECT_TRUE(st.SetUnsignedTx(hash, tx));
    EXPECT_EQ(st.GetUnsignedTx(), nullptr);
    ProposeSignedTXPtr p = st.TakeProposeTx();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Tx, tx);
    EXPECT_EQ(p->Tx->GetSignature()->alg, types::KeyAlgorithm_Ed25519);
  }
  {
    SCOPED_TRACE("auto-signed while a proposal is pending: refused, and said so");
    ImportAccountState st(signer);
    types::TxPtr pending = MakeTx(types::TX_BECOME_GUEST, 5);
    ASSERT_TRUE(st.ProposeSignTx(pending, nullptr));
    EXPECT_FALSE(st.SetUnsignedTx(hash, MakeTx(types::TX_BECOME_HOST, 1)));
    EXPECT_EQ(st.GetUnsignedTx(), nullptr);
    ProposeSignedTXPtr p = st.TakeProposeTx();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Tx, pending);
  }
  {
    SCOPED_TRACE("auto-signing fails: kept for an outside signer");
    ImportAccountState st([](types::TxData&) { return Error::Text("signer down"); });
    types::TxPtr tx = MakeTx(types::TX_BECOME_HOST, 1);
    EXPECT_TRUE(st.SetUnsignedTx(hash, tx));
    ASSERT_TRUE(st.GetUnsignedTx());
    EXPECT_EQ(st.GetUnsignedTx()->Tx, tx);
    EXPECT_EQ(st.TakeProposeTx(), nullptr);
  }
}

TEST(ImportAccountState, LastErrorAcrossThreads) {
  ImportAccountState st;
  EXPECT_FALSE(st.getLastError());
  std::atomic<bool> sawTorn{false};
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const Error e = st.getLastError();
      if (e && e.text().rfind("step ", 0) != 0) sawTorn = true;
    }
  });
  for (int i = 0; i < 2000; ++i) st.setLastError(Error::Text("step " + std::to_string(i)));
  reader.join();
  EXPECT_FALSE(sawTorn);
  EXPECT_EQ(st.getLastError().text(), "step 1999");
  st.setLastError(Error());
  EXPECT_FALSE(st.getLastError());
}

std::vector<std::string> fileLines(const std::string& name) {
  std::ifstream in(name);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using ImportLog = testing::ScratchDirTest;

TEST_F(ImportLog, LinesOfOneImport) {
  auto log = std::make_unique<network::netsub::prober::utils::testing::LogCapture>();
  ImportAccountState st;
  st.saveLog("before the node id");  // dropped
  EXPECT_EQ(st.getLogMessage(), "");
  EXPECT_EQ(st.logFileName(), "");
  const std::string id(64, 'a');
  st.setNodeId(id);
  st.saveLog("ProcessStep[0] first");
  st.saveLog("ProcessStep[0] second");
  const auto echoed = log->Lines();
  log.reset();

  EXPECT_EQ(st.logFileName(), "node_" + id + ".log");
  EXPECT_EQ(st.getLogMessage(), "ProcessStep[0] second");
  const std::vector<std::string> got = fileLines("node_" + id + ".log");
  ASSERT_EQ(got.size(), 2u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, stamp)) << got[0];
  EXPECT_EQ(m[1], "ProcessStep[0] first");
  ASSERT_TRUE(std::regex_match(got[1], m, stamp)) << got[1];
  EXPECT_EQ(m[1], "ProcessStep[0] second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  const std::vector<std::string> want = {"<AccountImmigrate> ProcessStep[0] first\n",
                                         "<AccountImmigrate> ProcessStep[0] second\n"};
  ASSERT_EQ(echoed.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(echoed[i].text, want[i]);
    EXPECT_EQ(echoed[i].mask, util::clog::CL_Main.value());
    EXPECT_EQ(echoed[i].level, util::clog::L_CRITICAL_ERROR);
  }
}

TEST_F(ImportLog, UnwritableFileLosesTheLine) {
  {
    network::netsub::prober::utils::testing::LogCapture log;
    saveLog("no-such-folder/node_x.log", "lost");
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_FALSE(std::filesystem::exists("no-such-folder"));

  // An existing file is appended to, never replaced.
  saveLog("plain.log", "one");
  saveLog("plain.log", "two");
  const std::vector<std::string> got = fileLines("plain.log");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(": one"), std::string::npos);
  EXPECT_NE(got[1].find(": two"), std::string::npos);
}

}  // namespace
}  // namespace qc::nodeext::immigratenode

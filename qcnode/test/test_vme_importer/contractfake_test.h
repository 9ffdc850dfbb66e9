// A node for the contract tests: it builds the transactions the contract
// record asks for (or fails them as told), checks the second pass's
// signature against the creator's key, answers account requests and views
// as told, and runs engines that record what is put into their receive
// lists.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/contractnode.h"
#include "types/core/flexkey.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/contractlog/contractlog.h"
#include "types/keystore/keystore.h"
#include "vmengine/nullengine_test.h"
#include "vmengine/vmengine.h"

namespace qc::test::test_vme_importer::testing {

// An address of one repeated byte and a class (its texts are easy to read).
inline types::Address FilledAddress(uint8_t b, uint8_t cls) {
  types::Address a{};
  a.fill(b);
  a[23] = cls;
  return a;
}

// An engine that keeps the lists put into its receive list.
class RecvListEngine final : public vmengine::testutil::NullVmEngine {
 public:
  RecvListEngine(const types::Address& id, bool single) : NullVmEngine(id), single_(single) {}
  std::vector<vmengine::TxList> received;
  Error putError;

  bool IsSingleMode() const override { return single_; }
  Error PutTransactionToRecvList(vmengine::TxList txList) override {
    received.push_back(std::move(txList));
    return putError;
  }

 private:
  bool single_;
};

// How the fake node treats a transaction it is asked to build.
enum class TxOutcome {
  Build,          // hash, then the signed transaction proposed
  ReportFailure,  // the failure reported to the callback at the first pass
  Refuse,         // an error returned, the callback not called
};

class FakeContractNode final : public ContractNode {
 public:
  explicit FakeContractNode(types::FlexPublicKey creatorPk) : creatorPk_(std::move(creatorPk)) {}

  types::RoundNum round = 20;
  int state = 4;
  TxOutcome createOutcome = TxOutcome::Build;
  TxOutcome callOutcome = TxOutcome::Build;
  types::Address madeContract = FilledAddress(0x77, types::AccountClass_Contract);
  // Passes seen: (signed?, signed height), and what a proposal carried.
  struct Pass {
    bool signedPass = false;
    bool signatureValid = false;
    types::TxHeight signedHeight = 0;
    types::Address sender{};
    types::Address target{};
    types::Bytes data;  // code of a creation, packed call of a call
    types::RoundNum until = 0;
    types::Currency fuel;
    types::Currency amount;
  };
  std::vector<Pass> createPasses, callPasses;

  // Account requests: answered at once while accountsKnown, else kept.
  bool accountsKnown = true;
  std::vector<std::function<void()>> pendingAccountAnswers;

  std::map<types::Address, std::unique_ptr<RecvListEngine>> engines;
  RecvListEngine& AddEngine(const types::Address& id, bool single) {
    auto& e = engines[id];
    e = std::make_unique<RecvListEngine>(id, single);
    return *e;
  }

  // Views: an answer of the engine, a reported error, or a refusal.
  std::optional<types::Bytes> viewAnswer;
  Error viewReportedError;
  Error viewRefusal;
  // Kept when deferViews is set; answered by the test.
  bool deferViews = false;
  std::vector<ViewResultFn> deferredViews;
  struct ViewSeen {
    types::Address sender{}, contract{};
    types::Bytes fn;
  };
  std::vector<ViewSeen> views;

  types::RoundNum GetRound() override { return round; }
  int NodeState() override { return state; }

  Error CreateContract(const types::Address& sender, const types::Address* contractAddr, const types::Currency& amount,
                       const types::TokenValues&, const types::Address&, const types::BinData&,
                       const types::BinData& code, const types::Currency& fuelLimit, types::RoundNum until, bool,
                       const types::FlexSignature* signature, types::TxHeight signedHeight,
                       CreateTxCallback callback) override {
    auto tx = std::make_shared<types::TxCreateContract>();
    tx->Type = types::TX_CREATE_CONTRACT;
    tx->Target = contractAddr ? *contractAddr : madeContract;
    tx->Code = code;
    Pass p = notePass(signature, signedHeight, sender, tx->Target, code, fuelLimit, amount);
    p.until = until;
    createPasses.push_back(p);
    return answer(createOutcome, signature, tx, callback);
  }

  Error CallContract(const types::Address& sender, const types::Address& contractAddr, const types::BinData& fn,
                     const types::BinData&, const types::Currency& fuelLimit, const types::Currency& amount,
                     const types::TokenValues&, bool, const types::FlexSignature* signature,
                     types::TxHeight signedHeight, CreateTxCallback callback) override {
    auto tx = std::make_shared<types::TxCallContract>();
    tx->Type = types::TX_CALL_CONTRACT;
    tx->Target = contractAddr;
    tx->Func = fn;
    callPasses.push_back(notePass(signature, signedHeight, sender, contractAddr, fn, fuelLimit, amount));
    return answer(callOutcome, signature, tx, callback);
  }

  Error RequestContractAccountInfo(const types::Address&, std::function<void()> onResult,
                                   std::function<void()>) override {
    if (accountsKnown) {
      onResult();
    } else {
      pendingAccountAnswers.push_back(std::move(onResult));
    }
    return Error{};
  }

  vmengine::IVmEngine* FindVmEngine(const types::Address* vmeId) override {
    if (!vmeId) return engines.empty() ? nullptr : engines.begin()->second.get();
    auto it = engines.find(*vmeId);
    return it == engines.end() ? nullptr : it->second.get();
  }

  Error ViewContract(const types::Address& sender, const types::Address& contractAddr, const types::BinData& fn,
                     const types::BinData&, ViewResultFn callback) override {
    views.push_back(ViewSeen{sender, contractAddr, fn});
    if (viewRefusal) return viewRefusal;
    if (deferViews) {
      deferredViews.push_back(std::move(callback));
      return Error{};
    }
    if (viewReportedError) return callback(types::Bytes{}, viewReportedError);
    return callback(viewAnswer.value_or(types::Bytes{}), Error{});
  }

 private:
  // The hash the fake gives to sign for a transaction at height h.
  static types::Digest hashAt(types::TxHeight h) {
    types::Digest d{};
    d.fill(0x5C);
    d[0] = static_cast<uint8_t>(h);
    return d;
  }

  Pass notePass(const types::FlexSignature* signature, types::TxHeight signedHeight, const types::Address& sender,
                const types::Address& target, const types::Bytes& data, const types::Currency& fuel,
                const types::Currency& amount) {
    Pass p;
    p.signedPass = signature != nullptr;
    p.signedHeight = signedHeight;
    p.sender = sender;
    p.target = target;
    p.data = data;
    p.fuel = fuel;
    p.amount = amount;
    if (signature) {
      const types::Digest h = hashAt(signedHeight);
      p.signatureValid = creatorPk_.Verify(types::ByteView(h.data(), h.size()), *signature);
    }
    return p;
  }

  Error answer(TxOutcome outcome, const types::FlexSignature* signature, const std::shared_ptr<types::TxData>& tx,
               const CreateTxCallback& callback) {
    if (outcome == TxOutcome::Refuse) return Error::Text("node refuses");
    if (outcome == TxOutcome::ReportFailure) return callback(nullptr, nullptr, Error::Text("proposal failed"));
    tx->Height = nextHeight_;
    if (!signature) {
      const types::Digest h = hashAt(tx->Height);
      return callback(&h, tx, Error{});
    }
    ++nextHeight_;
    return callback(nullptr, tx, Error{});
  }

  types::FlexPublicKey creatorPk_;
  types::TxHeight nextHeight_ = 3;
};

// The contract log written into a fresh folder for one test; its lines.
class ContractLogCapture {
 public:
  ContractLogCapture() {
    types::contractlog::EnableEcho.store(false);
    before_ = types::contractlog::ResetForTest(folder_.path());
  }
  // Back to the folder the program's tests write in.
  ~ContractLogCapture() { types::contractlog::ResetForTest(before_); }
  ContractLogCapture(const ContractLogCapture&) = delete;
  ContractLogCapture& operator=(const ContractLogCapture&) = delete;
  std::vector<std::string> Lines() const {
    types::contractlog::ResetForTest(folder_.path());  // closes the file so it reads whole
    const std::string text = ReadFileText(folder_ / "ContractProc.log.log");
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find("\r\n", from);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(from, end - from));
      from = end + 2;
    }
    return out;
  }
  // Lines that contain `part`.
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  TempFolder folder_;
  std::string before_;
};

// A creator account with a fresh Ed25519 key.
inline std::shared_ptr<types::keystore::AccountInfo> MakeCreator(uint8_t seed) {
  auto a = std::make_shared<types::keystore::AccountInfo>();
  a->Addr = TestAddress(seed, types::AccountClass_User);
  Result<types::FlexKeyPair> kp = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  EXPECT_TRUE(kp.ok());
  if (kp.ok()) {
    a->Nsk = kp->sk;
    a->Npk = kp->pk;
  }
  return a;
}

}  // namespace qc::test::test_vme_importer::testing

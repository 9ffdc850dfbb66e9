// The signing routines and the test transaction operations of the node.
#include "node/nodetestsign.h"

#include <memory>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode_prop.h"
#include "node/node.h"
#include "node/nodedebug.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace {

using types::FlexSecretKey;
using types::FlexSignature;

// What one run of a signing routine keeps until its second pass: a copy of
// the key (wiped when the run ends), the maker and the caller's callback.
template <class Maker, class Callback>
struct testsignRun {
  FlexSecretKey sk;
  Maker make;
  Callback cb;
  TxPtr recorded;
  testsignRun(const FlexSecretKey& k, Maker m, Callback c) : sk(k), make(std::move(m)), cb(std::move(c)) {}
  ~testsignRun() { sk.Wipe(); }
  testsignRun(const testsignRun&) = delete;
  testsignRun& operator=(const testsignRun&) = delete;
};

Error testsignNothingToSign() { return Error::Text("no transaction to sign"); }

}  // namespace

Error _test_sign(const FlexSecretKey& skey, FnMakeTx makeTx, state::CreateTxCallback callback) {
  auto run = std::make_shared<testsignRun<FnMakeTx, state::CreateTxCallback>>(skey, std::move(makeTx),
                                                                              std::move(callback));
  state::CreateTxCallback pass2 = [run](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    return run->cb ? run->cb(hash, tx, err) : err;
  };
  state::CreateTxCallback pass1 = [run, pass2](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    if (err) return run->cb ? run->cb(hash, tx, err) : err;
    if (!hash || !tx) return testsignNothingToSign();
    Result<FlexSignature> sig = run->sk.Sign(*hash);
    if (!sig.ok()) return sig.error();
    return run->make(&*sig, tx->Height, pass2);
  };
  return run->make(nullptr, 0, pass1);
}

std::pair<TxPtr, Error> _test_sign_retTx(const FlexSecretKey& skey, FnMakeTx makeTx, state::CreateTxCallback callback) {
  auto run = std::make_shared<testsignRun<FnMakeTx, state::CreateTxCallback>>(skey, std::move(makeTx),
                                                                              std::move(callback));
  state::CreateTxCallback pass2 = [run](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    return run->cb ? run->cb(hash, tx, err) : err;
  };
  state::CreateTxCallback pass1 = [run, pass2](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    if (err) return err;
    if (!hash || !tx) return testsignNothingToSign();
    run->recorded = tx;
    Result<FlexSignature> sig = run->sk.Sign(*hash);
    if (!sig.ok()) return sig.error();
    return run->make(&*sig, tx->Height, pass2);
  };
  Error err = run->make(nullptr, 0, pass1);
  return {run->recorded, err};
}

std::pair<TxPtr, Error> _test_sign_wInfo_retTx(const FlexSecretKey& skey, FnMakeTxWithInfo makeTx,
                                               CreateTxCallbackWithInfo callback) {
  auto run = std::make_shared<testsignRun<FnMakeTxWithInfo, CreateTxCallbackWithInfo>>(skey, std::move(makeTx),
                                                                                       std::move(callback));
  CreateTxCallbackWithInfo pass2 = [run](const Digest* hash, const TxPtr& tx, const std::any&,
                                         const Error& err) -> Error {
    return run->cb ? run->cb(hash, tx, std::any{}, err) : err;
  };
  CreateTxCallbackWithInfo pass1 = [run, pass2](const Digest* hash, const TxPtr& tx, const std::any&,
                                                const Error& err) -> Error {
    if (err) return err;
    if (!hash || !tx) return testsignNothingToSign();
    run->recorded = tx;
    Result<FlexSignature> sig = run->sk.Sign(*hash);
    if (!sig.ok()) return sig.error();
    return run->make(&*sig, tx->Height, pass2);
  };
  Error err = run->make(nullptr, 0, pass1);
  return {run->recorded, err};
}

Error _test_sign_dataTrade(const FlexSecretKey& skey, FnMakeDataTradeTx makeTx, CreateTxCallbackWithInfo callback) {
  auto run = std::make_shared<testsignRun<FnMakeDataTradeTx, CreateTxCallbackWithInfo>>(skey, std::move(makeTx),
                                                                                        std::move(callback));
  CreateTxCallbackWithInfo pass2 = [run](const Digest* hash, const TxPtr& tx, const std::any& info,
                                         const Error& err) -> Error {
    return run->cb ? run->cb(hash, tx, info, err) : err;
  };
  CreateTxCallbackWithInfo pass1 = [run, pass2](const Digest* hash, const TxPtr& tx, const std::any& info,
                                                const Error& err) -> Error {
    if (err) return err;
    if (!hash || !tx) return testsignNothingToSign();
    Result<FlexSignature> sig = run->sk.Sign(*hash);
    if (!sig.ok()) return sig.error();
    const auto* provide = dynamic_cast<const types::TxProvideScript*>(tx.get());
    if (!provide) return Error::Text("data trade: not a provide-script transaction");
    const auto* keyid = std::any_cast<Digest>(&info);
    if (!keyid) return Error::Text(std::string(ErrInvalidKeyIdText));
    const Digest id = *keyid;
    return run->make(&*sig, tx->Height, provide->Target, &id, pass2);
  };
  return run->make(nullptr, 0, Address{}, nullptr, pass1);
}

bool TestAutoUseFee(ledger::Ledger* l, const Address& addr) {
  if (!l) return true;
  auto [grant, err] = l->GetAccountGrant(addr);
  if (err) return true;
  return grant < static_cast<uint32_t>(types::GRANT_COST_PER_TX);
}

namespace {

using ProposalCtx = txprocess::context::ProcessTxContext;

ProposalCtx* testsignContext(Node& n) {
  if (ProposalCtx* bound = n.impl.DebugPart().txContext) return bound;
  return n.impl.Contexts().ProposalReady() ? &n.impl.Contexts().TxContext() : nullptr;
}

// A maker over the node's proposal context: `call` gets the context, the
// signature or none, the signed height and the pass's callback.
template <class Call>
FnMakeTx testsignMaker(Node& n, Call call) {
  Node* node = &n;
  return [node, call](const FlexSignature* sig, TxHeight height, state::CreateTxCallback cb) -> Error {
    ProposalCtx* ctx = testsignContext(*node);
    if (!ctx) return ErrNotAvailable("ProcessTxContext");
    return call(*ctx, sig, height, txprocess::context::CreateTxCallback(std::move(cb)));
  };
}

// A transaction built by `call`, signed with `skey` and proposed in the two
// passes of _test_sign; the same with the proposed transaction returned.
template <class Call>
Error testsignPropose(Node& n, const FlexSecretKey& skey, Call call, state::CreateTxCallback cb = nullptr) {
  return _test_sign(skey, testsignMaker(n, std::move(call)), std::move(cb));
}

template <class Call>
std::pair<TxPtr, Error> testsignProposeRetTx(Node& n, const FlexSecretKey& skey, Call call) {
  return _test_sign_retTx(skey, testsignMaker(n, std::move(call)), nullptr);
}

// Whether the sender pays a fee rather than its grant (TestAutoUseFee).
bool testsignAutoFee(Node& n, const Address& addr) { return TestAutoUseFee(n.localLedger.get(), addr); }

}  // namespace

Error Node::TestBecomeHost(const Address& addr, const FlexSecretKey& skey) {
  return testsignPropose(*this, skey, [addr](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
    return c.ProposeTxBecomeHost(addr, s, h, cb);
  });
}

Error Node::TestBecomeGuest(const Address& addr, const FlexSecretKey& skey) {
  const RoundNum signedRound = GetRound();
  return testsignPropose(*this, skey, [addr, signedRound](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
    return c.ProposeTxBecomeGuest(addr, s, h, signedRound, cb);
  });
}

Error Node::TestChangeKeypair(const Address& addr, const FlexSecretKey& newSk, const FlexPublicKey& newPk,
                              const FlexSignature& keysign, const FlexPublicKey& mpk) {
  return testsignPropose(*this, newSk,
                         [addr, newPk, keysign, mpk](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
                           return c.ProposeTxChangeKeypair(addr, newPk, keysign, mpk, s, h, cb);
                         });
}

Error Node::TestCloseAccount(const Address& addr, const FlexSecretKey& skey, const Address& receiver) {
  return testsignPropose(*this, skey, [addr, receiver](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
    return c.ProposeTxCloseAccount(addr, receiver, s, h, cb);
  });
}

Error Node::TestTransferCoin(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                             const Currency& amount, bool useFee) {
  return testsignPropose(*this, skey,
                         [addr, receiver, amount, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
                           return c.ProposeTxTransferCoin(addr, receiver, amount, useFee, s, h, cb);
                         });
}

Error Node::TestTransferCoinAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                    const Currency& amount) {
  return TestTransferCoin(addr, skey, receiver, amount, testsignAutoFee(*this, addr));
}

Error Node::TestTransferCoinExpress(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                    const types::RefTxInfo& source, const Currency& amount) {
  return testsignPropose(*this, skey,
                         [addr, receiver, source, amount](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
                           return c.ProposeTxTransferCoinExpress(addr, receiver, source, amount, s, h, cb);
                         });
}

Error Node::TestLockStakeForVme(const Address& addr, const FlexSecretKey& skey, const Address& vmeId,
                                const Currency& amount) {
  return testsignPropose(*this, skey, [addr, vmeId, amount](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
    return c.ProposeTxLockStakeForVme(addr, vmeId, amount, s, h, cb);
  });
}

Error Node::TestUnlockStake(const Address& addr, const FlexSecretKey& skey, const Address& vmeId,
                            const Currency& amount) {
  return testsignPropose(*this, skey, [addr, vmeId, amount](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
    return c.ProposeTxUnlockStake(addr, vmeId, amount, s, h, cb);
  });
}

std::pair<TxPtr, Error> Node::TestProvideScript(const Address& addr, const FlexSecretKey& skey,
                                                const Address& target1, const Address& target2, RoundNum timeLock,
                                                const std::vector<types::BinData>& args,
                                                const types::Bytes& scriptProvide, const types::Bytes& scriptAccept,
                                                const Currency& amount, const types::TokenValues& tokenAmounts) {
  Node* node = this;
  FnMakeTxWithInfo make = [node, addr, target1, target2, timeLock, args, scriptProvide, scriptAccept, amount,
                           tokenAmounts](const FlexSignature* s, TxHeight h, CreateTxCallbackWithInfo cb) -> Error {
    return node->ProvideScript(addr, target1, target2, timeLock, args, scriptProvide, scriptAccept, amount,
                               tokenAmounts, s, h, std::move(cb));
  };
  return _test_sign_wInfo_retTx(skey, std::move(make), nullptr);
}

Error Node::TestAcceptScript(const Address& addr, const FlexSecretKey& skey, const Address& provider, TxHeight index,
                             const std::vector<types::BinData>& args) {
  return testsignPropose(*this, skey,
                         [addr, provider, index, args](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
                           return c.ProposeTxAcceptScript(addr, provider, index, args, s, h, cb);
                         });
}

std::pair<TxPtr, Error> Node::TestPostData(const Address& addr, const FlexSecretKey& skey, TxHeight label,
                                           const types::Bytes& data, bool useFee) {
  return testsignProposeRetTx(*this, skey,
                              [addr, label, data, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
                                return c.ProposeTxPostData(addr, label, data, useFee, s, h, cb);
                              });
}

std::pair<TxPtr, Error> Node::TestPostDataAutoFee(const Address& addr, const FlexSecretKey& skey, TxHeight label,
                                                  const types::Bytes& data) {
  return TestPostData(addr, skey, label, data, testsignAutoFee(*this, addr));
}

std::pair<TxPtr, Error> Node::TestCreateToken(const Address& addr, const FlexSecretKey& skey,
                                              const Currency& tokenAmount, const Currency& lockAmount, bool useFee) {
  return testsignProposeRetTx(
      *this, skey, [addr, tokenAmount, lockAmount, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
        return c.ProposeTxCreateToken(addr, tokenAmount, lockAmount, useFee, s, h, cb);
      });
}

std::pair<TxPtr, Error> Node::TestCreateTokenAutoFee(const Address& addr, const FlexSecretKey& skey,
                                                     const Currency& tokenAmount, const Currency& lockAmount) {
  return TestCreateToken(addr, skey, tokenAmount, lockAmount, testsignAutoFee(*this, addr));
}

Error Node::TestTransferToken(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                              const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee) {
  return testsignPropose(
      *this, skey,
      [addr, receiver, amount, tokenAmounts, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight, auto cb) {
        return c.ProposeTxTransferToken(addr, receiver, amount, tokenAmounts, useFee, s, cb);
      });
}

Error Node::TestTransferTokenAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                     const Currency& amount, const types::TokenValues& tokenAmounts) {
  return TestTransferToken(addr, skey, receiver, amount, tokenAmounts, testsignAutoFee(*this, addr));
}

Error Node::TestBurnToken(const Address& addr, const FlexSecretKey& skey, const types::TokenID& tokenID,
                          const Currency& tokenAmount, bool useFee) {
  return testsignPropose(
      *this, skey, [addr, tokenID, tokenAmount, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
        return c.ProposeTxBurnToken(addr, tokenID, tokenAmount, useFee, s, h, cb);
      });
}

Error Node::TestBurnTokenAutoFee(const Address& addr, const FlexSecretKey& skey, const types::TokenID& tokenID,
                                 const Currency& tokenAmount) {
  return TestBurnToken(addr, skey, tokenID, tokenAmount, testsignAutoFee(*this, addr));
}

std::pair<TxPtr, Error> Node::TestCreateAssetObject(const Address& addr, const FlexSecretKey& skey,
                                                    const std::string& assetType, const Currency& amount,
                                                    const Address& op, const types::Bytes& metaData, bool useFee) {
  return testsignProposeRetTx(
      *this, skey,
      [addr, assetType, amount, op, metaData, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
        return c.ProposeTxCreateAssetObject(addr, assetType, amount, op, metaData, useFee, s, h, cb);
      });
}

std::pair<TxPtr, Error> Node::TestCreateAssetObjectAutoFee(const Address& addr, const FlexSecretKey& skey,
                                                           const std::string& assetType, const Currency& amount,
                                                           const Address& op, const types::Bytes& metaData) {
  return TestCreateAssetObject(addr, skey, assetType, amount, op, metaData, testsignAutoFee(*this, addr));
}

Error Node::TestTransferAssetObject(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                    const types::AssetAmounts& assetAmounts, bool useFee) {
  return testsignPropose(
      *this, skey, [addr, receiver, assetAmounts, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight, auto cb) {
        return c.ProposeTxTransferAssetObject(addr, receiver, assetAmounts, useFee, s, cb);
      });
}

Error Node::TestTransferAssetObjectAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                           const types::AssetAmounts& assetAmounts) {
  return TestTransferAssetObject(addr, skey, receiver, assetAmounts, testsignAutoFee(*this, addr));
}

Error Node::TestBurnAssetObject(const Address& addr, const FlexSecretKey& skey,
                                const types::AssetAmounts& assetAmounts, bool useFee) {
  return testsignPropose(*this, skey,
                         [addr, assetAmounts, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
                           return c.ProposeTxBurnAssetObject(addr, assetAmounts, useFee, s, h, cb);
                         });
}

Error Node::TestBurnAssetObjectAutoFee(const Address& addr, const FlexSecretKey& skey,
                                       const types::AssetAmounts& assetAmounts) {
  return TestBurnAssetObject(addr, skey, assetAmounts, testsignAutoFee(*this, addr));
}

Error Node::TestPostDataToSynthAccount(const Address& addr, const FlexSecretKey& skey, const Address& synthAddr,
                                       TxHeight label, const types::Bytes& data, const Currency& amount,
                                       bool useFee) {
  return testsignPropose(
      *this, skey,
      [addr, synthAddr, label, data, amount, useFee](ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
        return c.ProposeTxPostDataToSynthAccount(addr, synthAddr, label, data, amount, useFee, s, h, cb);
      });
}

Error Node::TestPostDataToSynthAccountAutoFee(const Address& addr, const FlexSecretKey& skey,
                                              const Address& synthAddr, TxHeight label, const types::Bytes& data,
                                              const Currency& amount) {
  return TestPostDataToSynthAccount(addr, skey, synthAddr, label, data, amount, testsignAutoFee(*this, addr));
}

Error Node::TestCallContract(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                             const types::BinData& funcName, const types::BinData& data, const Currency& fuelLimit,
                             const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee) {
  return TestCallContractTx(addr, skey, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts, useFee,
                            nullptr);
}

Error Node::TestCallContractAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                                    const types::BinData& funcName, const types::BinData& data,
                                    const Currency& fuelLimit, const Currency& amount,
                                    const types::TokenValues& tokenAmounts) {
  return TestCallContract(addr, skey, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts,
                          testsignAutoFee(*this, addr));
}

Error Node::TestCallContractTx(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                               const types::BinData& funcName, const types::BinData& data, const Currency& fuelLimit,
                               const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee,
                               state::CreateTxCallback callback_createTx) {
  return testsignPropose(
      *this, skey,
      [addr, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts, useFee](
          ProposalCtx& c, const FlexSignature* s, TxHeight h, auto cb) {
        return c.ProposeTxCallContract(addr, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts, useFee, s,
                                       h, cb);
      },
      std::move(callback_createTx));
}

Error Node::TestCallContractTxAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                                      const types::BinData& funcName, const types::BinData& data,
                                      const Currency& fuelLimit, const Currency& amount,
                                      const types::TokenValues& tokenAmounts, state::CreateTxCallback callback_createTx) {
  return TestCallContractTx(addr, skey, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts,
                            testsignAutoFee(*this, addr), std::move(callback_createTx));
}

Error Node::TestCreateSynthAccount(const Address& addr, const FlexSecretKey& skey, const Address* synthAddr,
                                   const Currency& amount, bool useFee, state::CreateTxCallback callback) {
  const Address sa = synthAddr ? *synthAddr : MakeNewSyntheticAddress();
  Node* node = this;
  FnMakeTx make = [node, addr, sa, amount, useFee](const FlexSignature* s, TxHeight h, state::CreateTxCallback cb) {
    return node->CreateSynthAccount(addr, &sa, amount, useFee, s, h, std::move(cb));
  };
  return _test_sign(skey, std::move(make), std::move(callback));
}

Error Node::TestCreateSynthAccountAutoFee(const Address& addr, const FlexSecretKey& skey, const Address* synthAddr,
                                          const Currency& amount, state::CreateTxCallback callback) {
  return TestCreateSynthAccount(addr, skey, synthAddr, amount, testsignAutoFee(*this, addr), std::move(callback));
}

Error Node::TestCreateVmEngine(const Address& addr, const FlexSecretKey& skey, const Address* vmeId,
                               const types::BinData& sysType, state::CreateTxCallback callback) {
  const Address id = vmeId ? *vmeId : MakeNewVmEngineAddress();
  const Currency lock = types::MinVmeLockAmount;
  Node* node = this;
  FnMakeTx make = [node, addr, id, sysType, lock](const FlexSignature* s, TxHeight h, state::CreateTxCallback cb) {
    return node->CreateVmEngine(addr, &id, sysType, &lock, s, h, std::move(cb));
  };
  return _test_sign(skey, std::move(make), std::move(callback));
}

Error Node::TestCreateContract(const Address& addr, const FlexSecretKey& skey, const Address* contractAddr,
                               const Currency& amount, const types::TokenValues& tokenAmounts, const Address& vmeId,
                               const types::BinData& sysType, const types::BinData& code, const Currency& fuelLimit,
                               RoundNum until, bool useFee, state::CreateTxCallback callback) {
  const Address ca = contractAddr ? *contractAddr : MakeNewContractAddress();
  Node* node = this;
  FnMakeTx make = [node, addr, ca, amount, tokenAmounts, vmeId, sysType, code, fuelLimit, until, useFee](
                      const FlexSignature* s, TxHeight h, state::CreateTxCallback cb) {
    return node->CreateContract(addr, &ca, amount, tokenAmounts, vmeId, sysType, code, fuelLimit, until, useFee, s, h,
                                std::move(cb));
  };
  return _test_sign(skey, std::move(make), std::move(callback));
}

Error Node::TestCreateContractAutoFee(const Address& addr, const FlexSecretKey& skey, const Address* contractAddr,
                                      const Currency& amount, const types::TokenValues& tokenAmounts,
                                      const Address& vmeId, const types::BinData& sysType,
                                      const types::BinData& code, const Currency& fuelLimit, RoundNum until,
                                      state::CreateTxCallback callback) {
  return TestCreateContract(addr, skey, contractAddr, amount, tokenAmounts, vmeId, sysType, code, fuelLimit, until,
                            testsignAutoFee(*this, addr), std::move(callback));
}

Error Node::TestRequestDataTrade(const Address& addr, const FlexSecretKey& skey, network::CsDataType reqDataType,
                                 const Digest& reqHash, const Currency& reward) {
  Node* node = this;
  FnMakeDataTradeTx make = [node, addr, reqDataType, reqHash, reward](const FlexSignature* s, TxHeight h,
                                                                      const Address& trader, const Digest* keyid,
                                                                      CreateTxCallbackWithInfo cb) {
    return node->RequestDataTrade(addr, trader, reqDataType, reqHash, reward, keyid, s, h, std::move(cb));
  };
  return _test_sign_dataTrade(skey, std::move(make), nullptr);
}

Result<types::Bytes> Node::TestViewContract(const Address& addr, const FlexSecretKey&, const Address& contractAddr,
                                            const types::BinData& funcName, const types::BinData& data) {
  return ViewContractDirect(addr, contractAddr, funcName, data);
}

Error Node::TestOpenAccount(const Address& addr, const FlexSecretKey& skey, const FlexPublicKey& pkey,
                            const FlexSignature& keySign, const FlexPublicKey& mpkey, const Address& sender,
                            TxHeight index, const std::vector<types::BinData>& args) {
  ProposalCtx* ctx = testsignContext(*this);
  if (!ctx) return ErrNotAvailable("ProcessTxContext");
  Node* node = this;
  auto sk = std::make_shared<FlexSecretKey>(skey);
  txprocess::context::CreateTxCallback pass1 = [node, sk, addr, pkey, keySign, mpkey, args](
                                                   const Digest* hash, const TxPtr& tx, Error err) -> Error {
    if (err) return err;
    if (!hash || !tx) return testsignNothingToSign();
    Result<FlexSignature> sig = sk->Sign(*hash);
    sk->Wipe();
    if (!sig.ok()) return sig.error();
    const auto* open = dynamic_cast<const types::TxOpenAccount*>(tx.get());
    if (!open) return Error::Text("open account: not an open-account transaction");
    ProposalCtx* c = testsignContext(*node);
    if (!c) return ErrNotAvailable("ProcessTxContext");
    txprocess::context::CreateTxCallback done = [](const Digest*, const TxPtr&, Error e) { return e; };
    return c->ProposeTxOpenAccount(addr, pkey, keySign, mpkey, open->RefLink.RefAddr, open->RefLink.RefIndex, args,
                                   &*sig, done);
  };
  return ctx->ProposeTxOpenAccount(addr, pkey, keySign, mpkey, sender, index, args, nullptr, pass1);
}

std::tuple<TxPtr, std::optional<types::HSMT::JumpLinkProof>, Error> Node::TestCreateTransferCoin(
    const Address& addr, const FlexSecretKey& skey, const Address& receiver, const Currency& amount, bool useFee) {
  if (!localLedger) return {nullptr, std::nullopt, Error::Text("no local ledger")};
  ledger::Ledger::CreatedTx c =
      localLedger->CreateTxTransferCoin(GetRound(), addr, receiver, amount, useFee, nullptr, 0);
  if (c.err) return {nullptr, std::nullopt, c.err};
  if (!c.tx) return {nullptr, std::nullopt, testsignNothingToSign()};
  Result<Digest> hash = types::calculateTxHash(*c.tx, false);
  if (!hash.ok()) return {nullptr, std::nullopt, hash.error()};
  Result<FlexSignature> sig = skey.Sign(*hash);
  if (!sig.ok()) return {nullptr, std::nullopt, sig.error()};
  FlexSignature* slot = c.tx->GetSignature();
  if (!slot) return {nullptr, std::nullopt, Error::Text("transfer without a signature field")};
  *slot = *sig;
  c.tx->ClearHashCache();
  return {c.tx, c.jumpLinkProof, Error{}};
}

Error Node::TestProposeTx(const Address& txOwner, const TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof) {
  txprocess::resolver::ConflictResolver* cr = impl.GetConflictResolver();
  if (!cr) return ErrNotAvailable("ConflictResolver");
  std::shared_ptr<types::HSMT::JumpLinkProof> jlp =
      jumpLinkProof ? std::make_shared<types::HSMT::JumpLinkProof>(*jumpLinkProof) : nullptr;
  return cr->ProposeTx(txOwner, tx, std::move(jlp), nullptr, nullptr, 0);
}

void Node::TestReproposeCanceledTx(const Address& addr, const FlexSecretKey& skey, const TxPtr& tx) {
  if (!tx || tx->Type == types::TX_OPEN_ACCOUNT) return;
  Node* node = this;
  auto sk = std::make_shared<FlexSecretKey>(skey);
  auto work = [node, addr, sk, tx] {
    ledger::Ledger* l = node->localLedger.get();
    if (!l) return;
    // The host as representative and its validation key for the kinds
    // that the holder signs.
    const Address repr = node->GetHost().value_or(Address{});
    const types::VSecretKey* hostVsk = node->impl.GetHostValidateSecretKey();
    ledger::Ledger::CreatedTx c = l->TestRecreateCancelledTx(static_cast<types::TxRoundNum>(node->GetRound()), addr,
                                                             repr, *sk, hostVsk ? *hostVsk : types::VSecretKey{}, tx);
    sk->Wipe();
    if (c.err || !c.tx) return;
    (void)node->TestProposeTx(addr, c.tx, c.jumpLinkProof ? &*c.jumpLinkProof : nullptr);
  };
  if (!impl.IsInSync()) {
    work();
    return;
  }
  impl.AddSyncCompleteCallback("", std::move(work));
}

Error Node::TestReviveAccount(const Address& addr) {
  txprocess::resolver::ConflictResolver* cr = impl.GetConflictResolver();
  if (!cr) return ErrNotAvailable("ConflictResolver");
  return cr->NotifyReviveAccount(addr);
}

}  // namespace qc::node

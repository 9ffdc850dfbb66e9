// Proposal by transaction kind: the kinds this node builds from its own
// chain of the account, the kinds built by the account's holder on request,
// and the opening, host and guest transactions.
#include "ledger/directory/directory.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/context/txcontext.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {

namespace cerrors = util::cerrors;
namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

const types::HSMT::JumpLinkProof* ptxJump(const ledger::Ledger::CreatedTx& c) {
  return c.jumpLinkProof ? &*c.jumpLinkProof : nullptr;
}

// A phase-one or phase-two result handed on to the caller's callback.
Error ptxHandOn(const FlexSignature* signature, const TxPtr& tx, Error err, const CreateTxCallback& cb) {
  if (signature) return cb(nullptr, tx, err);
  if (err) return cb(nullptr, nullptr, err);
  if (!tx) return cb(nullptr, nullptr, cerrors::New(cerrors::E_InvalidTx));
  auto h = types::calculateTxHash(*tx, false);
  if (!h.ok()) return cb(nullptr, nullptr, h.error());
  return cb(&*h, tx, {});
}

std::optional<FlexSignature> ptxCopy(const FlexSignature* s) {
  if (!s) return std::nullopt;
  return *s;
}

// `cb`, writing the proposal's line first once its signed step is taken (no
// hash, a transaction, no error): the first step, which only answers the
// hash, and a refused request write none (the RPC's counted refusal line
// tells that one), so a client cannot make them write at will.
CreateTxCallback ptxLineOnTaken(CreateTxCallback cb, std::function<void()> line) {
  return [cb = std::move(cb), line = std::move(line)](const Digest* hash, const TxPtr& tx, Error err) -> Error {
    if (!hash && tx && !err) line();
    return cb(hash, tx, std::move(err));
  };
}

}  // namespace

// ---- opening, host and guest ----

Error ProcessTxContext::ProposeTxOpenAccount(const Address& addr, const types::FlexPublicKey& pkey,
                                             const FlexSignature& keysign, const types::FlexPublicKey& mpkey,
                                             const Address& sender, TxHeight index,
                                             const std::vector<types::BinData>& args, const FlexSignature* signature,
                                             const CreateTxCallback& cb) {
  auto fail = [&](Error err) { return cb(nullptr, nullptr, std::move(err)); };
  if (Error err = node_->IsNodeBlockedSendTx()) return fail(err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  ledger::world::WorldInfo* world = node_->GetWorldInfo();
  if (!l || !world) return fail(cerrors::New(cerrors::E_NoContext));
  const Address host = node_->GetHost();
  const RoundNum round = node_->GetRound();
  if (addr != host) {
    const RoundNum prev = l->GetPrevValidatedRound(round);
    auto [vk, err] = l->GetAccountValidateKey(host, prev);
    if (err || vk == types::VPublicKey{}) return fail(noHostAccount(host));
  }
  if (ledger::directory::DirectoryInfo* dir = node_->GetDirectory()) {
    auto [view, err] = dir->GetAccountDirectory(addr, round, true, false);
    if (!err && view.keyInfo) return fail(cerrors::New(cerrors::E_ExistingAccount));
  }
  {
    auto [evicted, dest, err] = l->evicted.IsAccountEvicted(host, round);
    if (!err && evicted) return fail(Error::Text("node is changing shard"));
  }
  if (world->IsSplitScheduledAt(round, node_->GetLocalShard())) return fail(Error::Text("shard split is scheduled"));
  if (node_->IsHoldingAccount(addr).second)
    return fail(Error::Text(addr == host ? "addr is the host of this node." : "addr is already a guest of this node."));
  types::KeyBindInfo keyBind;
  keyBind.Mpkey = mpkey;
  keyBind.Sign = keysign;

  ledger::HoldTxChain* chain = node_->GetHoldTxChain();
  const types::ShardNum chainShard = chain ? chain->GetLocalShard() : node_->GetLocalShard();
  if (ledger::world::CalculateHomeShard(addr, world->GetTotalShardCount()) != chainShard) {
    if (!requestCreateOpenAccount) return fail(Error::Text("open-account requests are not available"));
    const std::optional<FlexSignature> sig = ptxCopy(signature);
    std::weak_ptr<int> life = life_;
    return requestCreateOpenAccount(addr, sender, index, args, pkey, keysign, mpkey, signature,
                                    [this, life, addr, keyBind, sig, cb](const TxPtr& tx, Error err) -> Error {
                                      if (sig && !err && !life.expired()) node_->SetKeyBindInfo(addr, keyBind);
                                      return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
                                    });
  }

  Address from = sender;
  TxHeight height = index;
  if (index == 0) {
    const Address* only = sender == Address{} ? nullptr : &sender;
    auto [found, h] = l->GetReceiveList().SearchTxInfoSentToAddress(round, addr, only);
    if (!found) return fail(cerrors::New(cerrors::E_NoTxToReceive));
    from = *found;
    height = h;
  }
  auto [refTx, confirmed, rerr] = l->GetRefTx(from, height, addr, round);
  (void)confirmed;
  if (rerr) return fail(rerr);
  const types::VPublicKey hostVpk = node_->GetHostValidatePublicKey();
  auto [tx, cerr] = l->CreateTxOpenAccount(addr, pkey, keysign, mpkey, &hostVpk, host, from, refTx, args, signature);
  if (cerr) return fail(cerr);
  if (!tx) return fail(cerrors::New(cerrors::E_InvalidTx));
  if (!signature) return ptxHandOn(nullptr, tx, {}, cb);
  node_->SetKeyBindInfo(addr, keyBind);
  if (openRequestedAccounts.count(addr)) return cb(nullptr, tx, cerrors::New(cerrors::E_AlreadyProposedOpenAccount));
  Error perr = node_->ProposeTx(addr, tx, nullptr, nullptr, 0);
  if (!perr) {
    logf(clog::CL_Node, 5, "OpenAccount %.2x by %.2x\n", addr, sender);
    openRequestedAccounts[addr] = tx;
  }
  return cb(nullptr, tx, perr);
}

Error ProcessTxContext::ProposeTxBecomeHost(const Address& addr, const FlexSignature* signature,
                                            TxHeight signedHeight, const CreateTxCallback& cb) {
  auto fail = [&](Error err) { return cb(nullptr, nullptr, std::move(err)); };
  if (Error err = node_->IsNodeBlockedSendTx()) return fail(err);
  const Address host = node_->GetHost();
  if (addr != host) return fail(Error::Text("not host"));
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return fail(cerrors::New(cerrors::E_NoContext));
  const RoundNum round = node_->GetCurRound();
  const types::VPublicKey hostVpk = node_->GetHostValidatePublicKey();
  {
    auto [vk, err] = l->GetAccountValidateKey(addr, round + 1);
    if (!err && vk == hostVpk) return fail(Error::Text("already bound"));
  }
  auto [repr, rerr] = l->GetAccountTargetRepresentative(addr);
  if (rerr || repr == Address{}) return fail(Error::Text("not found representative"));
  if (ledger::HoldTxChain* chain = node_->GetHoldTxChain()) {
    auto [chainHost, hostKeyBind] = chain->GetHost();
    if (chainHost && *chainHost == repr && !hostKeyBind)
      return fail(Error::Text("no host key bind info. need one to change validation key."));
  }
  auto c = l->CreateTxBecomeHost(round, addr, hostVpk, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] { logf(clog::CL_Node, 5, "BecomeHost %.2x\n", addr); }));
}

Error ProcessTxContext::ProposeTxBecomeGuest(const Address& addr, const FlexSignature* signature,
                                             TxHeight signedHeight, RoundNum signedRound, const CreateTxCallback& cb) {
  auto fail = [&](Error err) { return cb(nullptr, nullptr, std::move(err)); };
  if (Error err = node_->IsNodeBlockedSendTx()) return fail(err);
  if (addr == node_->GetHost()) return fail(Error::Text("addr cannot be host of this node."));
  if (node_->IsHoldingAccount(addr).second) return fail(Error::Text("addr is already a guest of this node."));
  if (!requestCreateBecomeGuest) return fail(Error::Text("become-guest requests are not available"));
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateBecomeGuest(addr, signature, signedHeight, signedRound,
                                  [sig, cb](const TxPtr& tx, Error err) -> Error {
                                    return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
                                  });
}

// ---- kinds built here ----

#define QC_PTX_LOCAL_CHECK(receiver, name)                                          \
  if (Error err = checkProposeTxSender(addr, receiver, true, name)) {               \
    return cb(nullptr, nullptr, err);                                               \
  }                                                                                 \
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();                      \
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));          \
  const RoundNum round = node_->GetCurRound()

Error ProcessTxContext::ProposeTxChangeKeypair(const Address& addr, const types::FlexPublicKey& newPk,
                                               const FlexSignature& keysign, const types::FlexPublicKey& mpk,
                                               const FlexSignature* signature, TxHeight signedHeight,
                                               const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "ChangeKeyPair");
  auto c = l->CreateTxChangeKeypair(round, addr, newPk, keysign, mpk, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] {
                              logf(clog::CL_Node, 5, "ChangeKeypair: N%d#%02d's public key is changed to %x \n\n",
                                   node_->GetNetworkShard(), Tag ? *Tag : 0, newPk.ToBytes());
                            }));
}

Error ProcessTxContext::ProposeTxLockStakeForVme(const Address& addr, const Address& vmeId, const Currency& amount,
                                                 const FlexSignature* signature, TxHeight signedHeight,
                                                 const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "LockStakeForVme");
  auto c = l->CreateTxLockStakeForVme(round, addr, vmeId, amount, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] {
                              logf(clog::CL_Node, 5, "LockStakeForVme owner=%.2x, amount=%d\n", addr, amount);
                            }));
}

Error ProcessTxContext::ProposeTxUnlockStake(const Address& addr, const Address& vmeId, const Currency& amount,
                                             const FlexSignature* signature, TxHeight signedHeight,
                                             const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "UnlockStake");
  auto c = l->CreateTxUnlockStake(round, addr, vmeId, amount, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] {
                              logf(clog::CL_Node, 5, "UnlockStake owner=%.2x, amount=%d\n", addr, amount);
                            }));
}

Error ProcessTxContext::ProposeTxProvideScript(const Address& addr, const Address& target1, const Address& target2,
                                               RoundNum timeLock, const std::vector<types::BinData>& args,
                                               const types::Bytes& scriptProvide, const types::Bytes& scriptAccept,
                                               const Currency& amount, const types::TokenValues& tokenAmounts,
                                               const FlexSignature* signature, TxHeight signedHeight,
                                               const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "ProvideScript");
  auto c = l->CreateTxProvideScript(round, addr, target1, target2, timeLock, args, scriptProvide, scriptAccept, amount,
                                    tokenAmounts, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] {
                              logf(clog::CL_Node, 5, "ProvideScript owner=%.2x, amount=%d\n", addr, amount);
                            }));
}

Error ProcessTxContext::ProposeTxAcceptScript(const Address& addr, const Address& provider, TxHeight index,
                                              const std::vector<types::BinData>& args, const FlexSignature* signature,
                                              TxHeight signedHeight, const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "AcceptScript");
  auto [refTx, confirmed, rerr] = l->GetRefTx(provider, index, addr, node_->GetRound());
  (void)confirmed;
  if (rerr) return cb(nullptr, nullptr, rerr);
  auto c = l->CreateTxAcceptScript(round, addr, provider, refTx, args, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] { logf(clog::CL_Node, 5, "AcceptScript owner=%.2x\n", addr); }));
}

Error ProcessTxContext::ProposeTxPostData(const Address& addr, TxHeight label, const types::Bytes& data, bool useFee,
                                          const FlexSignature* signature, TxHeight signedHeight,
                                          const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "PostData");
  auto c = l->CreateTxPostData(round, addr, label, data, useFee, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] { logf(clog::CL_Node, 5, "PostData %x\n", data); }));
}

Error ProcessTxContext::ProposeTxCreateToken(const Address& addr, const Currency& tokenAmount,
                                             const Currency& lockAmount, bool useFee, const FlexSignature* signature,
                                             TxHeight signedHeight, const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "CreateToken");
  auto c = l->CreateTxCreateToken(round, addr, tokenAmount, lockAmount, useFee, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] {
                              logf(clog::CL_Node, 5, "CreateToken) tokenBalance= %d\n", tokenAmount);
                            }));
}

Error ProcessTxContext::ProposeTxBurnToken(const Address& addr, const types::TokenID& tokenID,
                                           const Currency& tokenAmount, bool, const FlexSignature* signature,
                                           TxHeight signedHeight, const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "BurnToken");
  auto c = l->CreateTxBurnToken(round, addr, tokenID, tokenAmount, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] { logf(clog::CL_Node, 5, "BurnToken  amount=%d\n", tokenAmount); }));
}

Error ProcessTxContext::ProposeTxCreateAssetObject(const Address& addr, const std::string& assetType,
                                                   const Currency& amount, const Address& op,
                                                   const types::Bytes& metaData, bool useFee,
                                                   const FlexSignature* signature, TxHeight signedHeight,
                                                   const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "CreateAssetObject");
  auto c = l->CreateTxCreateAssetObject(round, addr, assetType, amount, op, metaData, useFee, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature,
                            ptxLineOnTaken(cb, [&] {
                              logf(clog::CL_Node, 5, "CreateAssetObject assetObjectType= %s\n", assetType);
                            }));
}

Error ProcessTxContext::ProposeTxBurnAssetObject(const Address& addr, const types::AssetAmounts& assetAmounts, bool,
                                                 const FlexSignature* signature, TxHeight signedHeight,
                                                 const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(nullptr, "BurnAssetObject");
  auto c = l->CreateTxBurnAssetObject(round, addr, assetAmounts, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature, cb);
}

Error ProcessTxContext::ProposeTxCreateSynthAccount(const Address& addr, const Address& synthAddr,
                                                    const Currency& amount, bool useFee,
                                                    const FlexSignature* signature, TxHeight signedHeight,
                                                    const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(&synthAddr, "CreateSynthAccount");
  auto c = l->CreateTxCreateSynthAccount(round, addr, synthAddr, amount, useFee, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature, cb);
}

Error ProcessTxContext::ProposeTxCreateVmEngine(const Address& addr, const Address& vmeId,
                                                const types::BinData& sysType, const Currency* lockAmount,
                                                const FlexSignature* signature, TxHeight signedHeight,
                                                const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(&vmeId, "CreateVmEngine");
  auto c = l->CreateTxCreateVmEngine(round, addr, vmeId, sysType, lockAmount, signature, signedHeight);
  return subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, signature, cb);
}

Error ProcessTxContext::ProposeTxPostDataToSynthAccount(const Address& addr, const Address& synthAddr,
                                                        TxHeight label, const types::Bytes& data,
                                                        const Currency& amount, bool useFee,
                                                        const FlexSignature* signature, TxHeight signedHeight,
                                                        const CreateTxCallback& cb) {
  QC_PTX_LOCAL_CHECK(&synthAddr, "PostDataToSynthAccount");
  auto c = l->CreateTxPostDataSynthAccount(round, addr, synthAddr, label, data, amount, useFee, signature,
                                           signedHeight);
  if (c.err || !c.tx) return cb(nullptr, nullptr, c.err ? c.err : cerrors::New(cerrors::E_InvalidTx));
  if (signature) {
    Error err = node_->ProposeTx(addr, c.tx, ptxJump(c), nullptr, 0);
    return cb(nullptr, c.tx, err);
  }
  // Phase one: the synthetic account must exist somewhere first.
  auto h = types::calculateTxHash(*c.tx, false);
  if (!h.ok()) return cb(nullptr, nullptr, h.error());
  const TxPtr tx = c.tx;
  const Digest hash = *h;
  auto once = std::make_shared<bool>(false);
  return node_->RequestAccountWorkingShard(
      synthAddr, round, true,
      [once, tx, hash, cb](const network::protocol::ShardRoundPair* ws, bool, network::WaitEvent) -> Error {
        if (*once) return {};
        *once = true;
        if (!ws) return cb(nullptr, nullptr, Error::Coded(cerrors::E_SynthAddrNotExist, "synthAddr does not exist (shard==nil)"));
        return cb(&hash, tx, {});
      },
      [once, cb](network::WaitEvent) {
        if (*once) return;
        *once = true;
        (void)cb(nullptr, nullptr, Error::Coded(cerrors::E_SynthAddrNotExist, "synthAddr does not exist (WaitEvent)"));
      });
}

Error ProcessTxContext::ProposeTxCreateContract(const Address& addr, const Address& contractAddr,
                                                const Currency& amount, const types::TokenValues& tokenAmounts,
                                                const Address& vmeId, const types::BinData&,
                                                const types::BinData& code, const Currency& fuelLimit, RoundNum until,
                                                bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                                                const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &contractAddr, true, "CreateContract")) return cb(nullptr, nullptr, err);
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  auto once = std::make_shared<bool>(false);
  std::weak_ptr<int> life = life_;
  // The expiry comes from the network: it is logged and ends the request
  // with an error, so that the caller hears of it exactly once.
  auto notFound = [this, life, vmeId, cb]() {
    Error err = Error::Text(Sprintf("not found vme %.2x info", vmeId));
    if (life.expired()) {
      clog::Printf(clog::CL_Node, 1, false, "%s\n", err.text());
      return;
    }
    if (ProposalRefusalLineDue("CreateContract", err.text())) logf(clog::CL_Node, 1, "%s\n", err.text());
    (void)cb(nullptr, nullptr, err);
  };
  return node_->RequestContractAccountInfo(
      vmeId,
      [this, life, once, notFound, addr, contractAddr, amount, tokenAmounts, vmeId, code, fuelLimit, until, useFee,
       sig, signedHeight, cb](const Address* vmId, const std::string& sysType, const Address*) {
        if (*once) return;
        *once = true;
        if (life.expired()) {
          clog::Printf(clog::CL_Node, 3, false, "VM engine information after the proposal context ended\n");
          return;
        }
        if (!vmId) return notFound();
        std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
        if (!l) {
          (void)cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
          return;
        }
        const types::BinData engineType(types::ByteView(reinterpret_cast<const uint8_t*>(sysType.data()), sysType.size()));
        auto c = l->CreateTxCreateContract(node_->GetCurRound(), addr, contractAddr, amount, tokenAmounts, vmeId,
                                           engineType, code, fuelLimit, until, useFee, sig ? &*sig : nullptr,
                                           signedHeight);
        (void)subProposeSignedTx(addr, c.tx, ptxJump(c), c.err, sig ? &*sig : nullptr, cb);
      },
      [once, notFound]() {
        if (*once) return;
        *once = true;
        notFound();
      });
}

#undef QC_PTX_LOCAL_CHECK

// ---- kinds built by the holder ----

Error ProcessTxContext::ProposeTxCloseAccount(const Address& addr, const Address& receiver,
                                              const FlexSignature* signature, TxHeight signedHeight,
                                              const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &receiver, false, "CloseAccount")) return cb(nullptr, nullptr, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
  auto [reqHeight, herr] = l->GetAccountTxBlockEndPosition(addr);
  if (herr) return herr;
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateCloseAccount(addr, receiver, reqHeight, signature, signedHeight,
                                   [this, addr, receiver, sig, cb](const TxPtr& tx, Error err) -> Error {
                                     if (sig && tx && !err)
                                       logf(clog::CL_Node, 5, "CloseAccount sender=%.2x receiver=%.2x\n", addr, receiver);
                                     return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
                                   });
}

Error ProcessTxContext::ProposeTxTransferCoin(const Address& addr, const Address& receiver, const Currency& amount,
                                              bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                                              const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &receiver, false, "TransferCoin")) return cb(nullptr, nullptr, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
  auto [reqHeight, herr] = l->GetAccountTxBlockEndPosition(addr);
  if (herr) return herr;
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateTransferCoin(
      addr, receiver, amount, reqHeight, useFee, signature, signedHeight,
      [this, addr, receiver, amount, sig, cb](const TxPtr& tx, Error err) -> Error {
        if (sig && tx && !err) {
          logf(clog::CL_Node, 5, "TransferCoin sender=%.2x receiver=%.2x, amount=%d\n", addr, receiver, amount);
          logf(clog::CL_Release, 5, "%d quarn transfer from %x to %x  \n", amount, addr, receiver);
        }
        return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
      });
}

Error ProcessTxContext::ProposeTxTransferCoinExpress(const Address& addr, const Address& receiver,
                                                     const types::RefTxInfo& source, const Currency& amount,
                                                     const FlexSignature* signature, TxHeight signedHeight,
                                                     const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &receiver, false, "TransferCoinExpress")) return cb(nullptr, nullptr, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
  auto [reqHeight, herr] = l->GetAccountTxBlockEndPosition(addr);
  if (herr) return herr;
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateTransferExpress(
      addr, receiver, source, amount, reqHeight, signature, signedHeight,
      [this, addr, receiver, source, amount, sig, cb](const TxPtr& tx, Error err) -> Error {
        if (sig && tx && !err) {
          logf(clog::CL_Node, 5, "TransferCoinExpress sender=%.2x receiver=%.2x, amount=%d, source(%.2x, %d)\n", addr,
               receiver, amount, source.RefAddr, source.RefIndex);
          logf(clog::CL_Release, 5, "%d quarn transfer (express) from %x to %x  \n", amount, addr, receiver);
        }
        return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
      });
}

Error ProcessTxContext::ProposeTxTransferToken(const Address& addr, const Address& receiver, const Currency& amount,
                                               const types::TokenValues& tokenAmounts, bool useFee,
                                               const FlexSignature* signature, const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &receiver, false, "TransferToken")) return cb(nullptr, nullptr, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
  auto [reqHeight, herr] = l->GetAccountTxBlockEndPosition(addr);
  if (herr) return herr;
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateTransferToken(addr, receiver, amount, tokenAmounts, reqHeight, useFee, signature,
                                    [this, receiver, amount, sig, cb](const TxPtr& tx, Error err) -> Error {
                                      if (sig && tx && !err)
                                        logf(clog::CL_Node, 5, "TransferToken receiver=%.2x, amount=%d\n", receiver, amount);
                                      return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
                                    });
}

Error ProcessTxContext::ProposeTxTransferAssetObject(const Address& addr, const Address& receiver,
                                                     const types::AssetAmounts& assetAmounts, bool useFee,
                                                     const FlexSignature* signature, const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &receiver, false, "TransferAssetObject")) return cb(nullptr, nullptr, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
  auto [reqHeight, herr] = l->GetAccountTxBlockEndPosition(addr);
  if (herr) return herr;
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateTransferAssetObject(addr, receiver, assetAmounts, reqHeight, useFee, signature,
                                          [sig, cb](const TxPtr& tx, Error err) -> Error {
                                            return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
                                          });
}

Error ProcessTxContext::ProposeTxCallContract(const Address& addr, const Address& contractAddr,
                                              const types::BinData& funcName, const types::BinData& data,
                                              const Currency& fuelLimit, const Currency& amount,
                                              const types::TokenValues& tokenAmounts, bool useFee,
                                              const FlexSignature* signature, TxHeight signedHeight,
                                              const CreateTxCallback& cb) {
  if (Error err = checkProposeTxSender(addr, &contractAddr, false, "CallContract")) return cb(nullptr, nullptr, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cb(nullptr, nullptr, cerrors::New(cerrors::E_NoContext));
  auto [reqHeight, herr] = l->GetAccountTxBlockEndPosition(addr);
  if (herr) return herr;
  const std::optional<FlexSignature> sig = ptxCopy(signature);
  return requestCreateCallContract(addr, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts, reqHeight,
                                   useFee, signature, signedHeight,
                                   [this, contractAddr, fuelLimit, sig, cb](const TxPtr& tx, Error err) -> Error {
                                     if (sig && tx && !err)
                                       logf(clog::CL_Node, 5, "CallContract caddr=%.2x, fuelLimit=%d\n", contractAddr, fuelLimit);
                                     return ptxHandOn(sig ? &*sig : nullptr, tx, err, cb);
                                   });
}

}  // namespace qc::node::txprocess::context

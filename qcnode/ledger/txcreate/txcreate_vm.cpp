// Creation of the VM-engine kinds (38 to 40), the contract leads (41 to 44)
// and contract rewards (49, 50). Each builds only what the application
// takes: a VM engine leaves at least the smallest lock balance, a reward
// follows the contract's reward order.
#include "ledger/vmrecord/contract.h"
#include "ledger/txcreate/txcreate.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::txcreate {

using account::LatestRound;
using store::AccountsStorage;

namespace {

namespace txcreatevm_cerrors = ::qc::util::cerrors;

TxCreator::CreatedTx txcreatevmFail(Error e) {
  TxCreator::CreatedTx out;
  out.err = std::move(e);
  return out;
}

Error txcreatevmInvalidAccount(const Address& addr) {
  return txcreatevm_cerrors::Newf(txcreatevm_cerrors::E_InvalidAccount, "invalid account %.2x", addr);
}

// The synthetic time stamp of the unsigned kinds of one chain.
TxCreator::CreatedTx txcreatevmStamp(RoundNum round, TxCreator::CreatedTx out) {
  if (!out.err) setSyntheticTimeStamp(round, out.tx.get(), out.prevTx.get());
  out.prevTx.reset();
  if (out.err) out.tx.reset(), out.jumpLinkProof.reset();
  return out;
}

}  // namespace

TxCreator::CreatedTx TxCreator::CreateTxCreateVmEngine(RoundNum round, const Address& addr, const Address& vmeId,
                                                 const types::BinData& sysType, const Currency* lockAmount,
                                                 const types::FlexSignature* signature, TxHeight signedHeight) {
  if (vmeId[23] != types::AccountClass_VmEngine) return txcreatevmFail(Error::Text("contractAddr is not in proper range"));
  if (getAccount(vmeId).second)
    return txcreatevmFail(Error::Text(util::strfmt::Sprintf("vmEngineAccount already exists %.2x", vmeId)));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreatevmFail(txcreatevmInvalidAccount(addr));
  Currency lock;
  if (lockAmount) {
    if (lockAmount->Sign() < 0) return txcreatevmFail(Error::Text("negative lock amount"));
    lock = *lockAmount;
  }
  const Currency lockBalance = account->getLockBalance(&vmeId, round, getAccountsStorage());
  // The application takes an engine only with the smallest lock balance.
  if (lockBalance.Add(lock).Cmp(types::MinVmeLockAmount) < 0)
    return txcreatevmFail(Error::Text("insufficient locked stake"));
  return createAccountSignTx(account, types::TX_CREATE_VME, round, lock, signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxCreateVmEngine>();
                               tx->Type = types::TX_CREATE_VME;
                               tx->Balance = balance;
                               tx->SysId = vmeId;
                               tx->SysType = sysType;
                               tx->LockAmount = lock;
                               tx->LockBalance = lockBalance.Add(lock);
                               return TxPtr(tx);
                             });
}

std::pair<std::shared_ptr<types::TxActivateOpenVmEngine>, Error> TxCreator::CreateTxActivateOpenVmEngine(
    RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx) {
  if (addr[23] != types::AccountClass_VmEngine) return {nullptr, Error::Text("addr is not in proper range")};
  if (accounts.getRawAccount(addr).second)
    return {nullptr, txcreatevm_cerrors::New(txcreatevm_cerrors::E_ExistingAccount)};
  const auto* lead = dynamic_cast<const types::TxCreateVmEngine*>(refTx.get());
  if (!lead) return {nullptr, Error::Text("wrong refTx type")};
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return {nullptr, ref.error()};
  auto tx = std::make_shared<types::TxActivateOpenVmEngine>();
  tx->Type = types::TX_ACTIVATE_OPEN_VME;
  tx->Height = 0;
  tx->PrevLink = Digest{};
  tx->JumpDist = 0;
  tx->JumpLink.reset();
  tx->SetTimeStamp(round, 0);
  tx->RefLink = *ref;
  tx->SysType = lead->SysType;
  tx->SysId = lead->SysId;
  return {tx, Error()};
}

TxCreator::CreatedTx TxCreator::CreateTxVmEngineBlock(RoundNum round, const Address& addr,
                                                const types::VmEngineBlock& block) {
  if (addr[23] != types::AccountClass_VmEngine) return txcreatevmFail(Error::Text("addr is not in proper range"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_InvalidAccount));
  Result<types::VmEngineBlock> last = getVmEngineBlock(*account, LatestRound, getAccountsStorage());
  if (!last.ok()) return txcreatevmFail(last.error());
  if (block.Height != last->Height + 1) return txcreatevmFail(Error::Text("invalid block height"));
  return txcreatevmStamp(round, createAccountTx(account, types::TX_VME_BLOCK, round, Currency(), nullptr, 0,
                                                [&](const Currency&) -> Result<TxPtr> {
                                                  auto tx = std::make_shared<types::TxVmEngineBlock>();
                                                  tx->Type = types::TX_VME_BLOCK;
                                                  tx->Block = block;
                                                  return TxPtr(tx);
                                                }));
}

TxCreator::CreatedTx TxCreator::CreateTxCreateContract(RoundNum round, const Address& addr, const Address& contractAddr,
                                                 const Currency& amount, const types::TokenValues& tokenAmounts,
                                                 const Address& vmeId, const types::BinData& sysType,
                                                 const types::BinData& code, const Currency& fuelLimit,
                                                 RoundNum until, bool useFee, const types::FlexSignature* signature,
                                                 TxHeight signedHeight) {
  if (contractAddr[23] != types::AccountClass_Contract)
    return txcreatevmFail(Error::Text("contractAddr is not in proper range"));
  if (!IsUsableHomeAddress(contractAddr)) return txcreatevmFail(Error::Text("receiver is not a usable address"));
  if (amount.Sign() < 0) return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_NegativeAmount));
  if (fuelLimit.Sign() < 0) return txcreatevmFail(Error::Text("fuelLimit cannot be negative value"));
  if (getAccount(contractAddr).second)
    return txcreatevmFail(Error::Text(util::strfmt::Sprintf("contractAccount already exists %.2x", contractAddr)));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreatevmFail(txcreatevmInvalidAccount(addr));
  const types::TxType kind = useFee ? types::TX_CREATE_CONTRACT_FEE : types::TX_CREATE_CONTRACT;
  const Currency baseFee = GetPrevBaseFee(round);
  return createAccountSignTxWithToken(
      account, kind, round, amount.Add(fuelLimit), tokenAmounts, signature, signedHeight,
      [&](const Currency& balance, const types::TokenValueABs& tokens, const std::optional<Digest>& tokenHash,
          const std::shared_ptr<types::MerkleProofMulti>& tokenProof) -> Result<TxPtr> {
        auto tx = std::make_shared<types::TxCreateContract>();
        tx->Type = kind;
        tx->Target = contractAddr;
        tx->FuelLimit = fuelLimit;
        tx->Amount = amount;
        tx->Tokens = tokens;
        tx->TokenProof = tokenProof;
        tx->TokenHash = tokenHash;
        tx->Until = until;
        tx->SysId = vmeId;
        tx->SysType = sysType;
        tx->Code = code;
        tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, baseFee, *tx);
        return TxPtr(tx);
      });
}

TxCreator::CreatedTx TxCreator::CreateTxCallContract(RoundNum round, const Address& addr, const Address& contractAddr,
                                               const types::BinData& funcName, const types::BinData& arg,
                                               const Currency& fuelLimit, const Currency& amount,
                                               const types::TokenValues& tokenAmounts, bool useFee,
                                               const types::FlexSignature* signature, TxHeight signedHeight) {
  if (contractAddr[23] != types::AccountClass_Contract)
    return txcreatevmFail(Error::Text("contractAddr is not in proper range"));
  if (amount.Sign() < 0) return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_NegativeAmount));
  if (fuelLimit.Sign() < 0) return txcreatevmFail(Error::Text("fuelLimit cannot be negative value"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_InvalidAccount));
  const types::TxType kind = useFee ? types::TX_CALL_CONTRACT_FEE : types::TX_CALL_CONTRACT;
  const Currency baseFee = GetPrevBaseFee(round);
  return createAccountSignTxWithToken(
      account, kind, round, amount.Add(fuelLimit), tokenAmounts, signature, signedHeight,
      [&](const Currency& balance, const types::TokenValueABs& tokens, const std::optional<Digest>& tokenHash,
          const std::shared_ptr<types::MerkleProofMulti>& tokenProof) -> Result<TxPtr> {
        auto tx = std::make_shared<types::TxCallContract>();
        tx->Type = kind;
        tx->Target = contractAddr;
        tx->FuelLimit = fuelLimit;
        tx->Amount = amount;
        tx->Tokens = tokens;
        tx->TokenProof = tokenProof;
        tx->TokenHash = tokenHash;
        tx->Func = funcName;
        tx->ArgData = arg;
        tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, baseFee, *tx);
        return TxPtr(tx);
      });
}

TxCreator::CreatedTx TxCreator::CreateTxContractTransferReward(RoundNum round, const Address& contractAddr,
                                                         const Address& target, const Currency& rewardAmount,
                                                         types::BlockHeight refHeight) {
  if (contractAddr[23] != types::AccountClass_Contract)
    return txcreatevmFail(Error::Text("contractAddr is not in proper range"));
  if (rewardAmount.Sign() < 0)
    return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_NegativeAmount));
  // The application takes only a positive reward.
  if (rewardAmount.Sign() == 0) return txcreatevmFail(Error::Text("invalid fuel amount"));
  auto [account, alive] = getAccount(contractAddr);
  if (!alive || !account) return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_InvalidAccount));
  AccountsStorage& st = getAccountsStorage();
  // Each target of a block once, in ascending target order.
  if (Error e = checkContractRewardOrder(*account, target, refHeight, st)) return txcreatevmFail(e);
  const Currency gathered = getLatestGatheredFuelBalance(*account, st);
  if (gathered.Cmp(rewardAmount) < 0) return txcreatevmFail(Error::Text("insufficient gathered fuel balance"));
  return txcreatevmStamp(round, createAccountTx(account, types::TX_CONTRACT_TRANSFER_REWARD, round, Currency(),
                                                nullptr, 0, [&](const Currency&) -> Result<TxPtr> {
                                                  auto tx = std::make_shared<types::TxContractTransferReward>();
                                                  tx->Type = types::TX_CONTRACT_TRANSFER_REWARD;
                                                  tx->Target = target;
                                                  tx->RewardAmount = rewardAmount;
                                                  tx->Gathered = gathered.Sub(rewardAmount);
                                                  tx->RefHeight = refHeight;
                                                  return TxPtr(tx);
                                                }));
}

TxCreator::CreatedTx TxCreator::CreateTxActivateContractReward(RoundNum round, const Address& addr,
                                                         const Address& contractAddr, const TxPtr& refTx,
                                                         const Address& nodeRepr) {
  if (!refTx) return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_NoTxToReceive));
  if (contractAddr[23] != types::AccountClass_Contract)
    return txcreatevmFail(Error::Text("sender is not in proper range"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreatevmFail(txcreatevmInvalidAccount(addr));
  if (!dynamic_cast<const types::TxContractTransferReward*>(refTx.get()))
    return txcreatevmFail(txcreatevm_cerrors::New(txcreatevm_cerrors::E_WrongRefTxType));
  auto ref = types::MakeRefTxInfo(contractAddr, *refTx);
  if (!ref.ok()) return txcreatevmFail(ref.error());
  const Currency amount = types::GetSentAmountFromLeadTx(refTx.get());
  return createAccountVSignTx(account, types::TX_ACTIVATE_CONTRACT_REWARD, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateContractReward>();
                                tx->Type = types::TX_ACTIVATE_CONTRACT_REWARD;
                                tx->RefLink = *ref;
                                tx->Amount = amount;
                                tx->Balance = balance.Add(amount);
                                return TxPtr(tx);
                              });
}

}  // namespace qc::ledger::txcreate

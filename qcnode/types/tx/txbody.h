// The 43 transaction body records behind the 53 kinds (a kind and its
// fee-paying twin share one record).
//
// Each record is a TxData (header first), one signature holder and its body
// fields. Its stored form (write with readable true, and read) and its hash
// form (readable false) follow one field list per record, which also drives
// the record's JSON members; the hash form differs from the stored form only
// in TxGenesisAccount, TxOpenAccount and TxChangeKeypair (no KeyBind),
// TxBecomeGuest (no RequesterProof) and TxActivateContractResult (always
// the reference branch). Optional members are shared_ptr / optional values
// whose absence the presence byte or token-group flag records.
//
// Records are plain values; one thread changes a record at a time. Code that
// changes a written field after hashing calls ClearHashCache.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "types/core/address.h"
#include "types/assets/assetobject.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/assets/merkle.h"
#include "types/assets/tokenlist.h"
#include "types/tx/txbase.h"
#include "types/keys/keybind.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"

namespace qc::types::inline tx {

// Signature holders.
struct TxNoSignature {};
struct TxSignature {
  FlexSignature Signature;
};
struct TxVSignature {
  VSign VSignature{};
};

template <class H>
struct TxHolderBase;
template <>
struct TxHolderBase<TxNoSignature> : TxData, TxNoSignature {};
template <>
struct TxHolderBase<TxSignature> : TxData, TxSignature {
  using TxData::GetSignature;
  FlexSignature* GetSignature() override { return &Signature; }
};
template <>
struct TxHolderBase<TxVSignature> : TxData, TxVSignature {
  using TxData::GetVSignature;
  VSign* GetVSignature() override { return &VSignature; }
};

#define QC_TX_RECORD(Name)                                                                  \
  Error read(ByteReader& r) override;                                                       \
  Error write(Writer& w, bool readable) const override;                                     \
  std::shared_ptr<TxData> Clone() const override { return std::make_shared<Name>(*this); } \
  void bodyToJson(TxJsonObject& obj) const override;                                         \
  Error bodyFromJson(const TxJsonObject& obj) override;

// A token group's three fields: the list, TokenHash and TokenProof.
#define QC_TX_TOKEN_GROUP(ListType, ListName) \
  ListType ListName;                          \
  std::optional<Digest> TokenHash;            \
  std::shared_ptr<MerkleProofMulti> TokenProof;

struct TxGenesisAccount final : TxHolderBase<TxSignature> {
  Currency Balance;
  Address Addr{};
  FlexPublicKey Key;
  VPublicKey ValidateKey{};
  Digest KeyBindHash{};
  std::shared_ptr<KeyBindInfo> KeyBind;  // stored form only
  QC_TX_RECORD(TxGenesisAccount)
};

struct TxOpenAccount final : TxHolderBase<TxSignature> {
  RefTxInfo RefLink;
  Currency Balance;
  Address Addr{};
  Address Host{};
  FlexPublicKey Key;
  VPublicKey ValidateKey{};
  Digest KeyBindHash{};
  TokenValues TokenBalances;
  Digest TokenHash{};
  std::vector<BinData> Args;
  std::shared_ptr<KeyBindInfo> KeyBind;  // stored form only
  QC_TX_RECORD(TxOpenAccount)
};

struct TxBecomeHost final : TxHolderBase<TxSignature> {
  Currency Balance;
  Address PrevHost{};
  VPublicKey ValidateKey{};
  QC_TX_RECORD(TxBecomeHost)
};

struct TxBecomeGuest final : TxHolderBase<TxSignature> {
  Address TargetHost{};
  Currency Balance;
  Address PrevHost{};
  Digest RequesterProofHash{};
  BinData RequesterProof;  // stored form only
  std::shared_ptr<VPublicKey> PrevVPKey;
  QC_TX_RECORD(TxBecomeGuest)
};

struct TxTransferCoin final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency Amount;
  Currency Balance;
  QC_TX_RECORD(TxTransferCoin)
};

struct TxTransferCoinExpress final : TxHolderBase<TxSignature> {
  RefTxInfo Source;
  Address Target{};
  Currency Amount;
  QC_TX_RECORD(TxTransferCoinExpress)
};

struct TxActivateCoin final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  std::vector<TxHeight> Spent;
  QC_TX_RECORD(TxActivateCoin)
};

struct TxActivateIncentive final : TxHolderBase<TxVSignature> {
  ShardNum EarnedShard = 0;
  RoundNum EarnedRound = 0;
  Currency Amount;
  Currency Balance;
  uint32_t VoteCastCount = 0;
  Digest PivotHash{};
  MerkleProof Proof;
  QC_TX_RECORD(TxActivateIncentive)
};

struct TxChangeKeypair final : TxHolderBase<TxSignature> {
  FlexPublicKey NewKey;
  Currency Balance;
  Digest KeyBindHash{};
  std::shared_ptr<KeyBindInfo> KeyBind;  // stored form only
  QC_TX_RECORD(TxChangeKeypair)
};

struct TxPostData final : TxHolderBase<TxSignature> {
  Currency Balance;
  TxHeight Label = 0;
  BinData Data;
  MerkleProofMulti DataProof;
  Digest DataHash{};
  TxHeight PrevStoredData = 0;
  QC_TX_RECORD(TxPostData)
};

struct TxCreateToken final : TxHolderBase<TxSignature> {
  Currency Balance;
  TokenValuePair TokenBalance;
  MerkleProofMulti TokenProof;
  Digest TokenHash{};
  Currency LockupAmount;
  QC_TX_RECORD(TxCreateToken)
};

struct TxBurnToken final : TxHolderBase<TxSignature> {
  Currency Amount;
  Currency Balance;
  TokenValueAB Token;
  MerkleProofMulti TokenProof;
  Digest TokenHash{};
  QC_TX_RECORD(TxBurnToken)
};

struct TxTransferToken final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency Amount;
  Currency Balance;
  QC_TX_TOKEN_GROUP(TokenValueABs, Tokens)
  QC_TX_RECORD(TxTransferToken)
};

struct TxActivateToken final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  QC_TX_TOKEN_GROUP(TokenValueABs, Tokens)
  QC_TX_RECORD(TxActivateToken)
};

struct TxCreateAssetObject final : TxHolderBase<TxSignature> {
  Currency Balance;
  Digest AssetHash{};
  MerkleProof AssetProof;
  Currency LockupAmount;
  AssetObject Object;
  QC_TX_RECORD(TxCreateAssetObject)
};

// Records 16 to 18: AssetProof is always written; a record without one is
// refused when written.
struct TxTransferAssetObject final : TxHolderBase<TxSignature> {
  Currency Balance;
  Address Target{};
  Digest AssetHash{};
  AssetTransferList AssetObjects;
  std::shared_ptr<MerkleProofMulti> AssetProof;
  QC_TX_RECORD(TxTransferAssetObject)
};

struct TxActivateAssetObject final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Balance;
  Digest AssetHash{};
  AssetTransferList AssetObjects;
  std::shared_ptr<MerkleProofMulti> AssetProof;
  QC_TX_RECORD(TxActivateAssetObject)
};

struct TxBurnAssetObject final : TxHolderBase<TxSignature> {
  Currency Balance;
  Address Target{};
  Digest AssetHash{};
  AssetTransferList AssetObjects;
  std::shared_ptr<MerkleProofMulti> AssetProof;
  QC_TX_RECORD(TxBurnAssetObject)
};

struct TxRevoke final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  QC_TX_TOKEN_GROUP(TokenValueABs, TokenBalances)
  std::shared_ptr<VmeLockBalance> Optional;
  QC_TX_RECORD(TxRevoke)
};

struct TxCloseAccount final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency Amount;
  TokenValues TokenAmounts;
  ::qc::types::AssetProofObjects AssetProofObjects;
  QC_TX_RECORD(TxCloseAccount)
};

struct TxActivateAllAssets final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  ::qc::types::AssetProofObjects AssetProofObjects;
  std::shared_ptr<Digest> AssetHash;
  QC_TX_TOKEN_GROUP(TokenValueABs, Tokens)
  QC_TX_RECORD(TxActivateAllAssets)
};

struct TxProvideScript final : TxHolderBase<TxSignature> {
  Address Target{};
  Address TargetAfterTimeLock{};
  Currency Amount;
  Currency Balance;
  RoundNum TimeLock = 0;
  std::vector<BinData> Args;
  BinData ScriptProvide;
  BinData ScriptAccept;
  QC_TX_TOKEN_GROUP(TokenValueABs, Tokens)
  QC_TX_RECORD(TxProvideScript)
};

// Kind 28 carries both signature fields; SignTypeN (written in the body)
// selects the one that is written, read and returned.
struct TxAcceptScript final : TxData {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  std::vector<BinData> Args;
  bool SignTypeN = false;
  QC_TX_TOKEN_GROUP(TokenValueABs, TokenBalances)
  FlexSignature Signature;
  VSign VSignature{};

  using TxData::GetSignature;
  using TxData::GetVSignature;
  FlexSignature* GetSignature() override { return SignTypeN ? &Signature : nullptr; }
  VSign* GetVSignature() override { return SignTypeN ? nullptr : &VSignature; }
  QC_TX_RECORD(TxAcceptScript)
};

struct TxAcceptScriptAfterTimeLock final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  QC_TX_TOKEN_GROUP(TokenValueABs, TokenBalances)
  QC_TX_RECORD(TxAcceptScriptAfterTimeLock)
};

struct TxCreateSynthAccount final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency Amount;
  Currency Balance;
  QC_TX_RECORD(TxCreateSynthAccount)
};

struct TxActivateOpenSynthAccount final : TxHolderBase<TxNoSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  Address Addr{};
  QC_TX_RECORD(TxActivateOpenSynthAccount)
};

struct TxPostDataSynthAccount final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency Amount;
  Currency Balance;
  TxHeight Label = 0;
  BinData Data;
  QC_TX_RECORD(TxPostDataSynthAccount)
};

struct TxActivateDataSynthAccount final : TxHolderBase<TxNoSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  TxHeight Label = 0;
  BinData Data;
  TxHeight PrevStoredData = 0;  // written before Data
  QC_TX_RECORD(TxActivateDataSynthAccount)
};

struct TxLockStakeForVme final : TxHolderBase<TxSignature> {
  Address VmeId{};
  Currency LockAmount;
  Currency LockBalance;
  Currency Balance;
  QC_TX_RECORD(TxLockStakeForVme)
};

struct TxUnlockStake final : TxHolderBase<TxSignature> {
  Address VmeId{};
  Currency UnlockAmount;
  Currency LockBalance;
  Currency Balance;
  QC_TX_RECORD(TxUnlockStake)
};

struct TxCreateVmEngine final : TxHolderBase<TxSignature> {
  Currency Balance;
  Address SysId{};
  BinData SysType;
  Currency LockAmount;
  Currency LockBalance;
  QC_TX_RECORD(TxCreateVmEngine)
};

struct TxActivateOpenVmEngine final : TxHolderBase<TxNoSignature> {
  RefTxInfo RefLink;
  BinData SysType;
  Address SysId{};
  QC_TX_RECORD(TxActivateOpenVmEngine)
};

struct TxVmEngineBlock final : TxHolderBase<TxNoSignature> {
  VmEngineBlock Block;
  QC_TX_RECORD(TxVmEngineBlock)
};

struct TxCreateContract final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency FuelLimit;
  Currency Amount;
  Currency Balance;
  RoundNum Until = 0;
  Address SysId{};
  BinData SysType;
  BinData Code;
  QC_TX_TOKEN_GROUP(TokenValueABs, Tokens)
  QC_TX_RECORD(TxCreateContract)
};

struct TxCallContract final : TxHolderBase<TxSignature> {
  Address Target{};
  Currency FuelLimit;
  Currency Amount;
  Currency Balance;
  BinData Func;
  BinData ArgData;
  QC_TX_TOKEN_GROUP(TokenValueABs, Tokens)
  QC_TX_RECORD(TxCallContract)
};

struct TxActivateOpenContract final : TxHolderBase<TxNoSignature> {
  VmTxState VmResult;  // stored form, ExecIndex included, in both forms
  Currency FuelLimit;
  Currency Amount;
  TokenValues TokenAmounts;
  Digest TokenHash{};
  Currency Gathered;
  Address Addr{};
  Address SysId{};
  BinData SysType;
  BinData Code;
  QC_TX_RECORD(TxActivateOpenContract)
};

struct TxActivateCallContract final : TxHolderBase<TxNoSignature> {
  VmTxState VmResult;
  Currency FuelLimit;
  Currency Amount;
  BinData Func;
  BinData ArgData;
  Currency Gathered;
  QC_TX_TOKEN_GROUP(TokenValues, TokenAmounts)
  QC_TX_RECORD(TxActivateCallContract)
};

struct TxActivateContractTransfer final : TxHolderBase<TxVSignature> {
  Address Contract{};
  RefVtx RefVmResult;
  Currency Amount;
  Currency Balance;
  QC_TX_TOKEN_GROUP(TokenValueABs, TokenBalances)
  QC_TX_RECORD(TxActivateContractTransfer)
};

// The stored form carries VmResult when present (result branch); the hash
// form always carries RefVmResult and Amount (reference branch). Reading the
// result branch derives RefVmResult and Amount from VmResult.
struct TxActivateContractResult final : TxHolderBase<TxVSignature> {
  Address Contract{};
  TxHeight CallIndex = 0;
  Currency Balance;
  std::shared_ptr<VmTxState> VmResult;
  RefVtx RefVmResult;
  Currency Amount;
  QC_TX_TOKEN_GROUP(TokenValueABs, TokenBalances)
  QC_TX_RECORD(TxActivateContractResult)
};

struct TxContractTransferReward final : TxHolderBase<TxNoSignature> {
  Address Target{};
  Currency RewardAmount;
  Currency Gathered;
  BlockHeight RefHeight = 0;
  QC_TX_RECORD(TxContractTransferReward)
};

struct TxActivateContractReward final : TxHolderBase<TxVSignature> {
  RefTxInfo RefLink;
  Currency Amount;
  Currency Balance;
  QC_TX_RECORD(TxActivateContractReward)
};

struct TxLeadVtx final : TxHolderBase<TxNoSignature> {
  Address Contract{};
  Address Target{};
  Currency Amount;
  TokenValues TokenAmount;
  QC_TX_RECORD(TxLeadVtx)
};

struct TxFinalize final : TxHolderBase<TxVSignature> {
  Address Target{};
  Currency Amount;
  QC_TX_RECORD(TxFinalize)
};

// The ledger's placeholder: a header with a flexible signature holder whose
// body is a second header. No kind code makes one.
struct TxDummy final : TxHolderBase<TxSignature> {
  TxBase Dummy;
  QC_TX_RECORD(TxDummy)
};

}  // namespace qc::types::tx

// Transaction creation: the part of a shard's ledger that builds the
// records an account sends or activates, one operation per kind, for the
// node to sign, propose and push. Creation checks the request against the
// account's state and changes nothing in the ledger (the asset-object kinds
// alone commit their change to the held account's asset store under the next
// height; see txcreate_asset.cpp).
//
// Contract. Every operation answers a CreatedTx (ledger/core/createdtx.h):
// the record with its jump-link proof, or the error that refused it. A kind
// an account sends out of its own chain is built through createAccountTx
// (amount, grant, height and link, balance and fee, jump link, blocked
// accounts, signed height, owner signature); the first transaction of a new
// account is built directly.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/core,
// ledger/account, ledger/assets, ledger/express, ledger/recvinfo,
// ledger/roundstate, ledger/world, ledger/token, ledger/vmrecord and
// ledger/push (the balance and incentive rules the application checks
// against).
//
// Ownership: TxCreator is a base of the Ledger and is one with it. It owns the
// held accounts' asset objects it reads (by pointer, set by the ledger's
// owner, else the ledger's asset processing); it shares the ledger's holders
// (holders::LedgerHolders: the account set, receive lists, round-state chain,
// express references and transfers, tag, shard, world and held chain) and
// borrows its asset processing (all owned by the ledger). What else it needs
// of the ledger (account look-ups, fees, rounds, signature checks) it asks
// through the pure virtual functions below, which the Ledger implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/assets/assetprocess.h"
#include "ledger/core/createdtx.h"
#include "ledger/core/ledgerif.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/express/expresstxrefinfo_ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/world/worldinfo.h"
#include "types/assets/assetobject.h"
#include "types/assets/tokenlist.h"
#include "types/keys/keybind.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/vmtxstate.h"

// The names of types the ledger's rooms share come from ledger/core/ledgerif.h.
namespace qc::ledger::txcreate {

class TxCreator : public holders::LedgerPart {
 public:
  TxCreator() = default;
  TxCreator(const TxCreator&) = delete;
  TxCreator& operator=(const TxCreator&) = delete;

  // ---- what creation asks of its ledger (the Ledger's own answers) ----
  // The ledger's asset processor, beside its holders.
  virtual assets::AssetProcessor& creatorAssets() = 0;
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual store::AccountsStorage& getAccountsStorage() = 0;
  virtual ShardNum GetTotalShardCount() const = 0;
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual RoundNum getLastRound() = 0;
  virtual roundstate::RoundStatePtr getShardRS(ShardNum s, RoundNum round) = 0;
  virtual types::Currency GetPrevBaseFee(RoundNum round) = 0;
  virtual bool IsExistingToken(const TokenID& tokenID) = 0;
  virtual Error verifyTxSign(const account::AccountPtr& account, const TxData& tx, RoundNum round, bool checkVkey) = 0;
  // Nothing when the account may create a transaction of that kind at the round.
  virtual Error isAccountBlockedTxCreation(const account::Account& account, types::TxType txType, RoundNum round) = 0;
  // Whether addr may be opened as a new account; its creation hour is
  // judged against the hour of the world's current round (of `round` in the
  // second form), never against this machine's clock.
  virtual bool IsUsableHomeAddress(const Address& addr, RoundNum round) = 0;
  bool IsUsableHomeAddress(const Address& addr) { return IsUsableHomeAddress(addr, getLastRound()); }
  // The confirmed lead at `index` of sender's chain waiting in receiver's
  // receive list (GetTimeoutRefTx: timeout list), the confirmed VM result a
  // lead names, and the push of a transaction (Ledger::PushAccountTx).
  virtual std::tuple<TxPtr, RoundNum, Error> GetRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                                      RoundNum round) = 0;
  virtual std::tuple<TxPtr, RoundNum, Error> GetTimeoutRefTx(const Address& sender, TxHeight index,
                                                             const Address& receiver, RoundNum round) = 0;
  virtual std::tuple<std::shared_ptr<types::VmTxState>, RoundNum, Error> GetRefVtx(const Address& receiver,
                                                                                   const types::RefTxInfo& refTxInfo,
                                                                                   RoundNum round) = 0;
  virtual std::pair<TxPtr, Error> PushAccountTx(const Address& addr, const TxPtr& tx) = 0;

  // ---- the creation operations ----
  // Every creation operation checks its inputs, builds the kind's record
  // through createAccountTx (or, for the first transaction of a new
  // account, directly) and changes nothing in the ledger.
  using CreatedTx = ledger::CreatedTx;
  // The body of a kind: given the balance that remains, its record.
  using MakeTxFn = std::function<Result<TxPtr>(const Currency& balance)>;
  // The body of a token kind: the balance, the token balances moved (id,
  // amount moved, balance after), the new token hash and the token proof
  // (absent for an empty token list).
  using MakeTokenTxFn = std::function<Result<TxPtr>(const Currency& balance, const types::TokenValueABs& tokens,
                                                    const std::optional<Digest>& tokenHash,
                                                    const std::shared_ptr<types::MerkleProofMulti>& tokenProof)>;
  CreatedTx createAccountTx(const account::AccountPtr& account, types::TxType txType, RoundNum round,
                            const Currency& amount, const types::FlexSignature* signature, TxHeight signedHeight,
                            const MakeTxFn& makeTx);
  CreatedTx createAccountTxWithToken(const account::AccountPtr& account, types::TxType txType, RoundNum round,
                                     const Currency& amount, const types::TokenValues& tokenAmounts,
                                     const types::FlexSignature* signature, TxHeight signedHeight,
                                     const MakeTokenTxFn& makeTx);
  // The same without the previous transaction. A signed request without a
  // signed height that fails (the next height, which its signature does not
  // fit, or a balance it no longer has) is answered with error 69
  // "redundant request: the signed request was already taken at height <h>"
  // when one of the account's latest TAKEN_REQUEST_LOOKBACK transactions
  // carries that very signature (answerTakenRequest): a client that lost
  // the first answer learns where it went.
  static constexpr int TAKEN_REQUEST_LOOKBACK = 32;
  void answerTakenRequest(const account::AccountPtr& account, const types::FlexSignature* signature,
                          TxHeight signedHeight, CreatedTx& out);
  CreatedTx createAccountSignTx(const account::AccountPtr& account, types::TxType txType, RoundNum round,
                                const Currency& amount, const types::FlexSignature* signature, TxHeight signedHeight,
                                const MakeTxFn& makeTx);
  CreatedTx createAccountSignTxWithToken(const account::AccountPtr& account, types::TxType txType, RoundNum round,
                                         const Currency& amount, const types::TokenValues& tokenAmounts,
                                         const types::FlexSignature* signature, TxHeight signedHeight,
                                         const MakeTokenTxFn& makeTx);
  // For the kinds that the account's representative signs with its
  // validation key: nodeRepr must be the account's target representative.
  CreatedTx createAccountVSignTx(const account::AccountPtr& account, types::TxType txType, RoundNum round,
                                 const Address& nodeRepr, const MakeTxFn& makeTx);

  // Coin transfers, express transfers and coin activation.
  CreatedTx CreateTxTransferCoin(RoundNum round, const Address& addr, const Address& receiver, const Currency& amount,
                                 bool useFee, const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxTransferCoinExpress(RoundNum round, const Address& addr, const Address& receiver,
                                        const types::RefTxInfo& source, const Currency& amount,
                                        const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxActivateCoin(RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx,
                                 const Address& nodeRepr);
  // Account, host, guest and key transactions.
  std::pair<std::shared_ptr<types::TxOpenAccount>, Error> CreateTxOpenAccount(
      const Address& addr, const types::FlexPublicKey& pkey, const types::FlexSignature& keysign,
      const types::FlexPublicKey& mpk, const types::VPublicKey* vpkey, const Address& representative,
      const Address& sender, const TxPtr& refTx, const std::vector<types::BinData>& args,
      const types::FlexSignature* signature);
  CreatedTx CreateTxBecomeHost(RoundNum round, const Address& addr, const types::VPublicKey& vpkey,
                               const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxBecomeGuest(RoundNum round, const Address& addr, const Address& target,
                                const types::FlexSignature* signature, TxHeight signedHeight,
                                const types::BinData& requesterProof, const Digest& requesterProofHash);
  CreatedTx CreateTxChangeKeypair(RoundNum round, const Address& addr, const types::FlexPublicKey& newPk,
                                  const types::FlexSignature& keysign, const types::FlexPublicKey& mpk,
                                  const types::FlexSignature* signature, TxHeight signedHeight);
  // Incentive activation.
  CreatedTx CreateTxActivateIncentive(RoundNum round, const Address& addr, RoundNum roundIndex, ShardNum shardIndex,
                                      const account::PivotSummaryInfo& pivotSummary, const types::MerkleProof& mp,
                                      const Address& nodeRepr);
  CreatedTx RecreateTxActivateIncentive(RoundNum round, const Address& addr, RoundNum roundIndex, ShardNum shardIndex,
                                        uint32_t voteCastCount, const Digest& pivotSummaryHash,
                                        const types::MerkleProof& mp, const Address& nodeRepr);
  using IncentiveGetterFn = std::function<std::pair<uint32_t, Digest>()>;
  CreatedTx createTxActivateIncentive(RoundNum round, const Address& addr, RoundNum roundIndex, ShardNum shardIndex,
                                      const types::MerkleProof& mp, const Address& nodeRepr,
                                      const IncentiveGetterFn& getter);
  // Stake lock, stake unlock and data posting.
  CreatedTx CreateTxLockStakeForVme(RoundNum round, const Address& addr, const Address& vmeId, const Currency& amount,
                                    const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxUnlockStake(RoundNum round, const Address& addr, const Address& vmeId, const Currency& amount,
                                const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxPostData(RoundNum round, const Address& addr, TxHeight label, const types::Bytes& data,
                             bool useFee, const types::FlexSignature* signature, TxHeight signedHeight);
  // Token transactions.
  CreatedTx CreateTxCreateToken(RoundNum round, const Address& addr, const Currency& tokenBalance,
                                const Currency& lockAmount, bool useFee, const types::FlexSignature* signature,
                                TxHeight signedHeight);
  CreatedTx CreateTxBurnToken(RoundNum round, const Address& addr, const TokenID& tokenID, const Currency& tokenAmount,
                              const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxTransferToken(RoundNum round, const Address& addr, const Address& receiver, const Currency& amount,
                                  const types::TokenValues& tokenAmounts, bool useFee,
                                  const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxActivateToken(RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx,
                                  const Address& nodeRepr);
  // Account closing, activation of all assets and revocation.
  CreatedTx CreateTxCloseAccount(RoundNum round, const Address& addr, const Address& receiver,
                                 const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxActivateAllAssets(RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx,
                                      const Address& nodeRepr);
  CreatedTx CreateTxRevoke(RoundNum round, const Address& addr, const TxPtr& refTx, const Address& nodeRepr);
  // Script and synthetic-account transactions.
  CreatedTx CreateTxProvideScript(RoundNum round, const Address& addr, const Address& target1, const Address& target2,
                                  RoundNum timeLock, const std::vector<types::BinData>& args,
                                  const types::Bytes& scriptProvide, const types::Bytes& scriptAccept,
                                  const Currency& amount, const types::TokenValues& tokenAmounts,
                                  const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxAcceptScript(RoundNum round, const Address& addr, const Address& provider, const TxPtr& refTx,
                                 const std::vector<types::BinData>& args, const types::FlexSignature* signature,
                                 TxHeight signedHeight);
  CreatedTx CreateTxAcceptScriptVSign(RoundNum round, const Address& addr, const Address& provider,
                                      const TxPtr& refTx, const std::vector<types::BinData>& args,
                                      const Address& nodeRepr);
  CreatedTx CreateTxAcceptScriptAfterTimeLock(RoundNum round, const Address& addr, const Address& provider,
                                              const TxPtr& refTx, const Address& nodeRepr);
  CreatedTx CreateTxCreateSynthAccount(RoundNum round, const Address& addr, const Address& synthAddr,
                                       const Currency& amount, bool useFee, const types::FlexSignature* signature,
                                       TxHeight signedHeight);
  std::pair<std::shared_ptr<types::TxActivateOpenSynthAccount>, Error> CreateTxActivateOpenSynthAccount(
      RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx);
  CreatedTx CreateTxPostDataSynthAccount(RoundNum round, const Address& addr, const Address& synthAddr,
                                         TxHeight label, const types::Bytes& data, const Currency& amount,
                                         bool useFee, const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxActivateDataSynthAccount(RoundNum round, const Address& addr, const Address& sender,
                                             const TxPtr& refTx);
  // --- VM-engine and contract transactions (txcreate_vm.cpp) ---
  // lockAmount absent: no lock (zero).
  CreatedTx CreateTxCreateVmEngine(RoundNum round, const Address& addr, const Address& vmeId,
                                   const types::BinData& sysType, const Currency* lockAmount,
                                   const types::FlexSignature* signature, TxHeight signedHeight);
  std::pair<std::shared_ptr<types::TxActivateOpenVmEngine>, Error> CreateTxActivateOpenVmEngine(
      RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx);
  CreatedTx CreateTxVmEngineBlock(RoundNum round, const Address& addr, const types::VmEngineBlock& block);
  CreatedTx CreateTxCreateContract(RoundNum round, const Address& addr, const Address& contractAddr,
                                   const Currency& amount, const types::TokenValues& tokenAmounts,
                                   const Address& vmeId, const types::BinData& sysType, const types::BinData& code,
                                   const Currency& fuelLimit, RoundNum until, bool useFee,
                                   const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxCallContract(RoundNum round, const Address& addr, const Address& contractAddr,
                                 const types::BinData& funcName, const types::BinData& arg, const Currency& fuelLimit,
                                 const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee,
                                 const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxContractTransferReward(RoundNum round, const Address& contractAddr, const Address& target,
                                           const Currency& rewardAmount, types::BlockHeight refHeight);
  CreatedTx CreateTxActivateContractReward(RoundNum round, const Address& addr, const Address& contractAddr,
                                           const TxPtr& refTx, const Address& nodeRepr);
  // --- activations that carry a VM result (txcreate_vmresult.cpp) ---
  // The opening of contract addr by the create transaction refTx of sender,
  // and the activation of a call of caller on contractAddr, each with the
  // VM result of that lead; the collection of a result's payout by a
  // transfer target (47) and by the caller (48).
  std::pair<std::shared_ptr<types::TxActivateOpenContract>, Error> CreateTxActivateOpenContract(
      RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx,
      const std::shared_ptr<types::VmTxState>& vtx);
  CreatedTx CreateTxActivateCallContract(RoundNum round, const Address& contractAddr, const Address& caller,
                                         const TxPtr& refTx, const std::shared_ptr<types::VmTxState>& vtx);
  CreatedTx CreateTxActivateContractTransfer(RoundNum round, const Address& addr, const Address& contractAddr,
                                             const std::shared_ptr<types::VmTxState>& vtx, const Address& nodeRepr);
  CreatedTx CreateTxActivateContractResult(RoundNum round, const Address& addr, const Address& contractAddr,
                                           const std::shared_ptr<types::VmTxState>& vtx, const Address& nodeRepr);
  // --- end of activations that carry a VM result ---
  // Writes given - the size-based fee of the finished record into the
  // record's balance, until the fee of the record as written is the fee
  // deducted; "invalid balance by making tx" for a record without one.
  Error settleSizeBasedFee(TxData& tx, const Currency& given, const Currency& baseFee);
  // The three accept kinds: args none for the kind after the time lock;
  // nodeRepr for the validation-signed ones.
  CreatedTx createAcceptScript(RoundNum round, const Address& addr, const Address& provider, const TxPtr& refTx,
                               const std::vector<types::BinData>* args, bool ownerSigned,
                               const types::FlexSignature* signature, TxHeight signedHeight, const Address* nodeRepr);
  // The held accounts' asset objects (closing and its activation).
  void SetHeldAssetObjects(IHeldAssetObjects* assets) { heldAssets = assets; }
  IHeldAssetObjects* heldAssets = nullptr;
  // Creation of asset-object transactions (txcreate_asset.cpp): each
  // commits its change to the held account's asset store under the next
  // height.
  CreatedTx CreateTxCreateAssetObject(RoundNum round, const Address& addr, const std::string& assetType,
                                      const Currency& amount, const Address& op, const types::Bytes& metaData,
                                      bool useFee, const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxTransferAssetObject(RoundNum round, const Address& addr, const Address& receiver,
                                        const types::AssetAmounts& assetAmounts, bool useFee,
                                        const types::FlexSignature* signature, TxHeight signedHeight);
  CreatedTx CreateTxActivateAssetObject(RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx,
                                        const Address& nodeRepr);
  CreatedTx CreateTxBurnAssetObject(RoundNum round, const Address& addr, const types::AssetAmounts& assetAmounts,
                                    const types::FlexSignature* signature, TxHeight signedHeight);

  // ---- the genesis account and the recreation of a cancelled transaction ----
  // The genesis account of a new network: binds pk to the master key mpk
  // with keySign, builds the genesis transaction (kind 0, round 0) with the
  // balance, keys and binding, signs its hash with sk and pushes it. The
  // transaction is given back once built, also when the push fails; none
  // when the binding, hashing or signing fails.
  struct CreatedGenesis {
    TxPtr tx;
    std::optional<types::KeyBindInfo> keyBind;
    Error err;
  };
  CreatedGenesis TestCreateGenesisAccount(const Address& addr, const types::FlexSecretKey& sk,
                                          const types::FlexPublicKey& pk, const types::FlexSignature& keySign,
                                          const types::FlexPublicKey& mpk, const types::VPublicKey& vpk,
                                          const Currency& balance);
  // A new transaction of addr repeating a cancelled one: the same kind and
  // content, built on the account's current chain at `round` (reprAddr as
  // the node representative where the kind has one) and signed with sk, or
  // with vsk for a kind signed by the validation key; a kind without a
  // signature only on a keyless account. No transaction and no error for
  // the genesis and key-change kinds; the express transfer, the VM block
  // kinds and unknown kinds are refused (ledger_testrecreate.cpp; the genesis ones in ledger_testgenesis.cpp).
  ledger::CreatedTx TestRecreateCancelledTx(types::TxRoundNum round, const Address& addr, const Address& reprAddr,
                                            const types::FlexSecretKey& sk, const types::VSecretKey& vsk,
                                            const TxPtr& tx);
  // The same transaction built and signed, not pushed: for ledgers of
  // several nodes that start from one genesis.
  static CreatedGenesis MakeGenesisAccount(const Address& addr, const types::FlexSecretKey& sk,
                                           const types::FlexPublicKey& pk, const types::FlexSignature& keySign,
                                           const types::FlexPublicKey& mpk, const types::VPublicKey& vpk,
                                           const Currency& balance);

 protected:
  virtual ~TxCreator() = default;
};

// The share of an incentive period for voteCastCount votes: TotalIncentive
// x voteCastCount / TotalVoteCastCount (integer division); zero without an
// incentive, a total incentive or a vote total.
Currency calculateIncentiveToReceive(const roundstate::IncentiveInfo* incentiveInfo, uint32_t voteCastCount);
// Round and time stamp of the unsigned kinds whose proposal stamps nothing:
// the creation round; the previous time stamp + 1 (at most 59999) when the
// previous transaction is of the same round, else 0.
void setSyntheticTimeStamp(RoundNum round, TxData* tx, const TxData* prevTx);

}  // namespace qc::ledger::txcreate

// VM transaction states and the records that travel with them.
//
// VmTxState is the outcome of one contract call as the VM engine reports it:
// what went back to the caller, transfers to other accounts, new tokens, the
// contract's balances and state hash, and the caller's lead transaction.
// Three written forms: the hash form (WriteForHash, everything but
// ExecIndex), the stored form (Write: the hash form plus ExecIndex) and the
// preview form (WriteForPreviewHash), which leaves out the VM round, the
// height, the state hash and balances that were not accessed.
// VtxBuilder is the engine's working form with plain token lists; Build
// turns it into a state with a sorted token-id table and indexed lists.
// The hashes report an error when the form cannot be written; no blank
// digest stands in for a failed write.
//
// Plain values without locks; one thread works on a record at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/assets/tokenlist.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::types::inline tx {

// Smallest written sizes used to check list counts against the bytes left.
inline constexpr uint64_t TransferInfoMinSize = 27;  // 24 + 2 (amount) + 1 (count)
inline constexpr uint64_t VmTxStateMinSize = 76;
inline constexpr int MaxVmRewardCount = 10;

using StateAccessType = int8_t;
inline constexpr StateAccessType AccessType_None = 0;
inline constexpr StateAccessType AccessType_Write = 1;
inline constexpr StateAccessType AccessType_Read = 2;

struct TransferInfo {
  Address Target{};
  Currency Amount;
  IndexedTokenValues Tokens;

  Error Write(Writer& w) const { return BinaryWrites(w, Target, Amount, Tokens); }
  Error Read(ByteReader& r) { return BinaryReads(r, Target, Amount, Tokens); }
  bool Equal(const TransferInfo& o) const;
};
bool IsSameTransferInfos(const std::vector<TransferInfo>& a, const std::vector<TransferInfo>& b);

struct BuilderTransferInfo {
  Address Target{};
  Currency Amount;
  TokenValues Tokens;
};

struct VmTxState {
  RefTxInfo RefLink;
  TxRoundNum RefTxRound = 0;
  RoundNum RefTimeoutLimit = 0;
  std::vector<TokenID> TokenIdTable;
  RoundNum VmRound = 0;
  StateAccessType AccessType = 0;
  TxHeight Height = 0;
  Digest VMStateHash{};
  Currency Balance;
  IndexedTokenValues TokenBalances;
  IndexedTokenValues NewTokens;
  std::vector<TransferInfo> Transfers;
  Currency RetFuel;
  Currency RetAmount;
  IndexedTokenValues RetTokens;
  BinData Result;
  BinData Error_;  // the field `Error`: error text of a failed call
  uint8_t ExecIndex = 0;

  Error WriteForHash(Writer& w) const;
  Error Write(Writer& w) const;
  Error Writev(Writer& w) const { return Write(w); }
  Error WriteForPreviewHash(Writer& w) const;
  Error Read(ByteReader& r);

  qc::Result<Digest> CalculateHash() const;
  qc::Result<Digest> CalculatePreviewHash() const;

  bool Equal(const VmTxState& o) const;
  bool IsCaller(const Address& addr) const { return addr == RefLink.RefAddr; }
  Currency GetReceivedAmountTo(const Address& addr) const;
  IndexedTokenValues GetReceivedTokenAmountsTo(const Address& addr) const;
  bool IsTransferTarget(const Address& addr) const;
  std::vector<Address> GetReceivers() const;
  Currency CalculateTotalBalance() const;
  TokenValues CalculateTotalTokenBalances() const;

  std::string MarshalJSON() const;
  qc::Error UnmarshalJSON(std::string_view data);

 private:
  // True when transfer i is the contract's own change (AccessType 1, first
  // entry, blank target).
  bool isSelfChange(size_t i) const;
};

struct VtxBuilder {
  RefTxInfo RefLink;
  TxRoundNum RefTxRound = 0;
  RoundNum RefTimeoutLimit = 0;
  RoundNum VmRound = 0;
  StateAccessType AccessType = 0;
  Digest VMStateHash{};
  Currency Balance;
  TokenValues TokenBalances;
  TokenValues NewTokens;
  std::vector<BuilderTransferInfo> Transfers;
  Currency RetFuel;
  Currency RetAmount;
  TokenValues RetTokens;
  BinData Result;
  BinData Error_;

  // Records the contract's own change as the first transfer (AccessType 1 only).
  void AddIncAmountInfoToSelf(const Currency& prevBalance, const TokenValues& prevTokenBalances);
  // A new state; its Height is the caller's (the VM ledger's position of the
  // state in the contract's chain), so every node builds the same hash form.
  std::shared_ptr<VmTxState> Build(TxHeight height) const;
};

// Reference to a VM transaction state: 72 bytes, Height, VtxLinkHash, RefTxLink.
struct RefVtx {
  TxHeight Height = 0;
  RefTxInfo RefTxLink;
  Digest VtxLinkHash{};

  Error Write(Writer& w) const { return BinaryWrites(w, Height, VtxLinkHash, RefTxLink); }
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, Height, VtxLinkHash, RefTxLink); }
  bool operator==(const RefVtx&) const = default;
  std::string MarshalJSON() const;
  qc::Error UnmarshalJSON(std::string_view data);
};

// A state with an optional proof. Writing needs a state.
struct VtxRec {
  std::shared_ptr<MerkleProof> Proof;
  std::shared_ptr<VmTxState> Vtx;

  Error Write(Writer& w) const;
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r);
};
// Both absent, or both present with equal proofs (both absent or both
// written alike) and Equal states.
bool Equal(const VtxRec* a, const VtxRec* b);

struct PreviewVtxList {
  Address Addr{};
  std::vector<std::shared_ptr<VmTxState>> VtxList;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct VmReward {
  Address Receiver{};
  uint16_t Weight = 0;
  QC_FIELDS(Receiver, Weight)
  bool operator==(const VmReward&) const = default;
};

// A block of a VM engine; its written form is also what its sender signs.
struct VmEngineBlock {
  BlockHeight Height = 0;
  Digest RootHash{};
  RoundNum VmRound = 0;
  RoundNum PrevVmRound = 0;
  std::vector<VmReward> Rewards;  // at most 10

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  bool Equal(const VmEngineBlock& o) const;
  std::string MarshalJSON() const;
  qc::Error UnmarshalJSON(std::string_view data);
};

struct VmeLockBalance {
  Address SysId{};
  Currency LockBalance;

  Error Write(Writer& w) const { return BinaryWrites(w, SysId, LockBalance); }
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, SysId, LockBalance); }
  std::string MarshalJSON() const;
  qc::Error UnmarshalJSON(std::string_view data);
};
int CmpKeyVmeLockBalance(const Address& key, const VmeLockBalance& b);
int CmpVmeLockBalance(const VmeLockBalance& a, const VmeLockBalance& b);

}  // namespace qc::types::tx

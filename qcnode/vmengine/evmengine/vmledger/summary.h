// The account summary: the compact state of a VM account as of a round. It
// stands in for the pruned bottom of the account's chain, is stored beside
// the account record and travels in account-sync data.
//
// Written form (big-endian): token flag (1: TokenBalances not empty), Round
// (4), Height (4), TxLink (32), Balance (currency form), SysType and
// BakedCode (Count15 byte strings), VMStateHash (32), SetRound (4), PrevHash
// (32), Tx (the VM transaction form), then with the flag a 2-byte pair count
// and the pairs (TokenID 24, TokenValue).
//
// A summary names its transaction: TxLink is the link hash of Tx, the
// record at Height - 1. Write refuses a summary without Tx or with a TxLink
// that is blank or not Tx's link hash, so every stored summary reads back;
// Read refuses a Tx whose link hash differs from TxLink. The hash is
// BLAKE2b-256 of the written form.
//
// Plain values; one thread changes a summary at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/assets/tokenlist.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/vmtypes/vmtx.h"

namespace qc::vmengine::evmengine::vmledger {

using types::Address;
using types::BinData;
using types::BlockHeight;
using types::ByteReader;
using types::Currency;
using types::Digest;
using types::RefTxInfo;
using types::RoundNum;
using types::TotalTxHeight;
using types::TxHeight;
using types::Writer;
using vmtypes::VmTxData;
using vmtypes::VmTxPtr;

inline const Error ErrSummaryWithoutTx = Error::Text("summary without its transaction");
inline const Error ErrSummaryTxLinkMismatch = Error::Text("summary txLink does not match its transaction");

struct VmSummaryInfo {
  RoundNum Round = 0;
  TxHeight Height = 0;
  Digest TxLink{};
  VmTxPtr Tx;
  Currency Balance;
  types::TokenValues TokenBalances;
  BinData SysType;
  BinData BakedCode;
  Digest VMStateHash{};
  RoundNum SetRound = 0;
  Digest PrevHash{};
  // The Tx and TxLink last found to match (MarkTxLinkChecked): while both
  // are still these, writing does not hash Tx again to check them.
  VmTxPtr CheckedTx;
  Digest CheckedTxLink{};

  // To be called once TxLink is known to be Tx's link hash.
  void MarkTxLinkChecked() {
    CheckedTx = Tx;
    CheckedTxLink = TxLink;
  }
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  // BLAKE2b-256 of the written form; the blank digest when it cannot be written.
  Digest CalculateHash() const;
  bool Valid() const { return Round != 0; }
  // The amount of the first pair with that id; zero when there is none.
  Currency GetTokenBalance(const types::TokenID& tokenID) const;
  const types::TokenValues& GetTokenBalances() const { return TokenBalances; }
};

using VmSummaryPtr = std::shared_ptr<const VmSummaryInfo>;

// The hash of an optional summary: blank without one.
inline Digest CalculateSummaryHash(const VmSummaryInfo* s) { return s ? s->CalculateHash() : types::BlankDigest; }

}  // namespace qc::vmengine::evmengine::vmledger

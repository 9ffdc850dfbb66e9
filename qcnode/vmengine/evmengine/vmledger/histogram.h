// The accounts histogram a catching-up member sends (one short entry per
// VM account) and the diff a member holding the confirmed state answers
// with (account information, records to add, records to remove).
//
// Written forms (big-endian):
//   AccountsHistogram: pivotRound (4) ‖ count (2) ‖ entries of 55 bytes:
//     addr (24) ‖ txAnchor (8) ‖ txHeight (4) ‖ aliveFlag (1) ‖
//     aliveFlagRound (4) ‖ aliveFlagCount (2) ‖ summaryAnchor (8) ‖
//     summaryHeight (4)
//   AccountsHistogramDiff: prunedRound (4) ‖ counts of newAddr, accountInfo,
//     moreTxInfo, removeTxInfo (2 each) ‖ newAddr (24 each) ‖ account
//     entries: addrIndex (2) ‖ flags (bit 0 summary follows, bit 1 summary
//     empty) ‖ [summary] ‖ alive flags (Count15, 5 bytes an event) ‖ record
//     entries: addrIndex (2) ‖ count (4) ‖ records ‖ removal entries of 18
//     bytes: addrIndex (2) ‖ baseP1 (4) ‖ anchor height (4) ‖ anchor hash (8)
//     ‖ [kept jump links]
//   Kept jump links, after every other field and only when some account has
//   any (a diff without them keeps the form above byte for byte; a reader
//   that stops after the removal entries does not look at them): count (2,
//   not 0) ‖ entries: addrIndex (2) ‖ count (1, at most 9) ‖ height (4) ‖
//   link hash (32) per link. They are, for an account whose summary the diff
//   sets, the link hashes below the summary height that later jumps of the
//   account reach (account.h), so the receiver can build those jumps after
//   the records below its summary are gone.
//
// An address index >= 0 is a position in the base histogram, < 0 names
// newAddr[-index - 1]. What the forms cannot hold (more than 65,535 entries
// in a list, a base position above 32,767, more than 32,768 new addresses,
// more than 65,535 alive-flag events in a histogram entry, more than nine
// kept jump links for an account) is refused with "count overflow" rather
// than wrapped.
//
// No locks: used on the engine's processing thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "util/chunklist/chunklist.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

using types::ShortDigest;

inline constexpr size_t HistogramEntrySize = 55;
inline constexpr size_t RemoveTxInfoSize = 18;
inline constexpr size_t KeptJumpLinkSize = 36;
inline constexpr int64_t MaxHistogramList = 65535;
inline constexpr int64_t MaxBaseIndex = 32767;
inline constexpr int64_t MaxNewAddr = 32768;

struct accountHistogramInfo {
  Address addr{};
  ShortDigest txAnchor{};
  TxHeight txHeight = 0;
  uint8_t aliveFlag = 0;
  RoundNum aliveFlagRound = 0;
  uint16_t aliveFlagCount = 0;
  ShortDigest summaryAnchor{};
  TxHeight summaryHeight = 0;
  Error write(Writer& w) const;
  Error read(ByteReader& r);
};

struct AccountsHistogram {
  RoundNum pivotRound = 0;
  std::vector<accountHistogramInfo> info;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct ahdAccountInfo {
  int16_t addrIndex = 0;
  AliveFlags aliveFlag;
  bool summaryEmpty = false;
  VmSummaryPtr summary;
  Error write(Writer& w) const;
  Error read(ByteReader& r);
};

struct ahdTxDiffInfo {
  int16_t addrIndex = 0;
  std::vector<VmTxPtr> txs;  // highest height first as generated
  Error write(Writer& w) const;
  Error read(ByteReader& r);
};

struct anchorTx {
  TxHeight height = 0;
  ShortDigest hash{};
  void setFrom(RoundNum goalRound, VmAccount* account, TxHeight from, VmAccountsStorage* storage);
};

struct ahdRemoveTxInfo {
  int16_t addrIndex = 0;
  TxHeight baseP1 = 0;
  anchorTx anchor;
  Error read(ByteReader& r);
};

// An account's kept jump links (height, link hash), ascending as generated.
struct ahdJumpLinksInfo {
  int16_t addrIndex = 0;
  std::vector<std::pair<TxHeight, Digest>> links;
  Error write(types::Bytes& b) const;
  Error read(ByteReader& r);
};

struct AccountsHistogramDiff {
  RoundNum prunedRound = 0;
  std::vector<Address> newAddr;
  std::vector<ahdAccountInfo> accountInfo;
  std::vector<ahdTxDiffInfo> moreTxInfo;
  std::vector<ahdRemoveTxInfo> removeTxInfo;
  std::vector<ahdJumpLinksInfo> jumpLinksInfo;
  // The whole form: the core, then the kept jump links when there are any
  // (read when bytes are left after the core).
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  // The core alone (pruned round, counts, addresses, account, more and
  // remove infos) and the jump-link part alone (u16 count and the links;
  // nothing written without links), for records that carry more fields
  // after the diff and so cannot let the diff read to their end.
  Error WriteCore(Writer& w) const;
  Error ReadCore(ByteReader& r);
  Error WriteJumpLinks(Writer& w) const;
  Error ReadJumpLinks(ByteReader& r);
  std::tuple<size_t, size_t, size_t> DebugGetCounts() const {
    return {accountInfo.size(), moreTxInfo.size(), removeTxInfo.size()};
  }
};

std::optional<Address> getAddrFromHistogramPair(const AccountsHistogram& base, const AccountsHistogramDiff& diff,
                                                int64_t index);

}  // namespace qc::vmengine::evmengine::vmledger

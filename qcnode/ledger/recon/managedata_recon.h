// The reconciliation data of ledger sync: which accounts and directory
// entries two nodes hold differently, and which heights of an account's
// chain one has that the other lacks.
//
// Reconciliation. The answering node sends either an invertible Bloom
// lookup table over all its entries (24-byte address keys, the first 8
// bytes of the entry's hash as value, 3 cells per entry, 3 x max(n, 3)
// cells for n expected differences) or the list of entries changed since
// a round with their short hashes; the asking node turns the answer into
// the entries it has more, those both have with different hashes, and
// those it has fewer.
//
// A table from a peer is never larger than MaxIBLTCellCount cells: the
// answering side sends a list instead, and the asking side refuses a
// larger one before it builds its own table of the same size. A peer's
// pruned round never changes the asking node's trie or its pruned round.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account,
// ledger/directory and ledger/world.
//
// Ownership: LedgerRecon is a base of the Ledger and is one with it. It owns
// nothing; it reads the ledger's holders (holders::LedgerHolders: the account
// set, directory and world, owned by the ledger). What else it needs of the
// ledger it asks through the pure virtual functions below, which the Ledger
// implements. The tables and results are values, owned by whoever keeps them.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/directory/directory.h"
#include "ledger/directory/directoryentry.h"
#include "ledger/world/worldinfo.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/iblt/iblt.h"
#include "types/core/round.h"
#include "util/chunklist/heightchunks.h"
#include "util/cerrors/error.h"

namespace qc::ledger::recon {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShortDigest;

using AddrIBLT = types::iblt::IBLT<Address, ShortDigest>;
using AddrIBLTPtr = std::shared_ptr<AddrIBLT>;

// The largest table exchanged (the table for 65,536 expected differences;
// a list of that many entries is 2 MiB).
inline constexpr int64_t MaxIBLTCellCount = 3 * 65536;

// The cells of a table for tableSize expected differences.
int64_t IBLTCellCount(int64_t tableSize, bool sizeAdjust);

// (address, full hash) of every entry, handed to insert.
using IBLTEnum = std::function<void(const std::function<void(const Address&, const Digest&)>& insert)>;

struct IBLTInfoResult {
  Error err;
  bool useIblt = false;
  bool syncAll = false;
  std::vector<directory::AddrDigestPair> aChanged;
  AddrIBLTPtr ibltInfo;
};

struct ChangedIBLTResult {
  std::set<Address> more, diff, less;
  bool complete = false;
  Error err;
};

struct ExtractDiffResult {
  bool useIbltNew = false;
  bool reqMore = false;
  RoundNum qFromRoundNew = 0;
  std::set<Address> more, diff, less;
  bool complete = false;
  Error err;
};

// A table of max(tableSize, 3) cells (times 3 with sizeAdjust), filled with
// every entry; none when that is more than MaxIBLTCellCount cells.
AddrIBLTPtr generateIBLT(int64_t tableSize, bool sizeAdjust, const IBLTEnum& enumEntries);

// The answering side: a table or a list of changed entries.
IBLTInfoResult generateIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount,
                                uint64_t aliveCount,
                                const std::function<std::pair<std::set<Address>, Error>(RoundNum, RoundNum)>& listChanged,
                                const IBLTEnum& enumEntries,
                                const std::function<std::optional<Digest>(const Address&)>& getRawHash);

// The asking side's decoding of a peer's table against its own entries.
ChangedIBLTResult extractChangedIBLT(RoundNum qPrunedRound, RoundNum aPrunedRound, const AddrIBLT* aIbltInfo,
                                     const IBLTEnum& enumEntries, const std::function<bool(const Address&)>& exist);

// The two sides over a shard ledger's accounts and directory.
IBLTInfoResult GenerateAccountsIBLTInfo(account::Accounts& accounts, RoundNum worldRound, bool isQFromRoundFound,
                                        RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                        RoundNum hashRound, uint64_t qChangedCount);
IBLTInfoResult GenerateDirectoryIBLTInfo(directory::DirectoryInfo& directory, bool isQFromRoundFound,
                                         RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                         RoundNum hashRound, uint64_t qChangedCount);
ExtractDiffResult ExtractDiffAccounts(account::Accounts& accounts, bool useIblt, bool syncAll, RoundNum qFromRound,
                                      RoundNum qPrunedRound, RoundNum aPrunedRound, RoundNum hashRound,
                                      const AddrIBLT* aIbltInfo);
ExtractDiffResult ExtractDiffDirectory(directory::DirectoryInfo& directory, bool useIblt, bool syncAll,
                                       RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                       const AddrIBLT* aIbltInfo);

// The reconciliation data of the ledger's own holders.
class LedgerRecon : public holders::LedgerPart {
 public:
  LedgerRecon() = default;
  LedgerRecon(const LedgerRecon&) = delete;
  LedgerRecon& operator=(const LedgerRecon&) = delete;

  // ---- what the reconciliation asks of its ledger (the Ledger's own answer) ----
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;

  // ---- reconciliation data (managedata_recon.cpp) ----
  IBLTInfoResult GenerateAccountsIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                          RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount);
  IBLTInfoResult GenerateDirectoryIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                           RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount);
  ExtractDiffResult ExtractDiffAccounts(bool useIblt, bool syncAll, RoundNum qFromRound, RoundNum qPrunedRound,
                                        RoundNum aPrunedRound, RoundNum hashRound, const AddrIBLT* aIbltInfo);
  ExtractDiffResult ExtractDiffDirectory(bool useIblt, bool syncAll, RoundNum qFromRound, RoundNum qPrunedRound,
                                         RoundNum aPrunedRound, const AddrIBLT* aIbltInfo);
  // Error 17 "invalid account" for an account not alive now.
  std::pair<std::shared_ptr<util::chunklist::HeightChunks>, Error> GetAccountHeightsToDownload(
      const Address& addr, const util::chunklist::HeightChunks& havingIndices);
  std::pair<std::shared_ptr<util::chunklist::HeightChunks>, Error> GetAccountHeightsToUpload(
      const Address& addr, const util::chunklist::HeightChunks& havingIndices);


 protected:
  virtual ~LedgerRecon() = default;
};

}  // namespace qc::ledger::recon

namespace qc::ledger {
// The room's names as the ledger's users know them.
using recon::AddrIBLT;
using recon::AddrIBLTPtr;
using recon::ChangedIBLTResult;
using recon::ExtractDiffAccounts;
using recon::ExtractDiffDirectory;
using recon::ExtractDiffResult;
using recon::extractChangedIBLT;
using recon::GenerateAccountsIBLTInfo;
using recon::GenerateDirectoryIBLTInfo;
using recon::generateIBLT;
using recon::generateIBLTInfo;
using recon::IBLTCellCount;
using recon::IBLTEnum;
using recon::IBLTInfoResult;
using recon::MaxIBLTCellCount;
}  // namespace qc::ledger

// Reads peer bytes as the reconciliation data of ledger sync: a table is
// decoded against a small entry set of this side, and the rounds and counts
// a peer names drive the answering side's choice. Neither may crash, loop or
// allocate past the table limit.
#include <cstddef>
#include <cstdint>
#include <set>

#include "ledger/recon/managedata_recon.h"

namespace {

qc::types::Address reconFuzzAddr(uint8_t n) {
  qc::types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(n * 7 + i);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger;
  using namespace qc::ledger::directory;
  using namespace qc::ledger::roundstate;
  using namespace qc::ledger::account;
  if (size < 24) return 0;
  qc::types::BytesReader head({data, 24});
  uint32_t qFrom = 0, qPruned = 0, aPruned = 0, hashRound = 0;
  uint64_t qChanged = 0;
  (void)qc::types::BinaryReads(head, qFrom, qPruned, aPruned, hashRound, qChanged);
  std::set<qc::types::Address> mine;
  for (uint8_t i = 0; i < 16; ++i) mine.insert(reconFuzzAddr(i));
  IBLTEnum enumMine = [&](const std::function<void(const qc::types::Address&, const qc::types::Digest&)>& insert) {
    for (const auto& a : mine) insert(a, qc::types::GetDigest({a.data(), a.size()}));
  };
  auto exist = [&](const qc::types::Address& a) { return mine.count(a) > 0; };

  // The answering side with the peer's numbers.
  auto info = generateIBLTInfo(
      (data[0] & 1) != 0, qFrom, qPruned, aPruned, hashRound, qChanged, qChanged ^ (uint64_t{data[1]} << 56),
      [&](RoundNum, RoundNum) { return std::pair{mine, qc::Error()}; }, enumMine,
      [&](const qc::types::Address& a) -> std::optional<qc::types::Digest> {
        return qc::types::GetDigest({a.data(), a.size()});
      });
  if (info.ibltInfo && info.ibltInfo->CellCount() > MaxIBLTCellCount) __builtin_trap();

  // The asking side with the peer's table.
  qc::types::BytesReader r({data + 24, size - 24});
  auto table = qc::types::iblt::ReadIBLT<qc::types::Address, ShortDigest>(r);
  if (!table.ok()) return 0;
  auto res = extractChangedIBLT(qPruned, aPruned, &*table, enumMine, exist);
  if (!res.err && !res.complete && !res.more.empty()) __builtin_trap();
  return 0;
}

/*
 * Encodes and decodes the world-table records that need no template argument, and builds the
 * composite keys. Storage methods hand Write_b a lambda that fills a writer, and Read_b one that
 * returns a value paired with an Error. Lock stakes travel inside the shard record: marshalShard
 * writes the account count and calls writeLockStakes, and readPublicShard passes that count to
 * readLockStakes. No field names or tags are stored, so the reader and writer of a form must keep
 * the same field order.
 */
#include "ledger/store/worldstorage.h"

#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {

namespace {
// Smallest written lock-stake account (address, entry count), entry (Round,
// amount count, Disabled) and amount (VM engine, a one-byte zero Currency).
constexpr uint64_t kLockAccountMin = 26, kLockEntryMin = 10, kLockAmountMin = 25;
// Smallest written amount of a lock record (engine id, Currency).
constexpr uint64_t kStakeLockAmountMin = types::AddressSize + types::MinCurrencySize;
}  // namespace

// Not the shard record's layout: Disabled comes before the amount count here but after it in
// writeLockStakes, so neither form can be read by the other's reader.
Error LockStakeInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, Round, Disabled)) return e;
  if (Error e = types::WriteCount7(w, Amount.size())) return e;
  for (const auto& [engine, amount] : Amount)
    if (Error e = types::BinaryWrites(w, engine, amount)) return e;
  return {};
}

Error LockStakeInfo::Read(ByteReader& r) {
  Amount.clear();
  if (Error e = types::BinaryReads(r, Round, Disabled)) return e;
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (count == 0) return {};
  if (Error e = types::CheckListCount(r, count, kStakeLockAmountMin)) return e;
  for (uint64_t i = 0; i < count; ++i) {
    Address engine{};
    types::Currency amount;
    if (Error e = types::BinaryReads(r, engine, amount)) return e;
    // emplace returns false for a repeated engine, which ends the read; Amount then still holds
    // the engines read so far.
    if (!Amount.emplace(engine, std::move(amount)).second) return Error::Text("duplicate lock-stake engine");
  }
  return {};
}

// n equal to max passes. Callers check before narrowing a count, because the cast would wrap:
// 65536 entries as uint16_t would be stored as 0.
Error checkCount(size_t n, size_t max, std::string_view what) {
  if (n <= max) return {};
  return Error::Text(util::strfmt::Sprintf("too many %s: %d>%d", what, n, max));
}

// The account count is already written by marshalShard. A count can be refused after earlier
// accounts went into w, so on an error w holds an incomplete record.
Error writeLockStakes(Writer& w, const LockStakes& ls) {
  for (const auto& [addr, entries] : ls) {
    if (Error e = checkCount(entries.size(), 0xFFFF, "lock-stake entries")) return e;
    if (Error e = types::BinaryWrites(w, addr, static_cast<uint16_t>(entries.size()))) return e;
    for (const LockStakeInfo& info : entries) {
      if (Error e = checkCount(info.Amount.size(), 0xFFFF, "lock-stake amounts")) return e;
      if (Error e = types::BinaryWrites(w, info.Round, static_cast<uint16_t>(info.Amount.size()), info.Disabled))
        return e;
      for (const auto& [vme, amount] : info.Amount)
        if (Error e = types::BinaryWrites(w, vme, amount)) return e;
    }
  }
  return {};
}

// count comes from the shard record's header. On an error ls keeps the accounts decoded before it.
Error readLockStakes(ByteReader& r, uint16_t count, LockStakes& ls) {
  ls.clear();
  if (Error e = types::CheckListCount(r, count, kLockAccountMin)) return e;
  for (uint16_t a = 0; a < count; ++a) {
    Address addr{};
    uint16_t nEntries = 0;
    if (Error e = types::BinaryReads(r, addr, nEntries)) return e;
    // Checked before the vector is sized: a claim of 65535 entries needs at least 655350 bytes
    // left in r.
    if (Error e = types::CheckListCount(r, nEntries, kLockEntryMin)) return e;
    std::vector<LockStakeInfo> entries(nEntries);
    for (LockStakeInfo& info : entries) {
      uint16_t nAmounts = 0;
      if (Error e = types::BinaryReads(r, info.Round, nAmounts, info.Disabled)) return e;
      if (Error e = types::CheckListCount(r, nAmounts, kLockAmountMin)) return e;
      for (uint16_t k = 0; k < nAmounts; ++k) {
        Address vme{};
        types::Currency amount;
        if (Error e = types::BinaryReads(r, vme, amount)) return e;
        info.Amount[vme] = std::move(amount);
      }
    }
    ls[addr] = std::move(entries);
  }
  return {};
}

// Eight bytes long where the index key has four, so round states and indexes share one table
// without clashing. A failed encoding gives an empty key.
Bytes ShardRSStorage::rsKey(ShardNum shardNum, RoundNum round) {
  Result<Bytes> k = util::storage::MakeCustomKey([&](Writer& w) {
    return types::BinaryWrites(w, types::RSKey{shardNum, round});
  });
  return k.ok() ? std::move(*k) : Bytes{};
}

Error ShardRSStorage::WriteRSIndex(ShardNum shardNum, const util::chunklist::ChunkList<RoundNum>& index) {
  return util::storage::Write_b(*this, MakeInt32Key(static_cast<uint32_t>(shardNum)),
                                [&index](Writer& w) { return index.Write(w); });
}

Error ShardRSStorage::ReadRSIndex(ShardNum shardNum, util::chunklist::ChunkList<RoundNum>& index) const {
  using CL = util::chunklist::ChunkList<RoundNum>;
  auto [read, err] = util::storage::Read_b<CL>(*this, MakeInt32Key(static_cast<uint32_t>(shardNum)), [](ByteReader& r) {
    CL v;
    Error e = v.Read(r);
    return std::pair<CL, Error>(std::move(v), e);
  });
  if (err) return err;
  // Decoding fills a separate value, so a record that fails to decode also leaves the caller's
  // index untouched.
  index = std::move(read);
  return {};
}

Error ClosedAccountInfoStorage::Write(const Address& addr, RoundNum closedRound, RoundNum timeoutRound) {
  return util::storage::Write_b(*this, makeAddrKey(addr),
                                [&](Writer& w) { return types::BinaryWrites(w, closedRound, timeoutRound); });
}

Result<std::pair<RoundNum, RoundNum>> ClosedAccountInfoStorage::Read(const Address& addr) const {
  using P = std::pair<RoundNum, RoundNum>;
  auto [v, err] = util::storage::Read_b<P>(*this, makeAddrKey(addr), [](ByteReader& r) {
    P x{};
    Error e = types::BinaryReads(r, x.first, x.second);
    return std::pair<P, Error>(x, e);
  });
  if (err) return err;
  return v;
}

// Stored without a length or type, so whoever reads a key must know the form of its value.
Error EtcStorage::Write(std::string_view key, ByteView value) {
  return util::storage::Write_b(*this, util::storage::TextKey(key), [value](Writer& w) { return w.Write(value); });
}

Bytes MPStorage::rangeKey(RoundNum startRound, RoundNum endRound) {
  Result<Bytes> k =
      util::storage::MakeCustomKey([&](Writer& w) { return types::BinaryWrites(w, startRound, endRound); });
  return k.ok() ? std::move(*k) : Bytes{};
}

Error MPStorage::GetKeys(std::vector<std::pair<RoundNum, RoundNum>>& keys) const {
  // Start is decoded before end, the order rangeKey writes them in.
  return util::storage::GetCustomKeys(*this, keys, [](ByteReader& r, std::pair<RoundNum, RoundNum>& k) {
    return types::BinaryReads(r, k.first, k.second);
  });
}

}  // namespace qc::ledger::store

// The tables of the account chains: the account table (folder "acc") with
// its summary and guests records, and the transaction table (folder "tx" of
// a shard set, "holdtx" of the held-account set) with each owner's height
// index and, in the shard set, delayed deletion.
//
// Account table keys: the address (account record: address, alive flags,
// has-guests byte), 's' + address (summary record: a presence byte, then the
// summary's full form), 'g' + address (guests record: the guests holder's
// list). Transaction table keys: the tx key (owner, height) for the
// transaction in its stored form, the owner's address for its height index
// (chunk count, then Bottom and Top of each chunk, all signed 32-bit).
//
// The account type is the accounts holder's; the table reaches it through
// AccountStorageTraits<A>, which that holder specialises:
//   using AliveFlags, Summary, Guests        (records with Write / Read)
//   static const Address& Addr(const A&)
//   static const AliveFlags& GetAliveFlags(const A&)
//   static const Guests* GetGuests(const A&)          (null: no holder)
//   static bool NeedWriteGuests(const A&); static void SetNeedWriteGuests(A&, bool)
//   static const Summary* GetSummary(const A&)         (null: no summary)
//   static A New(const Address&, AliveFlags&&, bool hasGuests)
//       a fresh account: transaction cache 12, no summary, the user cache for
//       class 0, empty round-to-height cache and height chunks, and when
//       hasGuests an empty guests holder that is not yet loaded
//   static void InstallSummary(A&, Summary&&)          (computes its hash)
//   static void InstallGuests(A&, Guests&&)            (a loaded holder)
// and the guests holder has MarkLoaded().
// An account write (record, guests, summary) goes to the store as one batch.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ledger/store/tablefamily.h"
#include "types/core/switches.h"
#include "types/tx/tx.h"
#include "util/chunklist/heightchunks.h"

namespace qc::ledger::store {

inline constexpr uint8_t AccountSummaryPrefix = 's';
inline constexpr uint8_t AccountGuestsPrefix = 'g';

template <class A>
struct AccountStorageTraits;

template <class G>
concept StoredGuests = StoredRecord<G> && requires(G& g) {
  g.MarkLoaded();
};

// Address and alive flags of an account record, read without building an account.
template <class AliveFlags>
struct PublicAccountInfo {
  Address Addr{};
  AliveFlags AliveFlags_{};
};

// The smallest written guest: address, then an empty on/off history (its
// two-byte Count15). (27 would refuse a guest with an empty history, which
// the writer produces.)
inline constexpr uint64_t GuestMinSize = 26;

class AccountStorage : public BaseStorage {
 public:
  template <class A>
  Error Write(const Address& addr, A& account);
  template <class A>
  Result<A> Read(const Address& addr) const;
  template <class AliveFlags>
  Result<PublicAccountInfo<AliveFlags>> ReadPublicAccount(const Address& addr) const;
  Result<Bytes> Dump(const Address& addr) const { return dumpKey(*this, makeAddrKey(addr)); }
  // Deletes the account record, then the summary record (the guests record stays).
  Error Del(const Address& addr);
  // The addresses of all account records (24-byte keys only).
  Error GetKeys(std::vector<Address>& keys) const { return GetAddrKeys(*this, keys); }

  template <StoredRecord S>
  Error WriteSummary(const Address& addr, const S* summary) {
    return util::storage::Write_b(*this, MakeIdAddrKey(AccountSummaryPrefix, addr),
                                  [summary](Writer& w) { return writeSummaryRecord(w, summary); });
  }
  // Absent (no error) for a record of the single byte 0.
  template <StoredRecord S>
  Result<std::optional<S>> ReadSummary(const Address& addr) const;
  Error DelSummary(const Address& addr) { return util::storage::Del(*this, MakeIdAddrKey(AccountSummaryPrefix, addr)); }

  // An absent holder is a broken invariant ("marshalGuests") and stores an empty value.
  template <StoredRecord G>
  Error WriteGuests(const Address& addr, const G* guests);
  // Reads into a fresh holder and marks it loaded.
  template <StoredGuests G>
  Result<G> ReadGuests(const Address& addr) const;
  Error DelGuests(const Address& addr) { return util::storage::Del(*this, MakeIdAddrKey(AccountGuestsPrefix, addr)); }

  template <StoredRecord S>
  static Error writeSummaryRecord(Writer& w, const S* summary) {
    return types::BinaryWriteOptional(w, summary, [](Writer& ww, const S& s) { return s.Write(ww); });
  }
  template <StoredRecord S>
  static Error readSummaryRecord(ByteReader& r, std::optional<S>& out) {
    return types::BinaryReadOptional(r, out, [](ByteReader& rr, S& s) { return s.Read(rr); });
  }

 private:
  template <class AliveFlags>
  static Error readAccountRecord(ByteReader& r, Address& addr, AliveFlags& flags, bool& hasGuests) {
    return types::BinaryReads(r, addr, flags, hasGuests);
  }
};

// ---------------------------------------------------------------------------

class TxStorage : public DelayedDeletionTable {
 public:
  static constexpr int DelBound = 5001;
  TxStorage() : DelayedDeletionTable(DelBound) {}

  Error Write(const Address& addr, TxHeight pos, const types::TxData& tx);
  Result<types::TxPtr> Read(const Address& addr, TxHeight pos) const;
  Result<Bytes> Dump(const Address& addr, TxHeight pos) const { return dumpTxKey(makeTxKeyKey(addr, pos)); }
  Error Del(const Address& addr, TxHeight pos) { return delTxKey(makeTxKeyKey(addr, pos)); }
  Error GetKeys(std::vector<TxKey>& keys) const { return getTxKeys(keys); }

  Error WriteTxIndex(const Address& addr, const util::chunklist::HeightChunks& index);
  // A missing index gives "not found in db" and leaves index as it was.
  Error ReadTxIndex(const Address& addr, util::chunklist::HeightChunks& index) const;
  Error DelTxIndex(const Address& addr) { return util::storage::Del(*this, makeAddrKey(addr)); }
};

// ---------------------------------------------------------------------------

template <class A>
Error AccountStorage::Write(const Address& addr, A& account) {
  using Tr = AccountStorageTraits<A>;
  TableBatch batch(*this);
  if (!batch.Active()) return {};
  if (Error e = batch.Put(makeAddrKey(addr), [&](Writer& w) {
        return types::BinaryWrites(w, Tr::Addr(account), Tr::GetAliveFlags(account), Tr::GetGuests(account) != nullptr);
      }))
    return e;
  const bool guests = Tr::NeedWriteGuests(account);
  if (guests) {
    const auto* holder = Tr::GetGuests(account);
    const Bytes gkey = MakeIdAddrKey(AccountGuestsPrefix, addr);
    if (holder) {
      if (Error e = batch.Put(gkey, [holder](Writer& w) { return holder->Write(w); })) return e;
    } else {
      batch.Delete(gkey);
    }
  }
  if (Error e = batch.Put(MakeIdAddrKey(AccountSummaryPrefix, addr),
                          [&](Writer& w) { return writeSummaryRecord(w, Tr::GetSummary(account)); }))
    return e;
  if (Error e = batch.Commit()) return e;
  if (guests) Tr::SetNeedWriteGuests(account, false);
  return {};
}

template <class A>
Result<A> AccountStorage::Read(const Address& addr) const {
  using Tr = AccountStorageTraits<A>;
  using Flags = typename Tr::AliveFlags;
  using Summary = typename Tr::Summary;
  using Guests = typename Tr::Guests;
  struct Rec {
    Address addr{};
    Flags flags{};
    bool hasGuests = false;
  };
  auto [rec, err] = util::storage::Read_b<Rec>(*this, makeAddrKey(addr), [](ByteReader& r) {
    Rec v;
    Error e = readAccountRecord(r, v.addr, v.flags, v.hasGuests);
    return std::pair<Rec, Error>(std::move(v), e);
  });
  if (err) return err;
  A account = Tr::New(rec.addr, std::move(rec.flags), rec.hasGuests);
  if (rec.hasGuests && types::TF_DEBUG_LOAD_GUEST_HISTORY_FORCE) {
    Result<Guests> g = ReadGuests<Guests>(addr);
    if (!g.ok()) return g.error();
    Tr::InstallGuests(account, std::move(*g));
  }
  Result<std::optional<Summary>> summary = ReadSummary<Summary>(addr);
  if (!summary.ok()) return summary.error();
  if (*summary) Tr::InstallSummary(account, std::move(**summary));
  Log("[%.2x] Read Account Storage\n", addr);
  return account;
}

template <class AliveFlags>
Result<PublicAccountInfo<AliveFlags>> AccountStorage::ReadPublicAccount(const Address& addr) const {
  auto [info, err] = util::storage::Read_b<PublicAccountInfo<AliveFlags>>(*this, makeAddrKey(addr), [](ByteReader& r) {
    PublicAccountInfo<AliveFlags> v;
    Error e = types::BinaryReads(r, v.Addr, v.AliveFlags_);
    return std::pair<PublicAccountInfo<AliveFlags>, Error>(std::move(v), e);
  });
  if (err) return err;
  return std::move(info);
}

template <StoredRecord S>
Result<std::optional<S>> AccountStorage::ReadSummary(const Address& addr) const {
  auto [out, err] =
      util::storage::Read_b<std::optional<S>>(*this, MakeIdAddrKey(AccountSummaryPrefix, addr), [](ByteReader& r) {
        std::optional<S> v;
        Error e = readSummaryRecord(r, v);
        return std::pair<std::optional<S>, Error>(std::move(v), e);
      });
  if (err) return err;
  return std::move(out);
}

template <StoredRecord G>
Error AccountStorage::WriteGuests(const Address& addr, const G* guests) {
  util::assert::Should(guests != nullptr, "marshalGuests");
  return util::storage::Write_b(*this, MakeIdAddrKey(AccountGuestsPrefix, addr), [guests](Writer& w) -> Error {
    if (!guests) return {};
    return guests->Write(w);
  });
}

template <StoredGuests G>
Result<G> AccountStorage::ReadGuests(const Address& addr) const {
  Result<G> g = readRecord<G>(*this, MakeIdAddrKey(AccountGuestsPrefix, addr));
  if (!g.ok()) return g.error();
  g->MarkLoaded();
  return g;
}

}  // namespace qc::ledger::store

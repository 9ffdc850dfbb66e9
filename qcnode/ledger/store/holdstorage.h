// The held-account tables: the host table ("host"), the held accounts
// ("holdacc") and the open-account key binds ("keybind"); the fourth table of
// the held set, "holdtx", is a TxStorage without delayed deletion.
//
//   host     "Host" -> host address (24), sealed validation secret key (61,
//            hostkeyseal.h), validation public key (33); 118 bytes. A record
//            of 89 bytes holds the secret key in the clear (written by older
//            nodes): it is still read, and sealed again as soon as the table
//            is writable (the old value is compacted away).
//            "LocalShardNum" -> the local shard (i32)
//            "HostAccountKeys" -> host address (24), then sealed (as the
//            validation key, "HostAccountKeys" and the address as the
//            authenticated data) the byte forms of the host account's master
//            secret, master public, node secret and node public keys, each
//            behind its length (u32 big-endian); written by the node's maker
//            of the host account, so that a resumed host still has its keys
//            Both records are written only when their value changes: a
//            start that reads them back and sets them again writes nothing.
//   holdacc  address -> address, latest alive-flag hash, has-key-bind (57)
//            's' + address -> summary record (presence byte, summary)
//            'b' + address -> the key bind
//            'r' + address -> round of the token base (u32)
//            't' + address + TokenID (49) -> that token's balance
//   keybind  'b' + address -> count byte, then each key bind
//
// A token-base write (the old base deleted, the round and every balance
// written) and an account deletion reach the store as one batch each, so a
// crash leaves the old base or the new one, never a part. Lists behind a
// one-byte count hold at most 255 entries; longer ones are refused.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ledger/store/accountstorage.h"
#include "ledger/store/tablefamily.h"
#include "types/core/digest.h"
#include "types/keys/keybind.h"
#include "types/assets/tokenlist.h"
#include "types/keys/validationkey.h"

namespace qc::ledger::store {

inline constexpr char HostKey[] = "Host";
inline constexpr char LocalShardNumKey[] = "LocalShardNum";
inline constexpr size_t LegacyHostRecordSize = 89;
inline constexpr char HostAccountKeysKey[] = "HostAccountKeys";

// The host account's own keys, each in its byte form (algorithm byte, key).
struct HostAccountKeys {
  Bytes Msk, Mpk, Nsk, Npk;
  // Clears the secret keys' bytes.
  void Wipe();
};

struct HostRecord {
  std::optional<Address> HostAddr;  // none on any error
  types::VSecretKey Vsk{};
  types::VPublicKey Vpk{};
  // Why a stored record was not taken (one that does not unseal or is of
  // neither size): its text names the table's folder and, for the seal, the
  // key it needs. None when the table holds no record or it was read.
  Error Err;
};

class HostStorage : public BaseStorage {
 public:
  // Seals the secret key and writes the record (gated); nothing when the
  // stored record already holds this host and key pair (sealed). The saved
  // keys of another host account go (HostAccountKeysKey).
  Error WriteHost(const Address& hostAddr, const types::VPublicKey& vpk, const types::VSecretKey& vsk);
  // A record with the key in the clear is accepted and sealed again (now when
  // writable, else at ResealLegacyHost). `Err` names `shownFolder` (the
  // table's own folder by default).
  HostRecord ReadHost();
  HostRecord ReadHost(const std::string& shownFolder);
  // Deletes the host record and the host account's keys.
  Error DelHost();
  // Seals and writes the keys of the host account `hostAddr` (gated); a
  // record of another host is replaced.
  Error WriteHostAccountKeys(const Address& hostAddr, const HostAccountKeys& keys);
  // The keys saved for `hostAddr`: E_DB_NotFound when none are saved or those
  // saved are another host's; the unsealing error, or "host account keys
  // record is damaged", for a record that does not open or parse.
  Result<HostAccountKeys> ReadHostAccountKeys(const Address& hostAddr) const;
  // Nothing when the stored value is the same.
  Error WriteLocalShardNum(ShardNum localShard);
  // -1 with the error when it cannot be read.
  std::pair<ShardNum, Error> ReadLocalShardNum() const;

  // Seals a clear-text record seen by ReadHost while the table was not
  // writable; nothing to do otherwise.
  Error ResealLegacyHost();
  bool HasLegacyHostPending() const { return legacy_.has_value(); }
  // The host and local-shard records this table has written to its store.
  uint64_t RecordWrites() const { return recordWrites_; }

  // The authenticated data of a sealed key: host address and public key.
  static Bytes sealAad(const Address& hostAddr, const types::VPublicKey& vpk);

 private:
  // Whether the stored host record is the sealed form of exactly this host.
  bool holdsHost(const Address& hostAddr, const types::VPublicKey& vpk, const types::VSecretKey& vsk) const;

  std::optional<HostRecord> legacy_;
  uint64_t recordWrites_ = 0;
};

// The held-account record.
struct HoldAccountRecord {
  Address Addr{};
  types::Digest LatestAFHash{};
  bool HasKeyBind = false;
  QC_FIELDS(Addr, LatestAFHash, HasKeyBind)
  Error Write(Writer& w) const { return types::BinaryWrites(w, Addr, LatestAFHash, HasKeyBind); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Addr, LatestAFHash, HasKeyBind); }
  bool operator==(const HoldAccountRecord&) const = default;
};

inline constexpr uint8_t HoldSummaryPrefix = 's';
inline constexpr uint8_t HoldKeyBindPrefix = 'b';
inline constexpr uint8_t HoldTokenRoundPrefix = 'r';
inline constexpr uint8_t HoldTokenBalancePrefix = 't';

struct TokenBalances {
  RoundNum Round = 0;
  types::TokenValues Tokens;
};

class HoldAccountStorage : public BaseStorage {
 public:
  Error Write(const HoldAccountRecord& ha) { return writeRecord(*this, makeAddrKey(ha.Addr), ha); }
  Result<HoldAccountRecord> Read(const Address& addr) const {
    return readRecord<HoldAccountRecord>(*this, makeAddrKey(addr));
  }
  Result<Bytes> Dump(const Address& addr) const { return dumpKey(*this, makeAddrKey(addr)); }

  template <StoredRecord S>
  Error WriteSummary(const Address& addr, const S* summary) {
    return util::storage::Write_b(*this, MakeIdAddrKey(HoldSummaryPrefix, addr),
                                  [summary](Writer& w) { return AccountStorage::writeSummaryRecord(w, summary); });
  }
  template <StoredRecord S>
  Result<std::optional<S>> ReadSummary(const Address& addr) const {
    auto [out, err] =
        util::storage::Read_b<std::optional<S>>(*this, MakeIdAddrKey(HoldSummaryPrefix, addr), [](ByteReader& r) {
          std::optional<S> v;
          Error e = AccountStorage::readSummaryRecord(r, v);
          return std::pair<std::optional<S>, Error>(std::move(v), e);
        });
    if (err) return err;
    return std::move(out);
  }

  Error WriteKeyBindInfo(const Address& addr, const types::KeyBindInfo& keyBind) {
    return writeRecord(*this, MakeIdAddrKey(HoldKeyBindPrefix, addr), keyBind);
  }
  Result<types::KeyBindInfo> ReadKeyBindInfo(const Address& addr) const {
    return readRecord<types::KeyBindInfo>(*this, MakeIdAddrKey(HoldKeyBindPrefix, addr));
  }

  // Replaces the account's token base in one batch.
  Error WriteTokenBalances(const Address& addr, RoundNum round, const types::TokenValues& tokens);
  // "not found in db" (round 0, no tokens) without a round record; balance
  // records that do not decode are reported to the assertion function and
  // left out.
  Result<TokenBalances> ReadTokenBalances(const Address& addr) const;
  void DelTokenBalances(const Address& addr);

  // Deletes the record, the summary, the key bind and the token base (one
  // batch); the batch's error when the store refuses it.
  Error Del(const Address& addr);
  Error GetKeys(std::vector<Address>& keys) const { return GetAddrKeys(*this, keys); }

  static Bytes tokenPrefix(const Address& addr);
  static Bytes tokenKey(const Address& addr, const types::TokenID& id);

 private:
  // Queues the deletion of the token base (round record and balances).
  void queueTokenBaseDeletion(TableBatch& batch, const Address& addr) const;
};

class KeyBindStorage : public BaseStorage {
 public:
  // At most 255 key binds.
  Error Write(const Address& addr, const std::vector<types::KeyBindInfo>& keyBinds);
  // An empty record counts as 0. When a key bind does not decode, its error
  // comes with the list (the entries from the failing one on left empty).
  std::pair<std::vector<types::KeyBindInfo>, Error> Read(const Address& addr) const;
  Error Del(const Address& addr) { return util::storage::Del(*this, MakeIdAddrKey(HoldKeyBindPrefix, addr)); }
  Error GetKeys(std::vector<Address>& keys) const {
    return GetIdAddrKeys(*this, HoldKeyBindPrefix, keys);
  }
};

}  // namespace qc::ledger::store

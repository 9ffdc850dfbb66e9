/*
 * Keeps the node's host record, its account keys and shard number, and the token balances and key
 * binds of held accounts. Secret keys are sealed before they are written, and a host record found
 * in the older clear layout is sealed again once the table is writable. The account keys record
 * starts with the address of its host, so replacing the host can drop keys that belong to another
 * one. Account data is keyed by a prefix and the address, and changes that span several keys are
 * gathered in a TableBatch and committed together.
 */
#include "ledger/store/holdstorage.h"

#include <algorithm>

#include "crypto/bigint.h"
#include "ledger/store/failedwrites.h"
#include "ledger/store/hostkeyseal.h"
#include "ledger/store/worldstorage.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {

using types::VPublicKey;
using types::VSecretKey;

// holdsHost, WriteHost and ReadHost all build the bound data here. Sealing and unsealing need
// identical bytes, so a change to this layout would make host records already stored fail to
// unseal.
Bytes HostStorage::sealAad(const Address& hostAddr, const VPublicKey& vpk) {
  Bytes aad(hostAddr.begin(), hostAddr.end());
  aad.insert(aad.end(), vpk.begin(), vpk.end());
  return aad;
}

// False means the record has to be written: it is absent, unreadable, of another size, for other
// keys, or cannot be unsealed. The address and public key lie in the clear and are compared first,
// so the secret is unsealed only when both match.
bool HostStorage::holdsHost(const Address& hostAddr, const VPublicKey& vpk, const VSecretKey& vsk) const {
  Result<Bytes> raw = dumpKey(*this, util::storage::TextKey(HostKey));
  if (!raw.ok()) return false;
  const Bytes& v = *raw;
  const size_t a = types::AddressSize;
  // A record in the clear (the legacy size) is never "the same": it is sealed again.
  if (v.size() != a + SealedHostKeySize + types::VPublicKeySize) return false;
  if (!std::equal(hostAddr.begin(), hostAddr.end(), v.begin())) return false;
  if (!std::equal(vpk.begin(), vpk.end(), v.begin() + a + SealedHostKeySize)) return false;
  Result<VSecretKey> stored =
      UnsealHostSecretKey(types::ByteView(v.data() + a, SealedHostKeySize), sealAad(hostAddr, vpk));
  if (!stored.ok()) return false;
  const bool same = *stored == vsk;
  // The comparison result is taken first so that the unsealed copy can be wiped whether or not the
  // keys match.
  crypto::Wipe(*stored);
  return same;
}

// Success does not imply a write: with no store, with admitWrite refusing, or with the same record
// already stored, nothing is written and no error is returned.
Error HostStorage::WriteHost(const Address& hostAddr, const VPublicKey& vpk, const VSecretKey& vsk) {
  if (!GetDataStorage() || !admitWrite()) return {};
  if (holdsHost(hostAddr, vpk, vsk)) return {};
  Result<Bytes> sealed = SealHostSecretKey(vsk, sealAad(hostAddr, vpk));
  if (!sealed.ok()) return sealed.error();
  Error err = util::storage::Write_b(*this, util::storage::TextKey(HostKey),
                                     [&](Writer& w) { return types::BinaryWrites(w, hostAddr, *sealed, vpk); });
  if (err) return err;
  // Counted as soon as the host record is stored, even if the deletion below fails and its error
  // is returned. That deletion also takes a keys record shorter than an address, since it cannot
  // name its host.
  ++recordWrites_;
  // The keys of a host this one replaces are kept no longer.
  if (Result<Bytes> keys = dumpKey(*this, util::storage::TextKey(HostAccountKeysKey));
      keys.ok() && (keys->size() < types::AddressSize || !std::equal(hostAddr.begin(), hostAddr.end(), keys->begin())))
    return util::storage::Del(*this, util::storage::TextKey(HostAccountKeysKey));
  return {};
}

// An unchanged number is not written again and does not raise recordWrites_. A failed read counts
// as changed, so the number is then written.
Error HostStorage::WriteLocalShardNum(ShardNum localShard) {
  if (!GetDataStorage() || !admitWrite()) return {};
  if (auto [stored, err] = ReadLocalShardNum(); !err && stored == localShard) return {};
  Error err = util::storage::Write_v(*this, util::storage::TextKey(LocalShardNumKey), localShard);
  if (!err) ++recordWrites_;
  return err;
}

HostRecord HostStorage::ReadHost() { return ReadHost(Dbpath()); }

// The caller can meet three outcomes: a filled record, an empty one without Err when nothing is
// stored, or one with Err set. `shownFolder` is used in the messages alone. The two layouts carry
// no marker and are told apart by their length.
HostRecord HostStorage::ReadHost(const std::string& shownFolder) {
  HostRecord out;
  Result<Bytes> raw = dumpKey(*this, util::storage::TextKey(HostKey));
  if (!raw.ok()) {
    if (!util::storage::IsNotStored(raw.error()))
      out.Err = Error::Text(util::strfmt::Sprintf("the saved host record in %s cannot be read: %s", shownFolder,
                                                  raw.error().text()));
    return out;
  }
  const Bytes& v = *raw;
  const size_t a = types::AddressSize, pk = types::VPublicKeySize;
  Address addr{};
  if (v.size() == LegacyHostRecordSize) {
    std::copy_n(v.begin(), a, addr.begin());
    std::copy_n(v.begin() + a, types::VSecretKeySize, out.Vsk.begin());
    std::copy_n(v.begin() + a + types::VSecretKeySize, pk, out.Vpk.begin());
    out.HostAddr = addr;
    // Remembered so that ResealLegacyHost can still seal it when the table becomes writable later.
    // On a writable table that happens at once, and the caller gets the record from `out` whatever
    // the outcome.
    legacy_ = out;
    if (IsWritable()) (void)ResealLegacyHost();
  } else if (v.size() == a + SealedHostKeySize + pk) {
    std::copy_n(v.begin(), a, addr.begin());
    // The public key sits behind the sealed part but is read first, because it belongs to the data
    // the seal is bound to.
    std::copy_n(v.begin() + a + SealedHostKeySize, pk, out.Vpk.begin());
    Result<VSecretKey> vsk =
        UnsealHostSecretKey(types::ByteView(v.data() + a, SealedHostKeySize), sealAad(addr, out.Vpk));
    if (!vsk.ok()) {
      // The public key was already copied for the unsealing. It is cleared so that the error does
      // not come with half a host record.
      out.Vpk = {};
      out.Err = Error::Text(util::strfmt::Sprintf(
          "the saved host record in %s cannot be unsealed with %s (%s): start the node with the seal file that "
          "sealed it",
          shownFolder, HostKeySealSource(), vsk.error().text()));
      return out;
    }
    out.Vsk = *vsk;
    out.HostAddr = addr;
  } else {
    out.Err = Error::Text(util::strfmt::Sprintf("the saved host record in %s is damaged: %d bytes, neither %d nor %d",
                                                shownFolder, v.size(), a + SealedHostKeySize + pk,
                                                LegacyHostRecordSize));
  }
  return out;
}

// Does nothing unless ReadHost has met a clear record. WriteHost does not skip the write in that
// case, because holdsHost rejects the legacy size, and the sealed record replaces the clear one
// under the same key.
Error HostStorage::ResealLegacyHost() {
  if (!legacy_) return {};
  if (!GetDataStorage() || !IsWritable()) return {};
  const HostRecord rec = *legacy_;
  Error err = WriteHost(*rec.HostAddr, rec.Vpk, rec.Vsk);
  crypto::Wipe(legacy_->Vsk);
  if (err) return err;
  legacy_.reset();
  // The clear value is dropped from the store's files by a full compaction.
  Flush();
  return {};
}

namespace {

// Begins with the record's own key name, without its terminating zero, so this bound data differs
// from what sealAad builds for the host record.
Bytes hostKeysAad(const Address& hostAddr) {
  Bytes aad(HostAccountKeysKey, HostAccountKeysKey + sizeof(HostAccountKeysKey) - 1);
  aad.insert(aad.end(), hostAddr.begin(), hostAddr.end());
  return aad;
}

// Writes the length as four bytes, highest first, then the key: 300 bytes are announced as 0, 1,
// 44 after a leading 0. An empty key is just four zero bytes.
void hostKeysPut(Bytes& out, const Bytes& key) {
  const auto n = static_cast<uint32_t>(key.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), key.begin(), key.end());
}

// The next length-prefixed key of `plain` from `at`; false when it runs past the end.
bool hostKeysTake(const Bytes& plain, size_t& at, Bytes& key) {
  // `at` never passes the end, so the subtraction cannot wrap. With 10 bytes in `plain`, `at` 4
  // and a stored length of 5, `at` moves to 8, only 2 bytes are left, and the key is refused.
  if (plain.size() - at < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | plain[at + static_cast<size_t>(i)];
  at += 4;
  if (plain.size() - at < n) return false;
  key.assign(plain.begin() + static_cast<std::ptrdiff_t>(at), plain.begin() + static_cast<std::ptrdiff_t>(at + n));
  at += n;
  return true;
}

}  // namespace

// Overwrites the two secret keys; Mpk and Npk keep their values.
void HostAccountKeys::Wipe() {
  crypto::Wipe(Msk);
  crypto::Wipe(Nsk);
}

// The second deletion is tried even when the first one failed. If both fail, the error of the host
// record is returned.
Error HostStorage::DelHost() {
  Error err = util::storage::Del(*this, util::storage::TextKey(HostKey));
  Error keysErr = util::storage::Del(*this, util::storage::TextKey(HostAccountKeysKey));
  return err ? err : keysErr;
}

Error HostStorage::WriteHostAccountKeys(const Address& hostAddr, const HostAccountKeys& keys) {
  if (!GetDataStorage() || !admitWrite()) return {};
  Bytes plain;
  // This order is the format: ReadHostAccountKeys takes the four keys back in the same sequence.
  for (const Bytes* k : {&keys.Msk, &keys.Mpk, &keys.Nsk, &keys.Npk}) hostKeysPut(plain, *k);
  Result<Bytes> sealed = SealHostBytes(plain, hostKeysAad(hostAddr));
  // Wiped before the result is checked, so a failed sealing does not leave the plain keys behind.
  crypto::Wipe(plain);
  if (!sealed.ok()) return sealed.error();
  // The address stays in the clear in front of the sealed bytes, so the record's host can be
  // checked without unsealing.
  Bytes value(hostAddr.begin(), hostAddr.end());
  value.insert(value.end(), sealed->begin(), sealed->end());
  return GetDataStorage()->Write(util::storage::TextKey(HostAccountKeysKey), value);
}

// A record that belongs to another host, or is too short to hold an address, is reported as not
// found and no unsealing is tried.
Result<HostAccountKeys> HostStorage::ReadHostAccountKeys(const Address& hostAddr) const {
  Result<Bytes> raw = dumpKey(*this, util::storage::TextKey(HostAccountKeysKey));
  if (!raw.ok()) return raw.error();
  const Bytes& v = *raw;
  if (v.size() < types::AddressSize || !std::equal(hostAddr.begin(), hostAddr.end(), v.begin()))
    return util::cerrors::New(util::cerrors::E_DB_NotFound);
  Result<Bytes> plain =
      UnsealHostBytes(types::ByteView(v.data(), v.size()).subspan(types::AddressSize), hostKeysAad(hostAddr));
  if (!plain.ok()) return plain.error();
  HostAccountKeys keys;
  size_t at = 0;
  bool ok = true;
  // Once one key fails, `ok` stops the later ones from being read. Bytes left over after the
  // fourth key make the record damaged too.
  for (Bytes* k : {&keys.Msk, &keys.Mpk, &keys.Nsk, &keys.Npk}) ok = ok && hostKeysTake(*plain, at, *k);
  ok = ok && at == plain->size();
  crypto::Wipe(*plain);
  if (!ok) {
    // Keys taken before the failure may already hold secrets.
    keys.Wipe();
    return Error::Text("host account keys record is damaged");
  }
  return keys;
}

// The number is -1 with every error, so the error has to be looked at to tell a missing record
// from a failed read.
std::pair<ShardNum, Error> HostStorage::ReadLocalShardNum() const {
  auto [v, err] = util::storage::Read_v<ShardNum>(*this, util::storage::TextKey(LocalShardNumKey));
  if (err) return {-1, err};
  return {v, Error()};
}

// ---------------------------------------------------------------------------

Bytes HoldAccountStorage::tokenPrefix(const Address& addr) { return MakeIdAddrKey(HoldTokenBalancePrefix, addr); }

// The ID follows the address prefix, so one prefix scan finds all tokens of an address, and both
// the reading and the deletion rely on that.
Bytes HoldAccountStorage::tokenKey(const Address& addr, const types::TokenID& id) {
  Bytes k = tokenPrefix(addr);
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

// Only queues the round record and the token entries found in the table now; they go when the
// caller commits the batch.
void HoldAccountStorage::queueTokenBaseDeletion(TableBatch& batch, const Address& addr) const {
  batch.Delete(MakeIdAddrKey(HoldTokenRoundPrefix, addr));
  auto [keys, err] = keysByPrefix(*this, tokenPrefix(addr));
  for (const Bytes& k : keys) batch.Delete(k);
}

// Replaces the whole set, so tokens missing from `tokens` disappear. If an entry cannot be
// encoded, the function returns before Commit.
Error HoldAccountStorage::WriteTokenBalances(const Address& addr, RoundNum round, const types::TokenValues& tokens) {
  TableBatch batch(*this);
  if (!batch.Active()) return {};
  // Must come before the puts: the round key, and the key of each token that stays, is both
  // deleted and put in this batch, and the put has to be the later one.
  queueTokenBaseDeletion(batch, addr);
  if (Error e = batch.Put(MakeIdAddrKey(HoldTokenRoundPrefix, addr),
                          [round](Writer& w) { return types::BinaryWrites(w, round); }))
    return e;
  for (const types::TokenValuePair& p : tokens)
    if (Error e = batch.Put(tokenKey(addr, p.TokenID), [&p](Writer& w) { return p.TokenValue.Write(w); })) return e;
  return batch.Commit();
}

// The round record decides whether balances exist. Without it the read fails before any token is
// scanned; with it and no token entries, the result is a round with an empty list.
Result<TokenBalances> HoldAccountStorage::ReadTokenBalances(const Address& addr) const {
  auto [round, err] = util::storage::Read_v<RoundNum>(*this, MakeIdAddrKey(HoldTokenRoundPrefix, addr));
  if (err) return err;
  TokenBalances out;
  out.Round = round;
  GetDataStorage()->ScanPrefix(tokenPrefix(addr), [&out](ByteView key, ByteView value) {
    types::TokenValuePair p;
    // The 1 is the prefix byte, so the token ID starts at 1 + AddressSize.
    bool ok = key.size() == 1 + types::AddressSize + types::TokenIDSize;
    if (ok) {
      std::copy(key.begin() + 1 + types::AddressSize, key.end(), p.TokenID.begin());
      types::BytesReader r(value);
      ok = !p.TokenValue.Read(r);
    }
    util::assert::Should(ok, "");
    // An entry with a wrong key length or an unreadable value is reported through Should and left
    // out. The scan goes on, because the callback returns success for it as well.
    if (ok) out.Tokens.push_back(std::move(p));
    return Error();
  });
  return out;
}

// Returns no error to the caller; a failed commit is counted and logged under "holdacc" instead.
void HoldAccountStorage::DelTokenBalances(const Address& addr) {
  TableBatch batch(*this);
  queueTokenBaseDeletion(batch, addr);
  NoteFailedWrite("holdacc", batch.Commit());
}

// One batch covers the account record, the summary, the key binds and the token entries, so they
// are removed by a single commit.
Error HoldAccountStorage::Del(const Address& addr) {
  TableBatch batch(*this);
  batch.Delete(makeAddrKey(addr));
  batch.Delete(MakeIdAddrKey(HoldSummaryPrefix, addr));
  batch.Delete(MakeIdAddrKey(HoldKeyBindPrefix, addr));
  queueTokenBaseDeletion(batch, addr);
  return batch.Commit();
}

// ---------------------------------------------------------------------------

Error KeyBindStorage::Write(const Address& addr, const std::vector<types::KeyBindInfo>& keyBinds) {
  // The count is stored in one byte, so it is checked against 255 before the cast below could cut
  // it: 256 would become 0.
  if (Error e = checkCount(keyBinds.size(), 0xFF, "key binds")) return e;
  return util::storage::Write_b(*this, MakeIdAddrKey(HoldKeyBindPrefix, addr), [&keyBinds](Writer& w) -> Error {
    if (Error e = types::BinaryWrites(w, static_cast<uint8_t>(keyBinds.size()))) return e;
    for (const types::KeyBindInfo& k : keyBinds)
      if (Error e = k.Write(w)) return e;
    return {};
  });
}

std::pair<std::vector<types::KeyBindInfo>, Error> KeyBindStorage::Read(const Address& addr) const {
  using L = std::vector<types::KeyBindInfo>;
  return util::storage::Read_b<L>(*this, MakeIdAddrKey(HoldKeyBindPrefix, addr), [](ByteReader& r) {
    std::pair<L, Error> out;
    // An empty value is read as no key binds, without an error.
    if (r.Len() == 0) return out;
    uint8_t n = 0;
    if ((out.second = types::BinaryReads(r, n))) return out;
    out.first.resize(n);
    for (types::KeyBindInfo& k : out.first) {
      if ((out.second = k.Read(r))) {
        // The list already has its full length here. With a count of 3 and a failure at the second
        // entry, the first keeps its data, the second is reset, the third was never filled, and
        // the error comes back beside them.
        k = types::KeyBindInfo{};
        break;
      }
    }
    return out;
  });
}

}  // namespace qc::ledger::store

/*
 * Stores a record whole under its key or, above recordPieceBytes, as numbered pieces and a head
 * that holds the total length. PutRecord writes the chosen form first and deletes the other form's
 * entry last. Both readers try the whole entry first and turn to the head only when that gives no
 * value. They then share recordFromPieces, which checks each piece against the length the head
 * promises.
 */
#include "vmengine/evmengine/acessdb/records.h"

#include <algorithm>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"

namespace qc::vmengine::evmengine::acessdb {

namespace {

using evm::ethdb::ByteView;
using Bytes = std::vector<uint8_t>;

// What is reserved ahead for a record in pieces: its head's length is not
// trusted past it (the pieces read add the rest).
constexpr uint64_t recordReserveBytes = 64u << 20;

// The value whose head is `head`, read from its pieces.
Result<Bytes> recordFromPieces(evm::ethdb::KeyValueReader& db, ByteView key, const Bytes& head) {
  auto broken = [&](const std::string& why) {
    return Error::Text(util::strfmt::Sprintf("record %x stored in pieces: %s", key, why));
  };
  if (head.size() != 8) return broken(util::strfmt::Sprintf("a head of %d bytes", head.size()));
  uint64_t size = 0;
  for (uint8_t b : head) size = size << 8 | b;
  // PutRecord stores values up to this size whole, so such a length can only come from a damaged
  // head.
  if (size <= recordPieceBytes) return broken(util::strfmt::Sprintf("a length of %d bytes", size));
  // Rounds up without adding to size first, which could overflow for a huge length: 16385 gives 1
  // + 1 = 2 pieces.
  const uint64_t pieces = size / recordPieceBytes + (size % recordPieceBytes != 0);
  // A piece's number has four bytes in its key; a larger count would wrap in the cast below.
  if (pieces > UINT32_MAX) return broken(util::strfmt::Sprintf("a length of %d bytes", size));
  Bytes out;
  out.reserve(static_cast<size_t>(std::min(size, recordReserveBytes)));
  for (uint64_t i = 0; i < pieces; ++i) {
    Result<Bytes> piece = db.Get(recordPieceKey(key, static_cast<uint32_t>(i)));
    if (!piece.ok())
      return broken(util::strfmt::Sprintf("piece %d of %d: %s", i, pieces, piece.error().text()));
    // Every piece but the last is full. For 16385 bytes, piece 1 must hold 16385 - 16384 = 1 byte.
    const uint64_t want = i + 1 < pieces ? recordPieceBytes : size - i * recordPieceBytes;
    if (piece->size() != want)
      return broken(util::strfmt::Sprintf("piece %d of %d holds %d bytes, not %d", i, pieces, piece->size(), want));
    out.insert(out.end(), piece->begin(), piece->end());
  }
  return out;
}

// The head's key, and room for a piece's number after it.
Bytes recordKeyOf(ByteView key, size_t room) {
  Bytes k(recordPiecesPrefix.size() + key.size() + room);
  std::copy(recordPiecesPrefix.begin(), recordPiecesPrefix.end(), k.begin());
  std::copy(key.begin(), key.end(), k.begin() + static_cast<std::ptrdiff_t>(recordPiecesPrefix.size()));
  return k;
}

}  // namespace

Bytes recordHeadKey(ByteView key) { return recordKeyOf(key, 0); }

Bytes recordPieceKey(ByteView key, uint32_t piece) {
  Bytes k = recordKeyOf(key, 4);
  // Most significant byte first, so the pieces of a key sort by number.
  for (size_t i = 0; i < 4; ++i) k[k.size() - 4 + i] = static_cast<uint8_t>(piece >> (8 * (3 - i)));
  return k;
}

Error PutRecord(evm::ethdb::KeyValueWriter& w, ByteView key, ByteView value) {
  // The other form's entry goes last: until then the record reads as it was.
  if (value.size() <= recordPieceBytes) {
    if (Error err = w.Put(key, value)) return err;
    return w.Delete(recordHeadKey(key));
  }
  uint32_t piece = 0;
  // A value of 40000 bytes gives pieces of 16384, 16384 and 7232 bytes.
  for (size_t at = 0; at < value.size(); at += recordPieceBytes, ++piece)
    if (Error err = w.Put(recordPieceKey(key, piece), value.subspan(at, std::min(recordPieceBytes, value.size() - at))))
      return err;
  uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(uint64_t{value.size()} >> (8 * (7 - i)));
  if (Error err = w.Put(recordHeadKey(key), ByteView(head, sizeof head))) return err;
  // Readers prefer the whole entry, so one left here would hide the new pieces.
  return w.Delete(key);
}

Result<Bytes> GetRecord(evm::ethdb::KeyValueReader& db, ByteView key) {
  Result<Bytes> whole = db.Get(key);
  if (whole.ok()) return whole;
  Result<Bytes> head = db.Get(recordHeadKey(key));
  // Returns the failure of the first Get, so the caller sees the error for its own key and not for
  // the head's.
  if (!head.ok()) return whole.error();
  return recordFromPieces(db, key, *head);
}

Result<std::optional<Bytes>> ReadRecord(evm::ethdb::KeyValueReader& db, ByteView key) {
  Result<std::optional<Bytes>> whole = evm::rawdb::ReadPresent(db, key);
  // Ends here on a store failure as well as on a value found; only a record known to be absent
  // goes on to the head.
  if (!whole.ok() || *whole) return whole;
  Result<std::optional<Bytes>> head = evm::rawdb::ReadPresent(db, recordHeadKey(key));
  if (!head.ok() || !*head) return head;
  Result<Bytes> v = recordFromPieces(db, key, **head);
  if (!v.ok()) return v.error();
  return std::optional<Bytes>(std::move(*v));
}

}  // namespace qc::vmengine::evmengine::acessdb

// Room types/tx: whole transactions (this header), the header and interface
// of every record (txbase.h), the bodies of each kind and their layout
// (txbody.h, txlayout.h), the kinds (txkinds.h), fees (txfee.h), the field
// table (txfields.h), the JSON form (txjson.h), the VM transaction states
// (vmtxstate.h) and the ledger's event interface (eventproc.h). It includes
// types/core, types/keys and types/assets. Its names sit in the inline
// namespace qc::types::tx (users write qc::types::TxData); a class of it
// declared ahead elsewhere is declared in that namespace. Records are owned
// through TxPtr by whoever made or read them.
//
// Whole transactions: the stored and sent form (WriteTx / ReadTx), the base64
// and JSON readers, the transaction hashes and the link hash that chains an
// account's transactions, the identity test and the names built from whole
// transactions.
//
// Stored form: header (stored form), body (stored form), then the flexible
// signature (algorithm byte and its fixed count of bytes) or the 64-byte
// validation signature, whichever the record returns.
// Unsigned hash: BLAKE2b-256 over header and body in their hash forms; what
// signers sign. Signed hash: the same plus round, time stamp and signature;
// the transaction's identity, cached in the header. Link hash:
// h = B(height digest || signed hash); h = B(h || PrevLink); and, with a jump
// link, h = B(h || JumpLink).
// A hash whose input cannot be written is an error, never a blank digest.
//
// Records take no locks; one thread changes a record at a time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/tx/txbase.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/error.h"

namespace qc::types::inline tx {

// Error 29 "invalid tx" for none; stops at the first error.
Error WriteTx(const TxData* tx, Writer& w);
inline Error WriteTx(const TxPtr& tx, Writer& w) { return WriteTx(tx.get(), w); }
// (record, error). A kind outside 0..52 fails with error 76 "unknown tx
// type"; a failed body read gives no record; a failed signature read gives
// the record together with the error (callers look at the error first).
std::pair<TxPtr, Error> ReadTx(ByteReader& r);
// Element adapters for transaction lists.
Error WriteTxFunc(Writer& w, const TxPtr& tx);
Error ReadTxFunc(ByteReader& r, TxPtr& tx);

// Standard base64 with padding, then ReadTx.
std::pair<TxPtr, Error> UnmarshalBase64ToTx(std::string_view s);
// The JSON form: header keys, body keys and the signature at one level.
std::pair<TxPtr, Error> UnmarshalJsonToTx(std::string_view b);
Result<std::string> MarshalTxJSON(const TxData& tx);
// The kind a transaction's JSON text names, read strictly: only a JSON text
// holding a kind's name in its "Type" member names one. Errors: those of
// reading the object, "type not found" without the member, E_UnknownTxType
// for any other value.
Result<TxType> TxJsonKind(std::string_view text);

// The hash input: header and body in their hash forms, then with withSign
// round, time stamp and the signature.
Error writeTxForHash(Writer& w, const TxData& tx, bool withSign);
// BLAKE2b-256 of the hash input; the signed hash is cached in the header.
Result<Digest> calculateTxHash(const TxData& tx, bool withSign);

struct TxHashElements {
  Digest SignedTxHash{};
  TxHeight Height = 0;
  Digest PrevLink{};
  std::shared_ptr<Digest> JumpLink;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};
Result<TxHashElements> GetTxHashElements(const TxData& tx);
Digest CombineTxHashElements(const TxHashElements& e);
// BlankDigest for none.
Result<Digest> CalculateLinkHash(const TxData* tx);

// Whether two records are the same transaction: kind, round and time stamp
// equal, then the signature bytes when the first is signed, else the
// unsigned hash inputs. The bodies of signed records are NOT compared:
// two signed records with equal signatures but different bodies count as
// the same. Use it to recognise a transaction seen again (duplicates in
// propagation), never to establish identity where a body matters; compare
// signed hashes for that.
bool IsSameTx(const TxData* tx1, const TxData* tx2);

using TxSignKey = std::array<uint8_t, 8>;
// The validation signature's first 8 bytes, else the 8 bytes after the
// flexible signature's algorithm byte, else the first 8 bytes of the link hash.
Result<TxSignKey> GetTxSignKey(const TxData& tx);

// RefAddr = addr, RefIndex = Height, RefLink = first 8 bytes of the link hash.
Result<RefTxInfo> MakeRefTxInfo(const Address& addr, const TxData& refTx);

struct AddrTxPair {
  Address Addr{};
  TxPtr Tx;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

}  // namespace qc::types::tx

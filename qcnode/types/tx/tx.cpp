/*
 * Writes transactions, reads them back and derives the hashes that identify and chain them. The
 * full form is base, body and signature; the hash form asks the base and body writers for their
 * other variant and appends round, time stamp and signature only for the signed hash. That signed
 * hash, cached on the transaction, is combined with the height and links into the link hash, which
 * in turn supplies references and the fallback sign key.
 */
#include "types/tx/tx.h"

#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"

namespace qc::types::inline tx {

namespace cerrors = util::cerrors;

namespace {

// vFirst matters only for a transaction that offers both kinds of signature: the full form prefers
// the FlexSignature, the hash form the VSign. With neither, nothing is written and the call
// succeeds.
Error writeSignature(Writer& w, const TxData& tx, bool vFirst) {
  const FlexSignature* fs = tx.GetSignature();
  const VSign* vs = tx.GetVSignature();
  if (vFirst && vs) return BinaryWrites(w, *vs);
  if (fs) return fs->Write(w);
  if (vs) return BinaryWrites(w, *vs);
  return {};
}

Error decodeStdBase64(std::string_view s, Bytes& out) {
  if (s.size() % 4 != 0)
    return Error::Text(util::strfmt::Sprintf("illegal base64 data at input byte %d", static_cast<int>(s.size())));
  size_t n = s.size();
  int pad = 0;
  // At most two padding signs are stripped, since the raw decoder gets the body without them.
  // "QQ==" becomes "QQ", while "Q===" leaves "Q=" and is refused below.
  while (n > 0 && s[n - 1] == '=' && pad < 2) {
    --n;
    ++pad;
  }
  std::string_view body = s.substr(0, n);
  if (body.find('=') != std::string_view::npos)
    return Error::Text(util::strfmt::Sprintf("illegal base64 data at input byte %d", static_cast<int>(body.find('='))));
  auto r = DecodeBase64Raw(body);
  if (!r.ok()) return r.error();
  out = std::move(r).value();
  return {};
}

}  // namespace

Error WriteTx(const TxData* tx, Writer& w) {
  if (!tx) return cerrors::New(cerrors::E_InvalidTx);
  if (Error err = tx->Base().write(w, true)) return err;
  if (Error err = tx->write(w, true)) return err;
  return writeSignature(w, *tx, false);
}

// The base comes first because CreateTxData needs it to build the matching record, which then
// reads its own body. A failed signature read returns the record together with the error, so
// callers must test the error and not the pointer.
std::pair<TxPtr, Error> ReadTx(ByteReader& r) {
  TxBase base;
  if (Error err = base.read(r)) return {nullptr, err};
  TxPtr tx = CreateTxData(base);
  if (!tx) return {nullptr, cerrors::New(cerrors::E_UnknownTxType)};
  if (Error err = tx->read(r)) return {nullptr, err};
  // Same preference as writeSignature with vFirst false; the two must agree or the full form would
  // not read back.
  if (FlexSignature* fs = tx->GetSignature()) {
    if (Error err = fs->Read(r)) return {tx, err};
  } else if (VSign* vs = tx->GetVSignature()) {
    if (Error err = BinaryReads(r, *vs)) return {tx, err};
  }
  return {tx, Error()};
}

Error WriteTxFunc(Writer& w, const TxPtr& tx) { return WriteTx(tx.get(), w); }

Error ReadTxFunc(ByteReader& r, TxPtr& tx) {
  auto [t, err] = ReadTx(r);
  // Assigned even on failure, so tx may then be null or lack a complete signature.
  tx = std::move(t);
  return err;
}

std::pair<TxPtr, Error> UnmarshalBase64ToTx(std::string_view s) {
  Bytes b;
  if (Error err = decodeStdBase64(s, b)) return {nullptr, err};
  BytesReader r(b);
  // The record must not share the decoded buffer, which dies here.
  byteCopyReader cr(r);
  return ReadTx(cr);
}

Error writeTxForHash(Writer& w, const TxData& tx, bool withSign) {
  if (Error err = tx.Base().write(w, false)) return err;
  if (Error err = tx.write(w, false)) return err;
  if (!withSign) return {};
  if (Error err = BinaryWrites(w, tx.Round, tx.TimeStamp)) return err;
  return writeSignature(w, tx, true);
}

// Only the signed hash is cached, and a cached value is returned without looking at the fields
// again. Fields and signature must therefore be final before the first signed call.
Result<Digest> calculateTxHash(const TxData& tx, bool withSign) {
  if (withSign && tx.txCacheHash) return *tx.txCacheHash;
  Buffer b(512);
  if (Error err = writeTxForHash(b, tx, withSign)) return err;
  const Digest d = GetDigest(b.View());
  if (withSign) tx.txCacheHash = std::make_shared<const Digest>(d);
  return d;
}

Error TxHashElements::Write(Writer& w) const {
  if (Error err = BinaryWrites(w, SignedTxHash, Height, PrevLink)) return err;
  return BinaryWriteOptional(w, JumpLink, BWriteFn);
}

Error TxHashElements::Read(ByteReader& r) {
  if (Error err = BinaryReads(r, SignedTxHash, Height, PrevLink)) return err;
  return BinaryReadOptional(r, JumpLink, BReadFn);
}

Result<TxHashElements> GetTxHashElements(const TxData& tx) {
  auto h = calculateTxHash(tx, true);
  if (!h.ok()) return h.error();
  TxHashElements e;
  e.SignedTxHash = *h;
  e.Height = tx.Height;
  e.PrevLink = tx.PrevLink;
  e.JumpLink = tx.JumpLink;
  return e;
}

// Each step feeds the previous digest into the next, so the order of height, signed hash, PrevLink
// and JumpLink is part of the result. An absent JumpLink skips its step and adds no blank digest.
Digest CombineTxHashElements(const TxHashElements& e) {
  const Digest hd = GetDigest(e.Height);
  Digest h = GetSumDigest({hd.Byte(), e.SignedTxHash.Byte()});
  h = GetSumDigest({h.Byte(), e.PrevLink.Byte()});
  if (e.JumpLink) h = GetSumDigest({h.Byte(), e.JumpLink->Byte()});
  return h;
}

Result<Digest> CalculateLinkHash(const TxData* tx) {
  // No transaction yields the blank digest, not an error.
  if (!tx) return BlankDigest;
  auto e = GetTxHashElements(*tx);
  if (!e.ok()) return e.error();
  return CombineTxHashElements(*e);
}

bool IsSameTx(const TxData* tx1, const TxData* tx2) {
  if (!tx1) return tx2 == nullptr;
  if (!tx2) return false;
  // The unsigned form compared at the end does not get Round and TimeStamp from writeTxForHash, so
  // they are checked here.
  if (tx1->Type != tx2->Type || tx1->Round != tx2->Round || tx1->TimeStamp != tx2->TimeStamp) return false;
  // A signature that is set on tx1 decides the answer alone, without comparing bodies. The
  // unsigned contents count only when tx1 has no signature or a blank one.
  if (const FlexSignature* s1 = tx1->GetSignature(); s1 && !(s1->alg == 0 && s1->v.empty())) {
    const FlexSignature* s2 = tx2->GetSignature();
    return s2 && s2->alg == s1->alg && s2->v == s1->v;
  }
  if (const VSign* v1 = tx1->GetVSignature(); v1 && *v1 != BlankVSign) {
    const VSign* v2 = tx2->GetVSignature();
    return v2 && *v2 == *v1;
  }
  Buffer b1, b2;
  // A transaction that cannot be written counts as different.
  if (writeTxForHash(b1, *tx1, false) || writeTxForHash(b2, *tx2, false)) return false;
  return b1.Data() == b2.Data();
}

Result<TxSignKey> GetTxSignKey(const TxData& tx) {
  TxSignKey k{};
  if (const VSign* vs = tx.GetVSignature()) {
    std::copy_n(vs->begin(), k.size(), k.begin());
    return k;
  }
  if (const FlexSignature* fs = tx.GetSignature()) {
    const Bytes b = fs->ToBytes();
    // Skips the first byte of the signature's byte form: bytes 7, 8, 9 give a key starting 8, 9.
    // If they run out, the rest of the key stays zero.
    for (size_t i = 0; i < k.size() && i + 1 < b.size(); ++i) k[i] = b[i + 1];
    return k;
  }
  // Without any signature field the key is the start of the link hash.
  auto h = CalculateLinkHash(&tx);
  if (!h.ok()) return h.error();
  std::copy_n(h->begin(), k.size(), k.begin());
  return k;
}

Result<RefTxInfo> MakeRefTxInfo(const Address& addr, const TxData& refTx) {
  auto h = CalculateLinkHash(&refTx);
  if (!h.ok()) return h.error();
  RefTxInfo r;
  r.RefAddr = addr;
  r.RefIndex = refTx.Height;
  r.RefLink = h->GetShortDigest();
  return r;
}

Error AddrTxPair::Write(Writer& w) const {
  if (Error err = BinaryWrites(w, Addr)) return err;
  return WriteTx(Tx.get(), w);
}

Error AddrTxPair::Read(ByteReader& r) {
  if (Error err = BinaryReads(r, Addr)) return err;
  return ReadTxFunc(r, Tx);
}

}  // namespace qc::types::tx

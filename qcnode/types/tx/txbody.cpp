/*
 * Gives the transaction bodies their stored and hash forms. Most of the work is done by field
 * lists that write and read share, so the two cannot disagree on order. TxActivateContractResult
 * and TxDummy are written out by hand because their bytes are not a plain field list.
 */
#include "types/tx/txbody.h"

#include "types/tx/txlayout.h"

namespace qc::types::inline tx {

// The stored and hash forms of the records laid out in types/tx/txlayout.h; their
// JSON forms are in txjson.cpp.

#define QC_TX_DEFINE_CODEC(C)                                                         \
  Error C::write(Writer& w, bool readable) const {                                     \
    return txlayout::writeFields(*this, w, readable, txlayout::Layout<C>::fields());   \
  }                                                                                    \
  Error C::read(ByteReader& r) { return txlayout::readFields(*this, r, txlayout::Layout<C>::fields()); }

// A record coded by hand below must stay out of this list, or its methods would be defined twice.
QC_TX_LAID_OUT(QC_TX_DEFINE_CODEC)
#undef QC_TX_DEFINE_CODEC

// ---------------------------------------------------------------------------
// TxActivateContractResult.

Error TxActivateContractResult::write(Writer& w, bool readable) const {
  if (Error err = txlayout::writeFields(*this, w, readable, txlayout::Layout<TxActivateContractResult>::fields()))
    return err;
  // The hash form takes the other branch even when the state is present, so RefVmResult and Amount
  // must match the state for the hash to survive storing and reading.
  if (readable && VmResult) {
    if (Error err = BinaryWrites(w, true, *VmResult)) return err;
  } else {
    if (Error err = BinaryWrites(w, false, RefVmResult, Amount)) return err;
  }
  return txlayout::writeFields(*this, w, readable, txlayout::resultTokens());
}

Error TxActivateContractResult::read(ByteReader& r) {
  if (Error err = txlayout::readFields(*this, r, txlayout::Layout<TxActivateContractResult>::fields())) return err;
  bool hasResult = false;
  if (Error err = BinaryReads(r, hasResult)) return err;
  if (hasResult) {
    auto s = std::make_shared<VmTxState>();
    VmResult = s;
    if (Error err = s->Read(r)) return err;
    auto h = s->CalculateHash();
    if (!h.ok()) return h.error();
    // The stored form with a state omits these fields, so they are rebuilt from it.
    RefVmResult.Height = s->Height;
    RefVmResult.RefTxLink = s->RefLink;
    RefVmResult.VtxLinkHash = *h;
    Amount = s->RetAmount;
  } else {
    VmResult.reset();
    if (Error err = BinaryReads(r, RefVmResult, Amount)) return err;
  }
  return txlayout::readFields(*this, r, txlayout::resultTokens());
}

// ---------------------------------------------------------------------------
// TxDummy: a second header in place of a body.

Error TxDummy::write(Writer& w, bool readable) const { return Dummy.write(w, readable); }
// Dummy follows the header's own rules, including the jump-link check on writing.
Error TxDummy::read(ByteReader& r) { return Dummy.read(r); }

}  // namespace qc::types::tx

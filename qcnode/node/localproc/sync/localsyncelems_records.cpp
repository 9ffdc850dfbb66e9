// The written forms of the answers of the directory, VM preview hash table,
// express-transfer reference and current VM preview result elements.
#include "node/localproc/sync/localsyncelems.h"

namespace qc::node::localproc::sync {

// ---- 403 ----

Error msgRequestDirectorySyncDetail::Marshal(Writer& w) const {
  if (Error e = types::BinaryWrites(w, reqMore)) return e;
  return histo.Write(w);
}

// Reads in the order Marshal writes. A failure part way leaves the fields already read changed, so
// the record is usable only when no error comes back.
Error msgRequestDirectorySyncDetail::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReads(r, reqMore)) return e;
  // Start from an empty histogram so that nothing a reused record held can mix with what is read.
  histo = ledger::directory::DirHistogram{};
  return histo.Read(r);
}

Error msgReplyDirectorySync::Marshal(Writer& w) const {
  // The tag writes itself first, then shard, round and splitRound follow in one call; Unmarshal
  // relies on this exact order, so change both together.
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard, round, splitRound)) return e;
  return histoDiff.Write(w);
}

Error msgReplyDirectorySync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard, round, splitRound)) return e;
  histoDiff = ledger::directory::DirHistogramDiff{};
  return histoDiff.Read(r);
}

// ---- 406 ----

Error msgReplyVmPreviewHashTableSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard)) return e;
  return types::BinaryWriteSlice(w, data, [](Writer& ww, const ledger::VmPreviewHashTable& t) { return t.Write(ww); });
}

Error msgReplyVmPreviewHashTableSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard)) return e;
  // The element reader must mirror the t.Write used in Marshal.
  return types::BinaryReadSlice(r, data, minVmPreviewHashTableSize,
                                [](ByteReader& rr, ledger::VmPreviewHashTable& t) { return t.Read(rr); });
}

// ---- 407 ----

Error msgReplyExpressTxRefListSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard, bottomRound, bottomPrevLink)) return e;
  // Refuse a null entry before the list is written. The tag and the three fields are already in
  // the writer by then, so after this error its content is an incomplete record. An empty list
  // passes.
  for (const auto& d : data)
    if (!d) return types::ErrNilValue("ExpressTxRefInfo");
  return types::BinaryWritePtrSlice(w, data);
}

Error msgReplyExpressTxRefListSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard, bottomRound, bottomPrevLink)) return e;
  return types::BinaryReadPtrSlice(r, data, minExpressTxRefInfoSize);
}

// ---- 409 ----

Error msgReplyCurrentVmPreviewResultList::Marshal(Writer& w) const {
  // Unlike the other replies here, this one carries no tag: the shard comes first.
  if (Error e = types::BinaryWrites(w, shard)) return e;
  return results.Write(w);
}

Error msgReplyCurrentVmPreviewResultList::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReads(r, shard)) return e;
  // Reset as with the histograms above, before the snapshot reads itself.
  results = ledger::VmPreviewResultSnapshot{};
  return results.Read(r);
}

}  // namespace qc::node::localproc::sync

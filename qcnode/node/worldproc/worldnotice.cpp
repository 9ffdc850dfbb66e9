/*
 * Writes the shard round-state notice to a byte stream and reads it back. Marshal and Read must
 * handle the fields in the same order, since nothing in the stream names them. Three lists follow
 * the main state, then three parts that may be absent. ReadNotifyShardRS builds a fresh notice and
 * returns it only if the whole read succeeds.
 */
#include "node/worldproc/worldnotice.h"

namespace qc::node::worldproc {

using types::BinaryReadSlice;
using types::BinaryWriteSlice;

Error msgNotifyShardRS::Marshal(types::Writer& w) const {
  // Checked before the first write, so a notice without a state leaves no half-written tag and
  // shard behind.
  if (!rs) return types::ErrNilValue("RoundState");
  if (Error err = types::BinaryWrites(w, tag, shard)) return err;
  if (Error err = rs->Write(w)) return err;
  auto writeElem = [](types::Writer& ww, const auto& e) { return e.Write(ww); };
  if (Error err = BinaryWriteSlice(w, prevSubPros, writeElem)) return err;
  if (Error err = BinaryWriteSlice(w, prevVoter, writeElem)) return err;
  if (Error err = BinaryWriteSlice(w, pcVotes, writeElem)) return err;
  if (Error err = types::BinaryWriteOptional(w, polkaRS, writeElem)) return err;
  if (Error err = types::BinaryWriteOptional(w, pivotstate, writeElem)) return err;
  return types::BinaryWriteOptional(w, stakeEvents, [](types::Writer& ww, const ledger::roundstate::StakeEvents& e) {
    return ledger::roundstate::WriteStakeEvents(ww, e);
  });
}

Error msgNotifyShardRS::Read(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, tag, shard)) return err;
  rs = std::make_shared<ledger::roundstate::RoundState>();
  if (Error err = rs->Read(r)) return err;
  auto readElem = [](types::ByteReader& rr, auto& e) { return e.Read(rr); };
  // The size is the smallest an entry can take, which caps the claimed count: with 100 bytes left,
  // at most 4 sub-proposers (100 / 25) but only 1 vote (100 / 90).
  if (Error err = BinaryReadSlice(r, prevSubPros, NOTICE_SUBPRO_MIN_SIZE, readElem)) return err;
  if (Error err = BinaryReadSlice(r, prevVoter, NOTICE_LIST_ELEM_SIZE, readElem)) return err;
  if (Error err = BinaryReadSlice(r, pcVotes, NOTICE_LIST_ELEM_SIZE, readElem)) return err;
  if (Error err = types::BinaryReadOptional(r, polkaRS, readElem)) return err;
  if (Error err = types::BinaryReadOptional(r, pivotstate, readElem)) return err;
  return types::BinaryReadOptional(r, stakeEvents, [](types::ByteReader& rr, ledger::roundstate::StakeEvents& e) {
    return ledger::roundstate::ReadStakeEvents(rr, e);
  });
}

Result<std::shared_ptr<msgNotifyShardRS>> ReadNotifyShardRS(types::ByteView data) {
  types::BytesReader r(data);
  auto m = std::make_shared<msgNotifyShardRS>();
  if (Error err = m->Read(r)) return err;
  return m;
}

}  // namespace qc::node::worldproc

/*
 * Turns the directory query records into their binary form and back. Each Read first checks the
 * bytes left against the record's minimum size, then takes the fields in the order Write put them,
 * so both sides must change together. The first failing field ends the read with its error.
 */
#include "node/localproc/dir/localprocdir.h"

namespace qc::node::localproc::dir {

Error msgRequestDirectory::Write(types::Writer& w) const { return types::BinaryWrites(w, addr, round); }

Error msgRequestDirectory::Read(types::ByteReader& r) {
  if (r.Len() < MsgRequestDirectorySize) return Error::Text("short directory request");
  return types::BinaryReads(r, addr, round);
}

std::optional<ledger::directory::ShardRoundPair> msgReplyDirectory::WorkingShard() const {
  // The shard travels plus one, so that 0 can mean none while shard 0 stays expressible: 1 gives
  // shard 0, 4 gives shard 3.
  if (workingShardP1 <= 0) return std::nullopt;
  return ledger::directory::ShardRoundPair{workingShardP1 - 1, workingShardRound};
}

Error msgReplyDirectory::Write(types::Writer& w) const {
  if (Error e = types::BinaryWrites(w, addr, workingShardP1, workingShardRound)) return e;
  if (Error e = keyInfo.Write(w)) return e;
  const uint8_t has = proof ? 1 : 0;
  if (Error e = types::BinaryWrites(w, checkRound, has)) return e;
  if (proof) return proof->Write(w);
  return {};
}

Error msgReplyDirectory::Read(types::ByteReader& r) {
  // The minimum is 24 + 4 + 4 + 7 + 4 + 1 = 44 bytes: the smallest key info and no proof.
  if (r.Len() < MinMsgReplyDirectorySize) return Error::Text("short directory reply");
  if (Error e = types::BinaryReads(r, addr, workingShardP1, workingShardRound)) return e;
  if (workingShardP1 < 0) return Error::Text("invalid working shard in directory reply");
  if (Error e = keyInfo.Read(r)) return e;
  uint8_t has = 0;
  if (Error e = types::BinaryReads(r, checkRound, has)) return e;
  if (has > 1) return Error::Text("invalid proof flag in directory reply");
  // Clears a proof left by an earlier read into the same record, which a flag of 0 would otherwise
  // keep.
  proof.reset();
  if (has == 1) {
    types::MerkleProof p;
    if (Error e = p.Read(r)) return e;
    proof = std::move(p);
  }
  return {};
}

Error msgReplyAccountExistence::Write(types::Writer& w) const { return types::BinaryWrites(w, addr, exist); }

Error msgReplyAccountExistence::Read(types::ByteReader& r) {
  if (r.Len() < MsgReplyAccountExistenceSize) return Error::Text("short existence reply");
  return types::BinaryReads(r, addr, exist);
}

}  // namespace qc::node::localproc::dir

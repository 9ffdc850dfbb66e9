/*
 * Turns the world sync records into bytes and back, and judges the values a peer announces in
 * them. Each Marshal has an Unmarshal that must name the same fields in the same order, because
 * the bytes carry no field names. Reading and judging are separate steps: an Unmarshal that
 * succeeds has shown only that the layout fits, so the matching check function has to run before
 * the values are used. An Error that tests true is a failure and `{}` is success; the first
 * failure ends the call and leaves the record or the output partly filled.
 */
#include "node/worldproc/worldsyncmsg.h"

#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc {

using types::BinaryReads;
using types::BinaryWrites;

namespace {

// Shared by the basis info and the latest-WRS answer, so a change here alters both layouts. Each
// entry takes 12 bytes: four for Round and eight for TxCount.
Error writeBaseInfos(Writer& w, const std::vector<ledger::store::ShardBaseInfo>& list) {
  // The count has a variable length: below 128 it is a single byte, above that it takes more.
  if (Error e = types::WriteCount7(w, list.size())) return e;
  for (const auto& b : list)
    if (Error e = BinaryWrites(w, b.Round, b.TxCount)) return e;
  return {};
}

Error readBaseInfos(ByteReader& r, std::vector<ledger::store::ShardBaseInfo>& list) {
  // ShardBaseInfoSize is what one entry takes at the least. It must never exceed the real size, or
  // the count check would refuse full, well-formed lists.
  return types::BinaryReadSlice(r, list, ShardBaseInfoSize, [](ByteReader& rr, ledger::store::ShardBaseInfo& b) {
    return BinaryReads(rr, b.Round, b.TxCount);
  });
}

// Passes true so that the sign info goes out with the state, just as the loop over wrs does for
// the chain's states.
Error writeWRSWithSign(Writer& w, const ledger::world::WorldRoundState& s) { return s.Write(w, true); }

}  // namespace

// ---- 350

Error basisInfoSyncData::Marshal(Writer& w) const {
  // The fixed part comes first, 24+4+4+4+4+32+8 = 80 bytes, and the base infos go last although
  // the struct declares them earlier.
  if (Error e = BinaryWrites(w, genesisAddr, shardCount, goalShardCount, round, latestWRSRound, latestWRSHash,
                             round0StartTime))
    return e;
  return writeBaseInfos(w, shardBaseInfos);
}

Error basisInfoSyncData::Unmarshal(ByteReader& r) {
  if (Error e =
          BinaryReads(r, genesisAddr, shardCount, goalShardCount, round, latestWRSRound, latestWRSHash, round0StartTime))
    return e;
  return readBaseInfos(r, shardBaseInfos);
}

// Hashes exactly the bytes Marshal produces. Reordering or adding a field there therefore changes
// the digest, and nodes using different layouts would no longer get equal digests for equal data.
Digest basisInfoSyncData::CalculateHash() const {
  types::Buffer b;
  if (Marshal(b)) return Digest{};
  return types::GetDigest(b.View());
}

// ---- 351

Error latestWRSSyncArg::Marshal(Writer& w) const { return BinaryWrites(w, round); }
Error latestWRSSyncArg::Unmarshal(ByteReader& r) { return BinaryReads(r, round); }

Error latestWRSSyncData::Marshal(Writer& w) const {
  // The fixed part is 4+4+4+32 = 44 bytes; a single shard has no base infos, so only a zero count
  // byte follows.
  if (Error e = BinaryWrites(w, shardCount, goalShardCount, syncWRSRound, syncWRSHash)) return e;
  return writeBaseInfos(w, shardBaseInfos);
}

Error latestWRSSyncData::Unmarshal(ByteReader& r) {
  if (Error e = BinaryReads(r, shardCount, goalShardCount, syncWRSRound, syncWRSHash)) return e;
  return readBaseInfos(r, shardBaseInfos);
}

// ---- 352

Error msgRequestShardsSync::Marshal(Writer& w) const { return BinaryWrites(w, tag, senderVKey, round, shardCount); }
Error msgRequestShardsSync::Unmarshal(ByteReader& r) { return BinaryReads(r, tag, senderVKey, round, shardCount); }

Error msgReplyShardsSync::Marshal(Writer& w) const {
  // Runs before the first write, so a refused record puts nothing into w. The sign is tested first
  // because the cast would turn a negative count into a huge one. The match matters because the
  // reader has only shardCount to tell it how many records follow.
  if (shardCount < 0 || infos.size() != static_cast<size_t>(shardCount))
    return Error::Text(util::strfmt::Sprintf("shard count %d does not match %d records", shardCount, infos.size()));
  if (Error e = BinaryWrites(w, tag, round, shardCount)) return e;
  for (const auto& i : infos)
    if (Error e = i.Write(w)) return e;
  return {};
}

Error msgReplyShardsSync::Unmarshal(ByteReader& r) {
  // Clearing first keeps a reused record from holding old entries when the read fails or the count
  // is 0.
  infos.clear();
  if (Error e = BinaryReads(r, tag, round, shardCount)) return e;
  // Has to precede the cast to uint64_t below, which would turn -2 into an enormous count.
  if (shardCount < 0) return Error::Text("shardCount is negative");
  if (shardCount == 0) return {};
  // Bounds the resize by the input: a count of 2147483647 with 4 bytes left is refused here,
  // before any memory is taken for it.
  if (Error e = types::CheckListCount(r, static_cast<uint64_t>(shardCount), ShardRSSyncInfoMinSize)) return e;
  infos.resize(static_cast<size_t>(shardCount));
  for (auto& i : infos)
    if (Error e = i.Read(r)) return e;
  return {};
}

// ---- 353 / 354

Error msgRequestWRSChainSync::Marshal(Writer& w) const {
  return BinaryWrites(w, tag, senderVKey, fromRound, fromHash, toRound, toHash);
}
Error msgRequestWRSChainSync::Unmarshal(ByteReader& r) {
  return BinaryReads(r, tag, senderVKey, fromRound, fromHash, toRound, toHash);
}

// The two lists carry their own counts, while sigInfo and firstWRS are optional and may be null. A
// failure part way leaves an incomplete record in w, which must not be sent.
Error msgReplyWRSChainSync::Marshal(Writer& w) const {
  if (Error e = BinaryWrites(w, tag, sigHash)) return e;
  if (Error e = types::WriteCount7(w, wrs.size())) return e;
  for (const auto& s : wrs) {
    // List entries follow each other with no flag for a missing one, so a null state cannot be
    // expressed and the whole answer is refused.
    if (!s) return types::ErrNilValue("WorldRoundState");
    if (Error e = s->Write(w, true)) return e;
  }
  if (Error e = types::WriteCount7(w, proof.size())) return e;
  for (const auto& p : proof) {
    if (!p) return types::ErrNilValue("MerkleProof");
    if (Error e = p->Write(w)) return e;
  }
  if (Error e = types::BinaryWriteOptional(
          w, sigInfo, [](Writer& ww, const ledger::world::WRSSignInfo& si) { return si.Write(ww); }))
    return e;
  return types::BinaryWriteOptional(w, firstWRS, writeWRSWithSign);
}

Error msgReplyWRSChainSync::Unmarshal(ByteReader& r) {
  if (Error e = BinaryReads(r, tag, sigHash)) return e;
  // Takes two callbacks: the first creates the object behind the pointer, the second fills it.
  // Without the first, the read would go through a null pointer.
  if (Error e = types::BinaryReadSlice2(
          r, wrs, WorldRoundStateMinSize,
          [](ledger::world::WorldRoundStatePtr& p) { p = std::make_shared<ledger::world::WorldRoundState>(); },
          [](ByteReader& rr, ledger::world::WorldRoundStatePtr& p) { return p->Read(rr); }))
    return e;
  if (Error e = types::BinaryReadSlice2(
          r, proof, MerkleProofMinSize, [](std::shared_ptr<types::MerkleProof>& p) { p = std::make_shared<types::MerkleProof>(); },
          [](ByteReader& rr, std::shared_ptr<types::MerkleProof>& p) { return p->Read(rr); }))
    return e;
  // A missing sigInfo or firstWRS is not an error: in a fresh record the pointer stays null, so
  // users have to test both.
  if (Error e = types::BinaryReadOptional(r, sigInfo,
                                          [](ByteReader& rr, ledger::world::WRSSignInfo& si) { return si.Read(rr); }))
    return e;
  return types::BinaryReadOptional(r, firstWRS,
                                   [](ByteReader& rr, ledger::world::WorldRoundState& s) { return s.Read(rr); });
}

// ---- 355

Error msgRequestWorldGlobalInfoSync::Marshal(Writer& w) const { return BinaryWrites(w, tag, senderVKey, round, hash); }
Error msgRequestWorldGlobalInfoSync::Unmarshal(ByteReader& r) { return BinaryReads(r, tag, senderVKey, round, hash); }

Error msgReplyWorldGlobalInfoSync::Marshal(Writer& w) const {
  if (Error e = BinaryWrites(w, tag)) return e;
  // The layout has no flag for a missing snapshot, so a null one is written as an empty snapshot
  // and the receiver cannot tell the two apart.
  if (snapshot) return snapshot->Write(w);
  return ledger::world::WorldGlobalInfoSnapshot{}.Write(w);
}

Error msgReplyWorldGlobalInfoSync::Unmarshal(ByteReader& r) {
  // Created before the first read, so the pointer is set even when the tag cannot be read. A new
  // object also leaves alone any snapshot that another holder shares with this record.
  snapshot = std::make_shared<ledger::world::WorldGlobalInfoSnapshot>();
  if (Error e = BinaryReads(r, tag)) return e;
  return snapshot->Read(r);
}

// ---- 356

Error msgRequestShardRSSync::Marshal(Writer& w) const {
  return BinaryWrites(w, tag, senderVKey, shard, fromRound, fromHash, toRound, toHash);
}
Error msgRequestShardRSSync::Unmarshal(ByteReader& r) {
  return BinaryReads(r, tag, senderVKey, shard, fromRound, fromHash, toRound, toHash);
}

Error msgReplyShardRSSync::Marshal(Writer& w) const {
  if (Error e = BinaryWrites(w, tag)) return e;
  return info.Write(w);
}
Error msgReplyShardRSSync::Unmarshal(ByteReader& r) {
  if (Error e = BinaryReads(r, tag)) return e;
  return info.Read(r);
}

// ---- 357

Error msgRequestWorkingShardPeer::Marshal(Writer& w) const { return BinaryWrites(w, sender, shard); }
Error msgRequestWorkingShardPeer::Unmarshal(ByteReader& r) { return BinaryReads(r, sender, shard); }
Error msgReplyWorkingShardPeer::Marshal(Writer& w) const { return info.Write(w); }
Error msgReplyWorkingShardPeer::Unmarshal(ByteReader& r) {
  // Starts from an empty peer record, so nothing of an earlier answer can remain in a field that
  // Read leaves as it was.
  info = {};
  return info.Read(r);
}

// ---- 358

Error msgRequestGenesis0Info::Marshal(Writer& w) const { return BinaryWrites(w, tag, reqTime); }
Error msgRequestGenesis0Info::Unmarshal(ByteReader& r) { return BinaryReads(r, tag, reqTime); }
// Unlike its request, the answer carries no tag, and it does not return reqTime.
Error msgReplyGenesis0Info::Marshal(Writer& w) const { return BinaryWrites(w, genesisAddr, round0StartTime); }
Error msgReplyGenesis0Info::Unmarshal(ByteReader& r) { return BinaryReads(r, genesisAddr, round0StartTime); }

// ---- value checks

Error checkShardListValues(ShardNum count, ShardNum goal, const std::vector<ledger::store::ShardBaseInfo>& baseInfos,
                           RoundNum round) {
  // Comes first because the later steps rely on it: with count at least 1, count - 1 cannot be
  // negative when it is cast to size_t.
  if (count < 1 || count > MaxSyncShardCount) return Error::Text("invalid shard count");
  // The goal may equal the count or be one ahead: for 3 shards, 3 and 4 pass, 2 and 5 fail.
  // Testing goal < count first keeps the difference from being negative.
  if (goal < count || goal - count > 1) return Error::Text("invalid goal shard count");
  // One entry fewer than there are shards: 4 shards need 3 entries, and a single shard needs an
  // empty list.
  if (baseInfos.size() != static_cast<size_t>(count - 1)) return Error::Text("invalid shard base infos");
  RoundNum prev = 0;
  for (const auto& b : baseInfos) {
    // Equal neighbouring rounds pass, only a fall is refused. With round 10, the rounds 5, 8 pass,
    // 5, 4 fail as falling and 5, 11 fail as beyond the bound.
    if (b.TxCount < 0 || b.Round < prev || (round != 0 && b.Round > round))
      return Error::Text("invalid shard base infos");
    prev = b.Round;
  }
  return {};
}

Error checkBasisInfoSyncData(const basisInfoSyncData& d, const worldSyncAnchor& anchor) {
  // Must stay ahead of the list check, where a round of 0 would switch off the upper bound on the
  // base rounds.
  if (d.round < 1) return Error::Text("invalid round");
  if (Error e = checkShardListValues(d.shardCount, d.goalShardCount, d.shardBaseInfos, d.round)) return e;
  if (d.latestWRSRound > d.round) return Error::Text("invalid latest wrs round");
  if (d.round0StartTime <= 0) return Error::Text("invalid round0 start time");
  // With no address in the anchor, any genesis address passes here; checkGenesis0Info refuses in
  // that case.
  if (anchor.genesisAddr && *anchor.genesisAddr != d.genesisAddr) return Error::Text("genesis address mismatched");
  return {};
}

Error checkLatestWRSSyncData(const latestWRSSyncData& d) {
  // This record has no overall round to measure the base rounds against, so 0 turns that bound
  // off; the order and sign rules still apply.
  return checkShardListValues(d.shardCount, d.goalShardCount, d.shardBaseInfos, 0);
}

Error checkGenesis0Info(const msgReplyGenesis0Info& d, const worldSyncAnchor& anchor) {
  if (d.round0StartTime <= 0) return Error::Text("invalid round0 start time");
  // Also guards the dereference on the next line.
  if (!anchor.genesisAddr) return Error::Text("no configured genesis address");
  if (*anchor.genesisAddr != d.genesisAddr) return Error::Text("genesis address mismatched");
  return {};
}

Error checkWorkingShardPeer(const msgReplyWorkingShardPeer& d, ShardNum shard) {
  const auto& p = d.info;
  if (p.SID != shard) return Error::Text("peer of another shard");
  // A node id equal to the default value counts as not filled in.
  if (p.ID == network::netsub::prober::peer::NodeID{}) return Error::Text("peer without node id");
  // LocalAddr may be null, which passes. Bounding the number of addresses here also limits the
  // loop below to 16 turns.
  if (p.LocalAddr && p.LocalAddr->IPs.size() > MaxWorkingShardPeerLocalIPs)
    return Error::Text("too many local addresses");
  // The limit is inclusive: a text of 64 passes, one of 65 does not.
  bool tooLong = p.Endpoint.IP.size() > MaxWorkingShardPeerText || p.BootViewAddr.IP.size() > MaxWorkingShardPeerText ||
                 p.LocalEpStr.size() > MaxWorkingShardPeerText;
  if (p.LocalAddr)
    for (const auto& ip : p.LocalAddr->IPs) tooLong = tooLong || ip.size() > MaxWorkingShardPeerText;
  if (tooLong) return Error::Text("address text too long");
  return {};
}

}  // namespace qc::node::worldproc

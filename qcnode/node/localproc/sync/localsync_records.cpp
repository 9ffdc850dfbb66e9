// The written forms of the local sync messages 400 to 409.
#include "node/localproc/sync/localsync.h"

namespace qc::node::localproc::sync {

namespace {

// The least size of a request with a tag head, given its own fields.
size_t syncHeadTagSize() { return types::TF_USE_MSG_TAG ? 2 : 0; }

// Compares the bytes left with the fixed size of a record before any field is read, so a short
// message is refused with its name in the error and leaves the target's fields as they were.
Error needBytes(const ByteReader& r, size_t n, const char* what) {
  if (r.Len() < static_cast<int64_t>(n)) return Error::Text(std::string("short ") + what);
  return {};
}

}  // namespace

// ---- 400 ----

Error latestRSSyncArg::Marshal(Writer& w) const { return types::BinaryWrites(w, shard, round, haveRound); }

Error latestRSSyncArg::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, latestRSSyncArgSize, "latest round state argument")) return e;
  return types::BinaryReads(r, shard, round, haveRound);
}

Error latestRSSyncData::Marshal(Writer& w) const {
  // Checked before the first write, so a missing state puts nothing into the writer.
  if (!syncRS) return Error::Text("no round state to write");
  if (Error e = syncRS->Write(w)) return e;
  return types::BinaryWrites(w, syncRSIsPolka);
}

Error latestRSSyncData::Unmarshal(ByteReader& r) {
  // The extra byte is the polka flag that follows the round state.
  if (Error e = needBytes(r, ledger::roundstate::MinRSSize + 1, "latest round state answer")) return e;
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  if (Error e = rs->Read(r)) return e;
  if (Error e = types::BinaryReads(r, syncRSIsPolka)) return e;
  // The state is stored only after both it and the flag were read; a failed read leaves the
  // earlier syncRS in place.
  syncRS = std::move(rs);
  return {};
}

// ---- 401 ----

Error msgRequestEpochStateSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, shard, incenHash);
}

Error msgRequestEpochStateSync::Unmarshal(ByteReader& r) {
  // The floor has to include the tag head: with tags switched on the request is two bytes longer,
  // and with them off the head adds nothing.
  if (Error e = needBytes(r, syncHeadTagSize() + msgRequestEpochStateSyncSize, "epoch state request")) return e;
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, shard, incenHash);
}

// Writes the tag, the shard and then two lists, each led by its own count. A null entry stops the
// write halfway, with the earlier fields already in the writer, so the output is usable only when
// no error comes back.
Error msgReplyEpochStateSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard)) return e;
  if (Error e = types::WriteCount7(w, incens.size())) return e;
  for (const auto& i : incens) {
    if (!i) return Error::Text("no incentive record to write");
    if (Error e = i->Write(w)) return e;
  }
  if (Error e = types::WriteCount7(w, pivots.size())) return e;
  for (const auto& p : pivots) {
    if (!p) return Error::Text("no pivot state to write");
    // The reader's floor minPivotStateSize equals the size of a default state written with this
    // argument set to true, so the argument and the floor have to change together.
    if (Error e = p->Write(w, true)) return e;
  }
  return {};
}

// Reads in the order of Marshal. The lists are filled in place, so after an error they may hold
// the part that was read before it.
Error msgReplyEpochStateSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard)) return e;
  uint64_t n = 0;
  if (Error e = types::ReadCount7(r, n)) return e;
  // Must come before the reserve: the count is taken from the message, and without this check a
  // few bytes could ask for memory for a huge list.
  if (Error e = types::CheckListCount(r, n, ledger::roundstate::MinIncentiveInfoSize)) return e;
  // Clearing first keeps entries of an earlier read out of a reused reply.
  incens.clear();
  incens.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    auto info = std::make_shared<ledger::roundstate::IncentiveInfo>();
    if (Error e = info->Read(r)) return e;
    incens.push_back(std::move(info));
  }
  // n is used again here for the pivot count; the incentive list is complete by now.
  if (Error e = types::ReadCount7(r, n)) return e;
  if (Error e = types::CheckListCount(r, n, minPivotStateSize)) return e;
  pivots.clear();
  pivots.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    auto p = std::make_shared<ledger::account::PivotState>();
    if (Error e = p->Read(r)) return e;
    pivots.push_back(std::move(p));
  }
  return {};
}

// ---- 402 ----

Error msgRequestRSChainSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, shard, from, fromHash, to, toHash);
}

Error msgRequestRSChainSync::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, syncHeadTagSize() + msgRequestRSChainSyncSize, "round-state chain request")) return e;
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, shard, from, fromHash, to, toHash);
}

// A null state is an error rather than a skipped entry, because the count is already written and
// the reader expects exactly that many states.
Error msgReplyRSChainSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard)) return e;
  if (Error e = types::WriteCount7(w, roundStates.size())) return e;
  for (const auto& rs : roundStates) {
    if (!rs) return Error::Text("no round state to write");
    if (Error e = rs->Write(w)) return e;
  }
  return {};
}

Error msgReplyRSChainSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard)) return e;
  uint64_t n = 0;
  if (Error e = types::ReadCount7(r, n)) return e;
  // Each state takes at least MinRSSize bytes, so a count of 2^20 followed by a few hundred bytes
  // fails here, before anything is reserved.
  if (Error e = types::CheckListCount(r, n, ledger::roundstate::MinRSSize)) return e;
  roundStates.clear();
  roundStates.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    auto rs = std::make_shared<ledger::roundstate::RoundState>();
    if (Error e = rs->Read(r)) return e;
    roundStates.push_back(std::move(rs));
  }
  return {};
}

// ---- 403 ----

Error msgRequestDirectorySync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, shard, round, prunedRound, dirHash);
}

Error msgRequestDirectorySync::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, syncHeadTagSize() + msgRequestDirectorySyncSize, "directory request")) return e;
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, shard, round, prunedRound, dirHash);
}

// ---- 403 and 404: IBLT reply ----

Error msgReplyIbltSync::Marshal(Writer& w) const {
  // The pairs travel only without a table; the count always reflects what
  // follows, so a list that is not sent is counted 0.
  const size_t count = useIblt ? 0 : changedInfo.size();
  // The count travels in 16 bits. Without this bound the cast below would cut a longer list down
  // to a wrong count; 65537, for instance, would be written as 1.
  if (count > maxChangedInfoCount)
    return Error::Text(util::strfmt::Sprintf("changed list of %d entries does not fit one reply", count));
  // This head takes 12 bytes: two one-byte flags, two four-byte rounds and the two-byte count.
  if (Error e = types::BinaryWrites(w, useIblt, syncAll, prunedRound, setRound, static_cast<uint16_t>(count))) return e;
  // The table may be null. It is then written as a cell count of 0, which makes the whole record
  // 16 bytes.
  if (useIblt) return ledger::AddrIBLT::WriteTable(ibltInfo.get(), w);
  for (size_t i = 0; i < count; ++i)
    if (Error e = types::BinaryWrites(w, changedInfo[i].Addr, changedInfo[i].Hash)) return e;
  return {};
}

// Reads either shape of the reply. The table and the list are both emptied once the head is read,
// so a reused object does not keep the other shape from an earlier message.
Error msgReplyIbltSync::Unmarshal(ByteReader& r) {
  uint16_t count = 0;
  if (Error e = types::BinaryReads(r, useIblt, syncAll, prunedRound, setRound, count)) return e;
  changedInfo.clear();
  ibltInfo.reset();
  if (useIblt) {
    Result<ledger::AddrIBLT> t = types::iblt::ReadIBLT<Address, ledger::ShortDigest>(r);
    if (!t.ok()) return t.error();
    // Zero cells stand for no table. useIblt stays true while ibltInfo stays null, so users of the
    // reply must test the pointer and not just the flag.
    if (t->Cell.empty()) return {};
    // A table can be read whole and still be larger than the ledger's limit, so the cell count is
    // checked before the table is kept.
    if (static_cast<int64_t>(t->Cell.size()) > ledger::MaxIBLTCellCount)
      return Error::Text("iblt has too many cells");
    ibltInfo = std::make_shared<ledger::AddrIBLT>(std::move(*t));
    return {};
  }
  // With no pairs the record ends at the count, and the list stays empty as cleared above.
  if (count == 0) return {};
  // Guards the resize below. A pair takes 32 bytes, so a count of 2 needs 64 more bytes in the
  // message.
  if (Error e = types::CheckListCount(r, count, addrDigestPairSize)) return e;
  changedInfo.resize(count);
  for (ledger::directory::AddrDigestPair& p : changedInfo)
    if (Error e = types::BinaryReads(r, p.Addr, p.Hash)) return e;
  return {};
}

// ---- 404 ----

Error msgRequestAccountsSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, shard, hashRound, accountsHash);
}

Error msgRequestAccountsSync::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, syncHeadTagSize() + msgRequestAccountsSyncSize, "accounts request")) return e;
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, shard, hashRound, accountsHash);
}

// The base carries no tag, and so its reader checks for the bare record size without the tag head.
Error msgReqAccSyncBase::Marshal(Writer& w) const {
  return types::BinaryWrites(w, fromRound, prunedRound, isFromRoundFound, changedCount);
}

Error msgReqAccSyncBase::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, msgReqAccSyncBaseSize, "sync base")) return e;
  return types::BinaryReads(r, fromRound, prunedRound, isFromRoundFound, changedCount);
}

Error msgReqAccSyncDetail::Marshal(Writer& w) const {
  if (Error e = types::BinaryWrites(w, reqMore)) return e;
  return info.Write(w);
}

Error msgReqAccSyncDetail::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReads(r, reqMore)) return e;
  // Starts from a fresh histogram, so nothing of an earlier message is left under the new values.
  info = ledger::sync::AccountsHistogram{};
  return info.Read(r);
}

Error msgReplyAccountsSync::Marshal(Writer& w) const {
  // Tested ahead of the tag, so a reply without its difference leaves the writer untouched.
  if (!info) return Error::Text("no accounts difference to write");
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard, dbgAccountCount)) return e;
  return info->Write(w);
}

Error msgReplyAccountsSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard, dbgAccountCount)) return e;
  auto d = std::make_shared<ledger::sync::AccountsHistogramDiff>();
  if (Error e = d->Read(r)) return e;
  // The new difference replaces the old one only after it was read whole; tag, shard and the
  // account count have been overwritten by then even if that read fails.
  info = std::move(d);
  return {};
}

// ---- 405 ----

Error msgRequestReceiveListSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  // The small fields come before the two hashes. Key (33 bytes) and six four-byte fields make 57,
  // so accountsHash starts at byte 57 and recvHash at byte 89 when no tag is written.
  return types::BinaryWrites(w, senderVKey, shard, hashRound, prunedRound, lastMatchRound, qConfirmedTxCount,
                             recvHashConfirmedRound, accountsHash, recvHash);
}

Error msgRequestReceiveListSync::Unmarshal(ByteReader& r) {
  // The size constant must match the fields that Marshal writes: a larger one would refuse valid
  // requests.
  if (Error e = needBytes(r, syncHeadTagSize() + msgRequestReceiveListSyncSize, "receive-list request")) return e;
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, shard, hashRound, prunedRound, lastMatchRound, qConfirmedTxCount,
                            recvHashConfirmedRound, accountsHash, recvHash);
}

// ---- 406 and 407 ----

Error msgRequestHashSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, shard, round, hash);
}

Error msgRequestHashSync::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, syncHeadTagSize() + msgRequestHashSyncSize, "hash sync request")) return e;
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, shard, round, hash);
}

// ---- 408 ----

Error msgRequestCurrentListSync::Marshal(Writer& w) const {
  // Unlike the requests above that start with a tag, this one has none even while tags are
  // switched on. Adding one would have to change the reader and its size floor as well.
  return types::BinaryWrites(w, senderVKey, shard, hashRound, accountsHash, recvHash, expressTxRefHash);
}

Error msgRequestCurrentListSync::Unmarshal(ByteReader& r) {
  // The tag head is left out of the floor, in step with Marshal.
  if (Error e = needBytes(r, msgRequestCurrentListSyncSize, "current-list request")) return e;
  return types::BinaryReads(r, senderVKey, shard, hashRound, accountsHash, recvHash, expressTxRefHash);
}

// ---- 409 ----

Error msgRequestCurrentVmPreviewResultList::Marshal(Writer& w) const { return types::BinaryWrites(w, shard); }

Error msgRequestCurrentVmPreviewResultList::Unmarshal(ByteReader& r) {
  if (Error e = needBytes(r, msgRequestCurrentVmPreviewResultListSize, "preview result request")) return e;
  return types::BinaryReads(r, shard);
}

// ---- errors ----

std::string AccountSyncFailedError::Text() const { return util::strfmt::Sprintf("%s (%v)", msg, cause); }

// Only the plus form of 'v' gives the detail: a snapshot line, the cause and then msg as the last
// text. 'q' quotes the short text, and every other verb, plain 'v' included, returns it unquoted.
std::string AccountSyncFailedError::Format(char verb, bool plus) const {
  if (verb == 'v' && plus) {
    std::string s;
    if (snapshot)
      s += util::strfmt::Sprintf("snapshot round %d, root %.4x\n", snapshot->GetRound(), snapshot->GetRootHash());
    else
      s += "snapshot <nil>\n";
    // The plus is passed on, so the cause is also asked for its detailed form.
    s += util::strfmt::Sprintf("%+v\n", cause);
    s += msg;
    return s;
  }
  if (verb == 'q') return util::strfmt::Sprintf("%q", Text());
  return Text();
}

// The directory is dumped only for the plus form of 'v'; other verbs give msg alone, quoted for
// 'q'.
std::string DirectorySyncFailedError::Format(char verb, bool plus) const {
  if (verb == 'q') return util::strfmt::Sprintf("%q", msg);
  if (verb == 'v' && plus) {
    std::string s = msg;
    // The dump header follows msg directly, with no space or line break between them, and the
    // tests compare this exact text.
    s += ">>> dir dump >>>\n";
    // Without a directory the text ends after the header.
    if (di) di->Format(s, 'v');
    return s;
  }
  return msg;
}

}  // namespace qc::node::localproc::sync

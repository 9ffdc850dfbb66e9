/*
 * Registers candidates, collects signed votes for them, moves them into the committee once those
 * votes weigh enough, and keeps both sets in step with a store and with snapshots. Init must come
 * before ReadData, since it supplies the store that ReadData fills the two maps from. A vote goes
 * from AddVoteToCandidate to admitIfCounted, and AdmitCandidates repeats that count at later
 * rounds because weights depend on the round. Changes are saved by writeState, which rewrites both
 * records whole. The shared unread error is the gate: set by a failed ReadData, it blocks
 * registration, votes, admission and writes until Init, another ReadData or ApplySnapshot clears
 * it.
 */
#include "vmengine/evmengine/vmledger/cstate.h"

#include "vmengine/evmengine/vmledger/bigendian.h"

#include <algorithm>
#include <optional>
#include <set>

#include "types/assets/merkle.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::vmledger {

namespace {

// Brings votes into the form that the binary search in AddVoteToCandidate and the merge in
// mergeVoteInfo rely on. The sort is stable, so of several votes by one voter the earliest in the
// list survives: A(s1), B, A(s2) becomes A(s1), B.
void sortVotes(std::vector<VmrVoteInfo>& votes) {
  std::stable_sort(votes.begin(), votes.end(), [](const VmrVoteInfo& a, const VmrVoteInfo& b) { return a.Addr < b.Addr; });
  votes.erase(std::unique(votes.begin(), votes.end(),
                          [](const VmrVoteInfo& a, const VmrVoteInfo& b) { return a.Addr == b.Addr; }),
              votes.end());
}

// The signed message is rebuilt from the candidate's address and key, so a vote given for one key
// of a candidate does not verify for another.
bool voteVerifies(const VmrVoteInfo& v, const VPublicKey& voterKey, const Address& addr, const VPublicKey& vpkey) {
  const types::Bytes msg = SerializeVmRunnerInfo(addr, vpkey);
  return types::VerifyByValidationKey(&voterKey, msg, &v.Signature);
}

// Right-aligned cells, two blanks beside each, a bar between columns.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  size_t cols = 0;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  std::vector<size_t> width(cols, 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    out += "\n";
    // Runs over all columns, not just those of this row, so a short row is filled up with blank
    // cells. The padding cannot go below zero because width holds the longest cell of its column.
    for (size_t i = 0; i < cols; ++i) {
      const std::string cell = i < r.size() ? r[i] : "";
      if (i) out += "|";
      out += "  " + std::string(width[i] - cell.size(), ' ') + cell + "  ";
    }
  }
  return out;
}

// Shows at most the first n bytes; the minimum keeps subspan within a view shorter than that.
std::string hex(types::ByteView b, size_t n) { return util::strfmt::Sprintf("%x", b.subspan(0, std::min(n, b.size()))); }

}  // namespace

// Both parts have a fixed length (24 + 33 = 57 bytes), so no separator is needed. No round is part
// of the message, so a vote stays verifiable in later rounds. Changing this layout would make the
// signatures already stored or exchanged fail.
types::Bytes SerializeVmRunnerInfo(const Address& addr, const VPublicKey& vpkey) {
  types::Bytes b(addr.begin(), addr.end());
  b.insert(b.end(), vpkey.begin(), vpkey.end());
  return b;
}

// The round written is the outer enterRound, the one isValidAt goes by. The enterRound inside
// runner is not part of the record and is 0 after read. CalculateHash digests these same bytes, so
// a change of layout changes the state's hash as well.
Error vmRunnerInfo::write(Writer& w) const {
  types::Bytes b(runner.addr.begin(), runner.addr.end());
  b.insert(b.end(), runner.vpkey.begin(), runner.vpkey.end());
  put32(b, enterRound);
  put32(b, leaveRound);
  return w.Write(b);
}

Error vmRunnerInfo::read(ByteReader& r) {
  runner = vmRunnerPair();
  if (Error e = take(r, runner.addr.data(), runner.addr.size())) return e;
  if (Error e = take(r, runner.vpkey.data(), runner.vpkey.size())) return e;
  if (Error e = takeU32(r, enterRound)) return e;
  return takeU32(r, leaveRound);
}

Error vmrCandidateInfo::write(Writer& w) const {
  // The count has two bytes in the record, so a longer list is refused rather than cut. 300 votes
  // are written as 1 and 44, and read takes them back as 1 * 256 + 44.
  if (votes.size() > 0xFFFF) return Error::Text("count overflow");
  types::Bytes b(runner.addr.begin(), runner.addr.end());
  b.insert(b.end(), runner.vpkey.begin(), runner.vpkey.end());
  b.push_back(static_cast<uint8_t>(votes.size() >> 8));
  b.push_back(static_cast<uint8_t>(votes.size()));
  for (const VmrVoteInfo& v : votes) {
    b.insert(b.end(), v.Addr.begin(), v.Addr.end());
    b.insert(b.end(), v.Signature.begin(), v.Signature.end());
  }
  return w.Write(b);
}

Error vmrCandidateInfo::read(ByteReader& r) {
  // Starts from a blank runner because the record has no enterRound for a candidate; after a read
  // that field is 0, whatever the object held before.
  runner = vmRunnerPair();
  votes.clear();
  if (Error e = take(r, runner.addr.data(), runner.addr.size())) return e;
  if (Error e = take(r, runner.vpkey.data(), runner.vpkey.size())) return e;
  uint8_t c[2];
  if (Error e = take(r, c, 2)) return e;
  const size_t n = size_t{c[0]} << 8 | c[1];
  // Checked before the resize, so a wrong count cannot cause a large allocation: 3 votes need 3 *
  // 88 = 264 bytes still unread.
  if (static_cast<int64_t>(n * VmrVoteSize) > r.Len())
    return Error::Text(util::strfmt::Sprintf("read overflow : %d*%d>%d", n, VmrVoteSize, r.Len()));
  votes.resize(n);
  for (VmrVoteInfo& v : votes) {
    if (Error e = take(r, v.Addr.data(), v.Addr.size())) return e;
    if (Error e = take(r, v.Signature.data(), v.Signature.size())) return e;
  }
  return {};
}

// The counts come first because the candidate records vary in length and Read must know where
// members end and candidates begin. The order of the vectors is written as it stands; GetSnapshot
// fills them in address order.
Error VmCStateSnapshot::Write(Writer& w) const {
  types::Bytes head;
  put32(head, round);
  put32(head, static_cast<uint32_t>(committee.size()));
  put32(head, static_cast<uint32_t>(candidates.size()));
  if (Error e = w.Write(head)) return e;
  for (const auto& m : committee)
    if (Error e = m.write(w)) return e;
  for (const auto& c : candidates)
    if (Error e = c.write(w)) return e;
  return {};
}

// Replaces what the snapshot held. On an error the object may be partly filled, so it must not be
// used then. The size check multiplies in 64 bits, so that large counts cannot wrap around and
// pass.
Error VmCStateSnapshot::Read(ByteReader& r) {
  committee.clear();
  candidates.clear();
  uint32_t nm = 0, nc = 0;
  if (Error e = takeU32(r, round)) return e;
  if (Error e = takeU32(r, nm)) return e;
  if (Error e = takeU32(r, nc)) return e;
  // Counts are checked against the bytes left before anything is allocated.
  if (uint64_t{nm} * VmRunnerRecordSize + uint64_t{nc} * VmCandidateMinSize > static_cast<uint64_t>(r.Len()))
    return Error::Text("count overflow");
  committee.resize(nm);
  for (auto& m : committee)
    if (Error e = m.read(r)) return e;
  candidates.resize(nc);
  for (auto& c : candidates)
    if (Error e = c.read(r)) return e;
  return {};
}

// Covers only the members valid at the snapshot's round; candidates and their votes do not affect
// the hash. Each member is digested on its own and the digests are reduced in vector order, so
// nodes must list members in the same order to agree. With no valid member the result is the blank
// digest.
Digest VmCStateSnapshot::CalculateHash() const {
  std::vector<Digest> hashes;
  for (const vmRunnerInfo& m : committee) {
    if (!m.isValidAt(round)) continue;
    types::Buffer b;
    (void)m.write(b);
    hashes.push_back(types::GetDigest(b.Data()));
  }
  if (hashes.empty()) return types::BlankDigest;
  return types::ReduceDigestArray(hashes, false);
}

// Keeps a plain pointer into the ledger, so the ledger must outlive the state's use of its store.
// Nothing is read here, and firstMember is left as it was.
void VmConsensusState::Init(VmLedger& ledger) {
  storage = &ledger.storage.etcStorage;
  unread = Error{};
  Reset();
}

void VmConsensusState::Reset() {
  committee.clear();
  candidates.clear();
}

Error VmConsensusState::ReadData() {
  if (!storage) return ErrStorageNil;
  unread = Error{};
  Error err = readCommittee();
  // Candidates are read only if the committee was. When they fail, the members already taken are
  // cleared again below, so the state never holds one half.
  if (!err) err = readCandidates();
  if (err) {
    // Nothing of records that do not read is taken, and nothing is
    // written over them until a snapshot takes their place.
    unread = err;
    Reset();
  }
  return err;
}

namespace {

// The stored value of a record of the state, none when not stored; a read
// the store fails is the error naming the record and its table.
Result<std::optional<types::Bytes>> readCStateRecord(const ledger::store::EtcStorage& etc, const char* key) {
  Result<types::Bytes> raw = etc.Read(key);
  if (raw.ok()) return std::optional<types::Bytes>(std::move(*raw));
  // A missing record is told apart from a failed read: the first gives an empty state, as in a new
  // ledger, while the second must block writes so that records that may still exist are not
  // overwritten.
  if (util::storage::IsNotStored(raw.error())) return std::optional<types::Bytes>{};
  return CStateRecordUnread(etc, key, raw.error());
}

}  // namespace

Error CStateRecordUnread(const ledger::store::EtcStorage& etc, const char* key, const Error& why) {
  return LedgerRecordUnread(std::string("record ") + key, etc.Dbpath(), why.text());
}

Error VmConsensusState::readCommittee() {
  Result<std::optional<types::Bytes>> raw = readCStateRecord(*storage, EtcCommittee);
  if (!raw.ok()) return raw.error();
  if (!*raw) return {};
  types::BytesReader r(**raw);
  // The stored record has no member count; members follow one another to its end, so 130 bytes
  // hold two. Should an address occur twice, the later entry wins.
  while (r.Len() > 0) {
    vmRunnerInfo m;
    if (Error e = m.read(r)) return CStateRecordUnread(*storage, EtcCommittee, e);
    committee[m.runner.addr] = m;
  }
  return {};
}

Error VmConsensusState::readCandidates() {
  Result<std::optional<types::Bytes>> raw = readCStateRecord(*storage, EtcCandidates);
  if (!raw.ok()) return raw.error();
  if (!*raw) return {};
  types::BytesReader r(**raw);
  while (r.Len() > 0) {
    vmrCandidateInfo c;
    if (Error e = c.read(r)) return CStateRecordUnread(*storage, EtcCandidates, e);
    // The stored order is not relied on: later code searches these votes by voter and needs them
    // sorted and unique.
    sortVotes(c.votes);
    // Tells AddVoteToCandidate to keep the key read here, even if the candidate has no votes yet.
    c.stored = true;
    candidates[c.runner.addr] = c;
  }
  return {};
}

// While unread is set, the failure is that already known error and is not logged on each attempt.
// The storage pointer is valid in the log call, since writeState reports no error without a store.
Error VmConsensusState::persist() const {
  Error err = writeState();
  if (err && !unread)
    util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                       "VM consensus state not written to %s: %s\n", storage->Dbpath(), err.text());
  return err;
}

Error VmConsensusState::writeState() const {
  // Without a store the state lives in memory only, and that counts as success.
  if (!storage) return {};
  if (unread) return unread;
  // Both records are encoded in full before the batch begins, so a candidate that cannot be
  // encoded leaves the stored pair untouched.
  types::Buffer cm, cd;
  for (const auto& [a, m] : committee)
    if (Error e = m.write(cm)) return e;
  for (const auto& [a, c] : candidates)
    if (Error e = c.write(cd)) return e;
  return WriteBatch(*storage, [&](util::storage::IBatch& b) -> Error {
    if (Error e = b.Put(util::storage::TextKey(EtcCommittee), cm.Data())) return e;
    return b.Put(util::storage::TextKey(EtcCandidates), cd.Data());
  });
}

// The validity test comes first and also protects the unsigned subtraction, which would wrap for a
// round before enterRound. A member that entered at 40 weighs 0 at round 40, 7 at round 47 and 100
// from round 140 on.
int32_t VmConsensusState::GetVoteWeight(const Address& addr, RoundNum round) const {
  auto it = committee.find(addr);
  if (it == committee.end() || !it->second.isValidAt(round)) return 0;
  return static_cast<int32_t>(std::min<uint64_t>(round - it->second.enterRound, MaxVoteWeight));
}

// With members entered at 10, 40 and 200, round 120 gives 100 (110 capped) + 80 + 0 = 180.
int32_t VmConsensusState::GetTotalVoteWeight(RoundNum round) const {
  int32_t sum = 0;
  for (const auto& [a, m] : committee) sum += GetVoteWeight(a, round);
  return sum;
}

int32_t VmConsensusState::getTotalVotes(const std::vector<VmrVoteInfo>& votes, RoundNum round) const {
  std::set<Address> seen;
  int32_t sum = 0;
  // Each voter counts once even if the list repeats it, and a voter outside the committee adds 0.
  for (const VmrVoteInfo& v : votes)
    if (seen.insert(v.Addr).second) sum += GetVoteWeight(v.Addr, round);
  return sum;
}

// A candidate counts at any round, a member only while it is valid.
bool VmConsensusState::IsContractRunnerNode(const Address& addr, RoundNum round) const {
  auto it = committee.find(addr);
  if (it != committee.end() && it->second.isValidAt(round)) return true;
  return candidates.count(addr) != 0;
}

// The round is not looked at: a member past its leaveRound still yields its key, while
// GetVoteWeight gives it 0.
std::optional<VPublicKey> VmConsensusState::GetCommitteeVPublicKey(RoundNum, const Address& addr) const {
  auto it = committee.find(addr);
  if (it == committee.end()) return std::nullopt;
  return it->second.runner.vpkey;
}

std::optional<VPublicKey> VmConsensusState::GetCandidateVPublicKey(RoundNum, const Address& addr) const {
  auto it = candidates.find(addr);
  if (it == candidates.end()) return std::nullopt;
  return it->second.runner.vpkey;
}

Error VmConsensusState::RegisterCandidate(RoundNum round, const Address& addr, const VPublicKey& vpkey) {
  if (unread) return unread;
  auto it = committee.find(addr);
  // Testing the next round too covers a member whose enterRound is just ahead. A member that has
  // left, or is not valid in either round, may register again.
  if (it != committee.end() && (it->second.isValidAt(round) || it->second.isValidAt(round + 1))) return {};
  // An existing candidate keeps its key and votes, because those votes are signed over that key.
  // The state is written in either case, which also saves changes left over from an earlier
  // refused write.
  if (!candidates.count(addr)) candidates[addr] = vmrCandidateInfo{vmRunnerPair{addr, vpkey, round}, {}, false};
  return persist();
}

Error VmConsensusState::AddVoteToCandidate(RoundNum round, const Address& addr, const VPublicKey& vpkey,
                                           RoundNum enterRound, const Address& voter, const VPublicKey& voterKey,
                                           const VSign& voterSign) {
  if (unread) return unread;
  const VmrVoteInfo vote{voter, voterSign};
  // Must stay ahead of the map access below, which creates the candidate when there is none; a bad
  // signature thus leaves no entry behind.
  if (!voteVerifies(vote, voterKey, addr, vpkey)) return ErrInvalidVSign;
  vmrCandidateInfo& c = candidates[addr];
  // The first vote sets the runner, also for a candidate only registered in memory. Later votes,
  // and candidates read from the store, leave it alone.
  if (c.votes.empty() && !c.stored) c.runner = vmRunnerPair{addr, vpkey, enterRound};
  auto pos = std::lower_bound(c.votes.begin(), c.votes.end(), voter,
                              [](const VmrVoteInfo& v, const Address& a) { return v.Addr < a; });
  // A second vote by the same voter keeps the first signature and triggers no new count;
  // AdmitCandidates does the recount as weights grow.
  if (pos != c.votes.end() && pos->Addr == voter) {
    util::clog::Printf(util::clog::CL_VmSync, 7, false, "VTEST:      add A[%.2x] to Candidates : %d / %d\n",
                       types::ByteView(addr), getTotalVotes(c.votes, round), GetTotalVoteWeight(round));
    return persist();
  }
  // Inserting at the position found keeps the list sorted. After admitIfCounted the reference c
  // must not be used, since admission erases the candidate it refers to.
  c.votes.insert(pos, vote);
  (void)admitIfCounted(addr, round);
  return persist();
}

bool VmConsensusState::admitIfCounted(const Address& addr, RoundNum round) {
  auto it = candidates.find(addr);
  if (it == candidates.end()) return false;
  // The three-quarters test is done in whole numbers and 64 bits. With member weights 100, 60 and
  // 40 the total is 200: voters worth 160 admit (640 >= 600), voters worth 140 do not (560 < 600).
  const int32_t votes = getTotalVotes(it->second.votes, round);
  const int32_t total = GetTotalVoteWeight(round);
  // Weight 0 admits only into an empty committee (its first member), and
  // there only the engine's first runner when one is named.
  const bool admit = total > 0 ? 4 * int64_t{votes} >= 3 * int64_t{total}
                               : committee.empty() && (!firstMember || *firstMember == addr);
  if (!admit) {
    util::clog::Printf(util::clog::CL_VmSync, 7, false, "VTEST:      cannot add A[%.2x] to Committee : %d / %d\n",
                       types::ByteView(addr), votes, total);
    return false;
  }
  // The member counts from the round of the state that admits it.
  committee[addr] = vmRunnerInfo{it->second.runner, round, 0};
  // Erased only after its runner was copied into the committee, as the iterator is invalid from
  // here on.
  candidates.erase(it);
  util::clog::Printf(util::clog::CL_VmSync, 7, false, "VTEST:      add A[%.2x] to Committee : %d / %d\n",
                     types::ByteView(addr), votes, GetTotalVoteWeight(round));
  return true;
}

std::vector<Address> VmConsensusState::AdmitCandidates(RoundNum round) {
  if (unread) return {};
  // Addresses are collected first because admitIfCounted erases from the map this loop walks.
  // Candidates without votes are left out, so registering alone never gets one into an empty
  // committee.
  std::vector<Address> pending;
  for (const auto& [a, c] : candidates)
    if (!c.votes.empty()) pending.push_back(a);
  // In an empty committee at most one candidate enters per pass: after the first the committee is
  // no longer empty, yet its total weight is still 0 at this round.
  std::vector<Address> admitted;
  for (const Address& a : pending)
    if (admitIfCounted(a, round)) admitted.push_back(a);
  if (!admitted.empty()) (void)persist();  // a refused write is logged there
  return admitted;
}

// Stops at the first error and returns it. The callback gets the live vote list and must not add
// to or remove from the candidates while the loop runs.
Error VmConsensusState::EnumCandidates(
    const std::function<Error(const Address&, RoundNum, const std::vector<VmrVoteInfo>&)>& cb) const {
  for (const auto& [a, c] : candidates)
    if (Error e = cb(a, c.runner.enterRound, c.votes)) return e;
  return {};
}

// Copies every member, valid at the round or not, so later changes to the state do not show in the
// snapshot. Map order makes both lists ascend by address.
std::shared_ptr<VmCStateSnapshot> VmConsensusState::GetSnapshot(RoundNum round) const {
  auto s = std::make_shared<VmCStateSnapshot>();
  s->round = round;
  for (const auto& [a, m] : committee) s->committee.push_back(m);
  for (const auto& [a, c] : candidates) s->candidates.push_back(c);
  return s;
}

std::vector<VmrVoteInfo> VmConsensusState::mergeVoteInfo(std::vector<VmrVoteInfo> mine, std::vector<VmrVoteInfo> given) {
  sortVotes(mine);
  sortVotes(given);
  std::vector<VmrVoteInfo> out;
  out.reserve(mine.size() + given.size());
  size_t i = 0, j = 0;
  // Walks both lists together and takes the smaller voter; on a tie the given signature wins and
  // mine is skipped. Voters 1, 3 merged with 2, 3 give 1, 2 and the given 3.
  while (i < mine.size() && j < given.size()) {
    if (mine[i].Addr < given[j].Addr) {
      out.push_back(mine[i++]);
    } else if (given[j].Addr < mine[i].Addr) {
      out.push_back(given[j++]);
    } else {
      out.push_back(given[j++]);
      ++i;
    }
  }
  out.insert(out.end(), mine.begin() + static_cast<std::ptrdiff_t>(i), mine.end());
  out.insert(out.end(), given.begin() + static_cast<std::ptrdiff_t>(j), given.end());
  return out;
}

// The snapshot's committee replaces this one, except that own members who entered after its round
// stay, as it could not list them. With a snapshot of round 50, an unlisted member that entered at
// 52 is kept and one that entered at 48 is dropped.
Error VmConsensusState::ApplySnapshot(const VmCStateSnapshot& snapshot) {
  std::map<Address, vmRunnerInfo> next;
  for (const vmRunnerInfo& m : snapshot.committee) next[m.runner.addr] = m;
  for (const auto& [a, m] : committee)
    if (!next.count(a) && m.enterRound > snapshot.round) next[a] = m;
  // Must happen before any vote is checked: the verification below looks up voter keys in the new
  // committee.
  committee = std::move(next);
  // Keeps the votes that a member of the new committee signed.
  auto verified = [&](const vmrCandidateInfo& c) {
    std::vector<VmrVoteInfo> keep;
    for (const VmrVoteInfo& v : c.votes) {
      auto it = committee.find(v.Addr);
      if (it != committee.end() && voteVerifies(v, it->second.runner.vpkey, c.runner.addr, c.runner.vpkey))
        keep.push_back(v);
    }
    return keep;
  };
  for (const vmrCandidateInfo& sc : snapshot.candidates) {
    auto it = candidates.find(sc.runner.addr);
    if (it != candidates.end()) {
      vmrCandidateInfo probe = sc;
      probe.runner = it->second.runner;  // votes are over the key this node holds
      // Both lists are filtered before merging, so a vote that does not verify cannot displace a
      // good one of the same voter.
      it->second.votes = mergeVoteInfo(verified(it->second), verified(probe));
    } else {
      vmrCandidateInfo c = sc;
      c.votes = verified(sc);
      sortVotes(c.votes);
      candidates[sc.runner.addr] = std::move(c);
    }
  }
  // A member with no leaveRound needs no candidacy. One with a leaveRound set may stay a
  // candidate, so that it can be admitted again.
  for (auto it = candidates.begin(); it != candidates.end();) {
    auto m = committee.find(it->first);
    if (m != committee.end() && m->second.leaveRound == 0)
      it = candidates.erase(it);
    else
      ++it;
  }
  // Taken from the runners, the state stands in place of stored records
  // that did not read. A store that refuses the write fails the apply: it
  // is not synced.
  unread = Error{};
  // Works only because unread was cleared just before; writeState would return that error
  // otherwise. If the store refuses, the merged state remains in memory.
  return writeState();
}

std::string VmConsensusState::DebugPrintCommittee() const {
  std::string out;
  for (const auto& [a, m] : committee) out += hex(types::ByteView(a), 2) + " ";
  return out;
}

// The verbs s and v give the plain tables, q the same text quoted; any other verb yields a message
// instead of the state.
std::string VmConsensusState::Format(char verb) const {
  if (verb != 's' && verb != 'v' && verb != 'q')
    return util::strfmt::Sprintf("[VmConsensusState] unsupported verb: %c", verb);
  std::vector<std::vector<std::string>> cm{{"addr\t", "enter\t", "leave\t", "vpkey\t"}};
  for (const auto& [a, m] : committee)
    cm.push_back({hex(types::ByteView(a), 4), std::to_string(m.enterRound), std::to_string(m.leaveRound),
                  hex(types::ByteView(m.runner.vpkey), 4)});
  std::vector<std::vector<std::string>> cd{{"addr\t", "vpkey\t", "votes\t"}};
  for (const auto& [a, c] : candidates) {
    std::string votes;
    for (const VmrVoteInfo& v : c.votes)
      votes += "(" + hex(types::ByteView(v.Addr), 4) + ", " + hex(types::ByteView(v.Signature), 4) + ")";
    cd.push_back({hex(types::ByteView(a), 4), hex(types::ByteView(c.runner.vpkey), 4), votes});
  }
  std::string text = ">>> committee >>>" + table(cm) + "<<< committee <<<" + "\n>>> candidate >>>" + table(cd) +
                     "<<< candidate <<<";
  if (verb == 'q') return util::strfmt::Sprintf("%q", text);
  return text;
}

// Lists only members valid at the round and shows each voter's weight in place of its signature,
// which makes it possible to follow an admission count by hand.
std::string VmConsensusState::DebugGetDumpAtRound(RoundNum round) const {
  std::vector<std::vector<std::string>> cm{{"addr\t", "weight\t"}};
  for (const auto& [a, m] : committee)
    if (m.isValidAt(round)) cm.push_back({hex(types::ByteView(a), 4), std::to_string(GetVoteWeight(a, round))});
  std::vector<std::vector<std::string>> cd{{"addr\t", "votes\t"}};
  for (const auto& [a, c] : candidates) {
    std::string votes;
    for (const VmrVoteInfo& v : c.votes)
      votes += "(" + hex(types::ByteView(v.Addr), 4) + ", " + std::to_string(GetVoteWeight(v.Addr, round)) + ")";
    cd.push_back({hex(types::ByteView(a), 4), votes});
  }
  const std::string r = std::to_string(round);
  return ">>> committee(" + r + ") >>>" + table(cm) + "<<< committee(" + r + ") <<<" + "\n>>> candidate(" + r + ") >>>" +
         table(cd) + "<<< candidate(" + r + ") <<<";
}

// Each callback locks the state for the length of one call, so the ledger neither keeps it alive
// nor touches it once it is gone.
void BindConsensusStateToLedger(const std::shared_ptr<VmConsensusState>& state, VmLedger& ledger) {
  std::weak_ptr<VmConsensusState> weak = state;
  ledger.SetRoundStateCommittee(
      [weak](const Address& a, RoundNum round, VPKeyAnswer answer) -> Error {
        auto s = weak.lock();
        std::optional<VPublicKey> key = s ? s->GetCommitteeVPublicKey(round, a) : std::nullopt;
        // The pointer refers to the local copy of the key and is valid only until answer returns.
        return answer(key ? &*key : nullptr);
      },
      [weak](const Address& a, RoundNum round) {
        auto s = weak.lock();
        return s ? s->GetVoteWeight(a, round) : 0;
      },
      [weak](RoundNum round) {
        auto s = weak.lock();
        return s ? s->GetTotalVoteWeight(round) : 0;
      });
}

}  // namespace qc::vmengine::evmengine::vmledger

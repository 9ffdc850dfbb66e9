// Members, proofs, decoys, the environment proof and the message history of
// a channel.
#include "network/peerxnet/fast_channel/channel.h"

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/krypto/krypto.h"
#include "types/core/round.h"
#include "types/core/switches.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::fast_channel {

using util::strfmt::Sprintf;

TicketChannel::TicketChannel(ICNode* node, const nodeid::TicketID& tid, ChannelKind kind, ChMemberID dna)
    : c(node), TicketID(tid), Kind(kind), Dna(dna), color(dna) {}

// Builds the channel in the order its parts need: keys first when the switch is on, then both
// memories, then the expiry. With the switch off no key pair is set.
TicketChannelPtr NewTicketChannel(ICNode* node, const nodeid::TicketID& tid, ChannelKind kind, int64_t expireInterval,
                                  ChMemberID dna) {
  auto ch = std::make_shared<TicketChannel>(node, tid, kind, dna);
  if (types::TF_ENCRYPT_JOINCHANNEL_MSG) {
    // Derived from the ticket id: every member (and anyone who knows the id)
    // has the same pair; peers rely on it.
    krypto::P256KeyPair kp =
        krypto::GenerateKeyPair(std::string_view(reinterpret_cast<const char*>(tid.data()), tid.size()));
    ch->DecSk = std::move(kp.sk);
    ch->EncPK = std::move(kp.pk);
  }
  ch->msgHistory.Init(types::GetCurrentTime(), CHANNEL_PROPAGATE_MEMORIZE_TIME, CHANNEL_PROPAGATE_STEP_TIME);
  // Unlike the message history, which starts on local time, this memory starts on network time
  // when there is a node, so the time given to takeFrame must come from that same clock.
  ch->frameMemory.Init(node ? node->GetNetworkTime() : types::GetCurrentTime(), CHANNEL_FRAME_MEMORIZE_TIME,
                       CHANNEL_FRAME_MEMORY_STEP);
  ch->setExpireTime(expireInterval);
  return ch;
}

std::string TicketChannel::String() const { return Sprintf("T[%.4x] dna:%.4x", TicketID, Dna); }

// Runs fn under the exclusive member lock. The lock is not recursive, so fn may use the mi_
// methods but must not call a method that takes mtxMI itself.
void TicketChannel::LockVerifiedMembers(const std::function<void(MemberInfoTrie&)>& fn) {
  std::unique_lock g(mtxMI);
  fn(verifiedMembers);
}

// The flag only picks the exclusive or the shared lock; the walk is the same. It ends at the first
// visit that returns true, and the lock is held throughout, so a visitor must not call back into
// methods that lock mtxMI.
void TicketChannel::enumVerifiedMembers(bool modify, const std::function<bool(const MemberInfo&, bool)>& visit) {
  auto walk = [&] {
    auto it = verifiedMembers.Begin();
    while (it.Next())
      if (visit(it.GetData(), it.GetKey() == Dna)) return;
  };
  if (modify) {
    std::unique_lock g(mtxMI);
    walk();
  } else {
    std::shared_lock g(mtxMI);
    walk();
  }
}

// A dna of 0 asks for all members; any other value gives one entry or none. The entries are
// copies, so they stay valid after the lock is gone.
std::vector<MemberInfo> TicketChannel::GetVerifiedMembers(ChMemberID dna) {
  std::shared_lock g(mtxMI);
  std::vector<MemberInfo> out;
  if (dna != 0) {
    if (const MemberInfo* m = verifiedMembers.Lookup(dna)) out.push_back(*m);
    return out;
  }
  out.reserve(static_cast<size_t>(verifiedMembers.GetCount()));
  auto it = verifiedMembers.Begin();
  while (it.Next()) out.push_back(it.GetData());
  return out;
}

uint64_t TicketChannel::GetVerifiedMemberCount() {
  std::shared_lock g(mtxMI);
  return verifiedMembers.GetCount();
}

int64_t TicketChannel::GetDistinctMemberCount() {
  std::shared_lock g(mtxMI);
  // Cast before subtracting to keep the arithmetic signed: 5 verified members with 2 decoys among
  // them give 3.
  return static_cast<int64_t>(verifiedMembers.GetCount()) - decoyCount;
}

bool TicketChannel::HasAllMemberInfos(const MemberInfos& infos) {
  std::shared_lock g(mtxMI);
  return isTrieHasAllMemberInfos(verifiedMembers, infos);
}

bool TicketChannel::IsOwnerVerified() {
  std::shared_lock g(mtxMI);
  const MemberInfo* m = verifiedMembers.Lookup(Dna);
  // An own entry with an empty proof does not count as verified.
  return m && !m->MemberProof.empty();
}

std::pair<uint32_t, uint32_t> TicketChannel::MemberCounters() {
  std::shared_lock g(mtxMI);
  return {verifiedMembers.addCount, verifiedMembers.removeCount};
}

// Condenses the member list to 64 bits for cheap comparison. The members are written in trie order
// under the lock and hashed after it is released; the first 8 digest bytes are then packed with
// the first one highest, so 01 02 03 ... becomes 0x010203...
uint64_t TicketChannel::MemberDigest() {
  types::Buffer w;
  {
    std::shared_lock g(mtxMI);
    auto it = verifiedMembers.Begin();
    while (it.Next()) (void)it.GetData().Write(w);
  }
  const types::Digest d = types::GetDigest(w.View());
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(v); ++i) v = (v << 8) | d[i];
  return v;
}

bool TicketChannel::HasMembersBeyond(const MemberInfos& list) {
  std::shared_lock g(mtxMI);
  return !SubtractMembers(verifiedMembers, list).empty();
}

// Merges already checked members and tells whether anything changed. An entry with equal info is
// skipped; a known DNA with different info is stored again and counts as a change. The peer list
// and the decoy count are rebuilt once at the end, not per member.
bool TicketChannel::AddVerifiedMembers(const MemberInfos& infos) {
  const types::LocalTime now = types::GetCurrentTime();
  std::unique_lock g(mtxMI);
  bool changed = false;
  for (const MemberInfo& m : infos.List) {
    const MemberInfo* have = verifiedMembers.Lookup(m.Dna);
    if (have && have->EqualInfo(m)) continue;
    verifiedMembers.Add(m.Dna, m);
    // Hearing is tracked for other members only; this node does not listen for itself.
    if (m.Dna != Dna) hearing.Learnt(m.Dna, now);
    changed = true;
  }
  if (changed) {
    mi_refreshChannelPeerList();
    mi_refreshDecoyCount();
  }
  return changed;
}

void TicketChannel::ResetVerifiedMembers() {
  std::unique_lock g(mtxMI);
  std::optional<MemberInfo> own;
  // Copied by value, because the pointer leads into the trie that Clear empties next.
  if (const MemberInfo* m = verifiedMembers.Lookup(Dna)) own = *m;
  verifiedMembers.Clear();
  if (own) verifiedMembers.Add(Dna, *own);
  hearing.Clear();
  // Left without a peer, this node was most likely the one cut off: the
  // members it evicted come back with the lists it gets again.
  departures.LiftEvictionFilters();
}

// Takes no lock, so the caller must hold mtxMI. No value means the member is unknown, while an
// empty proof means it is known without one.
std::optional<Bytes> TicketChannel::mi_findMemberProof(ChMemberID dna) {
  const MemberInfo* m = verifiedMembers.Lookup(dna);
  if (!m) return std::nullopt;
  return m->MemberProof;
}

std::optional<Bytes> TicketChannel::mi_getOwnerMemberProof() { return mi_findMemberProof(Dna); }

std::shared_ptr<network::ExtChannelState> TicketChannel::GetExtChannelState() {
  auto st = std::make_shared<network::ExtChannelState>();
  std::shared_lock g(mtxMI);
  st->Kind = Kind;
  st->DNA = Dna;
  if (const MemberInfo* m = verifiedMembers.Lookup(Dna)) st->MemberProof = m->MemberProof;
  {
    // mtxECH is taken while mtxMI is held. refreshTicketChannelMembers nests them in the same
    // order; taking them the other way round elsewhere could deadlock.
    std::lock_guard e(mtxECH);
    if (envProof) st->EnvProof = *envProof;
  }
  st->MemberCount = static_cast<int32_t>(verifiedMembers.GetCount());
  st->MyDecoyCount = decoyCount;
  st->MemberAddCount = verifiedMembers.addCount;
  st->MemberRemoveCount = verifiedMembers.removeCount;
  // The state holds the channel weakly, so keeping the state does not keep the channel alive. Once
  // the channel is gone the walk visits nobody and reports no error. While it lives, the walk sees
  // the members of that moment, which may differ from the counts stored above.
  std::weak_ptr<TicketChannel> weak = weak_from_this();
  st->EnumMembers = [weak](const network::FnChannelMemberVisitor& visit) -> Error {
    TicketChannelPtr ch = weak.lock();
    if (!ch) return {};
    ch->enumVerifiedMembers(false, [&](const MemberInfo& m, bool own) { return visit(m.Dna, m, own); });
    return {};
  };
  return st;
}

// Adds to the proofs already known rather than replacing them, and keeps digests instead of the
// proofs. Members verified earlier may match a new proof, hence the recount.
void TicketChannel::SetDecoyProofs(const std::vector<Bytes>& proofs) {
  std::unique_lock g(mtxMI);
  if (!decoyProofs) decoyProofs.emplace();
  for (const Bytes& p : proofs) decoyProofs->insert(types::GetDigest(p));
  mi_refreshDecoyCount();
}

void TicketChannel::ClearDecoyProofs() {
  std::unique_lock g(mtxMI);
  // The set is emptied only when no verified member matches it, as the decoy count is computed
  // from it.
  if (decoyCount == 0) decoyProofs.emplace();
}

bool TicketChannel::mi_isMyDecoy(const Bytes& proof) const {
  return decoyProofs && decoyProofs->count(types::GetDigest(proof)) > 0;
}

// Counts afresh from zero under the caller's mtxMI. The own entry is left out even if its proof is
// among the decoy proofs.
void TicketChannel::mi_refreshDecoyCount() {
  decoyCount = 0;
  if (!decoyProofs || decoyProofs->empty()) return;
  auto it = verifiedMembers.Begin();
  while (it.Next())
    if (it.GetKey() != Dna && mi_isMyDecoy(it.GetData().MemberProof)) ++decoyCount;
}

uint8_t TicketChannel::DecoyCount() {
  std::shared_lock g(mtxMI);
  return decoyCount;
}

Bytes TicketChannel::GetEnvProof() {
  std::lock_guard g(mtxECH);
  return envProof ? *envProof : Bytes{};
}

// An unset proof compares as empty, so setting an empty one on a fresh channel changes nothing and
// returns false.
bool TicketChannel::setEnvProof(const Bytes& proof) {
  {
    std::lock_guard g(mtxECH);
    const Bytes& cur = envProof ? *envProof : Bytes{};
    if (cur == proof) return false;
    envProof = proof;
    // The cached verdicts were reached under the previous environment proof and must not answer
    // for the new one.
    proofedCache.clear();
  }
  // Called after mtxECH is released: it locks that mutex itself, and the handlers receive the
  // channel and may call its locking methods.
  callUnmatchingMessageHandlers();
  return true;
}

void TicketChannel::AddUnmatchingMessageHandler(const Bytes& env, const MemberInfos& infos, FnOnEnvProofSet cb) {
  std::lock_guard g(mtxECH);
  // Bounded: a peer can send lists under any number of proofs.
  if (unmatchMsgs.size() >= MAX_UNMATCHING_MESSAGES) unmatchMsgs.erase(unmatchMsgs.begin());
  // When the list is full, the oldest entry has made room and its callback is dropped without
  // being called.
  unmatchMsgs.push_back({env, infos, std::move(cb)});
}

void TicketChannel::callUnmatchingMessageHandlers() {
  std::vector<unmatchingMessage> waiting;
  {
    std::lock_guard g(mtxECH);
    // Taking the whole list out means each entry is called at most once, and a handler that queues
    // itself again waits for the next proof instead of prolonging this walk.
    waiting.swap(unmatchMsgs);
  }
  for (unmatchingMessage& m : waiting)
    if (m.onEnvProofSet) m.onEnvProofSet(*this, m.envProof, m.info);
}

size_t TicketChannel::UnmatchingMessageCount() {
  std::lock_guard g(mtxECH);
  return unmatchMsgs.size();
}

// Gives the verdict and whether there was one; {false, false} means not yet checked, {false, true}
// means checked and refused.
std::pair<bool, bool> TicketChannel::checkProofedCache(ChMemberID dna, const Bytes& proof) {
  std::lock_guard g(mtxECH);
  auto it = proofedCache.find({dna, proof});
  if (it == proofedCache.end()) return {false, false};
  return {it->second, true};
}

void TicketChannel::SetProofedCache(ChMemberID dna, const Bytes& proof, bool verdict) {
  std::lock_guard g(mtxECH);
  // Bounded: every distinct proof a peer makes up would stay otherwise.
  if (proofedCache.size() >= MAX_PROOFED_CACHE && !proofedCache.count({dna, proof})) proofedCache.clear();
  proofedCache[{dna, proof}] = verdict;
}

bool TicketChannel::isDupMsg(const MsgHash& h) {
  std::lock_guard g(mtxECH);
  return msgHistory.CheckExistence(h, util::dupchk::UpdateData, 0);
}

void TicketChannel::advanceMsgHistoryTime(types::LocalTime now) {
  std::lock_guard g(mtxECH);
  msgHistory.AdvanceTime(now);
}

// The key is the hash followed by the time stamp, low byte first: 0x1234 puts 0x34 at 16 and 0x12
// at 17. The same hash under another time stamp is therefore another frame.
FrameKey frameKeyOf(const channelMsgFrame& f) {
  FrameKey k{};
  std::copy(f.hash.begin(), f.hash.end(), k.begin());
  k[16] = static_cast<uint8_t>(f.timeStamp & 0xFF);
  k[17] = static_cast<uint8_t>(f.timeStamp >> 8);
  return k;
}

FrameVerdict TicketChannel::takeFrame(const channelMsgFrame& f, types::LocalTime now) {
  using util::dupchk::UpdateData;
  using util::dupchk::UpdateNone;
  const FrameKey key = frameKeyOf(f);
  uint64_t refused = 0;
  size_t held = 0;
  {
    std::lock_guard g(mtxECH);
    // The hash is recorded either way, as every sighting renews it. Most
    // copies come within its memory and cost one look-up here.
    if (msgHistory.CheckExistence(f.hash, UpdateData, 0)) return FrameVerdict::Seen;
    // Moved on here, not only by the periodic job: an entry then lives its
    // whole memorize time less one step however late the job runs.
    frameMemory.AdvanceTime(now);
    // Only looks; the key is registered below, once there is known to be room for it.
    if (frameMemory.CheckExistence(key, UpdateNone, 0)) return FrameVerdict::Seen;
    held = frameMemory.EntryCount();
    if (held < MAX_CHANNEL_FRAME_MEMORY) {
      frameMemory.Register(key, UpdateData, 0);
      return FrameVerdict::New;
    }
    // The count is copied out so that the report can be printed without holding mtxECH. The first
    // refusal is reported, then every 1024th.
    refused = ++refusedFrames;
  }
  if (refused == 1 || refused % 1024 == 0) {
    netsub::prober::utils::PrintError("CHL: T[%.4x] dna:%.4x : frame memory full (%d frames) : %d frames refused",
                                      TicketID, Dna, held, refused);
  }
  return FrameVerdict::Refused;
}

void TicketChannel::countRefusals(std::atomic<uint64_t>& count, uint64_t n, const char* what) {
  if (n == 0) return;
  const uint64_t before = count.fetch_add(n);
  const uint64_t after = before + n;
  // Compares blocks of 1024 because n can jump past a multiple: going from 1000 to 1100 moves from
  // block 0 to block 1 and is reported, though neither number divides by 1024.
  if (before == 0 || before / 1024 != after / 1024)
    netsub::prober::utils::PrintError("CHL: T[%.4x] dna:%.4x : %s : %d refused", TicketID, Dna, what, after);
}

uint64_t TicketChannel::RefusedFrameCount() {
  std::lock_guard g(mtxECH);
  return refusedFrames;
}

std::string printChannelMember(const MemberInfo& m, ChMemberID ownDna, const ChannelPeers& chPeers,
                               const ChannelPeers& extPeers) {
  const std::string s = m.String();
  // Later marks replace earlier ones: plus signs for the own entry or dashes for others, then
  // square brackets for a channel peer (closed by a dash while its node id is unset), then braces
  // for an external peer.
  std::string out = m.Dna == ownDna ? " +" + s + "+" : " -" + s + "-";
  if (ChannelPeerPtr p = chPeers.Find(m.Dna)) out = p->ep.NodeID ? " [" + s + "]" : " [" + s + "-";
  if (extPeers.Find(m.Dna)) out = " {" + s + "}";
  return out;
}

std::string TicketChannel::DebugPrintVerifiedMembers(int columns) {
  std::shared_lock g(mtxMI);
  std::string out = Sprintf("len:%d[a%d]", verifiedMembers.GetCount(), chPeers.Len());
  size_t n = 0;
  auto it = verifiedMembers.Begin();
  while (it.Next()) {
    // With 3 columns the breaks come before members 0, 3 and 6; zero or a negative value keeps
    // everything on one line.
    if (columns > 0 && n % static_cast<size_t>(columns) == 0) out += "\n";
    out += printChannelMember(it.GetData(), Dna, chPeers, extChPeers);
    ++n;
  }
  return out;
}

void TicketChannel::CloseSession() {
  LockEnumChannelPeer([this](const ChannelPeerPtr& p, bool) {
    // Peers without a connection are passed over and get no closed record.
    if (p->udp) {
      mi_disconnect(p->udp);
      mi_addClosedConn(p->dna);
    }
    return false;
  });
}

// ---- member updates ----

void TicketChannel::takeClosedMembers(const MemberInfos& in, MemberInfos& rest, std::vector<ChMemberID>& closed) {
  rest.List.reserve(in.Len());
  if (in.List.empty()) return;
  // A record blocks for CHANNEL_CLOSED_CONN_BLOCK_TIME only: one left over
  // (records go only when a later one is added) would keep a member whose
  // connection was closed long ago out for good, and report it removed.
  const types::LocalTime now = types::GetCurrentTime();
  std::shared_lock g(mtxMI);
  for (const MemberInfo& m : in.List) {
    bool blocked = false;
    // A member that is still verified is not held back. For others both the DNA and the proof must
    // match a recent record, so a member returning with a new proof gets through.
    if (!verifiedMembers.Lookup(m.Dna)) {
      for (const closedConnInfo& r : closedConns)
        if (r.dna == m.Dna && r.memberProof == m.MemberProof && now - r.closeTime < CHANNEL_CLOSED_CONN_BLOCK_TIME) {
          blocked = true;
          break;
        }
    }
    if (blocked) {
      closed.push_back(m.Dna);
    } else {
      rest.List.push_back(m);
    }
  }
}

// Calls result with the cached verdict if there is one, else asks the receiver and caches its
// answer. Without a receiver the proof counts as failed. The result may arrive before this
// function returns, so callers must be ready for it at once.
void checkMemberProof(ICNode* node, const TicketChannelPtr& ch, ChMemberID dna, const Bytes& proof,
                      ThreadRunMode mode, std::function<void(bool)> result) {
  auto [verdict, found] = ch->checkProofedCache(dna, proof);
  if (found) {
    result(verdict);
    return;
  }
  IChannelReceiver* recv = node ? node->ChannelReceiver() : nullptr;
  if (!recv) {
    ch->SetProofedCache(dna, proof, false);
    result(false);
    return;
  }
  std::weak_ptr<TicketChannel> weak = ch;
  recv->OnVerifyChannelMember(pxenv::IsInCallThread(mode), ch->Kind, ch->TicketID, dna, proof,
                              [weak, dna, proof, result = std::move(result)](bool ok) {
                                // The channel may be gone when the answer comes. Only the caching
                                // is skipped then; result is still called, as the pending count in
                                // refreshTicketChannelMembers depends on it.
                                if (TicketChannelPtr c = weak.lock()) c->SetProofedCache(dna, proof, ok);
                                result(ok);
                              },
                              ch->GetEnvProof());
}

void refreshTicketChannelMembers(ICNode* node, const TicketChannelPtr& ch, const MemberInfos& received,
                                 const std::optional<Bytes>& newEnvProof, ThreadRunMode mode, FnRefreshDone done) {
  // Done before any check, since it clears the cached verdicts that the checks would otherwise
  // reuse.
  const bool envChanged = newEnvProof ? ch->setEnvProof(*newEnvProof) : false;
  struct State {
    std::mutex mu;
    MemberInfos failed, passed;
    // Starts at 1 for the function itself, so answers that arrive at once cannot complete the
    // round before all checks are started. With two checks it rises to 3 and the third finish
    // calls done.
    std::atomic<int64_t> pending{1};
    bool envChanged = false;
    ThreadRunMode mode = pxenv::RUNMODE_TASK;
    FnRefreshDone done;
    void finish() {
      if (pending.fetch_sub(1) != 1) return;
      // The last answer: the lists are complete.
      MemberInfos f, p;
      {
        std::lock_guard g(mu);
        f = std::move(failed);
        p = std::move(passed);
      }
      if (done) done(envChanged, f, p, mode);
    }
  };
  auto st = std::make_shared<State>();
  st->envChanged = envChanged;
  st->mode = mode;
  st->done = std::move(done);
  auto check = [&](const MemberInfo& m, bool intoPassed) {
    st->pending.fetch_add(1);
    checkMemberProof(node, ch, m.Dna, m.MemberProof, mode, [st, m, intoPassed](bool ok) {
      {
        std::lock_guard g(st->mu);
        if (ok && intoPassed) st->passed.AppendIfMissing(m.Dna, m.MemberProof);
        if (!ok && !intoPassed) st->failed.AppendIfMissing(m.Dna, m.MemberProof);
      }
      st->finish();
    });
  };
  // Verified members are checked again only under a changed environment proof, and only their
  // failures are collected. For received members it is the reverse: those that pass are collected
  // and the others are dropped.
  if (envChanged) {
    // Checks may answer right here under mtxMI. The count held back for the final finish keeps
    // done, which locks mtxMI again in UpdateTicketChannel, from running inside this block.
    ch->LockVerifiedMembers([&](MemberInfoTrie& t) {
      auto it = t.Begin();
      while (it.Next()) check(it.GetData(), false);
    });
  }
  for (const MemberInfo& m : received.List) check(m, true);
  st->finish();
}

void UpdateTicketChannel(ICNode* node, const TicketChannelPtr& ch, const MemberInfos& received,
                         const std::optional<Bytes>& newEnvProof, ThreadRunMode mode, FnUpdateDone done) {
  std::vector<ChMemberID> closed;
  closed.reserve(received.Len());
  MemberInfos rest;
  ch->takeClosedMembers(received, rest, closed);
  // The completion holds the channel: it reports once every check has
  // answered, even when the channel left the node's map meanwhile.
  refreshTicketChannelMembers(
      node, ch, rest, newEnvProof, mode,
      [c = ch, closed = std::move(closed), done = std::move(done)](bool envChanged, const MemberInfos& failed,
                                                                    const MemberInfos& passed, ThreadRunMode m) {
        MemberInfos surplus;
        c->LockVerifiedMembers([&](MemberInfoTrie& t) {
          bool peerGone = false;
          // The removal stands first in the condition: with peerGone in front, the first true
          // would skip the remaining removals.
          for (const MemberInfo& f : failed.List) peerGone = c->mi_removeMember(f.Dna) || peerGone;
          // Taken before the new members are merged: verified 1, 2, 3 and passed 2, 4 leave 1 and
          // 3, the members the received list did not confirm.
          surplus.List = SubtractMembers(t, passed);
          // AddVerifiedMembers refreshes the peer list only on a change, so a list of members
          // already known gets its refresh here.
          if (peerGone || !passed.List.empty()) c->mi_refreshChannelPeerList();
        });
        // Outside the block above, because it takes mtxMI itself.
        const bool added = c->AddVerifiedMembers(passed);
        if (done) done(surplus, closed, envChanged, !failed.List.empty() || added, m);
      });
}

}  // namespace qc::network::peerxnet::fast_channel

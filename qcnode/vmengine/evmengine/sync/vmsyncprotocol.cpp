/*
 * Runs the three round-state syncs of the engine on both the asking and the answering side: a
 * survey for the newest round state, a fetch of the consensus-state snapshot, and a fetch of the
 * linked round states up to a goal. A request step builds a message from the ledger and the goal,
 * sends it, checks the answer against the request and against signatures or hashes, and then
 * reports to the shared sync context, which holds the goal and the running element. The survey
 * sets the goal that the other two steps read. initSyncProtocol must run before peers can be
 * answered, because it registers the handlers. Callbacks handed to the network layer test a weak
 * life token before they touch the object, since they can fire after it is destroyed.
 */
#include "vmengine/evmengine/sync/vmsyncprotocol.h"

#include <algorithm>

#include "network/message.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::sync {

namespace clog = util::clog;
namespace vp = vmprotocol;
using util::strfmt::Sprintf;

namespace {

// Used when an answer decodes but does not fit its request: wrong hash, wrong ends, broken links
// or refused votes.
const Error vsyncInvalidAnswer = Error::Text("invalid answer");

// A blank digest in a request means "no hash known". onRSChainReply then compares heights alone
// for that end of the chain.
bool vsyncGiven(const types::Digest& d) { return d != types::BlankDigest; }

// The seconds since `start` (local time in ns).
double vsyncSeconds(int64_t start, int64_t now) { return static_cast<double>(now - start) / 1e9; }

// Error tests true on failure, so callers write `if (Error e = vsyncDecode(...))` for the failing
// case and `!vsyncDecode(...)` for a message that decoded.
template <class T>
Error vsyncDecode(types::ByteView data, T& msg) {
  types::BytesReader r(data);
  return msg.Unmarshal(r);
}

// The survey's view of the engine's message layer. The layer hands answers
// over with no peer, so the survey would keep only the last of them; here an
// answer without a peer is named by its bytes (one name per distinct answer
// of the current survey), so that every distinct answer is ranked.
class vsyncSurveyNet final : public network::protocol::INetFacadeSV {
 public:
  // names_ is filled from the start, so named() has a map to capture before the first query goes
  // out.
  explicit vsyncSurveyNet(vp::INetAdaptor* inner) : inner_(inner), names_(std::make_shared<nameMap>()) {}
  types::LocalTime GetLocalTime() override { return inner_->GetLocalTime(); }
  Error SendAnswer(const network::ReplyKey& key, const network::IMarshal* msg) override {
    return inner_->SendAnswer(key, msg);
  }
  Error SendQuery(network::MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                  network::FnOnExpire onExpire) override {
    // A new map replaces the old one instead of clearing it. A late answer of the previous survey
    // still writes to the map its own callback captured, so names of two surveys do not mix.
    names_ = std::make_shared<nameMap>();
    return inner_->SendQuery(id, msg, named(std::move(onReturn)), std::move(onExpire));
  }
  Error SendQueryToWorld(network::MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                         network::FnOnExpire onExpire) override {
    names_ = std::make_shared<nameMap>();
    return inner_->SendQueryToWorld(id, msg, named(std::move(onReturn)), std::move(onExpire));
  }
  void SetPeerSurveyHandler(network::MsgType id, types::TimeDuration expire, network::SuspendType suspendable,
                            network::FnOnQuery handler) override {
    inner_->SetPeerSurveyHandler(id, expire, suspendable, std::move(handler));
  }
  Error SkipReply(const network::ReplyKey& key, Error err) override { return inner_->SkipReply(key, std::move(err)); }

 private:
  using nameMap = std::map<types::Digest, network::PeerRef>;
  // Wraps the answer callback. The lambda holds the shared map itself rather than reaching it
  // through this object, so it stays usable after names_ has been replaced or this wrapper is
  // gone.
  network::FnOnReturn named(network::FnOnReturn onReturn) {
    return [names = names_, onReturn = std::move(onReturn)](const network::ReplyKey& key, const network::PeerRef& peer,
                                                            types::ByteView payload, network::WaitEvent wev) -> Error {
      // Without a callback the answer is dropped and reported as success, since an empty Error
      // means no error.
      if (!onReturn) return {};
      if (peer) return onReturn(key, peer, payload, wev);
      // The [] operator inserts an empty PeerRef for a new digest, which the next line fills.
      // Payloads A, B, A thus yield two names, and the second A arrives under the same PeerRef as
      // the first.
      network::PeerRef& p = (*names)[types::GetDigest(payload)];
      if (!p) p = std::make_shared<network::nodeIdRec>();
      return onReturn(key, p, payload, wev);
    };
  }
  // Plain pointer without ownership: the adaptor must outlive this wrapper, which the survey holds
  // through a shared_ptr.
  vp::INetAdaptor* inner_;
  std::shared_ptr<nameMap> names_;
};

}  // namespace

// ---------------------------------------------------------------- records

Error latestVmRSSyncArg::Marshal(types::Writer& w) const {
  // The order of the writes is the wire format. Unmarshal must read the same fields in the same
  // order, so a change to one needs the same change to the other; this holds for the record pairs
  // below as well.
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, round, haveRound);
}
Error latestVmRSSyncArg::Unmarshal(types::ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, round, haveRound);
}

Error latestVmRSSyncData::Marshal(types::Writer& w) const {
  // Here the round state goes first and the tag last, the reverse of the other records. Moving the
  // tag to the front would make the bytes unreadable for peers that use this order.
  if (Error e = syncRS.Write(w)) return e;
  if (Error e = types::BinaryWrites(w, syncRSIsPolka)) return e;
  return tag.Writev(w);
}
Error latestVmRSSyncData::Unmarshal(types::ByteReader& r) {
  if (Error e = syncRS.Read(r)) return e;
  if (Error e = types::BinaryReads(r, syncRSIsPolka)) return e;
  return tag.Read(r);
}

Error msgReqVmConsensusStateSync::Marshal(types::Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, round, cstateHash);
}
Error msgReqVmConsensusStateSync::Unmarshal(types::ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, round, cstateHash);
}

Error msgReplyVmConsensusStateSync::Marshal(types::Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return info.Write(w);
}
Error msgReplyVmConsensusStateSync::Unmarshal(types::ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  return info.Read(r);
}

Error msgRequestRSChainSync::Marshal(types::Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  return types::BinaryWrites(w, senderVKey, from, fromHash, to, toHash);
}
Error msgRequestRSChainSync::Unmarshal(types::ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  return types::BinaryReads(r, senderVKey, from, fromHash, to, toHash);
}

Error msgReplyRSChainSync::Marshal(types::Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  // Writes the element count followed by the states; Unmarshal reads that count back with
  // ReadCount7.
  return types::BinaryWriteSlice(w, roundStates, [](types::Writer& ww, const vmledger::VmRoundState& rs) {
    return rs.Write(ww);
  });
}
Error msgReplyRSChainSync::Unmarshal(types::ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  // The count comes from the peer, so it is checked against the bytes that are really there before
  // memory is reserved for it.
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  // Clearing first makes resize build fresh elements, so nothing from an earlier use of this
  // message survives in them.
  roundStates.clear();
  // A negative length is turned into 0 before the cast; otherwise it would become a huge unsigned
  // number and let any count through.
  const uint64_t left = r.Len() > 0 ? static_cast<uint64_t>(r.Len()) : 0;
  // Dividing the remaining bytes avoids the overflow that multiplying the count could cause. If
  // the minimum size were 100 and 1050 bytes were left, a count of 10 would pass and 11 would be
  // refused.
  if (count > left / rsChainReplyMinStateSize)
    return types::ErrListReadOverflow(count, rsChainReplyMinStateSize, r.Len());
  roundStates.resize(static_cast<size_t>(count));
  for (vmledger::VmRoundState& rs : roundStates)
    if (Error e = rs.Read(r)) return e;
  return {};
}

// ---------------------------------------------------------------- set-up

VmSyncProtocol::VmSyncProtocol(VmEngineSyncContext& sync, engine::Context& ct) : sync_(sync), ct_(ct) {}

// Falls back to 0 when the context has no tag pointer. Messages carry the value cut to 16 bits.
int VmSyncProtocol::tag() const { return ct_.Tag ? *ct_.Tag : 0; }

// Both request handlers ask this first, because they later dereference ct_.Node() to read the
// host's public key.
bool VmSyncProtocol::hasHost() { return ct_.Node() && ct_.Node()->GetHost().has_value(); }

// Registers the survey, then the two own query handlers, then whatever was queued earlier through
// AddSyncQueryRecord.
void VmSyncProtocol::initSyncProtocol() {
  // life_ serves as a life token: the callbacks keep a weak_ptr to it, and a failed lock tells
  // them that `this` may no longer be used. Any new callback that can outlive the call needs the
  // same test before it touches a member.
  std::weak_ptr<int> w = life_;
  // Turns a member function into a query handler that tests the life token first and returns an
  // error once the object is gone.
  auto guard = [this, w](Error (VmSyncProtocol::*fn)(const network::ReplyKey&, const network::PeerRef&,
                                                     types::ByteView)) -> network::FnOnQuery {
    return [this, w, fn](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView payload) {
      if (!w.lock()) return Error::Text("sync protocol gone");
      return (this->*fn)(key, peer, payload);
    };
  };

  // 630: the survey registers its own query handler through the adaptor.
  auto net = std::make_shared<vsyncSurveyNet>(ct_.Net().AsNetAdaptor());
  latestVmRSSyncContext_.InitSurveySync(
      net, VMSG_SYNC_LATEST_RS, false, false,
      [this, w](const types::Digest& a, const types::Digest& b, types::ByteView da, types::ByteView db) {
        // When the object is gone the two answers count as equal, because ranking them would need
        // the verdict cache and the ledger.
        return w.lock() ? compareLatestVmRSSyncData(a, b, da, db) : 0;
      },
      [this, w](types::ByteView arg) -> std::tuple<types::Digest, std::optional<types::Bytes>, Error> {
        if (!w.lock()) return {types::BlankDigest, std::nullopt, Error::Text("sync protocol gone")};
        return getLatestVmRSSyncData(arg);
      });
  latestVmRSSyncContext_.SetTag(tag());

  const VmSyncQueryRecord own[] = {
      {VMSG_REQUEST_CONSENSUS_STATE_SYNC, types::TimeDuration(consensusStateSyncExpire), 0, false, false,
       guard(&VmSyncProtocol::onReceiveRequestVmConsensusStateSync)},
      {VMSG_REQUEST_RS_CHAIN_SYNC, types::TimeDuration(rsChainSyncExpire), 0, false,
       true, guard(&VmSyncProtocol::onReceiveRequestRSChainSync)},
  };
  // Must be set before the loops below. While it is false, AddSyncQueryRecord would put the
  // records back in the queue instead of registering them.
  initialised_ = true;
  for (const VmSyncQueryRecord& r : own) AddSyncQueryRecord(r);
  // The records added before (the accounts sync and any later message).
  std::vector<VmSyncQueryRecord> extra;
  // The queue is moved to a local list first, which leaves extraRecords_ empty and lets the loop
  // run over a container that AddSyncQueryRecord does not touch.
  extra.swap(extraRecords_);
  for (VmSyncQueryRecord& r : extra) AddSyncQueryRecord(std::move(r));
}

// Callable before and after initSyncProtocol: an early record waits in extraRecords_, a later one
// goes straight to the network facade.
void VmSyncProtocol::AddSyncQueryRecord(VmSyncQueryRecord rec) {
  if (!initialised_) {
    extraRecords_.push_back(std::move(rec));
    return;
  }
  ct_.Net().setQueryHandler(rec.id, rec.expire, rec.suspendable, rec.sharedAnswers, rec.callSelf,
                            std::move(rec.handler));
}

// Overwrites three steps and leaves the other fields of `base` as the caller set them. The lambdas
// hold a plain `this` with no life token, so they may be run only while this object exists.
VmSyncSteps VmSyncProtocol::Steps(VmSyncSteps base) {
  base.latestRS = [this] { return requestLatestVmRSSync(); };
  base.rsChain = [this] { return requestRSChainSync(); };
  base.consensusState = [this] { return requestConsensusStateSync(); };
  return base;
}

Error VmSyncProtocol::sendFasttrack_SelectFirstN(int selectCount, network::MsgType id,
                                                 const network::IMarshal* request, const network::IMarshal* detail,
                                                 network::protocol::FnQRRAReturn onReturn,
                                                 network::protocol::FnQRRAExpire onExpire) {
  // Signing the query needs the host's validate secret key, so without a node nothing is sent and
  // the caller gets an Error.
  INodeVm* node = ct_.Node();
  if (!node) return Error::Text("no node");
  const types::VSecretKey sk = node->GetHostValidateSecretKey();
  return ct_.Net().SendFasttrack_SelectFirstN(selectCount, &sk, id, request, detail, std::move(onReturn),
                                              std::move(onExpire));
}

// Common path of the consensus-state and chain requests: one answer is asked for, and it goes to
// onAnswer, whose Error is passed back to the network layer.
Error VmSyncProtocol::sendSyncQuery(network::MsgType id, std::shared_ptr<const network::IMarshal> request,
                                    std::function<Error(types::ByteView)> onAnswer, FnSyncExpireVoid syncExpire) {
  std::weak_ptr<int> w = life_;
  // The network layer gets a plain pointer. The answer lambda below captures `request` as well,
  // which keeps the message alive for as long as that lambda is held.
  const network::IMarshal* msg = request.get();
  return sendFasttrack_SelectFirstN(
      1, id, msg, nullptr,
      [w, request, onAnswer = std::move(onAnswer)](types::ByteView data, network::WaitEvent) -> Error {
        if (!w.lock()) return Error::Text("sync protocol gone");
        return onAnswer(data);
      },
      [this, w, syncExpire = std::move(syncExpire)](int step, int ansCount, int, network::WaitEvent) {
        if (!w.lock()) return;
        // Expiry can also be reported after answers have come in. syncExpire, which leads to a
        // retry, runs only when the count is 0.
        if (ansCount == 0 && syncExpire) syncExpire();
        contractLog(Sprintf("onExpire step:%d, ansCount:%d", step, ansCount));
      });
}

// Checks the state against the signatures it carries itself. An empty Error means accepted, so
// callers negate the result to get a "valid" flag.
Error VmSyncProtocol::verifyRoundState(const vmledger::VmRoundState& rs) {
  return ct_.Ledger().verifyRSSignNow(rs.SignInfo, rs);
}

// ---------------------------------------------------------------- 630

Error VmSyncProtocol::requestLatestVmRSSync() {
  // haveRound is what peers compare with: they stay silent unless their state is newer. With no
  // goal it is 0.
  const vmledger::VmRoundStatePtr goal = sync_.GoalRS();
  const types::RoundNum haveRound = goal ? goal->Core.NextRound : 0;
  // A goal at most one round behind the engine is good enough to skip the survey: at VmRound 10, a
  // goal with NextRound 9 ends the element at once, while 8 starts a survey.
  if (goal && goal->Core.NextRound >= static_cast<types::RoundNum>(ct_.VmRound() - 1)) {
    sync_.SetSyncElementDone();
    return {};
  }
  const int64_t start = ct_.Net().GetLocalTime();
  std::weak_ptr<int> w = life_;
  return RequestLatestVmRSSync(
      haveRound,
      [this, w, start, haveRound](const vmledger::VmRoundState& s) {
        if (!w.lock()) return;
        contractLog(Sprintf("SyncDone VSeLatestRS (%.2f sec)", vsyncSeconds(start, ct_.Net().GetLocalTime())));
        // The answer may arrive after the sync has moved to another element. Ending that one from
        // here would skip its work, so the callback stops.
        if (sync_.GetRunningSyncElement() != vp::vseLatestRS) return;
        // Not newer than asked (only a faulty peer sends that): the goal
        // stays and the element ends as after an unchanged goal.
        if (s.Core.NextRound > haveRound) {
          // The goal is read again because it may have advanced during the survey. It is replaced
          // only by a newer state, so it does not move backwards here.
          const vmledger::VmRoundStatePtr g = sync_.GoalRS();
          if (!g || g->Core.NextRound < s.Core.NextRound) sync_.setGoalRsInfo(s, false);
        }
        // An accepted answer ends the series of expiries, so the next survey starts with a full
        // set of tries and no memory of peers heard.
        latestVmRSSyncCount_ = 0;
        latestVmRSHeard_ = false;
        sync_.SetSyncElementDone();
      },
      [this, w, start]() -> bool {
        if (!w.lock()) return true;
        contractLog(Sprintf("onExpire VSeLatestRS (%.2f sec)", vsyncSeconds(start, ct_.Net().GetLocalTime())));
        // As in the answer callback, an expiry that belongs to an element no longer running must
        // not change the counters or the schedule.
        if (sync_.GetRunningSyncElement() != vp::vseLatestRS) return true;
        ++latestVmRSSyncCount_;
        // Below the limit the running element is dropped and scheduled again, which repeats the
        // survey. If the limit were 3, the first and second expiry would repeat it and the third
        // would take the else branch.
        if (latestVmRSSyncCount_ < latestVmRSSyncMaxExpire) {
          sync_.DropRunningSyncElement();
          sync_.SetSyncElements(vp::vseLatestRS);
        } else {
          latestVmRSSyncCount_ = 0;
          // Peers were reachable on the engine channel, none of them
          // answered any of the surveys and nothing set a goal: nobody
          // holds a newer round state, there is nothing to fetch. A peer
          // that answered (even with a state refused here) may be ahead, and
          // a member that reaches no peer cannot tell: then the sync goes on
          // with the next elements.
          const bool heard = latestVmRSHeard_;
          // Read into a local before it is reset, since the decision below needs the old value and
          // the next series of surveys must start from false.
          latestVmRSHeard_ = false;
          const bool reachable = ct_.Net().GetVmeChannelState()->State == network::CHSTATE_CONNECTED;
          if (!heard && reachable && !sync_.GoalRS()) sync_.onNobodyAhead();
          sync_.SetSyncElementDone();
        }
        return true;
      });
}

// Sends the survey without touching the sync elements; what happens after an accepted answer or an
// expiry is left to the two callbacks. A marshal error is returned before anything is sent.
Error VmSyncProtocol::RequestLatestVmRSSync(types::RoundNum haveRound,
                                            std::function<void(const vmledger::VmRoundState&)> syncDone,
                                            std::function<bool()> syncExpire) {
  latestVmRSSyncArg arg;
  arg.tag.v = static_cast<uint16_t>(tag());
  arg.round = ct_.VmRound();
  arg.haveRound = haveRound;
  types::Buffer b;
  if (Error err = arg.Marshal(b)) {
    clog::Printf(clog::CL_VmSync, 1, false, "N#%02d marshal error:%v\n", tag(), err.text());
    return err;
  }
  contractLog(Sprintf("tag(%d), round(%d), haveRound(%d)", arg.tag.v, arg.round, arg.haveRound));
  // Verdicts count for one survey only. A state refused in an earlier survey is verified again in
  // the next one.
  answerVerdicts_.clear();
  std::weak_ptr<int> w = life_;
  return latestVmRSSyncContext_.RequestSurveySync(
      b.View(),
      [this, w, arg, syncDone = std::move(syncDone)](const network::PeerRef&, const types::Digest&,
                                                      types::ByteView data, types::LocalTime,
                                                      types::LocalTime) -> bool {
        if (!w.lock()) return true;
        // Set before decoding and verifying, so a peer whose answer is refused still counts as
        // heard. The expiry path relies on this to avoid concluding that nobody is ahead.
        latestVmRSHeard_ = true;
        // Decoded here only for the log line; onLatestVmRSAnswer decodes the bytes again for its
        // own checks.
        latestVmRSSyncData d;
        if (!vsyncDecode(data, d))
          contractLog(Sprintf("Received from_tag(%d), round(%d), haveRound(%d)", d.tag.v, arg.round, arg.haveRound));
        return onLatestVmRSAnswer(data, syncDone);
      },
      std::move(syncExpire));
}

// Returns true only for an answer that decodes and passes the signature check. On false, syncDone
// has not run and the goal is unchanged.
bool VmSyncProtocol::onLatestVmRSAnswer(types::ByteView data,
                                        const std::function<void(const vmledger::VmRoundState&)>& syncDone) {
  latestVmRSSyncData d;
  if (Error err = vsyncDecode(data, d)) {
    clog::Printf(clog::CL_VmSync, 1, false, "N#%02d unmarshal error:%v\n", tag(), err.text());
    return false;
  }
  // One peer's word is no goal: the state must carry the committee's votes.
  if (Error err = verifyRoundState(d.syncRS)) {
    clog::Printf(clog::CL_VmSync, 1, false, "N#%02d latest round state refused, round:%d, err:%v\n", tag(),
                 d.syncRS.Core.NextRound, err.text());
    return false;
  }
  if (syncDone) syncDone(d.syncRS);
  return true;
}

// Ranks two survey answers; a negative result puts the first ahead. Verified answers come before
// others, then the higher NextRound wins, then the longer Validators list. Without the first rule,
// an unsigned state claiming a huge round would outrank the real ones.
int VmSyncProtocol::compareLatestVmRSSyncData(const types::Digest&, const types::Digest&, types::ByteView d1,
                                              types::ByteView d2) {
  latestVmRSSyncData a, b;
  const bool okA = !vsyncDecode(d1, a);
  const bool okB = !vsyncDecode(d2, b);
  // Signature checks are kept per answer digest, because ranking can compare the same answer with
  // several others. An answer that did not decode is refused without an entry.
  auto verdict = [this](types::ByteView data, bool decoded, const latestVmRSSyncData& d) {
    if (!decoded) return false;
    const types::Digest key = types::GetDigest(data);
    auto it = answerVerdicts_.find(key);
    if (it != answerVerdicts_.end()) return it->second;
    const bool ok = !verifyRoundState(d.syncRS);
    answerVerdicts_[key] = ok;
    return ok;
  };
  const bool va = verdict(d1, okA, a);
  const bool vb = verdict(d2, okB, b);
  if (va != vb) return va ? -1 : 1;
  if (a.syncRS.Core.NextRound < b.syncRS.Core.NextRound) return 1;
  if (a.syncRS.Core.NextRound > b.syncRS.Core.NextRound) return -1;
  // Same round on both sides: with 3 entries in the first and 5 in the second the result is 5 - 3
  // = 2, so the second ranks ahead.
  return static_cast<int>(b.syncRS.SignInfo.Validators.size()) - static_cast<int>(a.syncRS.SignInfo.Validators.size());
}

std::tuple<types::Digest, std::optional<types::Bytes>, Error> VmSyncProtocol::getLatestVmRSSyncData(
    types::ByteView argBytes) {
  // Answering side of the survey, with three outcomes: an Error, a blank digest without data or
  // Error when there is nothing newer to offer, or a digest with the encoded state.
  latestVmRSSyncArg arg;
  if (Error err = vsyncDecode(argBytes, arg)) return {types::BlankDigest, std::nullopt, err};
  const auto line = [&](const char* what) {
    contractLog(Sprintf("%s->tag(%d), round(%d), haveRound(%d)", what, arg.tag.v, arg.round, arg.haveRound));
  };
  // While one of these elements is scheduled, this member's own round state is still in question,
  // so it does not offer it to others.
  if (sync_.IsSyncScheduled(vp::vseRSChain | vp::vseLatestRS | vp::vseWaitForChannel | vp::vseWait5Sec)) {
    line("Skip isBlockedSyncReply");
    return {types::BlankDigest, std::nullopt, Error::Text("isBlockedSyncReply")};
  }
  line("latestVmRSSyncArg");
  // This member is in an earlier round than the asker and has no answer to give; that is not
  // treated as an error.
  if (ct_.VmRound() < arg.round) {
    line("Skip not Round");
    return {types::BlankDigest, std::nullopt, Error{}};
  }
  const vmledger::VmRoundStatePtr r = ct_.Ledger().GetLatestRoundState();
  if (!r) {
    line("Skip not Rs");
    return {types::BlankDigest, std::nullopt, Error{}};
  }
  // Only a strictly newer state is sent. If the asker has round 20, a latest state with NextRound
  // 20 is skipped and one with 21 is sent.
  if (arg.haveRound >= r->Core.NextRound) {
    contractLog(Sprintf("Skip not LastestRoundState(%d)->tag(%d), round(%d), haveRound(%d)", r->Core.NextRound,
                        arg.tag.v, arg.round, arg.haveRound));
    return {types::BlankDigest, std::nullopt, Error{}};
  }
  latestVmRSSyncData d;
  d.syncRS = *r;
  d.tag.v = static_cast<uint16_t>(tag());
  contractLog(Sprintf("Send Answer->tag(%d->%d), round(%d), haveRound(%d)", tag(), arg.tag.v, arg.round, arg.haveRound));
  types::Buffer b;
  if (Error err = d.Marshal(b)) return {types::BlankDigest, std::nullopt, err};
  // The digest is taken from the state and not from the encoded bytes, which also contain this
  // member's tag. Two members holding the same state therefore give the same digest.
  return {r->CalculateLinkHash(), b.Take(), Error{}};
}

// ---------------------------------------------------------------- 631

Error VmSyncProtocol::requestConsensusStateSync() {
  // Prefers the goal; a missing or blank one is replaced by the latest validated state. With
  // neither, no hash is known to ask for, and the element ends as done.
  vmledger::VmRoundStatePtr g = sync_.GoalRS();
  if (!g || g->IsBlank()) g = ct_.Ledger().GetLatestValidatedRoundState();
  if (!g) {
    sync_.SetSyncElementDone();
    return {};
  }
  std::weak_ptr<int> w = life_;
  // The height is copied now, so a retry refers to the state this request was made for even if the
  // goal changes meanwhile.
  const vmledger::BlockHeight height = g->Core.Height;
  return RequestVmConsensusStateSync(
      g->Core.CStateHash,
      [this, w, height](bool, Error err) {
        if (!w.lock()) return;
        // Any completed exchange breaks the run of expiries, even one that ends in a retry below.
        sync_.ledgerSyncExpireCount = 0;
        if (err) {
          sync_.retryLocalSync(height, vp::vseConsensusState);
        } else if (sync_.GetRunningSyncElement() == vp::vseConsensusState) {
          // Reached only while this element is still the running one, so a late answer cannot end
          // a different element.
          sync_.SetSyncElementDone();
        }
      },
      [this, w, height] {
        if (!w.lock()) return;
        ++sync_.ledgerSyncExpireCount;
        sync_.retryLocalSync(height, vp::vseConsensusState);
      });
}

// Without a node senderVKey keeps its default value; the other fields are filled in either case.
msgReqVmConsensusStateSync VmSyncProtocol::makeConsensusStateRequest(const types::Digest& cstateHash) {
  msgReqVmConsensusStateSync req;
  req.tag.v = static_cast<uint16_t>(tag());
  if (INodeVm* n = ct_.Node()) req.senderVKey = n->GetHostValidatePublicKey();
  req.round = ct_.VmRound();
  req.cstateHash = cstateHash;
  return req;
}

Error VmSyncProtocol::RequestVmConsensusStateSync(const types::Digest& cstateHash, FnConsensusStateDone syncDone,
                                                  FnSyncExpireVoid syncExpire) {
  // The request is shared because it is needed twice: as the message to send and later as the
  // measure for the answer.
  auto req = std::make_shared<msgReqVmConsensusStateSync>(makeConsensusStateRequest(cstateHash));
  contractLog(Sprintf("tag=%d senderVKey:%.2x, round:%d, cstateHash:%.2x", req->tag.v, types::ByteView(req->senderVKey),
                      req->round, types::ByteView(req->cstateHash)));
  return sendSyncQuery(
      VMSG_REQUEST_CONSENSUS_STATE_SYNC, req,
      [this, req, syncDone](types::ByteView data) { return onConsensusStateReply(*req, data, syncDone); },
      std::move(syncExpire));
}

// Accepts a snapshot in three stages: its own hash must match the request, a trial copy must
// reproduce that hash as its root, and only then is the engine's state changed. syncDone runs
// after the last stage, so it is not called for a refused answer.
Error VmSyncProtocol::onConsensusStateReply(const msgReqVmConsensusStateSync& req, types::ByteView answer,
                                            const FnConsensusStateDone& syncDone) {
  msgReplyVmConsensusStateSync rep;
  if (Error err = vsyncDecode(answer, rep)) return err;
  contractLog(Sprintf("Received from_tag(%.2x) senderVKey:%.2x, round:%d, cstateHash:%.2x", rep.tag.v,
                      types::ByteView(req.senderVKey), req.round, types::ByteView(req.cstateHash)));
  // The hash is computed from the received content, so a peer's claim about it plays no part. A
  // mismatch ends here, before the state is copied.
  const types::Digest got = rep.info.CalculateHash();
  if (got != req.cstateHash) {
    contractLog(Sprintf("invalid answer cstateHash:%.2x!=%.2x", types::ByteView(got), types::ByteView(req.cstateHash)));
    return vsyncInvalidAnswer;
  }
  // Tried on a copy first: only a snapshot that reproduces the requested
  // hash reaches the engine's consensus state (and its store).
  vmledger::VmConsensusState trial = ct_.CState();
  // The copy must not reach the store: detached from storage, the trial changes memory only.
  trial.storage = nullptr;
  (void)trial.ApplySnapshot(rep.info);
  // The root is calculated for the requested round. It decides the trial, which is why the Error
  // of ApplySnapshot on the copy is not looked at.
  const types::Digest root = trial.CalculateRootHash(req.round);
  if (root != req.cstateHash) {
    contractLog(Sprintf("vmcstate hash mismatch after sync cstateHash:%.2x!=%.2x", types::ByteView(root),
                        types::ByteView(req.cstateHash)));
    const Error err = Error::Text("vmcstate hash mismatch after sync");
    // Reported as critical, unlike the mismatch above: the snapshot is the one asked for, yet
    // applying it to the local state gives another root.
    sync_.onCriticalSyncError(vp::vseConsensusState, err);
    return err;
  }
  // First change to the live state. If it fails, the Error goes back to the network layer and
  // syncDone does not run.
  if (Error err = ct_.CState().ApplySnapshot(rep.info)) return err;
  contractLog("syncDone");
  if (syncDone) syncDone(false, Error{});
  return {};
}

// Answers a peer's snapshot request. The early exits go through SkipReply with the query's key,
// with an Error only when the request could not be decoded.
Error VmSyncProtocol::onReceiveRequestVmConsensusStateSync(const network::ReplyKey& key, const network::PeerRef& peer,
                                                           types::ByteView payload) {
  vp::VmNetFacade& net = ct_.Net();
  if (!hasHost()) return net.SkipReply(key, Error{});
  auto req = std::make_shared<msgReqVmConsensusStateSync>();
  types::BytesReader r(payload);
  // Besides the request this yields reqData, which ReplyFasttrack needs further down to match the
  // reply to the query.
  auto [reqData, rerr] = network::protocol::UnmarshalWithReqData(r, *req);
  if (rerr) return net.SkipReply(key, rerr);
  std::shared_ptr<vmledger::VmCStateSnapshot> s = ct_.CState().GetSnapshot(req->round);
  if (!s) {
    contractLog(Sprintf("not snapshot->skip senderVKey:%.2x, round:%d, cstateHash:%.2x", types::ByteView(req->senderVKey),
                        req->round, types::ByteView(req->cstateHash)));
    return net.SkipReply(key, Error{});
  }
  const types::Digest h = s->CalculateHash();
  // The same comparison the asker will make on the reply. A member whose snapshot for that round
  // differs skips, so it does not send a full snapshot that would be refused.
  if (h != req->cstateHash) {
    contractLog(Sprintf("wrong hash->skip senderVKey:%.2x, round:%d, cstateHash:%.2x!=%.2x",
                        types::ByteView(req->senderVKey), req->round, types::ByteView(h),
                        types::ByteView(req->cstateHash)));
    return net.SkipReply(key, Error{});
  }
  contractLog(Sprintf("senderVKey:%.2x, round:%d, cstateHash:%.2x", types::ByteView(req->senderVKey), req->round,
                      types::ByteView(req->cstateHash)));
  std::weak_ptr<int> w = life_;
  const int myTag = tag();
  // The callback runs later, so it owns what it needs: shared pointers to the request and the
  // snapshot, and a copy of the tag. The snapshot thus stays available however the consensus state
  // moves on. The reply is built only when the callback gets a response object.
  return net.ReplyFasttrack(peer, reqData, ct_.Node()->GetHostValidatePublicKey(), req->senderVKey, key,
                            [this, w, req, s, myTag](types::ByteView, network::WaitEvent,
                                                     const network::protocol::ResponsePtr& resp) -> Error {
                              if (!w.lock() || !resp) return {};
                              msgReplyVmConsensusStateSync rep;
                              rep.tag.v = static_cast<uint16_t>(myTag);
                              rep.info = *s;
                              contractLog(Sprintf("ReplyFasttrack senderVKey:%.2x, round:%d, cstateHash:%.2x",
                                                  types::ByteView(req->senderVKey), req->round,
                                                  types::ByteView(req->cstateHash)));
                              return resp->SendResponse(Error{}, &rep, nullptr, nullptr);
                            });
}

// ---------------------------------------------------------------- 632

Error VmSyncProtocol::requestRSChainSync() {
  // Height 0 stands for "no goal known". The step then returns an Error and leaves the running
  // element as it is.
  const auto [height, hash] = sync_.updateGoalRSFromWorldInfo();
  if (height == 0) return Error::Text("rs is nil");
  std::weak_ptr<int> w = life_;
  return RequestRSChainSync(
      hash, height,
      [this, w](uint32_t connected, Error) {
        if (!w.lock()) return;
        sync_.ledgerSyncExpireCount = 0;
        if (sync_.GetRunningSyncElement() != vp::vseRSChain) return;
        // connected is 0 when the chain was already complete or none of the received states could
        // be attached. Then nothing new needs checking and the element simply ends.
        if (connected > 0) {
          vmledger::VmLedger& l = ct_.Ledger();
          const vmledger::VmRoundStatePtr v = l.GetLatestValidatedRoundState();
          // The lock follows the newest validated state. When nothing is validated yet, it is
          // called with 0.
          l.ProceedConsensusLock(v ? v->Core.NextRound : 0);
          if (v) {
            sync_.setGoalRsInfo(*v, false);
            if (!sync_.IsSyncScheduled(vp::vseAccounts)) {
              // The accounts are fetched only if they do not match the validated state. A missing
              // snapshot gives a blank root, which differs from a filled Core.Hash and so
              // schedules the accounts sync too.
              const vmledger::VmAccountsSnapshotPtr snap = l.GetAccountsSnapshot(v->Core.NextRound);
              const types::Digest root = snap ? snap->GetRootHash() : types::BlankDigest;
              if (root != v->Core.Hash) sync_.SetSyncElements(vp::vseAccounts);
            }
          } else {
            // States were attached but none is validated, so there is no state to set as the goal;
            // the survey and the chain sync are scheduled again.
            sync_.SetSyncElements(vp::vseRSChain | vp::vseLatestRS);
          }
        }
        // Comes after the scheduling above, so that follow-up elements are already in place when
        // this one ends.
        sync_.SetSyncElementDone();
      },
      [this, w] {
        if (!w.lock()) return;
        // The goal is derived anew instead of reusing the height from the start, since it may have
        // advanced while the query was waiting.
        const vmledger::BlockHeight h = sync_.updateGoalRSFromWorldInfo().first;
        ++sync_.ledgerSyncExpireCount;
        sync_.retryLocalSync(h, vp::vseRSChain);
      },
      [this, w] {
        if (!w.lock()) return;
        // Runs when there is nothing to fetch, so that the goal becomes the newest state this
        // member has validated itself.
        if (const vmledger::VmRoundStatePtr v = ct_.Ledger().GetLatestValidatedRoundState()) sync_.setGoalRsInfo(*v, false);
      });
}

msgRequestRSChainSync VmSyncProtocol::makeRSChainRequest(const types::Digest& goalRSHash,
                                                         vmledger::BlockHeight goalRSHeight) {
  msgRequestRSChainSync req;
  req.tag.v = static_cast<uint16_t>(tag());
  if (INodeVm* n = ct_.Node()) req.senderVKey = n->GetHostValidatePublicKey();
  // The range starts at this member's own newest state. Without one, from and fromHash keep their
  // defaults, and onRSChainReply puts no condition on the start of the chain if from is 0.
  if (const vmledger::VmRoundStatePtr top = ct_.Ledger().GetLatestRoundState()) {
    req.from = top->Core.Height;
    req.fromHash = top->CalculateHash();
  }
  req.to = goalRSHeight;
  req.toHash = goalRSHash;
  return req;
}

Error VmSyncProtocol::RequestRSChainSync(const types::Digest& goalRSHash, vmledger::BlockHeight goalRSHeight,
                                         FnRSChainDone syncDone, FnSyncExpireVoid syncExpire,
                                         std::function<void()> setValidatedGoalRS) {
  auto req = std::make_shared<msgRequestRSChainSync>(makeRSChainRequest(goalRSHash, goalRSHeight));
  const vmledger::VmRoundStatePtr top = ct_.Ledger().GetLatestRoundState();
  // Nothing to fetch if the goal lies below the own top or is the own top. With the top at 100, a
  // goal at 90 ends here, and so does 100 with the same hash; 100 with another hash is still
  // requested, because the two states differ.
  if (req->to < req->from || (top && top->Core.Height == req->to && top->CalculateHash() == req->toHash)) {
    // The goal is corrected before syncDone runs, because syncDone may end the element and start
    // work that reads the goal.
    if (setValidatedGoalRS) setValidatedGoalRS();
    if (syncDone) syncDone(0, Error{});
    return {};
  }
  const auto line = [&req](const char* what) {
    return Sprintf("%ssenderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x", what,
                   types::ByteView(req->senderVKey), req->from, types::ByteView(req->fromHash), req->to,
                   types::ByteView(req->toHash));
  };
  contractLog(line("sending "));
  return sendSyncQuery(
      VMSG_REQUEST_RS_CHAIN_SYNC, req,
      [this, req, syncDone](types::ByteView data) { return onRSChainReply(*req, data, syncDone); },
      std::move(syncExpire));
}

// Accepts a chain ordered from newest to oldest: front must be the requested end, back must fit
// the requested start, neighbours must be linked, and the votes must hold. The ledger is changed
// only after all four checks.
Error VmSyncProtocol::onRSChainReply(const msgRequestRSChainSync& req, types::ByteView answer,
                                     const FnRSChainDone& syncDone) {
  msgReplyRSChainSync rep;
  if (Error err = vsyncDecode(answer, rep)) return err;
  contractLog(Sprintf("received senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x",
                      types::ByteView(req.senderVKey), req.from, types::ByteView(req.fromHash), req.to,
                      types::ByteView(req.toHash)));
  if (rep.roundStates.empty()) return vsyncInvalidAnswer;
  const vmledger::VmRoundState& t = rep.roundStates.front();
  // The goal hash may be either kind, full or link hash, so both are tried.
  const bool endOk = t.Core.Height == req.to &&
                     (!vsyncGiven(req.toHash) || t.CalculateHash() == req.toHash || t.CalculateLinkHash() == req.toHash);
  const vmledger::VmRoundState& f = rep.roundStates.back();
  // A chain may stop above the own top, but not below it. With from = 100, a last state at 103
  // passes, one at 100 must also match fromHash if that is given, and one at 99 is refused.
  const bool startOk = req.from == 0 || f.Core.Height > req.from ||
                       (f.Core.Height == req.from && (!vsyncGiven(req.fromHash) || f.CalculateHash() == req.fromHash));
  if (!endOk || !startOk) return vsyncInvalidAnswer;
  // Each state must name the link hash of the one after it in the list: for heights 105, 104, 103
  // that is two comparisons. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < rep.roundStates.size(); ++i) {
    if (rep.roundStates[i].Core.PrevLink != rep.roundStates[i + 1].CalculateLinkHash()) {
      // A break inside the chain is reported to the sync context as critical, whereas wrong ends
      // above merely refuse the answer.
      sync_.onCriticalSyncError(vp::vseRSChain, vsyncInvalidAnswer);
      return vsyncInvalidAnswer;
    }
  }
  // Links alone prove nothing: the states need the committee's votes (a
  // member without a committee: the newest state the runners').
  if (Error err = ct_.Ledger().VerifyLinkedRoundStates(rep.roundStates, true)) {
    clog::Printf(clog::CL_VmSync, 1, false, "N#%02d round-state chain refused up to round %d: %v\n", tag(),
                 t.Core.NextRound, err.text());
    return vsyncInvalidAnswer;
  }
  // The states are moved out here. t and f refer into that list, so they must not be used from
  // this point on.
  const uint32_t connected = ct_.Ledger().RestoreRoundStateChain(std::move(rep.roundStates), nullptr);
  if (syncDone) syncDone(connected, Error{});
  return {};
}

// Answers a chain request from the ledger and skips when the ledger has no states for the given
// range and hashes.
Error VmSyncProtocol::onReceiveRequestRSChainSync(const network::ReplyKey& key, const network::PeerRef& peer,
                                                  types::ByteView payload) {
  vp::VmNetFacade& net = ct_.Net();
  if (!hasHost()) return net.SkipReply(key, Error{});
  auto req = std::make_shared<msgRequestRSChainSync>();
  types::BytesReader r(payload);
  auto [reqData, rerr] = network::protocol::UnmarshalWithReqData(r, *req);
  if (rerr) return net.SkipReply(key, rerr);
  std::vector<vmledger::VmRoundStatePtr> list =
      ct_.Ledger().GetRoundStateList(req->from, &req->fromHash, req->to, &req->toHash);
  if (list.empty()) return net.SkipReply(key, Error{});
  // Captures the shared request by value because the reply callback calls it after this function
  // has returned. The similar helper in RequestRSChainSync may capture by reference, as it is used
  // only before that function returns.
  const auto line = [req](const char* what) {
    return Sprintf("%ssenderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x", what,
                   types::ByteView(req->senderVKey), req->from, types::ByteView(req->fromHash), req->to,
                   types::ByteView(req->toHash));
  };
  contractLog(line(""));
  // The callback keeps the states alive through this shared list, even if the ledger lets go of
  // them before the reply is built.
  auto states = std::make_shared<std::vector<vmledger::VmRoundStatePtr>>(std::move(list));
  std::weak_ptr<int> w = life_;
  const int myTag = tag();
  return net.ReplyFasttrack(peer, reqData, ct_.Node()->GetHostValidatePublicKey(), req->senderVKey, key,
                            [this, w, states, myTag, line](types::ByteView, network::WaitEvent,
                                                           const network::protocol::ResponsePtr& resp) -> Error {
                              if (!w.lock() || !resp) return {};
                              msgReplyRSChainSync rep;
                              rep.tag.v = static_cast<uint16_t>(myTag);
                              rep.roundStates.reserve(states->size());
                              // The message holds states by value, so they are copied, and only
                              // once a reply is really to be sent.
                              for (const vmledger::VmRoundStatePtr& rs : *states) rep.roundStates.push_back(*rs);
                              contractLog(line("ReplyFasttrack "));
                              return resp->SendResponse(Error{}, &rep, nullptr, nullptr);
                            });
}

}  // namespace qc::vmengine::evmengine::sync

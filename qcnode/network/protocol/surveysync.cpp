/*
 * Runs a survey from both ends. On the asking side, RequestSurveySync sends a query, its answer
 * callback fills peerStates with one entry per peer, and its expiry callback has
 * checkSynchronizeState choose an entry and offer it to onSyncDone. On the answering side,
 * onReceiveRequestSurveySync turns the result of getSyncData into an answer or a skipped reply.
 * InitSurveySync has to come first, since it supplies the facade, the comparison and the handler.
 * All surveys of one context share the peerStates map, while each has its own end flag.
 */
#include "network/protocol/surveysync.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::protocol {

namespace clog = util::clog;

namespace {

// The view points into the peer's record, or into a static zero id for a null peer, so it must not
// outlive p's record. The zero id is static because a local one would be gone when the view is
// read.
ByteView svPeerId(const PeerRef& p) {
  static const network::NodeID zero{};
  const network::NodeID& id = p ? p->id : zero;
  return ByteView(id.data(), id.size());
}

int svCompareIds(const PeerRef& a, const PeerRef& b) {
  const ByteView x = svPeerId(a), y = svPeerId(b);
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end()) < 0   ? -1
         : std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end()) > 0 ? 1
                                                                                               : 0;
}

}  // namespace

// The digest goes out raw, with no length before it; only data is written as a byte slice.
// Unmarshal must read in this same order.
Error msgReplySurveySync::Marshal(types::Writer& w) const {
  if (Error err = w.Write(ByteView(state.data(), state.size()))) return err;
  return types::BinaryWriteByteSlice(w, data);
}
Error msgReplySurveySync::Unmarshal(types::ByteReader& r) {
  if (Error err = types::ReadFull(r, state)) return err;
  return types::BinaryReadByteSlice(r, data);
}

// The first differing byte decides, so {3, 0, ...} against {3, 1, ...} gives -1. Both selections
// take a negative result as "a is better", which makes the smallest digest the best one by
// default.
int defCompState(const Digest& a, const Digest& b, ByteView, ByteView) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

std::optional<std::pair<PeerRef, std::shared_ptr<peerState>>> selectBestSyncState(const PeerStates& ps,
                                                                                  const FnCompareSyncData& comp) {
  std::optional<std::pair<PeerRef, std::shared_ptr<peerState>>> best;
  for (const auto& [peer, st] : ps) {
    if (!st) continue;
    if (!best) {
      best.emplace(peer, st);
      continue;
    }
    const int c = comp(st->msg.state, best->second->msg.state, st->msg.data, best->second->msg.data);
    // On equal answers the first one met stays, and an unordered map gives no fixed order. With
    // the test switch on, the highest peer id wins instead, so the choice can be repeated.
    if (c < 0 || (c == 0 && types::TF_DETERMINISTIC_RANDOM_FOR_TEST && svCompareIds(peer, best->first) > 0))
      best.emplace(peer, st);
  }
  return best;
}

std::optional<std::pair<PeerRef, std::shared_ptr<peerState>>> getMostFrequentSyncState(const PeerStates& ps,
                                                                                       const FnCompareSyncData& comp) {
  std::map<Digest, int> counts;
  std::vector<std::pair<PeerRef, std::shared_ptr<peerState>>> list;
  for (const auto& [peer, st] : ps) {
    if (!st) continue;
    ++counts[st->msg.state];
    list.emplace_back(peer, st);
  }
  // Sorting puts the smallest digest first, and that settles ties on which comp has no preference.
  // Digests 07, 05, 07, 05 become 05, 05, 07, 07: 05 is chosen with count 2, and 07 replaces it
  // only if comp(07, 05) is negative.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second->msg.state < b.second->msg.state; });
  int maxCount = INT_MIN;
  // Points into list, which must not grow or be reordered from here until the copy on return.
  const std::pair<PeerRef, std::shared_ptr<peerState>>* chosen = nullptr;
  for (const auto& e : list) {
    const int n = counts[e.second->msg.state];
    if (n > maxCount) {
      maxCount = n;
      chosen = &e;
    } else if (n == maxCount && chosen &&
               comp(e.second->msg.state, chosen->second->msg.state, e.second->msg.data, chosen->second->msg.data) < 0) {
      chosen = &e;
    }
  }
  if (maxCount <= 0 || !chosen) return std::nullopt;
  return *chosen;
}

void SurveySyncContext::InitSurveySync(std::shared_ptr<INetFacadeSV> net, MsgType msgId, bool toAllPeer,
                                       bool selectMostFrequentData, FnCompareSyncData comp,
                                       FnGetSyncData getSyncData) {
  core_->net = std::move(net);
  core_->msgId = msgId;
  core_->toAllPeer = toAllPeer;
  core_->selectMFD = selectMostFrequentData;
  // An empty comp becomes defCompState here, so the selections can call it without a check.
  core_->comp = comp ? std::move(comp) : FnCompareSyncData(defCompState);
  core_->getSyncData = std::move(getSyncData);
  // The handler holds the core weakly; a strong reference would let the registration keep it alive
  // after its context is destroyed.
  std::weak_ptr<core> w = core_;
  if (core_->net)
    core_->net->SetPeerSurveyHandler(msgId, TimeDuration(SURVEY_SYNC_EXPIRE), 0,
                                     [w](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
                                       auto c = w.lock();
                                       if (!c) return Error::Text("survey context gone");
                                       return c->onReceiveRequestSurveySync(key, peer, payload);
                                     });
}

// The returned error tells only whether the query was sent; the survey's outcome arrives through
// the callbacks.
Error SurveySyncContext::RequestSurveySync(ByteView arg, FnSyncDone onSyncDone, FnSyncExpire onSyncExpire) {
  auto c = core_;
  if (!c->net) return Error::Text("survey not initialised");
  const std::string name = network::MsgTypeString(c->msgId);
  clog::Printf(clog::CL_LedgerSync, 6, false, "Node Tag %d RequestSurveySync of msdID %s\n", c->tag, name);
  msgRequestSurveySync req;
  req.arg.assign(arg.begin(), arg.end());
  std::weak_ptr<core> w = c;
  auto onAnswer = [w](const ReplyKey&, const PeerRef& peer, ByteView payload, WaitEvent) -> Error {
    auto c = w.lock();
    if (!c) return {};
    clog::Printf(clog::CL_LedgerSync, 6, false, "Node Tag %d onReceiveStateSync of msdID %s from %.2x \n", c->tag,
                 network::MsgTypeString(c->msgId), svPeerId(peer));
    auto st = std::make_shared<peerState>();
    types::BytesReader r(payload);
    // An answer that does not decode is not recorded, though the facade may still count it in
    // ansCount.
    if (Error err = st->msg.Unmarshal(r)) return err;
    st->receivedTime = c->net->GetLocalTime();
    // A later answer under the same PeerRef replaces the earlier one.
    c->peerStates[peer] = std::move(st);
    return {};
  };
  // Each survey ends by itself: a later request on the same context does
  // not swallow the end of an earlier one.
  auto mine = std::make_shared<bool>(false);
  auto onExpire = [w, mine, onSyncDone, onSyncExpire](int ansCount, int, WaitEvent) {
    auto c = w.lock();
    if (!c) {
      clog::Printf(clog::CL_LedgerSync, 6, false, "survey expired after its context was gone\n");
      return;
    }
    if (*mine) return;
    // A positive ansCount does not promise an entry in peerStates, so checkSynchronizeState looks
    // again. If it finds none, or onSyncDone refuses the choice, onSyncExpire gets its turn.
    if (ansCount > 0) *mine = c->checkSynchronizeState(1, onSyncDone);
    if (!*mine && onSyncExpire) *mine = onSyncExpire();
    // Only the latest survey may set what Done() reports; an earlier one that ends now touches
    // just its own flag.
    if (c->current == mine) c->done = *mine;
  };
  clog::Printf(clog::CL_LedgerSync, 6, false, "Node Tag %d RequestSurveySync of msdID %s\n", c->tag, name);
  Error err = c->toAllPeer ? c->net->SendQueryToWorld(c->msgId, &req, onAnswer, onExpire)
                           : c->net->SendQuery(c->msgId, &req, onAnswer, onExpire);
  // A failed send leaves the previous survey's answers, done flag and current marker as they were.
  if (err) return err;
  c->peerStates = PeerStates{};
  c->done = false;
  c->current = mine;
  return {};
}

Error SurveySyncContext::EnumStates(const FnSyncDone& cb) {
  auto c = core_;
  const LocalTime now = c->net ? c->net->GetLocalTime() : 0;
  // Iterates over a copy because cb may start a new survey, which replaces peerStates. The shared
  // pointers keep each entry alive meanwhile.
  const PeerStates copy = c->peerStates;
  for (const auto& [peer, st] : copy)
    if (st && cb) (void)cb(peer, st->msg.state, st->msg.data, st->receivedTime, now);
  return {};
}

// Returns true only when onSyncDone accepted the choice. On false the collected answers stay in
// place.
bool SurveySyncContext::core::checkSynchronizeState(size_t required, const FnSyncDone& onSyncDone) {
  if (peerStates.size() < required) {
    clog::Printf(clog::CL_LedgerSync, 6, false, "checkSynchronizeState non enough peerStates %d/%d\n",
                 peerStates.size(), required);
    return false;
  }
  auto chosen = selectMFD ? getMostFrequentSyncState(peerStates, comp) : selectBestSyncState(peerStates, comp);
  if (!chosen) return false;
  // The answer stays alive even if onSyncDone starts a new survey.
  const auto keep = chosen->second;
  if (!onSyncDone || !onSyncDone(chosen->first, keep->msg.state, keep->msg.data, keep->receivedTime,
                                 net->GetLocalTime()))
    return false;
  // An accepted choice uses up the answers, so StateCount() drops to 0. The expiry callback sets
  // done afterwards, if its survey is still the current one.
  peerStates = PeerStates{};
  done = false;
  return true;
}

Error SurveySyncContext::core::onReceiveRequestSurveySync(const ReplyKey& key, const PeerRef& peer,
                                                          ByteView payload) {
  const std::string head = util::strfmt::Sprintf("Node Tag %d [%v]onReceiveRequestSurveySync of msdID %s from %.2x",
                                                 tag, network::netsub::nodeid::TicketToHex(key.Ticket.get()),
                                                 network::MsgTypeString(msgId), svPeerId(peer));
  // A peer may send requests that are refused at will: a line of a kind (the
  // message and the error's kind) at most every 10 s, the others counted.
  static clog::CountedLines refused(clog::CL_LedgerSync, 6);
  // The reply is skipped with the error each time, whether or not a line was written.
  auto refuse = [&](const Error& err) {
    if (refused.Note(util::strfmt::Sprintf("onReceiveRequestSurveySync of msdID %s, err:%s",
                                           network::MsgTypeString(msgId), clog::ErrorKind(err.text()))))
      clog::PrintfOutside(clog::CL_LedgerSync, 6, "%s, err:%v \n", head, clog::OutsideText(err.text()));
    return net->SkipReply(key, err);
  };
  msgRequestSurveySync req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return refuse(err);
  // Without a getSyncData the request is refused with "no state", the same way as an error from
  // the owner.
  auto [digest, data, err] = getSyncData ? getSyncData(req.arg) : std::make_tuple(Digest{}, std::optional<Bytes>{},
                                                                                  Error::Text("no state"));
  if (err) return refuse(err);
  // Absent data declines without an error, while present but empty data is still sent as an
  // answer.
  if (!data) return net->SkipReply(key, Error{});
  msgReplySurveySync ans;
  ans.state = digest;
  ans.data = std::move(*data);
  if (Error e = net->SendAnswer(key, &ans)) {
    clog::Printf(clog::CL_LedgerSync, 6, false, "%s, err:%v \n", head, e);
    return e;
  }
  return {};
}

}  // namespace qc::network::protocol

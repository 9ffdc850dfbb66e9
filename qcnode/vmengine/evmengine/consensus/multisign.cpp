// The multi-signature round over an agreed VM round state.
#include "vmengine/evmengine/consensus/multisign.h"

#include <algorithm>
#include <any>
#include <set>

#include "crypto/rand/rand.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {

namespace clog = util::clog;
namespace strfmt = util::strfmt;
namespace ecs = crypto::ecschnorr;
using types::Address;
using types::BlockHeight;
using types::RoundNum;

namespace {

template <class... A>
void msLog(std::string_view format, const A&... args) {
  clog::Printf(clog::CL_MultiSign, 7, false, format, args...);
}

// The ledger's multi-sign update takes immutable shared Bytes, while this round works on plain
// ByteVec values, so the bytes are copied into a fresh shared buffer here.
std::shared_ptr<const Bytes> msShared(const ByteVec& b) { return std::make_shared<const Bytes>(b.begin(), b.end()); }

// Decodes straight from the message's bytes. An Error tests true when it holds a failure, so
// throughout this code a returned {} means success and "if (Error err = ...)" is the failure
// branch.
template <class M>
Error msDecode(const network::Message& msg, M& m) {
  types::BytesReader r(msg.Data.View());
  return m.Unmarshal(r);
}

// More than two thirds of total.
bool msOverTwoThirds(int64_t sum, int64_t total) { return sum > (2 * total) / 3; }

}  // namespace

// Keeps a place for a promise even when there is none: an empty one goes out as MsScalarSize zero
// bytes. addPromise4VmRSMultiSign reads that all-zero value as "no promise", so the two must stay
// in step.
Error writePromise(types::Writer& w, const ByteVec& promise) {
  if (promise.empty()) {
    const uint8_t zero[MsScalarSize] = {};
    return w.Write(ByteView(zero, sizeof zero));
  }
  return w.Write(promise);
}

// life_ holds no data of its own. Callbacks given to the network and the timer capture a raw this
// next to a weak_ptr to life_, and they test the weak_ptr before touching a member.
VmRSMultiSign::VmRSMultiSign(INodeVC* n, IVmRSMultiSignConsensus* cs)
    : node(n), csc(cs), life_(std::make_shared<int>(0)) {}

// Dropping the token makes lock() fail in callbacks that run after this point, so they return
// without using the object.
VmRSMultiSign::~VmRSMultiSign() { life_.reset(); }

// Null both when there is no node or ledger and when the ledger has no round state yet, so callers
// must test the result before reading it.
vmledger::VmRoundStatePtr VmRSMultiSign::latestRS() const {
  vmledger::VmLedger* l = ledger();
  return l ? l->GetLatestRoundState() : nullptr;
}

vmledger::VmLedger* VmRSMultiSign::ledger() const { return node ? node->GetVmLedger() : nullptr; }

// Without a node or a host the result is a default Address, not an error. Code that needs a real
// host has to ask the node itself, as onReceiveVmRSMultiSign does.
Address VmRSMultiSign::host() const {
  const std::optional<Address> h = node ? node->GetHost() : std::nullopt;
  return h ? *h : Address{};
}

// Signs with the host's validation key and writes out only on success. Callers pass m.serialize()
// and store the result in m.sign. Receivers serialize the message again with sign filled in, so
// serialize() has to give the same bytes before and after that field is set.
Error VmRSMultiSign::sign(types::Bytes msg, types::VSign& out) {
  const types::VSecretKey sk = node ? node->GetHostValidateSecretKey() : types::VSecretKey{};
  auto s = types::SignByValidationKey(&sk, msg);
  if (!s.ok()) return s.error();
  out = *s;
  return {};
}

// Without a node or a net facade nothing is bound. The table follows the order of the round:
// co-signer list, nonces, partial signatures, votes, and last the finished multi-sign.
void VmRSMultiSign::BindHandlers() {
  VmNetFacade* f = node ? node->GetNetFacade() : nullptr;
  if (!f) return;
  std::weak_ptr<int> w = life_;
  struct binding {
    network::MsgType id;
    Error (VmRSMultiSign::*fn)(const network::Message&);
  };
  const binding msgs[] = {
      {VMSG_BROADCAST_MS_COSIGNERLIST, &VmRSMultiSign::onReceiveCosignerList4VmRSMultiSign},
      {VMSG_BROADCAST_MS_NONCE, &VmRSMultiSign::onReceiveNonce4VmRSMultiSign},
      {VMSG_BROADCAST_MS_PARTIALSIGN, &VmRSMultiSign::onReceivePartialSign4VmRSMultiSign},
      {VMSG_VOTE_MULTISIGN, &VmRSMultiSign::onReceiveVoting4VmRSMultiSign},
      {VMSG_BROADCAST_MULTISIGN, &VmRSMultiSign::onReceiveVmRSMultiSign},
  };
  for (const binding& b : msgs) {
    // fn is copied into the lambda because the table is local and gone once this method returns.
    // The token is tested before the member call, so a message that arrives after destruction gets
    // an error instead of reaching a dead object.
    f->SetMessageHandler(b.id, vmprotocol::VmSuspendSync, [this, w, fn = b.fn](const network::Message& m) {
      if (!w.lock()) return Error::Text("multi-sign gone");
      return (this->*fn)(m);
    });
  }
}

// ---------------------------------------------------------------- first half

void VmRSMultiSign::clearMultiSignState(BlockHeight height, RoundNum round) {
  // The whole state is replaced, not just the counters: nonces, promises, candidates, votes and
  // the drop and finalized marks of the previous height all go. A field added to the state is
  // therefore reset here as well.
  st = VmRSMultiSignState{};
  st.height = height;
  st.roundA = round;
}

// The bool says whether a new state was begun, and the error is set only on failure. With
// st.height at 10, a call for 11 resets the state and gives true, a call for 10 gives false
// without an error and keeps what was collected, and a call for 9 sets drop and fails.
std::pair<bool, Error> VmRSMultiSign::prepareVmRSMultiSign(BlockHeight height, RoundNum round) {
  const Address me = host();
  if (!latestRS()) {
    // While drop is set, broadcastSignerList4VmRSMultiSign and receiveChecked do nothing and
    // report success. The mark lasts until a call for a higher height resets the state.
    st.drop = true;
    msLog("VMRS-MS: ERROR: Account[%.2x] has no prev vmrs for height %d & round %d.\n", ByteView(me), height, round);
    return {false, Error::Text("no prev vmrs @prepareVmRSMultiSign()")};
  }
  if (height == st.height) {
    msLog("VMRS-MS: Account[%.2x] tried to prepare multi-sign duplicately for height %d & round %d.\n", ByteView(me),
          height, round);
    return {false, Error{}};
  }
  if (height > st.height) {
    clearMultiSignState(height, round);
    msLog("VMRS-MS: Account[%.2x] prepares multi-sign for height %d & round %d.\n", ByteView(me), height, round);
    return {true, Error{}};
  }
  st.drop = true;
  msLog("VMRS-MS: ERROR: Account[%.2x] tried to prepare multi-sign for the past height (%d > %d).\n", ByteView(me),
        st.height, height);
  return {false, Error::Text("try to prepare for the past height @prepareVmRSMultiSign()")};
}

// Begins the commit-then-reveal exchange. Only the promise, a commitment to the public nonce, is
// returned now. The public nonce follows in broadcastNonce4VmRSMultiSign, where peers hash it and
// compare it with the promise, so a signer is bound to its nonce before it sees those of the
// others. The secret part stays in st.
Result<ByteVec> VmRSMultiSign::generateNonce4VmRSMultiSign(BlockHeight height, RoundNum round) {
  if (auto [fresh, err] = prepareVmRSMultiSign(height, round); err) return err;
  auto n = ecs::GenerateNonce(&crypto::rand::Reader());
  if (!n.ok()) {
    // All three values are cleared together, so nothing of an older nonce is left.
    // broadcastNonce4VmRSMultiSign then finds pNonce empty and refuses to send.
    st.pNonce.clear();
    st.sNonce.clear();
    st.promise.clear();
    return n.error();
  }
  st.pNonce = n->R;
  st.sNonce = n->r;
  st.promise = n->Commit;
  msLog("VMRS-MS: Co-signer[%.2x] generates nonce of multi-sign for height %d & round %d.\n", ByteView(host()), height,
        round);
  msLog("VMRS-MS: promise = %x\n", ByteView(st.promise));
  return st.promise;
}

// Takes a co-signer's promise during the first half of the round. The round must already be the
// one held in st, and promises are accepted only until stopCollectingPromises4WRSMultiSign is
// called.
Error VmRSMultiSign::addPromise4VmRSMultiSign(RoundNum round, const Address& proposer, const ByteVec& promise) {
  const Address me = host();
  // Promises belong to the round state still being agreed, one above the last one known: with the
  // last height at 41 they are collected for 42.
  const BlockHeight height = csc->getLastRSHeight(round) + 1;
  if (round != st.roundA) {
    msLog("VMRS-MS: ERROR: Aggregator[%.2x] failed to add promise because of invalid round %d(!=%d).\n", ByteView(me),
          st.roundA, round);
    return util::cerrors::Newf(util::cerrors::E_InvalidRound, "invalid round @addPromise4VmRSMultiSign()");
  }
  // A repeated call for the current height gives no error here, so the second and later promises
  // pass on to the checks below. fresh is not needed.
  if (auto [fresh, err] = prepareVmRSMultiSign(height, round); err) return err;
  if (promise.size() != MsScalarSize || promise == ByteVec(MsScalarSize, 0)) {
    msLog("VMRS-MS: Account[%.2x] received proposal but it has no promise for height %d & round %d.\n", ByteView(me),
          height, round);
    return Error::Text("no promises @addPromise4VmRSMultiSign()");
  }
  if (st.stopCollectingPromises) {
    msLog("VMRS-MS: ERROR: Account[%.2x] has stop-collecting-promises-state for height %d & round %d.\n", ByteView(me),
          height, round);
    return Error::Text("stop collecting promises @addPromise4VmRSMultiSign()");
  }
  // The same promise sent twice is harmless and counts as success. A different one is refused,
  // because the nonce revealed later is checked against the first commitment.
  if (auto it = st.coSigners.find(proposer); it != st.coSigners.end()) {
    if (it->second.promise != promise) {
      msLog("VMRS-MS: ERROR: Account[%.2x] has already another promise from co-signer[%.2x] for height %d & round %d.\n",
            ByteView(me), ByteView(proposer), height, round);
      return Error::Text("already another promise exist @addPromise4VmRSMultiSign()");
    }
    msLog("VMRS-MS: Account[%.2x] received co-signer[%.2x]'s promise duplicately for height %d & round %d.\n",
          ByteView(me), ByteView(proposer), height, round);
    return {};
  }
  std::weak_ptr<int> w = life_;
  // The entry is made only inside the callback, once the key is known, so promise and key are
  // stored together. A success returned here does not by itself mean that the co-signer was added.
  // Everything the callback needs is captured by value, since it may run after this call has
  // ended.
  return node->ReqAccountValidateKey(proposer, round, [this, w, proposer, promise, height, round, me](
                                                                const types::VPublicKey* key) -> Error {
    if (!w.lock()) return {};
    if (!key) return Error::Text("invalid proposer's validation key");
    // An answer for a round this state no longer holds is dropped.
    if (st.height != height || st.roundA != round || st.stopCollectingPromises || st.coSigners.count(proposer))
      return {};
    VmRSMultiCosigner c;
    c.promise = promise;
    c.pk = *key;
    st.coSigners[proposer] = std::move(c);
    msLog("VMRS-MS: Account[%.2x] adds co-signer[%.2x]'s promise for height %d & round %d.\n", ByteView(me),
          ByteView(proposer), height, round);
    msLog("VMRS-MS: promise = %x\n", ByteView(promise));
    return {};
  });
}

// Closes the first half. It freezes the set of co-signers and stores the agreed candidate, which
// broadcastSignerList4VmRSMultiSign, checkSigners and the message handlers need, so it has to run
// before any of them can do useful work.
void VmRSMultiSign::stopCollectingPromises4WRSMultiSign(BlockHeight height, RoundNum round, VmRSElected elected) {
  const Address me = host();
  if (height != st.height && round != st.roundA) {
    msLog("VMRS-MS: ERROR: Account[%.2x] %s.\n", ByteView(me),
          strfmt::Sprintf("invalid round (%d:%d) or height (%d:%d) @stopCollectingPromises4WRSMultiSign()", st.roundA,
                          round, st.height, height));
    return;
  }
  // Set before anything else because key lookups may still be open: their callbacks test this flag
  // and then add no more co-signers.
  st.stopCollectingPromises = true;
  // The total is kept in the state, and addMultiSignVote measures the votes against this stored
  // value.
  st.totalCommitteeWeight = csc->GetTotalCommitteeWeight(round);
  msLog("VMRS-MS: Account[%.2x]: total committee weight = %d\n", ByteView(me), st.totalCommitteeWeight);
  st.elected = std::move(elected);
  msLog("VMRS-MS: Account[%.2x] stops collecting promises for round %d.\n", ByteView(me), round);
}

// Publishes the co-signers this node collected, acting as one aggregator among possibly several.
// Each node may send such a list, and the votes at the end settle which aggregator's signature is
// used.
Error VmRSMultiSign::broadcastSignerList4VmRSMultiSign(RoundNum round) {
  const Address me = host();
  if (st.drop) return {};
  if (round != st.roundA) {
    msLog("VMRS-MS: ERROR: Aggregator[%.2x] failed to broadcast co-signer list because of invalid round %d(!=%d).\n",
          ByteView(me), round, st.roundA);
    return util::cerrors::Newf(util::cerrors::E_InvalidRound, "invalid round @broadcastSignerList4VmRSMultiSign()");
  }
  // The height is compared directly here, without the +1 of addPromise4VmRSMultiSign. Promises
  // taken while the last height was 41 belong to 42, and the list can go out only once 42 has
  // become the last height.
  const BlockHeight h = csc->getLastRSHeight(round);
  if (h != st.height) {
    msLog("VMRS-MS: ERROR: Aggregator[%.2x] failed to broadcast co-signer list because of invalid height %d(!=%d).\n",
          ByteView(me), h, st.height);
    return util::cerrors::Newf(util::cerrors::E_InvalidRound, "invalid round @broadcastSignerList4VmRSMultiSign()");
  }
  if (!st.elected) {
    msLog("VMRS-MS: ERROR: Account[%.2x] has no elected VmRSCandidate for height %d & round %d.\n", ByteView(me),
          st.height, round);
    return Error::Text("invalid VmRS candidate @broadcastSignerList4VmRSMultiSign()");
  }
  if (st.coSigners.empty()) {
    msLog("VMRS-MS: ERROR: Aggregator[%.2x] has no co-signer's promise for height %d & round %d.\n", ByteView(me),
          st.height, round);
    return Error::Text("no co-signer @broadcastSignerList4VmRSMultiSign()");
  }
  MsgSignerList4VmRSMultiSign m;
  int64_t sum = 0;
  // One collected co-signer without a known vote fails the whole list; it is not skipped. Peers
  // run the same vote lookup in checkSigners and would refuse a list naming somebody whose vote
  // they can't find.
  for (const auto& [a, c] : st.coSigners) {
    const std::optional<int32_t> v = electedVoteWeight(a);
    if (!v) {
      msLog("VMRS-MS: ERROR: Aggregator[%.2x] failed to aggregate co-signers because he has no co-signer[%.2x]'s vote "
            "info in candidate.Votes for height %d & round %d.\n",
            ByteView(me), ByteView(a), st.height, round);
      return Error::Text("fail to aggregate co-signers because of no show");
    }
    m.coSigners.push_back(a);  // the map keeps them ascending
    sum += *v;
  }
  // The limit is strict, and the integer division does not loosen it. With a total of 100 the
  // limit is 200 / 3 = 66, so 67 passes and 66 does not. With a total of 4 it is 8 / 3 = 2, so 3
  // is needed.
  if (!msOverTwoThirds(sum, csc->GetTotalCommitteeWeight(round))) {
    msLog("VMRS-MS: ERROR: Aggregator[%.2x] failed to aggregate co-signers due to lack of weight for height %d & round "
          "%d.\n",
          ByteView(me), st.height, round);
    return Error::Text("lack of weight @broadcastSignerList4VmRSMultiSign()");
  }
  m.height = st.height;
  m.round = round;
  m.aggregator = me;
  // Signing comes last, after each field is filled in, because the signature covers the serialized
  // message.
  if (Error err = sign(m.serialize(), m.sign)) return err;
  if (Error err = node->BroadcastToContractRunners(VMSG_BROADCAST_MS_COSIGNERLIST, &m)) return err;
  msLog("VMRS-MS: Aggregator[%.2x] broadcasts co-signer list for height %d & round %d.\n", ByteView(me), st.height,
        round);
  // Set only after the list has gone out. onVerifiedCosignerList tests it before it lets this node
  // reveal its nonce.
  st.successToMakeSignerList = true;
  return {};
}

// Finds the weight a voter adds to the elected candidate, first in the candidate's own votes and
// then in the ledger. The second source counts a voter whom the ledger's round state lists as a
// validator although the candidate does not hold the vote. nullopt means no usable vote, which
// callers treat as a reason to refuse the list.
std::optional<int32_t> VmRSMultiSign::electedVoteWeight(const Address& voter) {
  if (!st.elected) return std::nullopt;
  auto v = st.elected->voteWeights.find(voter);
  if (v != st.elected->voteWeights.end()) return v->second;
  vmledger::VmLedger* l = ledger();
  vmledger::VmRoundStatePtr rs = l ? l->GetRoundState(st.height) : nullptr;
  if (!rs || rs->Core.Height != st.height) return std::nullopt;
  const bool holds = std::any_of(rs->SignInfo.Validators.begin(), rs->SignInfo.Validators.end(),
                                 [&](const vmledger::VoteInfo& x) { return x.Voter == voter; });
  if (!holds) return std::nullopt;
  Bytes message;
  vmledger::SerializeRSInfo(message, rs->Proposer, rs->Core);
  // The ledger entry counts only if it serializes to exactly the bytes being signed. A vote for
  // another round state at the same height therefore adds nothing.
  if (message != st.elected->message) return std::nullopt;
  // The ledger path takes the weight from the committee of the state's round, and a weight of zero
  // or less is treated as no vote.
  const int32_t weight = csc->GetCommitteeWeight(voter, st.roundA);
  if (weight <= 0) return std::nullopt;
  return weight;
}

// Checks another node's list against what this node knows. A list it can't accept gives false
// without an error; an error comes only when there is no elected candidate to check against.
std::pair<bool, Error> VmRSMultiSign::checkSigners(const std::vector<Address>& list) {
  const Address me = host();
  if (!st.elected) {
    msLog("VMRS-MS: ERROR: Account[%.2x] has no elected VmRSCandidate for height %d & round %d.\n", ByteView(me),
          st.height, st.roundA);
    return {false, Error::Text("invalid VmRS candidate @checkSigners()")};
  }
  // Each co-signer weighs once, however often the list names it.
  std::set<Address> seen;
  int64_t sum = 0;
  for (const Address& a : list) {
    const std::optional<int32_t> v = electedVoteWeight(a);
    if (!v) {
      msLog("VMRS-MS: Account[%.2x] failed to check co-signers because he has no co-signer[%.2x]'s vote info in "
            "candidate.Votes for height %d & round %d.\n",
            ByteView(me), ByteView(a), st.height, st.roundA);
      return {false, Error{}};
    }
    // The promise must be known here too: it came with the co-signer's key, which goes into the
    // aggregated key, and it is what the revealed nonce will be checked against.
    if (!st.coSigners.count(a)) {
      msLog("VMRS-MS: Account[%.2x] failed to check co-signers because he has no co-signer[%.2x]'s promise in promises "
            "list for height %d & round %d.\n",
            ByteView(me), ByteView(a), st.height, st.roundA);
      return {false, Error{}};
    }
    // insert reports true only the first time. If A weighs 40 of 100, the list A, A sums to 40 and
    // not 80, and so stays below the limit of 66.
    if (seen.insert(a).second) sum += *v;
  }
  if (!msOverTwoThirds(sum, csc->GetTotalCommitteeWeight(st.roundA))) {
    msLog("VMRS-MS: Account[%.2x] failed to check co-signers because of lack of weight for height %d & round %d.\n",
          ByteView(me), st.height, st.roundA);
    return {false, Error{}};
  }
  msLog("VMRS-MS: Account[%.2x] succeed to check co-signers for height %d & round %d.\n", ByteView(me), st.height,
        st.roundA);
  return {true, Error{}};
}

// The common path of the co-signer list, nonce, partial signature and vote messages: decode,
// compare with the state, fetch the sender's key, verify the signature, and only then call the
// handler. The member pointer sender names the field whose owner must have signed. Messages that
// don't fit the state are logged and dropped as success; a failed decode or a missing key is
// returned as an error.
template <class M>
Error VmRSMultiSign::receiveChecked(const network::Message& msg, const char* fn, const Address M::*sender,
                                    const char* noKeyError, bool isVote, std::function<Error(const M&)> then) {
  // The switch off: no round runs here, so there is nothing to take part in.
  if (!types::TF_USE_VMRS_MULTI_SIGN || st.drop) return {};
  M m;
  if (Error err = msDecode(msg, m)) return err;
  const Address me = host();
  if (m.height != st.height && m.round != st.roundA) {
    msLog("VMRS-MS: ERROR: Account[%.2x] %s.\n", ByteView(me),
          strfmt::Sprintf("invalid round (%d:%d) or height (%d:%d) @%s()", st.roundA, m.round, st.height, m.height, fn));
    return {};
  }
  // Only votes stop at finalized. The other message kinds still pass after the result is written.
  if (isVote && st.finalized) {
    msLog("VMRS-MS: Account[%.2x] received co-signer[%.2x]'s voting but the voting is finalized for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(m.*sender), m.height, m.round);
    return {};
  }
  if (!st.elected) {
    msLog("VMRS-MS: ERROR: Account[%.2x] has no elected VmRSCandidate for height %d & round %d.\n", ByteView(me),
          m.height, m.round);
    return {};
  }
  if (!node) return {};
  std::weak_ptr<int> w = life_;
  // This is the state's own height, not the one in the message, so the callback can tell whether
  // the state was reset while the key was being fetched.
  const BlockHeight heightAsked = st.height;
  // m is copied because msg belongs to the caller. fn and noKeyError are captured as bare
  // pointers, so callers must pass strings that outlive the lookup; the string literals used by
  // the handlers do.
  return node->ReqAccountValidateKey(
      m.*sender, m.round,
      [this, w, m, me, fn, noKeyError, heightAsked, then = std::move(then), sender](const types::VPublicKey* key) {
        if (!w.lock()) return Error{};
        if (!key) {
          msLog("VMRS-MS: ERROR: Account[%.2x] fails to get [%.2x]'s vpk for height %d & round %d. @%s()\n",
                ByteView(me), ByteView(m.*sender), m.height, m.round, fn);
          return Error::Text(noKeyError);
        }
        // A key that comes after the state moved to another height finds a
        // round it was not asked for.
        if (st.height != heightAsked || st.drop) return Error{};
        if (!types::VerifyByValidationKey(key, m.serialize(), &m.sign)) {
          msLog("VMRS-MS: ERROR: Account[%.2x] invalid msg sign @%s() for height %d & round %d.\n", ByteView(me), fn,
                m.height, m.round);
          return Error{};
        }
        return then(m);
      });
}

Error VmRSMultiSign::onReceiveCosignerList4VmRSMultiSign(const network::Message& msg) {
  return receiveChecked<MsgSignerList4VmRSMultiSign>(
      msg, "onReceiveCosignerList4VmRSMultiSign", &MsgSignerList4VmRSMultiSign::aggregator,
      "invalid aggregator's validation key", false,
      [this](const MsgSignerList4VmRSMultiSign& m) { return onVerifiedCosignerList(m); });
}

// Turns an accepted list into a candidate, at most one for each aggregator, and lets this node
// reveal its nonce. Candidates from different aggregators then run side by side until the vote.
Error VmRSMultiSign::onVerifiedCosignerList(const MsgSignerList4VmRSMultiSign& m) {
  const Address me = host();
  if (st.candidates.count(m.aggregator)) {
    msLog("VMRS-MS: Account[%.2x] received co-signers list from Aggregator[%.2x] duplicately for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(m.aggregator), m.height, m.round);
    return {};
  }
  auto [ok, err] = checkSigners(m.coSigners);
  if (err) return err;
  if (!ok) {
    msLog("VMRS-MS: ERROR: Account[%.2x] failed to check co-signers list from Aggregator[%.2x] for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(m.aggregator), m.height, m.round);
    return Error::Text("fail to check signers");
  }
  msLog("VMRS-MS: Account[%.2x] succeeded to check co-signers list from Aggregator[%.2x] for height %d & round %d.\n",
        ByteView(me), ByteView(m.aggregator), m.height, m.round);
  VmRSMultiSignCandidate c;
  c.coSigners = m.coSigners;
  // The keys go into L in the order of the list. A co-signer's position there is the index used
  // later to make and verify its partial signature, so coSigners and L must never be sorted or
  // filtered apart from each other.
  for (const Address& a : m.coSigners) {
    const std::optional<types::VPublicKey>& pk = st.coSigners.at(a).pk;
    if (!pk) return {};
    c.L.emplace_back(pk->begin(), pk->end());
  }
  auto agg = ecs::MakeAggregatedPublicKey(c.L, -1);
  if (!agg.ok()) {
    msLog("VMRS-MS: ERROR: Account[%.2x] can't make the aggregated pk from Aggregator[%.2x] for height %d & round %d.\n",
          ByteView(me), ByteView(m.aggregator), m.height, m.round);
    return {};
  }
  c.aggregatedPk = agg->AggPk;
  const bool listed = std::find(m.coSigners.begin(), m.coSigners.end(), me) != m.coSigners.end();
  // Stored before the nonce goes out, because this node's own broadcasts come back to it and
  // onVerifiedNonce looks for waiting candidates in this map.
  st.candidates[m.aggregator] = std::move(c);
  // The nonce is revealed once for a height and serves all candidates, so later lists only add
  // their candidate.
  if (st.alreadyBroadcastNonce) return {};
  if (!listed) {
    st.alreadyBroadcastNonce = true;
  } else if (!st.successToMakeSignerList) {
    msLog("VMRS-MS: ERROR: Account[%.2x] can't broadcast a nonce because he failed to make signer list in prev step "
          "for height %d & round %d.\n",
          ByteView(me), m.height, m.round);
  } else if (!broadcastNonce4VmRSMultiSign(m.height, m.round)) {
    // An empty Error means the nonce was sent, and only then is the flag set. If sending fails the
    // flag stays clear, and the next aggregator's list leads to another try.
    st.alreadyBroadcastNonce = true;
  }
  return {};
}

// ---------------------------------------------------------------- second half

Error VmRSMultiSign::broadcastNonce4VmRSMultiSign(BlockHeight height, RoundNum round) {
  const Address me = host();
  if (st.pNonce.empty()) {
    msLog("VMRS-MS: ERROR: Co-signer[%.2x] not yet made a nonce for round %d.\n", ByteView(me), round);
    return Error::Text("not yet made nonce @broadcastNonce4VmRSMultiSign()");
  }
  MsgNonce4VmRSMultiSign m;
  m.height = height;
  m.round = round;
  m.coSigner = me;
  m.pNonce = st.pNonce;
  if (Error err = sign(m.serialize(), m.sign)) return err;
  if (Error err = node->BroadcastToContractRunners(VMSG_BROADCAST_MS_NONCE, &m)) return err;
  msLog("VMRS-MS: Co-signer[%.2x] broadcasts a nonce for height %d & round %d.\n", ByteView(me), height, round);
  return {};
}

Error VmRSMultiSign::onReceiveNonce4VmRSMultiSign(const network::Message& msg) {
  return receiveChecked<MsgNonce4VmRSMultiSign>(msg, "onReceiveNonce4VmRSMultiSign", &MsgNonce4VmRSMultiSign::coSigner,
                                                "invalid coSigner's validation key", false,
                                                [this](const MsgNonce4VmRSMultiSign& m) { return onVerifiedNonce(m); });
}

// Checks a revealed nonce against its promise, then tries to complete each candidate that still
// waits for nonces. In sendPartialSign, 1 is waiting, 2 is this node's partial signature going
// out, 3 is failed, and 4 is nonces complete while this node is not on the list.
Error VmRSMultiSign::onVerifiedNonce(const MsgNonce4VmRSMultiSign& m) {
  const Address me = host();
  auto it = st.coSigners.find(m.coSigner);
  if (it == st.coSigners.end()) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received co-signer[%.2x]'s nonce but has no his promise for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(m.coSigner), m.height, m.round);
    return {};
  }
  if (!it->second.nonce.empty()) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received a nonce duplicately from same co-signer[%.2x] for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(m.coSigner), m.height, m.round);
    return {};
  }
  // The nonce is stored before it is compared with the promise, so a second nonce from the same
  // co-signer is refused as a duplicate even when the first did not match.
  it->second.nonce = m.pNonce;
  msLog("VMRS-MS: Account[%.2x] received a nonce from co-signer[%.2x] for height %d & round %d.\n", ByteView(me),
        ByteView(m.coSigner), m.height, m.round);
  if (ecs::hash_com_bytes(m.pNonce) != it->second.promise) {
    msLog("VMRS-MS: ERROR: Account[%.2x] failed to check a promise from co-signer[%.2x] for height %d & round %d.\n",
          ByteView(me), ByteView(m.coSigner), m.height, m.round);
    return {};
  }
  // Only a nonce that matches its promise sets this mark, and checkedCosigner returns nobody
  // without it. A candidate that lists a co-signer whose nonce failed therefore stays in the
  // waiting state.
  it->second.check = true;
  // The addresses are collected first, because broadcasting inside the next loop can bring this
  // node's own message back into handlers that work on the same state. Each candidate is then
  // looked up again by address.
  std::vector<Address> waiting;
  for (const auto& [a, c] : st.candidates)
    if (c.sendPartialSign == 1) waiting.push_back(a);
  for (const Address& a : waiting) {
    VmRSMultiSignCandidate& c = st.candidates.at(a);
    std::vector<ByteVec> nonces;
    for (const Address& s : c.coSigners) {
      const VmRSMultiCosigner* cs = checkedCosigner(s);
      if (!cs) break;
      nonces.push_back(cs->nonce);
    }
    // The inner loop stops at the first co-signer without a checked nonce. With three co-signers
    // and the second still missing, one nonce is collected, 1 differs from 3, and the candidate
    // waits for the next nonce message.
    if (nonces.size() != c.coSigners.size()) continue;
    auto R = ecs::ProductNonces(nonces);
    if (!R.ok()) {
      c.sendPartialSign = 3;
      msLog("VMRS-MS: ERROR: Account[%.2x] can't product the aggregated nonce of aggregator[%.2x]'s multi-sign for "
            "height %d & round %d.\n",
            ByteView(me), ByteView(a), m.height, m.round);
      continue;
    }
    c.aggregatedNonce = *R;
    msLog("VMRS-MS: Account[%.2x] producted the aggregated nonce of candidate[%.2x] for height %d & round %d.\n",
          ByteView(me), ByteView(a), m.height, m.round);
    // The place in coSigners is also the place in L, so it serves as this node's index when it
    // makes its partial signature.
    auto pos = std::find(c.coSigners.begin(), c.coSigners.end(), me);
    if (pos == c.coSigners.end()) {
      // A node outside the list makes no partial signature, but it holds the aggregated nonce now,
      // so onVerifiedPartialSign lets it follow and verify the others and it can still vote.
      c.sendPartialSign = 4;
      continue;
    }
    // Marked before the broadcast: this node's own partial signature comes
    // back inside it and needs the aggregated nonce to count.
    c.sendPartialSign = 2;
    if (broadcastPartialSign4VmRSMultiSign(m.height, m.round, a, static_cast<int>(pos - c.coSigners.begin()))) {
      // A returned Error means failure here. The candidate leaves state 2, and partial signatures
      // for it are refused from then on. It is looked up again by address, as the broadcast may
      // have run other handlers in between.
      st.candidates.at(a).sendPartialSign = 3;
      msLog("VMRS-MS: ERROR: Co-signer[%.2x] failed to broadcast a partial sign of aggregator[%.2x]'s multi-sign for "
            "height %d & round %d.\n",
            ByteView(me), ByteView(a), m.height, m.round);
    } else {
      msLog("VMRS-MS: Co-signer[%.2x] broadcasts a partial sign of aggregator[%.2x]'s multi-sign for height %d & round "
            "%d.\n",
            ByteView(me), ByteView(a), m.height, m.round);
    }
  }
  return {};
}

// Gives a co-signer only when its key is known and its nonce matched its promise, and null
// otherwise. The pointer leads into st.coSigners, so it must not be kept across a state reset.
const VmRSMultiCosigner* VmRSMultiSign::checkedCosigner(const Address& a) const {
  auto it = st.coSigners.find(a);
  if (it == st.coSigners.end() || !it->second.check || !it->second.pk) return nullptr;
  return &it->second;
}

// Expects a stored candidate with its aggregated nonce set, an elected candidate in st, and index
// as this host's place in the list. An unknown aggregator would make at() throw.
Error VmRSMultiSign::broadcastPartialSign4VmRSMultiSign(BlockHeight height, RoundNum round, const Address& aggregator,
                                                        int index) {
  VmRSMultiSignCandidate& c = st.candidates.at(aggregator);
  const types::VSecretKey sk = node ? node->GetHostValidateSecretKey() : types::VSecretKey{};
  auto ps = ecs::MakePartialSignature(ByteView(sk), c.aggregatedNonce, st.sNonce, st.elected->message, c.L, index);
  if (!ps.ok()) return ps.error();
  // The c value computed along with the partial signature is kept for checking the others. It has
  // to be stored before the broadcast, because this node's own partial signature is verified
  // against it when it comes back.
  c.c = ps->second;
  MsgPartialSign4VmRSMultiSign m;
  m.height = height;
  m.round = round;
  m.aggregator = aggregator;
  m.coSigner = host();
  m.partialSign = ps->first;
  if (Error err = sign(m.serialize(), m.sign)) return err;
  return node->BroadcastToContractRunners(VMSG_BROADCAST_MS_PARTIALSIGN, &m);
}

Error VmRSMultiSign::onReceivePartialSign4VmRSMultiSign(const network::Message& msg) {
  return receiveChecked<MsgPartialSign4VmRSMultiSign>(
      msg, "onReceivePartialSign4VmRSMultiSign", &MsgPartialSign4VmRSMultiSign::coSigner,
      "invalid coSigner's validation key", false,
      [this](const MsgPartialSign4VmRSMultiSign& m) { return onVerifiedPartialSign(m); });
}

// Collects verified partial signatures for one candidate and, when the last one is in, joins them
// and checks the result. In makeMultiSign, 1 is collecting, 2 is a valid multi-sign, and 3 is
// failed.
Error VmRSMultiSign::onVerifiedPartialSign(const MsgPartialSign4VmRSMultiSign& m) {
  const Address me = host();
  const VmRSMultiCosigner* s = checkedCosigner(m.coSigner);
  const VmRSMultiCosigner* a = checkedCosigner(m.aggregator);
  auto it = st.candidates.find(m.aggregator);
  // States 2 and 4 are the ones in which the aggregated nonce is ready. A partial signature that
  // comes before that is dropped and not queued.
  if (!s || !a || it == st.candidates.end() || (it->second.sendPartialSign != 2 && it->second.sendPartialSign != 4)) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received co-signer[%.2x]'s partial sign but it's candidate[%.2x] is not valid "
          "for height %d & round %d.\n",
          ByteView(me), ByteView(m.coSigner), ByteView(m.aggregator), m.height, m.round);
    return {};
  }
  VmRSMultiSignCandidate& c = it->second;
  if (c.makeMultiSign != 1) return {};
  // Empty when this node made no partial signature for the candidate, as in state 4. It is then
  // computed once and kept for the partial signatures that follow.
  if (c.c.empty()) {
    auto cc = ecs::MakeC(c.aggregatedNonce, st.elected->message, c.L);
    if (!cc.ok()) {
      msLog("VMRS-MS: ERROR: Account[%.2x] failed to make aggregator[%.2x]'s c for height %d & round %d.\n",
            ByteView(me), ByteView(m.aggregator), m.height, m.round);
      c.makeMultiSign = 3;
      return {};
    }
    c.c = *cc;
  }
  auto pos = std::find(c.coSigners.begin(), c.coSigners.end(), m.coSigner);
  if (pos == c.coSigners.end() || c.partials.count(m.coSigner)) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received a candidate[%.2x]'s partial sign from invalid co-signer[%.2x] for "
          "height %d & round %d.\n",
          ByteView(me), ByteView(m.aggregator), ByteView(m.coSigner), m.height, m.round);
    return {};
  }
  auto ok = ecs::VerifyPartialSignature(m.partialSign, s->nonce, c.c, c.L, static_cast<int>(pos - c.coSigners.begin()));
  if (!ok.ok() || !*ok) {
    msLog("VMRS-MS: ERROR: Account[%.2x] failed to verify a candidate[%.2x]'s partial sign from co-signer[%.2x] for "
          "height %d & round %d.\n",
          ByteView(me), ByteView(m.aggregator), ByteView(m.coSigner), m.height, m.round);
    // One partial signature that does not verify ends this candidate for good, but only this one.
    // Candidates of other aggregators carry on.
    c.makeMultiSign = 3;
    return {};
  }
  msLog("VMRS-MS: Account[%.2x] verified a candidate[%.2x]'s partial sign from co-signer[%.2x] for height %d & round "
        "%d.\n",
        ByteView(me), ByteView(m.aggregator), ByteView(m.coSigner), m.height, m.round);
  c.partials[m.coSigner] = m.partialSign;
  // Every listed co-signer has to deliver, not just two thirds of the weight, because each one's
  // key and nonce are already part of the aggregates. With four co-signers, three partial
  // signatures still wait for the fourth.
  if (c.partials.size() != c.coSigners.size()) return {};
  std::vector<ByteVec> partials;
  // Joined in list order, the same order as the keys in L, not in the order of arrival.
  for (const Address& x : c.coSigners) partials.push_back(c.partials.at(x));
  c.sign = ecs::MakeMultiSignature(partials);
  msLog("VMRS-MS: Account[%.2x] succeed to make candidate[%.2x]'s multi-sign (R+s) : (%.4x+%.4x)\n", ByteView(me),
        ByteView(m.aggregator), ByteView(c.aggregatedNonce), ByteView(c.sign));
  auto valid = ecs::VerifyMultiSignature(c.L, st.elected->message, c.aggregatedNonce, c.sign);
  if (!valid.ok() || !*valid) {
    c.makeMultiSign = 3;
    msLog("VMRS-MS: Account[%.2x]: candidate[%.2x]'s multi-sign is invalid!\n", ByteView(me), ByteView(m.aggregator));
    return {};
  }
  c.makeMultiSign = 2;
  msLog("VMRS-MS: Account[%.2x]: candidate[%.2x]'s multi-sign is valid!\n", ByteView(me), ByteView(m.aggregator));
  // The first valid multi-sign starts a single wait; later ones find votingState at 1 and start no
  // other. The delay gives other candidates time to become valid, so voteVmRSMultiSign can choose
  // among them. State 2 means that the vote has been sent.
  if (st.votingState == 0) {
    st.votingState = 1;
    std::weak_ptr<int> w = life_;
    if (VmNetFacade* f = node->GetNetFacade())
      f->AddSleepCallback({}, TimeDuration(MultiSignVoteWait), std::any(HeightNRound{m.height, m.round}),
                          [this, w](const std::any& arg) -> Error {
                            // The callback reports success whatever the vote gives, so a vote that
                            // can't be cast is only logged.
                            if (!w.lock()) return {};
                            (void)onWaitPartialSign4VmRSMultiSignEnd(std::any_cast<HeightNRound>(arg));
                            return {};
                          });
  }
  return {};
}

Error VmRSMultiSign::onWaitPartialSign4VmRSMultiSignEnd(const HeightNRound& hr) {
  const Address me = host();
  if (hr.height != st.height && hr.round != st.roundA) {
    msLog("VMRS-MS: ERROR: Account[%.2x] %s.\n", ByteView(me),
          strfmt::Sprintf("invalid round (%d:%d) or height (%d:%d) @onWaitPartialSign4VmRSMultiSignEnd()", st.roundA,
                          hr.round, st.height, hr.height));
    return {};
  }
  if (!st.elected) {
    msLog("VMRS-MS: ERROR: Account[%.2x] can't vote multi-sign because he has no elected WRSCandidate for height %d & "
          "round %d.\n",
          ByteView(me), hr.height, hr.round);
    return {};
  }
  (void)voteVmRSMultiSign(hr.height, hr.round);
  return {};
}

// Votes for one valid candidate, and only from votingState 1. The choice is by smallest hash and
// not by order of arrival, so nodes that hold the same valid candidates vote for the same one
// without further messages.
Error VmRSMultiSign::voteVmRSMultiSign(BlockHeight height, RoundNum round) {
  const Address me = host();
  if (st.votingState != 1) {
    msLog("VMRS-MS: ERROR: Account[%.2x] can't vote multi-sign because votingState is invalid for height %d & round "
          "%d.\n",
          ByteView(me), height, round);
    return Error::Text("invalid votingState @voteVmRSMultiSign()");
  }
  const Address* best = nullptr;
  ByteVec bestDigest;
  for (const auto& [a, c] : st.candidates) {
    if (c.makeMultiSign != 2) continue;
    // The hash covers the aggregator's address followed by the multi-sign. If three candidates
    // give digests starting 3a, 1f and 90, the one with 1f wins.
    ByteVec in(a.begin(), a.end());
    in.insert(in.end(), c.sign.begin(), c.sign.end());
    ByteVec d = ecs::hash_com_bytes(in);
    if (!best || d < bestDigest) {
      best = &a;
      bestDigest = std::move(d);
    }
  }
  if (!best) {
    msLog("VMRS-MS: ERROR: Account[%.2x] can't vote multi-sign because valid multi-sign does not exist for height %d & "
          "round %d.\n",
          ByteView(me), height, round);
    return Error::Text("valid multi-sign not exist @voteVmRSMultiSign()");
  }
  // Copied because best points at a key inside st.candidates, and the address is still needed for
  // the log line after the broadcast has run.
  const Address chosen = *best;
  MsgVoteVmRSMultiSign m;
  m.height = height;
  m.round = round;
  m.aggregator = chosen;
  m.aggregatedNonce = st.candidates.at(chosen).aggregatedNonce;
  m.multiSign = st.candidates.at(chosen).sign;
  m.signer = me;
  if (Error err = sign(m.serialize(), m.sign)) return err;
  if (Error err = node->BroadcastToContractRunners(VMSG_VOTE_MULTISIGN, &m)) return err;
  // Reached only if the vote went out. After a failed signing or broadcast votingState stays at 1.
  st.votingState = 2;
  msLog("VMRS-MS: Account[%.2x] votes to candidate[%.2x]'s multi-sign for height %d & round %d.\n", ByteView(me),
        ByteView(chosen), height, round);
  return {};
}

Error VmRSMultiSign::onReceiveVoting4VmRSMultiSign(const network::Message& msg) {
  return receiveChecked<MsgVoteVmRSMultiSign>(msg, "onReceiveVoting4VmRSMultiSign", &MsgVoteVmRSMultiSign::signer,
                                              "invalid voter's validation key", true,
                                              [this](const MsgVoteVmRSMultiSign& m) { return onVerifiedVote(m); });
}

// Counts a vote when both the voter and the aggregator have passed the nonce check and this node
// holds the candidate. Votes for a candidate it does not know yet are dropped. The vote that
// crosses the limit also writes the result and sends it on.
Error VmRSMultiSign::onVerifiedVote(const MsgVoteVmRSMultiSign& m) {
  const Address me = host();
  if (!checkedCosigner(m.signer) || !checkedCosigner(m.aggregator) || !st.candidates.count(m.aggregator)) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received co-signer[%.2x]'s voting but it's aggregator[%.2x] is invalid for "
          "height %d & round %d.\n",
          ByteView(me), ByteView(m.signer), ByteView(m.aggregator), m.height, m.round);
    return {};
  }
  // One vote for each signer over all candidates: a second one is refused even when it names
  // another aggregator.
  if (st.votes.count(m.signer)) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received co-signer[%.2x]'s voting but it's duplicated for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(m.signer), m.height, m.round);
    return {};
  }
  msLog("VMRS-MS: Account[%.2x] received a vote of candidate[%.2x] from co-signer[%.2x] for height %d & round %d.\n",
        ByteView(me), ByteView(m.aggregator), ByteView(m.signer), m.height, m.round);
  auto [elected, err] = addMultiSignVote(m);
  if (err || !elected) return {};
  if (Error werr = writeVmRSMultiSign(m)) {
    msLog("VMRS-MS: ERRORS: Account[%.2x] could not write the WRS MultiSign for height %d & round %d: %v\n",
          ByteView(me), m.height, m.round, werr);
    // finalized stays false when the ledger refuses the result, so the next vote for this
    // candidate, whose weight is already over the limit, tries the write again.
    return {};
  }
  // Set after the write and before the broadcast. From here receiveChecked drops further votes, so
  // the result is not written twice by this path. A failed broadcast does not undo it.
  st.finalized = true;
  (void)broadcastWRSMultiSign(m);
  return {};
}

// Adds one vote and tells whether the candidate is now elected. The caller must have checked that
// the candidate exists and that the signer has not voted yet, since neither is tested here.
std::pair<bool, Error> VmRSMultiSign::addMultiSignVote(const MsgVoteVmRSMultiSign& vote) {
  const Address me = host();
  const int32_t weight = csc->GetCommitteeWeight(vote.signer, vote.round);
  if (weight <= 0) {
    msLog("VMRS-MS: ERROR: Account[%.2x] received co-signer[%.2x]'s voting but his weight is zero for height %d & round "
          "%d.\n",
          ByteView(me), ByteView(vote.signer), vote.height, vote.round);
    return {false, Error::Text("voter's weight is zero @AddMultiSignVote()")};
  }
  VmRSMultiSignCandidate& c = st.candidates.at(vote.aggregator);
  // Two records with different uses: st.votes finds repeated voters across all candidates, and the
  // candidate's own map keeps the signatures that broadcastWRSMultiSign sends along as proof.
  st.votes[vote.signer] = vote.aggregator;
  c.votes[vote.signer] = vote.sign;
  msLog("VMRS-MS: Account[%.2x]: candidate[%.2x]'s total weight += signer[%.2x] : %d += %d\n", ByteView(me),
        ByteView(vote.aggregator), ByteView(vote.signer), c.totalWeight, weight);
  c.totalWeight += weight;
  msLog("VMRS-MS: Account[%.2x] added a vote to candidate[%.2x]'s multi-sign for height %d & round %d.\n", ByteView(me),
        ByteView(vote.aggregator), vote.height, vote.round);
  // With a total of 10 the limit is 20 / 3 = 6. Votes of 3 and 3 give 6 and are not enough; one
  // more of weight 1 gives 7 and elects the candidate.
  if (!msOverTwoThirds(c.totalWeight, st.totalCommitteeWeight)) return {false, Error{}};
  msLog("VMRS-MS: Account[%.2x] elected candidate[%.2x]'s multi-sign for height %d & round %d.\n", ByteView(me),
        ByteView(vote.aggregator), vote.height, vote.round);
  return {true, Error{}};
}

Error VmRSMultiSign::writeVmRSMultiSign(const MsgVoteVmRSMultiSign& vote) {
  vmledger::VmRoundStatePtr rs = latestRS();
  if (!rs) return Error::Text("no vmrs to update @writeVmRSMultiSign()");
  // The latest round state may have moved on since the vote was cast. The multi-sign is stored
  // only on the state of the voted height whose NextRound is the voted round, so it can't land on
  // another one.
  if (rs->Core.Height != vote.height || rs->Core.NextRound != vote.round)
    return Error::Text("not matching vmrs to update @writeVmRSMultiSign()");
  // rs was read through the same ledger, so a non-null rs means there is a ledger to call. The
  // co-signers come from this node's stored candidate, as the vote message does not carry them.
  if (Error err = ledger()->UpdateVmRSMultiSign(vote.round, msShared(vote.aggregatedNonce),
                                                   msShared(vote.multiSign),
                                                   st.candidates.at(vote.aggregator).coSigners))
    return err;
  msLog("VMRS-MS: Account[%.2x] wrote multi-sign[%.2x] to the ledger for height %d & round %d.\n", ByteView(host()),
        ByteView(vote.multiSign), vote.height, vote.round);
  return {};
}

// Sends the finished multi-sign with its co-signers and the votes that elected it, for contract
// runners that did not reach the result themselves. The candidate must still be in st.
Error VmRSMultiSign::broadcastWRSMultiSign(const MsgVoteVmRSMultiSign& vote) {
  const VmRSMultiSignCandidate& c = st.candidates.at(vote.aggregator);
  MsgBroadcastVmRSMultiSign m;
  m.sender = host();
  m.height = vote.height;
  m.round = vote.round;
  m.aggregatedNonce = vote.aggregatedNonce;
  m.multiSign = vote.multiSign;
  m.coSigners = c.coSigners;
  for (const auto& [voter, s] : c.votes) m.votes.push_back(SignersInfo{voter, s});  // ascending by voter
  if (Error err = sign(m.serialize(), m.sign)) return err;
  if (Error err = node->BroadcastToContractRunners(VMSG_BROADCAST_MULTISIGN, &m)) return err;
  msLog("VMRS-MS: Account[%.2x] broadcast multi-sign[%.2x] to committee for height %d & round %d.\n", ByteView(m.sender),
        ByteView(m.multiSign), m.height, m.round);
  return {};
}

// Takes a finished multi-sign from another node. It does not use the round state in st, only the
// ledger, so a node that missed the promises, nonces or votes can still store the result.
Error VmRSMultiSign::onReceiveVmRSMultiSign(const network::Message& msg) {
  // Nothing of the round runs with the switch off: a result from elsewhere
  // is not taken.
  if (!types::TF_USE_VMRS_MULTI_SIGN) return Error::Text("multi-sign is off @onReceiveVmRSMultiSign()");
  if (!node || !node->GetHost()) return {};
  MsgBroadcastVmRSMultiSign m;
  if (Error err = msDecode(msg, m)) return err;
  const Address me = host();
  std::weak_ptr<int> w = life_;
  return node->ReqAccountValidateKey(m.sender, m.round, [this, w, m, me](const types::VPublicKey* key) -> Error {
    if (!w.lock()) return {};
    if (!key) {
      msLog("VMRS-MS: ERROR: Account[%.2x] fails to get sender[%.2x]'s vpk for height %d & round %d.\n", ByteView(me),
            ByteView(m.sender), m.height, m.round);
      return Error::Text("invalid sender's validation key");
    }
    if (!types::VerifyByValidationKey(key, m.serialize(), &m.sign)) {
      msLog("VMRS-MS: ERROR: Account[%.2x] received multi-sign but sender[%.2x]'s vk is invalid for height %d & round "
            "%d.\n",
            ByteView(me), ByteView(m.sender), m.height, m.round);
      return {};
    }
    // Read inside the callback and not before the key request, because the ledger may have gained
    // a newer round state while the key was being fetched.
    vmledger::VmRoundStatePtr rs = latestRS();
    if (!rs || rs->Core.NextRound != m.round) {
      msLog("VMRS-MS: ERROR: Account[%.2x] received multi-sign from sender[%.2x] but has no wrs for multi-sign for "
            "height %d & round %d.\n",
            ByteView(me), ByteView(m.sender), m.height, m.round);
      return {};
    }
    // The first multi-sign stored stays. A node that already wrote its own result ends here when
    // the broadcasts of the others arrive.
    if (rs->SignInfo.MultiSign && !rs->SignInfo.MultiSign->empty()) {
      msLog("VMRS-MS: ERROR: Account[%.2x] received multi-sign from sender[%.2x] but has already multi-sign for height "
            "%d & round %d.\n",
            ByteView(me), ByteView(m.sender), m.height, m.round);
      return {};
    }
    // The ledger takes it only when it verifies against the co-signers'
    // committee keys and they hold more than two thirds of the weight.
    if (Error err = ledger()->UpdateVmRSMultiSign(m.round, msShared(m.aggregatedNonce), msShared(m.multiSign),
                                                     m.coSigners))
      return err;
    msLog("VMRS-MS: Account[%.2x] wrote multi-sign from sender[%.2x] to the ledger for height %d & round %d.\n",
          ByteView(me), ByteView(m.sender), m.height, m.round);
    return {};
  });
}

}  // namespace qc::vmengine::evmengine::consensus

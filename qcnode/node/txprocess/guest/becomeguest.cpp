/*
 * Moves an account under another host in two halves that meet in one request record. On the taking
 * node, buildRequest fetches and checks the host's directory proof, signs the record, and either
 * sends it to the account or hands it to a caller. On the holding node, the record is checked
 * against checkViewOf, turned into a requester proof and passed to createBecomeGuest, which makes
 * the transaction and proposes it if signed. The reply is compared with the request before the
 * caller sees it. Init must run first, since the other non-static methods work through node_, and
 * queued closures test the life_ token before they touch the object.
 */
#include "node/txprocess/guest/becomeguest.h"

#include "ledger/directory/directory.h"
#include "ledger/ledger.h"
#include "ledger/world/worldshardinfo.h"
#include "network/protocol/qrra.h"
#include "node/txprocess/nodeview/payload.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::guest {

namespace {

namespace bgerr = util::cerrors;
namespace bglog = util::clog;

// An absent key and the all-blank constant count as the same thing, so callers need one test for
// both.
bool bgBlankKey(const std::optional<types::VPublicKey>& k) { return !k || *k == types::BlankVPublicKey; }

// A request's continuation runs once: the first outcome wins.
struct bgPending {
  context::FnCreateTxResult cb;
  bool done = false;
};

// Writes bytes as a JSON array of decimal numbers: {1, 2, 3} gives "[1,2,3]" and an empty view
// gives "[]".
std::string bgJsonBytes(types::ByteView b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// Each optional key that is absent becomes a JSON null, so the four names are present in the
// output whatever the entry holds.
std::string bgJsonKeyInfo(const ledger::directory::AccountDirKeyInfo& k) {
  std::string out = "{\"Round\":" + std::to_string(k.Round) + ",\"Pkey\":";
  out += k.Pkey ? k.Pkey->MarshalJSON() : "null";
  out += ",\"Vpkey\":";
  out += k.Vpkey ? bgJsonBytes(*k.Vpkey) : "null";
  out += ",\"Repr\":";
  out += k.Repr ? bgJsonBytes(*k.Repr) : "null";
  return out + "}";
}

}  // namespace

// Decodes the proof bytes embedded in the transaction back into a request record and prints its
// fields in a fixed order. A transaction of another type or undecodable proof bytes give an error
// instead of partial JSON.
Result<std::string> BecomeGuestRequests::DebugGetBecomeGuestRequesterToJson(const types::TxData& tx) {
  const auto* bg = dynamic_cast<const types::TxBecomeGuest*>(&tx);
  if (!bg) return Error::Text("invalid tx");
  MsgRequestCreateBecomeGuestForProof p;
  types::BytesReader r(bg->RequesterProof);
  if (Error e = p.Unmarshal(r)) return e;
  // Stands in for both signatures in the output, which therefore says nothing about whether the
  // request was signed.
  const std::string zeros64 = bgJsonBytes(types::VSign{});
  std::string out = "{\"Addr\":" + bgJsonBytes(p.Addr);
  out += ",\"Round\":" + std::to_string(p.Round);
  out += ",\"Target\":" + bgJsonBytes(p.Target);
  out += ",\"Signature\":null";
  out += ",\"HostWorkingShard\":" + std::to_string(p.HostWorkingShard);
  out += ",\"HostWorkingShardRound\":" + std::to_string(p.HostWorkingShardRound);
  out += ",\"HostKeyInfo\":" + (p.HostKeyInfo ? bgJsonKeyInfo(*p.HostKeyInfo) : std::string("null"));
  out += ",\"DirProof\":" + (p.DirProof ? p.DirProof->MarshalJSON() : std::string("null"));
  out += ",\"DirProofRound\":" + std::to_string(p.DirProofRound);
  out += ",\"ReqSign\":" + zeros64 + ",\"SignedHeight\":0,\"Sign\":" + zeros64 + "}";
  return out;
}

// The round is bounded only from above. For a request of round 31, a transaction stamped 34 passes
// and 35 is refused, while 0, the unstamped value, also passes. The sum is formed in 64 bits, so
// adding 3 cannot wrap in a narrower round type.
Error CheckCreatedBecomeGuest(const types::TxData& tx, const MsgRequestCreateBecomeGuest& req,
                              const Digest& proofHash, bool signedRequest, TxHeight signedHeight) {
  const auto* bg = dynamic_cast<const types::TxBecomeGuest*>(&tx);
  if (!bg) return bgerr::New(bgerr::E_InvalidTxType);
  if (bg->TargetHost != req.Target) return Error::Text("created tx differs from request: target");
  // The holder's answer is stamped when it proposes it (unsigned, it is
  // not); the shard takes a requester proof at most three rounds old.
  if (static_cast<uint64_t>(bg->Round) > static_cast<uint64_t>(req.Round) + 3)
    return Error::Text("created tx differs from request: round");
  // The hash covers what the requester itself put into its proof, so a holder that embeds another
  // proof is caught here even when target and round agree.
  if (bg->RequesterProofHash != proofHash) return Error::Text("created tx differs from request: requester proof");
  // A request signed without a height (0, as the RPC call sends it) is
  // built at the holder's chain end.
  if (signedRequest && signedHeight > 0 && bg->Height != signedHeight)
    return Error::Text("created tx differs from request: height");
  return {};
}

void BecomeGuestRequests::Init(nodeview::INodeT* node, context::ProcessTxContext* ctx) {
  node_ = node;
  m2a_.n = node;
  // Closures keep only a weak reference to the token. When this object is destroyed its life_ goes
  // too, the weak reference expires, and a late call returns before it uses the dangling `this`.
  // Code added to these closures must come after that test.
  std::weak_ptr<int> life = life_;
  if (ctx)
    ctx->requestCreateBecomeGuest = [this, life](const Address& addr, const FlexSignature* sig, TxHeight h, RoundNum r,
                                                 context::FnCreateTxResult cb) -> Error {
      // The caller still waits for an outcome here, so a vanished object is reported through cb
      // and not by a silent return.
      if (life.expired()) return cb(nullptr, Error::Text("become-guest requests are gone"));
      return requestCreateBecomeGuest(addr, sig, h, r, std::move(cb));
    };
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return;
  net->SetQueryHandler(MSG_REQUEST_CREATE_TX_BECOME_GUEST, 20 * types::TimeSecond, 0, false, nullptr,
                       &precheckMsgReqCreateTxBecomeGuest,
                       [this, life](const network::ReplyKey& key, const network::PeerRef& peer,
                                    types::ByteView payload) -> Error {
                         if (life.expired()) return {};
                         return onReceiveRequestCreateBecomeGuest(key, peer, payload);
                       });
}

// Static, so it can be registered as a plain function and needs no node state. The two records are
// scratch space for the two message forms and are dropped on return.
bool BecomeGuestRequests::precheckMsgReqCreateTxBecomeGuest(const network::Message& m, int offset,
                                                           const network::PrecheckInfo&) {
  MsgRequestCreateBecomeGuest q;
  context::msgReplyCreateTx a;
  return network::protocol::DefaultPrecheckLongQRRA(m, offset, q, a);
}

// An account with no alive flag in the local ledger is accepted at once. A known one must not be
// switched off here, and its representative must be present and not off in this ledger. An account
// whose representative has no flag here, or an off one, is refused as a guest of another shard's
// node.
Error BecomeGuestRequests::canCreateBecomeGuest(const Address& addr) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return bgerr::New(bgerr::E_NoContext);
  const auto af = l->GetAccountLatestAliveFlag(addr);
  if (!af) return {};
  if (af->On == ledger::account::AF_off) return Error::Text("account in other shards that account info remains");
  // The question is about this node's own host, not addr: a host that is about to leave the shard
  // should not take in guests.
  if (l->evicted.IsAccountOutgoing(node_->GetHost(), node_->GetRound())) return Error::Text("arrival node is evicting");
  auto [repr, err] = l->GetAccountTargetRepresentative(addr);
  if (err || repr == Address{}) return Error::Text("account creation is not confirmed or not a user account");
  const auto raf = l->GetAccountLatestAliveFlag(repr);
  if (raf && raf->On != ledger::account::AF_off) return {};
  return Error::Text("a guest on the other shard's node");
}

// Decides whether a directory answer can be put into a request. The null tests come first because
// the later steps dereference ws, keyInfo and its keys, and buildRequest does the same with all
// three pointers after a clean return.
Error BecomeGuestRequests::checkDirectoryAnswer(RoundNum validatedRound, types::ShardNum homeShard, const Address& host,
                                                const ledger::directory::ShardRoundPair* ws,
                                                const ledger::directory::AccountDirKeyInfo* keyInfo,
                                                const types::MerkleProof* proof, RoundNum proofRound) {
  if (!proof) return Error::Text("directory proof for host is nil");
  if (!ws) return Error::Text("received invalid host working shard from home shard");
  if (!keyInfo || !keyInfo->Pkey || !keyInfo->Vpkey || !keyInfo->Repr || bgBlankKey(keyInfo->Vpkey))
    return Error::Text("received invalid keyInfo of host from home shard");
  // The directory must already list the key this node signs with. After a key change the request
  // is refused until the directory entry has caught up.
  if (*keyInfo->Vpkey != node_->GetHostValidatePublicKey()) return Error::Text("vpkey of host is not validated yet");
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  ledger::world::ShardInfo* si = w ? w->GetShardInfo(homeShard) : nullptr;
  ledger::roundstate::RoundStatePtr rs = si ? si->GetLatestValidatedRoundState() : nullptr;
  // The latest validated state serves when it is not newer than the proof; otherwise the older
  // state is looked up. With the latest at 40 and a proof of round 38, the state of 38 is searched
  // for. With the latest at 36 there is no search, and the next line refuses the mismatch.
  if (si && (!rs || rs->GetRound() > proofRound)) rs = si->searchVRS(proofRound, w->GetShardsStorage());
  // A proof only matches the directory hash of its own round, so the rounds must be equal. It also
  // may not be older than the round validated when the request was started.
  if (!rs || rs->GetRound() != proofRound || proofRound < validatedRound) return Error::Text("invalid check round rs");
  // Ties host, working shard and key information together under one directory hash, so none of
  // them can be swapped for another value while the proof still holds.
  if (!ledger::directory::DirectoryInfo::VerifyDirectoryProof(host, ws, *keyInfo, 0, *proof, rs->GetDirHash()))
    return Error::Text("invalid proof for host vpkey");
  return {};
}

// Works in two stages: local checks that fail immediately through done, then a directory request
// whose answer or expiry completes the job. Nothing is signed until the answer has passed
// checkDirectoryAnswer.
void BecomeGuestRequests::buildRequest(const Address& addr, const FlexSignature* signature, TxHeight signedHeight,
                                       RoundNum signedRound, FnOnBuilt done) {
  if (Error e = canCreateBecomeGuest(addr)) return done(nullptr, e);
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  if (!w) return done(nullptr, Error::Text("failed to get home shard info of host"));
  const Address host = node_->GetHost();
  const types::ShardNum homeShard =
      host == Address{} ? 0 : ledger::world::CalculateHomeShard(host, w->GetTotalShardCount());
  ledger::world::ShardInfo* si = homeShard < w->GetShardInfoCount() ? w->GetShardInfo(homeShard) : nullptr;
  if (!si) return done(nullptr, Error::Text("failed to get home shard info of host"));
  // Read once and captured, so the answer is measured against the round that was asked for, even
  // if the shard has moved on by then.
  const RoundNum validatedRound = si->GetLatestValidatedRound();

  // The flag lives on the heap because finish is copied into the answer, the expiry and the error
  // path below. A flag stored by value would be separate in each copy and done could run several
  // times.
  auto once = std::make_shared<bool>(false);
  auto finish = [once, done](std::shared_ptr<MsgRequestCreateBecomeGuest> r, Error e) {
    if (*once) return;
    *once = true;
    done(std::move(r), std::move(e));
  };
  // The caller's pointer need not outlive this call, while the directory answer may come later, so
  // the signature is copied.
  std::optional<FlexSignature> sig;
  if (signature) sig = *signature;
  std::weak_ptr<int> life = life_;
  auto onDir = [this, life, finish, addr, sig, signedHeight, signedRound, validatedRound, homeShard, host](
                   const Address&, const ledger::directory::ShardRoundPair* ws,
                   const ledger::directory::AccountDirKeyInfo* keyInfo, const types::MerkleProof* proof,
                   RoundNum proofRound, network::WaitEvent) -> Error {
    if (life.expired()) return {};
    // A bad answer goes to finish, and the handler itself returns no error, since the failure has
    // already been delivered.
    if (Error e = checkDirectoryAnswer(validatedRound, homeShard, host, ws, keyInfo, proof, proofRound)) {
      finish(nullptr, e);
      return {};
    }
    auto req = std::make_shared<MsgRequestCreateBecomeGuest>();
    req->Addr = addr;
    // Round 0 means the caller fixed no round, and the node's round at the time of the answer is
    // used. A nonzero round is kept as given, because the account's signature was made for it.
    req->Round = signedRound == 0 ? node_->GetRound() : signedRound;
    req->Target = host;
    req->Signature = sig;
    req->SignedHeight = signedHeight;
    req->HostWorkingShard = ws->Shard;
    req->HostWorkingShardRound = ws->Round;
    req->HostKeyInfo = *keyInfo;
    req->DirProof = *proof;
    req->DirProofRound = proofRound;
    // Tested right before signing, so that a key which is not in normal state never produces a
    // signed record.
    if (!node_->IsHostValidateKeyNormal()) {
      finish(nullptr, Error::Text("host validate key is not in ledger yet. @requestCreateBecomeGuest"));
      return {};
    }
    // Signing comes after every field is set; a field changed later would no longer be what was
    // signed.
    if (Error e = req->SignWith(node_->GetHostValidateSecretKey())) {
      finish(nullptr, e);
      return {};
    }
    finish(std::move(req), {});
    return {};
  };
  auto onDirExpire = [finish](network::WaitEvent) { finish(nullptr, Error::Text("directory proof request expired")); };
  // If the request cannot even be issued, the error takes the same path as an expiry, and the once
  // flag absorbs a second report.
  if (Error e = node_->RequestAccountDirectory(host, validatedRound, onDir, onDirExpire)) finish(nullptr, e);
}

// Chains buildRequest, the query to the account's holder and the check of its reply. Each stage
// ends in the same finish closure, so cb sees one outcome whichever stage fails.
Error BecomeGuestRequests::requestCreateBecomeGuest(const Address& addr, const FlexSignature* signature,
                                                    TxHeight signedHeight, RoundNum signedRound,
                                                    context::FnCreateTxResult cb) {
  auto pending = std::make_shared<bgPending>();
  pending->cb = std::move(cb);
  std::weak_ptr<int> life = life_;
  // Does not depend on the object being alive for the callback: pending owns cb, and `this` is
  // used only for the log line after the life test.
  auto finish = [this, life, pending](const TxPtr& tx, Error err) -> Error {
    if (pending->done) return {};
    // Set before cb runs, so a callback that leads back into finish finds the request settled and
    // is not entered twice.
    pending->done = true;
    Error cbErr = pending->cb(tx, std::move(err));
    if (cbErr && !life.expired())
      logf(bglog::CL_Node, 3, "callback of MSG_REQUEST_CREATE_TX_BECOME_GUEST failed, err:%+v\n", cbErr.text());
    return cbErr;
  };
  // The result of an immediate outcome is the callback's; a sent request's is the send's.
  auto sendResult = std::make_shared<Error>();
  // Remembered as a flag because the pointer itself may be invalid by the time the reply arrives.
  const bool signedRequest = signature != nullptr;
  buildRequest(addr, signature, signedHeight, signedRound,
               [this, life, finish, sendResult, addr, signedRequest, signedHeight](
                   std::shared_ptr<MsgRequestCreateBecomeGuest> req, Error err) {
                 if (life.expired()) return;
                 if (err) {
                   *sendResult = finish(nullptr, err);
                   return;
                 }
                 // Computed from the record before it is sent, which gives the reply check a value
                 // that does not come from the holder.
                 const Digest proofHash = req->Proof().ProofHash();
                 auto onReturn = [finish, req, proofHash, signedRequest, signedHeight](
                                     const network::ReplyKey&, const network::PeerRef&, types::ByteView data,
                                     network::WaitEvent wev) -> Error {
                   if (wev.IsSet(network::protocol::EQA_NoAccount)) {
                     (void)finish(nullptr, bgerr::Newf(bgerr::E_GuestAddrDoesNotExist, "guest addr does not exist"));
                     return {};
                   }
                   context::msgReplyCreateTx reply;
                   types::BytesReader r(data);
                   if (Error e = reply.Unmarshal(r)) return e;
                   // The reason is looked at before the transaction because a reply can carry
                   // both: createBecomeGuest returns the built transaction along with the error
                   // when proposing it fails.
                   if (!reply.errorReason.empty()) {
                     (void)finish(nullptr, Error::Text(reply.errorReason));
                     return {};
                   }
                   if (!reply.tx || reply.tx->Type != types::TX_BECOME_GUEST) {
                     (void)finish(nullptr, bgerr::New(bgerr::E_InvalidTxType));
                     return {};
                   }
                   if (Error bad = CheckCreatedBecomeGuest(*reply.tx, *req, proofHash, signedRequest, signedHeight)) {
                     (void)finish(nullptr, bad);
                     return {};
                   }
                   (void)finish(reply.tx, {});
                   return {};
                 };
                 auto onExpire = [finish](int, int, network::WaitEvent) {
                   (void)finish(nullptr, bgerr::New(bgerr::E_TimedOut));
                 };
                 nodeview::PayloadOf<MsgRequestCreateBecomeGuest> payload(*req);
                 *sendResult =
                     network::protocol::SendQueryToAccount(&m2a_, addr, MSG_REQUEST_CREATE_TX_BECOME_GUEST, &payload, onReturn,
                                                  onExpire);
               });
  // Holds an outcome only if the build finished during the call. When the directory answer comes
  // later this is still the empty Error, and cb delivers the real result.
  return *sendResult;
}

// Refuses a blocked node, its own host and an account already held as a guest before any directory
// request is made. The record is copied into the std::any, so the receiver owns it independently
// of this object.
Error BecomeGuestRequests::CreateBecomeGuestRequestMessage(const Address& addr, const FlexSignature* signature,
                                                           TxHeight signedHeight, RoundNum signedRound,
                                                           FnOnRequestMessage cb) {
  if (Error e = node_->IsNodeBlockedSendTx()) return cb({}, e);
  if (addr == node_->GetHost()) return cb({}, Error::Text("addr cannot be host of this node."));
  if (node_->IsHoldingAccount(addr).second) return cb({}, Error::Text("addr is already a guest of this node."));
  auto result = std::make_shared<Error>();
  buildRequest(addr, signature, signedHeight, signedRound,
               [cb, result](std::shared_ptr<MsgRequestCreateBecomeGuest> req, Error err) {
                 if (err)
                   *result = cb({}, err);
                 else
                   *result = cb(std::any(*req), {});
               });
  return *result;
}

// Gathers what the local world knows and leaves a member at its default where a shard or state is
// missing; judging the gaps is left to CheckBecomeGuestRequest. The view borrows keys, so the key
// information must outlive it.
BecomeGuestCheckView BecomeGuestRequests::checkViewOf(const MsgRequestCreateBecomeGuest& req,
                                                      const ledger::directory::AccountDirKeyInfo* keys) {
  BecomeGuestCheckView v;
  v.TargetKeyInfo = keys;
  v.CurrentRound = node_->GetRound();
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  if (!w) return v;
  const types::ShardNum home = ledger::world::CalculateHomeShard(req.Target, w->GetTotalShardCount());
  if (home >= 0 && home < w->GetShardInfoCount() && w->GetShardInfo(home))
    if (ledger::roundstate::RoundStatePtr rs = w->GetLatestValidatedRoundState(home))
      v.TargetHomeRS = std::make_pair(rs->GetRound(), rs->GetDirHash());
  // The shard number comes from the request, that is from another node, so it is range-checked
  // before it is used as an index.
  const types::ShardNum ws = req.HostWorkingShard;
  if (ws >= 0 && ws < w->GetShardInfoCount())
    if (ledger::world::ShardInfo* si = w->GetShardInfo(ws)) v.TargetShardNextRound = si->GetLatestValidatedRound();
  return v;
}

// Runs on the holder. It answers only if addr's representative is this node's host, then fetches
// the target's key information and finishes in onKeys. The reply key and the decoded record are
// captured by value or shared pointer, because the payload view belongs to this call.
Error BecomeGuestRequests::onReceiveRequestCreateBecomeGuest(const network::ReplyKey& key, const network::PeerRef&,
                                                             types::ByteView payload) {
  network::NetFacade* net = node_->GetNetFacade();
  auto req = std::make_shared<MsgRequestCreateBecomeGuest>();
  types::BytesReader r(payload);
  if (Error e = req->Unmarshal(r)) return net ? net->SkipReply(key, e) : e;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  // Without a ledger the pair is empty, which the next test treats like an account this node does
  // not hold.
  const auto [repr, rerr] = l ? l->GetAccountTargetRepresentative(req->Addr) : std::pair<Address, Error>{};
  if (!l || rerr || repr == Address{} || repr != node_->GetHost() || node_->IsNodeBlockedSendTx())
    return net ? net->SkipReply(key, {}) : Error{};
  std::weak_ptr<int> life = life_;
  auto onKeys = [this, life, key, req](const ledger::directory::AccountDirKeyInfo* keys, bool,
                                       network::WaitEvent) -> Error {
    if (life.expired()) return {};
    network::NetFacade* n = node_->GetNetFacade();
    const BecomeGuestCheck c = CheckBecomeGuestRequest(*req, checkViewOf(*req, keys));
    // A declined request gets no answer message, only a skipped reply. Errors from building the
    // transaction, by contrast, are sent back as text.
    if (c.Declined) return n ? n->SkipReply(key, c.Err) : c.Err;
    auto proof = MakeRequesterProof(*req);
    if (!proof.ok()) return n ? n->SkipReply(key, proof.error()) : proof.error();
    auto [tx, err] = createBecomeGuest(req->Addr, req->Target, req->Signature ? &*req->Signature : nullptr,
                                       req->SignedHeight, req->Round, proof->first, proof->second);
    context::msgReplyCreateTx reply;
    reply.tx = tx;
    if (err) reply.errorReason = err.text();
    nodeview::PayloadOf<context::msgReplyCreateTx> p(reply);
    return n ? n->SendAnswer(key, &p) : Error{};
  };
  // An expired key lookup is answered with a reason, so the requester learns of it without waiting
  // for its own expiry.
  auto onKeysExpire = [this, life, key](network::WaitEvent) {
    if (life.expired()) return;
    context::msgReplyCreateTx reply;
    reply.errorReason = "addr directory key info is expired";
    nodeview::PayloadOf<context::msgReplyCreateTx> p(reply);
    if (network::NetFacade* n = node_->GetNetFacade()) (void)n->SendAnswer(key, &p);
  };
  return node_->RequestAccountKeyInfo(req->Target, req->Round, true, onKeys, onKeysExpire);
}

// Does the same checks and build as the network path, but returns the result directly and needs no
// reply key. An empty signature in both places yields an unsigned transaction.
std::pair<TxPtr, Error> BecomeGuestRequests::BecomeGuestByRequestMessage(const std::any& msg,
                                                                         const FlexSignature* signature) {
  // The pointer form of any_cast gives null for another type where the reference form would throw.
  // The type must match exactly.
  const auto* req = std::any_cast<MsgRequestCreateBecomeGuest>(&msg);
  if (!req) return {nullptr, Error::Text("invalid message type")};
  // No key-information answer here: the target's key is the one its proved
  // directory entry carries, so the proof and both signatures still bind it.
  const BecomeGuestCheck c =
      CheckBecomeGuestRequest(*req, checkViewOf(*req, req->HostKeyInfo ? &*req->HostKeyInfo : nullptr));
  // A decline may come without an error text. One is supplied here, since a null transaction with
  // an empty error would read as success.
  if (c.Declined) return {nullptr, c.Err ? c.Err : Error::Text("invalid become-guest request")};
  auto proof = MakeRequesterProof(*req);
  if (!proof.ok()) return {nullptr, proof.error()};
  // A signature passed by the caller takes precedence over the one in the record. It must fit the
  // record's own SignedHeight and Round, which are used in either case.
  const FlexSignature* sig = signature ? signature : (req->Signature ? &*req->Signature : nullptr);
  return createBecomeGuest(req->Addr, req->Target, sig, req->SignedHeight, req->Round, proof->first, proof->second);
}

// Common end of both holder paths. The refusals for moving accounts and a splitting shard are
// temporary and tell the user to wait; the later ones concern the wrong node or account.
std::pair<TxPtr, Error> BecomeGuestRequests::createBecomeGuest(const Address& addr, const Address& target,
                                                               const FlexSignature* signature, TxHeight signedHeight,
                                                               RoundNum signedRound,
                                                               const types::Bytes& requesterProof,
                                                               const Digest& requesterProofHash) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {nullptr, bgerr::New(bgerr::E_NoContext)};
  const RoundNum round = node_->GetRound();
  // Being evicted to this very shard is no obstacle; only a different destination refuses the
  // request.
  auto [evicted, dest, everr] = l->evicted.IsAccountEvicted(addr, round);
  if (!everr && evicted && dest != node_->GetLocalShard())
    return {nullptr, Error::Text("addr is evicted from shard. wait several minutes and try again.")};
  if (l->evicted.IsAccountOutgoing(target, round))
    return {nullptr, Error::Text("target move shard. wait several minutes and try again.")};
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  if (w && w->IsSplitShardNeeded(node_->GetLocalShard()))
    return {nullptr, Error::Text("target shard is splitting. wait several minutes and try again.")};
  logf(bglog::CL_Node, 5, "createBecomeGuest %.2x target=%.2x\n", addr, target);
  const Address host = node_->GetHost();
  if (target == host) return {nullptr, Error::Text("target is this node. meaningless operation.")};
  // Holding the account is not enough: its representative in the ledger must also be this node's
  // host. Otherwise the node would build a move for an account that another host represents.
  const auto [repr, rerr] = l->GetAccountTargetRepresentative(addr);
  if (!node_->IsHoldingAccount(addr).first || rerr || repr == Address{} || repr != host)
    return {nullptr, Error::Text("createBecomeGuest must be called at host node")};
  // The held list contains the host itself, so a size of 1 means no guests and 2 or more means at
  // least one guest is left.
  if (addr == host && node_->GetHoldAccountList().size() > 1)
    return {nullptr, Error::Text("addr who still has guests cannot become a guest.")};
  ledger::Ledger::CreatedTx c = l->CreateTxBecomeGuest(signedRound, addr, target, signature, signedHeight,
                                                       types::BinData(requesterProof), requesterProofHash);
  if (c.err) return {c.tx, c.err};
  // Without a signature the transaction cannot be proposed. It goes back as built, so that its
  // hash can be signed and the request repeated with the signature.
  if (!signature) return {c.tx, {}};
  // The transaction is returned even when the proposal fails, so callers must test the error and
  // not just the pointer.
  Error perr = node_->ProposeTx(addr, c.tx, c.jumpLinkProof ? &*c.jumpLinkProof : nullptr, nullptr, 0);
  return {c.tx, perr};
}

}  // namespace qc::node::txprocess::guest

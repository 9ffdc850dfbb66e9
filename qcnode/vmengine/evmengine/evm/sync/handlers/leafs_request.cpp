/*
 * Answers a request for a range of trie leaves with keys, values and, where the client needs them,
 * proof nodes for the two ends of the range. OnLeafsRequest checks the request, opens the trie and
 * gives a responseBuilder the reply to fill. The builder tries the flat snapshot first, keeps its
 * entries only where they prove against the requested root, and walks the trie for the rest. Each
 * stage carries on from the last key in the reply, which keeps the keys ascending and free of
 * repeats. The key and value vectors come from a pool and return to it after encoding.
 */
#include <algorithm>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/sync/syncutils/iterators.h"
#include "vmengine/evmengine/evm/sync/utils/bytes.h"
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/proof.h"

namespace qc::vmengine::evmengine::evm::sync::handlers {

using Clock = std::chrono::steady_clock;
using ethdb::memorydb::Database;

// Hands out an empty vector by value, so the caller owns it until Put. A new one gets room for the
// largest reply at once, and a reused one keeps the capacity it had.
std::vector<Bytes> bytesPool::Get() {
  std::lock_guard lk(mu_);
  if (free_.empty()) {
    std::vector<Bytes> v;
    v.reserve(maxLeavesLimit);
    return v;
  }
  auto v = std::move(free_.back());
  free_.pop_back();
  return v;
}

void bytesPool::Put(std::vector<Bytes> v) {
  // Clearing before the lock is taken frees the old keys or values without holding up other
  // requests. The vector keeps its capacity, which is what makes pooling it worthwhile.
  v.clear();
  std::lock_guard lk(mu_);
  // At most 64 vectors are kept, enough for 32 requests at two each. Any beyond that are freed
  // when v goes out of scope.
  if (free_.size() < 64) free_.push_back(std::move(v));
}

// Gives the point to resume from after k has been served. It works on a copy, since k is usually
// the last key of the reply.
Bytes nextKey(const Bytes& k) {
  Bytes out = k;
  utils::IncrOne(out);
  return out;
}

namespace {

// The values of a proof store in ascending key order.
Result<std::vector<Bytes>> iterateVals(Database* proof) {
  std::vector<Bytes> out;
  if (!proof) return out;
  out.reserve(static_cast<size_t>(proof->Len()));
  auto it = proof->NewIterator({}, {});
  while (it->Next()) out.emplace_back(it->Value().begin(), it->Value().end());
  Error err = it->Error();
  it->Release();
  if (err) return err;
  return out;
}

// Fills one reply for one request. It holds references to the request, the response, the trie and
// the stats, so it must not outlive them.
class responseBuilder {
 public:
  responseBuilder(const message::LeafsRequest& req, message::LeafsResponse& resp, trie::Trie& t,
                  core::state::snapshot::Tree* snap, size_t keyLength, uint16_t limit,
                  stats::LeafsRequestHandlerStats& st)
      : request(req), response(resp), t(t), snap(snap), keyLength(keyLength), limit(limit), st_(st) {}

  // Tries the snapshot, then the trie, then builds a proof for what was collected. An error means
  // the reply must not be sent, even if some leaves were already added.
  Error handleRequest(const Context& ctx) {
    if (snap) {
      auto done = fillFromSnapshot(ctx);
      if (!done.ok()) return done.error();
      if (done.value()) return {};
      // The snapshot step may have stored a proof for its own keys. The range can still grow from
      // the trie, so that proof is dropped and a new one is built below.
      response.ProofVals.clear();
    }
    if (response.Keys.size() < limit) {
      auto more = fillFromTrie(ctx, request.End);
      if (!more.ok()) {
        st_.IncTrieError();
        return more.error();
      }
      // From the first key to the last leaf, the reply is the whole trie. The client can hash it
      // to the root, so no proof is sent.
      if (request.Start.empty() && !more.value()) return {};
    }
    auto proof = generateRangeProof(request.Start, response.Keys);
    if (!proof.ok()) {
      st_.IncProofError();
      return proof.error();
    }
    auto vals = iterateVals(proof.value().get());
    proof.value()->Close();
    if (!vals.ok()) {
      st_.IncProofError();
      return vals.error();
    }
    response.ProofVals = std::move(vals.value());
    return {};
  }

  // Appends leaves up to and including end, or to the end of the trie if end is empty. The result
  // is true if the walk stopped at a leaf it did not take, so false means the trie has nothing
  // further.
  Result<bool> fillFromTrie(const Context& ctx, const Bytes& end) {
    const auto started = Clock::now();
    // Leaves already taken from the snapshot are skipped by starting just after the last of them.
    Bytes start = response.Keys.empty() ? request.Start : nextKey(response.Keys.back());
    trie::Iterator it(t.NodeIterator(start));
    bool more = false;
    while (it.Next()) {
      if (!end.empty() && std::lexicographical_compare(end.begin(), end.end(), it.Key.begin(), it.Key.end())) {
        more = true;
        break;
      }
      // The limit is tested after Next has found another leaf. A trie of exactly limit leaves
      // therefore ends with more false and counts as complete.
      if (response.Keys.size() >= limit || ctx.Done()) {
        more = true;
        break;
      }
      response.Keys.push_back(it.Key);
      response.Vals.emplace_back(it.Value.begin(), it.Value.end());
    }
    trieReadTime += Clock::now() - started;
    if (it.Err) return it.Err;
    return more;
  }

  // Collects the trie nodes on the paths to the start and to the last key in one store, where
  // nodes common to both paths are held once. With no keys, only the start is proved, which shows
  // that the range is empty.
  Result<std::shared_ptr<Database>> generateRangeProof(const Bytes& start, const std::vector<Bytes>& keys) {
    const auto started = Clock::now();
    auto proof = ethdb::memorydb::New();
    // An empty start stands for the lowest key, but Prove needs a key of full length.
    // verifyRangeProof makes the same change, and the two must agree.
    Bytes s = start.empty() ? Bytes(keyLength, 0) : start;
    Error err = t.Prove(s, 0, *proof);
    if (!err && !keys.empty()) err = t.Prove(keys.back(), 0, *proof);
    proofTime += Clock::now() - started;
    if (err) {
      proof->Close();
      return err;
    }
    return proof;
  }

  // The value tells whether the trie has leaves to the right of the last key. An error means that
  // the keys and values do not match the trie over this range.
  Result<bool> verifyRangeProof(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals, const Bytes& start,
                                Database& proof) {
    const auto started = Clock::now();
    Bytes s = start.empty() ? Bytes(keyLength, 0) : start;
    Bytes end = keys.empty() ? Bytes{} : keys.back();
    auto more = trie::VerifyRangeProof(request.Root, s, end, keys, vals, &proof);
    proofTime += Clock::now() - started;
    return more;
  }

  struct rangeCheck {
    std::shared_ptr<Database> proof;
    bool valid = false;
    bool more = false;
  };
  // Checks flat entries against a proof made from the trie itself. An error is returned only if
  // the proof cannot be built; entries that do not match come back as valid = false.
  Result<rangeCheck> isRangeValid(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals, bool hasGap) {
    Bytes start;
    if (hasGap) {
      // After a rejected segment the check starts at this segment's own first key, since the
      // leaves before it will come from the trie. The keys must not be empty here.
      start = keys.front();
    } else if (!response.Keys.empty()) {
      // Starting right after the last accepted key puts the space between two segments under the
      // check too. A leaf missing from the flat state at a segment's edge then makes the segment
      // invalid.
      start = nextKey(response.Keys.back());
    } else {
      start = request.Start;
    }
    auto proof = generateRangeProof(start, keys);
    if (!proof.ok()) return proof.error();
    rangeCheck rc;
    rc.proof = proof.value();
    auto more = verifyRangeProof(keys, vals, start, *rc.proof);
    rc.valid = more.ok();
    rc.more = more.ok() && more.value();
    return rc;
  }

  // Whether the flat entries read for an unbounded request from the first
  // key are the whole trie: the read stopped at the end of the entries, not
  // at the limit, and the entries hash to the requested root. Such a reply
  // carries no proof, so none is built to check it.
  bool isWholeTrie(const Context& ctx, const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) {
    // A read that stopped at the limit may have left entries behind, so only a shorter one can be
    // complete. For example, 20 slots under a limit of 100 qualify, while 100 would not.
    if (!request.Start.empty() || !request.End.empty() || keys.empty() || keys.size() >= limit || ctx.Done()) {
      return false;
    }
    const auto started = Clock::now();
    // With no proof store, the check rebuilds the trie from the entries alone and compares its
    // root with the requested one.
    auto more = trie::VerifyRangeProof(request.Root, Bytes(keyLength, 0), keys.back(), keys, vals, nullptr);
    proofTime += Clock::now() - started;
    return more.ok() && !more.value();
  }

  // Returns true when the reply is finished and false when the trie must supply leaves or the
  // final proof. On false, response may already hold checked leaves, and handleRequest continues
  // after them.
  Result<bool> fillFromSnapshot(const Context& ctx) {
    const auto started = Clock::now();
    st_.IncSnapshotReadAttempt();
    std::vector<Bytes> keys, vals;
    bool opened = false;
    Error err = readLeafsFromSnapshot(ctx, keys, vals, opened);
    st_.UpdateSnapshotReadTime(Clock::now() - started);
    if (err) {
      st_.IncSnapshotReadError();
      if (!opened) return false;  // no flat state for this root: the trie serves the request
      // An error while iterating fails the request, unlike a snapshot that could not be opened.
      return err;
    }
    if (isWholeTrie(ctx, keys, vals)) {
      response.Keys = std::move(keys);
      response.Vals = std::move(vals);
      st_.IncSnapshotReadSuccess();
      return true;
    }
    // One check over everything read is the common good case. The work by segments below is needed
    // only if it fails.
    auto rc = isRangeValid(keys, vals, false);
    if (!rc.ok()) {
      st_.IncProofError();
      return rc.error();
    }
    if (rc.value().valid) {
      response.Keys = std::move(keys);
      response.Vals = std::move(vals);
      // An empty start with nothing to the right is again the whole trie, which goes out without a
      // proof.
      if (request.Start.empty() && !rc.value().more) {
        rc.value().proof->Close();
        st_.IncSnapshotReadSuccess();
        return true;
      }
      auto pv = iterateVals(rc.value().proof.get());
      rc.value().proof->Close();
      if (!pv.ok()) {
        st_.IncProofError();
        return pv.error();
      }
      response.ProofVals = std::move(pv.value());
      st_.IncSnapshotReadSuccess();
      // If the trie has more leaves, the caller still has to look further or prove the final
      // range. If not, this proof already covers the reply.
      return !rc.value().more;
    }
    rc.value().proof->Close();
    bool hasGap = false;
    // One bad entry spoils the check of the whole range, so the entries are checked again in
    // pieces and the good pieces are kept. Only the stretches around bad pieces are then read from
    // the trie.
    for (size_t i = 0; i < keys.size(); i += segmentLen) {
      const size_t segEnd = std::min(keys.size(), i + segmentLen);
      std::vector<Bytes> sk(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(segEnd));
      std::vector<Bytes> sv(vals.begin() + static_cast<std::ptrdiff_t>(i), vals.begin() + static_cast<std::ptrdiff_t>(segEnd));
      auto seg = isRangeValid(sk, sv, hasGap);
      if (!seg.ok()) {
        st_.IncProofError();
        return seg.error();
      }
      seg.value().proof->Close();
      if (!seg.value().valid) {
        st_.IncSnapshotSegmentInvalid();
        // Nothing is added yet. The hole is filled when the next valid segment shows where it
        // ends, or by handleRequest if no valid segment follows.
        hasGap = true;
        continue;
      }
      st_.IncSnapshotSegmentValid();
      if (hasGap) {
        // Fills the hole up to the first key of this segment. The segment has just been proved, so
        // that key is a leaf of the trie and the inclusive walk ends on it.
        auto more = fillFromTrie(ctx, sk.front());
        if (!more.ok()) {
          st_.IncTrieError();
          return more.error();
        }
        // If the walk was cut short, its last leaf may not be the segment's first key. It must
        // then stay in the reply, so the loop ends before the pop below.
        if (response.Keys.size() >= limit || ctx.Done()) break;
        // The walk took the segment's first key too; it is added again below.
        response.Keys.pop_back();
        response.Vals.pop_back();
      }
      hasGap = false;
      // The limit is tested for each leaf, because leaves added from the trie can make the total
      // reach it in the middle of a segment.
      for (size_t j = 0; j < sk.size() && response.Keys.size() < limit; ++j) {
        response.Keys.push_back(std::move(sk[j]));
        response.Vals.push_back(std::move(sv[j]));
      }
      if (response.Keys.size() >= limit) break;
    }
    return false;
  }

  // opened tells whether the snapshot had flat state to iterate. A storage
  // trie's root names no snapshot layer: its slots are read from the flat state
  // on disk, and like any snapshot data they are checked against the trie.
  Error readLeafsFromSnapshot(const Context& ctx, std::vector<Bytes>& keys, std::vector<Bytes>& vals, bool& opened) {
    // An empty Start becomes the zero hash, which places the iterator before the first entry.
    const Hash seek = common::BytesToHash(request.Start);
    std::unique_ptr<ethdb::Iterator> it;
    // A zero Account asks for the account trie at the requested root. Any other value asks for
    // that account's storage slots.
    if (request.Account == Hash{}) {
      auto ai = snap->AccountIterator(request.Root, seek);
      if (!ai.ok()) return ai.error();
      it = std::make_unique<syncutils::AccountIterator>(std::move(ai.value()));
    } else {
      auto si = snap->StorageIterator(snap->DiskRoot(), request.Account, seek);
      if (!si.ok()) return si.error();
      it = std::make_unique<syncutils::StorageIterator>(std::move(si.value()));
    }
    // Set only once an iterator exists. fillFromSnapshot uses it to choose between falling back to
    // the trie and failing the request.
    opened = true;
    keys.reserve(limit);
    vals.reserve(limit);
    while (it->Next()) {
      auto k = it->Key();
      // Keys equal to End are kept, in line with the trie walk, so both sources cover the same
      // range.
      if (!request.End.empty() &&
          std::lexicographical_compare(request.End.begin(), request.End.end(), k.begin(), k.end())) {
        break;
      }
      if (keys.size() >= limit || ctx.Done()) break;
      keys.emplace_back(k.begin(), k.end());
      vals.emplace_back(it->Value().begin(), it->Value().end());
    }
    Error err = it->Error();
    it->Release();
    return err;
  }

  const message::LeafsRequest& request;
  message::LeafsResponse& response;
  trie::Trie& t;
  core::state::snapshot::Tree* snap;
  size_t keyLength;
  uint16_t limit;
  // Summed over all calls for this request, as filling several holes walks the trie more than
  // once. proofTime covers both building and checking proofs.
  Clock::duration trieReadTime{0};
  Clock::duration proofTime{0};
  stats::LeafsRequestHandlerStats& st_;
};

}  // namespace

LeafsRequestHandler::LeafsRequestHandler(std::shared_ptr<trie::Database> trieDB, SnapshotProvider* snapshotProvider,
                                         codec::Manager* codec, std::shared_ptr<stats::LeafsRequestHandlerStats> stats)
    : trieDB_(std::move(trieDB)), snapshotProvider_(snapshotProvider), codec_(codec), stats_(std::move(stats)) {}

// A request that cannot be served gives an ok result with empty bytes, and the reason goes to the
// log and, in most cases, to a counter. The checks run from cheap to costly, so the trie is opened
// only for a well-formed request.
Result<Bytes> LeafsRequestHandler::OnLeafsRequest(const Context& ctx, const ids::NodeID& nodeID, uint32_t requestID,
                                                  const message::LeafsRequest& req) {
  const auto started = Clock::now();
  stats_->IncLeafsRequest();
  const auto& lg = log::Root();
  // The compare is strict, so equal Start and End pass and ask for a single key. An empty Start
  // with any End passes as well.
  if ((!req.End.empty() && std::lexicographical_compare(req.End.begin(), req.End.end(), req.Start.begin(),
                                                        req.Start.end())) ||
      req.Root == Hash{} || req.Root == core::types::EmptyRootHash || req.Limit == 0) {
    lg.Debug("invalid leafs request, dropping request",
             {"nodeID", nodeID.String(), "requestID", requestID, "request", req.String()});
    stats_->IncInvalidLeafsRequest();
    return Bytes{};
  }
  size_t keyLength = 0;
  if (req.NodeType == message::StateTrieNode) {
    keyLength = common::HashLength;
  } else if (req.NodeType == message::AtomicTrieNode) {
    keyLength = common::HashLength + 8;
  } else {
    Error err = Error::Text("cannot get key length for unknown node type: " + message::NodeTypeString(req.NodeType));
    lg.Error("Failed to get key length for leafs request", {"err", err});
    stats_->IncInvalidLeafsRequest();
    return Bytes{};
  }
  // Empty bounds mean an open side and are allowed. A bound that is given must have the full key
  // length of this trie type, 32 or 40 bytes.
  if ((!req.Start.empty() && req.Start.size() != keyLength) || (!req.End.empty() && req.End.size() != keyLength)) {
    lg.Debug("invalid length for leafs request range, dropping request",
             {"startLen", req.Start.size(), "endLen", req.End.size(), "expected", keyLength});
    stats_->IncInvalidLeafsRequest();
    return Bytes{};
  }
  if (!trieDB_) {
    lg.Debug("error opening trie when processing request, dropping request",
             {"nodeID", nodeID.String(), "requestID", requestID, "root", req.Root.Hex(), "err", "no trie database"});
    stats_->IncMissingRoot();
    return Bytes{};
  }
  auto t = trie::Trie::New(trie::ID{Hash{}, req.Account, req.Root}, trieDB_.get());
  if (!t.ok()) {
    lg.Debug("error opening trie when processing request, dropping request",
             {"nodeID", nodeID.String(), "requestID", requestID, "root", req.Root.Hex(), "err", t.error()});
    stats_->IncMissingRoot();
    return Bytes{};
  }
  // A larger limit is lowered without an error: a request for 5000 leaves is served with at most
  // 1024.
  const uint16_t limit = std::min(req.Limit, maxLeavesLimit);
  message::LeafsResponse resp;
  resp.Keys = pool_.Get();
  resp.Vals = pool_.Get();
  // Null, either from no provider or from a provider without a snapshot, makes the builder go
  // straight to the trie.
  core::state::snapshot::Tree* snap = snapshotProvider_ ? snapshotProvider_->Snapshots() : nullptr;
  responseBuilder rb(req, resp, *t.value(), snap, keyLength, limit, *stats_);
  Error err = rb.handleRequest(ctx);
  stats_->UpdateLeafsRequestProcessingTime(Clock::now() - started);
  stats_->UpdateLeafsReturned(static_cast<uint16_t>(resp.Keys.size()));
  stats_->UpdateRangeProofValsReturned(static_cast<int64_t>(resp.ProofVals.size()));
  stats_->UpdateGenerateRangeProofTime(rb.proofTime);
  stats_->UpdateReadLeafsTime(rb.trieReadTime);
  // Stays empty unless the encoding below succeeds, so leaves gathered before an error are not
  // sent.
  Result<Bytes> out = Bytes{};
  if (err) {
    lg.Debug("failed to serve leafs request",
             {"nodeID", nodeID.String(), "requestID", requestID, "request", req.String(), "err", err});
  } else if (resp.Keys.empty() && ctx.Done()) {
    lg.Debug("context err set before any leafs were iterated",
             {"nodeID", nodeID.String(), "requestID", requestID, "request", req.String(), "ctxErr", ctx.Err()});
  } else {
    // A context that ended after some leaves were read still leads here: the shorter range has its
    // own proof and is a valid reply.
    auto enc = codec_->Marshal(message::Version, resp);
    if (!enc.ok()) {
      lg.Debug("failed to marshal LeafsResponse, dropping request",
               {"nodeID", nodeID.String(), "requestID", requestID, "request", req.String(), "err", enc.error()});
    } else {
      lg.Debug("handled leafsRequest", {"time", common::PrettyDuration{(Clock::now() - started).count()}.String(),
                                        "leafs", resp.Keys.size(), "proofLen", resp.ProofVals.size()});
      out = std::move(enc.value());
    }
  }
  // The vectors go back only after encoding, as Put clears them. The error paths of the builder
  // and the codec also reach this point.
  pool_.Put(std::move(resp.Keys));
  pool_.Put(std::move(resp.Vals));
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::sync::handlers

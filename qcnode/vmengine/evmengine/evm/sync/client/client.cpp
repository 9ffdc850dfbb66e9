/*
 * Turns each typed sync request into bytes, sends it, and hands the reply to the parser for that
 * request type, which decodes it and proves it against the hashes or root in the request. The
 * three Get methods share one retry loop, so a parser reports a bad reply just by returning an
 * error, and the loop then asks again. Above that sits a leaf syncer whose workers take tasks from
 * a queue, walk each key range page by page through GetLeafs, and feed verified leaves to the
 * task's callbacks. A waiter thread collects the workers' outcome, runs the failure callback and
 * publishes the result.
 */
#include "vmengine/evmengine/evm/sync/client/client.h"

#include <algorithm>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/params/protocol_params.h"
#include "vmengine/evmengine/evm/trie/proof.h"
#include "vmengine/evmengine/evm/sync/utils/bytes.h"

namespace qc::vmengine::evmengine::evm::sync::client {

using util::strfmt::Sprintf;
using Clock = std::chrono::steady_clock;

// errEmptyResponse and errTooManyBlocks are returned as they stand. The other constants serve as
// message prefixes, with details such as sizes or hashes appended through text().
const Error errEmptyResponse = Error::Text("empty response");
const Error errTooManyBlocks = Error::Text("response contains more blocks than requested");
const Error errHashMismatch = Error::Text("hash does not match expected value");
const Error errInvalidRangeProof = Error::Text("failed to verify range proof");
const Error errTooManyLeaves = Error::Text("response contains more than requested leaves");
const Error errTooManyProofNodes = Error::Text("response contains more proof nodes than a range proof has");
const Error errUnmarshalResponse = Error::Text("failed to unmarshal response");
const Error errInvalidCodeResponseLen =
    Error::Text("number of code bytes in response does not match requested hashes");
const Error errMaxCodeSizeExceeded = Error::Text("max code size exceeded");
const Error errFailedToFetchLeafs = Error::Text("failed to fetch leafs");

namespace {
// The u32 count that follows the version of a reply whose first field is a list.
std::optional<uint32_t> leadingCount(const Bytes& reply) {
  // A reply needs two version bytes and four count bytes before there is a count to read. A
  // shorter one gives nullopt, which skips the early check and leaves the reply to Unmarshal.
  if (reply.size() < 6) return std::nullopt;
  // The count is big-endian: count bytes 00 00 01 02 give 1 * 256 + 2 = 258.
  return static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
         static_cast<uint32_t>(reply[4]) << 8 | reply[5];
}
}  // namespace

// A config without a codec or stats gets defaults. The codec is held as a raw pointer, so one
// passed in the config must outlive the client.
client::client(const ClientConfig& config)
    : networkClient_(config.NetworkClient),
      codec_(config.Codec ? config.Codec : &message::Codec()),
      stateSyncNodes_(config.StateSyncNodeIDs),
      stats_(config.Stats ? config.Stats : stats::NewClientSyncerStats()),
      blockParser_(config.BlockParser) {}

std::shared_ptr<client> NewClient(const ClientConfig& config) { return std::make_shared<client>(config); }

// The body lives in this source file, so it is instantiated just for the result types the Get
// methods here use; a call from another source file with a new R would not link. A failure to
// encode the request or to find its metric returns at once, since neither depends on a peer. Send
// and validation failures are retried.
template <class R>
Result<R> client::get(const Context& ctx, std::shared_ptr<const message::Request> req, const ParseFn<R>& parse) {
  // Encoded once, outside the loop; each attempt sends the same bytes.
  auto reqBytes = message::RequestToBytes(*codec_, req);
  if (!reqBytes.ok()) return reqBytes.error();
  auto metric = stats_->GetMetric(*req);
  if (!metric.ok()) return metric.error();
  const auto& lg = log::Root();
  Error lastErr;      // the last reply that failed to validate
  Error lastSendErr;  // the last request that got no reply
  auto pause = std::chrono::duration_cast<Clock::duration>(failedRequestSleepInterval);
  for (uint32_t attempt = 0;; ++attempt) {
    // The loop's one exit without a valid reply. A validation error is preferred over a send error
    // even if the send error is newer, because it says more about what went wrong. With neither
    // recorded, as when the context had ended before the first attempt, the context's own error is
    // returned unwrapped.
    if (Error ce = ctx.Err()) {
      const Error& last = lastErr ? lastErr : lastSendErr;
      if (!last) return ce;
      return Error::Text(Sprintf("request failed after %d attempts with last error %s and ctx error %s", attempt,
                                 last.text(), ce.text()));
    }
    metric.value()->IncRequested();
    const auto started = Clock::now();
    ids::NodeID nodeID{};
    Result<Bytes> reply = Bytes{};
    if (stateSyncNodes_.empty()) {
      auto r = networkClient_->SendAppRequestAny(ctx, StateSyncVersion, reqBytes.value());
      if (r.ok()) {
        nodeID = r.value().second;
        reply = std::move(r.value().first);
      } else {
        reply = r.error();
      }
    } else {
      // Round robin over the configured nodes, shared by concurrent calls, so a retry normally
      // moves on to another node. With three nodes and no other calls, the order of indexes is 1,
      // 2, 0, 1.
      const uint32_t idx = stateSyncNodeIdx_.fetch_add(1) + 1;
      nodeID = stateSyncNodes_[idx % stateSyncNodes_.size()];
      reply = networkClient_->SendAppRequest(ctx, nodeID, reqBytes.value());
    }
    const auto elapsed = Clock::now() - started;
    metric.value()->UpdateRequestLatency(elapsed);
    Error failure;
    if (!reply.ok()) {
      std::vector<log::Value> kv;
      // When any node may answer, a failed send leaves nodeID empty, and the log entry then omits
      // it.
      if (nodeID != ids::EmptyNodeID) kv = {"nodeID", nodeID.String()};
      kv.insert(kv.end(), {"attempt", attempt, "request", req->String(), "err", reply.error()});
      lg.Debug("request failed, retrying", std::move(kv));
      metric.value()->IncFailed();
      networkClient_->TrackBandwidth(nodeID, 0);
      lastSendErr = reply.error();
      failure = reply.error();
    } else {
      auto parsed = parse(*codec_, *req, reply.value());
      if (parsed.ok()) {
        // The added microsecond keeps the division defined when the clock shows no elapsed time. A
        // reply of 1,000,000 bytes after 0.5 s scores just under 2,000,000 bytes per second.
        const double secs = std::chrono::duration<double>(elapsed).count() + 1e-6;
        // Bandwidth is credited after parse has accepted the reply; a fast but invalid reply
        // scores 0 in the branch below.
        networkClient_->TrackBandwidth(nodeID, static_cast<double>(reply.value().size()) / secs);
        metric.value()->IncSucceeded();
        metric.value()->IncReceived(parsed.value().second);
        return std::move(parsed.value().first);
      }
      lastErr = parsed.error();
      lg.Info("could not validate response, retrying", {"nodeID", nodeID.String(), "attempt", attempt, "request",
                                                          req->String(), "err", lastErr});
      networkClient_->TrackBandwidth(nodeID, 0);
      metric.value()->IncFailed();
      metric.value()->IncInvalidResponse();
    }
    // A growing pause, cut short when the context ends.
    (void)ctx.Sleep(pause);
    // Pauses run 10, 20, 40 ms and so on up to 1280 ms; the next doubling, 2560 ms, is capped at 2
    // s and stays there.
    pause = std::min<Clock::duration>(pause * 2, std::chrono::duration_cast<Clock::duration>(maxRetrySleepInterval));
  }
}

Result<message::LeafsResponse> client::GetLeafs(const Context& ctx, const message::LeafsRequest& req) {
  auto r = std::make_shared<message::LeafsRequest>(req);
  return get<message::LeafsResponse>(ctx, r, parseLeafsResponse);
}

Result<std::vector<Bytes>> client::GetCode(const Context& ctx, const std::vector<Hash>& hashes) {
  auto r = std::make_shared<message::CodeRequest>();
  r->Hashes = hashes;
  auto res = get<std::vector<Bytes>>(ctx, r, parseCode);
  if (!res.ok()) return Error::Text(Sprintf("could not get code (%s): %s", r->String(), res.error().text()));
  return res;
}

Result<std::vector<std::shared_ptr<core::types::Block>>> client::GetBlocks(const Context& ctx, const Hash& hash,
                                                                           uint64_t height, uint16_t parents) {
  auto r = std::make_shared<message::BlockRequest>();
  r->Hash = hash;
  r->Height = height;
  r->Parents = parents;
  EthBlockParser* parser = blockParser_.get();
  // The lambda binds the parser so that parseBlocks fits the ParseFn shape. The raw pointer stays
  // valid because blockParser_ owns the object for the length of the call.
  ParseFn<std::vector<std::shared_ptr<core::types::Block>>> fn =
      [parser](codec::Manager& c, const message::Request& q, const Bytes& b) { return parseBlocks(parser, c, q, b); };
  auto res = get<std::vector<std::shared_ptr<core::types::Block>>>(ctx, r, fn);
  if (!res.ok()) return Error::Text(Sprintf("could not get blocks (%s) due to %s", hash.Hex(), res.error().text()));
  return res;
}

// Builds the proof database, works out the key bounds the reply claims to cover, and lets
// VerifyRangeProof check keys and values against the requested root. The returned count is the
// number of keys.
Result<std::pair<message::LeafsResponse, int64_t>> parseLeafsResponse(codec::Manager& c, const message::Request& req,
                                                                      const Bytes& reply) {
  const auto* lr = dynamic_cast<const message::LeafsRequest*>(&req);
  if (!lr) return Error::Text("leafs reply to a request that is not a LeafsRequest");
  auto tooMany = [&](size_t n) {
    return Error::Text(Sprintf("%s: (%d) > %d)", errTooManyLeaves.text(), n, lr->Limit));
  };
  // Refuse an oversized reply before decoding it.
  if (auto n = leadingCount(reply); n && *n > lr->Limit) return tooMany(*n);
  message::LeafsResponse resp;
  if (Error e = c.Unmarshal(reply, &resp)) return e;
  // The early check saw just the first list's count, so both lists are measured again once
  // decoded.
  if (resp.Keys.size() > lr->Limit || resp.Vals.size() > lr->Limit) {
    return tooMany(std::max(resp.Keys.size(), resp.Vals.size()));
  }
  if (resp.ProofVals.size() > maxProofNodes) {
    return Error::Text(Sprintf("%s: (%d) > %d", errTooManyProofNodes.text(), resp.ProofVals.size(), maxProofNodes));
  }
  if (resp.Keys.empty() && resp.ProofVals.empty()) return Error::Text("empty key response must include merkle proof");
  std::shared_ptr<ethdb::memorydb::Database> proof;
  // Without proof nodes the database pointer stays null, and VerifyRangeProof receives null rather
  // than an empty database.
  if (!resp.ProofVals.empty()) {
    proof = ethdb::memorydb::New();
    for (const auto& v : resp.ProofVals) {
      // Each node is stored under a hash computed here from its own bytes, so a node cannot be
      // passed off under another hash.
      if (Error e = proof->Put(crypto::Keccak256(v), v)) return e;
    }
  }
  // The proof must cover exactly what was returned. If keys came back, the upper bound is the last
  // of them, since a reply cut off by Limit stops before End; if none did, the bound stays at End.
  // An empty Start becomes zeros of matching length: with 32-byte keys, 32 zero bytes.
  Bytes firstKey = lr->Start;
  Bytes lastKey = lr->End;
  if (!resp.Keys.empty()) {
    lastKey = resp.Keys.back();
    if (lr->Start.empty()) firstKey.assign(lastKey.size(), 0);
  } else if (firstKey.empty()) {
    firstKey.assign(common::HashLength, 0);
  }
  auto more = trie::VerifyRangeProof(lr->Root, firstKey, lastKey, resp.Keys, resp.Vals, proof.get());
  // Closed before the result is examined, so the failure path releases it too.
  if (proof) proof->Close();
  if (!more.ok()) return Error::Text(errInvalidRangeProof.text() + " due to " + more.error().text());
  // syncTask decides from More whether to fetch another page, so it is set from the verification
  // result, replacing whatever the decoded reply held.
  resp.More = more.value();
  const int64_t n = static_cast<int64_t>(resp.Keys.size());
  return std::pair<message::LeafsResponse, int64_t>{std::move(resp), n};
}

Result<std::pair<std::vector<Bytes>, int64_t>> parseCode(codec::Manager& c, const message::Request& req,
                                                         const Bytes& reply) {
  const auto* cr = dynamic_cast<const message::CodeRequest*>(&req);
  if (!cr) return Error::Text("code reply to a request that is not a CodeRequest");
  auto badLen = [&](size_t n) {
    return Error::Text(
        Sprintf("%s (got %d) (requested %d)", errInvalidCodeResponseLen.text(), n, cr->Hashes.size()));
  };
  if (auto n = leadingCount(reply); n && *n != cr->Hashes.size()) return badLen(*n);
  message::CodeResponse resp;
  if (Error e = c.Unmarshal(reply, &resp)) return e;
  if (resp.Data.size() != cr->Hashes.size()) return badLen(resp.Data.size());
  // Sizes first: no oversized code is hashed.
  int64_t total = 0;
  for (size_t i = 0; i < resp.Data.size(); ++i) {
    if (resp.Data[i].size() > params::MaxCodeSize) {
      return Error::Text(Sprintf("%s: (hash %s) (size %d)", errMaxCodeSizeExceeded.text(), cr->Hashes[i].Hex(),
                                 resp.Data[i].size()));
    }
    total += static_cast<int64_t>(resp.Data[i].size());
  }
  // Codes are matched by position, so the right codes in a different order fail. The equal counts
  // checked above keep the index within Hashes.
  for (size_t i = 0; i < resp.Data.size(); ++i) {
    const Hash got = crypto::Keccak256Hash(resp.Data[i]);
    if (got != cr->Hashes[i]) {
      return Error::Text(Sprintf("%s for code at index %d: (got %s) (expected %s)", errHashMismatch.text(), i,
                                 got.Hex(), cr->Hashes[i].Hex()));
    }
  }
  // The second value is the total of code bytes, not the number of codes: codes of 100 and 50
  // bytes give 150. It goes to the IncReceived metric.
  return std::pair<std::vector<Bytes>, int64_t>{std::move(resp.Data), total};
}

Result<std::pair<std::vector<std::shared_ptr<core::types::Block>>, int64_t>> parseBlocks(EthBlockParser* parser,
                                                                                         codec::Manager& c,
                                                                                         const message::Request& req,
                                                                                         const Bytes& reply) {
  const auto* br = dynamic_cast<const message::BlockRequest*>(&req);
  if (!br) return Error::Text("block reply to a request that is not a BlockRequest");
  if (auto n = leadingCount(reply); n && *n > br->Parents) return errTooManyBlocks;
  message::BlockResponse resp;
  if (Error e = c.Unmarshal(reply, &resp)) return Error::Text(errUnmarshalResponse.text() + ": " + e.text());
  if (resp.Blocks.empty()) return errEmptyResponse;
  // Parents limits the whole list, including the block asked for by hash. With Parents at 32, a
  // reply of 10 linked blocks is accepted and one of 33 is refused.
  if (resp.Blocks.size() > br->Parents) return errTooManyBlocks;
  if (!parser) return Error::Text(errUnmarshalResponse.text() + ": no block parser");
  std::vector<std::shared_ptr<core::types::Block>> out;
  // Blocks must run from the requested one back through its ancestors. The first must have the
  // requested hash, and each accepted block's parent hash becomes the one expected next, so a gap,
  // a swap or a foreign block breaks the chain and rejects the whole reply.
  Hash want = br->Hash;
  for (const auto& b : resp.Blocks) {
    auto blk = parser->ParseEthBlock(b);
    if (!blk.ok()) return Error::Text(errUnmarshalResponse.text() + ": " + blk.error().text());
    const Hash got = blk.value()->GetHash();
    if (got != want) {
      return Error::Text(
          Sprintf("%s for block: (got %s) (expected %s)", errHashMismatch.text(), got.Hex(), want.Hex()));
    }
    want = blk.value()->ParentHash();
    out.push_back(std::move(blk.value()));
  }
  const int64_t n = static_cast<int64_t>(out.size());
  return std::pair<std::vector<std::shared_ptr<core::types::Block>>, int64_t>{std::move(out), n};
}

// ---- leaf syncer ----

CallbackLeafSyncer::CallbackLeafSyncer(std::shared_ptr<LeafClient> c, std::shared_ptr<TaskQueue> tasks)
    : client_(std::move(c)), done_(std::make_shared<Chan<Error>>(1)), tasks_(std::move(tasks)) {}

// Cancelling first makes workers that are waiting or fetching give up; the join then waits for the
// waiter thread, which uses this object's members. Without the cancel, the join could last as long
// as the queue stays open.
CallbackLeafSyncer::~CallbackLeafSyncer() {
  if (group_) group_->Ctx().cancel(utils::ErrCanceled);
  if (waiter_.joinable()) waiter_.join();
}

std::unique_ptr<CallbackLeafSyncer> NewCallbackLeafSyncer(std::shared_ptr<LeafClient> c,
                                                          std::shared_ptr<TaskQueue> tasks) {
  return std::make_unique<CallbackLeafSyncer>(std::move(c), std::move(tasks));
}

// group_ has to be set before any worker starts, because the workers reach their context through
// it.
void CallbackLeafSyncer::Start(const Context& ctx, int numThreads, std::function<Error(const Error&)> onFailure) {
  group_ = std::make_unique<utils::TaskGroup>(ctx);
  for (int i = 0; i < numThreads; ++i) {
    group_->Go([this] { return workerLoop(group_->Ctx()); });
  }
  waiter_ = std::jthread([this, onFailure = std::move(onFailure)] {
    // onFailure finishes before the result is sent, so whoever receives from Done() knows the
    // callback has run. An error from the callback itself is just logged; the workers' error is
    // still what gets delivered.
    Error err = group_->Wait();
    if (err && onFailure) {
      if (Error fe = onFailure(err)) log::Root().Error("error handling onFailure callback", {"err", fe});
    }
    // The channel holds one value, so this send does not wait for a receiver. The background
    // context lets the result through even when the group's context has been cancelled.
    done_->Send(Context::Background(), err);
    done_->Close();
  });
}

Error CallbackLeafSyncer::workerLoop(const Context& ctx) {
  for (;;) {
    std::shared_ptr<LeafSyncTask> task;
    auto got = utils::RecvOrEnd(*tasks_, ctx, task);
    if (!got.ok()) return got.error();
    // A false value without an error means there are no more tasks, and the worker ends
    // successfully.
    if (!got.value()) return {};
    if (Error e = syncTask(ctx, *task)) return e;
  }
}

// Fetches pages of up to 1024 leaves until the range is done. OnFinish runs only after every page
// went through OnLeafs without error; any failure returns early and leaves it uncalled.
Error CallbackLeafSyncer::syncTask(const Context& ctx, LeafSyncTask& task) {
  const Hash root = task.Root();
  Bytes start = task.Start();
  auto skip = task.OnStart();
  if (!skip.ok()) return skip.error();
  if (skip.value()) return {};
  const Bytes end = task.End();
  for (;;) {
    if (Error e = ctx.Err()) return e;
    message::LeafsRequest req;
    req.Root = root;
    req.Account = task.Account();
    req.Start = start;
    req.Limit = defaultLeafRequestLimit;
    req.NodeType = task.NodeType();
    auto resp = client_->GetLeafs(ctx, req);
    if (!resp.ok()) return Error::Text(errFailedToFetchLeafs.text() + ": " + resp.error().text());
    auto& r = resp.value();
    bool complete = false;
    if (!end.empty()) {
      // The request carries no End, so a page may run past the range; surplus keys are dropped
      // from the back with their values. With end 50 and keys 40, 50, 60, only 60 goes, as end is
      // inclusive. Dropping even one key proves the range was passed, so the task completes
      // whatever More says.
      while (!r.Keys.empty() && std::lexicographical_compare(end.begin(), end.end(), r.Keys.back().begin(),
                                                             r.Keys.back().end())) {
        r.Keys.pop_back();
        if (!r.Vals.empty()) r.Vals.pop_back();
        complete = true;
      }
    }
    // Copied before OnLeafs and taken after trimming, as the next page starts from it. OnLeafs may
    // be handed empty lists when the page had no keys in range.
    Bytes last = r.Keys.empty() ? Bytes{} : r.Keys.back();
    if (Error e = task.OnLeafs(r.Keys, r.Vals)) return e;
    if (complete || !r.More) return task.OnFinish();
    // With no last key the start could not advance, and the same request would repeat without end.
    if (last.empty()) return Error::Text("found no keys in a response with more set to true");
    // Start is inclusive, so the last key is incremented to avoid fetching it twice.
    utils::IncrOne(last);
    start = std::move(last);
  }
}

}  // namespace qc::vmengine::evmengine::evm::sync::client

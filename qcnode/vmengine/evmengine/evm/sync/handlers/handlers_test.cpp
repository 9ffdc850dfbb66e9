/*
 * Runs the leafs, code and block handlers against in-memory databases and checks the decoded
 * replies together with the counters they raise. The leafs tests build a trie with a StackTrie,
 * whose callback stores nodes under their hash, then ask for ranges and prove the answers against
 * the root as a client would. A dropped request shows up as an ok result that holds no bytes,
 * which is different from an error. The later tests put a snapshot tree beside the trie and spoil
 * its flat entries, to show that the reply still holds the trie's leaves.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/trie/proof.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::sync::handlers {
namespace {

// Counts the calls the tests look at.
class countingStats final : public stats::NoopHandlerStats {
 public:
  int invalid = 0, missingRoot = 0, tooMany = 0, dup = 0, missingCode = 0, missingBlock = 0, snapshotSuccess = 0;
  // Starts at a value no test expects, so that a reported 0 can be told from no report at all.
  uint32_t codeBytes = 12345;
  void IncMissingBlockHash() override { ++missingBlock; }
  void IncMissingCodeHash() override { ++missingCode; }
  void IncTooManyHashesRequested() override { ++tooMany; }
  void IncDuplicateHashesRequested() override { ++dup; }
  void UpdateCodeBytesReturned(uint32_t b) override { codeBytes = b; }
  void IncInvalidLeafsRequest() override { ++invalid; }
  void IncMissingRoot() override { ++missingRoot; }
  void IncSnapshotReadSuccess() override { ++snapshotSuccess; }
};

// The index goes into the first two bytes, high byte first, so keys sort in the order of i, as
// StackTrie needs its input ascending. For example key(300) begins 0x01 0x2C. Only the low 16 bits
// of i count, so indexes must stay below 65536 to give distinct keys.
Bytes key(int i) {
  Bytes k(32, 0);
  k[0] = static_cast<uint8_t>(i >> 8);
  k[1] = static_cast<uint8_t>(i);
  k[31] = 0x11;
  return k;
}

// A committed trie with a chosen number of leaves, plus the keys and values in trie order for
// comparing with replies. The handlers it makes share st, so counts add up over the requests of a
// test.
struct fixture {
  // db must stay declared before tdb, because members are initialised in this order and tdb is
  // built from db.
  std::shared_ptr<ethdb::memorydb::Database> db = ethdb::memorydb::New();
  std::shared_ptr<trie::Database> tdb = trie::NewDatabase(db);
  std::shared_ptr<countingStats> st = std::make_shared<countingStats>();
  Hash root{};
  std::vector<Bytes> keys, vals;

  explicit fixture(int leaves) {
    auto batch = db->NewBatch();
    // Finished nodes are collected in the batch under their hash, which is how the trie database
    // finds them again later.
    trie::StackTrie t([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
      (void)batch->Put(ethdb::ByteView(h.data(), h.size()), blob);
    });
    for (int i = 0; i < leaves; ++i) {
      keys.push_back(key(i));
      // The first byte wraps after 255 leaves (i = 255 gives 0x00, 0xAB), so values repeat in
      // large fixtures while the keys stay distinct.
      vals.push_back(Bytes{static_cast<uint8_t>(i + 1), 0xAB});
      (void)t.TryUpdate(keys.back(), vals.back());
    }
    // Commit flushes the nodes still held in the StackTrie, the root among them, so the batch can
    // be written only after it.
    root = t.Commit().value();
    (void)batch->Write();
  }
  // There is no snapshot provider here, so these handlers read their leaves from the trie alone.
  LeafsRequestHandler leafs() { return LeafsRequestHandler(tdb, nullptr, &message::Codec(), st); }
  // With the defaults, Start and End are empty and the range is open at both ends. Account keeps
  // its default, which asks for the account trie.
  message::LeafsRequest req(uint16_t limit, Bytes start = {}, Bytes end = {}) const {
    message::LeafsRequest r;
    r.Root = root;
    r.Start = std::move(start);
    r.End = std::move(end);
    r.Limit = limit;
    r.NodeType = message::StateTrieNode;
    return r;
  }
};

message::LeafsResponse decode(const Bytes& b) {
  message::LeafsResponse r;
  // An Error converts to true when it is set, so EXPECT_FALSE means the decoding worked. A failure
  // is recorded but does not stop the test.
  EXPECT_FALSE(message::Codec().Unmarshal(b, &r));
  return r;
}

// Whether the reply proves its range against root; the "more" answer.
Result<bool> verify(const Hash& root, const message::LeafsRequest& req, const message::LeafsResponse& r) {
  // The reply carries only the proof nodes, not their hashes, so the lookup by hash is rebuilt by
  // hashing each node again.
  auto proof = ethdb::memorydb::New();
  for (const auto& v : r.ProofVals) (void)proof->Put(crypto::Keccak256(v), v);
  // An empty Start means the lowest key. The handler proves 32 zero bytes in that case, and the
  // check has to use the same left edge.
  Bytes first = req.Start.empty() ? Bytes(32, 0) : req.Start;
  Bytes last = r.Keys.empty() ? Bytes{} : r.Keys.back();
  // Without proof nodes a null store is passed, and the leaves must then hash to root as a
  // complete trie.
  return trie::VerifyRangeProof(root, first, last, r.Keys, r.Vals, r.ProofVals.empty() ? nullptr : proof.get());
}

// Covers the four shapes of a reply: the whole trie, a prefix cut by the limit, a range cut by
// End, and a start past the last leaf.
TEST(LeafsRequestHandler, WholeTrieWithoutProofAndPrefixWithProof) {
  fixture f(10);
  auto h = f.leafs();
  auto all = h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, f.req(1024));
  ASSERT_TRUE(all.ok());
  auto r = decode(all.value());
  EXPECT_EQ(r.Keys, f.keys);
  EXPECT_EQ(r.Vals, f.vals);
  // Ten leaves fit in the limit and Start is empty, so the client can rebuild the root from the
  // leaves and needs no proof.
  EXPECT_TRUE(r.ProofVals.empty());

  auto four = decode(h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, f.req(4)).value());
  EXPECT_EQ(four.Keys, std::vector<Bytes>(f.keys.begin(), f.keys.begin() + 4));
  EXPECT_FALSE(four.ProofVals.empty());
  auto more = verify(f.root, f.req(4), four);
  ASSERT_TRUE(more.ok()) << more.error().text();
  // Four of ten leaves were served, so the verified range must report that more follow on its
  // right.
  EXPECT_TRUE(more.value());

  // End on an existing key: it is the last one served.
  auto upTo = decode(h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, f.req(100, {}, f.keys[6])).value());
  EXPECT_EQ(upTo.Keys.back(), f.keys[6]);
  // End is inclusive: indexes 0 to 6 make seven keys, well under the limit of 100, so it was End
  // that stopped the walk.
  EXPECT_EQ(upTo.Keys.size(), 7u);

  // A start after the last leaf: no keys, a proof of the start alone.
  auto none = decode(h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, f.req(10, Bytes(32, 0xFF))).value());
  EXPECT_TRUE(none.Keys.empty());
  EXPECT_FALSE(none.ProofVals.empty());
  auto noneMore = verify(f.root, f.req(10, Bytes(32, 0xFF)), none);
  ASSERT_TRUE(noneMore.ok()) << noneMore.error().text();
  // The proof shows that nothing lies at or after the start, which lets a client tell the end of
  // the trie from a withheld answer.
  EXPECT_FALSE(noneMore.value());
}

// With 1100 leaves and a limit of 5000, the reply holds 1024 and 76 remain, so the proof must also
// report more.
TEST(LeafsRequestHandler, LimitIsCappedAt1024) {
  fixture f(1100);
  auto h = f.leafs();
  auto r = decode(h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, f.req(5000)).value());
  EXPECT_EQ(r.Keys.size(), 1024u);
  EXPECT_TRUE(verify(f.root, f.req(5000), r).value());
}

// Each case breaks one field of an otherwise good request. Besides the empty reply it checks which
// counter went up, which tells a malformed request from one whose root cannot be opened.
TEST(LeafsRequestHandler, InvalidRequestsAreDropped) {
  fixture f(10);
  auto h = f.leafs();
  struct tc {
    const char* name;
    message::LeafsRequest req;
    int invalid, missingRoot;
  };
  auto withRoot = [&](Hash root) {
    auto r = f.req(10);
    r.Root = root;
    return r;
  };
  auto withType = [&](uint8_t t) {
    auto r = f.req(10);
    r.NodeType = t;
    return r;
  };
  Hash unknown{};
  // A well-formed hash that no stored node has, so the request passes validation and fails only
  // when the trie is opened.
  unknown.fill(0x42);
  std::vector<tc> cases = {
      {"limit 0", f.req(0), 1, 0},
      {"zero root", withRoot(Hash{}), 1, 0},
      {"empty root", withRoot(core::types::EmptyRootHash), 1, 0},
      {"start after end", f.req(10, f.keys[5], f.keys[2]), 1, 0},
      {"31-byte start", f.req(10, Bytes(31, 1)), 1, 0},
      {"unknown node type", withType(3), 1, 0},
      {"missing root", withRoot(unknown), 0, 1},
  };
  for (auto& c : cases) {
    // The counters are shared by all cases and are set back here, so the expected numbers stand
    // for one request.
    f.st->invalid = f.st->missingRoot = 0;
    auto out = h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, c.req);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_TRUE(out.value().empty()) << c.name;
    EXPECT_EQ(f.st->invalid, c.invalid) << c.name;
    EXPECT_EQ(f.st->missingRoot, c.missingRoot) << c.name;
  }
  // Without a trie database (the atomic trie) every request is dropped.
  LeafsRequestHandler none(nullptr, nullptr, &message::Codec(), f.st);
  auto r = f.req(10);
  r.NodeType = message::AtomicTrieNode;
  // Atomic trie keys are 40 bytes, a 32-byte hash length plus 8. A start of that size passes the
  // length check, so the drop comes from the absent trie database.
  r.Start = Bytes(40, 0);
  EXPECT_TRUE(none.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, r).value().empty());
}

TEST(CodeRequestHandler, LimitsDuplicatesAndMissingCode) {
  auto db = ethdb::memorydb::New();
  auto st = std::make_shared<countingStats>();
  std::vector<Hash> hashes;
  std::vector<Bytes> codes;
  for (int i = 0; i < 6; ++i) {
    codes.push_back(Bytes{static_cast<uint8_t>(i), 0x60, 0x80});
    hashes.push_back(crypto::Keccak256Hash(codes.back()));
    // Code 4 is hashed but not stored, which gives a valid hash that has no code behind it.
    if (i != 4) {
      ASSERT_FALSE(rawdb::WriteCode(*db, hashes.back(), codes.back()));
    }
  }
  CodeRequestHandler h(db, &message::Codec(), st);
  auto ask = [&](std::vector<Hash> hs) {
    message::CodeRequest r;
    r.Hashes = std::move(hs);
    return h.OnCodeRequest(Context::Background(), ids::EmptyNodeID, 0, r).value();
  };
  // Six hashes are over the limit for one request. The request of three below gets as far as the
  // lookup, as its missing-code count shows.
  EXPECT_TRUE(ask(hashes).empty());
  EXPECT_EQ(st->tooMany, 1);
  EXPECT_TRUE(ask({hashes[0], hashes[0]}).empty());
  EXPECT_EQ(st->dup, 1);
  EXPECT_TRUE(ask({hashes[3], hashes[4], hashes[5]}).empty());  // no partial reply
  EXPECT_EQ(st->missingCode, 1);
  // Asking for nothing is valid: the reply is an encoded response with no entries, unlike the
  // empty bytes of a dropped request.
  auto empty = ask({});
  message::CodeResponse er;
  ASSERT_FALSE(message::Codec().Unmarshal(empty, &er));
  EXPECT_TRUE(er.Data.empty());
  // The size was reported as 0, replacing the starting value of the counter.
  EXPECT_EQ(st->codeBytes, 0u);
  auto two = ask({hashes[1], hashes[0]});
  message::CodeResponse tr;
  ASSERT_FALSE(message::Codec().Unmarshal(two, &tr));
  // The codes come back in the order they were asked for, 1 before 0, and not in the order they
  // were stored.
  EXPECT_EQ(tr.Data, (std::vector<Bytes>{codes[1], codes[0]}));
}

// Finds blocks by hash alone and ignores the height, so a test can take a block out of the chain
// by erasing its entry.
class chainProvider final : public SyncDataProvider {
 public:
  std::map<Hash, std::shared_ptr<core::types::Block>> blocks;
  std::shared_ptr<core::types::Block> GetBlock(const Hash& h, uint64_t) override {
    auto it = blocks.find(h);
    // Null tells the handler that the block is not known.
    return it == blocks.end() ? nullptr : it->second;
  }
  core::state::snapshot::Tree* Snapshots() override { return nullptr; }
};

TEST(BlockRequestHandler, NewestFirstCappedAndWithoutProvider) {
  chainProvider p;
  Hash parent{};
  Hash newest{};
  // Builds blocks 0 to 99, each naming the hash of the one before. The first has a zero parent
  // hash, and newest ends as block 99.
  for (uint64_t n = 0; n < 100; ++n) {
    core::types::Header hd;
    hd.ParentHash = parent;
    hd.Number = common::BigInt(n);
    auto b = core::types::Block::NewBlockWithHeader(hd);
    parent = b->GetHash();
    p.blocks[parent] = b;
    newest = parent;
  }
  auto st = std::make_shared<countingStats>();
  BlockRequestHandler h(&p, &message::Codec(), st);
  message::BlockRequest r;
  r.Hash = newest;
  r.Height = 99;
  r.Parents = 100;
  auto out = h.OnBlockRequest(Context::Background(), ids::EmptyNodeID, 0, r).value();
  message::BlockResponse br;
  ASSERT_FALSE(message::Codec().Unmarshal(out, &br));
  // A hundred blocks were asked for and exist, so the 64 comes from the handler's own cap.
  EXPECT_EQ(br.Blocks.size(), 64u);
  // A chain that reaches a missing ancestor gives what it found.
  r.Parents = 200;
  // The request now starts at block 98, and block 97 is erased next. The walk finds one block,
  // then misses its parent once.
  r.Hash = p.blocks[newest]->ParentHash();
  p.blocks.erase(p.blocks[r.Hash]->ParentHash());
  out = h.OnBlockRequest(Context::Background(), ids::EmptyNodeID, 0, r).value();
  ASSERT_FALSE(message::Codec().Unmarshal(out, &br));
  EXPECT_EQ(br.Blocks.size(), 1u);
  EXPECT_EQ(st->missingBlock, 1);
  // Zero parents asks for no blocks, and the reply is empty.
  r.Parents = 0;
  EXPECT_TRUE(h.OnBlockRequest(Context::Background(), ids::EmptyNodeID, 0, r).value().empty());
  // Without a provider there is nowhere to look blocks up, so the request is dropped without an
  // error.
  BlockRequestHandler none(nullptr, &message::Codec(), st);
  r.Parents = 3;
  EXPECT_TRUE(none.OnBlockRequest(Context::Background(), ids::EmptyNodeID, 0, r).value().empty());
}

// Sends a request through the codec and back, then lets the decoded object choose the handler
// method through Handle, as a request from the network would.
TEST(SyncHandler, DispatchesDecodedRequests) {
  fixture f(10);
  auto h = NewSyncHandler(nullptr, f.tdb, nullptr, &message::Codec(), stats::NewHandlerStats(false));
  auto bytes = message::RequestToBytes(message::Codec(), std::make_shared<message::LeafsRequest>(f.req(3)));
  auto req = message::BytesToRequest(message::Codec(), bytes.value());
  ASSERT_TRUE(req.ok());
  auto out = req.value()->Handle(Context::Background(), ids::EmptyNodeID, 0, *h);
  EXPECT_EQ(decode(out.value()).Keys.size(), 3u);
  // The atomic trie and blocks have no source here: dropped, never failed.
  auto at = f.req(3);
  at.NodeType = message::AtomicTrieNode;
  EXPECT_TRUE(at.Handle(Context::Background(), ids::EmptyNodeID, 0, *h).value().empty());
  message::BlockRequest br;
  br.Hash = f.root;
  br.Parents = 1;
  EXPECT_TRUE(br.Handle(Context::Background(), ids::EmptyNodeID, 0, *h).value().empty());
}

TEST(HandlerStats, DisabledRegistersNothing) {
  // The registry is shared by the process, so the check compares names before and after and does
  // not expect an empty registry.
  const auto before = metrics::DefaultRegistry().Names();
  auto s = stats::NewHandlerStats(false);
  // Using the disabled stats must not register a metric on first use either.
  s->IncLeafsRequest();
  EXPECT_EQ(metrics::DefaultRegistry().Names(), before);
  auto on = stats::NewHandlerStats(true);
  auto names = metrics::DefaultRegistry().Names();
  EXPECT_TRUE(std::find(names.begin(), names.end(), "leafs_request_snapshot_segment_invalid") != names.end());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::handlers

namespace qc::vmengine::evmengine::evm::sync::handlers {
namespace {

// An account trie whose flat state sits in a snapshot tree beside it.
class snapProvider final : public SyncDataProvider {
 public:
  // The provider owns the tree and hands out a bare pointer, so it must outlive the handlers that
  // are given its address.
  std::unique_ptr<core::state::snapshot::Tree> tree;
  std::shared_ptr<core::types::Block> GetBlock(const Hash&, uint64_t) override { return nullptr; }
  core::state::snapshot::Tree* Snapshots() override { return tree.get(); }
};

// A request for the whole storage trie root of owner.
message::LeafsRequest storageReq(const Hash& root, const Hash& owner, uint16_t limit) {
  message::LeafsRequest r;
  r.Root = root;
  // A non-zero owner makes the handler read storage slots instead of accounts. Start and End stay
  // empty, which asks for the trie from its first key.
  r.Account = owner;
  r.Limit = limit;
  r.NodeType = message::StateTrieNode;
  return r;
}

// Compares a handler that has a snapshot with one that reads only the trie, first on matching flat
// data and then on spoiled data. It goes on to a storage trie and to a state root outside the
// snapshot.
TEST(LeafsRequestHandler, SnapshotLeavesAreCheckedAgainstTheTrie) {
  auto db = ethdb::memorydb::New();
  auto batch = db->NewBatch();
  trie::StackTrie t([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
    (void)batch->Put(ethdb::ByteView(h.data(), h.size()), blob);
  });
  std::vector<std::pair<Hash, Bytes>> accounts;
  std::vector<core::types::StateAccount> raw;
  // Each account is stored twice: in full RLP as a trie leaf, and in the slim form as a flat entry
  // under the same hashed key.
  for (int i = 0; i < 300; ++i) {
    core::types::StateAccount a;
    a.Nonce = static_cast<uint64_t>(i);
    a.Balance = common::BigInt(static_cast<uint64_t>(i) + 1);
    a.Root = core::types::EmptyRootHash;
    a.CodeHash = core::types::EmptyCodeHash.Bytes();
    Bytes n{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    const Hash k = crypto::Keccak256Hash(n);
    accounts.emplace_back(k, rlp::EncodeToBytes(a).value());
    (void)rawdb::WriteAccountSnapshot(*db, k,
                                      core::state::snapshot::SlimAccountRLP(a.Nonce, a.Balance, a.Root, a.CodeHash));
  }
  // Hashing scatters the keys, and the StackTrie needs them ascending. After sorting, accounts[i]
  // is also the i-th leaf of the trie.
  std::sort(accounts.begin(), accounts.end());
  for (auto& [k, v] : accounts) (void)t.TryUpdate(ethdb::ByteView(k.data(), k.size()), v);
  const Hash root = t.Commit().value();
  (void)batch->Write();
  auto tdb = trie::NewDatabase(db);
  snapProvider p;
  p.tree = std::make_unique<core::state::snapshot::Tree>(core::state::snapshot::Config{}, db, tdb, root);
  LeafsRequestHandler plain(tdb, nullptr, &message::Codec(), stats::NewNoopHandlerStats());
  LeafsRequestHandler withSnap(tdb, &p, &message::Codec(), stats::NewNoopHandlerStats());
  message::LeafsRequest req;
  req.Root = root;
  req.Limit = 200;
  req.NodeType = message::StateTrieNode;
  const auto want = decode(plain.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, req).value());
  // 200 of 300 leaves keeps the request inside the trie, so the spoiled entries 100 and 150 both
  // fall within the range.
  ASSERT_EQ(want.Keys.size(), 200u);
  EXPECT_EQ(decode(withSnap.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, req).value()).Keys, want.Keys);
  // A wrong flat entry in the range: the reply still holds the trie's leaves.
  core::types::StateAccount wrong;
  wrong.Nonce = 999999;
  wrong.Balance = common::BigInt(5);
  wrong.Root = core::types::EmptyRootHash;
  wrong.CodeHash = core::types::EmptyCodeHash.Bytes();
  (void)rawdb::WriteAccountSnapshot(
      *db, accounts[100].first,
      core::state::snapshot::SlimAccountRLP(wrong.Nonce, wrong.Balance, wrong.Root, wrong.CodeHash));
  (void)rawdb::DeleteAccountSnapshot(*db, accounts[150].first);
  // With entry 150 gone, the flat read takes 200 entries by reaching index 200. The reply must
  // still end at index 199 and include leaf 150.
  auto got = decode(withSnap.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, req).value());
  EXPECT_EQ(got.Keys, want.Keys);
  EXPECT_EQ(got.Vals, want.Vals);
  EXPECT_TRUE(verify(root, req, got).ok());

  // A storage trie's root names no snapshot layer: its slots come from the
  // flat state on disk, checked against the trie.
  const Hash owner = accounts[7].first;
  trie::StackTrie st([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
    (void)db->Put(ethdb::ByteView(h.data(), h.size()), blob);
  });
  // The same encoded value goes into the trie and the flat state, so all twenty slots match.
  for (int i = 0; i < 20; ++i) {
    const Bytes v = rlp::EncodeToBytes(Bytes{static_cast<uint8_t>(i + 1)}).value();
    (void)st.TryUpdate(key(i), v);
    (void)rawdb::WriteStorageSnapshot(*db, owner, common::BytesToHash(key(i)), v);
  }
  const Hash storageRoot = st.Commit().value();
  auto counted = std::make_shared<countingStats>();
  LeafsRequestHandler snapCounted(tdb, &p, &message::Codec(), counted);
  auto served = snapCounted.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, storageReq(storageRoot, owner, 100));
  ASSERT_TRUE(served.ok());
  ASSERT_FALSE(served.value().empty());
  EXPECT_EQ(decode(served.value()).Keys.size(), 20u);
  // The limit of 100 was not reached and the slots hash to the root, so the flat state alone
  // answered.
  EXPECT_EQ(counted->snapshotSuccess, 1);
  // A state root the snapshot does not hold is served from its trie.
  trie::StackTrie other([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
    (void)db->Put(ethdb::ByteView(h.data(), h.size()), blob);
  });
  // The leaves only need to make a root unknown to the snapshot, so existing account values are
  // reused under small test keys.
  for (int i = 0; i < 5; ++i) (void)other.TryUpdate(key(i), accounts[static_cast<size_t>(i)].second);
  req.Root = other.Commit().value();
  auto fromTrie = snapCounted.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, req);
  ASSERT_TRUE(fromTrie.ok());
  ASSERT_FALSE(fromTrie.value().empty());
  // The account iterator cannot be opened for this root, which sends the request to the trie
  // instead of failing it.
  EXPECT_EQ(decode(fromTrie.value()).Keys.size(), 5u);
}

// A whole small storage trie read from the flat state goes out without a
// proof, and only when the flat entries are exactly the trie's leaves: a
// changed, missing or extra entry still gets the trie's leaves.
TEST(LeafsRequestHandler, WholeStorageTrieFromFlatStateMatchesItsTrie) {
  struct flatCase {
    const char* name;
    int changed, missing, extra;  // index of the slot to change / drop, or -1; an extra slot after the last
  };
  const flatCase cases[] = {
      {"exact", -1, -1, 0}, {"changed", 3, -1, 0}, {"missing", -1, 0, 0}, {"extra", -1, -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = ethdb::memorydb::New();
    const Hash owner = crypto::Keccak256Hash(Bytes{0x01});
    trie::StackTrie st([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
      (void)db->Put(ethdb::ByteView(h.data(), h.size()), blob);
    });
    std::vector<Bytes> keys, vals;
    for (int i = 0; i < 6; ++i) {
      // Steps of 7 leave room between the keys and keep them ascending, with key(35) as the last.
      keys.push_back(key(i * 7));
      vals.push_back(rlp::EncodeToBytes(Bytes{static_cast<uint8_t>(i + 1), 0x42}).value());
      (void)st.TryUpdate(keys.back(), vals.back());
      // The skip comes after the trie update, so the slot exists in the trie but not in the flat
      // state.
      if (i == c.missing) continue;
      const Bytes flat = i == c.changed ? rlp::EncodeToBytes(Bytes{0x99}).value() : vals.back();
      (void)rawdb::WriteStorageSnapshot(*db, owner, common::BytesToHash(keys.back()), flat);
    }
    // Index 900 sorts after the last real key, key(35), so the flat read returns one slot that the
    // trie does not have.
    if (c.extra) (void)rawdb::WriteStorageSnapshot(*db, owner, common::BytesToHash(key(900)), Bytes{0x05});
    const Hash root = st.Commit().value();
    auto tdb = trie::NewDatabase(db);
    snapProvider p;
    // Storage requests read at the tree's disk root, so the tree needs no layer named after a
    // storage trie.
    p.tree = std::make_unique<core::state::snapshot::Tree>(core::state::snapshot::Config{}, db, tdb, root);
    auto counted = std::make_shared<countingStats>();
    LeafsRequestHandler h(tdb, &p, &message::Codec(), counted);
    const auto req = storageReq(root, owner, 1024);
    auto served = h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, req);
    ASSERT_TRUE(served.ok());
    ASSERT_FALSE(served.value().empty());
    const auto got = decode(served.value());
    EXPECT_EQ(got.Keys, keys);
    EXPECT_EQ(got.Vals, vals);
    // Holds for the spoiled cases too: the walk that fills in from the trie also reaches its end
    // from an empty start, so no proof is sent.
    EXPECT_TRUE(got.ProofVals.empty());
    auto more = verify(root, req, got);
    ASSERT_TRUE(more.ok()) << more.error().text();
    EXPECT_FALSE(more.value());
    // Only the exact case counts as a snapshot success. In the other three the flat entries fail
    // the check against the root and the trie supplies the leaves.
    EXPECT_EQ(counted->snapshotSuccess, c.changed < 0 && c.missing < 0 && !c.extra ? 1 : 0);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::handlers

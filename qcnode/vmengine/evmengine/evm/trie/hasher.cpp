#include "vmengine/evmengine/evm/trie/hasher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/trie/flatrlp.h"

namespace qc::vmengine::evmengine::evm::trie {

namespace {

std::mutex poolMu;
std::vector<hasher*>& pool() {
  static auto* p = new std::vector<hasher*>();
  return *p;
}
constexpr size_t kMaxIdleHashers = 64;

bool isHash(const Node& n) { return n && n->kind == NodeKind::Hash; }

// The helper threads of parallel hashing, started on first use and kept for
// the life of the process (a thread per fan-out would cost far more than the
// hashing it shares). The caller of run takes slots as well, so a fan-out
// finishes even while every helper is busy elsewhere or not yet awake.
class fanOutPool {
 public:
  static fanOutPool& get() {
    static auto* p = new fanOutPool();
    return *p;
  }

  // Calls fn once for each of 0 .. count-1, on the caller and the helpers;
  // returns once every call has returned.
  void run(int count, const std::function<void(int)>& fn) {
    auto j = std::make_shared<job>();
    j->fn = &fn;
    j->count = count;
    if (helpers_ > 0) {
      {
        std::lock_guard l(mu_);
        jobs_.push_back(j);
      }
      cv_.notify_all();
    }
    j->work();
    {
      std::unique_lock l(j->mu);
      j->cv.wait(l, [&] { return j->done == j->count; });
    }
    if (helpers_ > 0) {
      std::lock_guard l(mu_);
      if (auto it = std::find(jobs_.begin(), jobs_.end(), j); it != jobs_.end()) jobs_.erase(it);
    }
  }

 private:
  struct job {
    const std::function<void(int)>* fn = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // Takes slots until none is left; fn is only called for a slot taken
    // before the last one is done, so it is alive while called.
    void work() {
      for (int i; (i = next.fetch_add(1)) < count;) {
        (*fn)(i);
        std::lock_guard l(mu);
        if (++done == count) cv.notify_all();
      }
    }
  };

  fanOutPool() {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    helpers_ = std::clamp(hw - 1, 0, 15);
    for (int i = 0; i < helpers_; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !jobs_.empty(); });
      std::shared_ptr<job> j = jobs_.front();
      if (j->next.load() >= j->count) {
        jobs_.pop_front();
        continue;
      }
      l.unlock();
      j->work();
      l.lock();
    }
  }

  int helpers_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<job>> jobs_;
};

}  // namespace

hasher::hasher() : sha_(crypto::NewKeccakState()), encbuf_(rlp::getEncBuffer()) {
  tmp_.reserve(550);
  encbuf_->reset();
}

hasher::~hasher() { rlp::putEncBuffer(encbuf_); }

hasher* newHasher(bool parallel) {
  hasher* h = nullptr;
  {
    std::lock_guard l(poolMu);
    if (!pool().empty()) {
      h = pool().back();
      pool().pop_back();
    }
  }
  if (!h) h = new hasher();
  h->parallel = parallel;
  return h;
}

void returnHasherToPool(hasher* h) {
  {
    std::lock_guard l(poolMu);
    if (pool().size() < kMaxIdleHashers) {
      pool().push_back(h);
      return;
    }
  }
  delete h;
}

// Hashing walks the dirty nodes once: each gets one cached copy whose
// children are the children's cached copies, and is encoded in its
// collapsed form straight from that copy (compact key, hashed children as
// their hashes, embedded children inline) without building collapsed nodes.

std::pair<Node, Node> hasher::hash(const Node& n, bool force, bool owned) {
  cacheInfo c = nodeCache(n);
  if (!c.hash->empty()) return {std::make_shared<hashNode>(*c.hash), n};
  if (n->kind != NodeKind::Short && n->kind != NodeKind::Full) return {n, n};
  Node cached = hashCached(n, force, owned);
  const Bytes& h = *nodeCache(cached).hash;
  if (!h.empty()) return {std::make_shared<hashNode>(h), cached};
  // Embedded: the collapsed node itself.
  return {proofHash(cached).first, cached};
}

namespace {
bool unhashedInner(const Node& n) {
  return n && (n->kind == NodeKind::Full || n->kind == NodeKind::Short) && nodeCache(n).hash->empty();
}
// n itself when mine, else a fresh copy of it held in copy.
template <class T>
T* writableNode(const Node& n, bool mine, std::shared_ptr<T>& copy) {
  if (mine) return &mutableAs<T>(n);
  copy = std::make_shared<T>(as<T>(n));
  return copy.get();
}
}  // namespace

// A node the caller alone holds (see ownedNode) takes its hashes in place
// and is its own cached copy; any other is copied.
Node hasher::hashCached(const Node& n, bool force, bool owned) {
  const bool mine = ownedNode(n, owned);
  if (n->kind == NodeKind::Short) {
    std::shared_ptr<shortNode> copy;
    shortNode* cached = writableNode(n, mine, copy);
    if (unhashedInner(cached->Val)) cached->Val = hashCached(cached->Val, false, mine);
    setHash(cached->flags, *cached, force);
    return mine ? n : Node(std::move(copy));
  }
  std::shared_ptr<fullNode> copy;
  fullNode* cached = writableNode(n, mine, copy);
  auto hashChild = [&](hasher& h, int i) {
    Node& child = cached->Children[i];
    if (unhashedInner(child)) child = h.hashCached(child, false, mine);
  };
  if (parallel) {
    fanOutPool::get().run(16, [&](int i) {
      pooledHasher h(false);
      hashChild(*h, i);
    });
  } else {
    for (int i = 0; i < 16; ++i) hashChild(*this, i);
  }
  setHash(cached->flags, *cached, force);
  return mine ? n : Node(std::move(copy));
}

void hasher::setHash(nodeFlag& flags, const node& cached, bool force) {
  const size_t payload = collapsedPayload(cached);
  const size_t size = flatrlp::listSize(payload);
  if (size < 32 && !force) {
    flags.hash.clear();  // stored inside its parent
    return;
  }
  tmp_.resize(size);
  putCollapsed(cached, tmp_.data(), payload);
  Hash h = crypto::HashData(sha_, tmp_);
  flags.hash.assign(h.begin(), h.end());
}

// The collapsed encoding of a cached node, written straight into a buffer
// of its size: a hashed child is its hash, an unhashed one (under 32 bytes)
// its own collapsed encoding, any other child its plain encoding.
size_t hasher::collapsedPayload(const node& n) {
  size_t payload = 0;
  if (n.kind == NodeKind::Short) {
    const auto& sn = static_cast<const shortNode&>(n);
    payload = flatrlp::compactStringSize(sn.Key) + childSize(sn.Val);
  } else {
    for (const auto& c : static_cast<const fullNode&>(n).Children) payload += childSize(c);
  }
  return payload;
}

size_t hasher::childSize(const Node& c) {
  if (!c) return 1;
  switch (c->kind) {
    case NodeKind::Full:
    case NodeKind::Short: {
      const Bytes& h = *nodeCache(c).hash;
      return h.empty() ? flatrlp::listSize(collapsedPayload(*c)) : flatrlp::stringSize(h);
    }
    case NodeKind::Hash:
      return flatrlp::stringSize(as<hashNode>(c).data);
    case NodeKind::Value:
      return flatrlp::stringSize(as<valueNode>(c).data);
    case NodeKind::Raw:
      return as<rawNode>(c).data.size();
    default:
      return nodeToBytes(c).size();
  }
}

uint8_t* hasher::putCollapsed(const node& n, uint8_t* out, size_t payload) {
  out = flatrlp::putListHead(out, payload);
  if (n.kind == NodeKind::Short) {
    const auto& sn = static_cast<const shortNode&>(n);
    out = flatrlp::putCompactString(out, sn.Key);
    return putChild(sn.Val, out);
  }
  for (const auto& c : static_cast<const fullNode&>(n).Children) out = putChild(c, out);
  return out;
}

uint8_t* hasher::putChild(const Node& c, uint8_t* out) {
  if (!c) {
    *out++ = rlp::EmptyStringByte;
    return out;
  }
  switch (c->kind) {
    case NodeKind::Full:
    case NodeKind::Short: {
      const Bytes& h = *nodeCache(c).hash;
      if (!h.empty()) return flatrlp::putString(out, h);
      return putCollapsed(*c, out, collapsedPayload(*c));
    }
    case NodeKind::Hash:
      return flatrlp::putString(out, as<hashNode>(c).data);
    case NodeKind::Value:
      return flatrlp::putString(out, as<valueNode>(c).data);
    case NodeKind::Raw: {
      const Bytes& d = as<rawNode>(c).data;
      if (!d.empty()) std::memcpy(out, d.data(), d.size());
      return out + d.size();
    }
    default: {
      const Bytes d = nodeToBytes(c);
      if (!d.empty()) std::memcpy(out, d.data(), d.size());
      return out + d.size();
    }
  }
}

std::pair<std::shared_ptr<shortNode>, std::shared_ptr<shortNode>> hasher::hashShortNodeChildren(const shortNode& n) {
  auto collapsed = std::make_shared<shortNode>(n);
  auto cached = std::make_shared<shortNode>(n);
  collapsed->Key = hexToCompact(n.Key);
  if (n.Val && (n.Val->kind == NodeKind::Full || n.Val->kind == NodeKind::Short)) {
    std::tie(collapsed->Val, cached->Val) = hash(n.Val, false);
  }
  return {collapsed, cached};
}

std::pair<std::shared_ptr<fullNode>, std::shared_ptr<fullNode>> hasher::hashFullNodeChildren(const fullNode& n) {
  auto collapsed = std::make_shared<fullNode>(n);
  auto cached = std::make_shared<fullNode>(n);
  for (int i = 0; i < 16; ++i) {
    if (n.Children[i]) {
      std::tie(collapsed->Children[i], cached->Children[i]) = hash(n.Children[i], false);
    } else {
      collapsed->Children[i] = nilValueNode();
    }
  }
  return {collapsed, cached};
}

Node hasher::toHash(const Node& n, bool force) {
  encodeNode(*encbuf_, n);
  const Bytes& enc = encodedBytes();
  if (enc.size() < 32 && !force) return n;  // Nodes smaller than 32 bytes are stored inside their parent
  return hashData(enc);
}

const Bytes& hasher::encodedBytes() {
  tmp_.resize(static_cast<size_t>(encbuf_->size()));
  encbuf_->copyTo(tmp_.data());
  encbuf_->reset();
  return tmp_;
}

Node hasher::hashData(ByteView data) {
  Hash h = crypto::HashData(sha_, data);
  return std::make_shared<hashNode>(Bytes(h.begin(), h.end()));
}

std::pair<Node, Node> hasher::proofHash(const Node& n) {
  switch (n->kind) {
    case NodeKind::Short: {
      Node collapsed = hashShortNodeChildren(as<shortNode>(n)).first;
      return {collapsed, toHash(collapsed, false)};
    }
    case NodeKind::Full: {
      Node collapsed = hashFullNodeChildren(as<fullNode>(n)).first;
      return {collapsed, toHash(collapsed, false)};
    }
    default:
      return {n, n};
  }
}

// ---- node sets ----

std::string leaf::String() const { return "{" + hexOf(blob) + " " + parent.Hex() + "}"; }

void NodeSet::markUpdated(const std::string& path, memoryNode n, Bytes prev) {
  updates.order.push_back(path);
  auto [it, fresh] = updates.nodes.try_emplace(path);
  it->second.node = std::move(n);
  it->second.prev = std::move(prev);
}

std::vector<Hash> NodeSet::Hashes() const {
  std::vector<Hash> ret;
  ret.reserve(updates.nodes.size());
  for (const auto& [path, n] : updates.nodes) ret.push_back(n.node.hash);
  return ret;
}

namespace {
ByteView pathView(const std::string& p) { return {reinterpret_cast<const uint8_t*>(p.data()), p.size()}; }
}  // namespace

std::string NodeSet::Summary() const {
  std::string out = "nodeset owner: " + owner.Hex() + "\n";
  for (const auto& path : updates.order) {
    out += "  [+]: " + hexOf(pathView(path)) + " -> " + updates.nodes.at(path).node.hash.Hex() + "\n";
  }
  for (const auto& [path, prev] : deletes) out += "  [-]: " + hexOf(pathView(path)) + " -> " + hexOf(prev) + "\n";
  for (const auto& l : leaves) out += "[leaf]: " + l->String() + "\n";
  return out;
}

std::shared_ptr<NodeSet> NewNodeSet(const Hash& owner) { return std::make_shared<NodeSet>(owner); }

Error MergedNodeSet::Merge(std::shared_ptr<NodeSet> other) {
  if (sets.count(other->owner)) return Error::Text("duplicate trie for owner " + other->owner.Hex());
  sets[other->owner] = std::move(other);
  return Error();
}

std::shared_ptr<MergedNodeSet> NewMergedNodeSet() { return std::make_shared<MergedNodeSet>(); }

std::shared_ptr<MergedNodeSet> NewWithNodeSet(std::shared_ptr<NodeSet> set) {
  auto m = NewMergedNodeSet();
  (void)m->Merge(std::move(set));
  return m;
}

// ---- committer ----

// The commit walk builds each stored node's raw form directly (compact key,
// committed children as hash nodes, embedded children in raw form) and
// keeps the path in one buffer that grows and shrinks with the walk.

namespace {
// Counts the nodes the commit walk stores below n (the hashed ones it
// visits), so the node set is sized before the walk, and checks that the
// walk meets no node it cannot commit: once it starts it cannot fail, so the
// nodes it takes storage from are never left half committed. Returns the
// first node it cannot commit, or none.
const Node* commitCount(const Node& n, size_t& count) {
  switch (n->kind) {
    case NodeKind::Short: {
      const auto& sn = as<shortNode>(n);
      if (!sn.flags.hash.empty() && !sn.flags.dirty) return nullptr;
      if (!sn.flags.hash.empty()) ++count;
      return sn.Val && sn.Val->kind == NodeKind::Full ? commitCount(sn.Val, count) : nullptr;
    }
    case NodeKind::Full: {
      const auto& fn = as<fullNode>(n);
      if (!fn.flags.hash.empty() && !fn.flags.dirty) return nullptr;
      if (!fn.flags.hash.empty()) ++count;
      for (int i = 0; i < 16; ++i) {
        if (!fn.Children[i]) continue;
        if (const Node* bad = commitCount(fn.Children[i], count)) return bad;
      }
      return nullptr;
    }
    case NodeKind::Hash:
      return nullptr;
    default:
      return &n;
  }
}

// The compact form of a nibble key, made in the key's own storage (each
// compact byte lands at or before the nibbles it is made of).
void hexToCompactInPlace(Bytes& key) {
  const bool term = hasTerm(key);
  const size_t n = key.size() - (term ? 1 : 0);
  const size_t skip = n & 1;
  const uint8_t flag = static_cast<uint8_t>((term ? 1 << 5 : 0) | (skip ? (1 << 4) | key[0] : 0));
  for (size_t bi = 1, ni = skip; ni < n; ++bi, ni += 2) key[bi] = static_cast<uint8_t>(key[ni] << 4 | key[ni + 1]);
  key.resize(n / 2 + 1);
  key[0] = flag;
}
}  // namespace

Result<std::pair<Node, std::shared_ptr<NodeSet>>> committer::Commit(const Node& n, bool owned) {
  // The set is sized before the walk fills it, so its map never rehashes.
  size_t count = 0;
  if (const Node* bad = commitCount(n, count)) {
    return Error::Text(util::strfmt::Sprintf("%v: invalid node: %v", "trie.node", nodeString(*bad)));
  }
  nodes_->updates.order.reserve(nodes_->updates.order.size() + count);
  nodes_->updates.nodes.reserve(nodes_->updates.nodes.size() + count);
  std::string path;
  auto h = commit(path, n, owned);
  if (!h.ok()) return h.error();
  if (!isHash(*h)) return Error::Text("committed root is not a hash node");
  return std::make_pair(*h, nodes_);
}

Result<Node> committer::commit(std::string& path, const Node& n, bool owned) {
  cacheInfo c = nodeCache(n);
  if (!c.hash->empty() && !c.dirty) return Node(std::make_shared<hashNode>(*c.hash));
  const bool mine = ownedNode(n, owned);
  switch (n->kind) {
    case NodeKind::Short: {
      const auto& sn = as<shortNode>(n);
      Node val;
      if (!sn.Val || sn.Val->kind != NodeKind::Full) {
        val = mine ? std::move(mutableAs<shortNode>(n).Val) : sn.Val;
      } else {
        const size_t depth = path.size();
        path.append(sn.Key.begin(), sn.Key.end());
        auto child = commit(path, sn.Val, mine);
        path.resize(depth);
        if (!child.ok()) return child.error();
        val = std::move(*child);
      }
      // A node the walk alone holds gives its key's storage (and value) to
      // the raw form.
      Bytes key;
      if (mine) {
        key = std::move(mutableAs<shortNode>(n).Key);
        hexToCompactInPlace(key);
      } else {
        key = hexToCompact(sn.Key);
      }
      return store(path, n, std::make_shared<rawShortNode>(std::move(key), std::move(val)), mine);
    }
    case NodeKind::Full: {
      const auto& fn = as<fullNode>(n);
      auto raw = std::make_shared<rawFullNode>();
      for (int i = 0; i < 16; ++i) {
        const Node& child = fn.Children[i];
        if (!child || child->kind == NodeKind::Hash) {
          raw->Children[i] = mine ? std::move(mutableAs<fullNode>(n).Children[i]) : child;
          continue;
        }
        path.push_back(static_cast<char>(i));
        auto r = commit(path, child, mine);
        path.pop_back();
        if (!r.ok()) return r.error();
        raw->Children[i] = std::move(*r);
      }
      raw->Children[16] = simplifyNode(fn.Children[16]);
      return store(path, n, std::move(raw), mine);
    }
    case NodeKind::Hash:
      return n;
    default:
      return Error::Text(util::strfmt::Sprintf("%v: invalid node: %v", "trie.node", nodeString(n)));
  }
}

Node committer::store(const std::string& path, const Node& n, Node raw, bool mine) {
  cacheInfo c = nodeCache(n);
  // Nodes without a hash live inside their parent.
  if (c.hash->empty()) return raw;
  memoryNode mn;
  mn.hash = common::BytesToHash(*c.hash);
  mn.size = static_cast<uint16_t>(estimateSize(raw));
  mn.node = std::move(raw);
  if (collectLeaf_ && mn.node->kind == NodeKind::RawShort) {
    const Node& v = as<rawShortNode>(mn.node).Val;
    if (v && v->kind == NodeKind::Value) {
      auto l = std::make_shared<leaf>();
      l->blob = as<valueNode>(v).data;
      l->parent = mn.hash;
      nodes_->addLeaf(std::move(l));
    }
  }
  nodes_->markUpdated(path, std::move(mn), {});
  if (mine) {
    Bytes& h = n->kind == NodeKind::Short ? mutableAs<shortNode>(n).flags.hash : mutableAs<fullNode>(n).flags.hash;
    return std::make_shared<hashNode>(std::move(h));
  }
  return std::make_shared<hashNode>(*c.hash);
}

int estimateSize(const Node& n) {
  if (!n) return 1;
  switch (n->kind) {
    case NodeKind::Short:
      return 3 + static_cast<int>(as<shortNode>(n).Key.size()) + estimateSize(as<shortNode>(n).Val);
    case NodeKind::RawShort:
      return 3 + static_cast<int>(as<rawShortNode>(n).Key.size()) + estimateSize(as<rawShortNode>(n).Val);
    case NodeKind::Full:
    case NodeKind::RawFull: {
      const auto& ch = n->kind == NodeKind::Full ? as<fullNode>(n).Children : as<rawFullNode>(n).Children;
      int s = 3;
      for (int i = 0; i < 16; ++i) s += ch[i] ? estimateSize(ch[i]) : 1;
      return s;
    }
    case NodeKind::Value:
      return 1 + static_cast<int>(as<valueNode>(n).data.size());
    case NodeKind::Hash:
      return 1 + static_cast<int>(as<hashNode>(n).data.size());
    default:
      return 0;
  }
}

Node simplifyNode(const Node& n) {
  if (!n) return n;
  switch (n->kind) {
    case NodeKind::Short:
      return std::make_shared<rawShortNode>(as<shortNode>(n).Key, simplifyNode(as<shortNode>(n).Val));
    case NodeKind::Full: {
      auto r = std::make_shared<rawFullNode>();
      for (int i = 0; i < 17; ++i) r->Children[i] = simplifyNode(as<fullNode>(n).Children[i]);
      return r;
    }
    default:
      return n;
  }
}

}  // namespace qc::vmengine::evmengine::evm::trie

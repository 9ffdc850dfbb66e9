#include "vmengine/evmengine/evm/trie/hasher.h"

#include <mutex>
#include <thread>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::trie {

namespace {

std::mutex poolMu;
std::vector<hasher*>& pool() {
  static auto* p = new std::vector<hasher*>();
  return *p;
}
constexpr size_t kMaxIdleHashers = 64;

bool isHash(const Node& n) { return n && n->kind == NodeKind::Hash; }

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

// Hashes the collapsed copy and records the result in the cached one.
template <class P>
std::pair<Node, Node> hasher::finish(P copies, bool force) {
  auto& [collapsed, cached] = copies;
  Node hashed = toHash(collapsed, force);
  if (isHash(hashed)) {
    cached->flags.hash = as<hashNode>(hashed).data;
  } else {
    cached->flags.hash.clear();
  }
  return {hashed, cached};
}

std::pair<Node, Node> hasher::hash(const Node& n, bool force) {
  cacheInfo c = nodeCache(n);
  if (!c.hash->empty()) return {std::make_shared<hashNode>(*c.hash), n};
  switch (n->kind) {
    case NodeKind::Short:
      return finish(hashShortNodeChildren(as<shortNode>(n)), force);
    case NodeKind::Full:
      return finish(hashFullNodeChildren(as<fullNode>(n)), force);
    default:
      return {n, n};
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
  if (parallel) {
    std::vector<std::thread> tasks;
    tasks.reserve(16);
    for (int i = 0; i < 16; ++i) {
      tasks.emplace_back([&, i] {
        pooledHasher h(false);
        if (n.Children[i]) {
          std::tie(collapsed->Children[i], cached->Children[i]) = h->hash(n.Children[i], false);
        } else {
          collapsed->Children[i] = nilValueNode();
        }
      });
    }
    for (auto& t : tasks) t.join();
  } else {
    for (int i = 0; i < 16; ++i) {
      if (n.Children[i]) {
        std::tie(collapsed->Children[i], cached->Children[i]) = hash(n.Children[i], false);
      } else {
        collapsed->Children[i] = nilValueNode();
      }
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

void NodeSet::markUpdated(const std::string& path, std::shared_ptr<memoryNode> n, Bytes prev) {
  updates.order.push_back(path);
  updates.nodes[path] = nodeWithPrev{std::move(n), std::move(prev)};
}

std::vector<Hash> NodeSet::Hashes() const {
  std::vector<Hash> ret;
  ret.reserve(updates.nodes.size());
  for (const auto& [path, n] : updates.nodes) ret.push_back(n.node->hash);
  return ret;
}

namespace {
ByteView pathView(const std::string& p) { return {reinterpret_cast<const uint8_t*>(p.data()), p.size()}; }
}  // namespace

std::string NodeSet::Summary() const {
  std::string out = "nodeset owner: " + owner.Hex() + "\n";
  for (const auto& path : updates.order) {
    out += "  [+]: " + hexOf(pathView(path)) + " -> " + updates.nodes.at(path).node->hash.Hex() + "\n";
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

Result<std::pair<Node, std::shared_ptr<NodeSet>>> committer::Commit(const Node& n) {
  auto h = commit("", n);
  if (!h.ok()) return h.error();
  if (!isHash(*h)) return Error::Text("committed root is not a hash node");
  return std::make_pair(*h, nodes_);
}

Result<Node> committer::commit(const std::string& path, const Node& n) {
  cacheInfo c = nodeCache(n);
  if (!c.hash->empty() && !c.dirty) return Node(std::make_shared<hashNode>(*c.hash));
  switch (n->kind) {
    case NodeKind::Short: {
      const auto& sn = as<shortNode>(n);
      auto collapsed = std::make_shared<shortNode>(sn);
      if (sn.Val && sn.Val->kind == NodeKind::Full) {
        auto child = commit(path + std::string(sn.Key.begin(), sn.Key.end()), sn.Val);
        if (!child.ok()) return child.error();
        collapsed->Val = *child;
      }
      collapsed->Key = hexToCompact(sn.Key);
      return store(path, collapsed);
    }
    case NodeKind::Full: {
      const auto& fn = as<fullNode>(n);
      auto collapsed = std::make_shared<fullNode>(fn);
      for (int i = 0; i < 16; ++i) {
        const Node& child = fn.Children[i];
        if (!child || child->kind == NodeKind::Hash) continue;
        auto r = commit(path + static_cast<char>(i), child);
        if (!r.ok()) return r.error();
        collapsed->Children[i] = *r;
      }
      return store(path, collapsed);
    }
    case NodeKind::Hash:
      return n;
    default:
      return Error::Text(util::strfmt::Sprintf("%v: invalid node: %v", "trie.node", nodeString(n)));
  }
}

Node committer::store(const std::string& path, const Node& n) {
  cacheInfo c = nodeCache(n);
  // Nodes without a hash live inside their parent.
  if (c.hash->empty()) return n;
  int size = estimateSize(n);
  auto mn = std::make_shared<memoryNode>();
  mn->hash = common::BytesToHash(*c.hash);
  mn->node = simplifyNode(n);
  mn->size = static_cast<uint16_t>(size);
  nodes_->markUpdated(path, mn, {});
  if (collectLeaf_ && n->kind == NodeKind::Short) {
    const Node& v = as<shortNode>(n).Val;
    if (v && v->kind == NodeKind::Value) {
      auto l = std::make_shared<leaf>();
      l->blob = as<valueNode>(v).data;
      l->parent = mn->hash;
      nodes_->addLeaf(std::move(l));
    }
  }
  return std::make_shared<hashNode>(*c.hash);
}

int estimateSize(const Node& n) {
  if (!n) return 1;
  switch (n->kind) {
    case NodeKind::Short:
      return 3 + static_cast<int>(as<shortNode>(n).Key.size()) + estimateSize(as<shortNode>(n).Val);
    case NodeKind::Full: {
      int s = 3;
      for (int i = 0; i < 16; ++i) s += as<fullNode>(n).Children[i] ? estimateSize(as<fullNode>(n).Children[i]) : 1;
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

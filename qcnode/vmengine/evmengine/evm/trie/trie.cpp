/*
 * Keeps a Merkle-Patricia trie as shared nodes and loads those held only as a hash when a walk
 * reaches them. Lookups and changes recurse from root_ along the key's nibbles, and each level
 * hands back the node its parent should hold, so loaded or changed nodes travel up until the
 * public method stores the new root, which it does only on success. insert changes nodes in place
 * where this trie alone holds them and copies the rest, while remove builds new ones. A change
 * clears the cached hashes along its path; HashRoot fills them again, and Commit hashes first and
 * then collects the dirty nodes.
 */
#include "vmengine/evmengine/evm/trie/trie.h"

#include <algorithm>
#include <cstring>

namespace qc::vmengine::evmengine::evm::trie {

const Hash& emptyRoot() {
  static const Hash h = common::HexToHash("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  return h;
}

namespace {

// No hash and dirty set: the node has to be hashed again and belongs to the next commit.
nodeFlag fresh() { return nodeFlag{{}, true}; }
// The same for a node changed in place: the hash's storage is kept for
// the next hashing.
void markFresh(nodeFlag& f) {
  f.hash.clear();
  f.dirty = true;
}

Bytes concat(const Bytes& a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// A null prefix counts as an empty one.
Bytes concat(const Bytes* a, ByteView b) { return a ? concat(*a, b) : Bytes(b.begin(), b.end()); }
Bytes concat(const Bytes* a, uint8_t nib) { return concat(a, ByteView(&nib, 1)); }

// pos must not exceed key.size(), or the unsigned subtraction wraps. The walks keep to this by
// advancing pos only past nibbles that matched. With 5 nibbles, pos 3 and a want of 3, the test 2
// >= 3 fails before anything is compared.
bool equalAt(ByteView key, size_t pos, const Bytes& want) {
  return key.size() - pos >= want.size() && std::equal(want.begin(), want.end(), key.begin() + pos);
}

// A copy of a short or branch node (flags kept) whose child at idx (the
// value for a short node) is replaced.
Node withChild(const Node& orig, int idx, Node child) {
  // Keeping the flags, and so the cached hash, is right only because callers put in the loaded
  // form of the child that was there: the content is the same. The other children are shared with
  // orig.
  if (orig->kind == NodeKind::Short) {
    auto c = std::make_shared<shortNode>(as<shortNode>(orig));
    c->Val = std::move(child);
    return c;
  }
  auto c = std::make_shared<fullNode>(as<fullNode>(orig));
  c->Children[idx] = std::move(child);
  return c;
}

Error invalidNode(const Node& n) { return Error::Text("trie.node: invalid node: " + nodeString(n)); }

}  // namespace

// ---- reader ----

Result<std::shared_ptr<trieReader>> newTrieReader(const Hash& stateRoot, const Hash& owner, NodeReader* db) {
  // A null db and an unknown state root end in the same error.
  std::shared_ptr<Reader> r = db ? db->GetReader(stateRoot) : nullptr;
  if (!r) return Error::Text("state not found #" + hexOf(stateRoot));
  return std::make_shared<trieReader>(owner, std::move(r));
}

// The Reader reports an absent node as an empty blob; here that becomes a MissingNodeError, as do
// a null reader and a failed read. Only the failed read fills in the inner error, so callers can
// tell the cases apart.
Result<Bytes> trieReader::nodeBlob(ByteView path, const Hash& hash) const {
  MissingNodeError e{owner_, hash, Bytes(path.begin(), path.end()), Error()};
  if (!reader_) return e.ToError();
  auto blob = reader_->NodeBlob(owner_, path, hash);
  if (!blob.ok()) {
    e.err = blob.error();
    return e.ToError();
  }
  if (blob->empty()) return e.ToError();
  return blob;
}

Result<Node> trieReader::node(ByteView path, const Hash& hash) const {
  MissingNodeError e{owner_, hash, Bytes(path.begin(), path.end()), Error()};
  if (!reader_) return e.ToError();
  auto n = reader_->NodeOf(owner_, path, hash);
  if (!n.ok()) {
    e.err = n.error();
    return e.ToError();
  }
  if (!*n) return e.ToError();
  return n;
}

// ---- construction ----

Result<std::unique_ptr<Trie>> Trie::New(const ID& id, NodeReader* db) { return NewCollect(id, db, nullptr); }

Result<std::unique_ptr<Trie>> Trie::NewCollect(const ID& id, NodeReader* db, NodeMap* recordMap) {
  // The state must be known even if the trie itself is empty, since the reader is made before the
  // root is looked at.
  auto reader = newTrieReader(id.StateRoot, id.Owner, db);
  if (!reader.ok()) return reader.error();
  auto t = std::make_unique<Trie>();
  t->owner_ = id.Owner;
  t->reader_ = *reader;
  // Set before the root is loaded, so that the root's encoding is recorded too. The map stays the
  // caller's and has to live as long as the trie may load nodes.
  t->collectMap_ = recordMap;
  // A zero or empty-trie root leaves root_ null. Any other root is loaded at once, so a missing
  // root fails here and not at the first lookup.
  if (id.Root != Hash{} && id.Root != emptyRoot()) {
    auto root = t->resolveAndTrack(id.Root, nullptr);
    if (!root.ok()) return root.error();
    t->root_ = *root;
  }
  return t;
}

std::unique_ptr<Trie> Trie::NewEmptyOverNothing() {
  auto t = std::make_unique<Trie>();
  // A reader object without a source: loads fail with a MissingNodeError instead of meeting a null
  // pointer.
  t->reader_ = std::make_shared<trieReader>(Hash{}, nullptr);
  return t;
}

// Copies the root pointer, not the nodes. The collect map, tracer, replaced-node list and
// missing-node record are left out, so the copy writes to none of the caller's containers.
std::unique_ptr<Trie> Trie::Copy() const {
  auto t = std::make_unique<Trie>();
  t->root_ = root_;
  t->owner_ = owner_;
  t->unhashed_ = unhashed_;
  t->reader_ = reader_;
  return t;
}

void Trie::Reset() {
  // The reader and the caller's map and lists stay attached.
  root_ = nullptr;
  owner_ = Hash{};
  unhashed_ = 0;
}

// ---- loading ----

Result<Node> Trie::resolve(const Node& n, ByteView path) {
  if (n && n->kind == NodeKind::Hash) {
    Bytes p(path.begin(), path.end());
    return resolveAndTrack(as<hashNode>(n).data, &p);
  }
  return n;
}

// A null path means the root, or a caller that tracks no path: the load then uses an empty path
// and missingNodePos_ keeps its earlier value. A failed load leaves the hash for
// GetMissingNodeKey, and a later success does not clear it.
Result<Node> Trie::resolveAndTrack(ByteView ref, const Bytes* path) {
  Hash hash = common::BytesToHash(ref);
  if (!reader_) return MissingNodeError{owner_, hash, path ? *path : Bytes{}, Error()}.ToError();
  auto blob = reader_->nodeBlob(path ? ByteView(*path) : ByteView{}, hash);
  if (!blob.ok()) {
    missingNodeKey_ = hash;
    if (path) missingNodePos_ = static_cast<int64_t>(path->size());
    return blob.error();
  }
  // Recorded before decoding, in the stored encoding and under its hash.
  if (collectMap_) (*collectMap_)[hash] = *blob;
  return decodeNode(hash, *blob);
}

// Looks in the given map alone. A miss is an error that neither touches the reader nor changes the
// missing-node record.
Result<Node> Trie::ResolveMap(const Node& ref, const NodeMap& nodes) {
  if (!ref || ref->kind != NodeKind::Hash) return ref;
  Hash hash = common::BytesToHash(as<hashNode>(ref).data);
  auto it = nodes.find(hash);
  if (it == nodes.end()) return MissingNodeError{Hash{}, hash, {}, Error()}.ToError();
  return decodeNode(hash, it->second);
}

// ---- lookups ----

Bytes Trie::Get(ByteView key) {
  // Drops the error, so a node that failed to load looks like an absent key. Use TryGet where the
  // difference matters.
  auto r = TryGet(key);
  return r.ok() ? std::move(*r) : Bytes{};
}

Result<Bytes> Trie::TryGet(ByteView key) {
  Bytes k = keybytesToHex(key);
  getResult r = tryGet(root_, k, 0, nullptr);
  if (r.err) return r.err;
  // Stores the path with its loaded nodes, so the next lookup along it needs no loads. After an
  // error root_ stays as it was and nodes loaded on the way are dropped.
  if (r.didResolve) root_ = r.newnode;
  return std::move(r.value);
}

Result<Bytes> Trie::TryGetMap(const Node& start, ByteView key, const NodeMap& nodes) {
  Bytes k = keybytesToHex(key);
  getResult r = tryGet(start, k, 0, &nodes);
  if (r.err) return r.err;
  // If anything was resolved, root_ becomes the graph grown from start, whatever the trie held
  // before.
  if (r.didResolve) root_ = r.newnode;
  return std::move(r.value);
}

// pos counts the nibbles already consumed, so key.first(pos) is the path of orig. didResolve tells
// the levels above that a hash below them was replaced by a loaded node and that they must copy
// themselves to hold it.
Trie::getResult Trie::tryGet(const Node& orig, ByteView key, size_t pos, const NodeMap* nodes) {
  if (!orig) return {};
  switch (orig->kind) {
    case NodeKind::Value:
      return {as<valueNode>(orig).data, orig, false, Error()};
    case NodeKind::Short: {
      const auto& n = as<shortNode>(orig);
      if (!equalAt(key, pos, n.Key)) return {{}, orig, false, Error()};  // key not found in trie
      // Traced from the root down, and only on lookups without a map. A node whose hash is not
      // cached adds an empty entry.
      if (nodeTracer_ && !nodes) nodeTracer_->push_back(n.flags.hash);
      getResult r = tryGet(n.Val, key, pos + n.Key.size(), nodes);
      r.newnode = !r.err && r.didResolve ? withChild(orig, 0, r.newnode) : orig;
      return r;
    }
    case NodeKind::Full: {
      const auto& n = as<fullNode>(orig);
      if (nodeTracer_ && !nodes) nodeTracer_->push_back(n.flags.hash);
      // Guards the index below when the key ends at this branch.
      if (pos >= key.size()) return {{}, orig, false, Error()};
      getResult r = tryGet(n.Children[key[pos]], key, pos + 1, nodes);
      r.newnode = !r.err && r.didResolve ? withChild(orig, key[pos], r.newnode) : orig;
      return r;
    }
    case NodeKind::Hash: {
      Result<Node> child = nodes ? ResolveMap(orig, *nodes) : resolve(orig, key.first(pos));
      if (!child.ok()) return {{}, orig, true, child.error()};
      getResult r = tryGet(*child, key, pos, nodes);
      // Set even if nothing deeper was loaded, because this level has itself replaced a hash by a
      // node.
      r.didResolve = true;
      return r;
    }
    default:
      return {{}, orig, false, invalidNode(orig)};
  }
}

// Returns the stored encoding of the node at the path, with the number of loads it took, the final
// blob read included. If the branch at [a] and the target at [a, b] are both held as hashes, the
// target's read gives 1 and loading the branch adds 1, so resolved is 2.
Result<Trie::NodeLookup> Trie::TryGetNode(ByteView compactPath) {
  Bytes path = compactToHex(compactPath);
  nodeResult r = tryGetNode(root_, path, 0);
  if (r.err) return r.err;
  if (r.resolved > 0) root_ = r.newnode;
  return NodeLookup{std::move(r.item), r.resolved};
}

Trie::nodeResult Trie::tryGetNode(const Node& orig, ByteView path, size_t pos) {
  if (!orig) return {};
  if (pos >= path.size()) {
    // The target is read by hash and left unexpanded in the trie. A node without a cached hash,
    // such as one changed since the last hashing, cannot be read this way and is refused.
    Bytes hash = orig->kind == NodeKind::Hash ? as<hashNode>(orig).data : *nodeCache(orig).hash;
    if (hash.empty()) return {{}, orig, 0, Error::Text("non-consensus node")};
    if (!reader_) return {{}, orig, 1, MissingNodeError{owner_, common::BytesToHash(hash), Bytes(path.begin(), path.end()), Error()}.ToError()};
    auto blob = reader_->nodeBlob(path, common::BytesToHash(hash));
    if (!blob.ok()) return {{}, orig, 1, blob.error()};
    return {std::move(*blob), orig, 1, Error()};
  }
  switch (orig->kind) {
    case NodeKind::Value:
      return {{}, nullptr, 0, Error()};
    case NodeKind::Short: {
      const auto& n = as<shortNode>(orig);
      if (!equalAt(path, pos, n.Key)) return {{}, orig, 0, Error()};  // path branches off
      nodeResult r = tryGetNode(n.Val, path, pos + n.Key.size());
      r.newnode = !r.err && r.resolved > 0 ? withChild(orig, 0, r.newnode) : orig;
      return r;
    }
    case NodeKind::Full: {
      const auto& n = as<fullNode>(orig);
      // path[pos] is in range because the check at the top has dealt with a finished path.
      nodeResult r = tryGetNode(n.Children[path[pos]], path, pos + 1);
      r.newnode = !r.err && r.resolved > 0 ? withChild(orig, path[pos], r.newnode) : orig;
      return r;
    }
    case NodeKind::Hash: {
      auto child = resolve(orig, path.first(pos));
      if (!child.ok()) return {{}, orig, 1, child.error()};
      nodeResult r = tryGetNode(*child, path, pos);
      r.resolved += 1;
      return r;
    }
    default:
      return {{}, nullptr, 0, invalidNode(orig)};
  }
}

// ---- changes ----

Error Trie::Update(ByteView key, Bytes value) { return TryUpdate(key, std::move(value)); }
Error Trie::Delete(ByteView key) { return TryDelete(key); }

Error Trie::TryUpdate(ByteView key, Bytes value) {
  // Counts updates since the last hashing; hashRoot reads and clears it.
  unhashed_++;
  Bytes& k = keyBuf_;
  // The nibbles live in keyBuf_, and the walk below works on views into it, so the buffer must not
  // change until the walk returns.
  keybytesToHexInto(key, k);
  if (!value.empty()) {
    Bytes& prefix = pathBuf_;
    prefix.clear();
    // Nodes this trie alone holds change in place, unless replaced nodes are
    // listed (their hashes are read after the change).
    changeResult r = insert(root_, prefix, k, std::make_shared<valueNode>(std::move(value)), !replacedNodes_);
    // Returning here leaves the trie as it was: insert alters a node in place only after the step
    // below it has succeeded, or where that step cannot fail.
    if (r.err) return r.err;
    root_ = r.n;
  } else {
    changeResult r = remove(root_, {}, k);
    if (r.err) return r.err;
    root_ = r.n;
  }
  return Error();
}

Error Trie::TryDelete(ByteView key) {
  Bytes k = keybytesToHex(key);
  changeResult r = remove(root_, {}, k);
  if (r.err) return r.err;
  root_ = r.n;
  return Error();
}

// prefix is the path to n, empty only at the root, where a hash reference is
// loaded with no path. It is extended for each step down and restored on the
// way back, so the walk allocates no path per level. With owned set, the
// chain above n is this trie's alone, and the nodes that are too (see
// ownedNode) are changed in place instead of copied.
Trie::changeResult Trie::insert(const Node& n, Bytes& prefixIn, ByteView key, const Node& value, bool owned) {
  const Bytes* prefix = &prefixIn;
  auto down = [&prefixIn](ByteView step, auto&& fn) {
    const size_t depth = prefixIn.size();
    // step must not point into prefixIn, since growing the vector may move its storage.
    prefixIn.insert(prefixIn.end(), step.begin(), step.end());
    changeResult r = fn();
    prefixIn.resize(depth);
    return r;
  };
  bool atRoot = prefixIn.empty() && n == root_;
  if (key.empty()) {
    if (n && n->kind == NodeKind::Value) {
      // Writing the value that is already there is not a change: dirty stays false, and the levels
      // above keep their nodes and cached hashes.
      return {as<valueNode>(n).data != as<valueNode>(value).data, value, Error()};
    }
    return {true, value, Error()};
  }
  // An empty slot takes the whole rest of the key in one short node.
  if (!n) return {true, std::make_shared<shortNode>(Bytes(key.begin(), key.end()), value, fresh()), Error()};
  // Handed on to the children, so one shared node makes everything below it be copied: another
  // trie can reach those nodes through it.
  const bool mine = ownedNode(n, owned);
  switch (n->kind) {
    case NodeKind::Short: {
      const auto& sn = as<shortNode>(n);
      size_t m = prefixLen(key, sn.Key);
      // If the whole key matches, keep this short node as is and only update the value.
      if (m == sn.Key.size()) {
        changeResult r = down(key.first(m), [&] { return insert(sn.Val, prefixIn, key.subspan(m), value, mine); });
        if (!r.dirty || r.err) return {false, n, r.err};
        if (mine) {
          auto& w = mutableAs<shortNode>(n);
          w.Val = std::move(r.n);
          markFresh(w.flags);
          return {true, n, Error()};
        }
        return {true, std::make_shared<shortNode>(sn.Key, r.n, fresh()), Error()};
      }
      // Without this check key[m] below would read past the end of the key.
      if (m >= key.size()) return {false, n, Error::Text("trie: key is a prefix of a stored key")};
      // Otherwise branch out at the index where they differ.
      auto branch = std::make_shared<fullNode>();
      branch->flags = fresh();
      // With stored key [3, 5, 7] and new key [4, 5, 7], this node goes to slot 3 with key [5, 7]
      // and a new short node with [5, 7] goes to slot 4. A one-nibble key is left to the general
      // way below, since dropping its nibble would leave a short node with an empty key.
      if (m == 0 && mine && sn.Key.size() > 1) {
        // Diverging at once: this node, its key's first nibble dropped,
        // becomes the branch's child in place of a copy.
        auto& w = mutableAs<shortNode>(n);
        const uint8_t nib = w.Key[0];
        w.Key.erase(w.Key.begin());
        markFresh(w.flags);
        branch->Children[nib] = n;
        // The node above is already altered, which is sound because inserting under a null node
        // cannot fail.
        changeResult r2 = down(key.first(1), [&] { return insert(nullptr, prefixIn, key.subspan(1), value, false); });
        if (r2.err) return {false, nullptr, r2.err};
        branch->Children[key[0]] = r2.n;
        return {true, branch, Error()};
      }
      // Inserting the old value under a null node makes a short node for the nibbles left over, or
      // yields the value itself if there are none. Keys [1, 2, 3] and [1, 2, 5] give m = 2: a
      // branch with slots 3 and 5 under a short node [1, 2].
      changeResult r1 = down(ByteView(sn.Key).first(m + 1),
                             [&] { return insert(nullptr, prefixIn, ByteView(sn.Key).subspan(m + 1), sn.Val, false); });
      if (r1.err) return {false, nullptr, r1.err};
      branch->Children[sn.Key[m]] = r1.n;
      changeResult r2 = down(key.first(m + 1), [&] { return insert(nullptr, prefixIn, key.subspan(m + 1), value, false); });
      if (r2.err) return {false, nullptr, r2.err};
      branch->Children[key[m]] = r2.n;
      if (m == 0) return {true, branch, Error()};
      if (mine) {
        // The shared part of the key stays in this node, the branch below it.
        auto& w = mutableAs<shortNode>(n);
        // Comes last because the old nibbles from m onward were needed to place the old value.
        w.Key.resize(m);
        w.Val = std::move(branch);
        markFresh(w.flags);
        return {true, n, Error()};
      }
      return {true, std::make_shared<shortNode>(Bytes(key.begin(), key.begin() + m), branch, fresh()), Error()};
    }
    case NodeKind::Full: {
      const auto& fn = as<fullNode>(n);
      changeResult r =
          down(key.first(1), [&] { return insert(fn.Children[key[0]], prefixIn, key.subspan(1), value, mine); });
      if (!r.dirty || r.err) return {false, n, r.err};
      // Lists the hash of the child about to be replaced. A child with no cached hash is skipped,
      // as there is no hash to list.
      if (replacedNodes_) {
        const Node& old = fn.Children[key[0]];
        if (old) {
          if (old->kind == NodeKind::Hash) {
            replacedNodes_->push_back(as<hashNode>(old).data);
          } else if (old->kind == NodeKind::Short || old->kind == NodeKind::Full) {
            const Bytes& h = *nodeCache(old).hash;
            if (!h.empty()) replacedNodes_->push_back(h);
          }
        }
      }
      if (mine) {
        auto& w = mutableAs<fullNode>(n);
        w.Children[key[0]] = std::move(r.n);
        markFresh(w.flags);
        return {true, n, Error()};
      }
      // Copies the 17 child pointers only, so the old and the new branch share the children that
      // did not change.
      auto c = std::make_shared<fullNode>(fn);
      c->flags = fresh();
      c->Children[key[0]] = r.n;
      return {true, c, Error()};
    }
    case NodeKind::Hash: {
      // We've hit a part of the trie that isn't loaded yet. Load the node and
      // insert into it. This leaves all child nodes on the path to the value
      // in the trie.
      auto rn = resolveAndTrack(as<hashNode>(n).data, atRoot ? nullptr : prefix);
      if (!rn.ok()) return {false, nullptr, rn.error()};
      // Passes owned and not mine: mine was worked out for the hash reference, and the loaded node
      // has to be judged on its own.
      changeResult r = insert(*rn, prefixIn, key, value, owned);
      // The loaded node goes back even if nothing changed, but a parent that sees dirty unset
      // keeps its hash reference. It therefore stays loaded only at the root.
      if (!r.dirty || r.err) return {false, *rn, r.err};
      return {true, r.n, Error()};
    }
    default:
      return {false, nullptr, invalidNode(n)};
  }
}

// Returns what should stand in place of n, null if nothing is left. Changed nodes are built anew,
// so a trie sharing the old ones does not notice. With dirty unset the key was absent or an error
// came up, and the parent keeps its node.
Trie::changeResult Trie::remove(const Node& n, const Bytes& prefixIn, ByteView key) {
  const Bytes* prefix = &prefixIn;
  bool atRoot = prefixIn.empty() && n == root_;
  if (!n) return {false, nullptr, Error()};
  switch (n->kind) {
    case NodeKind::Short: {
      const auto& sn = as<shortNode>(n);
      size_t m = prefixLen(key, sn.Key);
      if (m < sn.Key.size()) return {false, n, Error()};  // don't replace n on mismatch
      if (m == key.size()) return {true, nullptr, Error()};  // remove n entirely for whole matches
      // The key is longer than n.Key. Remove the remaining suffix from the subtrie.
      changeResult r = remove(sn.Val, concat(prefix, key.first(sn.Key.size())), key.subspan(sn.Key.size()));
      if (!r.dirty || r.err) return {false, n, r.err};
      if (!r.n) return {true, nullptr, Error()};
      // Two short nodes must not follow each other, or the root would differ from that of a trie
      // which never held the removed key. If a branch under [1, 2] shrinks to a short node [3, 4],
      // the result is one node with [1, 2, 3, 4].
      if (r.n->kind == NodeKind::Short) {
        // Merge the child short node into this one (a new key string).
        const auto& child = as<shortNode>(r.n);
        return {true, std::make_shared<shortNode>(concat(sn.Key, child.Key), child.Val, fresh()), Error()};
      }
      return {true, std::make_shared<shortNode>(sn.Key, r.n, fresh()), Error()};
    }
    case NodeKind::Full: {
      const auto& fn = as<fullNode>(n);
      if (key.empty()) return {false, n, Error()};
      changeResult r = remove(fn.Children[key[0]], concat(prefix, key[0]), key.subspan(1));
      if (!r.dirty || r.err) return {false, n, r.err};
      auto c = std::make_shared<fullNode>(fn);
      c->flags = fresh();
      c->Children[key[0]] = r.n;
      // The branch has lost no child, so it cannot have become too small.
      if (r.n) return {true, c, Error()};
      // Reduce to a short node when only one child is left.
      int pos = -1;
      // Afterwards pos is the slot of the only child, -2 if there are several and -1 if there is
      // none.
      for (int i = 0; i < 17; ++i) {
        if (c->Children[i]) {
          if (pos == -1) {
            pos = i;
          } else {
            pos = -2;
            break;
          }
        }
      }
      if (pos >= 0) {
        if (pos != 16) {
          // The remaining child must be loaded, since a bare hash does not show whether it is a
          // short node to be merged. If slot 7 holds a short node [2, 3], the result is [7, 2, 3].
          // A failed load fails the whole removal and leaves the trie unchanged.
          auto cnode = resolve(c->Children[pos], concat(prefix, uint8_t(pos)));
          if (!cnode.ok()) return {false, nullptr, cnode.error()};
          if (*cnode && (*cnode)->kind == NodeKind::Short) {
            const auto& cs = as<shortNode>(*cnode);
            Bytes k = concat(Bytes{uint8_t(pos)}, cs.Key);
            return {true, std::make_shared<shortNode>(std::move(k), cs.Val, fresh()), Error()};
          }
        }
        // The child is a branch, or a value in slot 16, and gets a one-nibble short node above it.
        // The child is taken from the slot as it was, so a node loaded just for the check is not
        // kept.
        return {true, std::make_shared<shortNode>(Bytes{uint8_t(pos)}, c->Children[pos], fresh()), Error()};
      }
      return {true, c, Error()};
    }
    case NodeKind::Value:
      return {true, nullptr, Error()};
    case NodeKind::Hash: {
      auto rn = resolveAndTrack(as<hashNode>(n).data, atRoot ? nullptr : prefix);
      if (!rn.ok()) return {false, nullptr, rn.error()};
      changeResult r = remove(*rn, prefixIn, key);
      if (!r.dirty || r.err) return {false, *rn, r.err};
      return {true, r.n, Error()};
    }
    default:
      return {false, nullptr, Error::Text(invalidNode(n).text() + " (" + hexOf(key) + ")")};
  }
}

// ---- hashing and commit ----

Node Trie::hashRoot() {
  if (!root_) return std::make_shared<hashNode>(emptyRoot().Bytes());
  // Tells the hasher whether 100 or more updates have come in since the last hashing.
  pooledHasher h(unhashed_ >= 100);
  auto [hashed, cached] = h->hash(root_, true, true);
  unhashed_ = 0;
  // Keeps the version of the nodes that carries their hashes, so unchanged parts need no hashing
  // next time.
  root_ = cached;
  return hashed;
}

Hash Trie::HashRoot() { return common::BytesToHash(as<hashNode>(hashRoot()).data); }

Result<Trie::CommitResult> Trie::Commit(bool collectLeaf) {
  // An empty trie gives an empty node set, while a clean one further down gives none at all;
  // callers have to handle both.
  if (!root_) return CommitResult{emptyRoot(), NewNodeSet(owner_)};
  // Must run before the nodes are examined: the clean case below takes the root's cached hash, and
  // the returned root is this one.
  Hash rootHash = HashRoot();
  cacheInfo c = nodeCache(root_);
  if (!c.dirty) {
    // The root is clean: replace it by its hash and drop the loaded nodes.
    root_ = std::make_shared<hashNode>(*c.hash);
    return CommitResult{rootHash, nullptr};
  }
  committer cm(owner_, collectLeaf);
  auto r = cm.Commit(root_, true);
  if (!r.ok()) return r.error();
  // Reached only when collecting succeeded; after an error root_ is still the hashed graph.
  root_ = r->first;
  return CommitResult{rootHash, r->second};
}

// ---- full walks ----

Error Trie::TryFull(const LeafCallback& callback) { return tryFull(root_, callback ? &callback : nullptr, nullptr); }

Error Trie::TryFullMap(const Node& start, const NodeMap& nodes) { return tryFull(start, nullptr, &nodes); }

// Visits the nodes depth first and stops at the first error. Loaded nodes are not put back into
// the trie, so memory does not grow with the walk, but a second walk loads them again. With a
// collect map set, each node loaded through the reader leaves its encoding there.
Error Trie::tryFull(const Node& n, const LeafCallback* cb, const NodeMap* nodes) {
  if (!n) return Error();
  switch (n->kind) {
    case NodeKind::Value:
      return Error();
    case NodeKind::Short: {
      const auto& sn = as<shortNode>(n);
      // Called for a value held by a short node, with that node's cached hash, which is empty if
      // it has none.
      if (cb && sn.Val && sn.Val->kind == NodeKind::Value) (*cb)(sn.flags.hash, as<valueNode>(sn.Val).data);
      return tryFull(sn.Val, cb, nodes);
    }
    case NodeKind::Full:
      for (const auto& c : as<fullNode>(n).Children) {
        if (!c) continue;
        if (Error e = tryFull(c, cb, nodes)) return e;
      }
      return Error();
    case NodeKind::Hash: {
      // The walk tracks no path, so the reader is asked with an empty one and a failure records
      // the hash alone.
      auto child = nodes ? ResolveMap(n, *nodes) : resolveAndTrack(as<hashNode>(n).data, nullptr);
      if (!child.ok()) return child.error();
      return tryFull(*child, cb, nodes);
    }
    default:
      return invalidNode(n);
  }
}

}  // namespace qc::vmengine::evmengine::evm::trie

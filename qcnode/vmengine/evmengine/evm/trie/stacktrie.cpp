/*
 * Computes a trie root from keys given in ascending order while keeping only the path to the
 * latest key open. TryUpdate turns a key into nibbles and insert walks down to its place, settling
 * any subtree that later keys can no longer reach. To settle a node, hashRec encodes it, replaces
 * it by its hash or short encoding and frees its children, calling writeFn_ for each hashed node.
 * HashRoot and Commit settle what is left, after which the trie takes no more keys until Reset.
 * The marshalling half saves and restores a partly built tree.
 */
#include "vmengine/evmengine/evm/trie/stacktrie.h"

#include <algorithm>
#include <cstring>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/raw.h"
#include "vmengine/evmengine/evm/trie/flatrlp.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

namespace {

// Also returned for an empty key, and when a walk through the tree runs out of nibbles.
const Error errKeyMismatch = Error::Text("stack trie: key length differs from earlier keys");

// The prefix extended by one more nibble of the key it was taken from (the
// prefix and the key's rest lie together in one buffer).
ByteView longer(ByteView prefix) { return {prefix.data(), prefix.size() + 1}; }

// The encoding of a settled child inside its parent: its own encoding when
// under 32 bytes, else its hash as a string.
size_t childRefSize(const Bytes& val) { return val.size() < 32 ? val.size() : 33; }
// Must write exactly childRefSize bytes, because the buffer is sized from that sum. The empty
// check keeps a possibly null data pointer away from memcpy.
uint8_t* putChildRef(uint8_t* out, const Bytes& val) {
  if (val.size() < 32) {
    if (!val.empty()) std::memcpy(out, val.data(), val.size());
    return out + val.size();
  }
  return flatrlp::putString(out, val);
}

}  // namespace

Error StackTrie::TryUpdate(ByteView key, Bytes value) {
  if (value.empty()) return Error::Text("deletion not supported");
  // A keyLen_ of zero means that no key has set the length yet.
  if (keyLen_ != 0 && key.size() != keyLen_) return errKeyMismatch;
  if (key.empty()) return errKeyMismatch;
  keyLen_ = key.size();
  keybytesToHexInto(key, hexKey_);
  // Open nodes hold plain nibbles only: key bytes 12 34 become 1, 2, 3, 4. hashRec adds the
  // terminator back when it encodes a leaf.
  hexKey_.pop_back();  // the terminator
  const ByteView k = hexKey_;
  // The empty prefix points at the start of the same buffer as the key. The walk moves nibbles
  // from key to prefix by shifting this border, so hexKey_ must not change during an insert.
  return insert(root_, k, value, k.first(0));
}

// Settles a node lying at prefix plus tail. Both are copied into path_, which hashRec then
// lengthens and shortens as it visits the children.
void StackTrie::hashAt(stNode& st, ByteView prefix, ByteView tail) {
  path_.assign(prefix.begin(), prefix.end());
  path_.insert(path_.end(), tail.begin(), tail.end());
  hashRec(st, path_);
}

// Places the rest of a key below st, where prefix is the path already walked and ends exactly
// where key begins. The value is moved out only when a new leaf takes it.
Error StackTrie::insert(stNode& st, ByteView key, Bytes& value, ByteView prefix) {
  // First position where the node's key and the new key differ.
  auto diffIndex = [&](const Bytes& k) -> size_t {
    size_t i = 0;
    while (i < k.size() && i < key.size() && k[i] == key[i]) ++i;
    return i;
  };
  switch (st.nodeType) {
    case emptyNode:
      st.nodeType = leafNode;
      st.key.assign(key.begin(), key.end());
      st.val = std::move(value);
      return Error();
    case branchNode: {
      if (key.empty()) return errKeyMismatch;
      int idx = key[0];
      // Unresolve elder siblings.
      for (int i = idx - 1; i >= 0; --i) {
        // Looking at the nearest elder is enough. With ascending keys, if slots 3 and 5 are filled
        // and the key goes to 9, slot 3 was settled no later than the first key in 5, so only 5
        // can still be open.
        if (st.children[i]) {
          const uint8_t nib = static_cast<uint8_t>(i);
          if (st.children[i]->nodeType != hashedNode) hashAt(*st.children[i], prefix, ByteView(&nib, 1));
          break;
        }
      }
      if (!st.children[idx]) {
        auto l = std::make_unique<stNode>();
        // The slot number stands for the first nibble, so the leaf keeps only those after it.
        l->nodeType = leafNode;
        l->key.assign(key.begin() + 1, key.end());
        l->val = std::move(value);
        st.children[idx] = std::move(l);
        return Error();
      }
      return insert(*st.children[idx], key.subspan(1), value, longer(prefix));
    }
    case extNode: {
      size_t d = diffIndex(st.key);
      // The whole extension matches, so the key goes on into the child with d nibbles moved to the
      // prefix.
      if (d == st.key.size()) {
        return insert(*st.children[0], key.subspan(d), value, ByteView(prefix.data(), prefix.size() + d));
      }
      if (d >= key.size()) return errKeyMismatch;
      // Settle the part of the extension after the split.
      std::unique_ptr<stNode> n;
      // Say the extension is 1, 2, 3, 4. A new key 1, 2, 9 and on gives d = 2, and the remainder
      // becomes an extension with key 4 at path 1, 2, 3. A new key 1, 2, 3, 9 gives d = 3, nothing
      // remains after the split nibble, and the child itself moves into slot 4.
      if (d < st.key.size() - 1) {
        n = std::make_unique<stNode>();
        n->nodeType = extNode;
        n->key.assign(st.key.begin() + d + 1, st.key.end());
        n->children[0] = std::move(st.children[0]);
        hashAt(*n, prefix, ByteView(st.key).first(d + 1));
      } else {
        n = std::move(st.children[0]);
        hashAt(*n, prefix, st.key);
      }
      stNode* p;
      // With no common nibble the node itself becomes the branch. Otherwise it stays an extension
      // over the common part, with the branch below it.
      if (d == 0) {
        st.children[0].reset();
        st.nodeType = branchNode;
        p = &st;
      } else {
        st.children[0] = std::make_unique<stNode>();
        st.children[0]->nodeType = branchNode;
        p = st.children[0].get();
      }
      auto o = std::make_unique<stNode>();
      o->nodeType = leafNode;
      o->key.assign(key.begin() + d + 1, key.end());
      o->val = std::move(value);
      uint8_t origIdx = st.key[d], newIdx = key[d];
      p->children[origIdx] = std::move(n);
      p->children[newIdx] = std::move(o);
      // Cut only now, because the path for hashing and origIdx were read from the full key. For d
      // = 0 this leaves the empty key that a branch must have.
      st.key.resize(d);
      return Error();
    }
    case leafNode: {
      size_t d = diffIndex(st.key);
      // With keys of one length, a full match can only be the same key again, which is refused and
      // not overwritten. A different length can still get here after UnmarshalBinary, which clears
      // keyLen_.
      if (d >= st.key.size()) {
        return key.size() == st.key.size() ? Error::Text("Trying to insert into existing key") : errKeyMismatch;
      }
      if (d >= key.size()) return errKeyMismatch;
      stNode* p;
      // For a leaf 1, 2, 3, 4 and a new key 1, 2, 7, 8, d is 2. The node becomes an extension 1, 2
      // over a branch with the old leaf, key 4, in slot 3 and the new leaf, key 8, in slot 7.
      if (d == 0) {
        st.nodeType = branchNode;
        st.children[0].reset();
        p = &st;
      } else {
        st.nodeType = extNode;
        st.children[0] = std::make_unique<stNode>();
        st.children[0]->nodeType = branchNode;
        p = st.children[0].get();
      }
      uint8_t origIdx = st.key[d];
      auto old = std::make_unique<stNode>();
      old->nodeType = leafNode;
      old->key.assign(st.key.begin() + d + 1, st.key.end());
      old->val = std::move(st.val);
      // The old leaf precedes the new key in order, so it can be settled at once, under the path
      // that includes its slot nibble.
      hashAt(*old, prefix, ByteView(st.key).first(d + 1));
      p->children[origIdx] = std::move(old);
      uint8_t newIdx = key[d];
      auto nl = std::make_unique<stNode>();
      nl->nodeType = leafNode;
      nl->key.assign(key.begin() + d + 1, key.end());
      nl->val = std::move(value);
      p->children[newIdx] = std::move(nl);
      st.key.resize(d);
      st.val.clear();
      return Error();
    }
    case hashedNode:
      // A settled node has given up its key and children, so nothing can be added below it. This
      // is also the answer to any update after HashRoot or Commit has settled the root.
      return Error::Text("trying to insert into hash");
    default:
      return Error::Text("invalid type");
  }
}

// A node's encoding is written straight into one buffer from its settled
// children's references (their own encodings or hashes), children first.
void StackTrie::hashRec(stNode& st, Bytes& path) {
  size_t payload = 0;
  switch (st.nodeType) {
    case hashedNode:
      return;
    case emptyNode:
      // These 32 bytes count as a hash, so HashRoot and Commit return the empty root as it is and
      // nothing is written for it.
      st.val = emptyRoot().Bytes();
      st.key.clear();
      st.nodeType = hashedNode;
      return;
    case branchNode: {
      for (int i = 0; i < 16; ++i) {
        auto& child = st.children[i];
        if (!child) {
          payload += 1;
          continue;
        }
        path.push_back(static_cast<uint8_t>(i));
        // Children are finished before enc_ is touched below. The buffer is shared by the whole
        // recursion, so encoding the parent first would let a child overwrite it.
        hashRec(*child, path);
        path.pop_back();
        payload += childRefSize(child->val);
      }
      payload += 1;  // the empty value slot
      // Two hashed children and fourteen empty slots give 14 + 2 * 33 + 1 = 81 payload bytes, and
      // the list head adds two more.
      enc_.resize(flatrlp::listSize(payload));
      uint8_t* out = flatrlp::putListHead(enc_.data(), payload);
      for (auto& child : st.children) {
        if (!child) {
          *out++ = rlp::EmptyStringByte;
          continue;
        }
        out = putChildRef(out, child->val);
        // The child's reference is now in the buffer, so its memory can go. This keeps the tree
        // small while many keys pass through.
        child.reset();
      }
      *out++ = rlp::EmptyStringByte;
      break;
    }
    case extNode: {
      auto& child = st.children[0];
      const size_t depth = path.size();
      path.insert(path.end(), st.key.begin(), st.key.end());
      hashRec(*child, path);
      // Restores the path, since the caller and the write call below need this node's own path and
      // not the child's.
      path.resize(depth);
      payload = flatrlp::compactStringSize(st.key) + childRefSize(child->val);
      enc_.resize(flatrlp::listSize(payload));
      uint8_t* out = flatrlp::putListHead(enc_.data(), payload);
      out = flatrlp::putCompactString(out, st.key);
      putChildRef(out, child->val);
      child.reset();
      break;
    }
    case leafNode: {
      // The terminator makes the compact form carry the leaf flag, which tells a leaf from an
      // extension with the same nibbles.
      st.key.push_back(16);
      payload = flatrlp::compactStringSize(st.key) + flatrlp::stringSize(st.val);
      enc_.resize(flatrlp::listSize(payload));
      uint8_t* out = flatrlp::putListHead(enc_.data(), payload);
      out = flatrlp::putCompactString(out, st.key);
      flatrlp::putString(out, st.val);
      break;
    }
    default:
      return;
  }
  st.nodeType = hashedNode;
  st.key.clear();
  const Bytes& blob = enc_;
  // From here the length of val tells what it holds: under 32 bytes it is the encoding itself, at
  // 32 it is a hash. A short node is embedded in its parent and so is never written by itself.
  if (blob.size() < 32) {
    st.val = blob;
    return;
  }
  Hash hh = crypto::Keccak256Hash(blob);
  st.val.assign(hh.begin(), hh.end());
  // The path and encoding come from path_ and enc_, which are reused for the next node.
  if (writeFn_) writeFn_(owner_, path, hh, blob);
}

Hash StackTrie::HashRoot() {
  path_.clear();
  hashRec(root_, path_);
  if (root_.val.size() == 32) return common::BytesToHash(root_.val);
  // Short root: its hash is taken here and nothing is written.
  return crypto::Keccak256Hash(root_.val);
}

Result<Hash> StackTrie::Commit() {
  if (!writeFn_) return Error::Text("no database for committing");
  path_.clear();
  hashRec(root_, path_);
  if (root_.val.size() == 32) return common::BytesToHash(root_.val);
  Hash hh = crypto::Keccak256Hash(root_.val);
  // hashRec skips the write for a short encoding because a parent would embed it. The root has no
  // parent, so it is hashed and written here under the empty path.
  writeFn_(owner_, {}, hh, root_.val);
  return hh;
}

// Also drops the owner and the write function, so Commit returns an error until a write function
// is set again, while HashRoot works.
void StackTrie::Reset() {
  owner_ = Hash{};
  writeFn_ = nullptr;
  root_.key.clear();
  root_.val.clear();
  for (auto& c : root_.children) c.reset();
  root_.nodeType = emptyNode;
  keyLen_ = 0;
}

// ---- serialisation: an RLP list [owner, type, val, key] per record, then
// 16 child markers (0 absent, 1 followed by the child) ----

Error StackTrie::marshal(const stNode& st, const Hash& owner, Bytes& out) {
  rlp::encBuffer* w = rlp::getEncBuffer();
  size_t l = w->list();
  w->writeBytes(owner);
  w->writeUint64(st.nodeType);
  w->writeBytes(st.val);
  w->writeBytes(st.key);
  w->listEnd(l);
  // The record is taken out before the buffer is given back for reuse. Neither keyLen_ nor the
  // write function is part of it.
  Bytes rec = w->makeBytes();
  rlp::putEncBuffer(w);
  out.insert(out.end(), rec.begin(), rec.end());
  for (const auto& c : st.children) {
    if (!c) {
      out.push_back(0);
      continue;
    }
    out.push_back(1);
    if (Error e = marshal(*c, owner, out)) return e;
  }
  return Error();
}

Result<Bytes> StackTrie::MarshalBinary() const {
  Bytes out;
  if (Error e = marshal(root_, owner_, out)) return e;
  return out;
}

Result<ByteView> StackTrie::unmarshal(stNode& st, Hash& owner, ByteView in, int depth) {
  // The input controls the nesting, so this limit bounds the recursion.
  if (depth > 130) return Error::Text("stack trie: serialised tree too deep");
  rlp::SplitResult l = rlp::SplitList(in);
  if (l.err) return l.err;
  ByteView items = l.content;
  rlp::SplitResult f[4];
  for (auto& r : f) {
    r = rlp::SplitString(items);
    if (r.err) return r.err;
    items = r.rest;
  }
  if (f[0].content.size() != 32 || f[1].content.size() > 1 || (f[1].content.size() == 1 && f[1].content[0] > hashedNode))
    return Error::Text("stack trie: invalid record");
  owner = common::BytesToHash(f[0].content);
  // RLP writes the number zero as an empty string, so no content means type 0.
  st.nodeType = f[1].content.empty() ? 0 : f[1].content[0];
  st.val.assign(f[2].content.begin(), f[2].content.end());
  st.key.assign(f[3].content.begin(), f[3].content.end());
  ByteView rest = l.rest;
  for (auto& c : st.children) {
    if (rest.empty()) return rlp::ErrUnexpectedEOF;
    uint8_t marker = rest[0];
    rest = rest.subspan(1);
    if (marker == 0) {
      c.reset();
      continue;
    }
    c = std::make_unique<stNode>();
    // Every record repeats the owner, but the one read from the root is the one that
    // UnmarshalBinary keeps.
    Hash childOwner;
    auto r = unmarshal(*c, childOwner, rest, depth + 1);
    if (!r.ok()) return r.error();
    // Each child returns what follows its whole subtree, which is where the next marker of this
    // node stands.
    rest = *r;
  }
  // Only the shapes that insertion and hashing make (and rely on): keys of
  // nibbles; an empty node holds nothing; a leaf a value and no children; an
  // extension a key and one branch (or hashed) child in slot 0; a branch
  // neither key nor value; a hashed node its hash or short encoding only.
  size_t kids = 0;
  for (const auto& c : st.children) kids += c != nullptr;
  // The limit also keeps out the terminator 16, which hashRec adds itself when it settles a leaf.
  bool ok = std::all_of(st.key.begin(), st.key.end(), [](uint8_t n) { return n < 16; });
  switch (st.nodeType) {
    case emptyNode: ok = ok && st.key.empty() && st.val.empty() && kids == 0; break;
    case leafNode: ok = ok && !st.val.empty() && kids == 0; break;
    case extNode:
      ok = ok && !st.key.empty() && st.val.empty() && kids == 1 && st.children[0] &&
           (st.children[0]->nodeType == branchNode || st.children[0]->nodeType == hashedNode);
      break;
    case branchNode: ok = ok && st.key.empty() && st.val.empty(); break;
    default: ok = ok && st.key.empty() && !st.val.empty() && st.val.size() <= 32 && kids == 0; break;
  }
  if (!ok) return Error::Text("stack trie: invalid record");
  return rest;
}

Error StackTrie::UnmarshalBinary(ByteView data) {
  // Decoding goes into a separate node, so on an error the present tree, owner and write function
  // stay as they were.
  stNode fresh;
  Hash owner;
  auto r = unmarshal(fresh, owner, data, 0);
  if (!r.ok()) return r.error();
  root_ = std::move(fresh);
  owner_ = owner;
  writeFn_ = nullptr;
  // The next key sets the length anew, and insert checks it against the restored nodes as it
  // walks.
  keyLen_ = 0;
  return Error();
}

}  // namespace qc::vmengine::evmengine::evm::trie

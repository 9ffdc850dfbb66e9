// The RoundMPT class template (included by extmpt.h).
#pragma once

namespace qc::util::extmpt {

template <class K, class H, class T>
  requires RoundMPTTraits<T, K, H>
class RoundMPT {
 public:
  using Arg = typename T::Arg;
  using Value = typename T::Value;
  using OptValue = std::optional<Value>;
  using ProofFn = std::function<Error(int levels, int level, int side, const H* sibling)>;
  using KVFn = std::function<Error(const K&, const OptValue&)>;

  struct Node {
    enum class Kind : uint8_t { Internal, Leaf, Stored };
    Kind kind = Kind::Leaf;
    RoundNodeId nodeID;
    int nBranch = 0;
    K key{};
    // The 16 child slots, allocated on the first access: leaves and stored
    // references (most nodes) carry none.
    class Slots {
     public:
      std::unique_ptr<Node>& operator[](size_t i) {
        if (!a_) a_ = std::make_unique<std::array<std::unique_ptr<Node>, 16>>();
        return (*a_)[i];
      }

     private:
      std::unique_ptr<std::array<std::unique_ptr<Node>, 16>> a_;
    };
    Slots child;
    OptValue value;
    bool hashValid = false;
    H hash{};
    bool dirty = false;
    // Slots whose child changed since this node's last hashing, and slots
    // that may hold a dirty child (since the last commit).
    uint16_t hashSlots = 0, dirtySlots = 0;
    // The pairwise sums of the last hashing, in heap order (0 the node's
    // hash, 7 + j the sum of children 2j and 2j + 1): a rehash redoes only
    // the sums above the changed slots.
    std::unique_ptr<std::array<std::optional<H>, 15>> sums;
    bool isLeaf() const { return kind == Kind::Leaf; }
    bool isInternal() const { return kind == Kind::Internal; }
    uint16_t getBranch() const {
      return kind == Kind::Leaf ? kLeafBranch : kind == Kind::Internal ? static_cast<uint16_t>(nBranch) : nodeID.Branch;
    }
    void setDirty(bool d) {
      dirty = d;
      if (kind == Kind::Leaf) hashValid = !d;
      else if (d) hashValid = false;
    }
  };

  // Opens the trie over the storage that arg designates: reads the round
  // index and selects its top round.
  static std::unique_ptr<RoundMPT> NewRoundTrie(Arg arg) {
    std::unique_ptr<RoundMPT> t(new RoundMPT(std::move(arg), std::make_shared<LRUcache::PaCache>()));
    t->readRoundIndex();
    (void)t->selectRootState(t->roundIndex_.GetTopPos());
    return t;
  }

  void SetArg(Arg arg) { arg_ = std::move(arg); }
  const Arg& GetArg() const { return arg_; }
  uint64_t GetCount() const { return leafCount_; }
  R GetCommitRound() const { return round_; }
  const chunklist::ChunkList<R>& GetRoundIndex() const { return roundIndex_; }
  R PrunedRound() const { return prunedRound_; }
  void Test_SaveLog(const std::string&) {}
  void SetDebugNode(const std::optional<Bytes>& addr) {
    debug_nodeId_ = addr ? strfmt::Sprintf("%x", *addr) : std::string("NoneID");
  }

  struct Stats {
    uint64_t insertCount = 0, removeCount = 0, overwriteCount = 0, readStorageCount = 0, trieReadCount = 0,
             trieWriteCount = 0, getRootHashCount = 0;
  };
  const Stats& GetStats() const { return stats_; }
  size_t PendingRemovedCount() const { return removedNodes_.size(); }

  // ---- content ----

  // leafHash, when given, is the value's hash at the commit round as the
  // caller already has it (the traits' GetNodeDataHash of the value at
  // GetCommitRound(), the value left as it is until the commit): the leaf
  // keeps it rather than hashing the value again, for the comparison with
  // the leaf it replaces and for the commit.
  bool Insert(K key, OptValue value, std::optional<H> leafHash = std::nullopt) {
    if (readOnly_) return false;
    auto leaf = std::make_unique<Node>();
    leaf->kind = Node::Kind::Leaf;
    leaf->key = key;
    leaf->value = std::move(value);
    leaf->dirty = true;
    if (leafHash) {
      leaf->hash = *leafHash;
      leaf->hashValid = true;
    }
    bool changed = insertLeafNode(key, std::move(leaf));
    if (changed) deleteRemovedNode(RoundNodeId{round_, kLeafBranch, T::MarshalKey(key, kLeafBranch), true});
    return changed;
  }

  bool Remove(K key) { return !readOnly_ && removeNode(key); }

  OptValue Get(K key) { return GetByPrefix(key, -1); }
  OptValue GetByPrefix(K key, int before) {
    Node* n = lookup(key, before);
    if (!n) return std::nullopt;
    return getValue(n);
  }
  std::optional<H> GetHash(K key) {
    Node* n = lookup(key, -1);
    if (!n) return std::nullopt;
    auto h = getNodeHash(n);
    if (!h.ok()) return std::nullopt;
    return *h;
  }

  // The root hash (32 zero bytes for an empty trie); a node that cannot be
  // read fails the hash instead of counting as empty.
  Result<H> GetRootHash() {
    if (!root_) return H{};
    ++stats_.getRootHashCount;
    if (!root_->hashValid) loadReferencesForHash();
    return getNodeHash(root_.get());
  }

  Error BuildMerkleProof(K key, const ProofFn& cb) {
    if (!root_) return Error::Text("invalid shapshot");
    std::vector<Node*> path;
    Node* leaf = findLeafNodeAndPath(key, true, &path);
    if (!leaf || !T::KeyEqual(key, leaf->key)) return Error::Text("invalid key");
    const int levels = 4 * static_cast<int>(path.size());
    int level = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      Node* parent = *it;
      int i = T::KeySegmentAt(key, parent->nBranch);
      auto arr = proofChildrenHashArray(parent);
      if (!arr.ok()) return arr.error();
      if (Error e = buildMerklePathFromHashArray(*arr, i, levels, &level, cb)) return e;
    }
    return Error();
  }

  class Iterator {
   public:
    bool Next() {
      while (!stack_.empty()) {
        auto [node, index] = stack_.back();
        stack_.pop_back();
        while (node) {
          if (node->isLeaf()) {
            node_ = node;
            return true;
          }
          if (!node->isInternal()) {
            assert::Should(false, "Abnormal extmpt Error");
            return false;
          }
          if (index < 15) stack_.push_back({node, index + 1});
          node = trie_->getNodeChild(node, index, true).n;
          index = 0;
        }
      }
      return false;
    }
    const K& GetKey() const { return node_->key; }
    OptValue GetData() const { return trie_->getValue(node_); }
    std::optional<H> GetHash() const {
      auto h = trie_->getNodeHash(node_);
      if (!h.ok()) return std::nullopt;
      return *h;
    }
    const Node* GetNode() const { return node_; }

   private:
    friend class RoundMPT;
    RoundMPT* trie_ = nullptr;
    std::vector<std::pair<Node*, int>> stack_;
    Node* node_ = nullptr;
  };

  Iterator Begin() {
    Iterator it;
    it.trie_ = this;
    it.stack_.push_back({root_.get(), 0});
    return it;
  }

  Error Enum(const KVFn& cb) {
    if (!root_) return Error();
    for (auto it = Begin(); it.Next();)
      if (Error e = cb(it.GetKey(), it.GetData())) return e;
    return Error();
  }

  // ---- rounds ----

  Error SetCommitRound(R r) {
    if (readOnly_) return readOnlyError();
    if (roundIndex_.GetChunkCount() > 0 && r < roundIndex_.GetTopPos())
      return Error::Text("cannot commit to previous round");
    if (r != round_) keepRecordsOfCommittedRound();
    round_ = r;
    return Error();
  }

  // Writes the changes since the previous commit under the commit round. A
  // failure leaves the trie as it was before the call.
  std::pair<H, Error> Commit() {
    if (readOnly_) return {H{}, readOnlyError()};
    auto r = commit();
    writeQueue_.clear();
    return r;
  }

  // A read-only view of the highest committed round at or below r; none when
  // that round's root cannot be read. The view refuses every write: Insert
  // and Remove answer false, SetCommitRound, Commit, RollbackTrieTo and
  // PruneTrieBefore fail with "extmpt: snapshot is read-only".
  std::unique_ptr<RoundMPT> GetSnapshot(R r) {
    if (!readOnly_) {
      if (r >= round_) (void)commit();
      writeQueue_.clear();
    }
    std::unique_ptr<RoundMPT> s(new RoundMPT(arg_, nodeCache_));
    s->readOnly_ = true;
    s->roundIndex_ = roundIndex_;
    s->round_ = r;
    if (Error e = s->selectRootState(r)) return nullptr;
    return s;
  }

  // Removes round r and every later one.
  Error RollbackTrieTo(R r) {
    if (readOnly_) return readOnlyError();
    if (round_ < r) return Error();
    DebugLog(false, "in - round:%v, commitround:%v, roundIndex:%v", r, round_, indexText());
    if (r < prunedRound_) {
      DebugLog(false, "rollback violation - prunedRound:%v, rollbackRound:%v, roundIndex:%v", prunedRound_, r,
               indexText());
      assert::Should(false, "rollback violation on extmpt");
      return Error::Text("rollback violation on extmpt");
    }
    dropChanges();
    for (R rr : roundsFrom(r)) {
      deleteNodeList(rr, getDiffRoundKey(rr), true, true, nullptr);
      deleteRecord(rr, getDiffRoundKey(rr));
      deleteRecord(rr, getRemoveRoundKey(rr));
      deleteRecord(rr, getRootStateRoundKey(rr));
    }
    roundIndex_.CutTopFromPos(r);
    writeIndexNow();
    (void)selectRootState(r);
    DebugLog(false, "out - round:%v, commitround:%v, roundIndex:%v", r, round_, indexText());
    return Error();
  }

  // Deletes what only rounds below the cut round (the highest committed
  // round at or below r) reach. cb, when given, sees every deleted leaf.
  Error PruneTrieBefore(R r, const KVFn& cb = nullptr) {
    if (readOnly_) return readOnlyError();
    DebugLog(false, "in - round:%v, commitround:%v, roundIndex:%v", r, round_, indexText());
    const R cut = roundIndex_.GetClosestPos(r);
    if (roundIndex_.GetChunkCount() == 0 || cut == roundIndex_.GetTopPos() || !roundIndex_.HasPos(cut)) {
      prunedRound_ = std::max(prunedRound_, r);
      return Error();
    }
    // The cut round keeps its lists' positions (so that a rollback of it
    // still finds what it wrote) but no longer names the older versions.
    {
      auto diff = readNodeIdList(cut, getDiffRoundKey(cut));
      if (diff.ok()) {
        std::vector<RoundNodeId> kept;
        for (auto id : *diff) {
          if (id.Round < cut) {
            if (cb) (void)callOnLeafNode(id, cb);
            deleteRecord(cut, encodeNodeId(id));
            id.Round = cut;
          }
          kept.push_back(id);
        }
        auto enc = rlp::EncodeToBytes(kept);
        if (enc.ok()) writeRecord(cut, getDiffRoundKey(cut), *enc);
      }
      deleteNodeList(cut, getRemoveRoundKey(cut), false, true, cb);
    }
    for (R rr : roundsBelow(cut)) {
      deleteNodeList(rr, getDiffRoundKey(rr), false, true, cb);
      deleteNodeList(rr, getRemoveRoundKey(rr), false, true, cb);
      deleteRecord(rr, getRootStateRoundKey(rr));
    }
    roundIndex_.CutBottomBeforePos(cut);
    writeIndexNow();
    prunedRound_ = std::max(prunedRound_, r);
    DebugLog(false, "out - round:%v, commitround:%v, roundIndex:%v", r, round_, indexText());
    return Error();
  }

  // Leaves written after fromRound and leaves removed from fromRound on.
  Error EnumChanged(R fromRound, const KVFn& cb) {
    if (round_ <= fromRound || !root_) return Error();
    if (Error e = collectUpperRound(fromRound + 1, root_.get(),
                                    [&](R, const K& k, const OptValue& v) { return cb(k, v); }))
      return e;
    for (auto [r, ok] = std::pair<R, bool>{fromRound, true}; ok && r <= round_;) {
      if (Error e = collectRemovedNodes(r, cb)) return e;
      std::tie(r, ok) = roundIndex_.GetNextPosE(r);
    }
    for (const auto& id : removedNodes_)
      if (Error e = callOnLeafNode(id, cb)) return e;
    return Error();
  }

  Error EnumChangedBetween(R fromRound, R toRound, const KVFn& cb) {
    auto s = GetSnapshot(toRound);
    if (!s) return Error::Text("get snapshot failure");
    return s->EnumChanged(fromRound, cb);
  }

  Error CollectUpperRound(R r, const std::function<Error(R, const K&, const OptValue&)>& cb) {
    if (!root_) return Error();
    return collectUpperRound(r, root_.get(), cb);
  }

  // Removed leaves recorded in the committed rounds up to the commit round.
  void EnumRemovedNode(const KVFn& cb) {
    for (auto [r, ok] = std::pair<R, bool>{0, true}; ok && r <= round_;) {
      (void)collectRemovedNodes(r, cb);
      std::tie(r, ok) = roundIndex_.GetNextPosE(r);
    }
  }

  uint64_t CalcCountIncRemovedNode() {
    uint64_t n = removedNodes_.size() + leafCount_;
    for (auto [r, ok] = std::pair<R, bool>{0, true}; ok && r <= round_;) {
      n += readRemovedNodesCount(r);
      std::tie(r, ok) = roundIndex_.GetNextPosE(r);
    }
    return n;
  }

  // ---- storage dumps ----

  // Storage keys that the committed rounds (plus extra) reference, sorted.
  Result<std::vector<Bytes>> DebugReferencedKeys(std::vector<Bytes> extra = {}) {
    std::vector<Bytes> ref = std::move(extra);
    std::sort(ref.begin(), ref.end(), [](const Bytes& a, const Bytes& b) { return CmpSliceKey(a, b) < 0; });
    auto add = [&](const Bytes& k) {
      auto it = std::lower_bound(ref.begin(), ref.end(), k, [](const Bytes& a, const Bytes& b) { return CmpSliceKey(a, b) < 0; });
      if (it == ref.end() || *it != k) ref.insert(it, k);
    };
    add(getRoundIndexKey());
    for (R r : roundsFrom(0)) {
      add(getRootStateRoundKey(r));
      add(getDiffRoundKey(r));
      if (auto d = readNodeIdList(r, getDiffRoundKey(r)); d.ok())
        for (const auto& id : *d)
          if (id.Round < r) add(encodeNodeId(id));
      add(getRemoveRoundKey(r));
      if (auto d = readNodeIdList(r, getRemoveRoundKey(r)); d.ok())
        for (const auto& id : *d)
          if (id.Round < r) add(encodeNodeId(id));
      RoundMPT tmp(arg_, nodeCache_);
      tmp.roundIndex_ = roundIndex_;
      if (tmp.selectRootState(r) || !tmp.root_) continue;
      if (Error e = tmp.debugAddNode(add, tmp.root_.get())) return e;
    }
    return ref;
  }

  // Stored keys that nothing references.
  Result<std::vector<Bytes>> DebugLeakedKeys(std::vector<Bytes> extra = {}) {
    auto stored = storedKeys();
    if (!stored.ok()) return stored.error();
    auto ref = DebugReferencedKeys(std::move(extra));
    if (!ref.ok()) return ref.error();
    std::vector<Bytes> out;
    for (const auto& k : *stored)
      if (!std::binary_search(ref->begin(), ref->end(), k, [](const Bytes& a, const Bytes& b) { return CmpSliceKey(a, b) < 0; }))
        out.push_back(k);
    return out;
  }

  Error DebugCompareKeysExtMPT(std::vector<Bytes> tKeys = {}) {
    auto leaked = DebugLeakedKeys(std::move(tKeys));
    if (!leaked.ok()) return leaked.error();
    if (!leaked->empty()) assert::Should(false, "Extmpt storage leak detacted");
    return Error();
  }

  void PrintKeyAll(std::vector<Bytes> tKeys, bool isLeafOnly) {
    auto stored = storedKeys();
    if (!stored.ok()) return;
    std::printf("%s", strfmt::Sprintf("\ncommit round:%v\n", round_).c_str());
    std::printf("node in storage --------------------------------\n");
    for (const auto& k : *stored) {
      RoundNodeId id;
      (void)rlp::DecodeBytes(k, &id);
      if (isLeafOnly && id.Branch != kLeafBranch) continue;
      printKeyLine(k, id);
    }
    auto leaked = DebugLeakedKeys(std::move(tKeys));
    std::printf("\nmore in storage --------------------------------\n");
    if (!leaked.ok()) return;
    for (const auto& k : *leaked) {
      RoundNodeId id;
      (void)rlp::DecodeBytes(k, &id);
      printKeyLine(k, id);
    }
  }

  void PrintKeyList(R r) {
    std::printf("%s", strfmt::Sprintf("commit round:%v\n", round_).c_str());
    if (roundIndex_.HasPos(r)) {
      if (auto d = readNodeIdList(r, getDiffRoundKey(r)); d.ok())
        for (const auto& id : *d)
          if (id.Round < r)
            std::printf("%s", strfmt::Sprintf("\tDiffNode - nodeID:%x, round:%v, key:0x%x, branch:%v\n",
                                              encodeNodeId(id), id.Round, id.Key, id.Branch).c_str());
      if (auto d = readNodeIdList(r, getRemoveRoundKey(r)); d.ok())
        for (const auto& id : *d)
          if (id.Round < r)
            std::printf("%s", strfmt::Sprintf("\tRemoveNode - nodeID:%x, round:%v, key:xx%x, branch:%v\n",
                                              encodeNodeId(id), id.Round, id.Key, id.Branch).c_str());
    }
    std::printf("--------------------------------\n");
  }

  template <class... A>
  void DebugLog(bool force, std::string_view format, const A&... args) {
    if (!gutil::detailLogOnExtMPT() && !force) return;
    auto [tag, shard] = T::Debug_GetTag(arg_);
    DebugLogLine(force, tag, shard, util::SourceLocation::current(), strfmt::Sprintf(format, args...));
  }

 private:
  RoundMPT(Arg arg, std::shared_ptr<LRUcache::PaCache> cache) : arg_(std::move(arg)), nodeCache_(std::move(cache)) {}
  static Error readOnlyError() { return Error::Text("extmpt: snapshot is read-only"); }
  bool readOnly_ = false;  // a snapshot: every write is refused

  struct ChildRes {
    Node* n = nullptr;
    Error err;
  };

  // ---- storage ----
  // Round-state records and the upper levels' internal nodes go through
  // the node cache; other node records (leaves, lower levels, which the
  // trie keeps once loaded) are read directly and leave the cache alone.
  Result<Bytes> readFromStorage(const R* round, const Bytes& key) {
    if (!isCachedRecord(key)) return T::ReadFromStorage(round, key, arg_);
    Error err;
    Bytes v = nodeCache_->GetLRUCachedValue(kNodeCacheLimit, key, false, [&](const Bytes& k) {
      auto r = T::ReadFromStorage(round, k, arg_);
      if (!r.ok()) {
        err = r.error();
        return std::pair<Bytes, bool>(Bytes{}, false);
      }
      return std::pair<Bytes, bool>(std::move(*r), true);
    });
    if (err) return err;
    return v;
  }
  // Writes the queue; dels, when given, are deleted with it: in the same
  // batch where the traits allow it, else one by one after the batch (a
  // failure of those is reported, the batch stands).
  Error writeQueueToStorage(const R* round, const std::vector<Bytes>* dels = nullptr) {
    const bool withDels = dels && !dels->empty();
    if constexpr (BatchDeleteTraits<T>) {
      if (withDels) {
        if (Error e = T::WriteBatchToStorage(round, writeQueue_, *dels, arg_)) return e;
      } else if (Error e = T::WriteToStorage(round, writeQueue_, arg_)) {
        return e;
      }
    } else if (Error e = T::WriteToStorage(round, writeQueue_, arg_)) {
      return e;
    }
    for (size_t i = 0; i + 1 < writeQueue_.size(); i += 2)
      nodeCache_->PutValue(kNodeCacheLimit, writeQueue_[i], writeQueue_[i + 1], isCachedRecord(writeQueue_[i]));
    writeQueue_.clear();
    if (withDels) {
      for (const auto& k : *dels) {
        if constexpr (BatchDeleteTraits<T>) {
          nodeCache_->DelValue(k);
        } else {
          const R r = round ? *round : R{};
          if (deleteFromStorage(r, k)) assert::Should(false, "remove internal node failure");
        }
      }
    }
    return Error();
  }
  Error deleteFromStorage(R round, const Bytes& key) {
    Error e = T::DeleteFromStorage(&round, key, arg_);
    if (!e) nodeCache_->DelValue(key);
    return e;
  }
  void deleteRecord(R round, const Bytes& key) { (void)deleteFromStorage(round, key); }
  void writeRecord(R round, const Bytes& key, const Bytes& value) {
    std::vector<Bytes> q{key, value};
    std::swap(q, writeQueue_);
    (void)writeQueueToStorage(&round);
    std::swap(q, writeQueue_);
  }
  Result<std::vector<Bytes>> storedKeys() {
    storage::IDataStorage* st = T::Debug_GetStorage(arg_);
    if (!st) return std::vector<Bytes>{};
    std::vector<Bytes> keys(static_cast<size_t>(st->GetKeyCount()));
    if (Error e = st->GetKeys(keys)) return e;
    std::sort(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) { return CmpSliceKey(a, b) < 0; });
    return keys;
  }

  // ---- nodes ----
  Result<std::unique_ptr<Node>> readNode(const RoundNodeId& id, bool reportValueErr) {
    auto bytes = readFromStorage(&id.Round, encodeNodeId(id));
    if (!bytes.ok()) return bytes.error();
    ++stats_.readStorageCount;
    return decodeNode(id, *bytes, reportValueErr);
  }

  Result<std::unique_ptr<Node>> decodeNode(const RoundNodeId& id, const Bytes& b, bool reportValueErr) {
    if (b.empty()) return rlp::ErrUnexpectedEOF;
    auto sl = rlp::SplitList(b);
    if (sl.err) return Error::Text("decode error: " + sl.err.text());
    auto [count, cerr] = rlp::CountValues(sl.content);
    if (cerr) return Error::Text("decode error: " + cerr.text());
    auto n = std::make_unique<Node>();
    n->nodeID = id;
    n->nodeID.valid = true;
    const bool plain = sl.rest.empty();  // else the codec reports the trailing bytes
    if (count == 3) {
      LeafRecordView view;
      EncLeafNode enc;
      if (!plain || !readLeafRecord(sl.content, &view)) {
        if (Error e = rlp::DecodeBytes(b, &enc)) return e;
        view = {enc.Key, enc.Value, enc.Hash};
      }
      auto h = T::UnmarshalHash(view.Hash);
      if (!h.ok()) return h.error();
      auto k = T::UnmarshalKey(view.Key, -1);
      if (!k.ok()) return k.error();
      n->kind = Node::Kind::Leaf;
      n->hash = *h;
      n->key = *k;
      n->hashValid = true;
      auto v = T::UnmarshalNodeData(n->key, id.Round, arg_, view.Value);
      if (!v.ok()) {
        if (reportValueErr) return v.error();
      } else {
        n->value = std::move(*v);
      }
      return n;
    }
    if (count == 4) {
      InternalRecordView view;
      EncInternalNode enc;
      if (!plain || !readInternalRecord(sl.content, &view)) {
        if (Error e = rlp::DecodeBytes(b, &enc)) return e;
        view.Branch = enc.Branch;
        view.Key = enc.Key;
        view.Hash = enc.Hash;
        for (int i = 0; i < 16; ++i) view.Child[i] = enc.Child[i];
      }
      auto h = T::UnmarshalHash(view.Hash);
      if (!h.ok()) return h.error();
      if (view.Branch >= static_cast<uint32_t>(T::KeySegmentLimit(K{}))) return Error::Text("invalid branch position");
      auto k = T::UnmarshalKey(view.Key, static_cast<int>(view.Branch));
      if (!k.ok()) return k.error();
      n->kind = Node::Kind::Internal;
      n->hash = *h;
      n->nBranch = static_cast<int>(view.Branch);
      n->key = *k;
      for (int i = 0; i < 16; ++i) {
        if (view.Child[i].empty()) continue;
        auto c = std::make_unique<Node>();
        c->kind = Node::Kind::Stored;
        // An undecodable identity is kept as far as it was read; its load fails later.
        if (!readNodeId(view.Child[i], &c->nodeID)) (void)rlp::DecodeBytes(view.Child[i], &c->nodeID);
        c->nodeID.valid = true;
        n->child[i] = std::move(c);
      }
      n->hashValid = true;
      return n;
    }
    return Error::Text(strfmt::Sprintf("invalid number of list elements: %v", count));
  }

  ChildRes getNodeChild(Node* node, int slot, bool reportValueErr) {
    if (!node || !node->isInternal() || slot < 0 || slot > 15 || !node->child[slot]) return {};
    Node* c = node->child[slot].get();
    if (c->kind != Node::Kind::Stored) return {c, Error()};
    auto loaded = readNode(c->nodeID, reportValueErr);
    Error err = loaded.ok() ? Error() : loaded.error();
    // Branch positions strictly increase downwards; anything else is damage.
    if (!err && (*loaded)->isInternal() && (*loaded)->nBranch <= node->nBranch)
      err = Error::Text("invalid child branch position");
    if (err) {
      const RoundNodeId& id = c->nodeID;
      std::string idText = strfmt::Sprintf("r%db%dk%X", id.Round, id.Branch, id.Key);
      assert::Should(false, "mptNode ReadStorage Error : %s : %s (%x)", err.text(), idText, encodeNodeId(id));
      clog::Printf(clog::CL_MPT, 1, false, "mptNode ReadStorage Error : %s : %s (%x), addInfo:%v\n", err.text(), idText,
                   encodeNodeId(id), reportValueErr ? "[]" : "[false]");
      return {nullptr, err};
    }
    node->child[slot] = std::move(*loaded);
    return {node->child[slot].get(), Error()};
  }

  // Hashing a changed internal node needs every child's hash, so every
  // reference below a changed node is loaded first, in storage-key order
  // (the records of one round and parent lie together in the store), each
  // record read once. What cannot be loaded here stays a reference, and the
  // hashing reports it as usual.
  void loadReferencesForHash() {
    // The sort compares the keys' first 16 bytes inline (zero-padded, an
    // order the byte order refines), and the keys themselves only on a tie.
    struct Ref {
      uint64_t head0, head1;
      Node* parent;
      int slot;
      Bytes key;
    };
    auto bigEndianAt = [](const Bytes& k, size_t off) {
      uint64_t v = 0;
      for (size_t i = off; i < off + 8; ++i) v = (v << 8) | (i < k.size() ? k[i] : 0);
      return v;
    };
    std::vector<Ref> refs;
    std::vector<Node*> walk{root_.get()};
    while (!walk.empty()) {
      Node* n = walk.back();
      walk.pop_back();
      if (!n->isInternal() || n->hashValid) continue;
      for (int i = 0; i < 16; ++i) {
        // With its sums kept, a node rehashes only the pairs of changed slots.
        if (n->sums && !((n->hashSlots >> (i & ~1)) & 3)) continue;
        Node* c = n->child[static_cast<size_t>(i)].get();
        if (!c) continue;
        if (c->kind == Node::Kind::Stored) {
          Bytes key = encodeNodeId(c->nodeID);
          const uint64_t h0 = bigEndianAt(key, 0), h1 = bigEndianAt(key, 8);
          refs.push_back({h0, h1, n, i, std::move(key)});
        } else if (c->isInternal()) {
          walk.push_back(c);
        }
      }
    }
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
      if (a.head0 != b.head0) return a.head0 < b.head0;
      if (a.head1 != b.head1) return a.head1 < b.head1;
      return CmpSliceKey(a.key, b.key) < 0;
    });
    for (auto& r : refs) {
      auto& slot = r.parent->child[static_cast<size_t>(r.slot)];
      auto b = readFromStorage(&slot->nodeID.Round, r.key);
      if (!b.ok()) continue;
      auto n = decodeNode(slot->nodeID, *b, true);
      // Branch positions strictly increase downwards; the hashing reports anything else.
      if (!n.ok() || ((*n)->isInternal() && (*n)->nBranch <= r.parent->nBranch)) continue;
      ++stats_.readStorageCount;
      slot = std::move(*n);
    }
  }

  OptValue getValue(const Node* n) {
    if (n->value) return n->value;
    auto [v, err] = T::GetNodeDataValue(n->key, arg_);
    if (err) return std::nullopt;
    return v;
  }
  // f over the leaf's value when it only reads it: the value the leaf holds
  // as it stands (no copy), else the one the traits give.
  template <class F>
  auto withValue(const Node* n, F&& f) {
    if (n->value) return f(n->value);
    return f(getValue(n));
  }

  // Starts the loads of the children in the slots of mask (the children lie
  // apart in memory; hashing and encoding then read them one after another).
  static void prefetchChildren(Node* n, uint16_t mask) {
    for (int i = 0; i < 16; ++i)
      if ((mask >> i) & 1)
        if (const Node* c = n->child[static_cast<size_t>(i)].get()) __builtin_prefetch(c);
  }

  Result<std::array<std::optional<H>, 16>> makeChildrenHashArray(Node* n) {
    std::array<std::optional<H>, 16> arr;
    prefetchChildren(n, 0xFFFF);
    for (int i = 0; i < 16; ++i) {
      if (!n->child[i]) continue;
      ChildRes c = getNodeChild(n, i, true);
      if (c.err) return c.err;
      auto h = getNodeHash(c.n);
      if (!h.ok()) return h.error();
      arr[i] = *h;
    }
    return arr;
  }

  // The children's hashes for one step of a proof. A child still in storage
  // gives the hash its record carries, read without building the node (a
  // proof needs nothing else of a sibling); a loaded child gives its own.
  Result<std::array<std::optional<H>, 16>> proofChildrenHashArray(Node* n) {
    std::array<std::optional<H>, 16> arr;
    for (int i = 0; i < 16; ++i) {
      Node* c = n->child[static_cast<size_t>(i)].get();
      if (!c) continue;
      if (c->kind == Node::Kind::Stored) {
        if (std::optional<H> h = storedRecordHash(c->nodeID, n->nBranch)) {
          arr[static_cast<size_t>(i)] = *h;
          continue;
        }
      }
      ChildRes r = getNodeChild(n, i, true);
      if (r.err) return r.err;
      auto h = getNodeHash(r.n);
      if (!h.ok()) return h.error();
      arr[static_cast<size_t>(i)] = *h;
    }
    return arr;
  }

  // The hash in the record of a stored node below a node of parentBranch.
  // None when the record is not in its plain form or fails the checks of
  // its hash and branch position: the caller then loads the node, whose
  // decoding reports the damage as every load does.
  std::optional<H> storedRecordHash(const RoundNodeId& id, int parentBranch) {
    auto b = readFromStorage(&id.Round, encodeNodeId(id));
    if (!b.ok() || b->empty()) return std::nullopt;
    auto sl = rlp::SplitList(*b);
    if (sl.err || !sl.rest.empty()) return std::nullopt;
    ByteView hash;
    LeafRecordView leaf;
    InternalRecordView internal;
    if (readLeafRecord(sl.content, &leaf)) {
      hash = leaf.Hash;
    } else if (readInternalRecord(sl.content, &internal)) {
      if (internal.Branch >= static_cast<uint32_t>(T::KeySegmentLimit(K{})) ||
          static_cast<int>(internal.Branch) <= parentBranch)
        return std::nullopt;
      hash = internal.Hash;
    } else {
      return std::nullopt;
    }
    auto h = T::UnmarshalHash(hash);
    if (!h.ok()) return std::nullopt;
    ++stats_.readStorageCount;
    return *h;
  }

  static std::optional<H> combine(const std::optional<H>& a, const std::optional<H>& b) {
    if (!a) return b;
    if (!b) return a;
    return T::HashCombine(*a, *b);
  }

  Error childHash(Node* n, int slot, std::optional<H>* out) {
    out->reset();
    if (!n->child[static_cast<size_t>(slot)]) return Error();
    ChildRes c = getNodeChild(n, slot, true);
    if (c.err) return c.err;
    auto h = getNodeHash(c.n);
    if (!h.ok()) return h.error();
    *out = *h;
    return Error();
  }

  Result<H> getNodeHash(Node* n) {
    if (n->hashValid) return n->hash;
    if (n->isLeaf()) {
      n->hash = withValue(n, [&](const OptValue& v) { return T::GetNodeDataHash(v, round_, arg_); });
      n->hashValid = true;
      return n->hash;
    }
    if (n->isInternal() && n->sums) {
      // Only the sums above changed slots: their pairs, then each parent.
      auto& s = *n->sums;
      uint32_t redo = 0;  // bit k: sum k
      const uint16_t changed = n->hashSlots;  // both slots of every changed pair
      prefetchChildren(n, static_cast<uint16_t>(changed | (changed & 0x5555) << 1 | (changed & 0xAAAA) >> 1));
      for (int j = 0; j < 8; ++j) {
        if (!((n->hashSlots >> (2 * j)) & 3)) continue;
        std::optional<H> a, b;
        if (Error e = childHash(n, 2 * j, &a)) return e;
        if (Error e = childHash(n, 2 * j + 1, &b)) return e;
        s[static_cast<size_t>(7 + j)] = combine(a, b);
        redo |= 1u << ((7 + j - 1) / 2);
      }
      for (int k = 6; k >= 0; --k) {
        if (!((redo >> k) & 1)) continue;
        s[static_cast<size_t>(k)] = combine(s[static_cast<size_t>(2 * k + 1)], s[static_cast<size_t>(2 * k + 2)]);
        if (k) redo |= 1u << ((k - 1) / 2);
      }
      n->hashSlots = 0;
      n->hash = s[0].value_or(H{});
      n->hashValid = true;
      return n->hash;
    }
    auto arr = makeChildrenHashArray(n);
    if (!arr.ok()) return arr.error();
    // Pairwise levels 16 -> 8 -> 4 -> 2 -> 1, in place, each level kept.
    auto& a = *arr;
    std::array<std::optional<H>, 15> sums;
    for (size_t len = a.size(), base = 7; len > 1; len /= 2, base = (base - 1) / 2)
      for (size_t i = 0; i < len / 2; ++i) {
        a[i] = combine(a[2 * i], a[2 * i + 1]);
        sums[base + i] = a[i];
      }
    if (n->isInternal()) {
      if (!n->sums) n->sums = std::make_unique<std::array<std::optional<H>, 15>>();
      *n->sums = sums;
      n->hashSlots = 0;
    }
    n->hash = a[0].value_or(H{});
    n->hashValid = true;
    return n->hash;
  }

  // The proof steps inside one node, from its 16 child slots up to the
  // node: at each of the four levels the sum of the sibling subtree. The sum
  // of the subtree on the path itself is left out: the proof does not carry
  // it.
  Error buildMerklePathFromHashArray(const std::array<std::optional<H>, 16>& arr, int i, int levels, int* level,
                                     const ProofFn& cb) {
    std::array<std::optional<H>, 16> a = arr;
    size_t idx = static_cast<size_t>(i) & 15;
    for (size_t len = a.size(); len > 1; len /= 2) {
      const std::optional<H>& sib = a[idx ^ 1];
      if (Error e = cb(levels, *level, static_cast<int>(idx & 1), sib ? &*sib : nullptr)) return e;
      ++*level;
      for (size_t p = 0; p < len / 2; ++p) a[p] = p == idx / 2 ? std::nullopt : combine(a[2 * p], a[2 * p + 1]);
      idx /= 2;
    }
    return Error();
  }

  // The RLP of EncInternalNode / EncLeafNode, written field by field. The
  // node's identity is the one the commit gave it, whose key is the node's
  // key in stored form.
  Result<Bytes> marshal(Node* n) {
    Bytes out;
    const Bytes& key = n->nodeID.Key;
    if (n->isInternal()) {
      // The children's identities lie apart in memory: their loads are
      // started together before the encoding reads them one by one.
      std::array<const RoundNodeId*, 16> child{};
      prefetchChildren(n, 0xFFFF);
      for (int i = 0; i < 16; ++i)
        if (Node* c = n->child[i].get()) child[i] = &c->nodeID;
      for (const RoundNodeId* id : child)
        if (id) __builtin_prefetch(id->Key.data());
      encodeInternalRecord(encBuf_, static_cast<uint32_t>(n->nBranch), key, T::MarshalHash(n->hash), child, &out);
      return out;
    }
    auto v = withValue(n, [&](const OptValue& d) { return T::MarshalNodeData(n->key, n->nodeID.Round, arg_, d); });
    if (!v.ok()) return v.error();
    encodeLeafRecord(encBuf_, key, *v, T::MarshalHash(n->hash), &out);
    return out;
  }

  // Removed stored nodes. A record written in the commit round is deleted
  // only once the commit has replaced the root state that reaches it.
  void addRemovedNode(const RoundNodeId& id) {
    if (!id.valid) return;
    auto [found, pos] = findNodeId(removedNodes_, id);
    if (!found) removedNodes_.insert(removedNodes_.begin() + static_cast<std::ptrdiff_t>(pos), id);
    if (id.Round == round_) deferDelete(encodeNodeId(id));
  }
  // A leaf put back where a removed one of the commit round stood. Its
  // record's deletion stays pending: the commit skips it when it writes the
  // leaf there again, and carries it out when the new leaf went too.
  void deleteRemovedNode(const RoundNodeId& id) {
    if (!id.valid) return;
    auto [found, pos] = findNodeId(removedNodes_, id);
    if (found && removedNodes_[pos].Round == id.Round) removedNodes_.erase(removedNodes_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  // Changes made before the commit round moves on removed records of the
  // round then current. When that round is committed they stay: its version
  // still reaches them. They become removed nodes of the new round instead,
  // so that its remove list names them and pruning deletes them later.
  void keepRecordsOfCommittedRound() {
    if (deferredDeletes_.empty() || !roundIndex_.HasPos(round_)) return;
    std::vector<Bytes> rest;
    for (auto& k : deferredDeletes_) {
      RoundNodeId id;
      if (rlp::DecodeBytes(k, &id) || id.Round != round_) {
        rest.push_back(std::move(k));
        continue;
      }
      id.valid = true;
      auto [found, pos] = findNodeId(removedNodes_, id);
      if (!found) removedNodes_.insert(removedNodes_.begin() + static_cast<std::ptrdiff_t>(pos), id);
    }
    deferredDeletes_ = std::move(rest);
  }
  void deferDelete(Bytes k) {
    if (std::find(deferredDeletes_.begin(), deferredDeletes_.end(), k) == deferredDeletes_.end())
      deferredDeletes_.push_back(std::move(k));
  }

  // ---- operations ----
  Node* lookup(const K& key, int before) {
    if (!root_) return nullptr;
    const int limit = T::KeySegmentLimit(key);
    if (before == -1 || before > limit || before < -1) before = limit;
    Node* n = root_.get();
    while (n->isInternal() && n->nBranch < before) {
      ChildRes c = getNodeChild(n, T::KeySegmentAt(key, n->nBranch), true);
      if (!c.n) return nullptr;
      n = c.n;
    }
    if (!n->isLeaf()) return nullptr;
    bool eq = before == limit ? T::KeyEqual(key, n->key)
                              : T::KeyEqual(T::GetPrefixKey(key, before), T::GetPrefixKey(n->key, before));
    if (!eq) return nullptr;
    ++stats_.trieReadCount;
    return n;
  }

  Node* findLeafNodeAndPath(const K& key, bool reportValueErr, std::vector<Node*>* path) {
    const int nLimit = T::KeySegmentLimit(key);
    Node* n = root_.get();
    while (n && n->isInternal() && n->nBranch < nLimit) {
      path->push_back(n);
      ChildRes c = getNodeChild(n, T::KeySegmentAt(key, n->nBranch), reportValueErr);
      n = c.n;
    }
    return (n && n->isLeaf()) ? n : nullptr;
  }

  // Every node of the path changed in its slot along key.
  static void markPathDirty(const std::vector<Node*>& path, const K& key) {
    for (Node* p : path) {
      p->setDirty(true);
      const uint16_t bit = static_cast<uint16_t>(1u << T::KeySegmentAt(key, p->nBranch));
      p->hashSlots |= bit;
      p->dirtySlots |= bit;
    }
  }

  bool insertLeafNode(const K& key, std::unique_ptr<Node> leaf) {
    if (!root_) {
      root_ = std::move(leaf);
      ++leafCount_;
      ++stats_.insertCount;
      return true;
    }
    const int nLimit = T::KeySegmentLimit(key);
    int p = 0;
    std::unique_ptr<Node>* cur = &root_;
    std::vector<Node*> path;
    while (p < nLimit) {
      Node* n = cur->get();
      const int b = n->isLeaf() ? kLeafBranch : n->nBranch;
      auto [d, s1, s2] = T::KeyDiffPos(key, n->key, p, std::min(nLimit, b));
      if (d < b || n->isLeaf()) {
        if (d >= nLimit) {
          if (!n->isLeaf() || !T::KeyEqual(n->key, key)) return false;
          auto hn = getNodeHash(n);
          const H hl = leaf->hashValid ? leaf->hash : T::GetNodeDataHash(leaf->value, round_, arg_);
          if (hn.ok() && T::HashEqual(*hn, hl)) return false;
          n->value = std::move(leaf->value);
          n->setDirty(true);
          if (leaf->hashValid) {
            n->hash = hl;
            n->hashValid = true;
          }
          ++stats_.overwriteCount;
          markPathDirty(path, key);
          ++stats_.trieWriteCount;
          return true;
        }
        auto in = std::make_unique<Node>();
        in->kind = Node::Kind::Internal;
        in->nBranch = d;
        in->key = T::GetPrefixKey(key, d);
        if ((*cur)->dirty) in->dirtySlots |= static_cast<uint16_t>(1u << s2);
        in->child[s2] = std::move(*cur);
        in->child[s1] = std::move(leaf);
        path.push_back(in.get());
        *cur = std::move(in);
        ++leafCount_;
        ++stats_.insertCount;
        markPathDirty(path, key);
        ++stats_.trieWriteCount;
        return true;
      }
      const int e = T::KeySegmentAt(key, b);
      ChildRes c = getNodeChild(n, e, true);
      if (c.err) return false;  // never put a leaf over an unreadable subtree
      path.push_back(n);
      if (!c.n) {
        n->child[e] = std::move(leaf);
        ++leafCount_;
        ++stats_.insertCount;
        markPathDirty(path, key);
        return true;
      }
      p = b;
      cur = &n->child[e];
    }
    return false;
  }

  bool removeNode(const K& key) {
    if (!root_) return false;
    std::vector<Node*> path;
    Node* leaf = findLeafNodeAndPath(key, false, &path);
    if (!leaf || !T::KeyEqual(key, leaf->key)) return false;
    const RoundNodeId leafId = leaf->nodeID;
    if (path.empty()) {
      root_.reset();
      --leafCount_;
      ++stats_.removeCount;
      addRemovedNode(leafId);
      return true;
    }
    Node* P = path.back();
    const int e = T::KeySegmentAt(key, P->nBranch);
    int remaining = 0, j = -1;
    for (int i = 0; i < 16; ++i)
      if (i != e && P->child[i]) {
        ++remaining;
        j = i;
      }
    // The child that would become the root must be readable first.
    if (remaining == 1 && path.size() == 1 && P->child[j]->kind == Node::Kind::Stored) {
      if (!getNodeChild(P, j, false).n) return false;
    }
    P->child[e].reset();
    P->setDirty(true);
    if (remaining == 1) {
      const RoundNodeId pid = P->nodeID;
      if (pid.valid && pid.Round == round_) deferDelete(encodeNodeId(pid));
      else addRemovedNode(pid);
      std::unique_ptr<Node> c = std::move(P->child[j]);
      if (path.size() >= 2) {
        Node* above = path[path.size() - 2];
        above->child[T::KeySegmentAt(key, above->nBranch)] = std::move(c);
      } else {
        root_ = std::move(c);
      }
      path.pop_back();
    }
    --leafCount_;
    ++stats_.removeCount;
    addRemovedNode(leafId);
    markPathDirty(path, key);
    return true;
  }

  // ---- rounds ----
  void readRoundIndex() {
    auto b = readFromStorage(nullptr, getRoundIndexKey());
    if (!b.ok()) return;
    codec::BytesReader r(*b);
    chunklist::ChunkList<R> idx;
    if (!idx.Read(r)) roundIndex_ = idx;
  }
  static Bytes roundIndexToBytes(const chunklist::ChunkList<R>& idx) {
    codec::Buffer buf;
    if (idx.Write(buf)) return {};
    return buf.Take();
  }
  void writeIndexNow() {
    std::vector<Bytes> q{getRoundIndexKey(), roundIndexToBytes(roundIndex_)};
    std::swap(q, writeQueue_);
    (void)writeQueueToStorage(nullptr);
    std::swap(q, writeQueue_);
  }
  std::string indexText() const {
    std::string s;
    for (const auto& c : roundIndex_.Chunks()) s += strfmt::Sprintf("[%d-%d]", c.Bottom, c.Top);
    return s;
  }
  std::vector<R> roundsFrom(R r) const {
    std::vector<R> out;
    for (const auto& c : roundIndex_.Chunks())
      for (uint64_t x = std::max<uint64_t>(c.Bottom, r); x <= c.Top; ++x) out.push_back(static_cast<R>(x));
    return out;
  }
  std::vector<R> roundsBelow(R r) const {
    std::vector<R> out;
    for (const auto& c : roundIndex_.Chunks())
      for (uint64_t x = c.Bottom; x <= c.Top && x < r; ++x) out.push_back(static_cast<R>(x));
    return out;
  }

  std::optional<mptRootState> readRootState(R r) {
    auto b = readFromStorage(&r, getRootStateRoundKey(r));
    if (!b.ok()) return std::nullopt;
    mptRootState st;
    if (rlp::DecodeBytes(*b, &st)) return std::nullopt;
    st.RootID.valid = true;
    return st;
  }

  Error selectRootState(R r) {
    if (!roundIndex_.HasPos(r)) r = roundIndex_.GetClosestPos(r);
    if (rootState_ && rootState_->Round == r) return Error();
    auto st = readRootState(r);
    if (!st) {
      clearStats();
      rootState_.reset();
      root_.reset();
      leafCount_ = 0;
      round_ = r;
      return Error();
    }
    std::unique_ptr<Node> newRoot;
    if (!(st->RootID.Key.empty() && st->RootID.Branch == kLeafBranch)) {
      auto n = readNode(st->RootID, true);
      if (!n.ok()) {
        std::printf("mptNode[K, H, traits] ReadStorage Error : %s\n", n.error().text().c_str());
        return n.error();
      }
      newRoot = std::move(*n);
    }
    root_ = std::move(newRoot);
    rootState_ = std::move(st);
    leafCount_ = rootState_->LeafCount;
    round_ = r;
    return Error();
  }

  void clearStats() {
    removedNodes_.clear();
    deferredDeletes_.clear();
    stats_ = Stats{};
  }
  void dropChanges() {
    clearStats();
    writeQueue_.clear();
    rootState_.reset();
    root_.reset();
  }

  Result<std::vector<RoundNodeId>> readNodeIdList(R r, const Bytes& key) {
    if (key.empty()) return std::vector<RoundNodeId>{};
    auto b = readFromStorage(&r, key);
    if (!b.ok()) return b.error();
    return decodeNodeIdList(*b);
  }

  void deleteNodeList(R r, const Bytes& listKey, bool asChanged, bool doDelete, const KVFn& cb) {
    if (listKey.empty()) return;
    auto list = readNodeIdList(r, listKey);
    if (!list.ok()) return;
    if (doDelete) {
      for (const auto& entry : *list) {
        RoundNodeId eff = entry;
        if (asChanged) eff.Round = r;
        else if (entry.Round >= r) continue;
        if (cb) (void)callOnLeafNode(eff, cb);
        (void)deleteFromStorage(r, encodeNodeId(eff));
      }
    }
    (void)deleteFromStorage(r, listKey);
  }

  Error callOnLeafNode(const RoundNodeId& id, const KVFn& cb) {
    if (!id.valid || id.Branch != kLeafBranch) return Error();
    auto n = readNode(id, false);
    if (!n.ok() || !(*n)->isLeaf()) return Error();
    OptValue v = getValue(n->get());
    if (!v) return Error();
    return cb((*n)->key, v);
  }

  Error collectUpperRound(R r, Node* n, const std::function<Error(R, const K&, const OptValue&)>& cb) {
    if (n->isLeaf()) {
      if (n->dirty) return cb(0, n->key, getValue(n));
      if (n->nodeID.Round >= r) return cb(n->nodeID.Round, n->key, getValue(n));
      return Error();
    }
    if (!n->isInternal()) return Error();
    if (!n->dirty && n->nodeID.Round < r) return Error();
    for (int i = 0; i < 16; ++i) {
      if (!n->child[i]) continue;
      ChildRes c = getNodeChild(n, i, false);
      if (!c.n) continue;
      if (Error e = collectUpperRound(r, c.n, cb)) return e;
    }
    return Error();
  }

  Error collectRemovedNodes(R r, const KVFn& cb) {
    if (!readRootState(r)) return Error();
    auto list = readNodeIdList(r, getRemoveRoundKey(r));
    if (!list.ok()) return Error();
    for (const auto& id : *list)
      if (Error e = callOnLeafNode(id, cb)) return e;
    return Error();
  }

  uint64_t readRemovedNodesCount(R r) {
    if (!readRootState(r)) return 0;
    auto list = readNodeIdList(r, getRemoveRoundKey(r));
    if (!list.ok()) return 0;
    uint64_t n = 0;
    for (const auto& id : *list)
      if (id.Branch == kLeafBranch) ++n;
    return n;
  }

  template <class Add>
  Error debugAddNode(Add& add, Node* n) {
    add(encodeNodeId(n->nodeID));
    if (!n->isInternal()) return Error();
    for (int i = 0; i < 16; ++i) {
      if (!n->child[i]) continue;
      ChildRes c = getNodeChild(n, i, false);
      if (c.err) return c.err;
      if (Error e = debugAddNode(add, c.n)) return e;
    }
    return Error();
  }

  void printKeyLine(const Bytes& k, const RoundNodeId& id) {
    std::printf("%s", strfmt::Sprintf("nodeID:%x, round:%v, key:xx%x, branch:%v\n", k, id.Round, id.Key, id.Branch).c_str());
  }

  std::pair<H, Error> commit() {
    auto rh = GetRootHash();
    if (!rh.ok()) return {H{}, rh.error()};
    const R base = round_;
    struct Saved {
      Node* n;
      RoundNodeId oldId;
    };
    std::vector<Saved> dirtyList;
    std::vector<RoundNodeId> diff;
    const std::vector<RoundNodeId> removedBackup = removedNodes_;
    std::vector<Node*> walk;
    if (root_ && root_->dirty) walk.push_back(root_.get());
    while (!walk.empty()) {
      Node* n = walk.back();
      walk.pop_back();
      RoundNodeId newId{base, n->getBranch(), T::MarshalKey(n->key, n->getBranch()), true};
      const RoundNodeId& cur = n->nodeID;
      if (cur.valid && cur.Round < base) {
        diff.push_back(cur);
      } else if (cur.valid) {
      } else {
        auto [found, pos] = findNodeId(removedNodes_, newId);
        if (found) {
          diff.push_back(removedNodes_[pos]);
          removedNodes_.erase(removedNodes_.begin() + static_cast<std::ptrdiff_t>(pos));
        } else {
          diff.push_back(newId);
        }
      }
      dirtyList.push_back({n, std::move(n->nodeID)});
      n->nodeID = std::move(newId);
      if (n->isInternal()) {
        prefetchChildren(n, n->dirtySlots);
        for (int i = 15; i >= 0; --i)
          if (((n->dirtySlots >> i) & 1) && n->child[i] && n->child[i]->kind != Node::Kind::Stored &&
              n->child[i]->dirty)
            walk.push_back(n->child[i].get());
      }
    }
    auto restore = [&](Error e) -> std::pair<H, Error> {
      for (auto& s : dirtyList) s.n->nodeID = s.oldId;
      removedNodes_ = removedBackup;
      writeQueue_.clear();
      return {*rh, e};
    };
    // Pending deletions alone are a change too: a leaf put back and removed
    // again can leave the root an unchanged stored node other than the
    // committed root, which the round's state must then name.
    if (dirtyList.empty() && removedNodes_.empty() && deferredDeletes_.empty()) return {*rh, Error()};
    std::sort(diff.begin(), diff.end(), [](const RoundNodeId& a, const RoundNodeId& b) { return cmpNodeId(a, b) < 0; });
    writeQueue_.clear();
    writeQueue_.reserve(2 * dirtyList.size() + 8);
    for (auto& s : dirtyList) {
      auto b = marshal(s.n);
      if (!b.ok()) return restore(b.error());
      writeQueue_.push_back(encodeNodeId(s.n->nodeID));
      writeQueue_.push_back(std::move(*b));
    }
    auto st = writeRootStateToQueue(base, std::move(diff));
    if (!st.ok()) return restore(st.error());
    chunklist::ChunkList<R> newIndex = roundIndex_;
    newIndex.InsertPos(base);
    writeQueue_.push_back(getRoundIndexKey());
    writeQueue_.push_back(roundIndexToBytes(newIndex));
    // Records rewritten in this batch are not to be deleted afterwards.
    std::vector<Bytes> toDelete;
    if (!deferredDeletes_.empty()) {
      std::vector<ByteView> written;
      written.reserve(writeQueue_.size() / 2);
      for (size_t i = 0; i < writeQueue_.size(); i += 2) written.emplace_back(writeQueue_[i]);
      auto less = [](ByteView a, ByteView b) { return CmpSliceKey(a, b) < 0; };
      std::sort(written.begin(), written.end(), less);
      for (const auto& k : deferredDeletes_)
        if (!std::binary_search(written.begin(), written.end(), ByteView(k), less)) toDelete.push_back(k);
    }
    // The records this round's root no longer reaches go in the same batch.
    if (Error e = writeQueueToStorage(&base, &toDelete)) return restore(e);
    for (auto& s : dirtyList) {
      s.n->setDirty(false);
      s.n->dirtySlots = 0;
    }
    rootState_ = std::move(*st);
    roundIndex_ = std::move(newIndex);
    clearStats();
    return {*rh, Error()};
  }

  Result<mptRootState> writeRootStateToQueue(R base, std::vector<RoundNodeId> diff) {
    const Bytes rootKey = getRootStateRoundKey(base), diffKey = getDiffRoundKey(base), removeKey = getRemoveRoundKey(base);
    auto storedDiff = readNodeIdList(base, diffKey);
    auto storedRemove = readNodeIdList(base, removeKey);
    std::vector<RoundNodeId> sd = storedDiff.ok() ? std::move(*storedDiff) : std::vector<RoundNodeId>{};
    std::vector<RoundNodeId> sr = storedRemove.ok() ? std::move(*storedRemove) : std::vector<RoundNodeId>{};
    // Unions and splits only where both sides have entries (a round's first
    // commit has no stored lists): the lists run to one entry per change.
    auto merged = [](std::vector<RoundNodeId> a, const std::vector<RoundNodeId>& b) {
      if (b.empty()) return a;
      if (a.empty()) return b;
      return unionNodeIds(a, b);
    };
    std::vector<RoundNodeId> kept, same;
    if (!removedNodes_.empty() && !sd.empty()) std::tie(kept, same) = compareNodeIds(sd, removedNodes_);
    else kept = std::move(sd);
    std::vector<RoundNodeId> stillRemoved, refilled;
    if (!diff.empty() && !sr.empty()) std::tie(stillRemoved, refilled) = compareNodeIds(sr, diff);
    else stillRemoved = std::move(sr);
    // A refilled position names in the diff list the version that stood
    // there before the round.
    std::vector<RoundNodeId> newDiff = merged(merged(std::move(diff), kept), refilled);
    std::vector<RoundNodeId> newRemove = merged(removedNodes_, merged(std::move(same), stillRemoved));
    Bytes encDiff = encodeNodeIdList(newDiff), encRemove = encodeNodeIdList(newRemove);
    mptRootState st;
    st.Round = base;
    st.RootID = root_ ? root_->nodeID : RoundNodeId{base, kLeafBranch, {}, true};
    st.DiffKey = diffKey;
    st.RemoveKey = removeKey;
    st.LeafCount = static_cast<uint32_t>(leafCount_);
    auto encSt = rlp::EncodeToBytes(st);
    if (!encSt.ok()) return encSt.error();
    writeQueue_.push_back(rootKey);
    writeQueue_.push_back(std::move(*encSt));
    writeQueue_.push_back(diffKey);
    writeQueue_.push_back(std::move(encDiff));
    writeQueue_.push_back(removeKey);
    writeQueue_.push_back(std::move(encRemove));
    return st;
  }

  chunklist::ChunkList<R> roundIndex_;
  std::optional<mptRootState> rootState_;
  std::unique_ptr<Node> root_;
  uint64_t leafCount_ = 0;
  std::string debug_nodeId_;
  // node tools
  std::vector<Bytes> writeQueue_;
  R round_ = 0;
  Arg arg_;
  std::vector<RoundNodeId> removedNodes_;
  std::vector<Bytes> deferredDeletes_;
  Stats stats_;
  std::shared_ptr<LRUcache::PaCache> nodeCache_;
  R prunedRound_ = 0;
  rlp::EncBuf encBuf_;
};

}  // namespace qc::util::extmpt

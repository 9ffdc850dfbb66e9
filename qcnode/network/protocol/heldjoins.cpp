#include "network/protocol/heldjoins.h"

#include <iterator>
#include <vector>

#include "util/strfmt/strfmt.h"

namespace qc::network::protocol {

Error HeldJoins::Key(const types::Address& addr, types::RoundNum round, FnKey fn) {
  const keyId id{addr, round};
  if (auto it = keys_.find(id); it != keys_.end()) {
    fn(it->second ? &*it->second : nullptr);
    return {};
  }
  if (!hooks_.ask) return Error::Text("no key source");
  if (asked_.count(id) == 0) {
    // 0: asking; 1: answered in the call; 2: the answer comes later; 3: done.
    auto stage = std::make_shared<int>(0);
    std::weak_ptr<int> w = life_;
    Error err = hooks_.ask(addr, round, [this, w, stage, id, fn](const types::VPublicKey* k) {
      if (*stage == 0) {
        *stage = 1;
        fn(k);
        return;
      }
      if (*stage != 2) return;
      *stage = 3;
      if (w.lock()) onAnswer(id, k);
    });
    if (*stage == 1) return {};
    if (err) {
      *stage = 3;
      return err;
    }
    *stage = 2;
    asked_.insert(id);
  }
  if (collecting_) collecting_->waiting.insert(id);
  fn(nullptr);
  return {};
}

void HeldJoins::keep(const keyId& id, const types::VPublicKey* key) {
  if (keys_.size() >= HeldJoinKeysMax && keys_.count(id) == 0) {
    // Answers of rounds before the previous one are no longer asked for.
    const types::RoundNum now = hooks_.round ? hooks_.round() : 0;
    for (auto it = keys_.begin(); it != keys_.end();) it = it->first.second + 1 < now ? keys_.erase(it) : std::next(it);
    if (keys_.size() >= HeldJoinKeysMax) keys_.clear();
  }
  keys_[id] = key ? std::optional<types::VPublicKey>(*key) : std::nullopt;
}

void HeldJoins::onAnswer(const keyId& id, const types::VPublicKey* key) {
  asked_.erase(id);
  keep(id, key);
  std::vector<uint64_t> ready;
  for (auto& [rid, r] : held_)
    if (r.waiting.erase(id) && r.waiting.empty()) ready.push_back(rid);
  for (uint64_t rid : ready) {
    auto it = held_.find(rid);
    if (it == held_.end()) continue;
    request r = std::move(it->second);
    held_.erase(it);
    (void)runPass(r);  // the pass logs its own failures
    if (!r.waiting.empty() && r.passes < HeldJoinPassesMax) held_.emplace(rid, std::move(r));
  }
  // "No key" serves only the requests that waited for it: the node may hold
  // the key by the next check (a round validated, a ledger synced).
  if (!key) keys_.erase(id);
}

void HeldJoins::expire(uint64_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  const types::Address owner = it->second.waiting.empty() ? types::Address{} : it->second.waiting.begin()->first;
  lastErr_ = Error::Text(util::strfmt::Sprintf(
      "join request held for the key of %.2x: no answer from the directory in time", types::ByteView(owner)));
  // The next check asks again; an answer that still comes is kept.
  for (const keyId& k : it->second.waiting) asked_.erase(k);
  held_.erase(it);
  if (hooks_.onExpired) hooks_.onExpired(lastErr_);
}

Error HeldJoins::runPass(request& r) {
  if (!hooks_.pass) return Error::Text("no join protocol");
  r.waiting.clear();
  ++r.passes;
  request* outer = collecting_;
  collecting_ = &r;
  Error err = hooks_.pass(r.key, r.peer, r.message);
  collecting_ = outer;
  return err;
}

Error HeldJoins::Receive(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView message) {
  request r{key, peer, types::Bytes(message.begin(), message.end()), {}, 0};
  Error err = runPass(r);
  if (r.waiting.empty() || held_.size() >= HeldJoinsMax || !hooks_.sleep) return err;
  const uint64_t id = ++next_;
  held_.emplace(id, std::move(r));
  std::weak_ptr<int> w = life_;
  hooks_.sleep(expireNs_, [this, w, id] {
    if (w.lock()) expire(id);
  });
  return err;
}

}  // namespace qc::network::protocol

// Join requests that wait for the directory. The peer network reads a
// channel member check's verdict when the check returns, but the key of an
// account whose home is another shard comes from the node's directory later.
// HeldJoins keeps the directory's keys (per account and round) so that later
// checks answer at once, and holds a join request whose
// checks met an answer still to come: each answer takes the requests that
// waited for it through the join protocol again, so a joiner with a matching
// key is let in, and one the directory has no matching key for is refused.
// A held request whose answers do not come within the expiry ends with an
// error (LastError).
//
// Processing thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "network/netfacade.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::protocol {

// Answers kept, requests held at one time, passes a held request gets.
inline constexpr size_t HeldJoinKeysMax = 1024;
inline constexpr size_t HeldJoinsMax = 64;
inline constexpr int HeldJoinPassesMax = 3;

class HeldJoins {
 public:
  using FnKey = std::function<void(const types::VPublicKey* key)>;
  struct Hooks {
    // Asks the node for a key: fn once, in the call or later.
    std::function<Error(const types::Address&, types::RoundNum, FnKey)> ask;
    // One pass of a join request through the join protocol.
    std::function<Error(const network::ReplyKey&, const network::PeerRef&, types::ByteView)> pass;
    // Calls fn once the node's clock has advanced by ns.
    std::function<void(int64_t ns, std::function<void()> fn)> sleep;
    // The round answers are kept by (older ones go first when full).
    std::function<types::RoundNum()> round;
    // Told why a held request ended without its answers.
    std::function<void(const Error&)> onExpired;
  };
  HeldJoins(Hooks hooks, int64_t expireNs) : hooks_(std::move(hooks)), expireNs_(expireNs) {}
  HeldJoins(const HeldJoins&) = delete;
  HeldJoins& operator=(const HeldJoins&) = delete;

  // The key of an account at a round: fn once, in the call. A kept answer
  // serves at once; a key the node gives in the call is passed on; one the
  // directory gives later counts as none now, and its answer is kept and
  // takes again the request being received, which is held for it.
  Error Key(const types::Address& addr, types::RoundNum round, FnKey fn);
  // A join request: one pass now; held when its checks met answers to come.
  Error Receive(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView message);

  size_t Count() const { return held_.size(); }
  const Error& LastError() const { return lastErr_; }

 private:
  using keyId = std::pair<types::Address, types::RoundNum>;
  struct request {
    network::ReplyKey key;
    network::PeerRef peer;
    types::Bytes message;
    std::set<keyId> waiting;  // answers to come its last pass met
    int passes = 0;
  };
  Error runPass(request& r);
  void onAnswer(const keyId& id, const types::VPublicKey* key);
  void keep(const keyId& id, const types::VPublicKey* key);
  void expire(uint64_t id);

  Hooks hooks_;
  int64_t expireNs_;
  std::map<keyId, std::optional<types::VPublicKey>> keys_;
  std::set<keyId> asked_;
  std::map<uint64_t, request> held_;
  uint64_t next_ = 0;
  request* collecting_ = nullptr;
  Error lastErr_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::network::protocol

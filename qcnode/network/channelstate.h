// The channel records handed between the network facade and the peer
// network: channel kinds, the member view, the state of one channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "network/message.h"

namespace qc::network {

inline constexpr ChannelKind CHKIND_NONE = 0;
inline constexpr ChannelKind CHKIND_TEST = 1;
inline constexpr ChannelKind CHKIND_INTEGRITY = 2;
inline constexpr ChannelKind CHKIND_RS_COMMITTEE = 3;
inline constexpr ChannelKind CHKIND_KRS_COMMITTEE = 4;
inline constexpr ChannelKind CHKIND_WRS_COMMITTEE = 5;
inline constexpr ChannelKind CHKIND_VMENGINE_MANAGER = 6;
inline constexpr ChannelKind CHKIND_SUBSCRIBE = 7;
inline constexpr ChannelKind CHKIND_USER = 8;
inline constexpr ChannelKind _CHKIND_END = 9;

using ChannelUpdateResult = uint8_t;
inline constexpr ChannelUpdateResult CR_NOT_CHANGED = 0;
inline constexpr ChannelUpdateResult CR_CHANGED = 1;
inline constexpr ChannelUpdateResult CR_NEW = 2;

// The default expiry of a channel kind (nanoseconds).
inline constexpr int64_t DefaultChannelExpireTime = 180'000'000'000;

// A channel member as the facade sees it.
class ChMemberInfo {
 public:
  virtual ~ChMemberInfo() = default;
  virtual Bytes GetEndpoint() const = 0;
  virtual Bytes GetMemberProof() const = 0;
};

inline constexpr int8_t CHSTATE_NONE = 0;
inline constexpr int8_t CHSTATE_ALONE = 1;
inline constexpr int8_t CHSTATE_CONNECTED = 2;
inline constexpr int8_t CHSTATE_DISCONNECTED = 3;

// (member DNA, member, is-own) -> true to stop.
using FnChannelMemberVisitor = std::function<bool(ChMemberID, const ChMemberInfo&, bool)>;

struct ExtChannelState {
  int8_t State = CHSTATE_NONE;
  ChannelKind Kind = CHKIND_NONE;
  ChMemberID DNA = 0;
  Bytes MemberProof;
  Bytes EnvProof;
  int32_t MemberCount = 0;
  int16_t MyDecoyCount = 0;
  uint32_t MemberAddCount = 0;
  uint32_t MemberRemoveCount = 0;
  // Walks the members with the visitor; lists nothing when unset.
  std::function<Error(const FnChannelMemberVisitor&)> EnumMembers;
};

// Every field zero and an enumerator that lists nothing.
inline std::shared_ptr<const ExtChannelState> BlankExtChannelState() {
  static const auto blank = [] {
    auto s = std::make_shared<ExtChannelState>();
    s->EnumMembers = [](const FnChannelMemberVisitor&) { return Error(); };
    return std::shared_ptr<const ExtChannelState>(s);
  }();
  return blank;
}

}  // namespace qc::network

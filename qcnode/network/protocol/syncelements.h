// The steps of the node's sync as a bit set, with their text form.
#pragma once

#include <cstdint>
#include <string>

namespace qc::network::protocol {

struct SyncElements {
  uint32_t v = 0;

  constexpr SyncElements() = default;
  constexpr explicit SyncElements(uint32_t x) : v(x) {}
  constexpr bool operator==(const SyncElements&) const = default;
  // The bits, for code generic over bit-set types.
  constexpr explicit operator uint32_t() const { return v; }
  constexpr SyncElements operator|(SyncElements o) const { return SyncElements(v | o.v); }
  constexpr SyncElements operator&(SyncElements o) const { return SyncElements(v & o.v); }
  constexpr bool Has(SyncElements o) const { return (v & o.v) != 0; }
  void Set(SyncElements e) { v |= e.v; }
  void Clear(SyncElements e) { v &= ~e.v; }
  // Exactly one of the two waiting elements (an equality test).
  bool IsWaitingPeers() const;
  // Several bits: each set bit's text from the highest down, joined by " | ".
  std::string String() const;
};

inline constexpr SyncElements SeApplySyncedData{0x1};
inline constexpr SyncElements SeCurrentList{0x2};
inline constexpr SyncElements SeExpressTxRefList{0x4};
inline constexpr SyncElements SeVmPreviewHashTable{0x8};
inline constexpr SyncElements SeReceiveList{0x10};
inline constexpr SyncElements SeAccounts{0x20};
inline constexpr SyncElements SeDirectory{0x40};
inline constexpr SyncElements SeEpochState{0x80};
inline constexpr SyncElements SeLatestRSTrigger{0x100};
inline constexpr SyncElements SeRSChain{0x200};
inline constexpr SyncElements SeWaitForIntraPeers{0x400};
inline constexpr SyncElements SeWorkingShard{0x800};
inline constexpr SyncElements SeWorldGlobalInfo{0x1000};
inline constexpr SyncElements SeShards{0x2000};
inline constexpr SyncElements SeWRSChain{0x4000};
inline constexpr SyncElements SeLatestWRS{0x8000};
inline constexpr SyncElements SeBasisInfo{0x10000};
inline constexpr SyncElements SeWaitForAnyPeers{0x20000};
inline constexpr SyncElements SeWait5Sec{0x40000};

// The text of 0 or of one bit; any other value "%d - UnknownSyncElement".
std::string SingleSeToStr(SyncElements se);

}  // namespace qc::network::protocol

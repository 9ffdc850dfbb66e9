// The world round-state consensus (WRSConsensus): the world's instance of
// the consensus engine. Once per round the world committee agrees on one
// world round state; this record registers the world consensus messages,
// builds the state this node proposes, pushes each agreed state into the
// world view, tells the node about it, and turns every refusal of the world
// view into a sync request.
//
// It lives inside the world context as its member wcsc. Everything runs on
// the node's processing thread; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger/worldinfo_wrs.h"
#include "network/message.h"
#include "node/worldproc/worldnode.h"
#include "util/LRUcache/LRUcache.h"

namespace qc::node::worldproc {

// Sync flags of the world view's push.
inline constexpr uint32_t WRS_SYNC_UNKNOWN = 4;
inline constexpr uint32_t WRS_SYNC_PREV_ROUND = 8;
inline constexpr uint32_t WRS_SYNC_PREV_LINK = 16;
inline constexpr uint32_t WRS_SYNC_ROOT_HASH = 8192;
inline constexpr uint32_t WRS_SYNC_GLOBAL_INFO = 0x4000;
inline constexpr uint32_t WRS_SYNC_ROLLBACK = 0x40000;

// The sync of flag 4: every element but seLatestWRS and seWorkingShard.
inline constexpr SyncElements SE_UNKNOWN_WRS_SYNC{0x377FF};

struct msgBroadcastWRS;

// The round and core of the state this node proposed last.
struct proposedWRSInfo {
  RoundNum round = 0;
  std::shared_ptr<const WRSCore> wrsCore;
};

// The world committee channel this node joined.
struct ticketRoundPair {
  network::TicketID Ticket{};
  RoundNum EnterRound = 0;
  bool HasTicket() const { return Ticket[0] != 0; }
};

// The committee data of one round for making ring member proofs.
struct wrsMemberProofInfo {
  std::vector<Address> addrList;
  std::vector<types::VPublicKey> vpkList;
  int hostIndex = -1;
};

class WRSConsensus {
 public:
  WRSConsensus();
  ~WRSConsensus();
  WRSConsensus(const WRSConsensus&) = delete;
  WRSConsensus& operator=(const WRSConsensus&) = delete;

  // ---- fields ----
  const int64_t* Tag = nullptr;
  INodeW* node = nullptr;
  RoundNum syncWRSRound = 0;
  Digest syncWRSHash{};
  proposedWRSInfo lastProposedWRS;
  ticketRoundPair committeeChannelTicket;
  std::unordered_map<RoundNum, std::shared_ptr<msgBroadcastWRS>> wrsMessages;
  util::LRUcache::Cache<RoundNum, wrsMemberProofInfo> memberProofCache;

  // ---- set-up and round hooks ----
  void Init(INodeW* n);
  void Reset();
  void onChangeRound(RoundNum round);

  // ---- the world view's verdicts ----
  // Starts the sync that repairs what the world view's push flags doubt.
  void ProcessShouldSync(uint32_t flags);
  void SyncFullWRS();

  // ---- committee ----
  RoundNum getLastWRSRound();
  std::pair<int64_t, Error> getCommitteeWeightFor(const Address& addr, RoundNum round);
  commonproc::CommonCache* GetCommonCache() { return node ? node->GetCommonCache() : nullptr; }

  // A log line through the node.
  template <class... A>
  void print(uint64_t category, unsigned level, std::string_view format, const A&... args) {
    if (!node) return;
    if constexpr (sizeof...(A) == 0) {
      (void)node->Print(category, level, format, util::clog::Args{});
    } else {
      const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
      (void)node->Print(category, level, format, util::clog::Args(list));
    }
  }
  int64_t GetTag() const { return Tag ? *Tag : 0; }
  std::weak_ptr<WRSConsensus*> LifeToken() const { return life_; }

 private:
  std::shared_ptr<WRSConsensus*> life_;
};

}  // namespace qc::node::worldproc

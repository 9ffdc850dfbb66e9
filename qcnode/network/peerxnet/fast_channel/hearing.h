// Which members of a channel a node has heard from since it took them in.
//
// A member is heard on its own signed word: its join request, the claim it
// sends with its announcement or with an ask-connect, a keep-health on its
// own connection, or a member's signed report that it lives (a channel peer
// of it, or a member speaking for a bounded number of members). The members
// named in the answer to this node's own join count as heard: the member
// that answered holds them. A member never heard since it came (made up by
// a list's sender, or gone before any peer of it noticed) is asked to
// connect, and dropped within the health bound when it does not answer,
// though no peer of it reports it: the peers of a DNA that is no node are
// often made-up members themselves. A member heard once is left to its
// channel peers' health checks, as before.
//
// Nothing here adds to what members send in a steady channel: the asks go
// only to members never heard, and a peer of an earlier build answers them
// (an ask-connect to it makes it connect, and its keep-health is heard).
//
// A plain record guarded by the channel's member lock; every operation takes
// the local time.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "network/peerxnet/fast_channel/members.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::fast_channel {

// A member never heard since it was taken in, unheard this long and over
// this many of the node's health passes (a node starved of the processor
// makes few passes and hears late), is dropped: with a pass every 10-15 s
// that is within 31 s + 30 s of its coming, the bound in which a peer's
// removal goes round.
inline constexpr int64_t CHANNEL_UNHEARD_MEMBER_TIME = 45'000'000'000;
inline constexpr int CHANNEL_UNHEARD_PASSES = 3;
// A member unheard CHANNEL_UNHEARD_ASK_LEAD short of that time is asked to
// connect (a signed ask to it, which it answers with its own), again every
// CHANNEL_UNHEARD_ASK_INTERVAL; it is dropped only
// CHANNEL_UNHEARD_ASK_ANSWER_TIME after the first ask went unanswered. Past
// MAX_UNHEARD_ASKS_PER_PASS in a pass (a list of made-up members) the others
// are asked at the next pass, or dropped without an ask.
inline constexpr int64_t CHANNEL_UNHEARD_ASK_LEAD = 15'000'000'000;
inline constexpr int64_t CHANNEL_UNHEARD_ASK_INTERVAL = 12'000'000'000;
inline constexpr int64_t CHANNEL_UNHEARD_ASK_ANSWER_TIME = 10'000'000'000;
inline constexpr size_t MAX_UNHEARD_ASKS_PER_PASS = 32;
// A member's word for others counts where the sender is their channel peer
// in this node's view; views differ while members come and go (a list of
// made-up members changes everyone's peers), so besides those a member
// speaks for at most this many members in CHANNEL_UNHEARD_MEMBER_TIME (a
// member has some 2 log2 N channel peers).
inline constexpr size_t MAX_MEMBERS_VOUCHED_PER_SENDER = 32;

class MemberHearing {
 public:
  // The member was taken in now: unheard from now (a record it has stays as
  // it is, so a list that names it again renews nothing).
  void Learnt(ChMemberID dna, types::LocalTime now);
  // A word of it, or for it.
  void Heard(ChMemberID dna, types::LocalTime now);
  void Forget(ChMemberID dna);
  void Clear() {
    recs.clear();
    vouchedBy.clear();
  }
  // One health pass over the members held (the own DNA left out): records
  // of members no more held go, members without one get one, and the
  // members never heard over CHANNEL_UNHEARD_PASSES passes and for
  // CHANNEL_UNHEARD_MEMBER_TIME, and asked in vain (or left unasked past the
  // bound), are returned (their records stay until they are forgotten).
  std::vector<ChMemberID> Pass(const std::vector<ChMemberID>& held, types::LocalTime now);
  // The members whose ask is due (see CHANNEL_UNHEARD_ASK_LEAD), at most
  // MAX_UNHEARD_ASKS_PER_PASS, each noted as asked now; `*unasked` counts
  // those past the bound.
  std::vector<ChMemberID> TakeDueAsks(types::LocalTime now, size_t* unasked);
  // A member's word for `member` where this node does not see it as a
  // channel peer of it: taken (Heard) while the sender speaks for at most
  // MAX_MEMBERS_VOUCHED_PER_SENDER members in CHANNEL_UNHEARD_MEMBER_TIME;
  // false when refused.
  bool VouchedBeyondPeers(ChMemberID sender, ChMemberID member, types::LocalTime now);
  bool EverHeard(ChMemberID dna) const;
  size_t Len() const { return recs.size(); }

 private:
  struct heardRec {
    types::LocalTime learntAt = 0;
    int passes = 0;                 // passes since it was learnt
    types::LocalTime firstAsk = 0;  // 0: not asked yet
    types::LocalTime lastAsk = 0;
    bool unasked = false;  // its ask was due past the bound
    bool heard = false;
  };
  std::unordered_map<ChMemberID, heardRec> recs;
  // For each sender, the members it spoke for beyond its peers, and when.
  std::unordered_map<ChMemberID, std::unordered_map<ChMemberID, types::LocalTime>> vouchedBy;
};

}  // namespace qc::network::peerxnet::fast_channel

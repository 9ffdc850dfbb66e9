// When a node last heard from each member of a channel.
//
// Every member tells the channel once a minute, and soon after it took a
// member in (at most every 20 s), that it lives (its own signed word, a
// broadcast). A member counts as heard on that word, on a keep-health on its
// own connection, and on another member's word that it reached it (a channel
// peer of it, or a member speaking for a bounded number of members). A
// member that nobody hears from after it came (made up by a list's sender,
// or a node that is gone before any peer of it noticed) is dropped within
// the health bound, though no peer of it reports it: the peers of a DNA that
// is no node are often made-up members themselves.
//
// A peer of an earlier build sends no word of its own: the peers that reach
// it say so for it (Wordless), so members that do not reach it keep it.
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
// removal goes round. A member heard before, whose death its peers report,
// is dropped so only once it is unheard far longer (a lost word and late
// passes are no death).
inline constexpr int64_t CHANNEL_UNHEARD_MEMBER_TIME = 45'000'000'000;
inline constexpr int64_t CHANNEL_SILENT_MEMBER_TIME = 150'000'000'000;
inline constexpr int CHANNEL_UNHEARD_PASSES = 3;
// The node's own word goes every CHANNEL_OWN_WORD_PERIOD, and at the next
// pass after it took a member in, at most once in CHANNEL_OWN_WORD_INTERVAL:
// a newcomer, which learnt the members from its join's answer, hears each
// within that interval and a pass, well within CHANNEL_UNHEARD_MEMBER_TIME.
// Each word is a broadcast to every member: a channel of N members carries
// N of them a minute, and a few more while members join.
inline constexpr int64_t CHANNEL_OWN_WORD_PERIOD = 60'000'000'000;
inline constexpr int64_t CHANNEL_OWN_WORD_INTERVAL = 20'000'000'000;
// A peer whose own word was not heard for this long (words come every
// 60-75 s) is vouched for by the peers that reach it.
inline constexpr int64_t CHANNEL_WORDLESS_TIME = 130'000'000'000;
// A member's first word comes within CHANNEL_OWN_WORD_INTERVAL and a pass
// after it joined (it took members in): one without any word this long after
// it was learnt is vouched for in time for the members that never heard it.
inline constexpr int64_t CHANNEL_FIRST_WORD_TIME = 35'000'000'000;
// A member unheard CHANNEL_UNHEARD_ASK_LEAD short of the time that drops it
// is asked to connect (a signed ask to it, which it answers with its own:
// a word of it that went astray, or late passes of its node, drop no live
// member), again every CHANNEL_UNHEARD_ASK_INTERVAL; it is dropped only
// CHANNEL_UNHEARD_ASK_ANSWER_TIME after the first ask went unanswered. Past
// MAX_UNHEARD_ASKS_PER_PASS in a pass (a list of made-up members) the others
// are not asked: they are dropped without one.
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
  // The member was taken in now: it counts as heard now (a record it has
  // stays as it is, so a list that names it again renews nothing).
  void Learnt(ChMemberID dna, types::LocalTime now);
  // Its own word (`own`), or a keep-health or a peer's word for it.
  void Heard(ChMemberID dna, bool own, types::LocalTime now);
  void Forget(ChMemberID dna);
  void Clear() {
    recs.clear();
    vouchedBy.clear();
  }
  // One health pass over the members held (the own DNA left out): records
  // of members no more held go, members without one get one, and the
  // members unheard over CHANNEL_UNHEARD_PASSES passes and for
  // CHANNEL_UNHEARD_MEMBER_TIME (never heard) or CHANNEL_SILENT_MEMBER_TIME
  // (heard before), and asked in vain (or left unasked past the bound), are
  // returned (their records stay until they are forgotten).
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
  // No own word of the member for CHANNEL_WORDLESS_TIME, or none at all
  // CHANNEL_FIRST_WORD_TIME after it was learnt.
  bool Wordless(ChMemberID dna, types::LocalTime now) const;
  bool EverHeard(ChMemberID dna) const;
  size_t Len() const { return recs.size(); }

 private:
  struct heardRec {
    types::LocalTime heardAt = 0;
    types::LocalTime wordAt = 0;
    int passes = 0;  // passes since it was last heard
    types::LocalTime firstAsk = 0;  // the first ask since it was last heard
    types::LocalTime lastAsk = 0;
    bool unasked = false;  // its ask was due past the bound
    bool everHeard = false;
    bool worded = false;  // an own word came
  };
  static int64_t unheardLimit(const heardRec& r);
  std::unordered_map<ChMemberID, heardRec> recs;
  // For each sender, the members it spoke for beyond its peers, and when.
  std::unordered_map<ChMemberID, std::unordered_map<ChMemberID, types::LocalTime>> vouchedBy;
};

}  // namespace qc::network::peerxnet::fast_channel

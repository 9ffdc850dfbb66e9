// Peer timers: when each peer last showed a sign of life, whether it is
// banned and for how long, when this node last tried to reach it, and which
// ids are exempt (the node's own id); and PtimerLite, a small interval timer.
//
// Ids are byte strings the caller forms (a node id's 32 raw bytes, or the
// empty text for the zero id), compared byte for byte. Times are the node's
// local time (types::GetCurrentTime, nanoseconds since 2018-01-01 UTC),
// durations nanoseconds. "Now" is one clock read at that step.
//
// The alive and ban table: an id is alive while less than 90 s have passed
// since its last sign of life; bans last 240 s and double on every new ban
// (a doubled interval above 3600 s falls back to 240 s, none is below 240 s);
// RenewBannedAlives releases bans whose time is over and lets the intervals
// of unbanned ids shrink by half its argument per call. The ping table
// allows a new attempt to reach a peer 900 s after the recorded one; the
// first question about an id is always answered yes and starts its period.
//
// Bounds (the ids come from other nodes' messages): at most
// prenv::MaxTimerRecords alive-and-ban records and prenv::MaxPingRecords
// ping entries are kept. A new record beyond the bound first makes room
// among records that carry nothing (not alive, not banned, no ban interval
// left); if there is none, a first-hand event (an alive refresh or a ban)
// forgets the records with the oldest signs of life among the unbanned
// ones, while a record that a lookup answer would create is not made.
// RenewBannedAlives also forgets records that have carried nothing for
// prenv::TIMER_RECORD_IDLE and ping entries older than
// prenv::PING_RECORD_IDLE. A forgotten record reads as an id without a
// record, so no alive or ban answer changes; only GetLifeTime and
// HowLongAfterBan then give 0.
//
// Concurrency: Ptimer is shared by every task of the peer network. The
// alive and ban table is under one reader-writer lock (shared for the alive
// test, GetLifeTime and HowLongAfterBan, exclusive otherwise, the ban test
// included), the ignore list under another, the ping tables lock per shard
// inside themselves; no operation holds two of these at once. PtimerLite has
// no lock: each one has one owner. The Ptimer's own interval timer is under a
// small lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/netsub/prober/ptimer/cmap/cmap.h"
#include "types/core/round.h"

namespace qc::network::netsub::prober::ptimer {

using types::LocalTime;
using types::ShardNum;
using types::TimeDuration;

// One id's record in the alive and ban table; stored by value.
struct TimeStatus {
  TimeDuration aliveTime;           // the last sign of life (a local time)
  TimeDuration banTime;             // when the current ban was set; 0 without one
  TimeDuration intervalReleaseBan;  // the length of the current (or last) ban
  bool ban = false;
  ShardNum SID = -1;
  bool operator==(const TimeStatus&) const = default;
};

class PtimerLite {
 public:
  PtimerLite();

  static TimeDuration Now();
  PtimerLite& SetInterval(TimeDuration i) {
    interval_ = i;
    return *this;
  }
  TimeDuration GetInterval() const { return interval_; }
  TimeDuration GetCheckPoint() const { return checkpoint_; }
  void SetCounter(int64_t i) { count_ = i; }
  int64_t GetCounter() const { return count_; }
  // checkpoint = v, or now.
  void CheckPoint(std::optional<TimeDuration> v = std::nullopt);
  // checkpoint = now - interval: the next ElapsedInterval fires at once.
  PtimerLite& CheckStart();
  // checkpoint = now - r, r uniform in [0, i) (0 for i <= 0).
  void RandomCheckPoint(TimeDuration i);
  // Fires once per elapsed period; the checkpoint moves on by one interval
  // from where it was, so firings keep their phase.
  bool ElapsedInterval();
  // As ElapsedInterval, counting firings; second: count >= max.
  std::pair<bool, bool> ElapsedIntervalCounter(int64_t max);
  bool ElapsedIntervalWoCheckpoint() const;
  // now - v, or now - checkpoint.
  TimeDuration Since(std::optional<TimeDuration> v = std::nullopt) const;
  // now - checkpoint, then checkpoint = a second reading of now.
  TimeDuration SinceCheck();
  // A new timer; the receiver plays no part.
  PtimerLite NewPtimerLite() const { return PtimerLite(); }

 private:
  TimeDuration checkpoint_;
  TimeDuration interval_;
  int64_t count_ = 0;
};

// A new timer: checkpoint now, interval 0, count 0.
inline PtimerLite NewPtimerLite() { return PtimerLite(); }

class Ptimer {
 public:
  // The first of `ids`, when given, goes onto the ignore list.
  explicit Ptimer(const std::vector<std::string>& ids);
  Ptimer(const Ptimer&) = delete;
  Ptimer& operator=(const Ptimer&) = delete;

  // ---- the alive and ban table ----
  // With a record: aliveTime = now (sid unused); without: a new record.
  void ResetAliveTime(const std::string& id, ShardNum sid);
  bool ResetAliveTimeIfExist(const std::string& id);
  // Only without a record: a new one alive as of curTime.
  void ResetAliveTimeIfNotExist(const std::string& id, ShardNum sid, TimeDuration curTime);
  // aliveTime = now - 91 s.
  void ExpireAliveTime(const std::string& id);
  void BanAliveTime(const std::string& id, ShardNum sid);
  // Not banned, interval 0.
  void ResetBanTime(const std::string& id);
  void RenewBannedAlives(TimeDuration interval);
  // (now - banTime, ban), or (0, false) without a record.
  std::pair<TimeDuration, bool> HowLongAfterBan(const std::string& id);
  void RemoveAliveTime(const std::string& id);
  // now - aliveTime, or 0 without a record.
  TimeDuration GetLifeTime(const std::string& id);
  // True for an ignored id; otherwise the 90 s test.
  bool IsAliveTime(const std::string& id, bool include_banned, LocalTime curTime);
  // False for an ignored id; otherwise whether banned for that shard.
  bool IsBanTime(const std::string& id, ShardNum sid);
  bool isAliveTime(const std::string& id, TimeDuration interval, bool include_ban, LocalTime curTime);
  bool isBanTime(const std::string& id, ShardNum sid);
  // The record of an id (tests and debug views).
  std::optional<TimeStatus> GetStatus(const std::string& id);
  size_t LifeTimeCount();

  // ---- the ping table ----
  bool IsPingAvailable(const std::string& id);
  void SetPingTry(const std::string& id);
  int64_t PingCount();

  // ---- the ignore list ----
  // 0 when already there; otherwise 1 (index < 0 appends, an index inside
  // the list replaces that entry, one past it changes nothing).
  int AddIgnoredId(const std::string& id, int index);
  bool isIgnoredId(const std::string& id);

  // ---- the timer's own interval (nothing in the system fires it) ----
  TimeDuration Now() const { return PtimerLite::Now(); }
  bool ElapsedInterval();
  bool ElapsedIntervalWoCheckpoint();
  void CheckStart();
  void CheckPoint(std::optional<TimeDuration> v = std::nullopt);
  TimeDuration GetCheckPoint();
  Ptimer& SetInterval(TimeDuration i);
  void RandomCheckPoint(TimeDuration i);
  // (curTime, or now) - v.
  TimeDuration Since(TimeDuration v, std::optional<LocalTime> curTime = std::nullopt) const;
  PtimerLite NewPtimerLite() const { return PtimerLite(); }

 private:
  enum class Origin { FirstHand, Hearsay };
  // Room for one more record under muLifeTime_ held exclusively; false when
  // none can be made for a record of this origin.
  bool makeRoomLocked(TimeDuration now, Origin origin);
  // The id's aliveTime = t when it has a record.
  bool setAliveTime(const std::string& id, TimeDuration t);
  template <class Table>
  void afterPingInsert(Table& t, TimeDuration now);
  // Upserts the id's ping time in the table in use; cb(exists, stored, new)
  // gives the value kept and sets inserted when a new record was made.
  template <class Callback>
  void upsertPingTime(const std::string& id, TimeDuration now, bool& inserted, Callback cb);

  std::mutex muOwn_;
  PtimerLite own_;

  std::vector<std::string> ignoreID_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, TimeStatus> lifeTime_;
  std::shared_mutex muLifeTime_;
  // Under muLifeTime_: no scan for room before these times (one found none).
  TimeDuration quietHearsay_, quietFirstHand_;
  cmap::ConcurrentMap<TimeDuration> pingTime_;
  std::shared_ptr<cmap::ConcurrentMapTimeDurationD> pingTimeD_;
  std::atomic<int64_t> pingCount_{0};
  std::mutex pingPrune_;
};

std::shared_ptr<Ptimer> NewPtimer(const std::vector<std::string>& ids);

}  // namespace qc::network::netsub::prober::ptimer

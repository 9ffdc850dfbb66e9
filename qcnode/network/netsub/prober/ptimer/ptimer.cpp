/*
 * Keeps an alive and ban record and a ping time per peer id, and answers from them whether a peer
 * counts as alive, is banned or may be tried again. Nothing here runs in the background: bans end
 * and idle records go when RenewBannedAlives is called, so it has to be called repeatedly. The ban
 * test reads the stored flag, not the clock. Insertions bound both tables, through makeRoomLocked
 * before a new alive record and afterPingInsert after a new ping entry. A global switch chooses
 * which of two ping tables is in use.
 */
#include "network/netsub/prober/ptimer/ptimer.h"

#include <algorithm>

#include "network/netsub/prober/prenv/prenv.h"
#include "types/core/switches.h"
#include "crypto/grand/grand.h"

namespace qc::network::netsub::prober::ptimer {

namespace {
TimeDuration clockNow() { return TimeDuration(types::GetCurrentTime()); }

constexpr TimeDuration kAliveTimeout = 90 * types::TimeSecond;
// One second more than kAliveTimeout, so that an expired id fails the 90 s test at once: 91 < 90
// is false.
constexpr TimeDuration kExpireBack = 91 * types::TimeSecond;
constexpr TimeDuration kFirstBan = 240 * types::TimeSecond;
constexpr TimeDuration kMaxBan = 3600 * types::TimeSecond;
constexpr TimeDuration kPingInterval = 900 * types::TimeSecond;

bool deterministic() { return types::TF_DETERMINISTIC_RANDOM_FOR_TEST; }

// A record that tells nothing any more: not banned, no ban interval to
// double, and no sign of life for at least `idle`.
bool carriesNothing(const TimeStatus& s, TimeDuration now, TimeDuration idle) {
  return !s.ban && s.intervalReleaseBan.ns == 0 && now - s.aliveTime >= idle;
}

// A setting of 0 or below counts as 1; a negative one cast directly to size_t would become a huge
// bound.
size_t boundOf(int64_t setting) { return static_cast<size_t>(std::max<int64_t>(1, setting)); }
}  // namespace

// ---- PtimerLite ----

PtimerLite::PtimerLite() : checkpoint_(clockNow()) {}

TimeDuration PtimerLite::Now() { return clockNow(); }

void PtimerLite::CheckPoint(std::optional<TimeDuration> v) { checkpoint_ = v ? *v : clockNow(); }

PtimerLite& PtimerLite::CheckStart() {
  // Uses the interval set so far, so SetInterval has to come first.
  checkpoint_ = clockNow() - interval_;
  return *this;
}

void PtimerLite::RandomCheckPoint(TimeDuration i) {
  const int64_t r = i.ns > 0 ? crypto::grand::Rand.Int63n(i.ns) : 0;
  checkpoint_ = clockNow() - TimeDuration(r);
}

bool PtimerLite::ElapsedInterval() {
  const TimeDuration gap = clockNow() - checkpoint_;
  if (gap < interval_) return false;
  // Moves on by one interval rather than to now. With interval 10, checkpoint 100 and the clock at
  // 125, gap is 25 and the checkpoint becomes 110, so the next call fires again for the second
  // period.
  checkpoint_ = clockNow() - (gap - interval_);
  return true;
}

std::pair<bool, bool> PtimerLite::ElapsedIntervalCounter(int64_t max) {
  const bool fired = ElapsedInterval();
  if (fired) ++count_;
  // The second value stays true on later calls, fired or not, until SetCounter lowers the count or
  // a larger max is passed.
  return {fired, count_ >= max};
}

bool PtimerLite::ElapsedIntervalWoCheckpoint() const { return clockNow() - checkpoint_ >= interval_; }

TimeDuration PtimerLite::Since(std::optional<TimeDuration> v) const { return clockNow() - (v ? *v : checkpoint_); }

TimeDuration PtimerLite::SinceCheck() {
  const TimeDuration d = clockNow() - checkpoint_;
  checkpoint_ = clockNow();
  return d;
}

// ---- Ptimer ----

Ptimer::Ptimer(const std::vector<std::string>& ids) : pingTimeD_(cmap::NewTimeDurationD()) {
  if (!ids.empty()) AddIgnoredId(ids.front(), -1);
}

std::shared_ptr<Ptimer> NewPtimer(const std::vector<std::string>& ids) { return std::make_shared<Ptimer>(ids); }

bool Ptimer::makeRoomLocked(TimeDuration now, Origin origin) {
  const size_t limit = boundOf(prenv::MaxTimerRecords);
  if (lifeTime_.size() < limit) return true;
  // Each origin has its own quiet time: a hearsay scan that found nothing must not stop a
  // first-hand event, which may also evict live records.
  TimeDuration& quiet = origin == Origin::Hearsay ? quietHearsay_ : quietFirstHand_;
  if (now < quiet) return false;  // a scan found no room a moment ago
  std::erase_if(lifeTime_, [&](const auto& kv) { return carriesNothing(kv.second, now, kAliveTimeout); });
  if (lifeTime_.size() < limit) return true;
  if (origin == Origin::FirstHand) {
    // Forget the unbanned records with the oldest signs of life, an eighth
    // of the bound at a time, so that the scan is paid once per many records.
    std::vector<TimeDuration> alive;
    alive.reserve(lifeTime_.size());
    for (const auto& kv : lifeTime_)
      if (!kv.second.ban) alive.push_back(kv.second.aliveTime);
    if (!alive.empty()) {
      const size_t k = std::min(alive.size(), std::max<size_t>(1, limit / 8));
      // nth_element puts the k-th oldest time at index k - 1 without a full sort. With a bound of
      // 800, k is 100; records tied with the cutoff go too, so more than k may be forgotten.
      std::nth_element(alive.begin(), alive.begin() + static_cast<std::ptrdiff_t>(k - 1), alive.end());
      const TimeDuration cutoff = alive[k - 1];
      std::erase_if(lifeTime_, [&](const auto& kv) { return !kv.second.ban && kv.second.aliveTime <= cutoff; });
      if (lifeTime_.size() < limit) return true;
    }
  }
  // A first-hand event gets here when, for example, banned records alone fill the table, since
  // those are not evicted.
  quiet = now + types::TimeSecond;
  return false;
}

void Ptimer::ResetAliveTime(const std::string& id, ShardNum sid) {
  const TimeDuration now = clockNow();
  std::unique_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it != lifeTime_.end()) {
    // A sign of life leaves the ban, its interval and the shard as they are; it does not lift a
    // ban.
    it->second.aliveTime = now;
    return;
  }
  if (!makeRoomLocked(now, Origin::FirstHand)) return;
  lifeTime_.emplace(id, TimeStatus{now, TimeDuration{}, TimeDuration{}, false, sid});
}

bool Ptimer::setAliveTime(const std::string& id, TimeDuration t) {
  std::unique_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it == lifeTime_.end()) return false;
  it->second.aliveTime = t;
  return true;
}

bool Ptimer::ResetAliveTimeIfExist(const std::string& id) { return setAliveTime(id, clockNow()); }

void Ptimer::ResetAliveTimeIfNotExist(const std::string& id, ShardNum sid, TimeDuration curTime) {
  const TimeDuration now = clockNow();
  std::unique_lock g(muLifeTime_);
  if (lifeTime_.count(id) != 0) return;
  if (!makeRoomLocked(now, Origin::Hearsay)) return;
  lifeTime_.emplace(id, TimeStatus{curTime, TimeDuration{}, TimeDuration{}, false, sid});
}

void Ptimer::ExpireAliveTime(const std::string& id) { (void)setAliveTime(id, clockNow() - kExpireBack); }

void Ptimer::BanAliveTime(const std::string& id, ShardNum sid) {
  const TimeDuration now = clockNow();
  std::unique_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it != lifeTime_.end()) {
    // Successive bans run 240, 480, 960 and 1920 s; the next doubling, 3840, is over 3600 and
    // starts again at 240. An interval shrunk to 100 s doubles to 200 and is lifted to 240.
    TimeDuration x = it->second.intervalReleaseBan * 2;
    if (x > kMaxBan) x = kFirstBan;
    if (x < kFirstBan) x = kFirstBan;
    it->second = TimeStatus{it->second.aliveTime, now, x, true, sid};
    return;
  }
  if (!makeRoomLocked(now, Origin::FirstHand)) return;
  lifeTime_.emplace(id, TimeStatus{now, now, kFirstBan, true, sid});
}

void Ptimer::ResetBanTime(const std::string& id) {
  std::unique_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it == lifeTime_.end()) return;
  it->second.banTime = TimeDuration{};
  it->second.intervalReleaseBan = TimeDuration{};
  it->second.ban = false;
}

void Ptimer::RenewBannedAlives(TimeDuration interval) {
  const TimeDuration now = clockNow();
  {
    std::unique_lock g(muLifeTime_);
    for (auto it = lifeTime_.begin(); it != lifeTime_.end();) {
      TimeStatus& s = it->second;
      if (!s.ban) {
        // Time without a ban wears the interval down: with an argument of 60 s each call takes off
        // 30 s, so 240 s is gone after eight calls.
        s.intervalReleaseBan = s.intervalReleaseBan - interval / 2;
        if (s.intervalReleaseBan.ns < 0) s.intervalReleaseBan = TimeDuration{};
        s.banTime = TimeDuration{};
      } else if (now - s.banTime >= s.intervalReleaseBan) {
        // The interval stays in place on release, so a new ban soon after doubles it; shrinking
        // starts with the next call.
        s.ban = false;
        s.banTime = TimeDuration{};
      }
      if (carriesNothing(s, now, prenv::TIMER_RECORD_IDLE)) {
        it = lifeTime_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto old = [&](const std::string&, const auto& t) { return now - t >= prenv::PING_RECORD_IDLE; };
  pingTime_.RemoveIf(old);
  pingTimeD_->RemoveIf(old);
}

std::pair<TimeDuration, bool> Ptimer::HowLongAfterBan(const std::string& id) {
  const TimeDuration now = clockNow();
  std::shared_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it == lifeTime_.end()) return {TimeDuration{}, false};
  // banTime is 0 in an unbanned record, so the first value is then the whole local time and tells
  // the age of a ban only when the second is true.
  return {now - it->second.banTime, it->second.ban};
}

void Ptimer::RemoveAliveTime(const std::string& id) {
  std::unique_lock g(muLifeTime_);
  lifeTime_.erase(id);
}

TimeDuration Ptimer::GetLifeTime(const std::string& id) {
  const TimeDuration now = clockNow();
  std::shared_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it == lifeTime_.end()) return TimeDuration{};
  return now - it->second.aliveTime;
}

bool Ptimer::IsAliveTime(const std::string& id, bool include_banned, LocalTime curTime) {
  if (isIgnoredId(id)) return true;
  return isAliveTime(id, kAliveTimeout, include_banned, curTime);
}

bool Ptimer::IsBanTime(const std::string& id, ShardNum sid) {
  if (isIgnoredId(id)) return false;
  return isBanTime(id, sid);
}

bool Ptimer::isAliveTime(const std::string& id, TimeDuration interval, bool include_ban, LocalTime curTime) {
  std::shared_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it == lifeTime_.end()) return false;
  if (!include_ban && it->second.ban) return false;
  // A curTime earlier than the last sign of life gives a negative gap, which counts as alive for a
  // positive interval.
  return TimeDuration(curTime) - it->second.aliveTime < interval;
}

bool Ptimer::isBanTime(const std::string& id, ShardNum sid) {
  std::unique_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  // Only the shard of the latest ban matches, and a ban past its length still counts until
  // RenewBannedAlives releases it.
  return it != lifeTime_.end() && it->second.SID == sid && it->second.ban;
}

std::optional<TimeStatus> Ptimer::GetStatus(const std::string& id) {
  std::shared_lock g(muLifeTime_);
  auto it = lifeTime_.find(id);
  if (it == lifeTime_.end()) return std::nullopt;
  return it->second;
}

size_t Ptimer::LifeTimeCount() {
  std::shared_lock g(muLifeTime_);
  return lifeTime_.size();
}

// ---- ping table ----

template <class Table>
void Ptimer::afterPingInsert(Table& t, TimeDuration now) {
  const int64_t limit = static_cast<int64_t>(boundOf(prenv::MaxPingRecords));
  // pingCount_ goes up with each insertion and spares counting the whole table every time; the
  // prune sets it back to the table's own count.
  if (pingCount_.fetch_add(1) + 1 <= limit) return;
  std::unique_lock<std::mutex> g(pingPrune_, std::try_to_lock);
  if (!g.owns_lock()) return;  // another task is making room
  // Entries past their 900 s answer yes anyway; drop them first.
  t.RemoveIf([&](const std::string&, const auto& v) { return now - v >= kPingInterval; });
  // Pruning to below the bound leaves space for later insertions: with a limit of 80 the target is
  // 70, so if 81 entries remain after the first sweep, at least the 11 oldest go.
  const int64_t target = limit - limit / 8;
  int64_t n = t.Count();
  if (n > target) {
    std::vector<TimeDuration> times;
    times.reserve(static_cast<size_t>(n));
    for (const auto& kv : t.Items()) times.push_back(kv.second);
    const size_t k = std::min(times.size(), static_cast<size_t>(n - target));
    if (k > 0) {
      std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k - 1), times.end());
      const TimeDuration cutoff = times[k - 1];
      t.RemoveIf([&](const std::string&, const auto& v) { return v <= cutoff; });
    }
    n = t.Count();
  }
  pingCount_.store(n);
}

template <class Callback>
void Ptimer::upsertPingTime(const std::string& id, TimeDuration now, bool& inserted, Callback cb) {
  if (deterministic()) {
    pingTimeD_->Upsert(id, now, cb);
    if (inserted) afterPingInsert(*pingTimeD_, now);
  } else {
    pingTime_.Upsert(id, now, cb);
    if (inserted) afterPingInsert(pingTime_, now);
  }
}

bool Ptimer::IsPingAvailable(const std::string& id) {
  const TimeDuration now = clockNow();
  bool inserted = false, available = false;
  auto cb = [&](bool exists, const TimeDuration& inMap, const TimeDuration& nv) {
    if (exists) {
      available = now - inMap >= kPingInterval;
      // Keeping the old time means a yes does not start a new period: from 900 s on, the answer
      // stays yes while the entry exists, until SetPingTry records an attempt.
      return inMap;
    }
    inserted = true;
    available = true;
    return nv;
  };
  upsertPingTime(id, now, inserted, cb);
  return available;
}

void Ptimer::SetPingTry(const std::string& id) {
  const TimeDuration now = clockNow();
  bool inserted = false;
  auto cb = [&](bool exists, const TimeDuration&, const TimeDuration& nv) {
    inserted = !exists;
    return nv;
  };
  upsertPingTime(id, now, inserted, cb);
}

int64_t Ptimer::PingCount() { return deterministic() ? pingTimeD_->Count() : pingTime_.Count(); }

// ---- ignore list ----

int Ptimer::AddIgnoredId(const std::string& id, int index) {
  // isIgnoredId locks mu_ itself and std::shared_mutex is not recursive, so this test has to come
  // before the exclusive lock.
  if (isIgnoredId(id)) return 0;
  std::unique_lock g(mu_);
  if (index < 0) {
    ignoreID_.push_back(id);
  } else if (static_cast<size_t>(index) < ignoreID_.size()) {
    ignoreID_[static_cast<size_t>(index)] = id;
  }
  return 1;
}

bool Ptimer::isIgnoredId(const std::string& id) {
  std::shared_lock g(mu_);
  return std::find(ignoreID_.begin(), ignoreID_.end(), id) != ignoreID_.end();
}

// ---- own interval ----

bool Ptimer::ElapsedInterval() {
  // Firing reads the checkpoint and then writes it, so both steps have to happen under one lock.
  std::lock_guard g(muOwn_);
  return own_.ElapsedInterval();
}
bool Ptimer::ElapsedIntervalWoCheckpoint() {
  std::lock_guard g(muOwn_);
  return own_.ElapsedIntervalWoCheckpoint();
}
void Ptimer::CheckStart() {
  std::lock_guard g(muOwn_);
  own_.CheckStart();
}
void Ptimer::CheckPoint(std::optional<TimeDuration> v) {
  std::lock_guard g(muOwn_);
  own_.CheckPoint(v);
}
TimeDuration Ptimer::GetCheckPoint() {
  std::lock_guard g(muOwn_);
  return own_.GetCheckPoint();
}
Ptimer& Ptimer::SetInterval(TimeDuration i) {
  std::lock_guard g(muOwn_);
  own_.SetInterval(i);
  return *this;
}
void Ptimer::RandomCheckPoint(TimeDuration i) {
  std::lock_guard g(muOwn_);
  own_.RandomCheckPoint(i);
}
TimeDuration Ptimer::Since(TimeDuration v, std::optional<LocalTime> curTime) const {
  return (curTime ? TimeDuration(*curTime) : clockNow()) - v;
}

}  // namespace qc::network::netsub::prober::ptimer

// What the HTTP server tells the code that answers one request, on the
// thread that answers it: the request's deadline (every call of a batch
// together), the client it came from and the answer bytes it may hold. The
// JSON-RPC layer stops starting calls past the deadline, and every wait for
// a processing thread ends by it; the hand-off shares its waiting places
// between clients by the name; the answers of calls are taken from the
// server's answer budget as they are made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clog/countedline.h"

namespace qc::network::jsonrpc {

// The answer bytes a server holds: the answers of the calls of the requests
// it is answering, counted as they are made, and those its clients have not
// yet read. Bounded in all and per request; when the total has no room for
// an answer, the server's `makeRoom` may first drop answers its clients
// have not read. The bounds count the answers of calls; the HTTP header of
// each answer and the short errors given in place of refused answers come
// on top (both small beside the request they answer).
class AnswerBudget {
 public:
  enum class Refusal { None, TooLarge, Full };
  void Configure(size_t total, size_t perRequest) {
    total_ = total;
    perRequest_ = perRequest;
  }
  // Called on the taking thread, without the budget's lock, with the bytes
  // wanted beyond the total; gives back (Give) what it frees. Set before
  // anything is taken.
  void SetMakeRoom(std::function<void(size_t need)> f) { makeRoom_ = std::move(f); }
  // Takes `n` bytes for a request that holds `mine`: TooLarge when the
  // request would pass its bound, Full when the total has no room even
  // after making room (nothing taken then).
  Refusal Take(size_t n, size_t mine);
  // Takes `n` bytes of the total alone (no request's own bound): false,
  // nothing taken, when it has no room even after making room.
  bool TakeShared(size_t n);
  // Takes `n` bytes whatever the bounds say: for the answer of a call that
  // ran and changed state, which is never replaced.
  void TakeAnyway(size_t n);
  void Give(size_t n) { held_.fetch_sub(n); }
  size_t Held() const { return held_.load(); }
  // The most held at once so far.
  size_t Peak() const { return peak_.load(); }
  size_t total() const { return total_; }
  size_t perRequest() const { return perRequest_; }

 private:
  size_t total_ = static_cast<size_t>(-1), perRequest_ = static_cast<size_t>(-1);
  std::function<void(size_t)> makeRoom_;
  std::atomic<size_t> held_{0}, peak_{0};
};

// What one request holds of its server's answer budget, given back when
// it ends unless handed on (Release) to what sends the answer.
class AnswerAllowance {
 public:
  explicit AnswerAllowance(AnswerBudget& budget) : budget_(budget) {}
  ~AnswerAllowance() { Reset(); }
  AnswerAllowance(const AnswerAllowance&) = delete;
  AnswerAllowance& operator=(const AnswerAllowance&) = delete;
  AnswerBudget::Refusal Take(size_t n);
  void TakeAnyway(size_t n);
  // What making an answer holds beside its text (the call's result and what
  // is written from it): taken from the server's total alone, not from this
  // request's own bound nor counted in `held`, and given back once the text
  // is made (GiveMaking).
  bool TakeMaking(size_t n) { return budget_.TakeShared(n); }
  void TakeMakingAnyway(size_t n) { budget_.TakeAnyway(n); }
  void GiveMaking(size_t n) { budget_.Give(n); }
  // Gives back `n` of the bytes it holds (at most what it holds).
  void Give(size_t n);
  // Gives back all it holds.
  void Reset();
  // Hands what it holds to the caller, who gives it back to the budget.
  size_t Release();
  size_t held() const { return held_; }
  const AnswerBudget& budget() const { return budget_; }

 private:
  AnswerBudget& budget_;
  size_t held_ = 0;
};

// Bytes that the requests of a server hold of one bound, shared between
// their client addresses: the bytes of one address count against `limit`
// with at most 1/kAddressShareDivisor of it (its share), and that address's
// bounded takes are refused beyond its share, so one address cannot take the
// room of the others. A bounded take passes alone, whatever its size, when
// nothing is counted (of its address: when that address holds nothing). A
// refusal the caller notes (NoteRefused) is counted and logged, at most one
// line every 10 s with the count (util::clog::CountedLine).
class AddressShareBudget {
 public:
  static constexpr size_t kAddressShareDivisor = 2;
  // `taking` and `taken`: what the bytes are held for, as the refusal's log
  // line says it ("parse", "parsed").
  AddressShareBudget(size_t limit, const char* taking, const char* taken);
  AddressShareBudget(const AddressShareBudget&) = delete;
  AddressShareBudget& operator=(const AddressShareBudget&) = delete;
  // Sets the limit, before anything is taken.
  void Configure(size_t limit);
  // Takes `n` bytes for `client` (an address text; empty: the process
  // itself); false, nothing taken, when a bounded take finds no room, in all
  // or in the client's share. An unbounded one always passes and counts.
  bool Take(size_t n, std::string_view client, bool bounded = true);
  // Whether a bounded take of `n` for `client` would pass now (nothing taken).
  bool Fits(size_t n, std::string_view client) const;
  void Give(size_t n, std::string_view client = {});
  // Counts a refused body of `bytes` from `client` and logs it (at most one
  // line every 10 s, with the refusals since the line before).
  void NoteRefused(size_t bytes, std::string_view client);
  // Bytes held now, and the most at once.
  size_t Held() const { return held_.load(); }
  size_t Peak() const { return peak_.load(); }
  // Bytes held now for `client`.
  size_t HeldBy(std::string_view client) const;
  // Refusals noted so far.
  size_t Refused() const { return static_cast<size_t>(refusals_.Total()); }
  size_t limit() const;
  size_t addressShare() const;

 private:
  // Under mu_: what a take of `n` for an address holding `mine` adds to the
  // count against the limit, and whether a bounded one finds room.
  size_t counts(size_t mine, size_t n) const;
  bool fits(size_t mine, size_t n) const;
  const char* taking_;
  const char* taken_;
  mutable std::mutex mu_;
  size_t limit_, share_;
  // Bytes held per address, and what they count against the limit: the
  // sum over the addresses of what each holds, at most its share.
  std::map<std::string, size_t, std::less<>> byClient_;
  size_t counted_ = 0;
  std::atomic<size_t> held_{0}, peak_{0};
  util::clog::CountedLine refusals_;
};

// The request bodies a server parses at once: a parsed body takes some
// twenty times its bytes while its calls run, so the bodies larger than
// kSmallBodyBytes share `limit` bytes, each address within its share; a
// small one always passes (and counts).
class ParseBudget : public AddressShareBudget {
 public:
  static constexpr size_t kSmallBodyBytes = 64 * 1024;
  explicit ParseBudget(size_t limit) : AddressShareBudget(limit, "parse", "parsed") {}
  // True when a body of `n` bytes from `client` may be parsed now (counted
  // until Give); a refusal is counted and logged.
  bool TryTake(size_t n, std::string_view client = {});
};

struct RequestContext {
  // Far away outside a request.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The client's address text, by which the hand-off's waiting places and
  // the parse budget are shared; empty outside a request (not shared out then).
  std::string client;
  // Where the request's answer takes its bytes from; none: not bounded.
  AnswerAllowance* answer = nullptr;
  // What the request's body takes while it is parsed; none: not bounded.
  ParseBudget* parse = nullptr;
  // The reading of the call being served: when it began (the server's
  // reading of its body, for a body's first call; its own start, for a
  // later call of a batch; none outside a call), and how long it took until
  // its arguments were read (ArgumentsRead; zero before). The engine's main
  // loop runs a call's work with the latter current, and a view counts it
  // against its time limit; the time a call waits for the main loop comes
  // after it.
  std::chrono::steady_clock::time_point readingFrom{};
  std::chrono::steady_clock::duration argsRead{};
};

// The request handled on this thread now (the defaults outside one).
const RequestContext& CurrentRequest();

// The current request with a call's reading begun at `from`, to be made
// current (RequestScope) while the server serves that call.
RequestContext CallReadFrom(std::chrono::steady_clock::time_point from);
// Marks the current call's arguments read: its argsRead becomes the time
// since its reading began (nothing outside a call).
void ArgumentsRead();

// Makes `ctx` the current request of this thread for its life, and its
// client the source of the thread's counted log lines
// (util::clog::SourceScope); the earlier ones are current again afterwards.
class RequestScope {
 public:
  explicit RequestScope(RequestContext ctx);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestContext saved_;
  util::clog::SourceScope source_;
};

// The deadline of one call that may take `callTimeout`: that time from now,
// but never past the current request's deadline.
std::chrono::steady_clock::time_point CallDeadline(std::chrono::milliseconds callTimeout);

}  // namespace qc::network::jsonrpc

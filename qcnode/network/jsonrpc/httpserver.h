// The HTTP side of the RPC servers: one request per connection, routes
// "/hello", "/pprof" and "/" (JSON-RPC), with the servers' settings and the
// guards that decide which clients, hosts and origins are served. It serves
// any IRpcEndpoint: the node's RPC bridge and the VM engines' front ends.
// Boost stays in the .cpp file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::network::jsonrpc {

class IHeapProfiler;

// Where the server listens and what it offers. The defaults are the safe
// ones: loopback only, no cross-origin headers, no debug namespace, no
// profiler route.
struct RpcSettings {
  std::string host = "127.0.0.1";
  // The one browser origin that may call ("Origin" header) and that is
  // answered in "Access-Control-Allow-Origin"; empty: no page may call and
  // no cross-origin headers are sent. "*" is taken as no origin.
  std::string allowedOrigin;
  // Names accepted in the "Host" header beside the bound address and
  // "localhost" (letter case ignored, with or without port); "*" accepts any.
  // Other names are refused (403), so a page cannot reach the server through
  // a name that it points at this machine.
  std::vector<std::string> allowedHosts;
  // Accept connections from hosts other than loopback (only with a non-loopback host).
  bool allowRemoteClients = false;
  bool enableDebug = false;
  bool enablePprof = false;  // "/pprof", served to loopback clients only
  // Calls may also come as "application/json-rpc" and "application/jsonrequest".
  bool jsonRpcContentTypes = false;
  // Longest time a call waits for the node thread, admission and answer together.
  std::chrono::milliseconds callTimeout{25000};
  // Every HTTP request is handled within this time from the end of its
  // header, all the calls of a batch together (CurrentRequest): the calls
  // not started by then are answered "request timeout" and the answer is sent.
  std::chrono::milliseconds requestTimeLimit{30000};
  // Folder whose one-time password file guards quarn_setHost; empty: refused.
  std::string secretFolder;
  // Connections open at once (being read, waiting for a worker, served, or
  // with an answer their client has not read). When every one is taken, a
  // new connection takes the place of the oldest one whose request has not
  // arrived whole (one still in its header first), else of the oldest answer
  // not yet read of the address that has the most of them (an answer its
  // client is reading is not given up), so a request sent whole finds room
  // however many clients trickle or do not read; a request that arrived
  // whole is never closed for another. The last eighth of the places is
  // kept for addresses that hold few (fewer than a sixteenth of them): a
  // busier address beyond the rest, also when every place is taken, takes
  // the place of its own oldest unfinished request or unread answer, or is
  // refused.
  size_t maxConnections = 512;
  // Connections open at once from one client address; a further one takes
  // the place of the address's oldest answer not yet read, and is refused
  // when it has none. Above the 100 calls that may wait for the node
  // thread, so that one program (a wallet, a load driver with its 96
  // senders) still reaches "busy" rather than a refused connection.
  size_t maxConnectionsPerPeer = 128;
  // Requests of one client address still being read (not yet whole); a
  // further connection from it takes the place of its oldest one. Well below
  // `maxConnections`, so that slow clients of a few addresses cannot take
  // every place.
  size_t maxUnfinishedPerPeer = 16;
  // A request is read whole (header and body) within this time from its
  // first byte; the first byte must come within kFirstByteWait of the accept.
  // Requests are read by the listener's own task as their bytes arrive: a
  // worker thread is taken only by a request that arrived whole.
  std::chrono::milliseconds requestReadLimit{10000};
  // Worker threads kept when idle; a worker beyond them that found no
  // connection for `workerIdleTime` ends.
  size_t baseWorkers = 2;
  // Worker threads at most: the requests that arrived whole beyond them wait
  // in a queue, from which a free worker takes the oldest of the address
  // with the fewest requests being served. One address holds at most seven
  // eighths of them, so another address's request finds a worker at once.
  // Seven eighths of them are above the 100 calls that may wait for the
  // node thread, so that one program still reaches "busy".
  size_t maxWorkers = 128;
  std::chrono::milliseconds workerIdleTime{30000};
  // Answer bytes held for one request: the answers of its calls as they are
  // made and then until its client has taken them. A call for whose answer
  // no room is left (kCallAnswerReserve, taken before it runs) is answered
  // kResponseTooLargeText without running, and so are the calls of the
  // batch after it; a larger answer that then passes this replaces its own
  // answer unless its method changes state (RpcMethod::changesState).
  size_t maxAnswerBytes = 32 * 1024 * 1024;
  // Answer bytes the server holds in all, for the requests being answered
  // and for clients that have not yet read their answers. When an answer
  // needs room, the server drops answers whose clients took nothing of them
  // for kUnreadDropAfter, the oldest of the address holding the most first
  // (their connections are closed); when none is left to drop, the call is
  // answered "busy" (kBusyErrorCode) and the calls of the batch after it are
  // not run.
  size_t maxHeldAnswerBytes = 256 * 1024 * 1024;
  // Bytes of the request bodies larger than 64 KiB that the server holds at
  // once (being read, waiting for a worker or being answered). Such a body
  // takes its declared length (one that comes in chunks, room a step ahead
  // of them) when its header arrives; one that finds no room is answered
  // "busy" (kBusyErrorCode, its data {"retryAfterMs": N, "reason": text})
  // before it is read, and a client that waits for leave to send its body
  // ("Expect: 100-continue") is not given it. The bodies of one client
  // address count against the bound with at most its share, half of it
  // (AddressShareBudget::kAddressShareDivisor), and its bodies beyond are
  // refused, so another address's large body finds room; a refusal is
  // counted and logged. Smaller bodies always pass.
  size_t maxHeldBodyBytes = 64 * 1024 * 1024;
  // The time a processing thread gives one pass over the calls waiting for
  // it (PassBudget): the node's server and the engines' front ends run no
  // further call once it has passed, and a pass that ran past it leaves the loop that much time for
  // its other work before the next pass runs calls.
  std::chrono::milliseconds passBudget{50};
};

inline constexpr std::chrono::milliseconds kFirstByteWait{5000};
// An answer not taken whole by its client within this time from when it
// was made is dropped and its connection closed.
inline constexpr std::chrono::milliseconds kWriteTimeLimit{30000};
// Only an answer whose client took next to none of it (less than 4 KiB, as
// its connection's send queue shows) for this long may be dropped for room
// (RpcSettings::maxHeldAnswerBytes): one that its client reads, however
// slowly, is kept whole.
inline constexpr std::chrono::milliseconds kUnreadDropAfter{2000};

inline constexpr size_t kMaxBodyBytes = 5 * 1024 * 1024;

// Blocks of this size and more (request bodies, answers being made and
// waiting to be read) go back to the system once freed in a process whose
// program calls MapLargeBlocksForProcess.
inline constexpr size_t kMappedBlockBytes = 1 << 20;

// Sets glibc's M_MMAP_THRESHOLD for the whole process to kMappedBlockBytes,
// so that such blocks are mapped on their own: glibc's own threshold rises
// with the largest mapped block freed (up to 32 MiB), after which they come
// from the arenas of the worker threads, which keep the memory of a load
// long after it. It replaces the process's threshold and ends glibc's
// dynamic one for every library of the process, so it is for a program that
// owns its process (qcnode's main): the library never calls it, and a host
// program's allocator keeps its own settings. Sets nothing where the
// operator set a threshold (MALLOC_MMAP_THRESHOLD_, or mmap_threshold in
// GLIBC_TUNABLES); true when it set one.
bool MapLargeBlocksForProcess();

// True when a client at `peer` (an address text) may be served.
bool IsPeerAllowed(const std::string& peer, const RpcSettings& settings);
// True when a request's "Host" value names this server: the bound address,
// "localhost" or a configured name, with or without port (any address
// literal too when bound to every interface).
bool IsHostAllowed(std::string_view host, const RpcSettings& settings);
// True when `origin` is the configured browser origin.
bool IsOriginAllowed(std::string_view origin, const RpcSettings& settings);
// True for "application/json" in any letter case, parameters allowed (with
// `jsonRpcTypes` also "application/json-rpc" and "application/jsonrequest").
bool IsJsonContentType(std::string_view contentType, bool jsonRpcTypes = false);

// What the HTTP listener serves: its settings (address, guards, limits,
// whether "/pprof" is served), the heap profile and the JSON-RPC answers.
class IRpcEndpoint {
 public:
  virtual ~IRpcEndpoint() = default;
  virtual const RpcSettings& settings() const = 0;
  virtual std::shared_ptr<IHeapProfiler> heapProfiler() = 0;
  // The answer body to a JSON-RPC request body (empty: none).
  virtual std::string HandleJsonRpc(const std::string& body) = 0;
};

class HttpServer {
 public:
  explicit HttpServer(IRpcEndpoint& owner);
  ~HttpServer();
  // Binds the first free port from `startPort` (`attempts` tried, 100 by
  // default; 0: one the system picks, written into `port`) and serves on a
  // task of its own; returns once binding succeeded or failed.
  qc::Error Start(int startPort, std::atomic<int>& port, int attempts = 100);
  // Closes the listener and every open connection, then joins every task.
  void Close();
  // Worker threads now, those that are ending included.
  size_t WorkerCount() const;
  // Answer bytes held now (being made, or not yet taken by their clients),
  // and the most held at once so far (RpcSettings::maxHeldAnswerBytes bounds
  // them).
  size_t HeldAnswerBytes() const;
  size_t PeakHeldAnswerBytes() const;
  // Bytes of large request bodies held now, and the most at once so far
  // (RpcSettings::maxHeldBodyBytes bounds them).
  size_t HeldBodyBytes() const;
  size_t PeakHeldBodyBytes() const;
  // Connections whose answer is made and not yet taken whole by the client
  // (or whose late request bytes are being read away).
  size_t SendingCount() const;
  // The most worker threads at once so far (RpcSettings::maxWorkers bounds them).
  size_t PeakWorkerCount() const;
  // The most request body bytes parsed (or whose calls ran) at once so far.
  size_t PeakParseBytes() const;

 private:
  qc::Error start(int startPort, std::atomic<int>& port, int attempts);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::network::jsonrpc

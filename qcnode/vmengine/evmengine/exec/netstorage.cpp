/*
 * Fetches contract storage from a server over one TCP connection, uploads it there, and holds the
 * self-describing binary format both directions use. A request fills a body record, EncodeMsg
 * writes the type descriptions and then the message, and SendMessage puts a 4 byte length in
 * front; answers return through nsReadLength, nsReadBody and DecodeMsg. Encoder, decoder and
 * descriptions walk the same nsFields lists, so both ends need equal lists. Load methods check the
 * hash of an answer before writing it to the database. The socket is opened when a request finds
 * none and closed after a broken frame, so that reading always starts at a frame boundary.
 */
#include "vmengine/evmengine/exec/netstorage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/vmchain/image.h"

namespace qc::vmengine::evmengine::exec {

const util::flagtable::TextFlag& NetStorageFlag() {
  // The local static registers the flag on the first call; later calls return the same cell.
  static const util::flagtable::TextFlag cell =
      util::flagtable::CommandLine().Text("netstorage", "", "-netstorage=127.0.0.1:7070");
  return cell;
}

namespace {

using util::strfmt::Sprintf;
using nsClock = std::chrono::steady_clock;

// ---- the records' names and fields ----

// Every record's fields in wire order; the one list the descriptions, the
// encoder and the decoder walk.
template <class V>
void nsFields(Msg& m, V&& v) {
  // These names travel in the descriptions and the decoder compares them. Renaming, moving or
  // adding a field makes a peer with the former list refuse the whole stream.
  v("Header", m.Header);
  v("Body", m.Body);
}
template <class V>
void nsFields(MsgHeader& h, V&& v) {
  v("MsgType", h.MsgType);
  v("Date", h.Date);
}
template <class V>
void nsFields(BodyImages& b, V&& v) {
  v("Contract", b.Contract);
  v("RootHash", b.RootHash);
  v("ImageHash", b.ImageHash);
  v("StorageImages", b.StorageImages);
}
template <class V>
void nsFields(BodyGetNodeChild& b, V&& v) {
  v("Contract", b.Contract);
  v("Key", b.Key);
  v("ParentNode", b.ParentNode);
  v("ParentPos", b.ParentPos);
}
template <class V>
void nsFields(BodyContractKey& b, V&& v) {
  v("Contract", b.Contract);
  v("Key", b.Key);
}
template <class V>
void nsFields(BodyValue& b, V&& v) {
  v("Value", b.Value);
}
template <class V>
void nsFields(BodyNodeKey& b, V&& v) {
  v("Contract", b.Contract);
  v("Address", b.Address);
  v("RootHash", b.RootHash);
  v("TrieKey", b.TrieKey);
  v("StartNode", b.StartNode);
}
template <class V>
void nsFields(BodyNodeRoot& b, V&& v) {
  v("Contract", b.Contract);
  v("Address", b.Address);
  v("RootHash", b.RootHash);
}

// The tag of a field's type as written in a description. Tags are compared as text, so their
// spelling is part of the format. Hashes and addresses go out without a length, and their size
// appears only here.
std::string_view nsTag(const std::string&) { return "string"; }
std::string_view nsTag(const NsBytes&) { return "[]uint8"; }
std::string_view nsTag(const int64_t&) { return "int"; }
std::string_view nsTag(const NsHash&) { return "[32]uint8"; }
std::string_view nsTag(const NsAddress&) { return "[24]uint8"; }
std::string_view nsTag(const NsImages&) { return "map[[32]uint8][]uint8"; }
std::string_view nsTag(const MsgHeader&) { return MsgHeader::Name; }
std::string_view nsTag(const MsgBody&) { return "interface"; }

// The kind byte goes onto the wire, so these two values cannot change freely.
constexpr uint8_t NS_RECORD = 0;
constexpr uint8_t NS_NAMED = 1;

// Describes one type: a name, a kind, and then either the field list or the tag of the type behind
// the name. The defaulted comparison covers every member, so the order of the fields counts too.
struct nsDesc {
  std::string name;
  uint8_t kind = NS_RECORD;
  std::vector<std::pair<std::string, std::string>> fields;  // record
  std::string named;                                        // named type
  bool operator==(const nsDesc&) const = default;
};

// Derives the description from the same nsFields list that reads and writes the values, so the two
// cannot drift apart. The object it walks is empty; only names and types are taken from it.
template <class T>
nsDesc nsLocalDesc() {
  nsDesc d;
  d.name = std::string(T::Name);
  // BodyStorageImages is a map under a name rather than a record, so it has no nsFields list.
  if constexpr (std::is_same_v<T, BodyStorageImages>) {
    d.kind = NS_NAMED;
    d.named = std::string(nsTag(NsImages{}));
  } else {
    T t{};
    nsFields(t, [&](std::string_view n, const auto& f) { d.fields.emplace_back(std::string(n), std::string(nsTag(f))); });
  }
  return d;
}

// ---- encoder ----

class nsEncoder {
 public:
  NsBytes out;

  // Writes seven bits per byte, lowest first, with the top bit set while more bytes follow: 300
  // becomes 0xAC, 0x02.
  void uvarint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(uint8_t(v) | 0x80);
      v >>= 7;
    }
    out.push_back(uint8_t(v));
  }
  void raw(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void text(std::string_view s) {
    uvarint(s.size());
    raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void desc(const nsDesc& d) {
    text(d.name);
    out.push_back(d.kind);
    if (d.kind == NS_NAMED) {
      text(d.named);
      return;
    }
    uvarint(d.fields.size());
    for (const auto& [n, t] : d.fields) {
      text(n);
      text(t);
    }
  }

  // The value overloads mirror those of nsDecoder one for one; a change to either side has to be
  // made in both.
  void value(const std::string& s) { text(s); }
  void value(const NsBytes& b) {
    uvarint(b.size());
    raw(b);
  }
  // Moves the sign into the lowest bit so that small negative numbers stay short: -1 becomes 1, 1
  // becomes 2 and -2 becomes 3.
  void value(const int64_t& v) { uvarint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
  void value(const NsHash& h) { raw(h); }
  void value(const NsAddress& a) { raw(a); }
  // Entries are written in the map's ascending key order, which the decoder insists on.
  void value(const NsImages& m) {
    uvarint(m.size());
    for (const auto& [k, v] : m) {
      raw(k);
      value(v);
    }
  }
  void value(const MsgHeader& h) { record(h); }
  void value(const MsgBody& b) {
    // The name goes first because the decoder picks the body type by it; an empty name means there
    // is no body.
    text(BodyName(b));
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, BodyStorageImages>) {
            value(r.Images);
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            record(r);
          }
        },
        b);
  }
  template <class R>
  void record(const R& r) {
    // nsFields takes a mutable record so that the decoder can share it. The cast is there for that
    // alone: the visitor takes each field as const and changes nothing.
    nsFields(const_cast<R&>(r), [&](std::string_view, const auto& f) { value(f); });
  }
};

// ---- decoder ----

class nsDecoder {
 public:
  // Keeps a view of the input and no copy, so the bytes must outlive the decoder. The values it
  // reads are copied out.
  explicit nsDecoder(std::span<const uint8_t> in) : in_(in) {}

  size_t left() const { return in_.size() - pos_; }
  bool done() const { return pos_ == in_.size(); }

  Error uvarint(uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return Error::Text("object stream: truncated number");
      const uint8_t b = in_[pos_++];
      // Nine bytes fill 63 bits, so the tenth may only be 0 or 1. A set continuation bit also
      // makes it greater than 1, which ends numbers that run too long.
      if (shift == 63 && b > 1) return Error::Text("object stream: number overflows 64 bits");
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return {};
    }
    return Error::Text("object stream: number overflows 64 bits");
  }
  // A length or count of items of at least minItem bytes each, checked
  // against the bytes left before anything is allocated for it.
  Error count(size_t& n, size_t minItem) {
    uint64_t v = 0;
    if (Error err = uvarint(v)) return err;
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 100 bytes
    // left and items of 33, a count of 3 passes and 4 is refused.
    if (minItem > 0 && v > left() / minItem)
      return Error::Text(Sprintf("object stream: count %d beyond the %d bytes left", v, left()));
    n = size_t(v);
    return {};
  }
  Error raw(uint8_t* p, size_t n) {
    if (n > left()) return Error::Text("object stream: truncated value");
    // An empty input may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  Error text(std::string& s) {
    size_t n = 0;
    // count has checked the length against the bytes left, so the plain advance of pos_ below
    // stays within the input.
    if (Error err = count(n, 1)) return err;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return {};
  }
  Error desc(nsDesc& d) {
    if (Error err = text(d.name)) return err;
    if (Error err = raw(&d.kind, 1)) return err;
    if (d.kind == NS_NAMED) return text(d.named);
    if (d.kind != NS_RECORD) return Error::Text(Sprintf("object stream: type %s of unknown kind %d", d.name, d.kind));
    size_t n = 0;
    // A field is two texts, and even an empty text takes its length byte, hence at least 2 bytes
    // each.
    if (Error err = count(n, 2)) return err;
    d.fields.resize(n);
    for (auto& [fn, ft] : d.fields) {
      if (Error err = text(fn)) return err;
      if (Error err = text(ft)) return err;
    }
    return {};
  }

  // Reads the stream's descriptions; each must be one this side registers,
  // once, and equal to it.
  Error descriptions() {
    // Built once, on the first message. A new body type has to be listed here as well as in
    // MsgBody, or its description is refused as unknown.
    static const std::vector<nsDesc> known = {
        nsLocalDesc<Msg>(),        nsLocalDesc<MsgHeader>(),        nsLocalDesc<BodyContractKey>(),
        nsLocalDesc<BodyValue>(),  nsLocalDesc<BodyStorageImages>(), nsLocalDesc<BodyGetNodeChild>(),
        nsLocalDesc<BodyImages>(), nsLocalDesc<BodyNodeKey>(),      nsLocalDesc<BodyNodeRoot>()};
    size_t n = 0;
    // The shortest description is 3 bytes: an empty name, the kind, and a zero field count or an
    // empty named type.
    if (Error err = count(n, 3)) return err;
    for (size_t i = 0; i < n; ++i) {
      nsDesc d;
      if (Error err = desc(d)) return err;
      const nsDesc* local = nullptr;
      for (const auto& k : known)
        if (k.name == d.name) local = &k;
      if (!local) return Error::Text(Sprintf("object stream: unknown type %s", d.name));
      // After this check the values can be read straight through the local nsFields lists; no
      // layout from the stream has to be kept.
      if (!(*local == d)) return Error::Text(Sprintf("object stream: type %s does not match its registration", d.name));
      for (const auto& s : seen_)
        if (s == d.name) return Error::Text(Sprintf("object stream: type %s described twice", d.name));
      seen_.push_back(d.name);
    }
    return {};
  }
  // Requires that this stream has described the type before a value of it is read. descriptions
  // must therefore run first, as it fills seen_.
  Error need(std::string_view name) {
    for (const auto& s : seen_)
      if (s == name) return {};
    return Error::Text(Sprintf("object stream: type %s used but not described", name));
  }

  Error value(std::string& s) { return text(s); }
  Error value(NsBytes& b) {
    size_t n = 0;
    if (Error err = count(n, 1)) return err;
    b.assign(in_.begin() + ptrdiff_t(pos_), in_.begin() + ptrdiff_t(pos_ + n));
    pos_ += n;
    return {};
  }
  Error value(int64_t& v) {
    uint64_t u = 0;
    if (Error err = uvarint(u)) return err;
    // Undoes the encoder's folding: 3 gives 1 ^ -1, which is -2.
    v = int64_t(u >> 1) ^ -int64_t(u & 1);
    return {};
  }
  Error value(NsHash& h) { return raw(h.data(), h.size()); }
  Error value(NsAddress& a) { return raw(a.data(), a.size()); }
  Error value(NsImages& m) {
    size_t n = 0;
    // An entry takes 32 key bytes and at least the length byte of its value.
    if (Error err = count(n, NsHash{}.size() + 1)) return err;
    m.clear();
    for (size_t i = 0; i < n; ++i) {
      NsHash k{};
      if (Error err = value(k)) return err;
      // Keys must rise strictly, which also refuses duplicates and makes the end of the map the
      // right place for each insertion.
      if (!m.empty() && !(m.rbegin()->first < k)) return Error::Text("object stream: map keys out of order");
      NsBytes v;
      if (Error err = value(v)) return err;
      m.emplace_hint(m.end(), k, std::move(v));
    }
    return {};
  }
  Error value(MsgHeader& h) {
    if (Error err = need(MsgHeader::Name)) return err;
    return record(h);
  }
  Error value(MsgBody& b) {
    std::string name;
    if (Error err = text(name)) return err;
    if (name.empty()) {
      b = std::monostate{};
      return {};
    }
    if (Error err = need(name)) return err;
    // The search starts at 1 because alternative 0 is std::monostate, which has no Name and was
    // dealt with above.
    return body<1>(name, b);
  }
  template <class R>
  Error record(R& r) {
    // nsFields cannot stop halfway, so after the first error the remaining fields are skipped and
    // that error is the one returned.
    Error first;
    nsFields(r, [&](std::string_view, auto& f) {
      if (!first) first = value(f);
    });
    return first;
  }

 private:
  template <size_t I>
  Error body(const std::string& name, MsgBody& b) {
    if constexpr (I == std::variant_size_v<MsgBody>) {
      // Reached when the name was described but is not a body, for example the name of MsgHeader.
      return Error::Text(Sprintf("object stream: %s is no registered body", name));
    } else {
      using T = std::variant_alternative_t<I, MsgBody>;
      // Tries the alternatives of MsgBody one after another until the name matches; the recursion
      // is resolved at compile time and ends at the size of the variant.
      if (name != T::Name) return body<I + 1>(name, b);
      T r{};
      Error err;
      if constexpr (std::is_same_v<T, BodyStorageImages>) {
        err = value(r.Images);
      } else {
        err = record(r);
      }
      if (err) return err;
      // b is assigned only after the whole body has been read, so a failed read leaves it
      // unchanged.
      b = std::move(r);
      return {};
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<std::string> seen_;
};

// ---- frames ----

Error nsReadFull(const NsReadFn& read, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = read(p + got, n - got);
    if (!k.ok()) return k.error();
    // An end before the first byte is told apart from one in the middle. For the length prefix,
    // that separates a peer that closed between messages from a message cut short.
    if (*k == 0) return Error::Text(got == 0 ? "EOF" : "unexpected EOF");
    got += *k;
  }
  return {};
}

Result<uint32_t> nsReadLength(const NsReadFn& read) {
  uint8_t b[4];
  if (Error err = nsReadFull(read, b, sizeof b)) return err;
  // Lowest byte first, as SendMessage writes it: 0x2C, 0x01, 0, 0 is 300.
  const uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  // Checked before any of the body is read or memory is reserved for it.
  if (n > MaxFrameSize) return Error::Text(Sprintf("message length %d over the limit of %d bytes", n, MaxFrameSize));
  return n;
}

Result<NsBytes> nsReadBody(const NsReadFn& read, uint32_t n, NsBytes& recvBuf) {
  // An empty buffer would make every read ask for 0 bytes, and the 0 it returns would be taken for
  // the end of the stream.
  if (recvBuf.empty()) recvBuf.resize(64 * 1024);
  NsBytes body;
  // Reserves at most one buffer's worth whatever length was announced; beyond that the body grows
  // only as bytes really arrive.
  body.reserve(std::min<size_t>(n, recvBuf.size()));
  while (body.size() < n) {
    // Never asks for more than this frame still lacks, so the start of the next frame stays in the
    // socket.
    auto k = read(recvBuf.data(), std::min(recvBuf.size(), n - body.size()));
    if (!k.ok()) return k.error();
    if (*k == 0) return Error::Text("unexpected EOF");
    body.insert(body.end(), recvBuf.begin(), recvBuf.begin() + ptrdiff_t(*k));
  }
  return body;
}

// ---- texts ----

std::string nsDuration(nsClock::duration d) {
  // Nine decimals with the trailing zeros cut, so 1.5 seconds reads 1.5s. The decimal point stops
  // the cutting, which is why ten seconds end as 10s and not as 1s.
  std::string s = Sprintf("%.9f", std::chrono::duration<double>(d).count());
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + "s";
}

// The process logger's prefix: "2006/01/02 15:04:05 ".
std::string nsLoggerPrefix() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S ", &tm);
  return b;
}

// The local time in full: date, time with fractional seconds, zone offset
// and name, and the monotonic clock reading since the process began.
std::string nsFullTime() {
  // Set on the first call, so the m= reading counts from there.
  static const auto start = nsClock::now();
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  // A clock set before 1970 gives a negative remainder; this brings it back into the range 0 to
  // 999999999.
  if (ns < 0) ns += 1000000000;
  // The leading zeros must stay: 5 milliseconds are 005000000 and are shortened to 005.
  std::string frac = Sprintf("%09d", ns);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  const double mono = std::chrono::duration<double>(nsClock::now() - start).count();
  return Sprintf("%s%s%s %s m=+%.9f", date, frac.empty() ? "" : ".", frac, zone, mono);
}

Error nsErrno(std::string_view what) { return Error::Text(Sprintf("%s: %s", what, std::strerror(errno))); }

// "host:port" or "[v6]:port".
Error nsSplitHostPort(const std::string& url, std::string& host, std::string& port) {
  // Splits at the last colon because a v6 host contains colons itself. Its brackets are removed
  // below, since getaddrinfo expects the bare host.
  const size_t colon = url.rfind(':');
  if (colon == std::string::npos || colon + 1 == url.size())
    return Error::Text(Sprintf("address %s: missing port", url));
  host = url.substr(0, colon);
  port = url.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {};
}

int nsPollMs(nsClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - nsClock::now()).count();
  // A negative timeout would make poll wait for ever, so a passed deadline gives 0, which still
  // reports a descriptor that is ready already. The upper bound keeps the value within int.
  return left <= 0 ? 0 : int(std::min<int64_t>(left, 1 << 30));
}

// Waits until fd is ready for events or the deadline passes.
Error nsWait(int fd, short events, nsClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, nsPollMs(deadline));
    if (r > 0) return {};
    if (r == 0) return Error::Text("i/o timeout");
    // After a signal the loop polls again with the time that remains, so interruptions do not push
    // the deadline back.
    if (errno != EINTR) return nsErrno("poll");
  }
}

// Tries the resolved addresses in turn and returns the first socket that connects, which the
// caller then owns. If none does, the error of the last attempt is returned.
Result<int> nsDial(const std::string& url, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (Error err = nsSplitHostPort(url, host, port)) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Error::Text(Sprintf("dial tcp %s: %s", url, ::gai_strerror(rc)));
  // One deadline is shared by all addresses, so a slow first one leaves less time for the others.
  // The name lookup above is not counted.
  const auto deadline = nsClock::now() + timeout;
  Error last = Error::Text(Sprintf("dial tcp %s: no address", url));
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and nsWait can limit the wait. The socket
    // stays that way, which is why reads and writes also poll first.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = nsErrno("socket");
      continue;
    }
    Error err;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = nsErrno(Sprintf("dial tcp %s", url));
      } else if (Error w = nsWait(fd, POLLOUT, deadline)) {
        err = Error::Text(Sprintf("dial tcp %s: %s", url, w.text()));
      } else {
        // Being writable only means that the attempt has finished; SO_ERROR tells whether it
        // succeeded.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        if (soErr != 0) err = Error::Text(Sprintf("dial tcp %s: %s", url, std::strerror(soErr)));
      }
    }
    if (!err) {
      ::freeaddrinfo(list);
      return fd;
    }
    ::close(fd);
    last = err;
  }
  ::freeaddrinfo(list);
  return last;
}

}  // namespace

// The name under which a body is written and looked up on reading. It is empty when there is no
// body.
std::string_view BodyName(const MsgBody& body) {
  return std::visit(
      [](const auto& r) -> std::string_view {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else {
          return T::Name;
        }
      },
      body);
}

// Produces the number of descriptions, the descriptions and then the message. Only types this
// message uses are described: two without a body, three with one.
Result<NsBytes> EncodeMsg(const Msg& m) {
  nsEncoder e;
  std::vector<nsDesc> descs = {nsLocalDesc<Msg>(), nsLocalDesc<MsgHeader>()};
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (!std::is_same_v<T, std::monostate>) descs.push_back(nsLocalDesc<T>());
      },
      m.Body);
  e.uvarint(descs.size());
  for (const auto& d : descs) e.desc(d);
  e.record(m);
  // The length has to fit the 4 byte prefix that SendMessage puts in front.
  if (e.out.size() > UINT32_MAX) return Error::Text(Sprintf("message of %d bytes cannot be framed", e.out.size()));
  // out is a member, so without the explicit move it would be copied.
  return std::move(e.out);
}

// Reads in the order EncodeMsg writes. The descriptions must come first, because need looks types
// up among them.
Result<Msg> DecodeMsg(std::span<const uint8_t> stream) {
  nsDecoder d(stream);
  if (Error err = d.descriptions()) return err;
  if (Error err = d.need(Msg::Name)) return err;
  Msg m;
  if (Error err = d.record(m)) return err;
  // A frame holds exactly one message, so leftover bytes make it invalid.
  if (!d.done()) return Error::Text(Sprintf("object stream: %d bytes after the message", d.left()));
  return m;
}

// Reads one frame through a caller's read function. beforeRead runs ahead of every single read,
// with true while the length is being read and false for the body; one frame can therefore trigger
// it many times.
Result<Msg> ReadFrame(const NsReadFn& read, NsBytes& recvBuf, const std::function<void(bool)>& beforeRead) {
  auto hooked = [&](bool first) -> NsReadFn {
    // first is copied because the parameter is gone once hooked returns, while the others live as
    // long as this call.
    return [&, first](uint8_t* p, size_t n) {
      if (beforeRead) beforeRead(first);
      return read(p, n);
    };
  };
  auto n = nsReadLength(hooked(true));
  if (!n.ok()) return n.error();
  auto body = nsReadBody(hooked(false), *n, recvBuf);
  if (!body.ok()) return body.error();
  return DecodeMsg(*body);
}

// ---- client ----

NetStorage::NetStorage(std::string storageUrl) : storageUrl_(std::move(storageUrl)), recvBuf_(64 * 1024) {}

// Releases the socket without the message that Close prints.
NetStorage::~NetStorage() {
  if (fd_ >= 0) ::close(fd_);
}

Error NetStorage::Connect() {
  auto fd = nsDial(storageUrl_, dialTimeout);
  if (!fd.ok()) {
    std::printf("Connect Failed Netstorage : %s\n", storageUrl_.c_str());
    std::fflush(stdout);
    return fd.error();
  }
  // The old socket is closed only after the new one is connected, so a failed dial leaves an
  // existing connection as it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fd;
  std::printf("Connected Netstorage : %s\n", storageUrl_.c_str());
  std::fflush(stdout);
  return {};
}

void NetStorage::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // -1 marks the connection as closed. It makes a second Close do nothing and makes request dial
  // again.
  fd_ = -1;
  std::printf("Disconnected Netstorage : %s\n", storageUrl_.c_str());
  std::fflush(stdout);
}

Result<size_t> NetStorage::readSome(uint8_t* p, size_t n) {
  if (fd_ < 0) return Error::Text("use of closed network connection");
  // The time limit applies to each call, so a large frame may take longer in total as long as
  // bytes keep coming. A result of 0 means that the peer has closed.
  const auto deadline = nsClock::now() + ioTimeout;
  for (;;) {
    if (Error err = nsWait(fd_, POLLIN, deadline)) return err;
    const ssize_t k = ::recv(fd_, p, n, 0);
    if (k >= 0) return size_t(k);
    // Readiness can turn out to be false by the time recv runs; the loop then waits again under
    // the same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return nsErrno("read");
  }
}

Error NetStorage::writeAll(const uint8_t* p, size_t n) {
  if (fd_ < 0) return Error::Text("use of closed network connection");
  // Unlike in readSome, this one limit covers the whole buffer, however many sends it takes.
  const auto deadline = nsClock::now() + ioTimeout;
  while (n > 0) {
    if (Error err = nsWait(fd_, POLLOUT, deadline)) return err;
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return nsErrno("write");
    }
    p += k;
    n -= size_t(k);
  }
  return {};
}

Error NetStorage::SendMessage(const Msg& m) {
  const bool traceOn = Test_ContractLog.load();
  auto stream = EncodeMsg(m);
  if (!stream.ok()) {
    if (traceOn) {
      std::fprintf(stderr, "%sSendMessage :: failed to encode message; err: %s\n", nsLoggerPrefix().c_str(),
                   stream.error().text().c_str());
      Test_SaveLog(stream.error().text());
    }
    // Nothing has been sent yet, so the connection stays usable.
    return stream.error();
  }
  std::printf("Send NetSotrage Message : %s [%zu]\n", m.Header.MsgType.c_str(), stream->size());
  std::fflush(stdout);
  const uint32_t n = uint32_t(stream->size());
  const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  const char* what = "failed to send msg length; err: %s\n";
  Error err = writeAll(len, sizeof len);
  if (!err) {
    what = "failed to send msg; err: %s\n";
    err = writeAll(stream->data(), stream->size());
  }
  if (err) {
    if (traceOn) {
      std::printf(what, err.text().c_str());
      std::fflush(stdout);
      Test_SaveLog(err.text());
    }
    // Part of a frame may be out: the connection no longer marks where a
    // message starts.
    if (fd_ >= 0) Close();
  }
  return err;
}

// Reads one answer frame from the open connection. Failures are written to the log file whether or
// not tracing is on; only the reports of slow reads depend on traceOn.
Result<Msg> NetStorage::RecvMessage() {
  const bool traceOn = Test_ContractLog.load();
  auto timedRead = [&](const char* phase) -> NsReadFn {
    return [this, phase, traceOn](uint8_t* p, size_t n) {
      const auto t0 = nsClock::now();
      auto k = readSome(p, n);
      const auto waited = nsClock::now() - t0;
      // Only waits of more than a second are recorded, labelled with the part of the frame being
      // read.
      if (traceOn && waited > std::chrono::seconds(1))
        Test_SaveLog(Sprintf("RecvMessage Elapsed Time [%s] : %s", phase, nsDuration(waited)));
      return k;
    };
  };
  auto fail = [&](const Error& err) -> Error {
    // A frame cut short or refused leaves the rest of it in the stream,
    // where the next answer would be looked for: the connection goes.
    Close();
    Test_SaveLog(err.text());
    return err;
  };
  auto n = nsReadLength(timedRead("GetLength"));
  if (!n.ok()) return fail(n.error());
  auto body = nsReadBody(timedRead("GetBody"), *n, recvBuf_);
  if (!body.ok()) return fail(body.error());
  auto m = DecodeMsg(*body);
  // The whole frame has been taken from the socket by now, so the next answer starts in the right
  // place and the connection is kept.
  if (!m.ok()) {
    Test_SaveLog(m.error().text());
    std::fprintf(stderr, "%sfailed to decode message; err: %s\n", nsLoggerPrefix().c_str(), m.error().text().c_str());
    return m.error();
  }
  return m;
}

// Sends one message and takes the next frame as its answer. Nothing in the frame links the two, so
// requests must not overlap on a connection. There is no retry: an error goes to the caller, and
// the next request dials again if the socket was closed. recvFailure is the label for the printed
// line; null prints none.
Result<Msg> NetStorage::request(const Msg& m, const char* recvFailure) {
  if (fd_ < 0) {
    if (Error err = Connect()) return err;
  }
  if (Error err = SendMessage(m)) return err;
  auto ans = RecvMessage();
  if (!ans.ok() && recvFailure) {
    std::printf("%s failed to RecvMessage : %s\n", recvFailure, ans.error().text().c_str());
    std::fflush(stdout);
  }
  return ans;
}

void NetStorage::PostStorage(std::span<const uint8_t> contract, const NsHash& root, const NsImages& images) {
  // An Error is true when set, so this gives up silently if the connection cannot be made; the
  // caller learns nothing of it.
  if (fd_ < 0 && Connect()) return;
  BodyImages b;
  b.Contract.assign(contract.begin(), contract.end());
  b.RootHash = root;
  b.ImageHash = vmchain::GetImageKeyHash(images);
  b.StorageImages = images;
  (void)SendMessage(Msg{{"Upload", std::string(NetStorageService)}, std::move(b)});
  // No answer is read. The calling thread is held for uploadLinger before the connection is
  // closed, and closing it also means that nothing sent in reply can be taken for the answer to a
  // later request.
  std::this_thread::sleep_for(uploadLinger);
  Close();
}

// Asks for the images below one position of a parent node and stores them in db.
Error NetStorage::LoadStorageChildNode(evm::ethdb::Database& db, std::span<const uint8_t> contract, const NsHash& key,
                                       const NsHash& parentNode, int64_t parentPos) {
  BodyGetNodeChild b;
  b.Contract.assign(contract.begin(), contract.end());
  b.Key = key;
  b.ParentNode = parentNode;
  b.ParentPos = parentPos;
  auto ans = request(Msg{{"GetNodeChild", std::string(NetStorageService)}, std::move(b)}, "getStorageChildNode");
  if (!ans.ok()) return ans.error();
  // Null when the server answered with another body or with none.
  const auto* images = std::get_if<BodyStorageImages>(&ans->Body);
  if (!images) return Error::Text(Sprintf("GetNodeChild: answer holds %s, not BodyStorageImages", BodyName(ans->Body)));
  // The images are checked as a whole before PutDB, so an answer that fails leaves db untouched.
  if (!vmchain::CheckImageHash(images->Images)) return Error::Text("Storage Image Error : Hash is wrong");
  return vmchain::PutDB(db, images->Images);
}

Error NetStorage::LoadStorageNodeHeader(evm::ethdb::Database& db, std::span<const uint8_t> contract,
                                        const NsHash& hState) {
  BodyContractKey b;
  b.Contract.assign(contract.begin(), contract.end());
  // The key of this body has a variable length, so the hash goes out with a length in front,
  // unlike the fixed Key of BodyGetNodeChild.
  b.Key.assign(hState.begin(), hState.end());
  auto ans = request(Msg{{"GetNodeHeader", std::string(NetStorageService)}, std::move(b)}, nullptr);
  if (!ans.ok()) return ans.error();
  const auto* images = std::get_if<BodyStorageImages>(&ans->Body);
  if (!images)
    return Error::Text(Sprintf("GetNodeHeader: answer holds %s, not BodyStorageImages", BodyName(ans->Body)));
  if (!vmchain::CheckImageHash(images->Images)) return Error::Text("Storage Image Error : Hash is wrong");
  return vmchain::PutDB(db, images->Images);
}

Error NetStorage::LoadStorageKey(evm::ethdb::Database& db, std::span<const uint8_t> contract, const NsHash& key) {
  BodyContractKey b;
  b.Contract.assign(contract.begin(), contract.end());
  b.Key.assign(key.begin(), key.end());
  auto ans = request(Msg{{"GetKey", std::string(NetStorageService)}, std::move(b)}, "getKeyStorage");
  if (!ans.ok()) return ans.error();
  const auto* v = std::get_if<BodyValue>(&ans->Body);
  if (!v) return Error::Text(Sprintf("GetKey: answer holds %s, not BodyValue", BodyName(ans->Body)));
  // The key is the hash of its value, so hashing the answer shows whether it is the value that was
  // asked for.
  if (vmchain::GetHash(v->Value) != key) return Error::Text("Key Hash Error : Hash is wrong");
  return db.Put(key, v->Value);
}

// Adds one line to the log file as best it can: a folder or file that cannot be made is passed
// over, so logging never fails a request.
void NetStorage::Test_SaveLog(std::string_view text) {
  const std::filesystem::path dir(contractLogFolder());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string file = (dir / "NetStorage.log").string();
  // Opened anew for each line, in append mode, and written with a single call, so that several
  // writers add to the end instead of overwriting each other.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = Sprintf("%s > %s\r\n", nsFullTime(), text);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace qc::vmengine::evmengine::exec

/*
 * Checks the storage client on three levels: the object stream alone, frames read from memory, and
 * a client that talks over loopback TCP to a scripted server thread. A client test starts the
 * server, then sets up a log folder and a client, runs a fetch or upload, and looks at the
 * returned error, the connection state and an in-memory database. The server thread stores what it
 * read in a list without a lock, so the tests close the client and join the thread before they
 * look at that list. Closing first matters because join waits for the running script, which may
 * itself be waiting on the socket.
 */
#include "vmengine/evmengine/exec/netstorage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/vmchain/image.h"

namespace qc::vmengine::evmengine::exec {
namespace {

using namespace std::chrono_literals;

NsBytes nsBytesOf(std::string_view s) { return NsBytes(s.begin(), s.end()); }
NsHash nsHashOf(uint8_t fill) {
  NsHash h{};
  h.fill(fill);
  return h;
}
// Each key is the hash of its own value, which is the condition the node fetches test before they
// write. Changing a value without giving it a new key turns the set into a refused one.
NsImages nsSoundImages() {
  NsImages m;
  for (std::string_view v : {"node one", "node two", "a third node"}) m[vmchain::GetHash(nsBytesOf(v))] = nsBytesOf(v);
  return m;
}
// The header's Date field carries the service name, not a date; the fetch tests check that the
// client's requests do the same.
Msg nsMsg(std::string type, MsgBody body) { return Msg{{std::move(type), std::string(NetStorageService)}, std::move(body)}; }

// Bytes of one fd read with a bounded wait.
NsReadFn fdReader(int fd) {
  // The reader keeps just the descriptor number, so the descriptor must stay open for as long as
  // the reader is used.
  return [fd](uint8_t* p, size_t n) -> Result<size_t> {
    pollfd pf{fd, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on a failure, and both end the read with an error. The 5 s
    // bound keeps a script from holding up join for good when a client sends nothing.
    if (::poll(&pf, 1, 5000) <= 0) return Error::Text("test server: read timeout");
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0) return Error::Text("test server: read failed");
    // recv returns 0 once the peer has closed, and that 0 is passed on because NsReadFn uses it
    // for the end of input.
    return size_t(k);
  };
}
void sendRaw(int fd, const NsBytes& b) {
  // send may take just a part of the buffer, so the loop goes on from the first byte not yet
  // taken.
  size_t off = 0;
  while (off < b.size()) {
    // The client may have closed already, for example after a refused length. Without MSG_NOSIGNAL
    // such a write would raise SIGPIPE and end the whole test process.
    const ssize_t k = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    // A failed send is dropped without a report; what the client made of the exchange is judged on
    // the test's side.
    if (k <= 0) return;
    off += size_t(k);
  }
}
NsBytes frameOf(const NsBytes& stream) {
  const uint32_t n = uint32_t(stream.size());
  // Low byte first: a stream of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
  NsBytes f = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  f.insert(f.end(), stream.begin(), stream.end());
  return f;
}
void sendMsg(int fd, const Msg& m) { sendRaw(fd, frameOf(*EncodeMsg(m))); }

// A storage server on 127.0.0.1 for one test: each accepted connection is
// handed to the next script of the list (the last one serves the rest). It
// accepts at most `maxConns` connections and stops when the test ends.
class fakeServer {
 public:
  using Script = std::function<void(int fd)>;
  // The script list must not be empty, since the index below is capped at its size minus one. The
  // socket listens before the constructor returns, so a client can connect as soon as the test has
  // the address, even if the thread has not reached accept yet.
  explicit fakeServer(std::vector<Script> scripts, int maxConns = 4) : scripts_(std::move(scripts)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide; getsockname then reads back which one it was.
    a.sin_port = 0;
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, maxConns] {
      for (int i = 0; i < maxConns && !stop_; ++i) {
        pollfd pf{lfd_, POLLIN, 0};
        int r = 0;
        // Waits in steps of 50 ms, at most 100 of them, so about 5 s for one connection. The short
        // steps let a stop request be seen quickly; one long poll would make every join wait for
        // its full time.
        for (int w = 0; w < 100 && !stop_ && (r = ::poll(&pf, 1, 50)) == 0; ++w) {
        }
        // Zero means that the wait ran out or a stop was asked for, a negative value that poll
        // failed; each ends the thread.
        if (r <= 0) break;
        const int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) break;
        // Counted before the script runs, so a test that has received an answer already sees its
        // connection in the count.
        ++accepted;
        // With two scripts, connections 0, 1, 2, 3 get scripts 0, 1, 1, 1. The script runs on this
        // one thread, so a second connection waits in the listen queue until the first script
        // returns and its descriptor is closed.
        scripts_[std::min<size_t>(size_t(i), scripts_.size() - 1)](fd);
        ::close(fd);
      }
    });
  }
  // The thread must have ended before the listening descriptor is closed; otherwise it could poll
  // or accept on a number that the process has since given to another file.
  ~fakeServer() {
    join();
    ::close(lfd_);
  }
  // Stops accepting and waits for the script that runs.
  void join() {
    // The flag is looked at between waits and does not interrupt a running script. Calling join
    // again is harmless, because the thread is no longer joinable after the first call; the
    // destructor relies on this.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};
  std::vector<Msg> received;  // read by the test after the script ran

  // Reads one request into `received`; false when none came.
  bool readRequest(int fd) {
    // The buffer size sets the largest piece of one body read, not the largest message: longer
    // requests are gathered over several reads.
    NsBytes buf(1024);
    auto m = ReadFrame(fdReader(fd), buf);
    if (!m.ok()) return false;
    received.push_back(*m);
    return true;
  }

 private:
  std::vector<Script> scripts_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test's thread sets it while the server thread polls it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client with short time-outs, its debug log in a fresh folder.
struct clientFixture {
  // The process id in the folder name keeps parallel test processes apart, and the removal clears
  // what an earlier process with the same id left behind. Two fixtures alive at once in one
  // process would share the folder, and the first to end would delete it for both.
  clientFixture() {
    folder = std::filesystem::temp_directory_path() / ("netstorage_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    oldFolder = contractLogFolder();
    setContractLogFolder(folder.string());
  }
  ~clientFixture() {
    setContractLogFolder(oldFolder);
    std::filesystem::remove_all(folder);
  }
  std::unique_ptr<NetStorage> client(const std::string& url) {
    auto c = std::make_unique<NetStorage>(url);
    c->dialTimeout = 2000ms;
    // Must stay well below the 3000 ms that the silent server scripts wait, so that it is the
    // client that gives up first and the time-out error is what the test sees.
    c->ioTimeout = 300ms;
    c->uploadLinger = 10ms;
    return c;
  }
  std::string logText() const {
    std::ifstream f(folder / "NetStorage.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path folder;
  std::string oldFolder;
};

// A lookup that fails counts as not present, so a true result means that the database answered and
// has the key.
bool dbHas(evm::ethdb::Database& db, const NsHash& key) {
  auto r = db.Has(key);
  return r.ok() && *r;
}

// The values sit on the edges of the encoding. ParentPos -3 becomes 5 in zig-zag form, while
// INT64_MIN and INT64_MAX need the full ten varint bytes. A value of 70000 bytes needs a
// three-byte length (F0 A2 04), and empty contracts, an empty map and a message without a body
// cover the zero lengths.
TEST(NetStorageCodec, RoundTripsEveryRecord) {
  BodyNodeKey nk;
  nk.Contract = nsBytesOf("contract");
  nk.Address.fill(0x24);
  nk.RootHash = nsHashOf(1);
  nk.TrieKey = nsHashOf(2);
  nk.StartNode = nsHashOf(3);
  BodyNodeRoot nr;
  nr.Address.fill(0x42);
  nr.RootHash = nsHashOf(9);
  const std::vector<Msg> cases = {
      nsMsg("Upload", BodyImages{nsBytesOf("c"), nsHashOf(1), vmchain::GetImageKeyHash(nsSoundImages()), nsSoundImages()}),
      nsMsg("GetNodeChild", BodyGetNodeChild{nsBytesOf("c"), nsHashOf(4), nsHashOf(5), -3}),
      nsMsg("GetNodeChild", BodyGetNodeChild{{}, nsHashOf(4), nsHashOf(5), INT64_MIN}),
      nsMsg("GetNodeChild", BodyGetNodeChild{{}, nsHashOf(4), nsHashOf(5), INT64_MAX}),
      nsMsg("GetKey", BodyContractKey{nsBytesOf("c"), NsBytes(32, 7)}),
      nsMsg("", BodyStorageImages{nsSoundImages()}),
      nsMsg("", BodyStorageImages{}),
      nsMsg("", BodyValue{NsBytes(70000, 0xEE)}),
      nsMsg("", nk),
      nsMsg("", nr),
      nsMsg("Ping", std::monostate{}),
  };
  for (const auto& m : cases) {
    auto s = EncodeMsg(m);
    ASSERT_TRUE(s.ok());
    auto back = DecodeMsg(*s);
    ASSERT_TRUE(back.ok()) << BodyName(m.Body) << ": " << back.error().text();
    EXPECT_TRUE(*back == m) << BodyName(m.Body);
  }
}

// The bytes a server reads are fixed: the frames kept as fuzz seeds are
// exactly what the encoder writes for these messages.
TEST(NetStorageCodec, WireFormIsFixed) {
  // The map iterates by ascending key whatever the order of insertion, and the byte comparison
  // below depends on that.
  NsImages two;
  two[nsHashOf(1)] = nsBytesOf("node one");
  two[nsHashOf(2)] = nsBytesOf("node two");
  const std::vector<std::pair<const char*, Msg>> cases = {
      {"value", nsMsg("GetKey", BodyValue{nsBytesOf("stored word")})},
      {"images", nsMsg("Answer", BodyStorageImages{two})},
      {"childreq", nsMsg("GetNodeChild", BodyGetNodeChild{nsBytesOf("c"), nsHashOf(4), nsHashOf(5), -5})},
      {"nobody", nsMsg("Ping", std::monostate{})},
  };
  for (const auto& [file, m] : cases) {
    std::ifstream f(std::filesystem::path(QC_SOURCE_ROOT) / "vmengine/evmengine/exec/fuzzdata/netstorage_fuzz" / file, std::ios::binary);
    const NsBytes kept((std::istreambuf_iterator<char>(f)), {});
    // A file that cannot be opened also reads as empty, so this reports a missing seed by name
    // before the comparison.
    ASSERT_FALSE(kept.empty()) << file;
    // Compares whole frames, length prefix included. A change to a record's field names, types or
    // order changes the described types and shows up here, even though a round trip through the
    // new code would still pass.
    EXPECT_EQ(frameOf(*EncodeMsg(m)), kept) << file;
    // Smaller than any of the frames, so each body arrives in several pieces.
    NsBytes buf(32);
    size_t pos = 0;
    auto back = ReadFrame(
        [&](uint8_t* p, size_t n) -> Result<size_t> {
          const size_t k = std::min(n, kept.size() - pos);
          std::memcpy(p, kept.data() + pos, k);
          pos += k;
          return k;
        },
        buf);
    ASSERT_TRUE(back.ok()) << file;
    EXPECT_TRUE(*back == m) << file;
  }
}

// Every cut of a sound stream, and streams with one fault each, are refused
// with an error (no crash, no allocation for a count the bytes cannot hold).
TEST(NetStorageCodec, RefusesMalformedStreams) {
  const NsBytes good = *EncodeMsg(nsMsg("GetKey", BodyValue{nsBytesOf("value")}));
  // Starts at 0, so the empty stream is covered too. The last field states its own length, so even
  // a stream short of one byte leaves a value that cannot be filled.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(DecodeMsg(std::span(good).first(cut)).ok()) << "cut at " << cut;
  }
  NsBytes trailing = good;
  // The message itself is complete here; the single byte left over after it must be enough for a
  // refusal.
  trailing.push_back(0);
  EXPECT_FALSE(DecodeMsg(trailing).ok());

  // Overwrites the first match in place, so both texts must have the same length. The length
  // prefixes then stay right and the decoder gets as far as comparing names instead of failing on
  // a broken length. Descriptions precede the value, so the first match lies in a description.
  auto replaced = [&](std::string_view from, std::string_view to) {
    NsBytes b = good;
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(it, b.end());
    std::copy(to.begin(), to.end(), it);
    return b;
  };
  struct faulty {
    const char* what;
    NsBytes stream;
    const char* text;
  };
  const std::vector<faulty> cases = {
      {"unknown type name", replaced("BodyValue", "BodyVaLue"), "unknown type"},
      {"field of another type", replaced("[]uint8", "[]uint9"), "does not match"},
      {"field of another name", replaced("MsgType", "MsgTypo"), "does not match"},
  };
  for (const auto& c : cases) {
    auto r = DecodeMsg(c.stream);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << c.what << ": " << r.error().text();
  }

  // Hand-built streams: a body whose type is not described, a type described
  // twice, a count of 2^40 items, map keys out of order.
  auto text = [](NsBytes& b, std::string_view s) {
    // One length byte is a whole varint only below 128; the longest text used here, the map type,
    // has 21 characters.
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  auto descMsg = [&](NsBytes& b) {
    text(b, "Msg");
    // Kind 0 marks a record and 2 is its field count; the name and type pairs of the fields
    // follow.
    b.push_back(0);
    b.push_back(2);
    text(b, "Header");
    text(b, "MsgHeader");
    text(b, "Body");
    text(b, "interface");
  };
  auto msgDescs = [&](NsBytes& b, int extra) {
    // Announces two descriptions plus the extra ones. The caller must append exactly that many
    // before the header, or the decoder would take header bytes for a description.
    b.push_back(uint8_t(2 + extra));
    descMsg(b);
    text(b, "MsgHeader");
    b.push_back(0);
    b.push_back(2);
    text(b, "MsgType");
    text(b, "string");
    text(b, "Date");
    text(b, "string");
  };
  auto header = [&](NsBytes& b) {
    // Values carry no field names: the two texts fill MsgType and Date by position.
    text(b, "T");
    text(b, "QuarnChain");
  };
  {
    NsBytes b;
    msgDescs(b, 0);
    header(b);
    // The name is a registered record, but this stream describes just Msg and MsgHeader, and that
    // alone must refuse it.
    text(b, "BodyValue");
    b.push_back(0);
    auto r = DecodeMsg(b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("not described"), std::string::npos) << r.error().text();
  }
  {
    NsBytes b;
    // The one extra description announced here is the second copy of Msg, so the count is right
    // and the repetition is the single fault.
    msgDescs(b, 1);
    descMsg(b);
    header(b);
    text(b, "");
    auto r = DecodeMsg(b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("described twice"), std::string::npos) << r.error().text();
  }
  auto imagesStream = [&](const std::function<void(NsBytes&)>& mapBytes) {
    NsBytes b;
    msgDescs(b, 1);
    text(b, "BodyStorageImages");
    // Kind 1 marks a named type, so a single type text follows instead of a field list.
    b.push_back(1);
    text(b, "map[[32]uint8][]uint8");
    header(b);
    text(b, "BodyStorageImages");
    mapBytes(b);
    return b;
  };
  {
    const NsBytes b = imagesStream([](NsBytes& s) {
      // Each 0x80 adds seven zero bits and says that more follow. Five of them put the last byte
      // at bit 35, and its 0x20 is bit 5, so the count is 2^(35+5). No entry bytes follow, so the
      // count has to be refused from the bytes left, not found out by reading entries.
      for (uint8_t x : {0x80, 0x80, 0x80, 0x80, 0x80, 0x20}) s.push_back(x);  // 2^40 entries
    });
    auto r = DecodeMsg(b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("beyond"), std::string::npos) << r.error().text();
  }
  {
    const NsBytes b = imagesStream([](NsBytes& s) {
      // Two entries with empty values, the key of 02 bytes before the key of 01 bytes. Each is
      // well formed by itself; only their order is wrong.
      s.push_back(2);
      for (uint8_t k : {2, 1}) {
        s.insert(s.end(), 32, k);
        s.push_back(0);
      }
    });
    auto r = DecodeMsg(b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("out of order"), std::string::npos) << r.error().text();
  }
}

// Frames read from memory: the length is checked against the cap before
// the body is read, and a body cut short is an error.
TEST(NetStorageFrame, LengthCapAndShortBodies) {
  const NsBytes stream = *EncodeMsg(nsMsg("GetKey", BodyValue{NsBytes(1000, 1)}));
  // The reader refers to the caller's data and position, so both must outlive it. The position
  // shows afterwards how many bytes were taken.
  auto source = [](const NsBytes& data, size_t& pos) -> NsReadFn {
    return [&data, &pos](uint8_t* p, size_t n) -> Result<size_t> {
      const size_t k = std::min(n, data.size() - pos);
      std::memcpy(p, data.data() + pos, k);
      pos += k;
      return k;
    };
  };
  {
    NsBytes data = frameOf(stream);
    size_t pos = 0;
    NsBytes buf(7);  // many small pieces
    auto m = ReadFrame(source(data, pos), buf);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(std::get<BodyValue>(m->Body).Value, NsBytes(1000, 1));
  }
  // The first length past the cap and the largest one that four bytes can hold.
  for (uint32_t n : {MaxFrameSize + 1, UINT32_MAX}) {
    NsBytes data = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    // Leaves 60 readable bytes after the length, so a position of 4 shows that reading stopped by
    // choice and not for want of input.
    data.resize(64, 0);
    size_t pos = 0;
    NsBytes buf(16);
    auto m = ReadFrame(source(data, pos), buf);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().text().find("over the limit"), std::string::npos) << m.error().text();
    EXPECT_EQ(pos, 4u) << "no body byte is read for a refused length";
  }
  // The cuts fall before the length, inside it, right after it and in the middle of the body.
  for (size_t keep : {size_t(0), size_t(2), size_t(4), size_t(4 + stream.size() / 2)}) {
    NsBytes data = frameOf(stream);
    data.resize(keep);
    size_t pos = 0;
    NsBytes buf(64);
    auto m = ReadFrame(source(data, pos), buf);
    ASSERT_FALSE(m.ok()) << keep;
    EXPECT_NE(m.error().text().find("EOF"), std::string::npos) << m.error().text();
  }
}

TEST(NetStorageClient, NodeFetchesCheckAnswersBeforeWriting) {
  const NsImages sound = nsSoundImages();
  NsImages bad = sound;
  // One value grows by a byte while its key stays, so exactly one entry no longer matches its hash
  // and the others still do.
  bad.begin()->second.push_back('!');
  struct fetchCase {
    const char* name;
    MsgBody answer;
    const char* err;  // nullptr: success
  };
  const std::vector<fetchCase> cases = {
      {"sound images", BodyStorageImages{sound}, nullptr},
      {"a value not of its hash", BodyStorageImages{bad}, "Storage Image Error : Hash is wrong"},
      {"another record", BodyValue{nsBytesOf("x")}, "not BodyStorageImages"},
      {"no body", std::monostate{}, "not BodyStorageImages"},
  };
  const NsBytes contract = nsBytesOf("contract-24-bytes-long!!");
  for (bool header : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(header ? "GetNodeHeader, " : "GetNodeChild, ") + c.name);
      // The script refers to the server that is still being built. That works because a script
      // runs only once a client has connected, which happens after construction.
      fakeServer srv({[&](int fd) {
        if (srv.readRequest(fd)) sendMsg(fd, nsMsg("Answer", c.answer));
      }});
      clientFixture fx;
      auto cl = fx.client(srv.url());
      auto db = evm::rawdb::NewMemoryDatabase();
      Error err = header ? cl->LoadStorageNodeHeader(*db, contract, nsHashOf(0xAB))
                         : cl->LoadStorageChildNode(*db, contract, nsHashOf(1), nsHashOf(2), -5);
      if (c.err) {
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
      } else {
        ASSERT_FALSE(err) << err.text();
      }
      // For the set with one bad value, even the entries that do match their hash must be absent:
      // the whole answer is checked before the first write.
      for (const auto& [k, v] : sound) EXPECT_EQ(dbHas(*db, k), c.err == nullptr);
      for (const auto& [k, v] : bad) {
        if (!sound.count(k)) {
          EXPECT_FALSE(dbHas(*db, k));
        }
      }
      // Close comes before join, so that a script still waiting on the socket sees the end of the
      // connection, and join before the list of requests is read.
      cl->Close();
      srv.join();
      ASSERT_EQ(srv.received.size(), 1u);
      const Msg& req = srv.received[0];
      EXPECT_EQ(req.Header.Date, "QuarnChain");
      if (header) {
        EXPECT_EQ(req.Header.MsgType, "GetNodeHeader");
        EXPECT_TRUE(req.Body == MsgBody(BodyContractKey{contract, NsBytes(32, 0xAB)}));
      } else {
        EXPECT_EQ(req.Header.MsgType, "GetNodeChild");
        EXPECT_TRUE(req.Body == MsgBody(BodyGetNodeChild{contract, nsHashOf(1), nsHashOf(2), -5}));
      }
    }
  }
}

TEST(NetStorageClient, KeyFetchChecksTheValueHash) {
  const NsBytes value = nsBytesOf("stored word");
  // The key is the hash of the value, so the fetch can tell the right answer from a wrong one
  // without asking anybody else.
  const NsHash key = vmchain::GetHash(value);
  struct keyCase {
    const char* name;
    MsgBody answer;
    const char* err;
  };
  const std::vector<keyCase> cases = {
      {"the value of the key", BodyValue{value}, nullptr},
      {"another value", BodyValue{nsBytesOf("stored worD")}, "Key Hash Error : Hash is wrong"},
      {"an empty value", BodyValue{}, "Key Hash Error : Hash is wrong"},
      {"images instead", BodyStorageImages{nsSoundImages()}, "not BodyValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeServer srv({[&](int fd) {
      if (srv.readRequest(fd)) sendMsg(fd, nsMsg("Answer", c.answer));
    }});
    clientFixture fx;
    auto cl = fx.client(srv.url());
    auto db = evm::rawdb::NewMemoryDatabase();
    Error err = cl->LoadStorageKey(*db, nsBytesOf("c"), key);
    if (c.err) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
      EXPECT_FALSE(dbHas(*db, key));
      // Images whose hashes are right must not slip into the database when the request was for a
      // key value.
      for (const auto& [k, v] : nsSoundImages()) EXPECT_FALSE(dbHas(*db, k));
    } else {
      ASSERT_FALSE(err) << err.text();
      auto got = db->Get(key);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, value);
    }
    cl->Close();
    srv.join();
    ASSERT_EQ(srv.received.size(), 1u);
    EXPECT_EQ(srv.received[0].Header.MsgType, "GetKey");
    EXPECT_TRUE(srv.received[0].Body == MsgBody(BodyContractKey{nsBytesOf("c"), NsBytes(key.begin(), key.end())}));
  }
}

// Fetches share one connection; an upload sends its images with their key
// hash, reads no answer and closes.
TEST(NetStorageClient, ConnectionUseAndUpload) {
  const NsBytes value = nsBytesOf("v");
  fakeServer srv({[&](int fd) {
                    // Serves two requests on the same connection. A client that dialled again for
                    // the second fetch would raise the accepted count to 2 and fail the check
                    // below.
                    for (int i = 0; i < 2 && srv.readRequest(fd); ++i) sendMsg(fd, nsMsg("Answer", BodyValue{value}));
                  },
                  [&](int fd) { srv.readRequest(fd); }});
  clientFixture fx;
  auto cl = fx.client(srv.url());
  auto db = evm::rawdb::NewMemoryDatabase();
  EXPECT_FALSE(cl->Connected());
  ASSERT_FALSE(cl->LoadStorageKey(*db, nsBytesOf("c"), vmchain::GetHash(value)));
  EXPECT_TRUE(cl->Connected());
  ASSERT_FALSE(cl->LoadStorageKey(*db, nsBytesOf("d"), vmchain::GetHash(value)));
  EXPECT_EQ(srv.accepted.load(), 1);
  cl->Close();
  EXPECT_FALSE(cl->Connected());

  const NsImages images = nsSoundImages();
  // Returns nothing, so the upload is judged by the closed connection and by what the server
  // received. The client was closed before, so this call has to dial by itself and gets the second
  // script.
  cl->PostStorage(nsBytesOf("c"), nsHashOf(3), images);
  EXPECT_FALSE(cl->Connected());
  srv.join();
  EXPECT_EQ(srv.accepted.load(), 2);
  // Two key requests and then the upload, hence index 2 below.
  ASSERT_EQ(srv.received.size(), 3u);
  EXPECT_EQ(srv.received[2].Header.MsgType, "Upload");
  EXPECT_TRUE(srv.received[2].Body ==
              MsgBody(BodyImages{nsBytesOf("c"), nsHashOf(3), vmchain::GetImageKeyHash(images), images}));
}

// Servers that fail: each fetch ends with an error (no hang: the reads
// time out), writes nothing, and the next fetch finds a fresh connection.
TEST(NetStorageClient, FailingServersGiveErrors) {
  const NsBytes value = nsBytesOf("v");
  const NsHash key = vmchain::GetHash(value);
  auto answerRight = [&](fakeServer& srv) {
    return [&](int fd) {
      if (srv.readRequest(fd)) sendMsg(fd, nsMsg("Answer", BodyValue{value}));
    };
  };
  struct failCase {
    const char* name;
    std::function<void(fakeServer&, int)> script;
    const char* err;
  };
  const NsBytes answer = frameOf(*EncodeMsg(nsMsg("Answer", BodyValue{value})));
  const std::vector<failCase> cases = {
      {"silent", [](fakeServer& s, int fd) {
         s.readRequest(fd);
         // Keeps the connection open without answering. Returning at once would close it, and the
         // client would report the end of input instead of a time-out.
         pollfd pf{fd, POLLIN, 0};
         ::poll(&pf, 1, 3000);  // until the client gives up and closes
       },
       "timeout"},
      {"closes without an answer", [](fakeServer& s, int fd) { s.readRequest(fd); }, "EOF"},
      {"length over the cap",
       [](fakeServer& s, int fd) {
         s.readRequest(fd);
         const uint32_t n = MaxFrameSize + 1;
         sendRaw(fd, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 1, 2, 3});
         pollfd pf{fd, POLLIN, 0};
         ::poll(&pf, 1, 3000);
       },
       "over the limit"},
      {"body cut short, then silent",
       [answer](fakeServer& s, int fd) {
         s.readRequest(fd);
         // Nine bytes are the 4-byte length and 5 bytes of the body, so the client is left waiting
         // inside the body.
         sendRaw(fd, NsBytes(answer.begin(), answer.begin() + 9));
         pollfd pf{fd, POLLIN, 0};
         ::poll(&pf, 1, 3000);
       },
       "timeout"},
      {"body cut short, then closed",
       [answer](fakeServer& s, int fd) {
         s.readRequest(fd);
         // All but the last byte goes out, and the server closes the connection when the script
         // returns.
         sendRaw(fd, NsBytes(answer.begin(), answer.end() - 1));
       },
       "unexpected EOF"},
      {"not a stream",
       [](fakeServer& s, int fd) {
         s.readRequest(fd);
         // The frame's length is right, so the framing passes and the refusal has to come from the
         // stream decoder.
         sendRaw(fd, frameOf(nsBytesOf("garbage")));
       },
       "object stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts are made before the server exists, so they reach it through this pointer, which
    // is set before any client connects. The first connection gets the failing script and later
    // ones a server that answers properly.
    fakeServer* self = nullptr;
    fakeServer srv({[&](int fd) { c.script(*self, fd); }, [&](int fd) { answerRight(*self)(fd); }});
    self = &srv;
    clientFixture fx;
    auto cl = fx.client(srv.url());
    auto db = evm::rawdb::NewMemoryDatabase();
    Error err = cl->LoadStorageKey(*db, nsBytesOf("c"), key);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
    EXPECT_FALSE(dbHas(*db, key));
    // The garbage frame is read whole and fails in decoding, so this case asserts nothing about
    // the connection and skips the retry.
    if (std::string_view(c.name) != "not a stream") {
      EXPECT_FALSE(cl->Connected());
      EXPECT_NE(fx.logText().find(err.text()), std::string::npos) << "the error is in the debug log";
      Error again = cl->LoadStorageKey(*db, nsBytesOf("c"), key);
      EXPECT_FALSE(again) << again.text();
      EXPECT_TRUE(dbHas(*db, key));
      // A second accepted connection shows that the retry dialled anew and did not go on with the
      // failed one.
      EXPECT_EQ(srv.accepted.load(), 2);
    }
    cl->Close();
    srv.join();
  }
}

// An engine whose EVM context is made with the storage address `url` (the
// argument; empty: the `netstorage` flag), over an in-memory contract
// database.
struct nsEngine {
  // The store and the database are declared before the context, so they are destroyed after it.
  // The test keeps its own handle on the database to see what the engine wrote.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::shared_ptr<evm::ethdb::Database> mem = evm::rawdb::NewMemoryDatabase();
  std::unique_ptr<engine::Context> ct;
  explicit nsEngine(const std::string& url) {
    engine::MakeVmEngineArgs a;
    a.storeMaker = space->Factory();
    a.dbFolder = "ns";
    a.netStorageUrl = url;
    // Hands out the same database whatever name is asked for.
    a.openContractDB = [db = mem](const std::string&) -> Result<std::shared_ptr<evm::ethdb::Database>> { return db; };
    auto made = engine::MakeVmEngine(a);
    EXPECT_TRUE(made.ok());
    // If making the engine fails, the context stays null and evmc() gives nullptr, which the tests
    // assert on before using it.
    if (made.ok()) ct = std::move(*made);
  }
  engine::EVMContext* evmc() { return ct ? ct->GetEVMC() : nullptr; }
};

// The storage address comes from the engine's arguments or else from the
// `netstorage` flag; with one, the engine's EVM context fetches through its
// client from that server into its own contract database; without one it
// has no client and asks no server.
TEST(NetStorageClient, EngineContextUsesTheClientOfTheSetAddress) {
  clientFixture fx;
  const NsBytes value = nsBytesOf("remote word");
  const NsHash key = vmchain::GetHash(value);
  {
    // The flag belongs to the whole process, so an address left behind by another test would give
    // this engine a client.
    ASSERT_EQ(NetStorageFlag()->Get(), "");
    nsEngine e("");
    ASSERT_NE(e.evmc(), nullptr);
    EXPECT_EQ(e.evmc()->GetNetStorage(), nullptr);
    EXPECT_EQ(e.evmc()->LoadRemoteStorageKey(nsBytesOf("c"), key).text(), "no remote contract storage");
    EXPECT_FALSE(dbHas(*e.mem, key));
  }
  for (const bool byFlag : {false, true}) {
    SCOPED_TRACE(byFlag ? "flag" : "argument");
    fakeServer srv({[&](int fd) {
      if (srv.readRequest(fd)) sendMsg(fd, nsMsg("Answer", BodyValue{value}));
    }});
    if (byFlag) NetStorageFlag()->Store(srv.url());
    nsEngine e(byFlag ? "" : srv.url());
    // Cleared as soon as the engine is made. The fetch still reaches the server, which shows that
    // the address was taken during construction, and later tests find the flag empty.
    NetStorageFlag()->Store("");
    ASSERT_NE(e.evmc(), nullptr);
    ASSERT_NE(e.evmc()->GetNetStorage(), nullptr);
    EXPECT_EQ(e.evmc()->GetNetStorage()->StorageUrl(), srv.url());
    const Error err = e.evmc()->LoadRemoteStorageKey(nsBytesOf("c"), key);
    ASSERT_FALSE(err) << err.text();
    auto got = e.mem->Get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, value);
    e.evmc()->GetNetStorage()->Close();
    srv.join();
    ASSERT_EQ(srv.received.size(), 1u);
    EXPECT_EQ(srv.received[0].Header.MsgType, "GetKey");
    EXPECT_TRUE(srv.received[0].Body == MsgBody(BodyContractKey{nsBytesOf("c"), NsBytes(key.begin(), key.end())}));
  }
}

TEST(NetStorageClient, NoServerIsAConnectError) {
  int port = 0;
  {
    // A port that was just free: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  clientFixture fx;
  // The second address has no port, so it must fail as an address instead of falling back to some
  // default port.
  const std::vector<std::string> urls = {"127.0.0.1:" + std::to_string(port), "127.0.0.1"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto cl = fx.client(url);
    // An Error that tests true is a failure, so this expects the connect to fail.
    EXPECT_TRUE(cl->Connect());
    EXPECT_FALSE(cl->Connected());
    auto db = evm::rawdb::NewMemoryDatabase();
    EXPECT_TRUE(cl->LoadStorageNodeHeader(*db, nsBytesOf("c"), nsHashOf(1)));
    EXPECT_TRUE(cl->SendMessage(nsMsg("GetKey", std::monostate{})));
    EXPECT_FALSE(cl->RecvMessage().ok());
    cl->PostStorage(nsBytesOf("c"), nsHashOf(1), nsSoundImages());  // silent
    EXPECT_FALSE(cl->Connected());
  }
}

TEST(NetStorageClient, DebugLogLines) {
  clientFixture fx;
  // Nothing needs to listen at this address: writing log lines opens no connection.
  auto cl = fx.client("127.0.0.1:1");
  cl->Test_SaveLog("first text");
  cl->Test_SaveLog("second text");
  const std::string log = fx.logText();
  const size_t a = log.find(" > first text\r\n");
  const size_t b = log.find(" > second text\r\n");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  // The second call must add to the file and not replace it, and keep the order of the calls.
  EXPECT_LT(a, b);
  EXPECT_NE(log.find(" m=+"), std::string::npos) << log;
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec

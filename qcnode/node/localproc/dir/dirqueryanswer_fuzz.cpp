// Runs peer bytes, as a 302 or 303 answer, through the asker's handling:
// the reader, the proof check against the world's round states, the cache
// and the caller's callback. Byte 0 picks the request (working shard, key
// info, address, existence; bit 2 asks about another account than the
// answer names), byte 1 the wait event, the rest is the answer.
// An answer that does not read, or names another account, reaches no
// callback; one that does reaches it once; a verified answer carries a
// proof; the cache keeps only accounts working in another shard.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/dir/localdirquery.h"

namespace {

using qc::Error;
using qc::types::Address;
using qc::types::RoundNum;
using qc::types::ShardNum;
namespace lp = qc::node::localproc::dir;

class fuzzDirLedger final : public lp::IDirLedger, public std::enable_shared_from_this<fuzzDirLedger> {
 public:
  ShardNum GetShard() override { return 0; }
  std::optional<qc::ledger::account::OnOffState> AliveStateAt(const Address&, RoundNum) override {
    return std::nullopt;
  }
  std::optional<RoundNum> HasAccountAtRound(const Address&, RoundNum) override { return std::nullopt; }
  bool HasAccount(const Address& a) override { return a[2] == 0x42; }
  qc::Result<qc::ledger::directory::AccountDirKeyInfo> GetAccountKeyInfo(const Address&, RoundNum) override {
    return Error::Text("invalid account");
  }
  std::optional<Address> LookupAddress(const qc::types::KeyAddress&) override { return std::nullopt; }
  RoundNum GetLatestValidatedRound() override { return 35; }
  std::optional<lp::DirRoundState> NextValidatedRoundStateAfter(RoundNum) override { return std::nullopt; }
  qc::ledger::directory::DirectoryInfo& GetDirectory() override { return dir; }
  std::weak_ptr<const void> Owner() const override { return shared_from_this(); }
  qc::ledger::directory::DirectoryInfo dir;
};

class fuzzDirNode final : public lp::IDirQueryNode {
 public:
  lp::DirLedgerPtr GetLocalDirLedger() override { return ledger; }
  ShardNum GetLocalShard() override { return 0; }
  RoundNum GetRound() override { return 30; }
  qc::network::NetFacade* GetNetFacade() override { return nullptr; }
  std::optional<Address> GetHost() override { return std::nullopt; }
  qc::types::VPublicKey GetHostValidatePublicKey() override { return {}; }
  bool IsAccountsBlocked() override { return false; }
  bool IsDirectoryBlocked() override { return false; }
  bool IsHeldAccount(const Address&) override { return false; }
  ShardNum GetTotalShardCount() override { return 4; }
  bool HasShardInfo(ShardNum s) override { return s >= 0 && s < 4; }
  RoundNum GetShardBaseRound(ShardNum) override { return 0; }
  std::optional<lp::DirRoundState> LatestValidatedRoundState(ShardNum s) override {
    if (s == 3) return std::nullopt;
    return lp::DirRoundState{40, qc::types::Digest{}};
  }
  std::optional<lp::DirRoundState> SearchValidatedRoundState(ShardNum, RoundNum r) override {
    if (r < 20) return std::nullopt;
    qc::types::Digest d{};
    d[0] = static_cast<uint8_t>(r);
    return lp::DirRoundState{r - (r & 1), d};
  }
  Error SkipReply(const qc::network::ReplyKey&, Error err) override { return err; }
  void Print(qc::util::clog::Bits, unsigned, const std::string&) override {}
  std::shared_ptr<fuzzDirLedger> ledger = std::make_shared<fuzzDirLedger>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0] & 3;
  qc::network::WaitEvent wev;
  wev.v = data[1];
  const qc::types::ByteView answer(data + 2, size - 2);
  // The asked account: mostly the one the answer names, so that answers
  // get past the check of their subject.
  Address asked{};
  if (answer.size() >= asked.size()) std::copy(answer.begin(), answer.begin() + asked.size(), asked.begin());
  if (data[0] & 4) asked[0] ^= 1;
  fuzzDirNode node;
  lp::DirQueries q(&node);
  const RoundNum round = 30;
  int calls = 0;
  Error err;
  if (pick == 3) {
    err = q.onExistenceAnswer(asked, answer, wev, [&](const Address& a, bool, qc::network::WaitEvent) {
      if (a != Address{} && a.GetKeyAddress() != asked.GetKeyAddress()) std::abort();
      return ++calls, Error();
    });
    if (calls != (err ? 0 : 1)) std::abort();
    return 0;
  }
  // What the callback may see is bounded by what the answer carried.
  lp::FnOnAccountDirectory h;
  if (pick == 0) {
    h = q.workingShardAnswer(round, [&](const qc::network::protocol::ShardRoundPair* ws, bool v, qc::network::WaitEvent) {
      ++calls;
      if (ws && ws->Shard < 0) std::abort();
      return Error();
    });
  } else if (pick == 1) {
    h = q.keyInfoAnswer(round, [&](const qc::ledger::directory::AccountDirKeyInfo*, bool, qc::network::WaitEvent) {
      return ++calls, Error();
    });
  } else {
    h = q.accountAddressAnswer(round, node.ledger,
                               [&](const Address*, bool, qc::network::WaitEvent) { return ++calls, Error(); });
  }
  bool verifiedWithoutProof = false;
  lp::FnOnAccountDirectory check = [&](const Address& stored, const qc::ledger::directory::ShardRoundPair* ws,
                                       const qc::ledger::directory::AccountDirKeyInfo* k,
                                       const qc::types::MerkleProof* proof, RoundNum proofRound,
                                       qc::network::WaitEvent w) -> Error {
    if (stored != Address{} && stored.GetKeyAddress() != asked.GetKeyAddress()) std::abort();
    if (stored == Address{} && ws) std::abort();
    if (!proof) {
      const qc::ledger::directory::AccountDirKeyInfo empty;
      verifiedWithoutProof = q.checkDirectoryProof(stored, proofRound, ws, k ? *k : empty, 0, nullptr).first;
    }
    return h(stored, ws, k, proof, proofRound, w);
  };
  err = q.onDirectoryAnswer(asked, answer, wev, check);
  if (calls != (err ? 0 : 1) || verifiedWithoutProof) std::abort();
  for (const auto& [k, rec] : node.ledger->dir.cachedDirectoryMap) {
    if (rec.workingShard.Shard == node.GetLocalShard() || rec.addr[2] == 0x42) std::abort();
    if (rec.verified) {
      // Only the stand-in world's round states can have proven it.
      if (rec.expireRound != round + qc::ledger::directory::CACHED_DIRECTORY_LIFETIME) std::abort();
    }
  }
  return 0;
}

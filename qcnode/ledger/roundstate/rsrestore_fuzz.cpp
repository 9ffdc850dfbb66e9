// Reads peer bytes as a list of round states and a link proof: the list is
// offered to the restore (whose vote checks refuse it), then put into a chain
// as it stands, which is listed and proven over rounds and hashes taken from
// the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/memstorage.h"

namespace {

using namespace qc::ledger::roundstate;

using namespace qc::ledger::account;

using namespace qc::ledger::store;
using qc::types::Digest;

// Answers the chain's calls with fixed values, so that a run depends on the input alone. It has no
// account snapshot and no host address, and it drops the notifications.
class fuzzCore final : public IRoundStateLedger {
 public:
  int64_t Tag() const override { return 1; }
  ShardNum Shard() const override { return 0; }
  RoundNum WorldRound() const override { return world; }
  const Address* HostAddress() const override { return nullptr; }
  bool IsHoldChainShard() const override { return false; }
  void OnPushRS(ShardNum, RoundNum, bool) override {}
  void CriticalError(const std::string&) override {}
  std::shared_ptr<AccountMPTSnapshot> GetAccountsSnapshot(RoundNum) override { return nullptr; }
  Digest RecvHashWithPolka(RoundNum, RoundNum) override { return {}; }
  void DebugPrintRecvHashMismatch(const RoundState&) override {}
  Digest ExpressTxRefHash(RoundNum) override { return {}; }
  Digest CalculateDirectoryHash(RoundNum) override { return {}; }
  qc::Result<Digest> VmPreviewHash(RoundNum) override { return Digest{}; }
  std::optional<Digest> CombinedPivotSummaryHash(RoundNum, RoundNum) override { return std::nullopt; }
  // Every address gets the same key, so no vote is turned away for want of one and the check goes
  // on to the signature.
  qc::Result<qc::types::VPublicKey> GetAccountValidateKey(const Address&, RoundNum) override {
    qc::types::VPublicKey k{};
    k[0] = 2;
    k[1] = 1;
    return k;
  }
  qc::Result<bool> IsAccountStored(const Address&) override { return true; }
  int64_t GetCommitteeWeight(const Address&, RoundNum) override { return 10; }
  // One voter's 10 of 12 is already more than two thirds (30 against 24), so a single vote has
  // weight enough and the signature is left to decide.
  int64_t GetTotalCommitteeWeight(RoundNum) override { return 12; }
  void InsertIncentiveInfo(RoundNum, RoundNum, RoundNum, RoundNum) override {}
  std::optional<Address> LastLatestConfirmedReceiver() override { return std::nullopt; }
  void RemoveRecvAccount(const Address&) override {}
  void RemoveTxFromRecvInfo(const Address&, const qc::types::TxPtr&, RoundNum) override {}
  std::pair<qc::types::ShardNum, Address> isAccountEvicted(const qc::ledger::account::Account&, RoundNum) override {
    return {0, Address{}};
  }
  std::vector<Address> EvictedNodeAddresses() override { return {}; }
  std::vector<RoundNum> ShardBaseRounds() override { return {}; }
  qc::Result<qc::types::TxPtr> GetTimeoutRefTx(const Address&, qc::types::TxHeight, const Address&, RoundNum) override {
    return qc::Error::Text("not found recv info");
  }
  RoundNum world = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::BytesReader r({data, size});
  std::vector<RoundState> list;
  if (qc::types::BinaryReadSlice(r, list, MinRSSize, qc::types::IReadFn)) return 0;
  qc::types::MerkleProof given;
  // Read returns an error, so success is the false value. A proof that cannot be read does not end
  // the run; it is just not used.
  const bool hasProof = !given.Read(r);
  // Zeroed first, so that rounds missing from a short input are 0 instead of undefined.
  RoundNum rounds[3] = {};
  (void)qc::types::BinaryReads(r, rounds[0], rounds[1], rounds[2]);

  EnableStorage(true);
  // A new memory space for each input keeps one run's records out of the next.
  auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
  LedgerStorage storage;
  storage.roundStateStorage.SetStorage(space->Factory()());
  if (storage.roundStateStorage.Open("rs", 1)) return 0;
  storage.roundStateStorage.SetWritable(true);
  fuzzCore core;
  core.world = rounds[2];
  // Declared after storage and core, whose addresses it is given, so it is destroyed before them.
  LedgerRoundStates rsc;
  rsc.Init(&storage, nullptr, &core);
  (void)rsc.RestoreRoundStateChain(list, [](RoundNum) {});

  // Goes straight to the chain, past the checks of PushRoundState, so gaps, repeats and unordered
  // rounds from the input reach the lookups below.
  for (const RoundState& s : list) rsc.rsChain.pushRoundState(&s);
  // The empty case is split off because front and back of an empty vector are undefined.
  const Digest fromHash = list.empty() ? Digest{} : list.front().CalculateLinkHash();
  // For linked states A, B and C, fromHash is the link hash of A and toHash that of B, which C
  // carries as its previous link.
  const Digest toHash = list.empty() ? Digest{} : list.back().GetPrevLink();
  (void)rsc.GetRoundStateList(rounds[0], &fromHash, rounds[1], &toHash);
  (void)rsc.GetRoundStateList(rounds[0], nullptr, rounds[1], nullptr);
  (void)rsc.GetValidatedRoundState(rounds[1]);
  (void)rsc.GetLatestValidatedRoundState();
  auto proof = rsc.GenerateRoundStateProof(hasProof ? &given : nullptr, rounds[0], &fromHash, rounds[1], &toHash);
  // The results are dropped: a run fails by crashing or by a sanitizer report, not by a wrong
  // value.
  if (proof) (void)proof->ComputeProof(fromHash, false);
  if (hasProof) (void)given.ComputeProof(fromHash, false);
  return 0;
}

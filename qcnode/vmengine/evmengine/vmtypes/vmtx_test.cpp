/*
 * Checks the VM transaction records through their public functions, building inputs with
 * MakeCallTx, MakeOpenTx and D and changing single head or core fields to see which outputs move.
 * Size, round-trip and refusal tests cover the stored form. The hash and proof tests tie the
 * signed hash, the link hash and the merkle steps to each other, comparing independent routes to
 * the same digest instead of fixed values. The last tests cover absent records, type names and the
 * readers of the result state.
 */
#include "vmengine/evmengine/vmtypes/vmtx.h"

#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmtypes/vmtx_test.h"

namespace qc::vmengine::evmengine::vmtypes {
namespace {

using testing::MakeCallTx;
using testing::MakeOpenTx;
using testing::D;

// Measures the core by writing it to a scratch buffer, so the size test follows the core's
// variable parts, such as its token lists.
size_t coreSize(const VmTxData& tx) {
  types::Buffer b;
  EXPECT_FALSE(tx.GetCore().Write(b));
  return b.Len();
}

TEST(VmTx, WrittenSizeFollowsHeadKindAndJump) {
  auto call = MakeCallTx(3, D(1), 7);
  types::Buffer kind;
  ASSERT_FALSE(call->write(kind, true));
  auto bytes = VmTxBytes(*call);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), VmTxBaseSize + coreSize(*call) + kind.Len());

  // The change goes to a clone because the sizes are compared below, and both records must differ
  // in nothing but the jump link.
  auto jumped = std::static_pointer_cast<VmTxData>(call->Clone());
  jumped->GetBaseInfo().JumpDist = 1;
  jumped->GetBaseInfo().JumpLink = D(9);
  auto jb = VmTxBytes(*jumped);
  ASSERT_TRUE(jb.ok());
  // The jump link adds its 32 digest bytes alone: JumpDist is written in either case, so the head
  // grows from 74 to 106.
  EXPECT_EQ(jb->size(), bytes->size() + 32);
  // One more hashing step, with the jump link at its end.
  const Digest s = CalculateSignedVmTxHash(*jumped, false);
  const Digest j = D(9);
  // Height 3 and D(1) repeat what MakeCallTx was given above; change them together.
  EXPECT_EQ(CalculateVmTxLinkHash(jumped.get()), CombineVmTxHashElements(s, 3, D(1), &j));
  EXPECT_NE(CalculateVmTxLinkHash(jumped.get()), CombineVmTxHashElements(s, 3, D(1), nullptr));
}

TEST(VmTx, RoundTripBothKinds) {
  for (const VmTxPtr& tx : {VmTxPtr(MakeOpenTx(0)), VmTxPtr(MakeCallTx(4, D(5), 2))}) {
    auto bytes = VmTxBytes(*tx);
    ASSERT_TRUE(bytes.ok());
    types::BytesReader r(*bytes);
    auto [back, err] = ReadVmTx(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(r.Len(), 0);
    EXPECT_TRUE(IsSameVmTx(tx.get(), back.get()));
    EXPECT_EQ(CalculateVmTxLinkHash(tx), CalculateVmTxLinkHash(back));
    auto again = VmTxBytes(*back);
    ASSERT_TRUE(again.ok());
    // Link hashes leave out ExecIndex, so equal hashes alone would not prove that nothing was lost
    // in reading; equal bytes do.
    EXPECT_EQ(*again, *bytes);
  }
}

TEST(VmTx, ReadRefusesUnknownKindsAndShortInput) {
  auto bytes = *VmTxBytes(*MakeCallTx(1, D(2), 3));
  // Kind 2 has a name in the type table but no record, so it is refused like 3 and 127. The kind
  // is signed: -1 is stored as byte 0xFF.
  for (int8_t kind : {int8_t(2), int8_t(3), int8_t(127), int8_t(-1)}) {
    auto b = bytes;
    b[0] = static_cast<uint8_t>(kind);
    types::BytesReader r(b);
    auto [tx, err] = ReadVmTx(r);
    EXPECT_EQ(tx, nullptr);
    EXPECT_EQ(ErrCode(err), util::cerrors::E_UnknownTxType) << int(kind);
  }
  // Every proper prefix must fail, the empty one included, which also proves that no field at the
  // end of a record is optional.
  for (size_t n = 0; n < bytes.size(); ++n) {
    types::BytesReader r(types::ByteView(bytes.data(), n));
    auto [tx, err] = ReadVmTx(r);
    EXPECT_TRUE(err) << n;
    EXPECT_EQ(tx, nullptr);
  }
}

TEST(VmTx, HashesBindRoundButNotExecIndex) {
  auto a = MakeCallTx(2, D(3), 10);
  auto byRound = std::static_pointer_cast<VmTxData>(a->Clone());
  byRound->GetBaseInfo().Round = 11;
  auto byExec = std::static_pointer_cast<VmTxData>(a->Clone());
  byExec->GetCore().ExecIndex = 9;

  EXPECT_EQ(calculateVmTxHash(*a, false), calculateVmTxHash(*byRound, false));
  EXPECT_NE(CalculateSignedVmTxHash(*a, false), CalculateSignedVmTxHash(*byRound, false));
  EXPECT_NE(CalculateVmTxLinkHash(a.get()), CalculateVmTxLinkHash(byRound.get()));
  // Round is missing from the unsigned hash but still separates two records here.
  EXPECT_FALSE(IsSameVmTx(a.get(), byRound.get()));

  EXPECT_EQ(CalculateSignedVmTxHash(*a, true), CalculateSignedVmTxHash(*byExec, true));
  EXPECT_EQ(CalculateVmTxLinkHash(a.get()), CalculateVmTxLinkHash(byExec.get()));
  auto ba = *VmTxBytes(*a);
  auto be = *VmTxBytes(*byExec);
  ASSERT_EQ(ba.size(), be.size());
  int differing = 0;
  for (size_t i = 0; i < ba.size(); ++i) differing += ba[i] != be[i];
  // ExecIndex is stored but not hashed: the bytes differ in one place while both hashes above stay
  // equal.
  EXPECT_EQ(differing, 1);
  // The signed hash with height differs from the one without.
  EXPECT_NE(CalculateSignedVmTxHash(*a, true), CalculateSignedVmTxHash(*a, false));
}

TEST(VmTx, ProofFoldsCoreHashToLinkHash) {
  for (bool jump : {false, true}) {
    auto tx = MakeCallTx(20, D(4), 30);
    if (jump) {
      tx->GetBaseInfo().JumpDist = 1;
      tx->GetBaseInfo().JumpLink = D(8);
    }
    MerkleProof proof;
    ASSERT_FALSE(GenerateProofFromCoreHash(proof, *tx, true));
    GenerateProofFromVmTxHash(proof, 20, tx->GetBaseInfo().PrevLink, tx->GetBaseInfo().GetJumpLink());
    // One step joins the core hash with the hash form, then come the height digest and PrevLink,
    // which makes three; a jump link adds the fourth.
    EXPECT_EQ(proof.GetCount(), jump ? 4 : 3);
    const Digest core = *tx->GetCore().CalculateHash();
    // The proof has to start from the core hash of the same record, and withSign must be true
    // above, because the link hash is built on the hash that includes Round.
    EXPECT_EQ(proof.ComputeProof(core, false), CalculateVmTxLinkHash(tx.get()));
  }
}

TEST(VmTx, AbsentRecordsAndMismatchedJumpLinks) {
  EXPECT_EQ(CalculateVmTxLinkHash(static_cast<const VmTxData*>(nullptr)), types::BlankDigest);
  EXPECT_TRUE(IsSameVmTx(nullptr, nullptr));
  auto tx = MakeCallTx(1, types::BlankDigest, 1);
  EXPECT_FALSE(IsSameVmTx(tx.get(), nullptr));
  // JumpDist 2 without a link would make a reader expect 32 bytes that are not there, so writing
  // fails and the hash falls back to the blank digest.
  tx->GetBaseInfo().JumpDist = 2;  // no link
  types::Buffer b;
  EXPECT_TRUE(WriteVmTx(*tx, b));
  EXPECT_EQ(calculateVmTxHash(*tx, true), types::BlankDigest);
}

TEST(VmTx, TypeTextsAndJson) {
  EXPECT_EQ(VmTxTypeString(0), "VMTX_ACTIVATE_OPEN_CONTRACT");
  EXPECT_EQ(VmTxTypeString(127), "Unknown TX type");
  EXPECT_EQ(MarshalVmTxTypeJSON(1), "\"VMTX_ACTIVATE_CALL_CONTRACT\"");
  struct Case {
    const char* in;
    int want;  // -1: refused
  } cases[] = {{"\"VMTX_LEGACY_TYPE\"", 2}, {"VMTX_LEGACY_TYPE", 2}, {"\"VMTX_ACTIVATE_OPEN_CONTRACT\"", 0},
               {"Unknown TX type", -1}, {"vmtx_legacy_type", -1}, {"", -1}};
  for (const auto& c : cases) {
    // Starts at 5, which is none of the named kinds, so a refused text that still wrote to t would
    // show.
    VmTxType t = 5;
    Error err = UnmarshalVmTxTypeJSON(c.in, t);
    if (c.want < 0) {
      EXPECT_EQ(ErrCode(err), util::cerrors::E_UnknownTxType) << c.in;
      EXPECT_EQ(t, 5);
    } else {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(t, c.want);
    }
  }
}

TEST(VmTx, ResultStateReaders) {
  auto tx = MakeCallTx(1, types::BlankDigest, 1);
  auto [found, bal] = GetBalanceFromVmTx(tx.get());
  EXPECT_TRUE(found);
  EXPECT_EQ(bal.Cmp(tx->GetCore().Balance), 0);
  EXPECT_EQ(GetContractStateHashFromVmTx(tx.get()), tx->GetCore().VMStateHash);
  EXPECT_FALSE(GetBalanceFromVmTx(nullptr).first);
  EXPECT_FALSE(GetContractStateHashFromVmTx(nullptr));
  int n = 0;
  EnumTokenBalancesFromVmTx(tx.get(), [&](const types::TokenID& id, const Currency&) {
    EXPECT_EQ(id, tx->GetCore().TokenIdTable[0]);
    ++n;
    return false;
  });
  // FillCore gives the record a single token balance, so the callback has to run exactly once.
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmtypes

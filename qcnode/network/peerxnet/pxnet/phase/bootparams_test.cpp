/*
 * The exact bytes are pinned for the small form without a sender, and both contents are then read
 * back with one. Damaged copies of a good encoding check the refusals.
 */
#include "network/peerxnet/pxnet/phase/bootparams.h"

#include <gtest/gtest.h>

#include "network/peerxnet/msgx/msgx.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

types::Bytes bpBytes(const netsub::datatrain::DataSlice& d) { return d.Bytes(); }

TEST(BootParams, WireFormsAndRefusals) {
  ParamConnectBootNode none;
  none.ForwardedPort = 0x01020304;
  // Flag 0, then the port with its high byte first. A round trip alone would miss a byte order
  // changed in Write and Read together.
  EXPECT_EQ(bpBytes(msgx::EncodeContent(none)), (types::Bytes{0, 1, 2, 3, 4}));
  ParamConnectBootNode with;
  Peer s;
  s.Endpoint = {"10.0.0.1", 30803};
  s.SID = 3;
  s.LocalEpStr = "192.168.0.2:30803";
  with.Sender = s;
  with.ForwardedPort = 30803;
  const auto enc = msgx::EncodeContent(with);
  ParamConnectBootNode back;
  ASSERT_FALSE(msgx::DecodeContent(enc, back));
  ASSERT_TRUE(back.Sender);
  EXPECT_EQ(back.Sender->Endpoint.IP, "10.0.0.1");
  EXPECT_EQ(back.Sender->SID, 3);
  EXPECT_EQ(back.ForwardedPort, 30803);

  ParamRegisterBootResponse r;
  r.PublicEP = {"203.0.113.5", 4000};
  r.Sender = s;
  ParamRegisterBootResponse rb;
  ASSERT_FALSE(msgx::DecodeContent(msgx::EncodeContent(r), rb));
  EXPECT_EQ(rb.PublicEP.IP, "203.0.113.5");
  EXPECT_EQ(rb.PublicEP.Port, 4000);
  ASSERT_TRUE(rb.Sender);

  // A flag other than 0 or 1, and cut input.
  types::Bytes bad = bpBytes(enc);
  // Only the flag differs from an encoding that was just read, so the refusal must come from it.
  bad[0] = 2;
  ParamConnectBootNode x;
  EXPECT_TRUE(msgx::DecodeContent(netsub::datatrain::DataSlice::FromBytes(bad), x));
  types::Bytes cut = bpBytes(enc);
  // The sender record comes last, so the flag and port still read and the missing byte is the
  // record's.
  cut.resize(cut.size() - 1);
  EXPECT_TRUE(msgx::DecodeContent(netsub::datatrain::DataSlice::FromBytes(cut), x));
  // A flag of 0 reads no sender.
  ParamConnectBootNode z;
  ASSERT_FALSE(msgx::DecodeContent(msgx::EncodeContent(none), z));
  EXPECT_FALSE(z.Sender);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase

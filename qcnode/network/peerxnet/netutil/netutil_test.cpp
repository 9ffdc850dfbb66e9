/*
 * Checks the address classes, CIDR parsing and the local address filter with fixed addresses, and
 * then runs GetLocalIp on the real interfaces of the machine.
 */
#include "network/peerxnet/netutil/netutil.h"

#include <gtest/gtest.h>

#include "network/netsub/prober/peer/ip.h"
#include "network/peerxnet/pxerrors/pxerrors.h"

namespace qc::network::peerxnet::netutil {
namespace {

namespace peer = qc::network::netsub::prober::peer;

// Dereferences the parse result unchecked, so it may only be given texts that parse.
Bytes ip(const char* t) { return *peer::ParseIP(t); }

TEST(Netutil, IsGoodIpTable) {
  struct Case {
    const char* ip;
    const Error* want;  // null: no error
  } cases[] = {
      {"192.168.1.10", nullptr},          {"10.1.2.3", nullptr},
      {"172.20.0.1", nullptr},            {"fe80::1", nullptr},
      {"fd12::1", nullptr},               {"8.8.8.8", &pxerrors::ErrLAN},
      {"2a00::1", &pxerrors::ErrLAN},     {"0.0.0.0", &pxerrors::ErrUnspecified},
      {"::", &pxerrors::ErrUnspecified},  {"224.0.0.1", &pxerrors::ErrSpecial},
      {"ff02::1", &pxerrors::ErrSpecial}, {"192.0.2.5", &pxerrors::ErrSpecial},
      {"2001:db8::5", &pxerrors::ErrSpecial}, {"127.0.0.1", &pxerrors::ErrLoopback},
      {"::1", &pxerrors::ErrLoopback},    {"not-an-ip", &pxerrors::ErrInvalid},
      {"10.0.0.1:80", &pxerrors::ErrInvalid}, {"::ffff:192.168.0.9", nullptr},
      {"::ffff:8.8.8.8", &pxerrors::ErrLAN},
  };
  // The address is streamed into each expectation, so a failure names its table row.
  for (const auto& c : cases) {
    const Error got = IsGoodIp(c.ip);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.ip;
    } else {
      EXPECT_FALSE(got) << c.ip << ": " << got.text();
    }
  }
}

TEST(Netutil, ClassesAndMappedForms) {
  EXPECT_TRUE(IsLAN(ip("127.0.0.1")));  // while IsGoodIp gives ErrLoopback
  EXPECT_TRUE(IsLAN(ip("0.1.2.3")));
  EXPECT_FALSE(IsLAN(ip("172.32.0.1")));
  EXPECT_TRUE(IsLAN(ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(IsSpecialNetwork(ip("::ffff:198.18.0.1")));
  EXPECT_TRUE(IsSpecialNetwork(ip("255.255.255.255")));
  EXPECT_FALSE(IsSpecialNetwork(ip("198.20.0.1")));
  EXPECT_FALSE(IsLAN(Bytes{1, 2, 3}));
  EXPECT_FALSE(IsSpecialNetwork(Bytes{}));
  Netlist l;
  EXPECT_FALSE(l.Add("10.0.0.0"));
  EXPECT_FALSE(l.Add("10.0.0.0/33"));
  EXPECT_FALSE(l.Add("x/8"));
  EXPECT_TRUE(l.Add("10.0.0.0/31"));
  EXPECT_TRUE(l.Contains(ip("10.0.0.1")));
  EXPECT_FALSE(l.Contains(ip("10.0.0.2")));
}

TEST(Netutil, LocalAddressesKeepOnlyLocalIpv4) {
  EXPECT_TRUE(LocalIpsOf({ip("8.8.8.8"), ip("127.0.0.1"), ip("::1")}).empty());
  // The input order is kept, the mapped address comes out dotted, and fe80::1 is dropped although
  // IsGoodIp accepts it.
  EXPECT_EQ(LocalIpsOf({ip("8.8.8.8"), ip("192.168.1.2"), ip("fe80::1"), ip("::ffff:10.0.0.3"), ip("10.9.9.9")}),
            (std::vector<std::string>{"192.168.1.2", "10.0.0.3", "10.9.9.9"}));
  // The result depends on the machine and may be empty, so only the property of each returned
  // address is checked.
  for (const std::string& a : GetLocalIp()) EXPECT_FALSE(IsGoodIp(a)) << a;
}

}  // namespace
}  // namespace qc::network::peerxnet::netutil

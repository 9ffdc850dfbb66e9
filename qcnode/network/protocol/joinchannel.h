// Channel tickets of a channel owner, and the number of decoys a joining
// member asks for.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "network/channelstate.h"
#include "network/protocol/msg2account.h"
#include "types/core/switches.h"

namespace qc::network::protocol {

using network::ChannelKind;

// 0 with decoys off; else 1 for the test channel and 2 for every other kind.
inline int GetNumDecoy(ChannelKind kind) {
  if (!types::TF_USE_CHANNEL_DECOY_MEMBER) return 0;
  return kind == network::CHKIND_TEST ? 1 : 2;
}

// An owner's channel tickets, sorted by ticket bytes, each at most once.
template <class T>
class TicketList {
 public:
  struct augTicketInfo {
    TicketID Ticket{};
    T OptInfo{};
  };

  void Init() {
    list.clear();
    list.reserve(2);
  }
  void RegisterTicket(const TicketID& ticket, const T& optInfo) {
    auto it = std::lower_bound(list.begin(), list.end(), ticket,
                               [](const augTicketInfo& a, const TicketID& t) { return a.Ticket < t; });
    if (it != list.end() && it->Ticket == ticket) {
      it->OptInfo = optInfo;
      return;
    }
    list.insert(it, augTicketInfo{ticket, optInfo});
  }
  void UnregisterTicket(const TicketID& ticket) {
    auto it = std::lower_bound(list.begin(), list.end(), ticket,
                               [](const augTicketInfo& a, const TicketID& t) { return a.Ticket < t; });
    if (it != list.end() && it->Ticket == ticket) list.erase(it);
  }
  const std::vector<augTicketInfo>& GetTickets() const { return list; }
  // The connected entries, in order.
  std::vector<augTicketInfo> GetValidTickets(NetFacade* net) const {
    std::vector<augTicketInfo> out;
    for (const auto& e : list)
      if (connected(net, e.Ticket)) out.push_back(e);
    return out;
  }
  int EnumValidTickets(NetFacade* net, const std::function<void(const TicketID&, T&)>& cb) {
    int n = 0;
    for (auto& e : list) {
      if (!connected(net, e.Ticket)) continue;
      if (cb) cb(e.Ticket, e.OptInfo);
      ++n;
    }
    return n;
  }

 private:
  static bool connected(NetFacade* net, const TicketID& t) {
    auto st = net ? net->GetChannelState(t) : nullptr;
    return st && st->State == network::CHSTATE_CONNECTED;
  }
  std::vector<augTicketInfo> list;
};

}  // namespace qc::network::protocol

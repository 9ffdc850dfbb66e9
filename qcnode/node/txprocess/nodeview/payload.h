// A record handed to the node's send services as a message payload: the
// facade, the broadcasts and the replies take a network::IMarshal, which this
// forwards to the record's own Marshal. It holds the record by reference, so
// it lives no longer than the call it is passed to.
#pragma once

#include "network/message.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::node::txprocess::nodeview {

// A record as a message payload.
template <class M>
struct PayloadOf final : network::IMarshal {
  const M& m;
  explicit PayloadOf(const M& msg) : m(msg) {}
  Error Marshal(types::Writer& w) const override { return m.Marshal(w); }
};

}  // namespace qc::node::txprocess::nodeview

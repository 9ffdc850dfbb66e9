#include <memory>

#include "network/inetwork.h"

namespace qc::network {

const std::shared_ptr<const ExtChannelState>& BlankExtChannelState() {
  static const std::shared_ptr<const ExtChannelState> blank = std::make_shared<const ExtChannelState>();
  return blank;
}

}  // namespace qc::network

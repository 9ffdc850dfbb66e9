#include "types/core/codec.h"

#include "util/gutil/generic_util.h"

namespace qc::types::inline core {

namespace {
// The utility packages read these switches through references; they are
// handed over when the package starts.
const bool kSwitchesHandedOver = [] {
  util::gutil::P_TF_DETERMINISTIC_RANDOM_FOR_TEST = &TF_DETERMINISTIC_RANDOM_FOR_TEST;
  util::gutil::P_TF_DETAIL_LOG_ON_EXTMPT = &TF_DETAIL_LOG_ON_EXTMPT;
  return true;
}();
}  // namespace

Error MsgTag::Writev(Writer& w) const {
  if (!TF_USE_MSG_TAG) return {};
  return BinaryWrites(w, v);
}

Error MsgTag::Read(ByteReader& r) {
  if (!TF_USE_MSG_TAG) return {};
  return BinaryReads(r, v);
}

}  // namespace qc::types::core

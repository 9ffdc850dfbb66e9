/*
 * Defines two global switch pointers, both null until something sets them.
 */
#include "util/gutil/generic_util.h"

namespace qc::util::gutil {

const bool* P_TF_DETERMINISTIC_RANDOM_FOR_TEST = nullptr;
const bool* P_TF_DETAIL_LOG_ON_EXTMPT = nullptr;

}  // namespace qc::util::gutil

// Test support of the node's tests: the failing tables of
// util/storage/faultstore_test.h under the name the node's tests use.
#pragma once

#include "util/storage/faultstore_test.h"

namespace qc::node {
namespace storetest = util::storage::faulttest;
}  // namespace qc::node

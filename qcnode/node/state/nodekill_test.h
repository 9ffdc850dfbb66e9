// Test support of the kill-and-restart tests of the node's folders: runs
// this test program again as a child process on one test, with extra
// environment variables, and gives its wait status (RunTestChild, -1 when
// the child could not be started or waited for; KilledBySigkill).
#pragma once

#include "util/storage/killchild_test.h"

namespace qc::node::state::killtest {

using util::storage::killtest::KilledBySigkill;
using util::storage::killtest::RunTestChild;

}  // namespace qc::node::state::killtest

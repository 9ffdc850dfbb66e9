// The runner's node-manager link (WebSocket) and media-server launcher, with
// the flags of those two packages (`addrman`, `memo`, `websockreportlevel`,
// `msport`, `msuport`). InstallLinks sets them as the runner's factories;
// the program and the shared library call it before the first start.
#pragma once

#include "run/qcnode_tn/qcnode/flagtable.h"

namespace qc::run::qcnode_tn::qcnode::runner {

struct LinkFlagCells {
  TextFlag addrman;
  TextFlag memo;
  IntFlag websockreportlevel;
  IntFlag msport;
  IntFlag msuport;
};
const LinkFlagCells& LinkFlags();

void InstallLinks();

}  // namespace qc::run::qcnode_tn::qcnode::runner

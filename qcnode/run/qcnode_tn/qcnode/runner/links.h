// The runner's node-manager link (WebSocket) and media-server launcher, with
// the flags of those two packages (`addrman`, `memo`, `websockreportlevel`,
// `msport`, `msuport`). InstallLinks sets them as the runner's factories;
// the program and the shared library call it before the first start.
#pragma once

#include "util/flagtable/flagtable.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace flags = util::flagtable;

struct LinkFlagCells {
  flags::TextFlag addrman;
  flags::TextFlag memo;
  flags::IntFlag websockreportlevel;
  flags::IntFlag msport;
  flags::IntFlag msuport;
};
const LinkFlagCells& LinkFlags();

void InstallLinks();

}  // namespace qc::run::qcnode_tn::qcnode::runner

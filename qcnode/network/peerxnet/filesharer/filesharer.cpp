/*
 * Builds one folder path below the working folder's base and creates it.
 */
#include "network/peerxnet/filesharer/filesharer.h"

#include <filesystem>

#include "network/peerxnet/util/util.h"
#include "util/osfile/osfile.h"

namespace qc::network::peerxnet::filesharer {

Error NewSharer(std::string_view id) {
  (void)qc::util::osfile::FillWd();
  std::filesystem::path p = util::GetWdWithMotherPath();
  // Just the last component of id is used: "a/b" gives "b".
  p = p / "_pxsave" / std::filesystem::path(id).filename() / "sharer";
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return {};
}

}  // namespace qc::network::peerxnet::filesharer

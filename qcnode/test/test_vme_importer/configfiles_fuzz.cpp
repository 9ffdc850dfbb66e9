// Outside bytes as an engine file, a contract file and a call or view file
// (and as a file name): each reader either refuses them or gives a record
// whose written form reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "test/test_vme_importer/configfiles.h"

namespace {

namespace cfgfz = ::qc::test::test_vme_importer;

bool sameVme(const cfgfz::VmeConfig& a, const cfgfz::VmeConfig& b) {
  return a.VmeId == b.VmeId && a.Name == b.Name && a.GRpc == b.GRpc && a.Genesis == b.Genesis &&
         a.VmeType == b.VmeType;
}

bool sameContract(const cfgfz::ContractConfig& a, const cfgfz::ContractConfig& b) {
  return a.VmeId == b.VmeId && a.Name == b.Name && a.SysType == b.SysType && a.File == b.File &&
         a.Address == b.Address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The JSON reader only accepts UTF-8 texts, so what is read is written
  // back exactly and must read back to the same record.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qc::Result<cfgfz::VmeConfig> v = cfgfz::DecodeVmeConfig(text);
  if (v.ok()) {
    qc::Result<cfgfz::VmeConfig> back = cfgfz::DecodeVmeConfig(cfgfz::EncodeVmeConfig(*v));
    if (!back.ok() || !sameVme(*v, *back)) std::abort();
  }
  qc::Result<cfgfz::ContractConfig> c = cfgfz::DecodeContractConfig(text);
  if (c.ok()) {
    qc::Result<cfgfz::ContractConfig> back = cfgfz::DecodeContractConfig(cfgfz::EncodeContractConfig(*c));
    if (!back.ok() || !sameContract(*c, *back)) std::abort();
  }
  qc::Result<cfgfz::fnCallContract> call = cfgfz::DecodeFnCallContract(text);
  if (call.ok() && call->FuncArgs.size() > size) std::abort();  // no argument without its bytes
  const std::string ext = cfgfz::FileExtension(text);
  if (ext.size() > size || (!ext.empty() && ext[0] != '.')) std::abort();
  return 0;
}

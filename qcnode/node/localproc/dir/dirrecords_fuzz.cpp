// Reads peer bytes as the directory query records: a record that reads must
// write, read again to the same fields and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/dir/localprocdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::dir;
  const qc::types::ByteView in(data, size);
  {
    qc::types::BytesReader r(in);
    msgReplyDirectory rep;
    if (!rep.Read(r)) {
      qc::types::Buffer b;
      if (rep.Write(b)) std::abort();
      qc::types::BytesReader r2(b.View());
      msgReplyDirectory again;
      if (again.Read(r2) || r2.Len() != 0) std::abort();
      qc::types::Buffer b2;
      if (again.Write(b2) || b2.Data() != b.Data()) std::abort();
    }
  }
  {
    qc::types::BytesReader r(in);
    msgRequestDirectory req;
    if (!req.Read(r)) {
      qc::types::Buffer b;
      if (req.Write(b) || b.Len() != static_cast<size_t>(MsgRequestDirectorySize)) std::abort();
    }
  }
  {
    qc::types::BytesReader r(in);
    msgReplyAccountExistence ex;
    if (!ex.Read(r)) {
      qc::types::Buffer b;
      if (ex.Write(b) || b.Len() != static_cast<size_t>(MsgReplyAccountExistenceSize)) std::abort();
    }
  }
  return 0;
}

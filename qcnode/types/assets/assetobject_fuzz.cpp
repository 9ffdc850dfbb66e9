// Fuzzes the asset list readers and the token lists.
#include <cstdint>
#include <cstdlib>

#include "types/assets/assetobject.h"
#include "types/assets/tokenlist.h"

using namespace qc::types;

// The first byte picks the reader and the rest is its input; an empty input has no such byte and
// ends at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesReader r(ByteView(data + 1, size - 1));
  switch (data[0] % 6) {
    case 0: {
      AssetAmounts a;
      if (!a.Read(r)) {
        Buffer b;
        // An Error converts to true on failure, so this aborts when amounts that were read cannot
        // be written back.
        if (a.Write(b)) std::abort();
      }
      break;
    }
    case 1: {
      AssetTransferList l;
      if (!l.read(r)) {
        Buffer b;
        (void)l.write(b);
      }
      break;
    }
    case 2: {
      AssetProofObjects p;
      (void)p.Read(r);
      break;
    }
    case 3: {
      TokenValues t;
      if (!t.Read(r)) {
        Buffer b;
        if (t.Write(b)) std::abort();
        BytesReader rb(b.View());
        TokenValues back;
        // What was written must read back as an equal value.
        if (back.Read(rb) || !back.Equal(t)) std::abort();
        (void)AddTokenValues(t, t);
        (void)SubTokenValues(t, t, true);
      }
      break;
    }
    case 4: {
      IndexedTokenValues t;
      std::optional<Digest> h;
      std::unique_ptr<MerkleProofMulti> p;
      (void)ReadTxTokenValues(r, t, h, p);
      break;
    }
    default: {
      AssetObject o;
      if (!o.TxRead(r)) {
        auto j = o.EncodeJSON();
        AssetObject back;
        // JSON text made from an object that was read must itself be readable.
        if (!j.ok() || back.DecodeJSON(*j)) std::abort();
      }
      break;
    }
  }
  return 0;
}

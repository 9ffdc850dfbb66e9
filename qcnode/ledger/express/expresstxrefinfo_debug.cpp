// The text form of the express-transfer reference holder.
#include <string>

#include "ledger/express/expresstxrefinfo.h"
#include "util/assert/assert.h"
#include "util/strfmt/debugtext.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::express {

namespace {

// A digest held by reference: "&" and its first four bytes; a reference that
// is not there prints as four zero digits, without the "&".
std::string xrefDigestRef(const std::optional<Digest>& d) {
  return d ? util::strfmt::RefHexPrefix(*d, 4) : std::string("0000");
}

}  // namespace

void ExpressTxRefInfoHolder::Format(std::string& out, char verb) const {
  using util::strfmt::Sprintf;
  if (verb != 'v') {
    util::assert::Should(false, "not implemented yet");
    return;
  }
  out += "\nExpressTxRefInfoHolder ";
  out.append(58, '>');
  out += "\nhashed >>>>>";
  for (const hashedRefInfo* n = hashed.get(); n; n = n->prev.get()) {
    out += Sprintf("\n[%d, %s, %s]", n->round, xrefDigestRef(n->cachedHash), xrefDigestRef(n->fixedLink));
    for (size_t i = 0; i < n->confirmed.keys.size(); ++i) {
      const hashedInfo& k = n->confirmed.keys[i];
      if (i > 0) out += ", ";
      out += Sprintf("(%.4x, %d, %.4x, %v)", k.key.RefAddr, k.key.RefIndex, k.key.RefLink, k.positive);
    }
  }
  out += "\nindexed >>>>>";
  for (const ExpressTxRefInfoPtr& r : indexed) {
    if (!r) continue;
    out += Sprintf("\n%.4x %d %.4x %d %d", r->Key.RefAddr, r->Key.RefIndex, r->Key.RefLink, r->Confirmed, r->Rejected);
  }
  out += "\nExpressTxRefInfoHolder ";
  out.append(58, '<');
  out += "\n";
}

}  // namespace qc::ledger::express

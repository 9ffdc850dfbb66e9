/*
 * Empties the receive-info and incentive tables key by key, passing each delete's outcome to
 * NoteFailedWrite so that one failure does not stop the rest.
 */
#include "ledger/store/recvstorage.h"

#include "ledger/store/failedwrites.h"

namespace qc::ledger::store {

void TxRecvInfoStorage::Clear() {
  std::vector<TxKey> keys;
  // If the keys cannot be listed, nothing is deleted and no error reaches the caller.
  if (GetKeys(keys)) return;
  for (const TxKey& k : keys) NoteFailedWrite("txr", Del(k.Owner, k.Height));
}

void IncentiveStorage::Clear() {
  std::vector<Address> keys;
  if (GetKeys(keys)) return;
  for (const Address& a : keys) NoteFailedWrite("inc", Del(a));
}

const Error& ErrNotFoundInIncentiveStore() {
  static const Error e = Error::Text("not found in incentiveStore");
  return e;
}

}  // namespace qc::ledger::store

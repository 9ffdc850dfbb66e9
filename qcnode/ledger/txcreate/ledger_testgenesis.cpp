// The genesis account of a new network, made by the node that starts it.
#include <memory>

#include "ledger/txcreate/txcreate.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::txcreate {

TxCreator::CreatedGenesis TxCreator::MakeGenesisAccount(const Address& addr, const types::FlexSecretKey& sk,
                                                  const types::FlexPublicKey& pk, const types::FlexSignature& keySign,
                                                  const types::FlexPublicKey& mpk, const types::VPublicKey& vpk,
                                                  const Currency& balance) {
  CreatedGenesis out;
  // The key binding comes first because the transaction carries its hash. If it fails, err is set
  // and tx stays null.
  Result<types::KeyBindInfo> bind = types::MakeKeyBindInfo(addr, &pk, mpk, keySign);
  if (!bind.ok()) {
    out.err = bind.error();
    return out;
  }
  auto tx = std::make_shared<types::TxGenesisAccount>();
  tx->Type = types::TX_GENESIS_ACCOUNT;
  tx->Height = 0;
  tx->Round = 0;
  tx->Balance = balance;
  tx->Addr = addr;
  tx->Key = pk;
  tx->ValidateKey = vpk;
  tx->KeyBindHash = bind->CalculateHash();
  // The transaction gets its own copy of the binding, and out.keyBind below gets another.
  tx->KeyBind = std::make_shared<types::KeyBindInfo>(*bind);
  // The hash is taken while the signature is still unset, and that hash is what sk signs.
  Result<types::Digest> hash = types::calculateTxHash(*tx, false);
  if (!hash.ok()) {
    out.err = hash.error();
    return out;
  }
  Result<types::FlexSignature> sig = sk.Sign(*hash);
  if (!sig.ok()) {
    out.err = sig.error();
    return out;
  }
  tx->Signature = *sig;
  // The record has changed since it was hashed, so a hash kept from before must not be reused.
  tx->ClearHashCache();
  out.keyBind = *bind;
  // The result is filled only here, so an earlier return hands out an error and no half-made
  // record.
  out.tx = tx;
  return out;
}

TxCreator::CreatedGenesis TxCreator::TestCreateGenesisAccount(const Address& addr, const types::FlexSecretKey& sk,
                                                        const types::FlexPublicKey& pk,
                                                        const types::FlexSignature& keySign,
                                                        const types::FlexPublicKey& mpk, const types::VPublicKey& vpk,
                                                        const Currency& balance) {
  CreatedGenesis out = MakeGenesisAccount(addr, sk, pk, keySign, mpk, vpk, balance);
  // Only a finished transaction is pushed. If the push fails, err is set while tx and keyBind stay
  // filled, so callers must look at err first.
  if (!out.err && out.tx) out.err = PushAccountTx(addr, out.tx).second;
  return out;
}

}  // namespace qc::ledger::txcreate

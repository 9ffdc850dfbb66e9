// The account importer's four debug RPC functions (commands 80 to 83):
// start an import, show its progress, read its log, hand in a signed
// transaction or have a deposited pass key sign the waiting one. They run
// on the parent node's thread and answer through their result callback
// exactly once; the answer of a handed-in transaction comes later, from the
// import's side, or from the importer's Update when the import ends or the
// wait runs out first.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/immigratenode/accountimporter.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::nodeext::immigratenode {

// The pass-key keyword of SetImportAccountTx.
inline constexpr const char* PASS_KEY_KEYWORD = "SelfSig";
// How long SetImportAccountTx waits for the proposal's outcome (parent's
// network time) before it answers with an error.
inline constexpr types::NetworkTime IMPORT_TX_ANSWER_WAIT_NS = 2400000000000LL;

void RpcFuncImportAccount(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult);
void RpcFuncGetImportAccount(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult);
void RpcFuncGetImportAccountLog(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult);
void RpcFuncSetImportAccountTx(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult);
// Enters the four functions under their command numbers.
void SetImporterRpcFuncs(AccountImporter& importer);

// The download address: every "%s" of `storage` replaced by the account
// text; `storage` is never read as a format.
std::string ImportStorageAddress(std::string_view storage, std::string_view account);

// What ImportAccount's `Keystore` yields: a key file opened with the
// password (Found), or a checked key bind (no key). A text that is a key
// file but does not open (wrong password, other version) is an error, not a
// key bind.
struct ImportKeys {
  bool Found = false;
  types::keystore::AccountInfo Account;
};
Result<ImportKeys> openImportKeystore(std::string_view raw, std::string_view password);

}  // namespace qc::nodeext::immigratenode

// Host key files: the password-protected key file of each node's host
// account ("hostAccount.keystore" in the node's folder), the host key list
// of a genesis node (a JSON array of key-file paths relative to the working
// directory), the reading of the sibling node folders' key files, and the
// reliable-node token distribution to the hosts read.
//
// The host key-file password is a setting (default "vimbo-tessarine"),
// shared by every host key file. Key files are written mode 0600 through a
// temporary file and a rename, so a crash leaves the old file or the new one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/assets/tokenlist.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::test::test_vme_importer {

inline constexpr const char* keyStoreFile = "hostAccount.keystore";
inline constexpr const char* defaultKeyStoreListPath = "../nodelist.ini";
inline constexpr const char* DefaultHostKeyFilePassword = "vimbo-tessarine";

// The host key-file password setting (any thread).
void SetHostKeyFilePassword(std::string password);
std::string HostKeyFilePassword();

// One key file: read, decrypted with the password setting, and checked that
// its NKeyAlgorithm names the algorithm of the node secret key ("wrong
// KeyAlgorithm" otherwise).
Result<types::keystore::AccountInfo> loadNormalKeystoreFromFile(const std::string& path);

// The key files named by a host key list file, each behind the working
// directory and "/"; files that fail are left out. Errors: the list's read
// or JSON error.
Result<std::vector<types::keystore::AccountInfo>> ReadNodeHostKeyStore(const std::string& listPath);

// The "hostAccount.keystore" of every folder beside `homeDirectory` (its own
// folder skipped), in directory order; files that fail are left out.
Result<std::vector<types::keystore::AccountInfo>> ReadKeyStoreFilesFromParentDirectory(
    const std::string& homeDirectory);

// Writes the host key file under `homeDirectory` (mode 0600, replaced whole).
Error SaveHostKeystore(const std::string& homeDirectory, const types::Address& addr, const types::FlexSecretKey& nsk,
                       const types::FlexPublicKey& npk, const types::FlexPublicKey* mpk,
                       const types::FlexSignature* keySign);

// Reads the host key file under `homeDirectory`: "keystore version mismatch"
// for a version other than 11, else the decryption's result.
Result<types::keystore::AccountInfo> LoadNormalKeystore(const std::string& homeDirectory);

// Proposes a token transfer of the node (built, signed and proposed by it).
using TokenTransferFn = std::function<Error(const types::Address& sender, const types::FlexSecretKey& sk,
                                            const types::Address& receiver, const types::Currency& coins,
                                            const std::vector<types::TokenValuePair>& tokens, bool feeOption)>;
// Writes one line of the importer's contract log.
using ContractLogFn = std::function<void(const std::string& line)>;

// 1000 smallest units of the sender's own token to every account but the
// sender, in list order; a log line per account. Returns the transfers
// proposed without error. A sender without a token of its own (neither a
// user nor a contract account) proposes nothing.
int distributeReliableNodeToken(const TokenTransferFn& transfer, const types::Address& sender,
                                const types::FlexSecretKey& sk,
                                const std::vector<types::keystore::AccountInfo>& accounts, const ContractLogFn& log);

}  // namespace qc::test::test_vme_importer

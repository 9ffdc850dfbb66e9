// Key files on disk and the keys of a new account.
//
// A key file is the password-protected record of keystore.h, written mode
// 0600 through a temporary file and a rename (a crash leaves the old file or
// the new one). A key-file secret is a password made by the program itself:
// 32 secure random bytes as 64 lower-case hexadecimal digits in a file of its
// own (mode 0600). Never log a secret, a password or an AccountInfo.
// Any thread; the functions keep no state.
#pragma once

#include <string>
#include <string_view>

#include "crypto/rand/rand.h"
#include "types/keystore/keystore.h"
#include "util/cerrors/error.h"

namespace qc::types::keystore {

// Seals the account's node secret key (with its address, node public key and
// key bind) under `password` and writes the record to `path`. With
// `mayReplace` false an existing file is left as it is and refused
// ("<path> exists").
Error WriteKeyFile(const std::string& path, const AccountInfo& account, std::string_view password, bool mayReplace);

// The record of `path` opened with `password` (Addr, Nsk, Npk, KeyBind).
// Errors: the read error, a file larger than 1 MiB, or the decryption's
// error (a wrong password: "cipher: message authentication failed").
Result<AccountInfo> ReadKeyFile(const std::string& path, std::string_view password);

// The secret kept in `path`; when the file is missing or holds no secret, a
// new one is made and written there (`remade` tells which). A readable file
// that others may read is made owner-only.
Result<std::string> ReadOrMakeKeyFileSecret(const std::string& path, bool* remade = nullptr);

// The password in the first line of `path` (without its line end). Errors:
// the read error, a file larger than 1 MiB, "<path> holds no password" for
// an empty first line.
Result<std::string> ReadPasswordFile(const std::string& path);

// The keys of a new user account from `rnd` (null: the secure reader): a
// node key pair, a master key pair, the address of the master public key
// made in hour `hour` (an address is usable from an hour before it to 840
// hours after it), and as key bind the master public key with the master
// key's signature over the node public key's written form (the `KeySign` of
// the account's opening). Msk holds the master secret key.
Result<AccountInfo> NewAccountKeys(crypto::rand::IReader* rnd, AgeTimeUnitNum hour);
inline Result<AccountInfo> NewAccountKeys(crypto::rand::IReader* rnd) { return NewAccountKeys(rnd, GetCurrentATU()); }

}  // namespace qc::types::keystore

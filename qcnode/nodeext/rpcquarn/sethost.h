// The one-time password that guards replacing the node's host over RPC: a
// secret kept in the database folder in a file only its owner may read.
#pragma once

#include <string>
#include <string_view>

#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

inline constexpr const char* kSetHostSecretFile = "rpc_sethost.secret";

// Success when `otp` matches the secret of `folder` (compared in constant
// time); refused when the folder, the file or its owner-only mode is missing.
qc::Error CheckSetHostOtp(const std::string& folder, std::string_view otp);

}  // namespace qc::nodeext::rpcquarn

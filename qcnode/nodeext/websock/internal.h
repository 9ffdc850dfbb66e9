// Helpers shared by the link's source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::nodeext::websock {

std::optional<int64_t> parseNewNetworkId(const std::string& text);
std::optional<bool> parseAllowConnect(const std::string& text);
std::string encodeCheckNetworkId(int networkId, const std::string& buildTime, const std::string& memo,
                                 bool useCheckNid);
std::string encodeGuestAddresses(const std::string& host, const std::vector<std::string>& guests);

}  // namespace qc::nodeext::websock

// The operating system's per-user credential store, reduced to the entries
// the program needs: one secret per (service, user) pair.
//
// SecretServiceStore talks to the desktop's Secret Service (libsecret over
// D-Bus); without a running keyring it fails cleanly with
// "Couldn't access platform secure storage: " and the system's reason.
// MemoryCredentialStore keeps entries in the process (tests, or a machine
// without any store); it can be told to fail like an unavailable store.
// Both are safe to call from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/outcome.h"

namespace velt::platform {

// Error texts used by stores.
inline constexpr const char* kStoreAccessPrefix = "Couldn't access platform secure storage: ";
inline constexpr const char* kStoreFailurePrefix = "Platform secure storage failure: ";
inline constexpr const char* kNoEntry = "No matching entry found in secure storage";
inline constexpr const char* kNotUtf8 = "Data is not UTF-8 encoded";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Sets the secret, creating the entry when missing.
  virtual Status set(const std::string& service, const std::string& user, const std::string& secret) = 0;
  // The secret, or kNoEntry / kNotUtf8 / an access failure.
  virtual Res<std::string> get(const std::string& service, const std::string& user) = 0;
  // Removes the entry; kNoEntry when there is none.
  virtual Status remove(const std::string& service, const std::string& user) = 0;
};

class MemoryCredentialStore : public CredentialStore {
 public:
  Status set(const std::string& service, const std::string& user, const std::string& secret) override;
  Res<std::string> get(const std::string& service, const std::string& user) override;
  Status remove(const std::string& service, const std::string& user) override;

  // When set, every operation fails with kStoreAccessPrefix + reason.
  void set_unavailable(std::optional<std::string> reason);
  // Puts raw secret bytes (for tests of secrets that are not text).
  void put_raw(const std::string& service, const std::string& user, std::string bytes);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> unavailable_;
};

class SecretServiceStore : public CredentialStore {
 public:
  Status set(const std::string& service, const std::string& user, const std::string& secret) override;
  Res<std::string> get(const std::string& service, const std::string& user) override;
  Status remove(const std::string& service, const std::string& user) override;
};

// The store of this machine: the Secret Service.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace velt::platform

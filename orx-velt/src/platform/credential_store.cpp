#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include "platform/fsutil.h"
#include "platform/session_bus.h"

namespace velt::platform {

Status MemoryCredentialStore::set(const std::string& service, const std::string& user, const std::string& secret) {
  std::lock_guard lk(mu_);
  if (unavailable_) return fail(kStoreAccessPrefix + *unavailable_);
  entries_[{service, user}] = secret;
  return Status::Ok();
}

Res<std::string> MemoryCredentialStore::get(const std::string& service, const std::string& user) {
  std::lock_guard lk(mu_);
  if (unavailable_) return fail(kStoreAccessPrefix + *unavailable_);
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return fail(kNoEntry);
  if (!valid_utf8(it->second)) return fail(kNotUtf8);
  return it->second;
}

Status MemoryCredentialStore::remove(const std::string& service, const std::string& user) {
  std::lock_guard lk(mu_);
  if (unavailable_) return fail(kStoreAccessPrefix + *unavailable_);
  if (entries_.erase({service, user}) == 0) return fail(kNoEntry);
  return Status::Ok();
}

void MemoryCredentialStore::set_unavailable(std::optional<std::string> reason) {
  std::lock_guard lk(mu_);
  unavailable_ = std::move(reason);
}

void MemoryCredentialStore::put_raw(const std::string& service, const std::string& user, std::string bytes) {
  std::lock_guard lk(mu_);
  entries_[{service, user}] = std::move(bytes);
}

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.ormix.launcher.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus the library would try to start one; refuse early so
// the call fails at once instead.
bool bus_reachable(std::string& why) {
  if (session_bus_named()) return true;
  why = "no D-Bus session bus is available (no Secret Service)";
  return false;
}

std::string take_error(GError* err) {
  std::string s = err && err->message ? err->message : "unknown failure";
  if (err) g_error_free(err);
  return s;
}

}  // namespace

Status SecretServiceStore::set(const std::string& service, const std::string& user, const std::string& secret) {
  std::string why;
  if (!bus_reachable(why)) return fail(kStoreAccessPrefix + why);
  GError* err = nullptr;
  std::string label = service + " " + user;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           nullptr, &err, "service", service.c_str(), "username", user.c_str(),
                                           nullptr);
  if (!ok) return fail(kStoreAccessPrefix + take_error(err));
  return Status::Ok();
}

Res<std::string> SecretServiceStore::get(const std::string& service, const std::string& user) {
  std::string why;
  if (!bus_reachable(why)) return fail(kStoreAccessPrefix + why);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "username",
                                          user.c_str(), nullptr);
  if (err) return fail(kStoreAccessPrefix + take_error(err));
  if (!pw) return fail(kNoEntry);
  std::string out(pw);
  secret_password_free(pw);
  if (!valid_utf8(out)) return fail(kNotUtf8);
  return out;
}

Status SecretServiceStore::remove(const std::string& service, const std::string& user) {
  std::string why;
  if (!bus_reachable(why)) return fail(kStoreAccessPrefix + why);
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "username",
                                                user.c_str(), nullptr);
  if (err) return fail(kStoreAccessPrefix + take_error(err));
  if (!removed) return fail(kNoEntry);
  return Status::Ok();
}

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace velt::platform

// Saved tunnels in the desktop's secret store, through the freedesktop.org Secret Service API
// (GNOME Keyring, KeePassXC and others serve it). One item per service and account in the default
// collection, found by those two attributes alone, so the standard tools see the same item:
//
//   secret-tool lookup service app.wayloft.desktop.profiles account local-configurations
//   secret-tool clear service app.wayloft.desktop.profiles account local-configurations
//
// (the first prints the saved document, the second removes it; with WAYLOFT_APP_ID or
// WAYLOFT_STORAGE_ACCOUNT set, use their values). `secret-tool search service ... account ...`
// shows the item's label and dates as well.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tunnels/storage.hpp"

namespace wl::tunnels {

// The item's "service" attribute: the application identifier followed by ".profiles".
std::string defaultStorageService();
// The item's "account" attribute: $WAYLOFT_STORAGE_ACCOUNT when set, else "local-configurations".
std::string defaultStorageAccount();

// The calls block until the store answers (and, when the collection is locked, until the desktop's
// unlock prompt is answered): run them off the I/O threads. Failures read
// "Secret Service error <n>", n being the error code that the D-Bus or Secret Service layer gave.
class SecretServiceStorage : public ProfileStorage {
 public:
  SecretServiceStorage(std::string service, std::string account);
  // The default item: defaultStorageService() and defaultStorageAccount().
  SecretServiceStorage();

  Result<std::optional<std::string>> Load() override;
  Status Save(std::string_view bytes) override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::mutex mu_;
  std::string service_;
  std::string account_;
};

}  // namespace wl::tunnels

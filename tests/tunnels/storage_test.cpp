// The saved-tunnel stores: the memory store that other tests stand in with, and the Secret Service
// store against a real gnome-keyring (run the tests under scripts/with-keyring).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "core/random.hpp"
#include "support/sandbox.hpp"
#include "tunnels/storage.hpp"
#include "tunnels/storage_secret.hpp"

namespace wl::tunnels {
namespace {

using namespace std::chrono_literals;

// What a Load gave, as one text for comparisons: the bytes, "(nothing)" or "error: <message>".
std::string loadText(ProfileStorage& store) {
  auto loaded = store.Load();
  if (!loaded.ok()) return "error: " + loaded.error().message;
  return loaded->value_or("(nothing)");
}

// ---- memory store ----

TEST(MemoryStorage, StartsEmptyAndKeepsWhatWasSaved) {
  MemoryProfileStorage store;
  auto first = store.Load();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());

  ASSERT_TRUE(store.Save("one").ok());
  ASSERT_TRUE(store.Save("two").ok());
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->value_or("-"), "two");
  EXPECT_EQ(store.saves(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(store.loadCount(), 2);
}

TEST(MemoryStorage, FailuresCarryTheirNumberAndChangeNothing) {
  MemoryProfileStorage store("before");
  store.failLoad(-25308);
  store.failSave(2);

  auto loaded = store.Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Secret Service error -25308");
  auto saved = store.Save("after");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "Secret Service error 2");
  EXPECT_EQ(store.stored(), "before");
  EXPECT_TRUE(store.saves().empty());
  EXPECT_EQ(store.saveAttempts(), 1);

  store.failLoad(std::nullopt);
  store.failSave(std::nullopt);
  ASSERT_TRUE(store.Save("after").ok());
  EXPECT_EQ(loadText(store), "after");
}

// ---- names of the default item ----

TEST(SecretStorageNames, ServiceAndAccount) {
  EXPECT_EQ(defaultStorageService(), "app.wayloft.desktop.profiles");

  const char* saved = std::getenv("WAYLOFT_STORAGE_ACCOUNT");
  std::string restore = saved != nullptr ? saved : "";
  ::unsetenv("WAYLOFT_STORAGE_ACCOUNT");
  EXPECT_EQ(defaultStorageAccount(), "local-configurations");
  ::setenv("WAYLOFT_STORAGE_ACCOUNT", "second-profile", 1);
  EXPECT_EQ(defaultStorageAccount(), "second-profile");
  EXPECT_EQ(SecretServiceStorage().account(), "second-profile");
  if (saved != nullptr) ::setenv("WAYLOFT_STORAGE_ACCOUNT", restore.c_str(), 1);
  else ::unsetenv("WAYLOFT_STORAGE_ACCOUNT");
}

// ---- the real Secret Service ----

bool haveBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

RunOutput run(const std::vector<std::string>& args) {
  auto out = runCaptured(args, 20s);
  if (!out.ok()) ADD_FAILURE() << out.error().message;
  return out.ok() ? std::move(*out) : RunOutput{};
}

// `secret-tool lookup service S account A`: what a user of the standard tool sees.
RunOutput secretToolLookup(const std::string& service, const std::string& account) {
  return run({"/usr/bin/secret-tool", "lookup", "service", service, "account", account});
}

void secretToolStore(const std::string& service, const std::string& account, const std::string& value) {
  // The value goes in as an argument of the shell, never as part of its script.
  auto out = run({"/bin/sh", "-c", "printf %s \"$1\" | secret-tool store --label=\"$2\" service \"$3\" account \"$4\"",
                  "sh", value, "stored by secret-tool", service, account});
  ASSERT_TRUE(out.status.success()) << out.output;
}

int countItems(const std::string& service, const std::string& account) {
  auto out = run({"/usr/bin/secret-tool", "search", "--all", "service", service, "account", account});
  int n = 0;
  for (std::size_t at = out.output.find("\nlabel = "); at != std::string::npos; at = out.output.find("\nlabel = ", at + 1)) ++n;
  return n;
}

// A GVariant call on the session bus; fails the test on an error.
GVariant* busCall(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
                  const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "no reply");
    if (error != nullptr) g_error_free(error);
  }
  return reply;
}

// Locks the default collection with the Secret Service's own Lock call, and unlocks it again with
// gnome-keyring's private UnlockWithMasterPassword: the standard Unlock needs a prompt, which
// cannot appear without a display.
class DefaultCollectionLock {
 public:
  explicit DefaultCollectionLock(std::string password) : password_(std::move(password)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    if (GVariant* alias = busCall(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                  g_variant_new("(s)", "default"), "(o)")) {
      const char* path = nullptr;
      g_variant_get(alias, "(&o)", &path);
      collection_ = path;
      g_variant_unref(alias);
    }
    const char* paths[] = {collection_.c_str(), nullptr};
    if (GVariant* r = busCall(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new("(^ao)", paths), "(aoo)"))
      g_variant_unref(r);
  }

  ~DefaultCollectionLock() {
    if (bus_ == nullptr) return;
    if (GVariant* s = busCall(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)")) {
      const char* session = nullptr;
      g_variant_get(s, "(v&o)", nullptr, &session);
      GVariant* secret = g_variant_new(
          "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_.data(), password_.size(), 1), "text/plain");
      if (GVariant* r = busCall(bus_, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_.c_str(), secret), "()"))
        g_variant_unref(r);
      g_variant_unref(s);
    }
    g_object_unref(bus_);
  }

  bool locked() {
    GVariant* r = busCall(bus_, collection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (r == nullptr) return false;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    bool locked = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return locked;
  }

 private:
  std::string password_;
  GDBusConnection* bus_ = nullptr;
  std::string collection_;
};

// Every test works on an item of its own account and removes it at the end, so a run on a
// desktop session leaves the user's keyring as it was.
class SecretStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveBus()) GTEST_SKIP() << "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset): run under scripts/with-keyring";
    account_ = "wayloft-test-" + randomID(6).value();
  }
  void TearDown() override {
    if (!account_.empty()) run({"/usr/bin/secret-tool", "clear", "service", service_, "account", account_});
  }

  std::string service_ = defaultStorageService();
  std::string account_;
};

TEST_F(SecretStorageTest, NothingStoredIsNotAFailure) {
  SecretServiceStorage store(service_, account_);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SecretStorageTest, SavedBytesComeBackUnchangedAndSecretToolSeesThem) {
  // Non-ASCII text, escapes, a line feed and a size well past one D-Bus page.
  std::string doc = R"({"version":4,"tunnels":[{"id":"0123456789abcdef","name":"Grüße \"home\" 🚀\n","target":"http://127.0.0.1:3000"}],"pad":")";
  doc += std::string(200000, 'x') + "\"}";
  SecretServiceStorage store(service_, account_);
  ASSERT_TRUE(store.Save(doc).ok());

  auto loaded = SecretServiceStorage(service_, account_).Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_TRUE(**loaded == doc) << "loaded " << (*loaded)->size() << " bytes, saved " << doc.size();

  auto seen = secretToolLookup(service_, account_);
  EXPECT_TRUE(seen.status.success());
  EXPECT_TRUE(seen.output == doc) << seen.output.substr(0, 200);
  auto listed = run({"/usr/bin/secret-tool", "search", "service", service_, "account", account_});
  EXPECT_NE(listed.output.find("label = Wayloft saved tunnels\n"), std::string::npos) << listed.output.substr(0, 300);
}

TEST_F(SecretStorageTest, SavingAgainReplacesTheOneItem) {
  SecretServiceStorage store(service_, account_);
  ASSERT_TRUE(store.Save(R"({"version":4,"tunnels":[]})").ok());
  ASSERT_TRUE(store.Save(R"({"version":4,"tunnels":[{"id":"a"}]})").ok());
  EXPECT_EQ(loadText(store), R"({"version":4,"tunnels":[{"id":"a"}]})");
  EXPECT_EQ(countItems(service_, account_), 1);
}

TEST_F(SecretStorageTest, AnItemStoredBySecretToolIsTheSameItem) {
  // Matching by service and account alone: an item made by the standard tool (with its own
  // schema name) is read and then replaced, not shadowed by a second item.
  secretToolStore(service_, account_, R"({"version":3,"tunnels":[]})");
  SecretServiceStorage store(service_, account_);
  EXPECT_EQ(loadText(store), R"({"version":3,"tunnels":[]})");
  ASSERT_TRUE(store.Save(R"({"version":4,"tunnels":[]})").ok());
  EXPECT_EQ(secretToolLookup(service_, account_).output, R"({"version":4,"tunnels":[]})");
  EXPECT_EQ(countItems(service_, account_), 1);
}

TEST_F(SecretStorageTest, AccountsAreSeparateItems) {
  std::string other = account_ + "-other";
  SecretServiceStorage first(service_, account_);
  SecretServiceStorage second(service_, other);
  ASSERT_TRUE(first.Save("first").ok());
  EXPECT_EQ(loadText(second), "(nothing)");
  ASSERT_TRUE(second.Save("second").ok());
  EXPECT_EQ(loadText(first), "first");
  EXPECT_EQ(loadText(second), "second");
  run({"/usr/bin/secret-tool", "clear", "service", service_, "account", other});
}

// Locking the collection would disturb every other test using the same keyring at the same time
// (ctest -j), so this test runs its second half in a keyring of its own: scripts/with-keyring
// around this same test binary.
TEST(SecretStorageLocked, LockedCollectionIsAnErrorAndNothingChanges) {
  std::vector<std::string> env;
  for (auto& entry : currentEnvironment()) {
    if (!entry.starts_with("GTEST_")) env.push_back(entry);  // e.g. no second XML report over ours
  }
  env.push_back("WAYLOFT_LOCKED_STORE_TEST=1");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto out = runCaptured({test::sourceDir() + "/scripts/with-keyring", self, "--gtest_filter=SecretStorageLockedInside.*"},
                         60s, 1 << 20, env);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->status.success()) << out->output;
  EXPECT_NE(out->output.find("[  PASSED  ] 1 test."), std::string::npos) << out->output;
}

TEST(SecretStorageLockedInside, LockedCollectionIsAnErrorAndNothingChanges) {
  const char* password = std::getenv("WAYLOFT_KEYRING_PASSWORD");
  if (std::getenv("WAYLOFT_LOCKED_STORE_TEST") == nullptr || password == nullptr)
    GTEST_SKIP() << "Runs only in the throw-away keyring that SecretStorageLocked starts for it";
  std::string service = defaultStorageService();
  SecretServiceStorage store(service, "locked");
  ASSERT_TRUE(store.Save("before").ok());
  {
    DefaultCollectionLock lock(password);
    ASSERT_TRUE(lock.locked());
    // The unlock prompt cannot be shown here (no display), which libsecret takes as "dismissed".
    // A locked store must not read as empty: the next save would overwrite the user's tunnels.
    EXPECT_EQ(loadText(store), "error: Secret Service error 2");
    auto saved = store.Save("after");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, "Secret Service error 2");
    // Nor may a save create a fresh item for an account that has none yet.
    auto created = SecretServiceStorage(service, "locked-new").Save("after");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message, "Secret Service error 2");
    EXPECT_EQ(countItems(service, "locked"), 1);
    EXPECT_EQ(countItems(service, "locked-new"), 0);
  }
  EXPECT_EQ(loadText(store), "before");
}

// The store must be reached afresh, so this runs in a new process (the death-test machinery
// re-executes the test binary); libsecret would otherwise keep this process's connection.
TEST(SecretStorageUnreachable, EveryOperationFailsWithANumberAndNothingChanges) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::Sandbox sandbox;
  std::string account = "wayloft-test-unreachable";
  if (haveBus()) secretToolStore(defaultStorageService(), account, "before");

  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sandbox.file("no-bus")).c_str(), 1);
        SecretServiceStorage store(defaultStorageService(), account);
        auto loaded = store.Load();
        auto saved = store.Save("after");
        std::fprintf(stderr, "load: %s\nsave: %s\n", loaded.ok() ? "ok" : loaded.error().message.c_str(),
                     saved.ok() ? "ok" : saved.error().message.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "load: Secret Service error 1\nsave: Secret Service error 1\n");

  if (haveBus()) {
    SecretServiceStorage store(defaultStorageService(), account);
    EXPECT_EQ(loadText(store), "before");
    run({"/usr/bin/secret-tool", "clear", "service", defaultStorageService(), "account", account});
  }
}

}  // namespace
}  // namespace wl::tunnels

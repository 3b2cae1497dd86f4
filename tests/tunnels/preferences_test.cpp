/*
 * Checks how the appearance theme and the keep-awake setting are read from and saved to
 * preferences.json, working in sandbox folders. Reading reports no errors: a missing, damaged or
 * mistyped file yields the default. Saving is strict: it accepts three themes, goes through a
 * temporary file that is renamed into place, and names the step that failed. Both settings share
 * the one file, so saving either must keep the other.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "support/sandbox.hpp"
#include "tunnels/preferences.hpp"

namespace wl::tunnels {
namespace {

namespace fs = std::filesystem;

// The contents are a std::string with its own length because the BinaryNoise row has a zero byte
// among its four, where a C string would end.
struct ReadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  const char* theme;
};

// GoogleTest finds this through the namespace of ReadCase and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PreferencesRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PreferencesRead, Theme) {
  test::Sandbox sandbox;
  // The NoFile row leaves the folder empty, which is a different case from EmptyFile, where a file
  // of zero bytes exists.
  if (GetParam().file) sandbox.write("preferences.json", *GetParam().file);
  EXPECT_EQ(readPreferences(sandbox.path()), GetParam().theme);
}

// Keys match in any letter case, so in LastKeyWins both "theme" and "Theme" count and the later
// one gives "light". The function at the end turns the row names into test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesRead,
    ::testing::Values(
        ReadCase{"NoFile", std::nullopt, "system"},
        ReadCase{"Dark", "{\"theme\":\"dark\"}\n", "dark"},
        ReadCase{"Light", "{\"theme\":\"light\"}", "light"},
        // What the file holds is returned as it is, even a value that could not be saved.
        ReadCase{"UnknownValueAsItIs", "{\"theme\":\"solarized\"}\n", "solarized"},
        ReadCase{"LetterCaseOfValueKept", "{\"theme\":\"Dark\"}\n", "Dark"},
        ReadCase{"EmptyValue", "{\"theme\":\"\"}\n", ""},
        ReadCase{"KeyInAnotherCase", "{\"THEME\":\"light\"}\n", "light"},
        ReadCase{"LastKeyWins", "{\"theme\":\"dark\",\"Theme\":\"light\"}\n", "light"},
        ReadCase{"OtherKeysIgnored", "{\"font\":12,\"theme\":\"dark\"}\n", "dark"},
        ReadCase{"WrongTypeKeepsDefault", "{\"theme\":1}\n", "system"},
        ReadCase{"NullKeepsDefault", "{\"theme\":null}\n", "system"},
        ReadCase{"NotAnObject", "[\"dark\"]\n", "system"},
        ReadCase{"Truncated", "{\"theme\":\"da", "system"},
        ReadCase{"TrailingGarbage", "{\"theme\":\"dark\"} x", "system"},
        ReadCase{"EmptyFile", "", "system"},
        ReadCase{"BinaryNoise", std::string("\xff\xfe\x00\x01", 4), "system"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Preferences, SaveWritesTheObjectAndALineFeedWithPrivateModes) {
  test::Sandbox sandbox;
  std::string folder = sandbox.file("config/Wayloft");  // neither folder exists yet
  ::umask(022);
  ASSERT_TRUE(savePreferences(folder, "dark").ok());
  EXPECT_EQ(test::readFile(folder + "/preferences.json"), "{\"theme\":\"dark\"}\n");
  // With the umask 022 set above, default modes would come out as 0755 for the folder and 0644 for
  // the file, so 0700 and 0600 show that the save asks for private ones.
  EXPECT_EQ(test::fileMode(folder), 0700u);
  EXPECT_EQ(test::fileMode(folder + "/preferences.json"), 0600u);
  EXPECT_EQ(readPreferences(folder), "dark");

  ASSERT_TRUE(savePreferences(folder, "light").ok());
  ASSERT_TRUE(savePreferences(folder, "system").ok());
  EXPECT_EQ(readPreferences(folder), "system");
  // After three saves only the real file is left, with no temporary one beside it.
  EXPECT_EQ(test::folderNames(folder), std::vector<std::string>{"preferences.json"});
}

TEST(Preferences, OnlyTheThreeThemesAreSaved) {
  test::Sandbox sandbox;
  sandbox.write("preferences.json", "{\"theme\":\"light\"}\n");
  // The match is exact: neither letter case nor surrounding white space is forgiven, though
  // reading would return such values as they are.
  for (const char* theme : {"Dark", "LIGHT", "", " dark", "dark ", "auto", "system\n"}) {
    auto saved = savePreferences(sandbox.path(), theme);
    ASSERT_FALSE(saved.ok()) << '"' << theme << '"';
    EXPECT_EQ(saved.error().message, "Choose light, dark, or system appearance");
  }
  // The theme is checked before anything is written, so the earlier choice survives each refusal.
  EXPECT_EQ(test::readFile(sandbox.file("preferences.json")), "{\"theme\":\"light\"}\n");
  EXPECT_EQ(test::folderNames(sandbox.path()), std::vector<std::string>{"preferences.json"});
}

TEST(Preferences, FolderThatCannotBeCreatedIsReported) {
  // A regular file where a folder should be stops the save even for root.
  test::Sandbox sandbox;
  std::string blocker = sandbox.write("config", "not a folder");
  auto saved = savePreferences(blocker + "/Wayloft", "dark");
  ASSERT_FALSE(saved.ok());
  // The message names the folder that was asked for, not the file that stands in its way.
  EXPECT_EQ(saved.error().message, "Cannot create folder " + blocker + "/Wayloft: Not a directory");
  EXPECT_EQ(test::readFile(blocker), "not a folder");
}

// A file-size limit of one byte makes the write fail part-way, as a full disk would; root is
// bound by it too. The old file must survive whole and no temporary file may remain.
TEST(Preferences, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  test::Sandbox sandbox;
  sandbox.write("preferences.json", "{\"theme\":\"light\"}\n", 0600);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // EFBIG instead, the "File too large" expected below.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Only the soft limit is lowered: a process without privileges could not raise the hard limit
  // again. The document for "dark" is 17 bytes long, so it cannot fit.
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto saved = savePreferences(sandbox.path(), "dark");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the checks, as a failed check may have to write its
  // report to a file.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(saved.ok());
  // The rest of the temporary name is not fixed, so only the start and the end of the message are
  // compared.
  EXPECT_TRUE(saved.error().message.starts_with("Cannot write " + sandbox.path() + "/.preferences-")) << saved.error().message;
  EXPECT_TRUE(saved.error().message.ends_with(": File too large")) << saved.error().message;
  EXPECT_EQ(test::readFile(sandbox.file("preferences.json")), "{\"theme\":\"light\"}\n");
  EXPECT_EQ(readPreferences(sandbox.path()), "light");
  EXPECT_EQ(test::folderNames(sandbox.path()), std::vector<std::string>{"preferences.json"});
}

TEST(Preferences, FailedRenameLeavesNoTemporaryFile) {
  // "preferences.json" as a non-empty folder: the temporary file is written, the rename fails.
  test::Sandbox sandbox;
  sandbox.write("preferences.json/keep", "x");
  auto saved = savePreferences(sandbox.path(), "dark");
  ASSERT_FALSE(saved.ok());
  // "Cannot replace" tells a failed rename from the "Cannot write" of the test above.
  EXPECT_EQ(saved.error().message, "Cannot replace " + sandbox.file("preferences.json") + ": Is a directory");
  EXPECT_EQ(test::folderNames(sandbox.path()), std::vector<std::string>{"preferences.json"});
}

TEST(Preferences, DefaultFileIsInTheDataFolder) {
  test::Sandbox sandbox;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv; later the pointer
  // is only compared with null.
  std::string restore = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_HOME", sandbox.path().c_str(), 1);
  EXPECT_EQ(readPreferences(), "system");
  // The result is kept and checked at the end, so that a failed save cannot leave the test before
  // the variable is restored.
  auto status = savePreferences("light");
  EXPECT_EQ(test::readFile(sandbox.file("Wayloft/preferences.json")), "{\"theme\":\"light\"}\n");
  EXPECT_EQ(readPreferences(), "light");
  // A variable that was unset is removed again, since setting it to an empty text would not be the
  // same.
  if (saved != nullptr) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(status.ok());
}

// Each save has to read the file first and carry over the setting it does not change.
TEST(Preferences, KeepAwakeAndThemeSurviveEachOthersSaves) {
  test::Sandbox sandbox;
  EXPECT_TRUE(readKeepAwake(sandbox.path())) << "on unless turned off";
  ASSERT_TRUE(savePreferences(sandbox.path(), "dark").ok());
  ASSERT_TRUE(saveKeepAwake(sandbox.path(), false).ok());
  EXPECT_EQ(test::readFile(sandbox.file("preferences.json")), "{\"keepAwake\":false,\"theme\":\"dark\"}\n");
  ASSERT_TRUE(savePreferences(sandbox.path(), "light").ok());
  EXPECT_FALSE(readKeepAwake(sandbox.path()));
  EXPECT_EQ(readPreferences(sandbox.path()), "light");
  ASSERT_TRUE(saveKeepAwake(sandbox.path(), true).ok());
  // On is the default, so turning keep-awake back on drops its key instead of writing true.
  EXPECT_EQ(test::readFile(sandbox.file("preferences.json")), "{\"theme\":\"light\"}\n");
  sandbox.write("preferences.json", "{\"keepAwake\":\"no\"}\n");
  EXPECT_TRUE(readKeepAwake(sandbox.path())) << "a value of another type is skipped";
}

}  // namespace
}  // namespace wl::tunnels

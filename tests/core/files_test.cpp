/*
 * Exercises atomic file writing and folder creation on the real file system, with a sandbox for
 * each test. The write tests look at the mode and content left on disk, at what a reader of the
 * old file still sees, and at the message of a failure. The folder test repeats its call to show
 * that existing folders are no error.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/sandbox.hpp"

namespace wl {
namespace {

TEST(WriteFileAtomic, ExactModeWhateverTheUmask) {
  test::Sandbox sandbox;
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test. Under 077 a plain create with 0755 would end up as 0700.
  mode_t oldMask = ::umask(077);
  auto written = writeFileAtomic(sandbox.file("tool"), "#!/bin/sh\n", 0755);
  ::umask(oldMask);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(test::fileMode(sandbox.file("tool")), 0755u);
  EXPECT_EQ(test::readFile(sandbox.file("tool")), "#!/bin/sh\n");
}

TEST(WriteFileAtomic, ReplacesAFileThatOthersHoldOpen) {
  // A reader that opened the old file keeps reading the old content: the new one is a new file.
  test::Sandbox sandbox;
  std::string path = sandbox.write("state.json", "old", 0600);
  std::ifstream reader(path);
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600).ok());
  std::string seen;
  reader >> seen;
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(test::readFile(path), "new");
}

TEST(WriteFileAtomic, MissingFolderIsReported) {
  test::Sandbox sandbox;
  auto written = writeFileAtomic(sandbox.file("absent/file.json"), "x", 0600);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message,
            "Cannot create a temporary file in " + sandbox.file("absent") + ": No such file or directory");
}

TEST(MakeFolders, CreatesMissingParentsAndLeavesExistingOnes) {
  test::Sandbox sandbox;
  ::chmod(sandbox.path().c_str(), 0755);
  ASSERT_TRUE(makeFolders(sandbox.file("a/b/c"), 0700).ok());
  EXPECT_EQ(test::fileMode(sandbox.file("a")), 0700u);
  EXPECT_EQ(test::fileMode(sandbox.file("a/b/c")), 0700u);
  // The sandbox folder already existed, so asking for 0700 below it must leave its 0755 alone.
  EXPECT_EQ(test::fileMode(sandbox.path()), 0755u);
  EXPECT_TRUE(makeFolders(sandbox.file("a/b/c"), 0700).ok());
  EXPECT_TRUE(makeFolders(sandbox.file("a/b/c/"), 0700).ok());
}

}  // namespace
}  // namespace wl

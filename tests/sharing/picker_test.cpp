// The desktop's file chooser through the portal: a private session bus with the fake portal on
// it, and the chooser's answers (files, cancel, other locations) as the program reads them.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "sharing/picker.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox.hpp"

namespace wl::sharing {
namespace {

// Runs pickSharedFiles against a session bus of the test's own, which it finds through
// DBUS_SESSION_BUS_ADDRESS. Each test starts a bus, points the variable at it and only then calls
// the picker. Test and fake portal meet in two sandbox files: the reply is written to "answer"
// before a call, and what was asked is read from "calls" afterwards. The fixture saves the
// variable first and restores it at the end, so no bus address reaches the next test.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable gives null, which leaves previous_ empty and makes TearDown unset it
    // again.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
  }
  void TearDown() override {
    if (previous_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The stream is a temporary, so the text is flushed and closed before the next picker call.
  void answer(const std::string& text) { std::ofstream(box_.file("answer")) << text; }
  std::string calls() { return test::readFile(box_.file("calls")); }

  test::Sandbox box_;
  std::optional<std::string> previous_;
};

TEST_F(PickerTest, ChosenFilesCancelAndOtherLocations) {
  test::PrivateBus bus(box_.path());
  ASSERT_TRUE(bus.ok()) << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  // Three URIs give two paths: %20 becomes a space, and the sftp one is dropped without failing
  // the rest.
  answer("ok\nfile:///home/ann/My%20Notes.txt\nsftp://elsewhere/x.txt\nfile:///tmp/b.png\n");
  auto picked = pickSharedFiles(false);
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_EQ(*picked, (std::vector<std::string>{"/home/ann/My Notes.txt", "/tmp/b.png"}));
  std::string call = calls();
  EXPECT_NE(call.find("Choose files to share\t"), std::string::npos) << call;
  EXPECT_NE(call.find("accept_label='Select files'"), std::string::npos) << call;
  EXPECT_NE(call.find("multiple=true"), std::string::npos) << call;
  EXPECT_NE(call.find("directory=false"), std::string::npos) << call;

  // Cancelling counts as success with an empty list, not as an error.
  answer("cancel\n");
  auto cancelled = pickSharedFiles(true);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_TRUE(cancelled->empty());
  EXPECT_NE(calls().find("Choose videos to stream\t"), std::string::npos);
  EXPECT_NE(calls().find("accept_label='Select videos'"), std::string::npos);
}

TEST_F(PickerTest, NoPortalMeansNoPicker) {
  test::PrivateBus bus;  // a bus, but nothing answers for the portal
  ASSERT_TRUE(bus.ok()) << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto picked = pickSharedFiles(false);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message, kNoPicker);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  picked = pickSharedFiles(false);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message, kNoPicker);
}

}  // namespace
}  // namespace wl::sharing

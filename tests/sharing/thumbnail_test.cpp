// Thumbnails: the size rule, the header read before any decoding, the pixel cap, and the three
// formats decoded and scaled.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sharing/fixtures.hpp"
#include "sharing/thumbnail.hpp"
#include "support/sandbox.hpp"

namespace wl::sharing {
namespace {

struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
  ~Fd() { ::close(fd); }
};

TEST(Thumbnail, TargetSize) {
  const struct {
    int w, h, tw, th;
  } cases[] = {
      {1000, 100, 480, 48}, {100, 1000, 32, 320}, {1000, 1, 480, 1}, {480, 320, 480, 320},
      {4000, 3000, 426, 320}, {1, 1, 1, 1},     {10000, 10, 480, 1}, {10, 10000, 1, 320},
      {200, 100, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(thumbnailSize(c.w, c.h), std::make_pair(c.tw, c.th));
  }
}

// A JPEG that is only its markers: a large Exif segment, then a frame header of the given size.
std::string jpegHeaderOnly(int w, int h) {
  std::string s = "\xFF\xD8";
  std::string exif(60000, 'x');
  s += "\xFF\xE1";
  s += static_cast<char>((exif.size() + 2) >> 8);
  s += static_cast<char>((exif.size() + 2) & 0xFF);
  s += exif;
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
  s += std::string(12, '\x01');
  return s;
}

TEST(Thumbnail, HeadersAndPixelCap) {
  test::Sandbox box;
  struct Case {
    const char* name;
    std::string bytes;
    bool header;
    int w, h;
  } cases[] = {
      {"big.jpg", jpegHeaderOnly(6000, 4000), true, 6000, 4000},
      {"small.jpg", test::jpegImage(30, 20), true, 30, 20},
      {"small.png", test::pngImage(31, 21), true, 31, 21},
      {"small.gif", test::gifImage(32, 22), true, 32, 22},
      {"text.jpg", "hello there, not an image", false, 0, 0},
      {"short.png", "\x89PNG\r\n\x1A\n", false, 0, 0},
      {"empty.gif", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd f(box.write(c.name, c.bytes));
    auto h = readImageHeader(f.fd);
    ASSERT_EQ(h.has_value(), c.header);
    if (h) {
      EXPECT_EQ(h->width, c.w);
      EXPECT_EQ(h->height, c.h);
    }
  }
  // 24 million pixels: refused from the header alone (the rest is not even an image).
  Fd big(box.file("big.jpg"));
  EXPECT_FALSE(makeThumbnail(big.fd));
  Fd text(box.file("text.jpg"));
  EXPECT_FALSE(makeThumbnail(text.fd));
  // A PNG whose data is cut short decodes to nothing.
  std::string png = test::pngImage(300, 300);
  Fd cut(box.write("cut.png", png.substr(0, png.size() / 2)));
  EXPECT_FALSE(makeThumbnail(cut.fd));
}

TEST(Thumbnail, EachFormatScaledWithItsColours) {
  test::Sandbox box;
  const struct {
    const char* name;
    std::string bytes;
    int tw, th;
  } cases[] = {
      {"wide.jpg", test::jpegImage(1000, 100), 480, 48},
      {"tall.png", test::pngImage(100, 1000), 32, 320},
      {"line.gif", test::gifImage(1000, 1), 480, 1},
      {"small.png", test::pngImage(64, 40), 64, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd f(box.write(c.name, c.bytes));
    auto thumb = makeThumbnail(f.fd);
    ASSERT_TRUE(thumb);
    ASSERT_EQ(test::jpegSize(*thumb), std::make_pair(c.tw, c.th));
    auto left = test::jpegPixel(*thumb, 0, 0), right = test::jpegPixel(*thumb, c.tw - 1, c.th - 1);
    EXPECT_GT(left[0], 150);
    EXPECT_LT(left[2], 100);
    EXPECT_LT(right[0], 100);
    EXPECT_GT(right[2], 150);
  }
}

}  // namespace
}  // namespace wl::sharing

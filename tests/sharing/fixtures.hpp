// Small images made in memory for the thumbnail and file-server tests: left half red, right half
// blue, so that a scaled result can be checked by its colours as well as its size.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

namespace wl::test {

// Pixels are three bytes each, rows run from the top without padding, and the encoders below
// depend on that layout.
inline std::vector<std::uint8_t> halves(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The cast comes first so that the product is not computed in int. For w = 4, the pixel x =
      // 2, y = 1 starts at (1 * 4 + 2) * 3 = 18.
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      // Integer division gives an odd column to the blue side: a width of 5 has 2 red columns and
      // 3 blue.
      bool left = x < w / 2;
      p[0] = left ? 230 : 20;
      p[1] = 20;
      p[2] = left ? 20 : 230;
    }
  return rgb;
}

inline std::string jpegImage(int w, int h) {
  auto rgb = halves(w, h);
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null output pointer the library allocates the buffer, so it must go back through tjFree
  // once copied. 4:4:4 sampling and quality 95 keep the colours from bleeding across the middle.
  tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return bytes;
}

inline std::string pngImage(int w, int h) {
  auto rgb = halves(w, h);
  png_image image;
  // libpng's simplified API requires a zeroed structure with the version set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A null buffer makes this call only report the size needed; the second call writes the bytes.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::string bytes(size, '\0');
  png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr);
  bytes.resize(size);
  return bytes;
}

// giflib's output callback: UserData is the string handed to EGifOpen, and returning fewer than n
// would count as a write error.
inline int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

// Two colours in a two-entry palette.
inline std::string gifImage(int w, int h) {
  std::string bytes;
  int err = 0;
  GifFileType* gif = EGifOpen(&bytes, gifWrite, &err);
  GifColorType colours[2] = {{230, 20, 20}, {20, 20, 230}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  // No local palette, so the screen's palette applies to the indexes 0 and 1.
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) line[static_cast<std::size_t>(x)] = x < w / 2 ? 0 : 1;
  for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  // Closing writes the GIF trailer, so bytes is complete only after this call, which also frees
  // gif. The map is still the caller's to free.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return bytes;
}

// Width and height of a JPEG, or (0, 0).
inline std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle t = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs) != 0) w = h = 0;
  tjDestroy(t);
  return {w, h};
}

// The colour of one pixel of a JPEG.
inline std::vector<int> jpegPixel(const std::string& jpeg, int x, int y) {
  // Decodes the whole image to read one pixel, so x and y must lie inside the size found here.
  // JPEG is lossy: compare the result with some tolerance, not for equality.
  auto [w, h] = jpegSize(jpeg);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  tjhandle t = tjInitDecompress();
  tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(t);
  const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
  return {p[0], p[1], p[2]};
}

}  // namespace wl::test

/*
 * Makes a small JPEG preview from an open JPEG, PNG or GIF file. makeThumbnail reads the
 * dimensions from the header first and checks them against the pixel limit, then loads the file
 * and hands it to the decoder for its format. The decoders all give tightly packed 8-bit RGB, so
 * one scaling loop and one encoder serve the three formats. Failures come back as an empty
 * optional without a reason. Reads use pread, so the descriptor's file position neither matters
 * nor changes.
 */
#include "sharing/thumbnail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

namespace wl::sharing {

namespace {

// The box a thumbnail must fit into, in pixels; smaller images keep their size.
constexpr int kMaxWidth = 480;
constexpr int kMaxHeight = 320;
// JPEG quality on libjpeg-turbo's scale of 1 to 100.
constexpr int kQuality = 80;

// Fills the whole buffer or fails: pread may return fewer bytes than asked for, so the loop
// continues, and the end of the file counts as failure.
bool readAt(int fd, std::uint8_t* out, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// Bytes 0x01 0xE0 give 480, the byte order of JPEG lengths and dimensions.
int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// Walks the JPEG's marker segments up to its frame header (SOFn), skipping each segment by its
// length, so that a large Exif block is never read.
std::optional<ImageHeader> jpegHeader(int fd) {
  // Starts behind the two-byte FF D8 that readImageHeader has already matched.
  off_t pos = 2;
  // The bound stops a file made of endless tiny segments or fill bytes from keeping the loop busy;
  // fill bytes count toward it too.
  for (int segments = 0; segments < 1000; ++segments) {
    std::uint8_t m[4];
    if (!readAt(fd, m, 2, pos)) return std::nullopt;
    if (m[0] != 0xFF) return std::nullopt;
    if (m[1] == 0xFF) {  // fill byte
      // Advances one byte only, since the second FF may itself begin the real marker.
      ++pos;
      continue;
    }
    pos += 2;
    std::uint8_t marker = m[1];
    // These markers stand alone; reading a length after them would take the next marker's bytes
    // for a size.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;            // image data before a frame
    if (!readAt(fd, m, 2, pos)) return std::nullopt;
    int length = be16(m);
    // The length includes its own two bytes, so a smaller value is malformed, and 0 would not move
    // the position at all.
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie in the same range but are not frame headers: they are Huffman tables, a
    // reserved marker and arithmetic coding settings.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      std::uint8_t f[5];
      // Seven is the two length bytes plus the five read here: one of sample precision, two of
      // height, two of width. Height comes first, hence the swapped offsets below.
      if (length < 7 || !readAt(fd, f, 5, pos + 2)) return std::nullopt;
      return ImageHeader{ImageFormat::jpeg, be16(f + 3), be16(f + 1)};
    }
    // pos stands on the length field. With pos 4 and length 16, the next marker is at 20.
    pos += length;
  }
  return std::nullopt;
}

// An empty file is refused, and so is one that shrinks between the fstat and the end of the read.
std::optional<std::vector<std::uint8_t>> readWhole(int fd) {
  struct ::stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  if (!readAt(fd, data.data(), data.size(), 0)) return std::nullopt;
  return data;
}

// Rows from top to bottom, three bytes per pixel without padding, so pixel (x, y) starts at (y *
// width + x) * 3.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

std::optional<Pixels> decodeJpeg(const std::vector<std::uint8_t>& data) {
  tjhandle h = tjInitDecompress();
  if (!h) return std::nullopt;
  Pixels p;
  int subsamp = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(h, data.data(), data.size(), &p.width, &p.height, &subsamp, &colorspace) == 0 &&
            p.width > 0 && p.height > 0;
  if (ok) {
    // The cast comes first so that the whole product is computed as size_t and not as int.
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    // A truncated file still decodes partially (a warning); a real error fails.
    ok = tjDecompress2(h, data.data(), data.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0 ||
         tjGetErrorCode(h) == TJERR_WARNING;
  }
  // Reached on success and failure alike, so the handle is released on both.
  tjDestroy(h);
  if (!ok) return std::nullopt;
  return p;
}

std::optional<Pixels> decodePng(const std::vector<std::uint8_t>& data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng's simplified API requires a zeroed structure with the version set before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it. With this format
  // libpng converts palette, grey and 16-bit images to 8-bit RGB.
  image.format = PNG_FORMAT_RGB;
  Pixels p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};  // transparent parts show on white, as on the share page
  if (!png_image_finish_read(&image, &white, p.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

// The read position for giflib's callback. It holds a pointer only, so the data must outlive the
// decoder.
struct GifSource {
  const std::vector<std::uint8_t>* data;
  std::size_t at = 0;
};

// Near the end it returns fewer bytes than asked for, and then 0, which giflib takes as a read
// error.
int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t left = src->data->size() - src->at;
  std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(n));
  std::memcpy(out, src->data->data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

// The first frame painted onto the logical screen, transparent pixels white.
std::optional<Pixels> decodeGif(const std::vector<std::uint8_t>& data) {
  GifSource src{&data};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &err);
  if (!gif) return std::nullopt;
  std::optional<Pixels> out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0 && gif->SWidth > 0 && gif->SHeight > 0) {
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own colour table takes precedence over the global one; with neither there is
    // nothing to paint and the result stays empty.
    const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (map) {
      GraphicsControlBlock gcb{};
      // The zeroed block would make colour 0 transparent. This value stays in force when the frame
      // has no graphics control extension.
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      DGifSavedExtensionToGCB(gif, 0, &gcb);
      Pixels p;
      p.width = gif->SWidth;
      p.height = gif->SHeight;
      // The screen starts out white, so areas that the frame does not cover or leaves transparent
      // need no further work.
      p.rgb.assign(static_cast<std::size_t>(p.width) * p.height * 3, 255);
      const GifImageDesc& d = frame.ImageDesc;
      for (int y = 0; y < d.Height; ++y) {
        int sy = d.Top + y;
        // A frame may reach beyond the logical screen; rows and columns outside it are skipped,
        // which keeps the write into rgb in range.
        if (sy < 0 || sy >= p.height) continue;
        for (int x = 0; x < d.Width; ++x) {
          int sx = d.Left + x;
          if (sx < 0 || sx >= p.width) continue;
          int index = frame.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
          // An index past the end of the colour table has no colour, so that pixel stays white.
          if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
          std::uint8_t* px = &p.rgb[(static_cast<std::size_t>(sy) * p.width + sx) * 3];
          px[0] = map->Colors[index].Red;
          px[1] = map->Colors[index].Green;
          px[2] = map->Colors[index].Blue;
        }
      }
      out = std::move(p);
    }
  }
  // Also frees the frames and colour tables that frame and map point into; out has its own copy of
  // the pixels.
  DGifCloseFile(gif, &err);
  return out;
}

}  // namespace

// Recognises the format by its first bytes, not by file name or media type.
std::optional<ImageHeader> readImageHeader(int fd) {
  std::uint8_t head[24];
  // Ten bytes are enough for each signature and for the GIF screen size; a shorter file is
  // refused.
  if (!readAt(fd, head, 10, 0)) return std::nullopt;
  if (head[0] == 0xFF && head[1] == 0xD8) return jpegHeader(fd);
  // GIF stores its size with the low byte first: 0x40 0x01 is 320.
  if (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)
    return ImageHeader{ImageFormat::gif, head[6] | (head[7] << 8), head[8] | (head[9] << 8)};
  static const std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(head, pngSignature, 8) == 0) {
    // The first chunk must be IHDR: length 13, then width and height as 32-bit big-endian.
    if (!readAt(fd, head, 24, 0) || std::memcmp(head + 12, "IHDR", 4) != 0) return std::nullopt;
    auto be32 = [](const std::uint8_t* p) {
      return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    std::uint32_t w = be32(head + 16), h = be32(head + 20);
    // Larger values would not fit the int fields of ImageHeader.
    if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return ImageHeader{ImageFormat::png, static_cast<int>(w), static_cast<int>(h)};
  }
  return std::nullopt;
}

// Limits the width first and then the height that results. 1920x1080 becomes 480x270 in one step;
// 1000x2000 becomes 480x960 and then 160x320. An image that fits is not enlarged. The width must
// not be 0 or less, which makeThumbnail checks beforehand.
std::pair<int, int> thumbnailSize(int width, int height) {
  std::int64_t w = width, h = height;
  if (w > kMaxWidth) {
    h = std::int64_t(height) * kMaxWidth / width;
    w = kMaxWidth;
  }
  if (h > kMaxHeight) {
    w = w * kMaxHeight / h;
    h = kMaxHeight;
  }
  // Rounding down can reach 0, as for 10000x1, where the height is 480 / 10000; each side is kept
  // at 1 or more.
  return {static_cast<int>(std::max<std::int64_t>(w, 1)), static_cast<int>(std::max<std::int64_t>(h, 1))};
}

std::optional<std::string> makeThumbnail(int fd) {
  auto header = readImageHeader(fd);
  // Checked before the file is loaded or decoded, so an oversized image costs only a few small
  // reads. The product is 64-bit because two large int sides would overflow.
  if (!header || header->width <= 0 || header->height <= 0 ||
      std::int64_t(header->width) * header->height > kThumbnailMaxPixels)
    return std::nullopt;
  auto data = readWhole(fd);
  if (!data) return std::nullopt;
  std::optional<Pixels> src;
  switch (header->format) {
    case ImageFormat::jpeg: src = decodeJpeg(*data); break;
    case ImageFormat::png: src = decodePng(*data); break;
    case ImageFormat::gif: src = decodeGif(*data); break;
  }
  // The header decided the pixel budget; a decoder that sees another size is not trusted.
  if (!src || src->width != header->width || src->height != header->height) return std::nullopt;

  const int W = src->width, H = src->height;
  auto [w, h] = thumbnailSize(W, H);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    // Takes the nearest source pixel without averaging. With H 1080 and h 270, row 1 reads source
    // row 4 and the last row, 269, reads 1076; as y stays below h, sy stays below H.
    std::int64_t sy = std::int64_t(y) * H / h;
    for (int x = 0; x < w; ++x) {
      std::int64_t sx = std::int64_t(x) * W / w;
      std::memcpy(&out[(static_cast<std::size_t>(y) * w + x) * 3], &src->rgb[(sy * W + sx) * 3], 3);
    }
  }
  tjhandle enc = tjInitCompress();
  if (!enc) return std::nullopt;
  // Null tells TurboJPEG to allocate the output buffer itself, which is why tjFree releases it
  // below.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(enc, out.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, kQuality, 0);
  std::optional<std::string> result;
  // The size is passed explicitly because JPEG data contains zero bytes.
  if (rc == 0) result = std::string(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(enc);
  return result;
}

}  // namespace wl::sharing

// Preview images of shared pictures: the size read from the image's header first, then the whole
// JPEG, PNG or first GIF frame decoded, scaled by nearest neighbour into 480 x 320 and encoded as
// a baseline JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace wl::sharing {

inline constexpr std::int64_t kThumbnailMaxPixels = 12'000'000;

enum class ImageFormat { jpeg, png, gif };

struct ImageHeader {
  ImageFormat format = ImageFormat::jpeg;
  int width = 0;
  int height = 0;
};

// Reads only the header of the image in the open file (from its start); nullopt when it is not a
// JPEG, PNG or GIF or the header is malformed.
std::optional<ImageHeader> readImageHeader(int fd);

// The thumbnail's size for a W x H image: at most 480 wide, then at most 320 high, never below 1.
std::pair<int, int> thumbnailSize(int width, int height);

// The JPEG bytes of the file's thumbnail; nullopt when the image is refused (too many pixels) or
// cannot be decoded or encoded.
std::optional<std::string> makeThumbnail(int fd);

}  // namespace wl::sharing

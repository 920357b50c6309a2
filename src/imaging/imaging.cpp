#include "imaging/imaging.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include "common/files.h"
#include "common/text.h"

namespace corvane::imaging {

namespace {

// Leptonica reports failures on stderr by default; a scan worker's stderr is
// its error channel to the parent, so library chatter must never reach it.
void no_stderr(const char*) {}

struct PixDeleter {
  void operator()(Pix* p) const {
    if (p != nullptr) pixDestroy(&p);
  }
};

Image own(Pix* p) { return Image(p); }

Error empty_error(const char* what) { return err(std::string("cannot ") + what + ": the image is empty"); }

std::string format_name(l_int32 format) {
  switch (format) {
    case IFF_PNG: return "png";
    case IFF_JFIF_JPEG: return "jpeg";
    case IFF_TIFF:
    case IFF_TIFF_PACKBITS:
    case IFF_TIFF_RLE:
    case IFF_TIFF_G3:
    case IFF_TIFF_G4:
    case IFF_TIFF_LZW:
    case IFF_TIFF_ZIP:
    case IFF_TIFF_JPEG: return "tiff";
    case IFF_BMP: return "bmp";
    case IFF_GIF: return "gif";
    case IFF_PNM: return "pnm";
    case IFF_WEBP: return "webp";
    case IFF_JP2: return "jp2";
    case IFF_SPIX: return "spix";
    default: return "";
  }
}

// A PIX without alpha or colour map and with 8 or 32 bits per pixel: the form
// every pixel operation below works on. Returns a new PIX or null.
Pix* plain_8_or_32(Pix* src) {
  std::unique_ptr<Pix, PixDeleter> flat(pixGetSpp(src) == 4 ? pixRemoveAlpha(src) : pixClone(src));
  if (!flat) return nullptr;
  Pix* p = flat.get();
  if (pixGetColormap(p) != nullptr) {
    return pixRemoveColormap(p, REMOVE_CMAP_BASED_ON_SRC);
  }
  const l_int32 d = pixGetDepth(p);
  if (d == 8) return pixCopy(nullptr, p);
  if (d == 32) {
    Pix* c = pixCopy(nullptr, p);
    if (c != nullptr) pixSetSpp(c, 3);
    return c;
  }
  if (d == 24) return pixConvert24To32(p);
  return pixConvertTo8(p, 0);
}

}  // namespace

void quiet_leptonica() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(no_stderr);
  });
}

Image::~Image() {
  if (pix_ != nullptr) pixDestroy(&pix_);
}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    if (pix_ != nullptr) pixDestroy(&pix_);
    pix_ = other.pix_;
    other.pix_ = nullptr;
  }
  return *this;
}

int Image::width() const { return pix_ ? pixGetWidth(pix_) : 0; }
int Image::height() const { return pix_ ? pixGetHeight(pix_) : 0; }
int Image::depth() const { return pix_ ? pixGetDepth(pix_) : 0; }

Pix* Image::release() {
  Pix* p = pix_;
  pix_ = nullptr;
  return p;
}

Result<Image> Image::clone() const {
  quiet_leptonica();
  if (!pix_) return empty_error("copy the image");
  Pix* p = pixCopy(nullptr, pix_);
  if (!p) return err("cannot copy the image: out of memory");
  return own(p);
}

std::string sniff_format(std::string_view bytes) {
  quiet_leptonica();
  // Leptonica looks at up to 12 leading bytes; pad short input with zeros.
  l_uint8 head[16] = {};
  std::memcpy(head, bytes.data(), std::min<size_t>(bytes.size(), sizeof head));
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormatBuffer(head, &format) != 0) return "";
  return format_name(format);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int e = 0;
  auto bytes = read_whole_file(path, std::numeric_limits<std::uint64_t>::max(), FollowLinks::kYes, e);
  if (!bytes) return err("cannot read " + path.string() + ": " + std::strerror(e));
  return bytes;
}

Result<ImageInfo> probe_memory(std::string_view bytes) {
  quiet_leptonica();
  if (bytes.empty()) return err("the file is empty");
  ImageInfo info;
  info.format = sniff_format(bytes);
  if (info.format.empty()) return err("unrecognised image format");
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size(), &format, &w, &h, &bps, &spp,
                       &cmap) != 0 ||
      w <= 0 || h <= 0) {
    return err("the " + to_upper(info.format) + " header could not be read");
  }
  info.width = w;
  info.height = h;
  return info;
}

Result<ImageInfo> probe_file(const std::filesystem::path& path) {
  quiet_leptonica();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return err(ErrorKind::kNotFound, "cannot read " + path.string());
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0) {
    return err(ErrorKind::kInvalidArgument, "the image header could not be read");
  }
  ImageInfo info;
  info.width = w;
  info.height = h;
  // Leptonica's own format numbers are not the names sniff_format gives;
  // callers of the file probe want the size only.
  return info;
}

Result<Image> decode_memory(std::string_view bytes) {
  quiet_leptonica();
  if (bytes.empty()) return err("the file is empty");
  const std::string format = sniff_format(bytes);
  if (format.empty()) return err("unrecognised image format");
  Pix* p = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  if (p == nullptr) return err("the " + to_upper(format) + " data could not be decoded");
  return own(p);
}

Result<Image> decode_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes.take_error();
  return decode_memory(*bytes);
}

Result<Image> to_rgb(const Image& image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("convert the image to RGB");
  std::unique_ptr<Pix, PixDeleter> flat(plain_8_or_32(image.pix()));
  if (!flat) return err("cannot convert the image to RGB");
  Pix* p = pixGetDepth(flat.get()) == 32 ? flat.release() : pixConvertTo32(flat.get());
  if (p == nullptr) return err("cannot convert the image to RGB");
  pixSetSpp(p, 3);
  return own(p);
}

Result<Image> to_grey(const Image& image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("convert the image to grey");
  std::unique_ptr<Pix, PixDeleter> flat(plain_8_or_32(image.pix()));
  if (!flat) return err("cannot convert the image to grey");
  Pix* p = pixGetDepth(flat.get()) == 8 ? flat.release() : pixConvertRGBToGray(flat.get(), 0.299f, 0.587f, 0.114f);
  if (p == nullptr) return err("cannot convert the image to grey");
  return own(p);
}

Result<Image> rotate_quarter(const Image& image, int degrees_clockwise) {
  quiet_leptonica();
  if (image.empty()) return empty_error("turn the image");
  if (degrees_clockwise % 90 != 0) {
    return err("cannot turn the image by " + std::to_string(degrees_clockwise) +
               " degrees: only multiples of 90 turn exactly");
  }
  const int quads = ((degrees_clockwise / 90) % 4 + 4) % 4;
  Pix* p = quads == 0 ? pixCopy(nullptr, image.pix()) : pixRotateOrth(image.pix(), quads);
  if (p == nullptr) return err("cannot turn the image: out of memory");
  return own(p);
}

Result<Image> rotate(const Image& image, double degrees_clockwise) {
  quiet_leptonica();
  if (image.empty()) return empty_error("turn the image");
  if (!std::isfinite(degrees_clockwise)) return err("cannot turn the image: the angle is not a number");
  const double quarters = degrees_clockwise / 90.0;
  if (quarters == std::floor(quarters) && std::fabs(quarters) < 1e9) {
    return rotate_quarter(image, static_cast<int>(std::fmod(quarters, 4.0)) * 90);
  }
  std::unique_ptr<Pix, PixDeleter> flat(plain_8_or_32(image.pix()));
  if (!flat) return err("cannot turn the image: out of memory");
  const double radians = degrees_clockwise * 3.14159265358979323846 / 180.0;
  // Passing the source size asks Leptonica to enlarge the canvas so no pixel is lost.
  Pix* p = pixRotate(flat.get(), static_cast<l_float32>(radians), L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, image.width(),
                     image.height());
  if (p == nullptr) return err("cannot turn the image: out of memory");
  return own(p);
}

int scaled_height(int width, int height, int target_width, HeightRounding rounding) {
  if (width <= 0 || height <= 0 || target_width <= 0) return 0;
  if (rounding == HeightRounding::kTruncateSingle) {
    const float h = static_cast<float>(height) * static_cast<float>(target_width) / static_cast<float>(width);
    return static_cast<int>(h);
  }
  const double h = static_cast<double>(height) * target_width / width;
  return static_cast<int>(std::floor(h + 0.5));
}

Result<Image> resize(const Image& image, int width, int height) {
  quiet_leptonica();
  if (image.empty()) return empty_error("resize the image");
  if (width < 1 || height < 1) {
    return err("cannot resize the image to " + std::to_string(width) + " x " + std::to_string(height));
  }
  std::unique_ptr<Pix, PixDeleter> flat(plain_8_or_32(image.pix()));
  if (!flat) return err("cannot resize the image: out of memory");
  const int ws = pixGetWidth(flat.get());
  const int hs = pixGetHeight(flat.get());
  if (ws == width && hs == height) return own(flat.release());
  const float sx = static_cast<float>(width) / static_cast<float>(ws);
  const float sy = static_cast<float>(height) / static_cast<float>(hs);
  // No sharpening: the result feeds text recognition and JPEG, both of which
  // suffer from the ringing a sharpening pass adds.
  std::unique_ptr<Pix, PixDeleter> scaled(pixScaleGeneral(flat.get(), sx, sy, 0.0f, 0));
  if (!scaled) return err("cannot resize the image: out of memory");
  const int wd = pixGetWidth(scaled.get());
  const int hd = pixGetHeight(scaled.get());
  if (wd == width && hd == height) return own(scaled.release());
  // Leptonica rounds the size from the float factors, which can land one
  // pixel off; trim or repeat the edge so the caller gets the size it asked for.
  std::unique_ptr<Pix, PixDeleter> grown(
      pixAddRepeatedBorder(scaled.get(), 0, std::max(0, width - wd), 0, std::max(0, height - hd)));
  if (!grown) return err("cannot resize the image: out of memory");
  BOX* box = boxCreate(0, 0, width, height);
  Pix* exact = pixClipRectangle(grown.get(), box, nullptr);
  boxDestroy(&box);
  if (exact == nullptr) return err("cannot resize the image: out of memory");
  return own(exact);
}

Result<Image> resize_to_width(const Image& image, int target_width, HeightRounding rounding) {
  if (image.empty()) return empty_error("resize the image");
  const int h = scaled_height(image.width(), image.height(), target_width, rounding);
  return resize(image, target_width, h);
}

Result<std::string> encode_jpeg(const Image& image, int quality) {
  quiet_leptonica();
  if (image.empty()) return empty_error("encode the image as JPEG");
  if (quality < 1 || quality > 100) return err("JPEG quality must be between 1 and 100");
  std::unique_ptr<Pix, PixDeleter> flat(plain_8_or_32(image.pix()));
  if (!flat) return err("cannot encode the image as JPEG: out of memory");
  l_uint8* data = nullptr;
  size_t size = 0;
  if (pixWriteMemJpeg(&data, &size, flat.get(), quality, 0) != 0 || data == nullptr) {
    if (data != nullptr) lept_free(data);
    return err("cannot encode the image as JPEG");
  }
  std::string out(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return out;
}

Result<void> write_jpeg(const Image& image, const std::filesystem::path& path, int quality) {
  auto bytes = encode_jpeg(image, quality);
  if (!bytes) return bytes.take_error();
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    const int e = errno;
    return err("cannot write " + path.string() + ": " + (e != 0 ? std::strerror(e) : "cannot create the file"));
  }
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) return err("cannot write " + path.string() + ": " + std::strerror(EIO));
  return {};
}

Result<std::string> encode_png(const Image& image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("encode the image as PNG");
  l_uint8* data = nullptr;
  size_t size = 0;
  if (pixWriteMemPng(&data, &size, image.pix(), 0.0f) != 0 || data == nullptr) {
    if (data != nullptr) lept_free(data);
    return err("cannot encode the image as PNG");
  }
  std::string out(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return out;
}

Result<double> grey_std_dev(const Image& image) {
  auto grey = to_grey(image);
  if (!grey) return grey.take_error();
  Pix* p = grey->pix();
  const int w = pixGetWidth(p);
  const int h = pixGetHeight(p);
  const int wpl = pixGetWpl(p);
  const l_uint32* data = pixGetData(p);
  // Integer sums are exact for any realistic page (255² × 2^40 pixels fits).
  std::uint64_t sum = 0;
  std::uint64_t sum_sq = 0;
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = data + static_cast<size_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      const std::uint64_t v = GET_DATA_BYTE(line, x);
      sum += v;
      sum_sq += v * v;
    }
  }
  const double n = static_cast<double>(w) * static_cast<double>(h);
  if (n == 0) return 0.0;
  const double mean = static_cast<double>(sum) / n;
  const double mean_sq = static_cast<double>(sum_sq) / n;
  // Rounding can make the difference a hair below zero for a flat image.
  return std::sqrt(std::max(0.0, mean_sq - mean * mean));
}

}  // namespace corvane::imaging

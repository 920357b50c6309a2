#include "imaging/imaging.h"

#include <leptonica/allheaders.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <csetjmp>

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

// Already in the form plain_8_or_32 gives, so reading it needs no copy.
bool is_plain(Pix* p) {
  if (pixGetColormap(p) != nullptr) return false;
  const l_int32 d = pixGetDepth(p);
  return d == 8 || (d == 32 && pixGetSpp(p) == 3);
}

// The plain form of a PIX for reading: the PIX itself when it is already
// plain, else a converted copy held here. The input is never cloned: a
// clone's reference count is not safe to change while other threads read
// the same image.
class PlainView {
 public:
  explicit PlainView(Pix* src) {
    if (is_plain(src)) {
      pix_ = src;
    } else {
      owned_.reset(plain_8_or_32(src));
      pix_ = owned_.get();
    }
  }
  Pix* get() const { return pix_; }
  explicit operator bool() const { return pix_ != nullptr; }
  // A PIX the caller owns: the converted copy, or a copy of the borrowed input.
  Pix* take() { return owned_ ? owned_.release() : pixCopy(nullptr, pix_); }

 private:
  std::unique_ptr<Pix, PixDeleter> owned_;
  Pix* pix_ = nullptr;
};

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

namespace {

struct PngSource {
  const unsigned char* data;
  size_t size;
  size_t at;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->size - src->at) png_error(png, "read past the end");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

void png_silent(png_structp, png_const_charp) {}

// libpng prints on stderr when an error handler returns, so this one never does.
[[noreturn]] void png_fail_quietly(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// What the PNG reader holds, in memory that outlives a longjmp unchanged.
struct PngRows {
  png_structp png;
  png_infop info;
  PngSource src;
  Pix* pix;
  png_bytep row;
  bool plain;  // the PNG is one this reader reads: its failures are final
};

// The page PNGs a scan gives (8-bit RGB or grey, not interlaced, no
// transparency or palette, no text) decoded row by row straight into the
// PIX Leptonica's reader makes of them, without its whole-image row buffer.
// Null for any other PNG, which Leptonica's reader then reads. Plain C
// inside: libpng's error path leaves by longjmp.
Pix* decode_plain_png(const unsigned char* data, size_t size, bool* damaged) {
  *damaged = false;
  auto* d = static_cast<PngRows*>(std::calloc(1, sizeof(PngRows)));
  if (d == nullptr) return nullptr;
  d->src = PngSource{data, size, 0};
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail_quietly, png_silent);
  if (d->png != nullptr) d->info = png_create_info_struct(d->png);
  if (d->png == nullptr || d->info == nullptr || setjmp(png_jmpbuf(d->png)) != 0) {
    png_destroy_read_struct(d->png != nullptr ? &d->png : nullptr, d->info != nullptr ? &d->info : nullptr, nullptr);
    *damaged = d->plain;
    pixDestroy(&d->pix);
    std::free(d->row);
    std::free(d);
    return nullptr;
  }
  png_set_read_fn(d->png, &d->src, png_read_from_memory);
  png_read_info(d->png, d->info);
  png_uint_32 w = 0, h = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(d->png, d->info, &w, &h, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  png_textp text = nullptr;
  int num_text = 0;
  const bool plain = bit_depth == 8 && interlace == PNG_INTERLACE_NONE &&
                     (color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_GRAY) &&
                     !png_get_valid(d->png, d->info, PNG_INFO_tRNS) &&
                     png_get_text(d->png, d->info, &text, &num_text) == 0 && w > 0 && h > 0;
  if (!plain) png_error(d->png, "not a plain page PNG");
  d->plain = true;
  const bool rgb = color_type == PNG_COLOR_TYPE_RGB;
  d->pix = pixCreateNoInit(static_cast<l_int32>(w), static_cast<l_int32>(h), rgb ? 32 : 8);
  d->row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(d->png, d->info)));
  if (d->pix == nullptr || d->row == nullptr) png_error(d->png, "out of memory");
  if (rgb) pixSetSpp(d->pix, 3);
  l_uint32* pdata = pixGetData(d->pix);
  const int wpl = pixGetWpl(d->pix);
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(d->png, d->row, nullptr);
    l_uint32* line = pdata + static_cast<size_t>(y) * static_cast<size_t>(wpl);
    if (rgb) {
      for (png_uint_32 x = 0; x < w; ++x)
        composeRGBPixel(d->row[3 * x], d->row[3 * x + 1], d->row[3 * x + 2], line + x);
    } else {
      // Whole words, so the padding at the end of a line is zero as in a new PIX.
      std::memset(line, 0, static_cast<size_t>(wpl) * 4);
      for (png_uint_32 x = 0; x < w; ++x) SET_DATA_BYTE(line, x, d->row[x]);
    }
  }
  png_read_end(d->png, d->info);
  // Text after the pixels becomes the PIX's text in Leptonica's reader.
  if (png_get_text(d->png, d->info, &text, &num_text) != 0) {
    d->plain = false;
    png_error(d->png, "has text");
  }
  png_uint_32 xres = 0, yres = 0;
  int unit = 0;
  if (png_get_pHYs(d->png, d->info, &xres, &yres, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    pixSetResolution(d->pix, static_cast<l_int32>(static_cast<l_float32>(xres) / 39.37 + 0.5),
                     static_cast<l_int32>(static_cast<l_float32>(yres) / 39.37 + 0.5));
  }
  pixSetInputFormat(d->pix, IFF_PNG);
  Pix* pix = d->pix;
  png_destroy_read_struct(&d->png, &d->info, nullptr);
  std::free(d->row);
  std::free(d);
  return pix;
}

}  // namespace

Result<Image> decode_memory(std::string_view bytes) {
  quiet_leptonica();
  if (bytes.empty()) return err("the file is empty");
  const std::string format = sniff_format(bytes);
  if (format.empty()) return err("unrecognised image format");
  if (format == "png") {
    bool damaged = false;
    Pix* plain = decode_plain_png(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &damaged);
    if (plain != nullptr) return own(plain);
    // Leptonica's reader fails on it too, and lets libpng say so on stderr.
    if (damaged) return err("the PNG data could not be decoded");
  }
  Pix* p = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  if (p == nullptr) return err("the " + to_upper(format) + " data could not be decoded");
  return own(p);
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Silent, but a warning (level -1) is still counted, as the library's own handler does.
void jpeg_no_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

// Rows decoded and converted at a time: small beside the page.
constexpr int kGreyStripRows = 16;

// What the decoder holds, in memory that outlives a longjmp unchanged.
struct JpegRows {
  jpeg_decompress_struct cinfo;
  JpegError error;
  Pix* grey;
  Pix* strip;
  Pix* strip_grey;
  JSAMPLE* row;
};

void release(JpegRows* d) {
  jpeg_destroy_decompress(&d->cinfo);
  pixDestroy(&d->strip);
  pixDestroy(&d->strip_grey);
  std::free(d->row);
}

// Decodes into a new 8-bit PIX, or null. Plain C inside: the error path
// leaves by longjmp, so nothing here has a destructor.
Pix* decode_jpeg_rows_to_grey(const unsigned char* data, size_t size) {
  auto* d = static_cast<JpegRows*>(std::calloc(1, sizeof(JpegRows)));
  if (d == nullptr) return nullptr;
  d->cinfo.err = jpeg_std_error(&d->error.mgr);
  d->error.mgr.error_exit = jpeg_error_exit;
  d->error.mgr.emit_message = jpeg_no_message;
  if (setjmp(d->error.jump) != 0) {
    release(d);
    pixDestroy(&d->grey);
    std::free(d);
    return nullptr;
  }
  jpeg_create_decompress(&d->cinfo);
  jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d->cinfo, TRUE);
  // Only the kinds the page JPEGs are: RGB or grey samples.
  if (d->cinfo.num_components != 3 && d->cinfo.num_components != 1) std::longjmp(d->error.jump, 1);
  jpeg_start_decompress(&d->cinfo);
  const int w = static_cast<int>(d->cinfo.output_width);
  const int h = static_cast<int>(d->cinfo.output_height);
  const int spp = d->cinfo.out_color_components;
  if (spp != 3 && spp != 1) std::longjmp(d->error.jump, 1);
  d->grey = pixCreate(w, h, 8);
  d->row = static_cast<JSAMPLE*>(std::malloc(static_cast<size_t>(w) * static_cast<size_t>(spp)));
  if (d->grey == nullptr || d->row == nullptr) std::longjmp(d->error.jump, 1);
  // The resolution as Leptonica reads it from the header.
  if (d->cinfo.density_unit == 1) {
    pixSetResolution(d->grey, d->cinfo.X_density, d->cinfo.Y_density);
  } else if (d->cinfo.density_unit == 2) {
    pixSetResolution(d->grey, static_cast<l_int32>(static_cast<l_float32>(d->cinfo.X_density) * 2.54 + 0.5),
                     static_cast<l_int32>(static_cast<l_float32>(d->cinfo.Y_density) * 2.54 + 0.5));
  }
  pixSetInputFormat(d->grey, IFF_JFIF_JPEG);
  l_uint32* gdata = pixGetData(d->grey);
  const int gwpl = pixGetWpl(d->grey);
  if (spp == 3) {
    d->strip = pixCreate(w, kGreyStripRows, 32);
    if (d->strip == nullptr) std::longjmp(d->error.jump, 1);
    pixSetSpp(d->strip, 3);
  }
  for (int y = 0; y < h; y += kGreyStripRows) {
    const int rows = std::min(kGreyStripRows, h - y);
    for (int r = 0; r < rows; ++r) {
      JSAMPROW rp = d->row;
      if (jpeg_read_scanlines(&d->cinfo, &rp, 1) != 1) std::longjmp(d->error.jump, 1);
      if (spp == 1) {
        l_uint32* line = gdata + static_cast<size_t>(y + r) * gwpl;
        for (int x = 0; x < w; ++x) SET_DATA_BYTE(line, x, d->row[x]);
      } else {
        l_uint32* line = pixGetData(d->strip) + static_cast<size_t>(r) * pixGetWpl(d->strip);
        for (int x = 0; x < w; ++x) composeRGBPixel(d->row[3 * x], d->row[3 * x + 1], d->row[3 * x + 2], line + x);
      }
    }
    if (spp == 3) {
      // The conversion to_grey makes, a strip of rows at a time.
      d->strip_grey = pixConvertRGBToGray(d->strip, 0.299f, 0.587f, 0.114f);
      if (d->strip_grey == nullptr) std::longjmp(d->error.jump, 1);
      const l_uint32* sdata = pixGetData(d->strip_grey);
      const int swpl = pixGetWpl(d->strip_grey);
      for (int r = 0; r < rows; ++r) {
        std::memcpy(gdata + static_cast<size_t>(y + r) * gwpl, sdata + static_cast<size_t>(r) * swpl,
                    static_cast<size_t>(gwpl) * 4);
      }
      pixDestroy(&d->strip_grey);
    }
  }
  jpeg_finish_decompress(&d->cinfo);
  // Damaged data the library read past with a warning is left to Leptonica's
  // own path, whose answer for it is the one to give.
  if (d->error.mgr.num_warnings > 0) std::longjmp(d->error.jump, 1);
  Pix* grey = d->grey;
  release(d);
  std::free(d);
  return grey;
}

}  // namespace

Result<Image> decode_jpeg_grey(std::string_view bytes) {
  quiet_leptonica();
  if (bytes.empty()) return err("the file is empty");
  const std::string format = sniff_format(bytes);
  if (format.empty()) return err("unrecognised image format");
  if (format != "jpeg") return err("the " + to_upper(format) + " data is not a JPEG");
  Pix* grey = decode_jpeg_rows_to_grey(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (grey == nullptr) {
    // Whatever this decoder leaves aside, Leptonica's own path answers.
    auto image = decode_memory(bytes);
    if (!image) return image.take_error();
    return to_grey(*image);
  }
  return own(grey);
}

Result<Image> decode_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes.take_error();
  return decode_memory(*bytes);
}

Result<Image> flatten(Image image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("flatten the image");
  if (is_plain(image.pix())) return image;
  Pix* p = plain_8_or_32(image.pix());
  if (p == nullptr) return err("cannot flatten the image: out of memory");
  return own(p);
}

bool is_flat(const Image& image) { return !image.empty() && is_plain(image.pix()); }

Result<Image> to_rgb(const Image& image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("convert the image to RGB");
  PlainView flat(image.pix());
  if (!flat) return err("cannot convert the image to RGB");
  Pix* p = pixGetDepth(flat.get()) == 32 ? flat.take() : pixConvertTo32(flat.get());
  if (p == nullptr) return err("cannot convert the image to RGB");
  pixSetSpp(p, 3);
  return own(p);
}

Result<Image> to_grey(const Image& image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("convert the image to grey");
  PlainView flat(image.pix());
  if (!flat) return err("cannot convert the image to grey");
  Pix* p = pixGetDepth(flat.get()) == 8 ? flat.take() : pixConvertRGBToGray(flat.get(), 0.299f, 0.587f, 0.114f);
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

Result<void> turn_half_in_place(Image& image) {
  quiet_leptonica();
  if (image.empty()) return empty_error("turn the image");
  if (pixRotate180(image.pix(), image.pix()) == nullptr) return err("cannot turn the image: out of memory");
  return {};
}

Result<Image> rotate(const Image& image, double degrees_clockwise) {
  quiet_leptonica();
  if (image.empty()) return empty_error("turn the image");
  if (!std::isfinite(degrees_clockwise)) return err("cannot turn the image: the angle is not a number");
  const double quarters = degrees_clockwise / 90.0;
  if (quarters == std::floor(quarters) && std::fabs(quarters) < 1e9) {
    return rotate_quarter(image, static_cast<int>(std::fmod(quarters, 4.0)) * 90);
  }
  PlainView flat(image.pix());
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
  PlainView flat(image.pix());
  if (!flat) return err("cannot resize the image: out of memory");
  const int ws = pixGetWidth(flat.get());
  const int hs = pixGetHeight(flat.get());
  if (ws == width && hs == height) {
    Pix* same = flat.take();
    if (same == nullptr) return err("cannot resize the image: out of memory");
    return own(same);
  }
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
  PlainView flat(image.pix());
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
  quiet_leptonica();
  if (image.empty()) return empty_error("convert the image to grey");
  // A plain grey image is read in place; anything else is converted first.
  Image converted;
  Pix* p = image.pix();
  if (!(is_plain(p) && pixGetDepth(p) == 8)) {
    auto grey = to_grey(image);
    if (!grey) return grey.take_error();
    converted = std::move(*grey);
    p = converted.pix();
  }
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

/*
 * Turns the command line and the raw SANE frames into page files, holding no state between calls.
 * parse_options validates the arguments into Options. pick_source and pick_mode map the engine's
 * source and colour names onto whatever strings a device offers, while page_size_mm and page_path
 * supply the geometry and file names. assemble_page builds an 8-bit grey or 32-bit RGB Leptonica
 * image from frames, deskew optionally straightens it, and write_page_png stores it as a PNG under
 * a temporary name that is renamed once complete.
 */
#include "scan_engine/scan_engine.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "common/text.h"

namespace corvane::scan_engine {
namespace fs = std::filesystem;

namespace {

// Only the haystack is lowercased, so every needle passed in must already be lowercase.
bool contains(const std::string& hay, const char* needle) { return to_lower(hay).find(needle) != std::string::npos; }

Error usage(std::string text) { return err(ErrorKind::kInvalidArgument, std::move(text)); }

int channels_of(const Frame& f) { return f.format == FrameFormat::kRgb ? 3 : 1; }

// One sample of a frame at (x, y) of channel c, reduced to 8 bits.
unsigned char sample(const Frame& f, int x, int y, int channels, int c) {
  const unsigned char* row = f.data.data() + static_cast<size_t>(y) * static_cast<size_t>(f.bytes_per_line);
  // 16-bit samples keep their high byte (0xABCD gives 0xAB).
  if (f.depth == 8) return row[x * channels + c];
  if (f.depth == 16) {
    uint16_t v = 0;
    std::memcpy(&v, row + (x * channels + c) * 2, 2);  // machine byte order
    return static_cast<unsigned char>(v >> 8);
  }
  // 1 bit: set bits are black.
  int bit = x * channels + c;
  // Bits run from the most significant end: x=10 in a one-channel frame reads byte 1 with mask
  // 0x20.
  return (row[bit / 8] & (0x80 >> (bit % 8))) ? 0 : 255;
}

// Whether each line of the frame holds the samples its width needs, so no
// sample is read past the end of its line.
bool readable(const Frame& f, int width) {
  if (f.depth != 1 && f.depth != 8 && f.depth != 16) return false;
  // Width 2480, RGB, depth 8: 2480*3*8 = 59520 bits, or 7440 bytes, so bytes_per_line must be at
  // least 7440; padding beyond that is allowed. Using long long keeps the product from
  // overflowing.
  long long bits = static_cast<long long>(width) * channels_of(f) * f.depth;
  return f.bytes_per_line > 0 && (bits + 7) / 8 <= f.bytes_per_line;
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing i, so a value is never read again as an option. A
    // repeated option overwrites the earlier value.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::string* field = nullptr;
    if (a == "-o" || a == "--output")
      field = &o.output;
    else if (a == "--driver")
      field = &o.driver;
    else if (a == "--device")
      field = &o.device;
    else if (a == "--source")
      field = &o.source;
    else if (a == "--pagesize")
      field = &o.pagesize;
    else if (a == "--bitdepth")
      field = &o.bitdepth;
    if (field != nullptr) {
      auto v = value();
      if (!v) return usage("Missing value for " + a);
      *field = *v;
    } else if (a == "--noprofile") {
      // Accepted for the command line's sake and otherwise ignored.
      continue;
    } else if (a == "--deskew") {
      o.deskew = true;
    } else if (a == "--dpi") {
      auto v = value();
      if (!v) return usage("Missing value for " + a);
      char* end = nullptr;
      errno = 0;
      long d = std::strtol(v->c_str(), &end, 10);
      // The whole string must be digits with no overflow and lie between 1 and 19200: "300x", ""
      // and "0" are all rejected.
      if (end == v->c_str() || *end != '\0' || errno != 0 || d < 1 || d > 19200) {
        return usage("Invalid --dpi value: " + *v);
      }
      o.dpi = static_cast<int>(d);
    } else {
      return usage("Unknown option: " + a);
    }
  }
  if (o.output.empty()) return usage("Missing -o output path");
  if (o.device.empty()) return usage("Missing --device");
  if (o.driver != "sane") return usage("Unsupported driver: " + o.driver + " (available: sane)");
  if (o.source != "duplex" && o.source != "feeder" && o.source != "glass") {
    return usage("Unknown source: " + o.source + " (use duplex, feeder or glass)");
  }
  if (o.bitdepth != "color" && o.bitdepth != "gray" && o.bitdepth != "bw") {
    return usage("Unknown bit depth: " + o.bitdepth + " (use color, gray or bw)");
  }
  return o;
}

// Returns the first device name, in the device's order, that fits the request. A feeder request
// skips names that mention duplex or back. A glass request skips names that also look like
// feeders. For ["Flatbed","ADF Front","ADF Back","ADF Duplex"], asking for feeder gives "ADF
// Front".
std::optional<std::string> pick_source(const std::vector<std::string>& names, const std::string& wanted) {
  for (const auto& n : names) {
    bool duplex = contains(n, "duplex");
    bool feeder = contains(n, "adf") || contains(n, "feeder") || contains(n, "automatic document");
    bool glass = contains(n, "flatbed") || contains(n, "glass") || contains(n, "platen") || contains(n, "normal");
    if (wanted == "duplex" && duplex) return n;
    if (wanted == "feeder" && feeder && !duplex && !contains(n, "back")) return n;
    if (wanted == "glass" && glass && !feeder) return n;
  }
  return std::nullopt;
}

std::optional<std::string> pick_mode(const std::vector<std::string>& modes, const std::string& bitdepth) {
  // SANE's standard mode names (saneopts.h).
  const char* wanted = bitdepth == "color" ? "color" : bitdepth == "gray" ? "gray" : "lineart";
  for (const auto& m : modes) {
    if (to_lower(m) == wanted) return m;
  }
  return std::nullopt;
}

PageSize page_size_mm(const std::string& pagesize) {
  std::string ps = to_lower(pagesize);
  if (ps == "letter") return {215.9, 279.4};
  if (ps == "legal") return {215.9, 355.6};
  if (ps == "a5") return {148, 210};
  // Any other name, a4 included, gives A4.
  return {210, 297};
}

std::string page_path(const std::string& pattern, int n) {
  std::string out = pattern;
  const std::string token = "$(n)";
  const std::string num = std::to_string(n);
  // Replaces every "$(n)" and resumes the search after the inserted number: "scan-$(n).png" with 3
  // gives "scan-3.png". A pattern without the token gives the same path for every page.
  for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos)) {
    out.replace(pos, token.size(), num);
    pos += num.size();
  }
  return out;
}

int frame_lines(const Frame& f) {
  // Counts only whole lines received, capped at the announced count when known. With 7440 bytes
  // per line and 744050 bytes of data, this gives 100 lines, and the partial line is dropped.
  if (f.bytes_per_line <= 0) return 0;
  auto whole = f.data.size() / static_cast<size_t>(f.bytes_per_line);
  if (f.lines >= 0) whole = std::min(whole, static_cast<size_t>(f.lines));
  return static_cast<int>(std::min<size_t>(whole, static_cast<size_t>(INT32_MAX)));
}

Result<imaging::Image> assemble_page(const std::vector<Frame>& frames) {
  imaging::quiet_leptonica();
  if (frames.empty()) return err(ErrorKind::kIo, "the scanner sent an empty page");
  const Frame& first = frames.front();
  int w = first.pixels_per_line;
  int h = frame_lines(first);
  // The height is that of the shortest frame, so every frame has every row that is read.
  for (const auto& f : frames) h = std::min(h, frame_lines(f));
  if (w <= 0 || h <= 0) return err(ErrorKind::kIo, "the scanner sent an empty page");
  for (const auto& f : frames) {
    if (!readable(f, w)) return err(ErrorKind::kIo, "the scanner sent an unreadable page");
  }
  bool interleaved = first.format == FrameFormat::kRgb;
  // Three separate frames give colour; otherwise a grey image is built from the first frame alone.
  bool rgb = interleaved || frames.size() == 3;
  imaging::Image page(pixCreate(w, h, rgb ? 32 : 8));
  if (page.empty()) return err(ErrorKind::kIo, "the scanner sent an empty page");
  l_uint32* data = pixGetData(page.pix());
  int wpl = pixGetWpl(page.pix());
  for (int y = 0; y < h; ++y) {
    l_uint32* line = data + static_cast<size_t>(y) * static_cast<size_t>(wpl);
    for (int x = 0; x < w; ++x) {
      if (interleaved) {
        composeRGBPixel(sample(first, x, y, 3, 0), sample(first, x, y, 3, 1), sample(first, x, y, 3, 2), line + x);
      } else if (rgb) {
        unsigned char ch[3] = {0, 0, 0};
        for (const auto& f : frames) {
          // A frame that is neither red nor green fills the blue channel, and a channel no frame
          // supplies stays 0.
          int c = f.format == FrameFormat::kRed ? 0 : f.format == FrameFormat::kGreen ? 1 : 2;
          ch[c] = sample(f, x, y, 1, 0);
        }
        composeRGBPixel(ch[0], ch[1], ch[2], line + x);
      } else {
        SET_DATA_BYTE(line, x, sample(first, x, y, 1, 0));
      }
    }
  }
  return page;
}

imaging::Image deskew(imaging::Image page) {
  imaging::quiet_leptonica();
  if (page.empty()) return page;
  // Reduction 0 lets Leptonica choose its default. If straightening fails, the page is returned
  // unchanged.
  PIX* straight = pixDeskew(page.pix(), 0);
  if (straight == nullptr) return page;
  return imaging::Image(straight);
}

Result<void> write_page_png(imaging::Image page, int dpi, const fs::path& path) {
  imaging::quiet_leptonica();
  auto failed = [&](int e) {
    return err(ErrorKind::kIo, "Cannot write page image " + path.string() + ": " + os_error_text(e));
  };
  if (page.empty()) return failed(EINVAL);
  // Stored so the PNG records the scan resolution.
  pixSetResolution(page.pix(), dpi, dpi);
  // zlib level 1: page images are read once and deleted, so speed wins.
  pixSetSpecial(page.pix(), 10 + 1);
  l_uint8* encoded = nullptr;
  size_t size = 0;
  // An encoding failure is reported as ENOMEM.
  if (pixWriteMemPng(&encoded, &size, page.pix(), 0.0f) != 0 || encoded == nullptr) {
    if (encoded != nullptr) lept_free(encoded);
    return failed(ENOMEM);
  }
  std::string bytes(reinterpret_cast<const char*>(encoded), size);
  lept_free(encoded);

  // The reader lists page files by their extension, so the page is named
  // only once it is whole; a ".tmp" left by a killed engine is cleared with
  // the folder's other leftovers.
  fs::path partial = path;
  partial += ".tmp";
  // O_NOFOLLOW keeps a symlink at the temporary name from being followed, and O_TRUNC overwrites a
  // leftover file.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return failed(errno);
  std::size_t off = 0;
  int e = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // Interrupted writes are retried; a write of zero bytes is treated as EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // A close error is kept only when writing itself succeeded.
  if (::close(fd) != 0 && e == 0) e = errno;
  // rename replaces any existing file at the final path in one step.
  if (e == 0 && ::rename(partial.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(partial.c_str());
    return failed(e);
  }
  return {};
}

}  // namespace corvane::scan_engine

// corvane-scan-engine: the console scanning engine the scan worker runs once
// per input source. It scans from one SANE device into one PNG per page.
//
//   corvane-scan-engine -o DIR/scan-$(n).png --noprofile --driver sane
//       --device NAME --source duplex|feeder|glass --pagesize a4 --dpi 300
//       --bitdepth color [--deskew]
//
// NAME is either the SANE device name or the display name discovery showed
// (vendor and model); the first device matching it is used. Exit status: 0
// pages written, 2 bad command line, 3 device or source not found, 4 the
// device stopped answering, 5 no page could be scanned.
#include <leptonica/allheaders.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scanner/sane_names.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr int kExitTimeout = 4;
constexpr int kExitNoPages = 5;

// Some backends block forever on a device that has gone away (a network
// scanner switched off, a USB device pulled). A watchdog ends the engine when
// SANE has not answered for too long, so a worker is never left waiting.
std::atomic<long long> g_deadline_ms{0};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void allow(std::chrono::seconds s) { g_deadline_ms.store(now_ms() + s.count() * 1000); }

void start_watchdog() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (now_ms() > g_deadline_ms.load()) {
        static const char msg[] = "The scanner did not respond in time.\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        std::_Exit(kExitTimeout);
      }
    }
  }).detach();
}

[[noreturn]] void fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(code);
}

struct Options {
  std::string output;
  std::string driver = "sane";
  std::string device;
  std::string source = "glass";
  std::string pagesize = "a4";
  int dpi = 300;
  std::string bitdepth = "color";
  bool deskew = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail(kExitUsage, std::string("Missing value for ") + argv[i]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" || a == "--output")
      o.output = value(i);
    else if (a == "--noprofile")
      continue;
    else if (a == "--driver")
      o.driver = value(i);
    else if (a == "--device")
      o.device = value(i);
    else if (a == "--source")
      o.source = value(i);
    else if (a == "--pagesize")
      o.pagesize = value(i);
    else if (a == "--dpi") {
      std::string v = value(i);
      char* end = nullptr;
      long d = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || d < 1 || d > 19200) fail(kExitUsage, "Invalid --dpi value: " + v);
      o.dpi = static_cast<int>(d);
    } else if (a == "--bitdepth")
      o.bitdepth = value(i);
    else if (a == "--deskew")
      o.deskew = true;
    else
      fail(kExitUsage, "Unknown option: " + a);
  }
  if (o.output.empty()) fail(kExitUsage, "Missing -o output path");
  if (o.device.empty()) fail(kExitUsage, "Missing --device");
  if (o.driver != "sane") fail(kExitUsage, "Unsupported driver: " + o.driver + " (available: sane)");
  if (o.source != "duplex" && o.source != "feeder" && o.source != "glass") {
    fail(kExitUsage, "Unknown source: " + o.source + " (use duplex, feeder or glass)");
  }
  if (o.bitdepth != "color" && o.bitdepth != "gray" && o.bitdepth != "bw") {
    fail(kExitUsage, "Unknown bit depth: " + o.bitdepth + " (use color, gray or bw)");
  }
  return o;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool contains(const std::string& hay, const char* needle) { return lower(hay).find(needle) != std::string::npos; }

std::string page_path(const std::string& pattern, int n) {
  std::string out = pattern;
  const std::string token = "$(n)";
  for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos)) {
    std::string num = std::to_string(n);
    out.replace(pos, token.size(), num);
    pos += num.size();
  }
  return out;
}

class Device {
 public:
  explicit Device(SANE_Handle h) : h_(h) {
    SANE_Int count = 0;
    if (sane_control_option(h_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) count = 0;
    for (SANE_Int i = 1; i < count; ++i) {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, i);
      if (d != nullptr && d->name != nullptr && d->name[0] != '\0') index_[d->name] = i;
    }
  }

  const SANE_Option_Descriptor* find(const char* name, SANE_Int* idx) const {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, it->second);
    if (d == nullptr || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) return nullptr;
    *idx = it->second;
    return d;
  }

  std::vector<std::string> string_list(const char* name) const {
    SANE_Int idx = 0;
    const SANE_Option_Descriptor* d = find(name, &idx);
    std::vector<std::string> out;
    if (d == nullptr || d->type != SANE_TYPE_STRING || d->constraint_type != SANE_CONSTRAINT_STRING_LIST) return out;
    for (const SANE_String_Const* s = d->constraint.string_list; *s != nullptr; ++s) out.emplace_back(*s);
    return out;
  }

  bool set_string(const char* name, const std::string& value) {
    SANE_Int idx = 0;
    const SANE_Option_Descriptor* d = find(name, &idx);
    if (d == nullptr || d->type != SANE_TYPE_STRING) return false;
    std::vector<char> buf(std::max<size_t>(static_cast<size_t>(d->size), value.size() + 1), '\0');
    std::memcpy(buf.data(), value.c_str(), value.size());
    return sane_control_option(h_, idx, SANE_ACTION_SET_VALUE, buf.data(), nullptr) == SANE_STATUS_GOOD;
  }

  // Sets a numeric option to the allowed value nearest to `wanted`.
  bool set_number(const char* name, double wanted) {
    SANE_Int idx = 0;
    const SANE_Option_Descriptor* d = find(name, &idx);
    if (d == nullptr || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || d->size != sizeof(SANE_Word)) {
      return false;
    }
    bool fixed = d->type == SANE_TYPE_FIXED;
    auto to_double = [&](SANE_Word w) { return fixed ? SANE_UNFIX(w) : static_cast<double>(w); };
    double v = wanted;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
      v = std::clamp(v, to_double(d->constraint.range->min), to_double(d->constraint.range->max));
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
      const SANE_Word* list = d->constraint.word_list;
      double best = v;
      double best_dist = -1;
      for (SANE_Int k = 1; k <= list[0]; ++k) {
        double c = to_double(list[k]);
        if (best_dist < 0 || std::fabs(c - v) < best_dist) {
          best = c;
          best_dist = std::fabs(c - v);
        }
      }
      v = best;
    }
    SANE_Word w = fixed ? SANE_FIX(v) : static_cast<SANE_Word>(std::lround(v));
    return sane_control_option(h_, idx, SANE_ACTION_SET_VALUE, &w, nullptr) == SANE_STATUS_GOOD;
  }

  std::optional<double> get_number(const char* name) const {
    SANE_Int idx = 0;
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    idx = it->second;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, idx);
    if (d == nullptr || d->size != sizeof(SANE_Word)) return std::nullopt;
    SANE_Word w = 0;
    if (sane_control_option(h_, idx, SANE_ACTION_GET_VALUE, &w, nullptr) != SANE_STATUS_GOOD) return std::nullopt;
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
  }

  bool is_mm(const char* name) const {
    SANE_Int idx = 0;
    const SANE_Option_Descriptor* d = find(name, &idx);
    return d != nullptr && d->unit == SANE_UNIT_MM;
  }

  SANE_Handle handle() const { return h_; }

 private:
  SANE_Handle h_;
  std::map<std::string, SANE_Int> index_;
};

// Chooses the device's own source name for one of our three sources.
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

void configure(Device& dev, const Options& o) {
  auto sources = dev.string_list(SANE_NAME_SCAN_SOURCE);
  if (sources.empty()) {
    // A device without a source option is a flatbed-only scanner.
    if (o.source != "glass") fail(kExitNotFound, "The scanner has no " + o.source + " source.");
  } else {
    auto chosen = pick_source(sources, o.source);
    if (!chosen) fail(kExitNotFound, "The scanner has no " + o.source + " source.");
    dev.set_string(SANE_NAME_SCAN_SOURCE, *chosen);
  }

  const char* mode = o.bitdepth == "color"  ? SANE_VALUE_SCAN_MODE_COLOR
                     : o.bitdepth == "gray" ? SANE_VALUE_SCAN_MODE_GRAY
                                            : SANE_VALUE_SCAN_MODE_LINEART;
  for (const auto& m : dev.string_list(SANE_NAME_SCAN_MODE)) {
    if (lower(m) == lower(mode)) {
      dev.set_string(SANE_NAME_SCAN_MODE, m);
      break;
    }
  }
  if (o.bitdepth != "bw") dev.set_number(SANE_NAME_BIT_DEPTH, 8);
  dev.set_number(SANE_NAME_SCAN_RESOLUTION, o.dpi);

  double width_mm = 210, height_mm = 297;
  std::string ps = lower(o.pagesize);
  if (ps == "letter")
    width_mm = 215.9, height_mm = 279.4;
  else if (ps == "legal")
    width_mm = 215.9, height_mm = 355.6;
  else if (ps == "a5")
    width_mm = 148, height_mm = 210;
  // The geometry is clamped to what the device can scan.
  if (dev.is_mm(SANE_NAME_SCAN_TL_X)) dev.set_number(SANE_NAME_SCAN_TL_X, 0);
  if (dev.is_mm(SANE_NAME_SCAN_TL_Y)) dev.set_number(SANE_NAME_SCAN_TL_Y, 0);
  if (dev.is_mm(SANE_NAME_SCAN_BR_X)) dev.set_number(SANE_NAME_SCAN_BR_X, width_mm);
  if (dev.is_mm(SANE_NAME_SCAN_BR_Y)) dev.set_number(SANE_NAME_SCAN_BR_Y, height_mm);
}

struct Frame {
  SANE_Parameters p{};
  std::vector<unsigned char> data;
  int lines = 0;
};

// Reads one frame to its end. Returns the SANE status that ended it.
SANE_Status read_frame(SANE_Handle h, Frame& f) {
  SANE_Status st = sane_get_parameters(h, &f.p);
  if (st != SANE_STATUS_GOOD) return st;
  if (f.p.bytes_per_line <= 0) return SANE_STATUS_INVAL;
  if (f.p.lines > 0) f.data.reserve(static_cast<size_t>(f.p.bytes_per_line) * static_cast<size_t>(f.p.lines));
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    SANE_Int got = 0;
    st = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &got);
    if (st == SANE_STATUS_EOF) break;
    if (st != SANE_STATUS_GOOD) return st;
    f.data.insert(f.data.end(), buf.begin(), buf.begin() + got);
    allow(std::chrono::seconds(120));
  }
  f.lines = static_cast<int>(f.data.size() / static_cast<size_t>(f.p.bytes_per_line));
  if (f.p.lines > 0) f.lines = std::min(f.lines, f.p.lines);
  return SANE_STATUS_GOOD;
}

// One sample of a frame at (x, y) of channel c, reduced to 8 bits.
unsigned char sample(const Frame& f, int x, int y, int channels, int c) {
  const unsigned char* row = f.data.data() + static_cast<size_t>(y) * static_cast<size_t>(f.p.bytes_per_line);
  if (f.p.depth == 8) return row[x * channels + c];
  if (f.p.depth == 16) {
    uint16_t v = 0;
    std::memcpy(&v, row + (x * channels + c) * 2, 2);  // machine byte order
    return static_cast<unsigned char>(v >> 8);
  }
  // 1 bit: set bits are black.
  int bit = x * channels + c;
  return (row[bit / 8] & (0x80 >> (bit % 8))) ? 0 : 255;
}

PIX* frames_to_pix(const std::vector<Frame>& frames) {
  const Frame& first = frames.front();
  int w = first.p.pixels_per_line;
  int h = first.lines;
  for (const auto& f : frames) h = std::min(h, f.lines);
  if (w <= 0 || h <= 0) return nullptr;
  bool rgb = first.p.format == SANE_FRAME_RGB || frames.size() == 3;
  PIX* pix = pixCreate(w, h, rgb ? 32 : 8);
  if (pix == nullptr) return nullptr;
  l_uint32* data = pixGetData(pix);
  int wpl = pixGetWpl(pix);
  for (int y = 0; y < h; ++y) {
    l_uint32* line = data + y * wpl;
    for (int x = 0; x < w; ++x) {
      if (first.p.format == SANE_FRAME_RGB) {
        composeRGBPixel(sample(first, x, y, 3, 0), sample(first, x, y, 3, 1), sample(first, x, y, 3, 2), line + x);
      } else if (rgb) {
        unsigned char ch[3] = {0, 0, 0};
        for (const auto& f : frames) {
          int c = f.p.format == SANE_FRAME_RED ? 0 : f.p.format == SANE_FRAME_GREEN ? 1 : 2;
          ch[c] = sample(f, x, y, 1, 0);
        }
        composeRGBPixel(ch[0], ch[1], ch[2], line + x);
      } else {
        SET_DATA_BYTE(line, x, sample(first, x, y, 1, 0));
      }
    }
  }
  return pix;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_args(argc, argv);
  setLeptDebugOK(0);

  allow(std::chrono::seconds(60));
  start_watchdog();

  SANE_Int version = 0;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) fail(kExitNotFound, "SANE could not be initialised.");
  const SANE_Device** devices = nullptr;
  SANE_Status st = sane_get_devices(&devices, SANE_FALSE);
  if (st != SANE_STATUS_GOOD) fail(kExitNotFound, std::string("Scanner list unavailable: ") + sane_strstatus(st));
  std::string device_name;
  for (const SANE_Device** d = devices; d != nullptr && *d != nullptr && device_name.empty(); ++d) {
    if ((*d)->name != nullptr && o.device == (*d)->name) device_name = (*d)->name;
  }
  for (const SANE_Device** d = devices; d != nullptr && *d != nullptr && device_name.empty(); ++d) {
    if (o.device == corvane::scanner::device_display_name(**d)) device_name = (*d)->name;
  }
  if (device_name.empty()) fail(kExitNotFound, "Scanner not found: " + o.device);

  SANE_Handle handle = nullptr;
  st = sane_open(device_name.c_str(), &handle);
  if (st != SANE_STATUS_GOOD) fail(kExitNotFound, "Cannot open scanner " + o.device + ": " + sane_strstatus(st));
  Device dev(handle);
  configure(dev, o);
  double dpi = dev.get_number(SANE_NAME_SCAN_RESOLUTION).value_or(o.dpi);

  int pages = 0;
  std::string stop_reason;
  for (int n = 1;; ++n) {
    allow(std::chrono::seconds(120));
    std::vector<Frame> frames;
    st = SANE_STATUS_GOOD;
    for (;;) {
      st = sane_start(handle);
      if (st != SANE_STATUS_GOOD) break;
      frames.emplace_back();
      st = read_frame(handle, frames.back());
      if (st != SANE_STATUS_GOOD || frames.back().p.last_frame || frames.size() >= 3) break;
    }
    if (st != SANE_STATUS_GOOD) {
      stop_reason = sane_strstatus(st);
      break;
    }
    PIX* pix = frames_to_pix(frames);
    frames.clear();
    if (pix == nullptr) {
      stop_reason = "the scanner sent an empty page";
      break;
    }
    if (o.deskew) {
      PIX* straight = pixDeskew(pix, 0);
      if (straight != nullptr) {
        pixDestroy(&pix);
        pix = straight;
      }
    }
    int res = static_cast<int>(std::lround(dpi));
    pixSetResolution(pix, res, res);
    // Page images are read once and deleted, so fast compression wins.
    pixSetSpecial(pix, 10 + 1);
    std::string path = page_path(o.output, n);
    bool written = pixWrite(path.c_str(), pix, IFF_PNG) == 0;
    pixDestroy(&pix);
    if (!written) {
      sane_cancel(handle);
      fail(kExitNoPages, "Cannot write page image " + path);
    }
    std::printf("Scanned page %d: %s\n", n, path.c_str());
    std::fflush(stdout);
    ++pages;
    if (o.source == "glass") break;
  }
  sane_cancel(handle);
  sane_close(handle);
  sane_exit();

  if (pages == 0) fail(kExitNoPages, "No pages were scanned: " + stop_reason);
  std::printf("Scanned %d page(s).\n", pages);
  return 0;
}

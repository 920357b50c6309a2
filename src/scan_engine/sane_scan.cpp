/*
 * Runs one SANE scanning session, from finding the device to writing the page files. scan_pages
 * starts a watchdog thread that ends the process with kExitTimeout once the shared deadline
 * g_deadline_ms has passed. Every step that waits on the device first pushes that deadline out
 * with allow. The device is matched by its SANE name first, then by its display name; Device
 * indexes its option names once, and configure sets source, mode, depth, resolution and geometry
 * through it. Each page is read as one or more frames by read_frame, then assembled and written by
 * the scan_engine.h helpers, while fail ends the process on any fatal error.
 */
#include "scan_engine/sane_scan.h"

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

#include "common/log.h"
#include "scanner/sane_names.h"

#if defined(__SANITIZE_ADDRESS__)
// Defined under AddressSanitizer (GCC's macro or Clang's feature test) or Clang's LeakSanitizer,
// so the explicit leak check before sane_exit is built only into sanitizer builds.
#define CORVANE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define CORVANE_LEAK_CHECKED 1
#endif
#endif
#ifdef CORVANE_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace corvane::scan_engine {

namespace {

// Some backends block forever on a device that has gone away (a network
// scanner switched off, a USB device pulled). A watchdog ends the engine when
// SANE has not answered for too long, so a worker is never left waiting.
std::atomic<long long> g_deadline_ms{0};

// Uses the steady clock, which does not jump when the wall clock is changed, so deadlines stay
// comparable.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Replaces the deadline rather than extending it: allow(120) at 5000 ms sets 125000, and a later
// allow(60) at 6000 ms would pull it back to 66000.
void allow(std::chrono::seconds s) { g_deadline_ms.store(now_ms() + s.count() * 1000); }

void start_watchdog() {
  // Detached and never joined. It checks every 250 ms, so a timeout fires up to a quarter second
  // late. It calls write and _Exit directly because the main thread may be stuck inside a backend,
  // and _Exit skips exit()'s teardown, which could wait on that thread.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (now_ms() > g_deadline_ms.load()) {
        // sizeof msg - 1 leaves out the terminating NUL.
        static const char msg[] = "The scanner did not respond in time.\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        std::_Exit(kExitTimeout);
      }
    }
  }).detach();
}

// Wraps a handle it does not own (scan_pages closes it) and maps each named option to its index.
// Option 0 holds the option count, so indices run from 1 to count - 1. If the count cannot be
// read, the map stays empty and every lookup through it fails.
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

  // Re-reads the descriptor on each lookup because setting one SANE option can make another
  // inactive. Returns null for unknown, inactive or read-only options and writes idx only on
  // success.
  const SANE_Option_Descriptor* find(const char* name, SANE_Int* idx) const {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, it->second);
    if (d == nullptr || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) return nullptr;
    *idx = it->second;
    return d;
  }

  // Yields the allowed values of a string option with a string-list constraint. Any other option,
  // or a missing one, gives an empty list, which configure takes to mean the device has no source
  // option.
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
    // The buffer is zero-filled, at least the option's declared size so the backend may read
    // d->size bytes, and always long enough for the value plus its NUL.
    std::vector<char> buf(std::max<size_t>(static_cast<size_t>(d->size), value.size() + 1), '\0');
    std::memcpy(buf.data(), value.c_str(), value.size());
    return sane_control_option(h_, idx, SANE_ACTION_SET_VALUE, buf.data(), nullptr) == SANE_STATUS_GOOD;
  }

  // Sets a numeric option to the allowed value nearest to `wanted`.
  bool set_number(const char* name, double wanted) {
    SANE_Int idx = 0;
    const SANE_Option_Descriptor* d = find(name, &idx);
    // Only single-word options are handled; options whose size is larger than one word are
    // refused.
    if (d == nullptr || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || d->size != sizeof(SANE_Word)) {
      return false;
    }
    bool fixed = d->type == SANE_TYPE_FIXED;
    auto to_double = [&](SANE_Word w) { return fixed ? SANE_UNFIX(w) : static_cast<double>(w); };
    double v = wanted;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
      // With a range constraint the value is clamped: wanted 1200 against a range of 50 to 600
      // gives 600.
      v = std::clamp(v, to_double(d->constraint.range->min), to_double(d->constraint.range->max));
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
      // word_list[0] holds the count and the values follow. The nearest value wins and a tie keeps
      // the earlier one: for {75,150,300,600} and wanted 200, 150 (distance 50) beats 300
      // (distance 100).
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
    // FIXED options take SANE's 16.16 fixed-point form; INT options are rounded to the nearest
    // integer.
    SANE_Word w = fixed ? SANE_FIX(v) : static_cast<SANE_Word>(std::lround(v));
    return sane_control_option(h_, idx, SANE_ACTION_SET_VALUE, &w, nullptr) == SANE_STATUS_GOOD;
  }

  // Unlike find, does not require the option to be active or settable, so it can read back the
  // resolution the backend actually chose.
  std::optional<double> get_number(const char* name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    SANE_Int idx = it->second;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(h_, idx);
    if (d == nullptr || d->size != sizeof(SANE_Word)) return std::nullopt;
    SANE_Word w = 0;
    if (sane_control_option(h_, idx, SANE_ACTION_GET_VALUE, &w, nullptr) != SANE_STATUS_GOOD) return std::nullopt;
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
  }

  // Geometry is set only in millimetres, matching page_size_mm; an option in another unit is left
  // as the backend had it.
  bool is_mm(const char* name) const {
    SANE_Int idx = 0;
    const SANE_Option_Descriptor* d = find(name, &idx);
    return d != nullptr && d->unit == SANE_UNIT_MM;
  }

 private:
  SANE_Handle h_;
  std::map<std::string, SANE_Int> index_;
};

// Only a missing requested source ends the process with kExitNotFound. Every other setting is best
// effort: a mode the device does not offer, or a value it rejects, leaves the backend's default in
// place.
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
  if (auto mode = pick_mode(dev.string_list(SANE_NAME_SCAN_MODE), o.bitdepth)) {
    dev.set_string(SANE_NAME_SCAN_MODE, *mode);
  }
  // For bw the bit depth is left as the mode set it; otherwise 8 bits is requested and set_number
  // picks the nearest allowed depth.
  if (o.bitdepth != "bw") dev.set_number(SANE_NAME_BIT_DEPTH, 8);
  dev.set_number(SANE_NAME_SCAN_RESOLUTION, o.dpi);

  // The geometry is clamped to what the device can scan.
  PageSize size = page_size_mm(o.pagesize);
  // Sets the top-left corner to 0,0 and the bottom-right to the page's width and height. Against a
  // range constraint each value is clamped, so a page longer than the bed stops at the bed's end.
  if (dev.is_mm(SANE_NAME_SCAN_TL_X)) dev.set_number(SANE_NAME_SCAN_TL_X, 0);
  if (dev.is_mm(SANE_NAME_SCAN_TL_Y)) dev.set_number(SANE_NAME_SCAN_TL_Y, 0);
  if (dev.is_mm(SANE_NAME_SCAN_BR_X)) dev.set_number(SANE_NAME_SCAN_BR_X, size.width_mm);
  if (dev.is_mm(SANE_NAME_SCAN_BR_Y)) dev.set_number(SANE_NAME_SCAN_BR_Y, size.height_mm);
}

FrameFormat frame_format(SANE_Frame f) {
  switch (f) {
    case SANE_FRAME_RGB: return FrameFormat::kRgb;
    case SANE_FRAME_RED: return FrameFormat::kRed;
    case SANE_FRAME_GREEN: return FrameFormat::kGreen;
    case SANE_FRAME_BLUE: return FrameFormat::kBlue;
    // Any frame type other than RGB or a single colour is read as grey.
    default: return FrameFormat::kGrey;
  }
}

// Reads one frame to its end. Returns the SANE status that ended it.
SANE_Status read_frame(SANE_Handle h, Frame& f, bool& last_frame) {
  SANE_Parameters p{};
  SANE_Status st = sane_get_parameters(h, &p);
  if (st != SANE_STATUS_GOOD) return st;
  if (p.bytes_per_line <= 0) return SANE_STATUS_INVAL;
  f.format = frame_format(p.format);
  f.bytes_per_line = p.bytes_per_line;
  f.pixels_per_line = p.pixels_per_line;
  // A count of zero or less means the backend does not know the height ahead of time, which is
  // stored as -1; frame_lines then takes the height from the bytes received, and no reservation is
  // made.
  f.lines = p.lines > 0 ? p.lines : -1;
  f.depth = p.depth;
  // A false last_frame means more frames of the same image follow, as with a scanner that sends
  // red, green and blue in separate passes.
  last_frame = p.last_frame != SANE_FALSE;
  if (p.lines > 0) f.data.reserve(static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    SANE_Int got = 0;
    st = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &got);
    if (st == SANE_STATUS_EOF) break;
    if (st != SANE_STATUS_GOOD) return st;
    // got may be 0 on a good status. Every chunk renews a 120 s allowance, so a long page survives
    // for as long as data keeps coming.
    f.data.insert(f.data.end(), buf.begin(), buf.begin() + got);
    allow(std::chrono::seconds(120));
  }
  // End of file is the normal end of a frame and is reported as good.
  return SANE_STATUS_GOOD;
}

}  // namespace

void fail(int exit_status, const std::string& message) {
  // Escaped because messages may quote the device name.
  std::fprintf(stderr, "%s\n", escape_controls(message).c_str());
  // A backend's reader thread cancelled while inside the dynamic loader (the
  // test backend cancels its reader asynchronously) leaves the loader's lock
  // taken, and exit()'s library teardown then waits for it forever. Nothing
  // here needs that teardown: the pages are written and the output flushed.
  std::fflush(nullptr);
  std::_Exit(exit_status);
}

int scan_pages(const Options& o) {
  imaging::quiet_leptonica();
  // The first 60 s cover sane_init, discovery and opening the device. The watchdog starts before
  // sane_init so a hang there also times out.
  allow(std::chrono::seconds(60));
  start_watchdog();

  SANE_Int version = 0;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) fail(kExitNotFound, "SANE could not be initialised.");
  const SANE_Device** devices = nullptr;
  SANE_Status st = sane_get_devices(&devices, SANE_FALSE);
  if (st != SANE_STATUS_GOOD) fail(kExitNotFound, std::string("Scanner list unavailable: ") + sane_strstatus(st));
  std::string device_name;
  // Two passes: an exact SANE name match wins over a display-name match, even one listed earlier.
  for (const SANE_Device** d = devices; d != nullptr && *d != nullptr && device_name.empty(); ++d) {
    if ((*d)->name != nullptr && o.device == (*d)->name) device_name = (*d)->name;
  }
  for (const SANE_Device** d = devices; d != nullptr && *d != nullptr && device_name.empty(); ++d) {
    if (o.device == scanner::device_display_name(**d)) device_name = (*d)->name;
  }
  if (device_name.empty()) fail(kExitNotFound, "Scanner not found: " + o.device);

  SANE_Handle handle = nullptr;
  st = sane_open(device_name.c_str(), &handle);
  if (st != SANE_STATUS_GOOD) fail(kExitNotFound, "Cannot open scanner " + o.device + ": " + sane_strstatus(st));
  Device dev(handle);
  configure(dev, o);
  // The PNG records the resolution the device accepted after the nearest-value adjustment, falling
  // back to the requested value.
  int dpi = static_cast<int>(std::lround(dev.get_number(SANE_NAME_SCAN_RESOLUTION).value_or(o.dpi)));

  int pages = 0;
  std::string stop_reason;
  // Each page renews the deadline. The inner loop starts and reads frames until the last frame, an
  // error, or three frames (one per colour pass).
  for (int n = 1;; ++n) {
    allow(std::chrono::seconds(120));
    std::vector<Frame> frames;
    st = SANE_STATUS_GOOD;
    for (;;) {
      st = sane_start(handle);
      if (st != SANE_STATUS_GOOD) break;
      frames.emplace_back();
      bool last_frame = true;
      st = read_frame(handle, frames.back(), last_frame);
      if (st != SANE_STATUS_GOOD || last_frame || frames.size() >= 3) break;
    }
    // A status other than good (for example an empty feeder answering sane_start) ends scanning
    // without failing the process. Pages already written stand, and stop_reason is shown only when
    // there are none.
    if (st != SANE_STATUS_GOOD) {
      stop_reason = sane_strstatus(st);
      break;
    }
    auto page = assemble_page(frames);
    frames.clear();
    if (!page) {
      stop_reason = page.error();
      break;
    }
    std::string path = page_path(o.output, n);
    auto written = write_page_png(o.deskew ? deskew(std::move(*page)) : std::move(*page), dpi, path);
    // A write failure is fatal even after earlier pages: the scan is cancelled and the process
    // exits with kExitNoPages.
    if (!written) {
      sane_cancel(handle);
      fail(kExitNoPages, written.error());
    }
    std::printf("%s\n", escape_controls("Scanned page " + std::to_string(n) + ": " + path).c_str());
    std::fflush(stdout);
    ++pages;
    // The glass yields one page; starting again would scan the same sheet.
    if (o.source == "glass") break;
  }
  sane_cancel(handle);
  sane_close(handle);
#ifdef CORVANE_LEAK_CHECKED
  // sane_exit unloads the backends. A buffer a backend lost is then
  // reported from an unknown module, which the sanitizer pass's list of
  // third-party leaks cannot name; checked now, it is still the backend's.
  __lsan_do_leak_check();
#endif
  sane_exit();

  // Exit status 5 if nothing was written, otherwise kExitPages.
  if (pages == 0) fail(kExitNoPages, "No pages were scanned: " + stop_reason);
  std::printf("Scanned %d page(s).\n", pages);
  return kExitPages;
}

}  // namespace corvane::scan_engine

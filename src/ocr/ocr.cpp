#include "ocr/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include "common/files.h"

namespace corvane::ocr {

namespace {

using imaging::Image;

// ---- OpenMP ---------------------------------------------------------------

// Tesseract's LSTM runs its matrix loops in OpenMP teams; on a two-core
// desk machine those teams fight the other engine's thread and a page takes
// four times as long. One thread per engine, pages in parallel instead.
// OMP_THREAD_LIMIT cannot do this from here: libgomp reads it once, when it
// is loaded with Tesseract, before any of our code runs (and setenv in a
// threaded process races with getenv). The OpenMP API can: with no active
// levels allowed, every parallel region runs on the calling thread alone.
// The setting is kept per thread, so each recognising thread makes it.
void single_threaded_openmp() {
  using SetLevels = void (*)(int);
  static const SetLevels set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels != nullptr) set_levels(0);
}

// ---- Engine time --------------------------------------------------------------

// CPU nanoseconds of the threads inside the engines, by kind of work.
std::atomic<long long> g_recognition_ns{0}, g_orientation_ns{0}, g_startup_ns{0};

long long thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Adds the calling thread's CPU time from construction to destruction to a counter.
class EngineClock {
 public:
  explicit EngineClock(std::atomic<long long>& into) : into_(into), start_(thread_cpu_ns()) {}
  ~EngineClock() { into_ += thread_cpu_ns() - start_; }
  EngineClock(const EngineClock&) = delete;
  EngineClock& operator=(const EngineClock&) = delete;

 private:
  std::atomic<long long>& into_;
  long long start_;
};

// ---- Engine pool ------------------------------------------------------------

struct Engine {
  std::string language;
  tesseract::TessBaseAPI api;
};

std::string describe_missing_language(const std::string& language) {
  return "the recognition language \"" + language +
         "\" is not installed (Tesseract could not load its traineddata file)";
}

// An engine that cannot start (its language or orientation data missing) is
// reported with ErrorKind::kNotFound; the commands put their own "engine"
// prefix before exactly those errors, and nothing else here uses that kind.
constexpr ErrorKind kEngineUnavailable = ErrorKind::kNotFound;

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Tesseract's Init writes process-wide parameters, so no two engines of
// either kind start at the same moment.
std::mutex g_create_m;
bool g_quietened = false;  // guarded by g_create_m

// Tesseract prints diagnostics ("Estimating resolution as ...", missing data
// files) on stderr; the scan worker's stderr is its error channel, so they
// go to /dev/null. debug_file is process-wide: set it once, before the first
// Init and before any recognition can be reading it.
void quieten(tesseract::TessBaseAPI& api) {
  if (!g_quietened) {
    api.SetVariable("debug_file", "/dev/null");
    g_quietened = true;
  }
}

Result<std::unique_ptr<Engine>> create_text_engine(const std::string& language) {
  std::lock_guard<std::mutex> l(g_create_m);
  EngineClock clock(g_startup_ns);
  auto e = std::make_unique<Engine>();
  e->language = language;
  quieten(e->api);
  if (e->api.Init(nullptr, language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    return err(kEngineUnavailable, describe_missing_language(language));
  }
  e->api.SetPageSegMode(tesseract::PSM_AUTO);
  return e;
}

Result<std::unique_ptr<Engine>> create_orientation_engine(const std::string&) {
  std::lock_guard<std::mutex> l(g_create_m);
  EngineClock clock(g_startup_ns);
  auto e = std::make_unique<Engine>();
  e->language = "osd";
  quieten(e->api);
  if (e->api.Init(nullptr, "osd", tesseract::OEM_TESSERACT_ONLY) != 0) {
    return err(kEngineUnavailable, "orientation detection is not installed (Tesseract could not load osd.traineddata)");
  }
  e->api.SetPageSegMode(tesseract::PSM_OSD_ONLY);
  return e;
}

// At most `capacity` engines exist, so calls beyond that wait for an engine
// instead of thrashing the caches (and filling the memory) of the ones
// already running; idle engines stay loaded for the next call on any thread.
class EnginePool {
 public:
  using Create = Result<std::unique_ptr<Engine>> (*)(const std::string&);
  EnginePool(Create create, std::string language) : create_(create), language_(std::move(language)) {}

  void configure(std::string language) {
    if (language.empty()) language = "eng";
    std::vector<std::unique_ptr<Engine>> dropped;
    {
      std::lock_guard<std::mutex> l(m_);
      if (language == language_) return;
      language_ = std::move(language);
      live_ -= idle_.size();
      dropped.swap(idle_);
    }
    cv_.notify_all();
  }

  void limit(size_t n) {
    std::vector<std::unique_ptr<Engine>> dropped;
    {
      std::lock_guard<std::mutex> l(m_);
      capacity_ = std::clamp<size_t>(n, 1, cores());
      while (live_ > capacity_ && !idle_.empty()) {
        dropped.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --live_;
      }
    }
    cv_.notify_all();
  }

  Result<std::unique_ptr<Engine>> take() {
    std::string language;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return !idle_.empty() || live_ < capacity_; });
      if (!idle_.empty()) {
        auto e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
      ++live_;
      language = language_;
    }
    auto e = create_(language);
    if (!e) {
      {
        std::lock_guard<std::mutex> l(m_);
        --live_;
      }
      cv_.notify_one();
    }
    return e;
  }

  void give_back(std::unique_ptr<Engine> e) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (e->language == language_ && live_ <= capacity_) {
        idle_.push_back(std::move(e));
      } else {
        --live_;  // started before the language changed, or beyond a lowered cap: retire it
      }
    }
    cv_.notify_one();
    // A retired engine is destroyed here, outside the lock.
  }

 private:
  const Create create_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string language_;
  size_t capacity_ = cores();
  std::vector<std::unique_ptr<Engine>> idle_;
  size_t live_ = 0;  // engines in existence: idle plus lent out
};

EnginePool& text_pool() {
  static EnginePool* p = new EnginePool(create_text_engine, "eng");  // never destroyed: engines may be in use at exit
  return *p;
}

// Orientation detection takes a fraction of a recognition's time, so it gets
// one engine for every three recognising ones (its data is the larger).
size_t orientation_share(size_t text_engines) { return (text_engines + 2) / 3; }

EnginePool& orientation_pool() {
  static EnginePool* p = [] {
    auto* pool = new EnginePool(create_orientation_engine, "osd");
    pool->limit(orientation_share(cores()));
    return pool;
  }();
  return *p;
}

// Borrows an engine for one call and returns it to its pool afterwards.
class Lease {
 public:
  Lease(EnginePool& pool, std::unique_ptr<Engine> e) : pool_(pool), e_(std::move(e)) {}
  ~Lease() {
    if (e_) {
      e_->api.Clear();
      pool_.give_back(std::move(e_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Engine* operator->() { return e_.get(); }
  Engine& operator*() { return *e_; }

 private:
  EnginePool& pool_;
  std::unique_ptr<Engine> e_;
};

// ---- Recognition ------------------------------------------------------------

// Tesseract keeps coordinates in 16-bit boxes.
constexpr int kMaxImageDimension = 32767;

// A line counts as upright when its baseline runs left to right and at most
// about 12 degrees off the horizontal; Tesseract reads a page turned a
// quarter as columns of vertical lines whose baselines run up or down.
constexpr double kMaxBaselineSlope = 0.2;

bool line_is_upright(const tesseract::PageIterator& it) {
  tesseract::Orientation orientation;
  tesseract::WritingDirection direction;
  tesseract::TextlineOrder order;
  float deskew = 0;
  it.Orientation(&orientation, &direction, &order, &deskew);
  if (orientation != tesseract::ORIENTATION_PAGE_UP || direction != tesseract::WRITING_DIRECTION_LEFT_TO_RIGHT) {
    return false;
  }
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  if (!it.Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2)) return false;
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  return dx > 0 && std::fabs(dy) <= kMaxBaselineSlope * dx;
}

std::string strip_line_breaks(const char* s) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  }
  return out;
}

// Tesseract reads grey levels; converting here also flattens alpha and
// colour maps the same way for every input format. A flat grey image is
// handed over as it is: the engine takes its own copy, and callers that run
// several recognitions on one page convert it once.
struct EngineInput {
  Image converted;
  Pix* pix = nullptr;
};
Result<EngineInput> engine_input(const Image& image) {
  EngineInput in;
  if (imaging::is_flat(image) && image.depth() == 8) {
    in.pix = image.pix();
    return in;
  }
  auto grey = imaging::to_grey(image);
  if (!grey) return grey.take_error();
  in.converted = std::move(*grey);
  in.pix = in.converted.pix();
  return in;
}

bool too_large(int width, int height) { return width > kMaxImageDimension || height > kMaxImageDimension; }

std::string too_large_text() {
  return "The image is larger than the recognition engine's maximum dimension of " +
         std::to_string(kMaxImageDimension) + " pixels.";
}

// Words of one text block, held until the block's verdict is known.
struct PendingBlock {
  std::vector<WordCandidate> words;
  std::vector<bool> starts_line;  // per word: the first reported word of its line
  size_t upright_line_words = 0;
  double confidence_sum = 0;
  bool is_text = true;  // Tesseract's layout typed it as text, not noise, image or ruling
};

// The confidence a block is judged by: its words' mean, drawn toward the
// mean of the whole page as if the page lent it kPageConfidenceWeight words.
// A block of one or two words says little by itself (a lone "L" or a
// smudged total can score anything), a block of dozens speaks for itself.
double judged_confidence(const PendingBlock& b, double page_mean) {
  return (b.confidence_sum + kPageConfidenceWeight * page_mean) /
         (static_cast<double>(b.words.size()) + kPageConfidenceWeight);
}

bool block_is_upright(const PendingBlock& b, double judged) {
  if (!b.is_text || b.words.empty()) return false;
  // Most of its words on upright lines, and read with confidence overall.
  if (b.upright_line_words * 2 <= b.words.size()) return false;
  return judged >= kMinBlockConfidence;
}

// Judges every block and reports the words of the upright ones in order.
void finish_page(std::vector<PendingBlock>& blocks, Recognition& out) {
  double sum = 0;
  size_t count = 0;
  for (const auto& b : blocks) {
    if (!b.is_text) continue;
    sum += b.confidence_sum;
    count += b.words.size();
  }
  const double page_mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
  for (auto& b : blocks) {
    const double judged = judged_confidence(b, page_mean);
    const bool upright = block_is_upright(b, judged);
    for (size_t i = 0; i < b.words.size(); ++i) {
      WordCandidate& c = b.words[i];
      c.block_confidence = static_cast<float>(judged);
      c.upright_block = upright;
      if (upright) {
        if (!out.words.empty()) out.text.push_back(b.starts_line[i] ? '\n' : ' ');
        out.text += c.word.text;
        out.words.push_back(c.word);
      }
      out.candidates.push_back(std::move(c));
    }
  }
}

// A word that carries no text: empty, or only white space.
bool is_blank_text(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == ' ' || ch == '\t'; });
}

// ---- Pages that read upside down ---------------------------------------------

// Latin print has far more ascenders than descenders, so the strokes
// sticking out above and below its lines tell a page turned half a turn at a
// glance (Leptonica's up/down test, 5 to 40 milliseconds a page). A page is
// taken as turned when the test's confidence is at least
// kMinUpDownConfidence the wrong way up. Measured on the fixtures' letter,
// delivery notes and invoices upright and turned: 5.1 (a sparse delivery
// note of 34 words) to 20.5 either way; snippets of a line or two score 0.
// The test only decides whether the sample below is read: a wrong verdict
// costs time, never words.
constexpr float kMinUpDownConfidence = 3.0f;

bool page_reads_upside_down(Pix* grey) {
  Pix* binary = pixConvertTo1(grey, 128);
  if (binary == nullptr) return false;
  float up = 0;
  const bool ok = pixUpDownDetect(binary, &up, 0, 0, 0) == 0;
  pixDestroy(&binary);
  return ok && up <= -kMinUpDownConfidence;
}

// The up/down test is a statistic of the whole page, and a small upright
// block on a page held upside down (a slip stapled on the right way up)
// barely moves it; such a block must never be lost. So a page it calls
// turned is confirmed on a sample before recognition is skipped: the first
// words of the longest upright line of every text block, read turned half
// a turn and, where that reads poorly, as they stand. Recognition is
// skipped only when no block's line reads clearly better as it stands.
// Confidence points (0-100) by which one reading of a line must beat the
// other to count. Measured on the fixtures' letter and scanned invoice turned
// half a turn: their text lines read 0 to 61 as they stand and 78 to 97
// turned; rules and logos read 24 to 40 both ways.
constexpr int kSampleMargin = 20;

struct SampleLine {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Of a sampled line only its first words are read, up to about this many
// times the line's height: three to five words tell how a line reads as
// well as the whole line does, at a fraction of the cost.
constexpr int kSampleWidthInHeights = 6;

// The upright line's box cut after the word that reaches
// kSampleWidthInHeights heights from its start; `line` stays where it is.
bool first_words_box(const tesseract::PageIterator& line, SampleLine& out) {
  int left = 0, top = 0, right = 0, bottom = 0;
  if (!line.BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) return false;
  const int limit = left + kSampleWidthInHeights * std::max(1, bottom - top);
  int cut = left;
  tesseract::PageIterator word(line);
  do {
    int wl = 0, wt = 0, wr = 0, wb = 0;
    if (!word.BoundingBox(tesseract::RIL_WORD, &wl, &wt, &wr, &wb)) continue;
    if (wl >= limit) break;
    cut = std::max(cut, wr);
  } while (word.Next(tesseract::RIL_WORD) && !word.IsAtBeginningOf(tesseract::RIL_TEXTLINE));
  if (cut <= left) return false;
  out = {left, top, std::min(cut, right), bottom};
  return true;
}

// The longest upright line of each text block (its first words).
std::vector<SampleLine> sample_lines(tesseract::PageIterator& layout) {
  struct Block {
    SampleLine longest;
    int width = 0;
  };
  std::vector<Block> blocks;
  layout.Begin();
  do {
    if (blocks.empty() || layout.IsAtBeginningOf(tesseract::RIL_BLOCK)) blocks.emplace_back();
    if (!PTIsTextType(layout.BlockType()) || !line_is_upright(layout)) continue;
    SampleLine l;
    if (!first_words_box(layout, l)) continue;
    Block& b = blocks.back();
    if (l.right - l.left > b.width) {
      b.longest = l;
      b.width = l.right - l.left;
    }
  } while (layout.Next(tesseract::RIL_TEXTLINE));
  std::vector<SampleLine> out;
  for (const Block& b : blocks) {
    if (b.width > 0) out.push_back(b.longest);
  }
  return out;
}

// Sampled lines read in one pass: stacked with white space between them on
// one image, read as a block, each word given to the band its middle falls
// in. `turn` says which lines go in turned half a turn. Answers each band's
// mean word confidence, -1 for a band with no word. Leaves the engine in
// single-block mode on another image: the caller sets the page again.
std::vector<int> read_sample(tesseract::TessBaseAPI& api, Pix* page, const std::vector<SampleLine>& lines,
                             const std::vector<bool>& turn) {
  int width = 0, height = 0, tallest = 0;
  for (const SampleLine& l : lines) {
    width = std::max(width, l.right - l.left);
    tallest = std::max(tallest, l.bottom - l.top);
  }
  const int gap = tallest;  // white space around and between the bands
  width += 2 * gap;
  std::vector<int> band_top;
  for (const SampleLine& l : lines) {
    height += gap;
    band_top.push_back(height);
    height += l.bottom - l.top;
  }
  height += gap;
  std::vector<int> mean(lines.size(), -1);
  Pix* sheet = pixCreate(width, height, 8);
  if (sheet == nullptr) return mean;
  pixSetAllArbitrary(sheet, 255);
  for (size_t i = 0; i < lines.size(); ++i) {
    const SampleLine& l = lines[i];
    Box* box = boxCreate(l.left, l.top, l.right - l.left, l.bottom - l.top);
    Pix* clipped = box ? pixClipRectangle(page, box, nullptr) : nullptr;
    boxDestroy(&box);
    if (clipped == nullptr) continue;
    if (turn[i]) pixRotate180(clipped, clipped);
    pixRasterop(sheet, gap, band_top[i], pixGetWidth(clipped), pixGetHeight(clipped), PIX_SRC, clipped, 0, 0);
    pixDestroy(&clipped);
  }
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api.SetImage(sheet);
  pixDestroy(&sheet);  // the engine keeps its own copy
  if (api.Recognize(nullptr) != 0) return mean;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return mean;
  std::vector<double> sum(lines.size(), 0);
  std::vector<int> count(lines.size(), 0);
  do {
    if (it->Empty(tesseract::RIL_WORD)) continue;
    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!raw || is_blank_text(raw.get()) || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) {
      continue;
    }
    const int middle = (top + bottom) / 2;
    for (size_t b = 0; b < lines.size(); ++b) {
      if (middle >= band_top[b] && middle < band_top[b] + (lines[b].bottom - lines[b].top)) {
        sum[b] += it->Confidence(tesseract::RIL_WORD);
        ++count[b];
        break;
      }
    }
  } while (it->Next(tesseract::RIL_WORD));
  for (size_t b = 0; b < lines.size(); ++b) {
    if (count[b] > 0) mean[b] = static_cast<int>(std::lround(sum[b] / count[b]));
  }
  return mean;
}

// Whether the sample says the page is turned: at least two lines read
// well turned half a turn, and of the others none reads clearly better as it
// stands than turned (lines that read poorly both ways, rules, logos,
// stamps, say nothing). The lines are read turned first; only those that
// read poorly turned are read again as they stand, so a page that is turned
// costs one reading of its sample.
constexpr size_t kMinTurnedLines = 2;
// A turned reading this good is taken as the line's right way up: upright
// lines read turned scored 12 to 42.
constexpr int kTurnedLineConfidence = 75;
// Below this a reading as it stands argues for nothing: a block read that
// poorly is not judged upright.
constexpr int kMinUprightLineConfidence = 40;

bool sample_reads_turned(tesseract::TessBaseAPI& api, Pix* page, const std::vector<SampleLine>& lines) {
  if (lines.size() < kMinTurnedLines) return false;
  const std::vector<int> turned = read_sample(api, page, lines, std::vector<bool>(lines.size(), true));
  size_t turned_lines = 0;
  std::vector<SampleLine> doubtful;
  std::vector<int> doubtful_turned;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (turned[i] >= kTurnedLineConfidence) {
      ++turned_lines;
    } else {
      doubtful.push_back(lines[i]);
      doubtful_turned.push_back(turned[i]);
    }
  }
  if (turned_lines < kMinTurnedLines) return false;
  if (doubtful.empty()) return true;
  const std::vector<int> as_is = read_sample(api, page, doubtful, std::vector<bool>(doubtful.size(), false));
  for (size_t i = 0; i < doubtful.size(); ++i) {
    if (as_is[i] >= kMinUprightLineConfidence && as_is[i] >= doubtful_turned[i] + kSampleMargin) return false;
  }
  return true;
}

Result<Recognition> run_recognition(const Image& image, Effort effort) {
  if (too_large(image.width(), image.height())) return err(ErrorKind::kInvalidArgument, too_large_text());
  auto grey = engine_input(image);
  if (!grey) return grey.take_error();

  auto taken = text_pool().take();
  if (!taken) return taken.take_error();
  Lease engine(text_pool(), std::move(*taken));
  single_threaded_openmp();  // per thread: OpenMP keeps its settings per thread
  EngineClock clock(g_recognition_ns);

  tesseract::TessBaseAPI& api = engine->api;
  api.SetImage(grey->pix);
  Recognition out;
  if (effort == Effort::kSkipSideways) {
    // Layout first: a page with no upright line (turned a quarter, or
    // blank) has no block that could be upright, so its recognition, the
    // costly part, is skipped. Recognize() reuses this layout.
    std::unique_ptr<tesseract::PageIterator> layout(api.AnalyseLayout());
    if (!layout) return out;  // nothing on the page
    bool any_upright = false;
    do {
      any_upright = line_is_upright(*layout);
    } while (!any_upright && layout->Next(tesseract::RIL_TEXTLINE));
    if (!any_upright) return out;
    // Upside down, the layout still finds upright lines and recognition
    // reads the whole page into words no block keeps. A clear case is
    // confirmed on a sample and skipped; an unclear one is recognised.
    if (page_reads_upside_down(grey->pix)) {
      const std::vector<SampleLine> lines = sample_lines(*layout);
      layout.reset();
      const bool turned = sample_reads_turned(api, grey->pix, lines);
      api.SetPageSegMode(tesseract::PSM_AUTO);
      if (turned) return out;
      api.SetImage(grey->pix);  // the sample replaced the page; Recognize lays it out again
    }
  }
  if (api.Recognize(nullptr) != 0) return err(ErrorKind::kExternal, "Text recognition failed.");

  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;  // nothing on the page
  std::vector<PendingBlock> blocks;
  bool upright_line = false;
  bool new_line = true;
  do {
    if (blocks.empty() || it->IsAtBeginningOf(tesseract::RIL_BLOCK)) {
      blocks.emplace_back();
      blocks.back().is_text = PTIsTextType(it->BlockType());
    }
    PendingBlock& block = blocks.back();
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      upright_line = line_is_upright(*it);
      new_line = true;
    }
    if (it->Empty(tesseract::RIL_WORD)) continue;
    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!raw || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
    WordCandidate c;
    c.word.text = strip_line_breaks(raw.get());
    // Words the engine produced no text for are its rejects, not words.
    if (is_blank_text(c.word.text)) continue;
    c.word.x = static_cast<float>(left);
    c.word.y = static_cast<float>(top);
    c.word.w = static_cast<float>(right - left);
    c.word.h = static_cast<float>(bottom - top);
    c.confidence = it->Confidence(tesseract::RIL_WORD);
    c.upright_line = upright_line;
    block.starts_line.push_back(new_line);
    new_line = false;
    block.upright_line_words += upright_line ? 1 : 0;
    block.confidence_sum += c.confidence;
    block.words.push_back(std::move(c));
  } while (it->Next(tesseract::RIL_WORD));
  finish_page(blocks, out);
  return out;
}

// Orientation confidence below which the answer counts as "none". Measured
// on Tesseract's scale: pages of print at any quarter turn score 11 to 16, a
// two-line snippet 1.6 to 2. A wrong 180 makes the scan worker turn a good
// page upside down, so a guess must not pass for an answer; the worker's
// own rotation test decides the sparse pages.
constexpr float kMinOrientationConfidence = 2.0f;

Result<double> run_orientation(const Image& image) {
  auto grey = engine_input(image);
  if (!grey) return grey.take_error();
  auto taken = orientation_pool().take();
  if (!taken) return taken.take_error();
  Lease engine(orientation_pool(), std::move(*taken));
  single_threaded_openmp();
  EngineClock clock(g_orientation_ns);
  tesseract::TessBaseAPI& osd = engine->api;
  osd.SetImage(grey->pix);
  int degrees = 0;
  float confidence = 0;
  const char* script = nullptr;
  float script_confidence = 0;
  if (!osd.DetectOrientationScript(&degrees, &confidence, &script, &script_confidence)) return 0.0;
  if (confidence < kMinOrientationConfidence) return 0.0;
  // Tesseract reports how far the text is turned clockwise, as TextAngle does.
  return static_cast<double>(((degrees % 360) + 360) % 360);
}

// Reads a whole file; the error is the system's description only.
Result<std::string> slurp(const std::filesystem::path& path) {
  int e = 0;
  auto bytes = read_whole_file(path, std::numeric_limits<std::uint64_t>::max(), FollowLinks::kYes, e);
  if (!bytes) return err(std::strerror(e));
  return bytes;
}

const char kUnsupported[] = "Unsupported file format. Please upload a valid PNG or JPG image.";
const char kPdf[] = "PDF files are not natively supported by Windows OCR. Please upload a PNG or JPG.";

}  // namespace

// ---- JSON -------------------------------------------------------------------

std::string format_number(float value) {
  if (!std::isfinite(value)) return "0";
  char buf[64];
  // Fixed notation with no precision asks for the shortest round-trip form.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  std::string s(buf, r.ptr);
  if (s == "-0") s = "0";
  return s;
}

namespace {
// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (i + need >= text.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto t = static_cast<unsigned char>(text[i + k]);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}
}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // JSON is UTF-8: a byte that starts no valid sequence (a damaged
      // recognition or language file) becomes U+FFFD, as JSON parsers
      // refuse the whole text otherwise.
      const std::size_t len = utf8_sequence(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, len));
        i += len - 1;
      }
      continue;
    }
    switch (c) {
      case '\r':
      case '\n': break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string word_json(const Word& word) {
  std::string out = "{\"text\":";
  out += json_string(word.text);
  out += ",\"x\":" + format_number(word.x);
  out += ",\"y\":" + format_number(word.y);
  out += ",\"w\":" + format_number(word.w);
  out += ",\"h\":" + format_number(word.h);
  out += "}";
  return out;
}

std::string word_list_json(const std::vector<Word>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += word_json(words[i]);
  }
  out.push_back(']');
  return out;
}

std::string page_result_json(int width, int height, const std::vector<Word>& words) {
  return "{\"width\":" + std::to_string(width) + ", \"height\":" + std::to_string(height) +
         ", \"words\":" + word_list_json(words) + "}";
}

// ---- Entry points -----------------------------------------------------------

void configure(const std::string& language) { text_pool().configure(language); }

void limit_engines(unsigned n) {
  text_pool().limit(n);
  orientation_pool().limit(orientation_share(std::clamp<size_t>(n, 1, cores())));
}

EngineTime engine_time() {
  EngineTime t;
  t.recognition_s = static_cast<double>(g_recognition_ns.load()) / 1e9;
  t.orientation_s = static_cast<double>(g_orientation_ns.load()) / 1e9;
  t.startup_s = static_cast<double>(g_startup_ns.load()) / 1e9;
  return t;
}

Result<Recognition> recognise(const imaging::Image& image, Effort effort) { return run_recognition(image, effort); }

Result<double> detect_text_angle(const imaging::Image& image) { return run_orientation(image); }

bool reads_upside_down(const imaging::Image& image) {
  auto grey = engine_input(image);
  return grey && page_reads_upside_down(grey->pix);
}

Result<std::string> process_ocr_winrt(const std::string& file_path) {
  auto bytes = slurp(file_path);
  if (!bytes) return err("Failed to read temp file: " + bytes.error());
  const std::string& b = *bytes;

  // The decoder is chosen from the first bytes only, never from the name.
  auto starts = [&b](std::initializer_list<unsigned char> sig) {
    if (b.size() < sig.size()) return false;
    size_t i = 0;
    for (unsigned char c : sig) {
      if (static_cast<unsigned char>(b[i++]) != c) return false;
    }
    return true;
  };
  std::string decoder;
  if (b.size() < 3) return err(kUnsupported);
  if (starts({0xFF, 0xD8, 0xFF})) {
    decoder = "jpeg";
  } else if (b.size() == 3) {
    return err(kUnsupported);
  } else if (starts({0x89, 0x50, 0x4E, 0x47})) {
    decoder = "png";
  } else if (starts({0x25, 0x50, 0x44, 0x46})) {
    return err(kPdf);
  } else {
    return err(kUnsupported);
  }

  auto info = imaging::probe_memory(b);
  if (!info) return err("Decoder CreateWithIdAsync error: " + info.error());
  if (info->format != decoder) {
    return err("Decoder CreateWithIdAsync error: the data is not a valid " +
               std::string(decoder == "png" ? "PNG" : "JPEG") + " image");
  }
  // Recognition would refuse it anyway; refusing before decoding spares
  // the memory a giant bitmap takes.
  if (too_large(info->width, info->height)) return err(too_large_text());
  auto image = imaging::decode_memory(b);
  if (!image) return err("GetSoftwareBitmapAsync error: " + image.error());

  auto rec = run_recognition(*image, Effort::kSkipSideways);
  if (!rec) {
    if (rec.error_kind() == kEngineUnavailable)
      return err(kEngineUnavailable, "OcrEngine create error: " + rec.error());
    return rec.take_error();
  }
  return page_result_json(image->width(), image->height(), rec->words);
}

Result<AngleResult> ocr_image_with_angle(const std::filesystem::path& image_path) {
  return ocr_image_with_angle(image_path, TextAngle::kDetect);
}

Result<AngleResult> ocr_image_with_angle(const std::filesystem::path& image_path, TextAngle text_angle) {
  std::error_code ec;
  if (!std::filesystem::exists(image_path, ec)) {
    return err("Failed to get StorageFile: " + std::string(std::strerror(ec ? ec.value() : ENOENT)));
  }
  auto bytes = slurp(image_path);
  if (!bytes) return err("Failed to open file: " + bytes.error());
  return ocr_encoded_with_angle(*bytes, text_angle);
}

Result<AngleResult> ocr_encoded_with_angle(std::string_view bytes, TextAngle text_angle) {
  auto info = imaging::probe_memory(bytes);
  if (!info) return err("Failed to create decoder: " + info.error());
  if (too_large(info->width, info->height)) return err("Failed to recognize text: " + too_large_text());
  auto image = imaging::decode_memory(bytes);
  if (!image) return err("Failed to get SoftwareBitmap: " + image.error());
  // The engines read grey levels only: converted here, the colour image's
  // memory is free again before the long part starts.
  auto grey = imaging::to_grey(*image);
  if (!grey) return ocr_decoded_with_angle(*image, text_angle);
  *image = imaging::Image();
  return ocr_decoded_with_angle(*grey, text_angle);
}

Result<AngleResult> ocr_decoded_with_angle(const imaging::Image& image, TextAngle text_angle) {
  auto rec = run_recognition(image, Effort::kSkipSideways);
  if (!rec) {
    if (rec.error_kind() == kEngineUnavailable)
      return err(kEngineUnavailable, "Failed to create OcrEngine: " + rec.error());
    return err(rec.error_kind(), "Failed to recognize text: " + rec.error());
  }
  AngleResult out;
  out.text = std::move(rec->text);
  out.words_json = word_list_json(rec->words);
  // The angle is a hint: a page too sparse for orientation detection, or an
  // installation without its data, reads as "no angle", as the contract allows.
  if (text_angle == TextAngle::kDetect) {
    auto angle = run_orientation(image);
    out.angle = angle ? *angle : 0.0;
  }
  return out;
}

}  // namespace corvane::ocr

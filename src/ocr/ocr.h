// Text recognition (Tesseract) behind the contracts the UI layer and the scan
// worker rely on.
//
// Thread-safety: every function may be called from any thread; concurrent
// calls recognise in parallel, each on an engine of its own, up to one engine
// per core (or the cap set by limit_engines); further calls wait until an
// engine is free. Engines are
// expensive to start (the language model loads in about 0.2 s), so they are
// kept in a process-wide pool once created and reused by later calls on any
// thread. Tesseract's own OpenMP threading is switched off on every thread
// that recognises: one thread per engine, parallelism comes from concurrent
// calls.
//
// What callers may rely on: the page is judged block by block (Tesseract's
// text blocks), never word by word. A block read upright reports every word
// the engine found in it, whatever that word's own confidence; a block read
// sideways or upside down reports none. Only words without text (the
// engine's rejects) and blocks the layout marks as noise, pictures or rules
// are left out. A page turned by 90, 180 or 270 degrees therefore yields
// clearly fewer words (and letters) than the same page upright; the inbound
// desk's choice of the orientation with the most words and the scan worker's
// upside-down rules depend on this.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "imaging/imaging.h"

namespace corvane::ocr {

// Sets the Tesseract language used by engines created after the call
// (installation setting ocr.language, e.g. "eng" or "eng+afr"; empty means
// "eng"). Call once at start-up; idle engines of another language are dropped.
void configure(const std::string& language);

// The process_ocr_winrt command: a PNG or JPEG file on disk -> the OCR page
// result JSON text ({"width":..,"height":..,"words":[..]}).
Result<std::string> process_ocr_winrt(const std::string& file_path);

// Lowers (or restores) the number of engines that may exist at once, and so
// the calls that recognise at once, to `n` (1 to one per core; one per core
// until called); orientation detection gets one engine per three. Each
// engine with the page it reads holds about 50 MB, so a process that reads
// many large pages at once bounds its memory here. Later calls wait for a
// free engine; engines beyond the new cap retire as they come back.
void limit_engines(unsigned n);

struct AngleResult {
  std::string text;        // whole-page text of the reported words, lines separated by "\n"
  double angle = 0;        // clockwise text angle in degrees (0, 90, 180, 270), 0 when none detected
  std::string words_json;  // "[...]" word list
};

// Recognition for the scan worker: any format Leptonica decodes.
Result<AngleResult> ocr_image_with_angle(const std::filesystem::path& image_path);

// The same, for callers that use only the words or the text: orientation
// detection (about half a second a page) is skipped and the angle is 0.
enum class TextAngle { kDetect, kSkip };
Result<AngleResult> ocr_image_with_angle(const std::filesystem::path& image_path, TextAngle text_angle);

// ocr_image_with_angle for a file whose bytes the caller already holds (the
// scan worker writes a JPEG and recognises what it wrote): the same answer
// and error texts as for the file, without reading it back.
Result<AngleResult> ocr_encoded_with_angle(std::string_view bytes, TextAngle text_angle);
// ... and for an image the caller has already decoded from a file's bytes
// (the scan worker decodes each page once for all its steps).
Result<AngleResult> ocr_decoded_with_angle(const imaging::Image& image, TextAngle text_angle);

// ---- Building blocks, shared with tests and benches ----------------------

// A block is upright when Tesseract's layout reads it page-up and left to
// right, more than half of its words sit on lines whose baseline runs left to
// right within about 12 degrees of the horizontal, and its judged confidence
// reaches kMinBlockConfidence: the mean word confidence (Tesseract's 0-100
// scale) of the block, drawn toward the page's mean as if the page added
// kPageConfidenceWeight words of its own mean to the block.
//
// Chosen by measurement (`ocr_bench --blocks`) on the fixtures' scanned
// invoice (300 dpi, grain, blur, 1.5 degree skew, JPEG 70) and letter: upright,
// block means ran from 3 to 97 (a lone smudged word at 3, two-word blocks at
// 45 to 59) while every judged confidence was 75 or more; turned 180 degrees,
// the engine still produced as many "words", in blocks whose means reached 67
// for two words but whose judged confidence stayed at 39 or less. 60 lies in
// the middle of that gap. A page turned a quarter has no upright line, so
// nothing of it is recognised at all.
inline constexpr double kMinBlockConfidence = 60.0;
inline constexpr double kPageConfidenceWeight = 8.0;

struct Word {
  std::string text;
  float x = 0, y = 0, w = 0, h = 0;  // bounding rectangle in pixels of the recognised image
};

// Shortest decimal that reads back as the same float; no exponent, no point
// for whole numbers (12, 40.5, 16.25). Non-finite values are written as 0.
std::string format_number(float value);
// A JSON string literal of `text` with every CR and LF removed and every byte
// that is not part of valid UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view text);
// {"text":..,"x":..,"y":..,"w":..,"h":..}
std::string word_json(const Word& word);
// The word objects joined with "," inside square brackets.
std::string word_list_json(const std::vector<Word>& words);
// {"width":W, "height":H, "words":[...]}
std::string page_result_json(int width, int height, const std::vector<Word>& words);

// One recognised word before filtering, for measurement.
struct WordCandidate {
  Word word;
  float confidence = 0;        // 0-100
  bool upright_line = false;   // on a horizontal, left-to-right line
  float block_confidence = 0;  // its block's judged confidence
  bool upright_block = false;  // its block was judged upright: the word is reported
};

struct Recognition {
  std::vector<Word> words;  // reported words in reading order
  std::string text;         // their text, words joined by " ", lines by "\n"
  // Every word with text the engine produced, in reading order; empty when
  // recognition was skipped (no upright line, or a page found upside down).
  std::vector<WordCandidate> candidates;
};

// How much of a page is recognised. kSkipSideways stops after layout
// analysis when no line is upright: such a page cannot have an upright block,
// so its words would all be dropped anyway and the answer is the same as
// kFull's (no reported words), at a fraction of the cost. It also stops when
// the page reads upside down as a whole (reads_upside_down) and the first
// words of a line of every text block confirm it: read turned half a turn
// they read well, or read as they stand they read no better than turned. A
// block that reads upright keeps the page recognised. kFull recognises
// every page; tests and benches compare the two.
enum class Effort { kSkipSideways, kFull };

// Recognises a decoded image on a pooled engine. Errors: "OcrEngine create
// error: ..." style texts are added by the two entry points; here the error
// text is the bare description.
Result<Recognition> recognise(const imaging::Image& image, Effort effort = Effort::kSkipSideways);

// CPU seconds spent inside the engines by every thread of the process so
// far: recognition (layout and reading, from handing the grey page over to
// collecting the words), orientation detection, and engine start-up. The
// benches tell the engines' share of a run from the image work around it.
struct EngineTime {
  double recognition_s = 0;
  double orientation_s = 0;
  double startup_s = 0;
  double total() const { return recognition_s + orientation_s + startup_s; }
};
EngineTime engine_time();

// Orientation detection: clockwise angle of the text (0, 90, 180, 270), or 0
// when the page has too little text to tell.
Result<double> detect_text_angle(const imaging::Image& image);

// Whether the page's print, taken as a whole, is clearly upside down, by the
// shape of its letters (far more ascenders than descenders in Latin print):
// a few milliseconds a page, false when the page has too little text to
// tell. The first of kSkipSideways's two checks before it skips a page.
bool reads_upside_down(const imaging::Image& image);

}  // namespace corvane::ocr

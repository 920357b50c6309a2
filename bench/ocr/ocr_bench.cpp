// Recognition benchmark: our recognition against the tesseract command-line
// program on the same rendered invoice page, the inbound desk's four
// orientations sequential and in flight at once, word accuracy against the
// drawn text, and the orientation the desk would choose for each rotation.
//
//   cmake --build BUILD --target ocr_bench && BUILD/bench/ocr/ocr_bench
//   ocr_bench [--keep DIR]     figures as text on stdout (DIR keeps the images)
//   ocr_bench --measure        also the block verdicts per orientation
//   ocr_bench --blocks FILE..  only the block verdicts of the given images
// Needs imagemagick, fonts-dejavu-core and the tesseract program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/imaging.h"
#include "invoice_page.h"
#include "ocr/ocr.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ocr_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs the tesseract program the way an operator would at its best setting
// on this machine (one OpenMP thread) and returns the text it printed.
std::string run_tesseract_cli(const fs::path& image, const fs::path& out_txt, double* seconds, double* cpu) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env_store.emplace_back(*e);
  }
  env_store.emplace_back("OMP_THREAD_LIMIT=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"tesseract", image.string(), "stdout"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_txt.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tesseract", &fa, nullptr, argv.data(), envp.data()) != 0) die("cannot start tesseract");
  int status = 0;
  rusage child{};
  wait4(pid, &status, 0, &child);
  *seconds = seconds_since(t0);
  *cpu = static_cast<double>(child.ru_utime.tv_sec + child.ru_stime.tv_sec) +
         static_cast<double>(child.ru_utime.tv_usec + child.ru_stime.tv_usec) / 1e6;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("tesseract failed");
  std::ifstream in(out_txt);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Share of ground-truth words found among the recognised words (each
// recognised word counts once); the words not found go to `missed`.
double word_accuracy(const std::vector<std::string>& truth, const std::vector<std::string>& got,
                     std::vector<std::string>* missed = nullptr) {
  std::map<std::string, int> bag;
  for (const auto& w : got) ++bag[w];
  int hit = 0;
  for (const auto& w : truth) {
    auto it = bag.find(w);
    if (it != bag.end() && it->second > 0) {
      --it->second;
      ++hit;
    } else if (missed != nullptr) {
      missed->push_back(w);
    }
  }
  return truth.empty() ? 0 : static_cast<double>(hit) / static_cast<double>(truth.size());
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct PageResult {
  std::vector<std::string> words;
  double seconds = 0;
  double cpu = 0;  // CPU seconds of the calling thread
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

PageResult recognise_file(const fs::path& path) {
  const double c0 = thread_cpu_seconds();
  const auto t0 = Clock::now();
  auto r = ocr::process_ocr_winrt(path.string());
  PageResult out;
  out.seconds = seconds_since(t0);
  out.cpu = thread_cpu_seconds() - c0;
  if (!r) die("process_ocr_winrt: " + r.error());
  auto j = nlohmann::json::parse(*r);
  for (const auto& w : j["words"]) out.words.push_back(w["text"].get<std::string>());
  return out;
}

std::vector<PageResult> recognise_in_flight(const std::vector<fs::path>& paths, double* wall) {
  std::vector<PageResult> results(paths.size());
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = recognise_file(paths[i]); });
  }
  for (auto& t : threads) t.join();
  *wall = seconds_since(t0);
  return results;
}

// How many cores the machine gives this process right now: two threads spin
// for half a second and their CPU time is divided by the wall time. On a
// shared machine this bounds what running calls in parallel can gain.
double cores_available() {
  std::vector<double> cpu(2);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const double c0 = thread_cpu_seconds();
      volatile unsigned long x = 0;
      while (seconds_since(t0) < 0.5) {
        for (int k = 0; k < 100000; ++k) x = x + 1;
      }
      cpu[i] = thread_cpu_seconds() - c0;
    });
  }
  for (auto& t : threads) t.join();
  return (cpu[0] + cpu[1]) / seconds_since(t0);
}

imaging::Image load(const fs::path& p) {
  auto img = imaging::decode_file(p);
  if (!img) die(img.error());
  return std::move(*img);
}

// The UI's rotateImage: a quarter turn clockwise, re-encoded as JPEG 0.95.
fs::path turn_quarter(const fs::path& in, const fs::path& out) {
  auto turned = imaging::rotate_quarter(load(in), 90);
  if (!turned) die(turned.error());
  auto w = imaging::write_jpeg(*turned, out, 95);
  if (!w) die(w.error());
  return out;
}

// Per text block: how many words, how many on upright lines, their mean
// confidence and the verdict. Blocks are told apart by a change of mean.
void print_blocks(const char* label, const imaging::Image& img) {
  auto r = ocr::recognise(img);
  if (!r) die(r.error());
  std::printf("  %-5s reported %zu of %zu engine words; blocks (words/upright-line words/mean conf/verdict):", label,
              r->words.size(), r->candidates.size());
  size_t i = 0;
  while (i < r->candidates.size()) {
    size_t j = i, on_upright = 0;
    while (j < r->candidates.size() && r->candidates[j].block_confidence == r->candidates[i].block_confidence &&
           r->candidates[j].upright_block == r->candidates[i].upright_block) {
      on_upright += r->candidates[j].upright_line ? 1 : 0;
      ++j;
    }
    std::printf(" [%zu/%zu/%.0f/%s]", j - i, on_upright, static_cast<double>(r->candidates[i].block_confidence),
                r->candidates[i].upright_block ? "up" : "no");
    i = j;
  }
  std::printf("\n");
}

void print_turns(const imaging::Image& img) {
  for (int k = 0; k < 4; ++k) {
    auto turned = imaging::rotate_quarter(img, k * 90);
    if (!turned) die(turned.error());
    print_blocks((std::to_string(k * 90) + "°").c_str(), *turned);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool measure = false;
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc) {
      // The block verdicts of one image in its four quarter turns.
      for (++i; i < argc; ++i) {
        std::printf("%s\n", argv[i]);
        print_turns(load(argv[i]));
      }
      return 0;
    }
    if (std::strcmp(argv[i], "--measure") == 0)
      measure = true;
    else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
      keep = argv[++i];
    else
      die(std::string("unknown argument ") + argv[i]);
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("ocr_bench_" + std::to_string(getpid())) : keep;
  fs::create_directories(dir);

  // The page as the inbound desk sees it: rendered at 300 DPI, normalised to
  // 1500 px wide and saved as JPEG 0.95.
  auto page = bench::render_invoice(dir / "invoice_300dpi.png");
  if (!page) die(page.error());
  const auto truth = bench::truth_words(*page);
  auto normal = imaging::resize_to_width(load(dir / "invoice_300dpi.png"), 1500, imaging::HeightRounding::kRoundHalfUp);
  if (!normal) die(normal.error());
  const fs::path p0 = dir / "page_0.jpg";
  if (auto w = imaging::write_jpeg(*normal, p0, 95); !w) die(w.error());
  double loadavg[3] = {0, 0, 0};
  getloadavg(loadavg, 3);
  std::printf("load average at start: %.2f (other work on the machine skews the parallel figures)\n", loadavg[0]);
  std::printf("page: %d x %d, %zu ground-truth words, %u cores\n", normal->width(), normal->height(), truth.size(),
              std::thread::hardware_concurrency());

  // Engine start-up is paid once per process; the pool hides it from calls.
  const auto tw = Clock::now();
  {
    // Four recognitions at once start four engines; the pool keeps them.
    auto page = imaging::decode_file(p0);
    if (!page) die(page.error());
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) starters.emplace_back([&] { (void)ocr::recognise(*page); });
    for (auto& t : starters) t.join();
  }
  std::printf("engine start-up (one engine per core, once per process): %.2f s\n", seconds_since(tw));

  // (a) one recognition through our code; (b) the peer on the same file.
  std::vector<double> ours, peer, ours_cpu, peer_cpu;
  PageResult upright;
  std::string peer_text;
  for (int i = 0; i < 3; ++i) {
    upright = recognise_file(p0);
    ours.push_back(upright.seconds);
    ours_cpu.push_back(upright.cpu);
    double s = 0, c = 0;
    peer_text = run_tesseract_cli(p0, dir / "peer.txt", &s, &c);
    peer.push_back(s);
    peer_cpu.push_back(c);
  }
  const double a = median(ours), b = median(peer);
  std::printf("(a) one recognition, ours:            %.3f s (median of 3)\n", a);
  std::printf("(b) tesseract CLI, OMP_THREAD_LIMIT=1: %.3f s (median of 3)\n", b);
  std::printf("    ratio ours / peer: %.2f (target <= 0.85)\n", a / b);
  // CPU time is steadier than wall time when the machine is shared.
  std::printf("    CPU seconds: ours %.3f, peer %.3f, ratio %.2f\n", median(ours_cpu), median(peer_cpu),
              median(ours_cpu) / median(peer_cpu));

  std::vector<std::string> missed;
  const double acc = word_accuracy(truth, upright.words, &missed);
  const double peer_acc = word_accuracy(truth, split_words(peer_text));
  std::printf("word accuracy vs ground truth: ours %.1f %% (%zu words reported), peer %.1f %% (target >= 98 %%)\n",
              acc * 100, upright.words.size(), peer_acc * 100);
  if (!missed.empty()) {
    std::printf("    not found:");
    for (const auto& w : missed) std::printf(" [%s]", w.c_str());
    std::printf("\n");
  }
  if (std::find(upright.words.begin(), upright.words.end(), page->invoice_number) == upright.words.end()) {
    std::printf("    invoice number %s NOT among the words\n", page->invoice_number.c_str());
  }

  // (c) the desk's four orientations: attempt k is the page turned k quarters.
  std::vector<fs::path> turns = {p0};
  for (int k = 1; k < 4; ++k) {
    turns.push_back(turn_quarter(turns.back(), dir / ("page_" + std::to_string(k * 90) + ".jpg")));
  }
  const double cores_before = cores_available();
  std::vector<double> seq_runs, par_runs;
  double seq_cpu = 0, par_cpu = 0;
  std::vector<size_t> counts(4);
  for (int rep = 0; rep < 2; ++rep) {
    double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int k = 0; k < 4; ++k)
      counts[static_cast<size_t>(k)] = recognise_file(turns[static_cast<size_t>(k)]).words.size();
    seq_runs.push_back(seconds_since(t0));
    seq_cpu += cpu_seconds() - c0;
    c0 = cpu_seconds();
    double wall = 0;
    recognise_in_flight(turns, &wall);
    par_runs.push_back(wall);
    par_cpu += cpu_seconds() - c0;
  }
  const double seq = median(seq_runs), par = median(par_runs);
  std::printf("(c) four orientations sequential: %.2f s; four in flight at once: %.2f s; ratio %.2f (target <= 0.55)\n",
              seq, par, par / seq);
  // CPU seconds per wall second: how many cores the run actually got (the
  // machine is shared, so the other core may be busy with someone else).
  std::printf(
      "    cores used: sequential %.2f, in flight %.2f; a two-thread spin got %.2f cores before and %.2f after\n",
      seq_cpu / (seq_runs[0] + seq_runs[1]), par_cpu / (par_runs[0] + par_runs[1]), cores_before, cores_available());
  std::printf("    words reported at 0/90/180/270: %zu / %zu / %zu / %zu\n", counts[0], counts[1], counts[2],
              counts[3]);

  // (e) the desk's whole four-orientation step (the four attempts in flight
  // at once, as the desk sends them) against one recognition by the
  // tesseract program, measured alternately so both see the same machine.
  {
    std::vector<double> step_runs, cli_runs, step_cpu_runs, cli_cpu_runs;
    for (int rep = 0; rep < 3; ++rep) {
      double s = 0, c = 0;
      (void)run_tesseract_cli(p0, dir / "peer.txt", &s, &c);
      cli_runs.push_back(s);
      cli_cpu_runs.push_back(c);
      const double c0 = cpu_seconds();
      double wall = 0;
      recognise_in_flight(turns, &wall);
      step_runs.push_back(wall);
      step_cpu_runs.push_back(cpu_seconds() - c0);
    }
    const double step = median(step_runs), cli = median(cli_runs);
    std::printf(
        "(e) four-orientation step: %.2f s; one tesseract CLI recognition: %.2f s; ratio %.2f (target <= 1.0)\n", step,
        cli, step / cli);
    std::printf(
        "    CPU seconds: step %.2f, CLI %.2f; on two free cores the step's wall time is at least half its CPU: "
        "%.2f x the CLI\n",
        median(step_cpu_runs), median(cli_cpu_runs), median(step_cpu_runs) / 2 / median(cli_cpu_runs));
    // Where the step's time goes: each attempt alone, CPU seconds of the
    // recognising thread (layout only for a sideways attempt).
    std::printf("    per attempt, alone (CPU s):");
    for (size_t k = 0; k < turns.size(); ++k) {
      const PageResult r = recognise_file(turns[k]);
      std::printf(" +%zu: %.2f (%zu words)", k * 90, r.cpu, r.words.size());
    }
    std::printf("\n");
  }

  // (f) word recall on the scanned invoice fixture (300 dpi, grain, blur,
  // skew, JPEG 70) against its drawn text: ours vs the tesseract program.
  {
    const fs::path scan = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/ocr/invoice_scan.jpg";
    std::ifstream truth_in(fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/ocr/invoice_scan.txt");
    std::stringstream truth_text;
    truth_text << truth_in.rdbuf();
    const auto scan_truth = split_words(truth_text.str());
    const PageResult ours_scan = recognise_file(scan);
    double s = 0, c = 0;
    const auto cli_words = split_words(run_tesseract_cli(scan, dir / "scan.txt", &s, &c));
    const double ours_recall = word_accuracy(scan_truth, ours_scan.words);
    const double cli_recall = word_accuracy(scan_truth, cli_words);
    std::printf(
        "(f) scanned invoice, word recall: ours %.1f %% (%zu words reported), CLI %.1f %%; ratio %.3f (target >= "
        "1.0)\n",
        ours_recall * 100, ours_scan.words.size(), cli_recall * 100, ours_recall / cli_recall);
  }

  // (d) for each rotation of the page, the desk tries four quarter turns of
  // it (each one re-encoded, as the UI does) and keeps the attempt with the
  // most words; ties go to the earlier attempt.
  int correct = 0;
  for (int r = 0; r < 4; ++r) {
    std::vector<fs::path> attempts = {turns[static_cast<size_t>(r)]};
    for (int k = 1; k < 4; ++k) {
      attempts.push_back(
          turn_quarter(attempts.back(), dir / ("desk_r" + std::to_string(r) + "_a" + std::to_string(k) + ".jpg")));
    }
    double wall = 0;
    auto results = recognise_in_flight(attempts, &wall);
    size_t best = 0;
    for (size_t k = 1; k < 4; ++k) {
      if (results[k].words.size() > results[best].words.size()) best = k;
    }
    const int upright_attempt = (4 - r) % 4;
    const bool ok = static_cast<int>(best) == upright_attempt;
    correct += ok ? 1 : 0;
    size_t runner_up = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (static_cast<int>(k) != upright_attempt) runner_up = std::max(runner_up, results[k].words.size());
    }
    std::printf(
        "(d) page turned %3d: attempts %zu / %zu / %zu / %zu words -> chose +%d, %s (upright %zu vs best other %zu)\n",
        r * 90, results[0].words.size(), results[1].words.size(), results[2].words.size(), results[3].words.size(),
        static_cast<int>(best) * 90, ok ? "correct" : "WRONG",
        results[static_cast<size_t>(upright_attempt)].words.size(), runner_up);
  }
  std::printf("    orientation chosen correctly for %d of 4 rotations (target 4)\n", correct);

  if (measure) {
    std::printf("block verdicts (mean confidence threshold %.0f):\n", static_cast<double>(ocr::kMinBlockConfidence));
    print_turns(load(p0));
    for (int k = 0; k < 4; ++k) {
      auto angle = ocr::detect_text_angle(load(turns[static_cast<size_t>(k)]));
      std::printf("  orientation detection, page turned %d: angle %.0f\n", k * 90, angle ? *angle : -1.0);
    }
  }

  if (keep.empty()) fs::remove_all(dir);
  return 0;
}

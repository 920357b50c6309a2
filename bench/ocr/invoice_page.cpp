/*
 * Builds one ImageMagick `convert` command that draws a supplier invoice on a white 2480x3508
 * canvas, and records every drawn string as ground truth. In `render_invoice`, each `text` call
 * adds its draw arguments to `args` and its string to `page.lines`, so both stay in drawing order.
 * `convert` then runs once through `run`, and the page is returned only if it exits with status 0.
 * `truth_words` turns the recorded lines into the word list that recognised text is scored
 * against.
 */
#include "invoice_page.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

// Handed to posix_spawnp so that `convert` inherits this process's environment.
extern char** environ;

namespace corvane::bench {

namespace {

const char kRegular[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// One table row, with the price in whole cents so that every amount and total stays exact integer
// arithmetic.
struct Item {
  const char* code;
  const char* description;
  int qty;
  int unit_cents;
};

const Item kItems[] = {
    {"KS-1042", "Steel shelving bracket", 12, 4550},    {"KS-2210", "Pallet wrap 500mm clear", 6, 18900},
    {"KS-0317", "Safety gloves size L", 24, 3275},      {"KS-5521", "Hand pallet jack 2.5t", 1, 689900},
    {"KS-4408", "Cable ties black 300mm", 10, 8995},    {"KS-0990", "Packing tape brown 48mm", 36, 2450},
    {"KS-7301", "Cardboard box double wall", 50, 1840}, {"KS-6612", "Label printer ribbon", 4, 31250},
    {"KS-2876", "Forklift battery water", 8, 9500},     {"KS-3150", "Warehouse broom heavy duty", 3, 21999},
    {"KS-8043", "Hi-vis vest orange", 15, 6500},        {"KS-1187", "Steel toe boots size 9", 2, 84500},
    {"KS-9920", "Stretch film dispenser", 2, 42750},    {"KS-4015", "Bin label holders", 100, 385},
    {"KS-3333", "Fire extinguisher 4.5kg", 2, 79900},
};

// Groups the rand part in threes from the right. For example, 689900 cents gives whole "6899"; a
// space goes before index 1 because (4-1)%3 is 0, so the result is "6 899.00".
std::string money(long cents) {
  // Thousands separated with a space, as South African invoices print them.
  const std::string whole = std::to_string(cents / 100);
  std::string out;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ' ';
    out += whole[i];
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%02ld", cents % 100);
  return out + frac;
}

// posix_spawnp searches PATH for args[0]. Returns the child's exit status, or -1 if the spawn or
// the wait fails or the child did not exit normally.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<InvoicePage> render_invoice(const std::filesystem::path& png) {
  InvoicePage page;
  page.invoice_number = "INV-20417";
  std::vector<std::string> args = {"convert", "-size", "2480x3508", "xc:white", "-fill", "black"};
  // The position is passed as a "+x+y" offset to -annotate. Every drawn string is also pushed onto
  // page.lines, so each draw adds exactly one ground-truth entry.
  auto text = [&](const char* font, int size, int x, int y, const std::string& s) {
    args.insert(args.end(), {"-font", font, "-pointsize", std::to_string(size), "-annotate",
                             "+" + std::to_string(x) + "+" + std::to_string(y), s});
    page.lines.push_back(s);
  };
  text(kBold, 72, 180, 260, "Kestrel Industrial Supplies (Pty) Ltd");
  text(kRegular, 44, 180, 340, "14 Foundry Road, Germiston, 1401");
  text(kRegular, 44, 180, 400, "Tel: 011 555 0192  VAT No: 4870231956");
  text(kBold, 88, 1500, 560, "TAX INVOICE");
  text(kRegular, 46, 180, 700, "Invoice No: " + page.invoice_number);
  text(kRegular, 46, 180, 770, "Order No: PO-88213");
  text(kRegular, 46, 180, 840, "Date: 2026-11-03");
  text(kRegular, 46, 1300, 700, "Bill To: Corvane Warehouse");
  text(kRegular, 46, 1300, 770, "Unit 7 Linbro Park");
  text(kRegular, 46, 1300, 840, "Johannesburg 2065");
  // These two rules sit above and below the column headings, whose baseline is y 1020.
  args.insert(args.end(), {"-stroke", "black", "-strokewidth", "3", "-draw", "line 180,960 2300,960", "-draw",
                           "line 180,1040 2300,1040", "-stroke", "none"});
  text(kBold, 44, 180, 1020, "Code");
  text(kBold, 44, 480, 1020, "Description");
  text(kBold, 44, 1420, 1020, "Qty");
  text(kBold, 44, 1640, 1020, "Unit Price");
  text(kBold, 44, 2010, 1020, "Amount");
  long subtotal = 0;
  int y = 1120;
  for (const Item& item : kItems) {
    // The product is widened to long before summing; the largest row here is 1 x 689900 cents.
    const long amount = static_cast<long>(item.qty) * item.unit_cents;
    subtotal += amount;
    text(kRegular, 42, 180, y, item.code);
    text(kRegular, 42, 480, y, item.description);
    text(kRegular, 42, 1420, y, std::to_string(item.qty));
    text(kRegular, 42, 1640, y, money(item.unit_cents));
    text(kRegular, 42, 2010, y, money(amount));
    y += 80;
  }
  // Draws the rule 30 px above where the next row would start, just under the last item.
  args.insert(args.end(),
              {"-stroke", "black", "-strokewidth", "3", "-draw",
               "line 1400," + std::to_string(y - 30) + " 2300," + std::to_string(y - 30), "-stroke", "none"});
  // VAT of 15% in cents, rounded half up by the +50. For example, a subtotal of 12345 gives
  // (185175+50)/100 = 1852.
  const long vat = (subtotal * 15 + 50) / 100;
  y += 50;
  text(kRegular, 46, 1420, y, "Subtotal");
  text(kRegular, 46, 2010, y, money(subtotal));
  text(kRegular, 46, 1420, y + 80, "VAT 15%%");
  page.lines.back() = "VAT 15%";  // ImageMagick expands % escapes; one % is drawn
  text(kRegular, 46, 2010, y + 80, money(vat));
  text(kBold, 50, 1420, y + 170, "Total Due");
  text(kBold, 50, 2010, y + 170, money(subtotal + vat));
  text(kRegular, 42, 180, 3250, "Payment due within 30 days. Please quote the invoice number.");
  text(kRegular, 42, 180, 3320, "Bank: First National, Account 62841937015, Branch 250655");
  args.push_back(png.string());
  if (run(args) != 0) return err("could not render the invoice page with ImageMagick's convert");
  return page;
}

// Splits on white space, so "Invoice No: INV-20417" yields three words, and "Invoice" and "No:"
// count as separate words.
std::vector<std::string> truth_words(const InvoicePage& page) {
  std::vector<std::string> words;
  for (const auto& line : page.lines) {
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
  }
  return words;
}

}  // namespace corvane::bench

/*
 * Registers the three cover-sheet commands through the caller's AddCommand. Each one is a lambda
 * holding a reference to the CommandContext, so the context must live as long as the table.
 * make_cover_sheet writes a sheet's PDF into the temporary working folder and opens it.
 * save_cover_sheet copies the file with the same id out of that same folder, so it only finds
 * sheets that were made before. split_cover_batches parses a finished scan's JSON, splits it by
 * the given sheet ids and writes the split's notes to the scanner log.
 */
#include "host/cover_commands.h"

#include <glib.h>

#include <set>

#include "common/log.h"
#include "common/paths.h"
#include "host/commands.h"
#include "scanner/cover_sheet.h"

namespace corvane::host {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shared by make and save, so both resolve the same folder; if the user's temporary folder cannot
// be found, that error is passed on unchanged.
Result<fs::path> sheet_folder(const std::string& tmpdir) {
  auto base = user_temp_dir(tmpdir);
  if (!base) return base.take_error();
  return temp_working_dir(*base);
}

// Reads `id` as text first, so a missing or non-text id gets the reader's own message. Only then
// is its form checked, and that error uses the same "invalid args" shape.
Result<std::string> sheet_id(const json& a, const char* cmd) {
  auto id = args::text(a, "id", cmd);
  if (!id) return id.take_error();
  if (!scanner::cover::valid_sheet_id(*id)) {
    return err(ErrorKind::kInvalidArgument,
               std::string("invalid args `id` for command `") + cmd + "`: not a cover sheet id");
  }
  return *id;
}

// Documents folder of the desktop, else the home folder; a later copy of one
// sheet replaces the earlier.
fs::path save_folder() {
  // GLib gives null when the desktop names no Documents folder. A named folder that does not exist
  // also falls back to the home folder.
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (docs != nullptr && fs::is_directory(docs)) return docs;
  return g_get_home_dir();
}

}  // namespace

void add_cover_sheet_commands(const CommandContext& ctx, const AddCommand& add) {
  using A = ArgType;
  add("make_cover_sheet", false,
      {{"id", A::kText}, {"subject", A::kText}, {"recipients", A::kTextList}, {"company", A::kText}},
      [&ctx](const json& a) -> Result<json> {
        const char* cmd = "make_cover_sheet";
        // Every argument is read before the id's form is judged, so a missing one
        // is named even beside a bad id.
        auto subject = args::text(a, "subject", cmd);
        if (!subject) return subject.take_error();
        auto recipients = args::text_list(a, "recipients", cmd);
        if (!recipients) return recipients.take_error();
        auto company = args::text(a, "company", cmd);
        if (!company) return company.take_error();
        auto id = sheet_id(a, cmd);
        if (!id) return id.take_error();
        auto dir = sheet_folder(ctx.tmpdir);
        if (!dir) return dir.take_error();
        auto path = scanner::cover::write_sheet_pdf({*id, *subject, *recipients, *company}, *dir);
        if (!path) return path.take_error();
        // With no opener the PDF is still written and its path is returned.
        if (ctx.open_uri) {
          gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
          if (uri != nullptr) ctx.open_uri(uri);
          g_free(uri);
        }
        return json(path->string());
      });
  add("save_cover_sheet", false, {{"id", A::kText}}, [&ctx](const json& a) -> Result<json> {
    auto id = sheet_id(a, "save_cover_sheet");
    if (!id) return id.take_error();
    auto dir = sheet_folder(ctx.tmpdir);
    if (!dir) return dir.take_error();
    // For an id X, the file looked for is cover_sheet_X.pdf in the working folder, and the copy
    // keeps that name.
    fs::path from = *dir / ("cover_sheet_" + *id + ".pdf");
    fs::path to = save_folder() / from.filename();
    std::error_code ec;
    // A missing source, like any other copy failure, lands in ec and comes back as an I/O error
    // that names the destination.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return err(ErrorKind::kIo, "Could not save " + to.string() + ": " + os_error_text(ec.value()));
    return json(to.string());
  });
  add("split_cover_batches", true, {{"scan", A::kText}, {"sheets", A::kTextList}, {"lookupFailure", A::kText}},
      [&ctx](const json& a) -> Result<json> {
        const char* cmd = "split_cover_batches";
        auto text = args::text(a, "scan", cmd);
        if (!text) return text.take_error();
        auto sheets = args::text_list(a, "sheets", cmd);
        if (!sheets) return sheets.take_error();
        // Why the endpoint could not be asked about the sheets not found here; "" when it was.
        auto why = args::text(a, "lookupFailure", cmd);
        if (!why) return why.take_error();
        const std::string lookup_failure = *why;
        // Parses without exceptions. Bad text yields a discarded value, which is not an object, so
        // it gets the same error as valid JSON that is not an object.
        json scan = json::parse(*text, nullptr, false);
        if (!scan.is_object()) {
          return err(ErrorKind::kInvalidArgument,
                     "invalid args `scan` for command `split_cover_batches`: not a scan result");
        }
        auto temp = user_temp_dir(ctx.tmpdir);
        if (!temp) return temp.take_error();
        // The sheet ids become a set, so an id repeated in the list counts once.
        auto split = scanner::cover::split_scan(scan, std::set<std::string>(sheets->begin(), sheets->end()), *temp,
                                                lookup_failure);
        if (!split) return split.take_error();
        const ScannerLog log(*temp);
        // Each note goes to the scanner log under a "Cover sheets: " prefix, and then the whole
        // split is returned to the page.
        for (const auto& note : split->at("notes")) log("Cover sheets: " + note.get<std::string>());
        return *split;
      });
}

}  // namespace corvane::host

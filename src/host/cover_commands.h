// The cover-sheet commands of the command table: make (and open) a sheet's
// PDF, save a copy of it, and split a finished scan by its sheets.
//
// Owns nothing: the commands use the table's CommandContext. Threads are as
// the command table says (sync ones on the GUI thread, async ones on its
// workers); failures are the Results of the cover-sheet module, shown as they are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/commands.h"

namespace corvane::host {

using AddCommand = std::function<void(const char* name, bool async, std::vector<ArgSpec> args,
                                      std::function<Result<nlohmann::json>(const nlohmann::json&)> run)>;

// Registers make_cover_sheet (sync: it opens the viewer from the GUI thread),
// save_cover_sheet (sync) and split_cover_batches (async). `ctx` outlives the table.
void add_cover_sheet_commands(const CommandContext& ctx, const AddCommand& add);

}  // namespace corvane::host

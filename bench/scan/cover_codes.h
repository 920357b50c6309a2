// The scan bench's figure for cover sheets: what looking for a code adds to
// each kept page, beside the page's own recognition.
#pragma once

#include <filesystem>

// Prints the time the code reader takes per prepared (1500-px) page of
// `pages_dir`'s page-*.png, and on a rendered cover sheet, against the
// recognition of the same page. `work` is a folder it may write in.
void print_cover_code_cost(const std::filesystem::path& pages_dir, const std::filesystem::path& work);

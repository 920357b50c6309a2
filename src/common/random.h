// Random bytes from the system's secure source, for tokens, boundaries and ids.
//
// Owns nothing; both functions may be called from any thread at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane {

// `count` bytes; nullopt when the source does not answer (for callers that
// can go on without secrecy).
std::optional<std::string> secure_random_bytes(std::size_t count);

// `count` bytes for a value nobody may guess (the page's bridge token, a PKCE
// verifier, an OAuth state). Nothing safe can be made without the source, so
// its failure ends the process with a line on standard error.
std::string random_token_bytes(std::size_t count);

}  // namespace corvane

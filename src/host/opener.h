// Opening a web or file address outside the window: with the installation's
// opener command (argv form, the address one argument more) or, without one,
// the desktop's default handler. Used for links the page opens and for the
// Xero login page.
//
// Owns nothing; may be called from any thread. Fails with GLib's own
// description of what went wrong (kExternal).
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace corvane::host {

Result<void> open_url(const std::string& command, const std::string& url);

// A copy of `command` bound to open_url, as modules that open addresses take it.
std::function<Result<void>(const std::string& url)> url_opener(std::string command);

}  // namespace corvane::host

// The bridge protocol between the page (bridge.js) and the backend, without
// GTK: the answer envelope, the routing of message kinds, and the SQL
// operations on the store thread. The window (app.cpp) only carries message
// texts in and envelope texts out.
//
// Messages are JSON objects with a `kind`:
//   invoke  {name, args}          -> the command's answer
//   version {}                    -> the application version text
//   config  {}                    -> the installation values the page needs
//   sql     {op, db, sql, values} -> op is load | select | execute | batch | close
//           (for batch, `values` is the list of {sql, values} that commit together)
// Each also carries `token`, the page token (see require_page_token).
// Every message gets exactly one answer: {"ok":true,"value":V} or
// {"ok":false,"error":TEXT,"kind":KIND}, KIND being error_kind_name of the
// failure's kind, so the page can branch on what failed while TEXT stays the
// exact text it shows. A message without the page's token is refused with
// {"ok":false,"error":TEXT} alone.
//
// Ownership: a Bridge owns the SQL registry and the store thread that alone
// uses it; it borrows the command table, which must outlive it.
//
// Thread-safety: handle() is called on one thread (the GUI thread). The
// answer callback is called exactly once per message, on that thread for
// answers known at once, else on a command worker or the store thread; the
// caller marshals it to wherever the page lives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_pool.h"
#include "host/commands.h"
#include "store/store.h"

namespace corvane::host {

// Invalid UTF-8 in a value (a file name, a driver's message) is replaced,
// never thrown.
std::string answer_ok(const nlohmann::json& value);
std::string answer_error(const std::string& message, ErrorKind kind = ErrorKind::kOther);
std::string answer_error(const Error& e);

// "other", "not_found", "io", "invalid_argument", "busy", "external", "conflict".
const char* error_kind_name(ErrorKind kind);

// The script the page evaluates to hand one event to its
// `__SHELL__.listen(event, handler)` listeners.
std::string event_script(const std::string& event, const nlohmann::json& payload);

// The Content-Security-Policy of every app:// response: scripts and workers
// from the page's own assets only, and connections to the page itself, data:
// and blob: URLs and the origins of `service_urls` (the endpoint and the
// services the installation names). An entry that is not an http(s) address
// is left out.
std::string page_content_security_policy(const std::vector<std::string>& service_urls);

using AnswerFn = std::function<void(std::string envelope)>;

class Bridge {
 public:
  // `sql` is used on the bridge's own store thread only, one call at a
  // time, so statements run in the order the page sent them.
  Bridge(CommandTable& commands, std::unique_ptr<store::SqlRegistry> sql, std::string version,
         nlohmann::json page_config);
  // Finishes the SQL calls already queued, then closes the store.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // From now on only messages whose `token` member equals `token` are
  // answered (with anything else, an error). The host sets it before the
  // page loads and hands the same token to the top document alone.
  void require_page_token(std::string token) { page_token_ = std::move(token); }

  // One message from the page as JSON text.
  void handle(const std::string& message_text, AnswerFn answer);

  static constexpr char kForeignFrameError[] = "The shell bridge answers the application's own page only";

 private:
  void route(const nlohmann::json& msg, const AnswerFn& answer);
  void sql(const nlohmann::json& msg, const AnswerFn& answer);

  CommandTable& commands_;
  std::string version_;
  nlohmann::json page_config_;
  std::string page_token_;
  std::unique_ptr<store::SqlRegistry> sql_;
  ThreadPool store_thread_{1};  // declared last: joined before the store closes
};

}  // namespace corvane::host

// Xero: authorisation (OAuth 2.0 code flow with PKCE for a public client),
// the per-company token files, organisations and draft bills.
//
// Every function takes the module's options by reference; nothing here reads
// the environment or the installation settings on its own, so tests point the
// module at a fake Xero, a temporary folder and a free callback port.
//
// Threads: every function may be called from any thread. AuthState is the
// only shared value; it is locked for each access and never across a network
// call. start_xero_auth leaves one detached thread behind, which waits for
// the browser's redirect, exchanges the code and reports through the options'
// EventSink ("xero-auth-success" with null, "xero-auth-error" with the text).
//
// Failures are Results whose text is the exact user-facing message. No token
// is ever written to a log, standard output or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/events.h"
#include "common/result.h"

namespace corvane {
class InstallationSettings;
struct AppDirs;
}  // namespace corvane

namespace corvane::xero {

// Opens an address in the person's browser; may be called from any thread.
using OpenUrl = std::function<Result<void>(const std::string& url)>;

struct XeroOptions {
  std::string client_id;
  std::string login_url;                                  // base of /identity/connect/authorize
  std::string identity_url;                               // base of /connect/token
  std::string api_url;                                    // base of /api.xro/2.0/... and /connections
  std::filesystem::path token_dir;                        // the application data folder: xero_tokens_*.json
  std::filesystem::path local_data_dir;                   // the key file when no Secret Service answers
  std::string app_identifier = "za.co.corvane.terminal";  // names the key in the Secret Service
  bool use_secret_service = true;                         // false: always the key file (tests)
  // $DBUS_SESSION_BUS_ADDRESS as the host read it at start-up. Empty: no
  // session bus, so no Secret Service is asked (libsecret would otherwise
  // try to launch a bus of its own) and the key file is used.
  std::string session_bus_address;
  OpenUrl open_browser;                  // shows the login page; the host's opener (host/opener.h)
  std::string ca_file;                   // extra trusted CA bundle beside the system roots
  std::uint16_t callback_port = 3410;    // loopback redirect port (must match the registered redirect URI)
  std::filesystem::path error_file_dir;  // where xero_error.txt goes; empty: the current directory
  EventSink events;                      // the two authorisation events
  // How long the listener waits for the browser's redirect before the flow
  // ends with "xero-auth-error".
  std::chrono::milliseconds callback_timeout = std::chrono::minutes(10);
};

// Options for the running installation: the xero.* and tls.ca_file settings,
// the per-user folders, the session bus the host found and its browser opener.
XeroOptions options_from_settings(const InstallationSettings& settings, const AppDirs& dirs,
                                  std::string session_bus_address, EventSink events, OpenUrl open_browser);

// The pending verifier of the flow that waits for its callback. One per
// process; a new flow replaces the verifier and the waiting listener.
struct CallbackListener;
struct AuthState {
  std::mutex lock;
  std::optional<std::string> verifier;
  // Internal to the flow: the listener that currently holds the callback
  // port, and a lock that keeps two starts from racing for it.
  std::shared_ptr<CallbackListener> listener;
  std::mutex start_lock;
};

// ---- PKCE and the authorisation URL ---------------------------------------

struct Pkce {
  std::string verifier;   // 32 random bytes, URL-safe Base64 without padding (43 characters)
  std::string challenge;  // SHA-256 of the verifier's text, encoded the same way
};
Pkce generate_pkce();
std::string pkce_challenge(std::string_view verifier);
std::string generate_state_token();
// URL-safe alphabet ("-", "_"), no "=" padding.
std::string base64url(std::string_view bytes);

std::string redirect_uri(const XeroOptions& options);
std::string authorization_url(const XeroOptions& options, const std::string& state, const std::string& challenge);

// The callback's request target reduced to what the flow uses: the path
// before the "?"; the query is the text between the first "?" and the next
// one, split at "&"; a part's value runs from its first "=" to the next "=";
// the last `code` (and `state`, `error`, `error_description`) wins and such
// a part without "=" clears it. Values are percent-decoded ("+" is a space
// in the error's description only).
struct CallbackQuery {
  std::string path;
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
CallbackQuery parse_callback_query(std::string_view target);

// Only a request to this path with the flow's state ends the wait; any
// other is answered 404 or 400 and the listener goes on waiting, so another
// local program or a web page cannot break a login by calling the port.
inline constexpr char kCallbackPath[] = "/callback";
inline constexpr char kCallbackPage[] = "Authentication complete! You can close this tab and return to the app.";
inline constexpr char kCallbackRefusedPage[] =
    "The Xero login did not complete. You can close this tab and return to the app.";
inline constexpr char kCallbackTimedOut[] = "The Xero login was not completed in time; start it again";

// ---- Token store ------------------------------------------------------------

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

// Company C -> "xero_tokens_" + C + ".json"; none -> "xero_tokens_default.json".
// The folder is created when missing.
Result<std::filesystem::path> get_tokens_path(const XeroOptions& options, const std::optional<std::string>& company);
Result<Tokens> load_tokens(const XeroOptions& options, const std::optional<std::string>& company);
// Writes the protected file atomically (temporary file, fsync, rename).
Result<void> save_tokens(const XeroOptions& options, const std::optional<std::string>& company, const Tokens& tokens);
// Loads, probes the Organisation resource and refreshes when the probe is refused.
Result<std::string> get_valid_access_token(const XeroOptions& options, const std::optional<std::string>& company);

// ---- Commands ---------------------------------------------------------------

// True when the company's token file loads; never contacts Xero.
bool check_xero_auth_status(const XeroOptions& options, const std::string& company_id);

// Answers once the browser has been asked to open the login page; the outcome
// arrives later as one of the two events. `state` must outlive the flow, so
// it is shared with the listener thread.
Result<void> start_xero_auth(const XeroOptions& options, const std::shared_ptr<AuthState>& state,
                             const std::string& company_id);

// Closes the listener of a flow that still waits for its callback (no event
// follows). For shutdown and tests.
void cancel_pending_callback(AuthState& state);

struct XeroTenant {
  std::string id;
  std::string name;
};
Result<std::vector<XeroTenant>> get_xero_tenants(const XeroOptions& options, const std::string& company_id);

struct OcrLineItem {
  std::string sku;
  std::string desc;
  double qty = 0;
  double price = 0;
};

struct PushDraftBillPayload {
  std::vector<OcrLineItem> items;
  std::optional<std::string> image_path;
  std::optional<std::string> supplier_name;
  std::optional<std::string> invoice_number;
  std::optional<std::string> order_details;
  std::optional<std::string> date;
  std::optional<std::string> target_company;
  std::optional<std::string> line_amount_type;
};

// Reads the command's `payload` argument. The error is the reason that
// follows "invalid args `payload` for command ...: " and names the member,
// e.g. "missing field `items`" or "invalid type: string \"2\", expected f64 at `items[0].qty`".
Result<PushDraftBillPayload> parse_draft_bill_payload(const nlohmann::json& payload);

// "Exclusive"/"EXCLUSIVE" -> "Exclusive", "NoTax"/"NOTAX" -> "NoTax", else "Inclusive".
std::string line_amount_types(const std::optional<std::string>& line_amount_type);
// The body of the create-bill request.
nlohmann::ordered_json invoice_document(const PushDraftBillPayload& payload);

Result<std::string> push_to_xero_draft_bill(const XeroOptions& options, const PushDraftBillPayload& payload);

}  // namespace corvane::xero

/*
 * Wires up the modules the window serves. It makes the app folders, fills one CommandContext from
 * the start-up options and the installation's settings, and moves that context into the
 * CommandTable. It then builds the Bridge over that table, with a SQL registry and the page's
 * configuration. The CredentialHasher is made first and shared, because page_config still needs it
 * after the context has been moved into the table. The page token is made last and handed to the
 * bridge, so from the start the bridge answers only the top document.
 */
#include "host/context.h"

#include <cassert>
#include <map>
#include <vector>

#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "common/version.h"
#include "host/opener.h"
#include "store/store.h"

namespace corvane::host {
namespace {

// The one database the registry knows. Below it is mapped to its list of migrations, which here
// holds only the initial one.
constexpr char kDatabase[] = "sqlite:warehouse.db";
constexpr unsigned kAsyncThreads = 4;

}  // namespace

nlohmann::json page_config(const InstallationSettings& s, CredentialHasher& credentials) {
  std::string pin = s.superadmin_pin();
  std::string pin_hash, badge_digest;
  // An empty PIN or badge leaves its digest as "", and so does a hash that fails; the page then
  // receives "" rather than an error.
  if (!pin.empty()) {
    if (auto h = credentials.hash_pin(pin)) pin_hash = *h;
  }
  if (const std::string badge = s.superadmin_badge(); !badge.empty()) {
    if (auto d = credentials.badge_digest(badge)) badge_digest = *d;
  }
  return nlohmann::json{{"cloudUrl", s.cloud_url()},       {"cloudApiKey", s.cloud_api_key()},
                        {"superadminPinDigest", pin_hash}, {"superadminBadge", badge_digest},
                        {"geminiUrl", s.ai_gemini_url()},  {"openaiUrl", s.ai_openai_url()}};
}

HostContext build_host_context(const AppOptions& options, const InstallationSettings& settings, EventSink events,
                               std::function<void(const std::string& uri)> open_uri) {
  // The three folders exist before the SQL facility can open a database.
  // Failures are ignored; the load reports what it cannot do.
  create_app_dirs(options.dirs);

  HostContext host;
  CommandContext ctx;
  ctx.self_exe = options.self_exe;
  ctx.tmpdir = options.tmpdir;
  ctx.omp_thread_limit_given = options.omp_thread_limit_given;
  // E-mail delivery writes its progress to the scanner log, like scanning does.
  auto temp = user_temp_dir(options.tmpdir);
  ctx.mail = mail::transport_options(settings, temp ? ScannerLog(*temp).sink() : ScannerLog().sink());
  ctx.events = events;
  ctx.xero_options = xero::options_from_settings(settings, options.dirs, options.session_bus_address, events,
                                                 url_opener(settings.opener_command()));
  ctx.automation = options.automation;
  ctx.open_uri = std::move(open_uri);
  ctx.settings_cipher = std::make_shared<SettingsCipher>(settings.cloud_api_key(), options.dirs.local_data);
  ctx.diagnostics = std::make_shared<DiagnosticsLog>(options.dirs.local_data);
  // Kept in the HostContext as well as in the CommandContext, because ctx is moved into the table
  // two lines below and page_config still needs the hasher after that.
  host.credentials = std::make_shared<CredentialHasher>(settings.cloud_api_key(), options.dirs.local_data);
  ctx.credentials = host.credentials;
  host.commands = std::make_unique<CommandTable>(std::move(ctx), kAsyncThreads);
  // The bridge keeps a reference to the table, so it is built after the table and, by
  // HostContext's member order, destroyed before it.
  host.bridge = std::make_unique<Bridge>(
      *host.commands,
      std::make_unique<store::SqlRegistry>(
          options.dirs.config,
          std::map<std::string, std::vector<store::Migration>>{{kDatabase, {store::initial_migration()}}}),
      kVersion, page_config(settings, *host.credentials));

  // The policy admits the cloud URLs plus the two Xero sign-in services, the Xero API and the two
  // AI services; this function passes the list on without removing repeats.
  std::vector<std::string> services = settings.cloud_urls();
  for (const auto& url : {settings.xero_login_url(), settings.xero_identity_url(), settings.xero_api_url(),
                          settings.ai_gemini_url(), settings.ai_openai_url()})
    services.push_back(url);
  host.csp = page_content_security_policy(services);
  // The bridge answers the top app:// document only: that document alone is
  // given this token, through the script injected into it.
  host.page_token = hex_encode(random_token_bytes(16));
  // 16 random bytes as hexadecimal give 32 characters; the assert runs only in builds without
  // NDEBUG.
  assert(host.page_token.size() == 32);
  host.bridge->require_page_token(host.page_token);
  return host;
}

}  // namespace corvane::host

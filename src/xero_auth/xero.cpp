/*
 * Answers each Xero command without contacting Xero: the status check always reports false, and
 * every other command fails with the one unavailable text.
 */
#include "xero_auth/xero.h"

namespace corvane::xero {

namespace {
const char kUnavailable[] = "Xero integration is not available in this build.";
}

bool check_xero_auth_status(const std::string&) { return false; }
Result<void> start_xero_auth(const std::string&) { return err(kUnavailable); }
Result<std::vector<XeroTenant>> get_xero_tenants(const std::string&) { return err(kUnavailable); }
Result<std::string> push_to_xero_draft_bill(const nlohmann::json&) { return err(kUnavailable); }

}  // namespace corvane::xero

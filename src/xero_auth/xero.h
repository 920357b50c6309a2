// Xero authorisation, token store, organisations and draft bills.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvane::xero {

struct XeroTenant {
  std::string id;
  std::string name;
};

bool check_xero_auth_status(const std::string& company_id);
Result<void> start_xero_auth(const std::string& company_id);
Result<std::vector<XeroTenant>> get_xero_tenants(const std::string& company_id);
Result<std::string> push_to_xero_draft_bill(const nlohmann::json& payload);

}  // namespace corvane::xero

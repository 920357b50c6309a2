// Draft bills and organisations on the Xero accounting API.
#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json_type.h"
#include "common/text.h"
#include "xero_auth/http.h"
#include "xero_auth/xero.h"

namespace corvane::xero {
using detail::HttpRequest;
using nlohmann::json;

namespace {

// Used as the attachment name whenever the image path gives no usable file name.
constexpr char kDefaultAttachmentName[] = "scanned_document.png";

// Builds the kInvalidArgument error shared by the parsers below; `at` is the JSON path of the bad
// value, e.g. "items[2].qty", so the message points at the exact field.
Error invalid_type(const json& v, const char* expected, const std::string& at) {
  return err(ErrorKind::kInvalidArgument,
             "invalid type: " + describe_json_value(v) + ", expected " + expected + " at `" + at + "`");
}

// An absent key and an explicit null both give an empty optional; any other non-string value is an
// error whose path is just the key, since these fields sit at the top level.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(*it, "a string", key);
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike optional_text, a missing key is an error here, and a wrong type reports the joined path
// `at` plus "." plus the key.
Result<std::string> required_text(const json& obj, const char* key, const std::string& at) {
  auto it = obj.find(key);
  if (it == obj.end())
    return err(ErrorKind::kInvalidArgument, std::string("missing field `") + key + "` at `" + at + "`");
  if (!it->is_string()) return invalid_type(*it, "a string", at + "." + key);
  return it->get<std::string>();
}

// Any JSON number, integer or floating, is read as a double; a numeric string such as "2" is
// rejected as "expected f64".
Result<double> required_number(const json& obj, const char* key, const std::string& at) {
  auto it = obj.find(key);
  if (it == obj.end())
    return err(ErrorKind::kInvalidArgument, std::string("missing field `") + key + "` at `" + at + "`");
  if (!it->is_number()) return invalid_type(*it, "f64", at + "." + key);
  return it->get<double>();
}

}  // namespace

// Validation stops at the first failure and returns that error, and items are checked before the
// optional text fields, so a bad item hides any fault in the later fields.
Result<PushDraftBillPayload> parse_draft_bill_payload(const json& payload) {
  if (!payload.is_object()) {
    return err(ErrorKind::kInvalidArgument,
               "invalid type: " + describe_json_value(payload) + ", expected struct PushDraftBillPayload");
  }
  PushDraftBillPayload p;
  auto items = payload.find("items");
  // `items` is the only required top-level field; an empty array is accepted and yields a bill
  // with no lines.
  if (items == payload.end()) return err(ErrorKind::kInvalidArgument, "missing field `items`");
  if (!items->is_array()) return invalid_type(*items, "a sequence", "items");
  for (size_t i = 0; i < items->size(); ++i) {
    const json& e = (*items)[i];
    // The index in the path lets an error name the element, e.g. "items[3]", and nested fields
    // extend it to "items[3].sku".
    std::string at = "items[" + std::to_string(i) + "]";
    if (!e.is_object()) return invalid_type(e, "struct OcrLineItem", at);
    OcrLineItem item;
    auto sku = required_text(e, "sku", at);
    if (!sku) return sku.take_error();
    auto desc = required_text(e, "desc", at);
    if (!desc) return desc.take_error();
    auto qty = required_number(e, "qty", at);
    if (!qty) return qty.take_error();
    auto price = required_number(e, "price", at);
    if (!price) return price.take_error();
    p.items.push_back({*sku, *desc, *qty, *price});
  }
  // Pairs each optional key with the payload field it fills, so all seven text fields go through
  // the same check and move.
  struct Member {
    const char* key;
    std::optional<std::string>* out;
  };
  for (const Member& m :
       {Member{"image_path", &p.image_path}, Member{"supplier_name", &p.supplier_name},
        Member{"invoice_number", &p.invoice_number}, Member{"order_details", &p.order_details}, Member{"date", &p.date},
        Member{"target_company", &p.target_company}, Member{"line_amount_type", &p.line_amount_type}}) {
    auto v = optional_text(payload, m.key);
    if (!v) return v.take_error();
    *m.out = std::move(*v);
  }
  return p;
}

// Only the exact spellings listed match, so "exclusive" in lower case, any other value or an
// absent value all fall through to "Inclusive".
std::string line_amount_types(const std::optional<std::string>& t) {
  if (t == "Exclusive" || t == "EXCLUSIVE") return "Exclusive";
  if (t == "NoTax" || t == "NOTAX") return "NoTax";
  return "Inclusive";
}

// ordered_json keeps keys in insertion order, so the request body lists fields in the order they
// are set below.
nlohmann::ordered_json invoice_document(const PushDraftBillPayload& p) {
  using oj = nlohmann::ordered_json;
  // Missing optional fields are sent as JSON null rather than left out of the document.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); };
  oj lines = oj::array();
  for (const auto& item : p.items) {
    oj line;
    line["Description"] = item.desc;
    line["Quantity"] = item.qty;  // a double: 2 goes out as 2.0
    line["UnitAmount"] = item.price;
    // Every line gets the same fixed account code, and the item's sku is not sent at all.
    line["AccountCode"] = "400";
    lines.push_back(std::move(line));
  }
  oj invoice;
  // ACCPAY together with the DRAFT status below makes this a supplier bill awaiting approval
  // rather than a sales invoice.
  invoice["Type"] = "ACCPAY";
  invoice["Contact"] = oj{{"Name", text_or_null(p.supplier_name)}};
  invoice["InvoiceNumber"] = text_or_null(p.invoice_number);
  invoice["Reference"] = text_or_null(p.order_details);
  invoice["Date"] = text_or_null(p.date);
  invoice["Status"] = "DRAFT";
  invoice["LineAmountTypes"] = line_amount_types(p.line_amount_type);
  invoice["LineItems"] = std::move(lines);
  oj doc;
  // The endpoint takes a batch, so the single invoice is wrapped in a one-element Invoices array.
  doc["Invoices"] = oj::array({std::move(invoice)});
  return doc;
}

namespace {

std::string bearer(const std::string& token) { return "Bearer " + token; }

// The organisation of a push: the first connection's tenantId.
Result<std::string> get_xero_tenant_id(const XeroOptions& o, const std::string& token) {
  HttpRequest req;
  req.url = trim_trailing_slashes(o.api_url) + "/connections";
  req.headers = {{"Authorization", bearer(token)}};
  auto r = detail::send(req, o.ca_file);
  if (!r) return r.take_error();
  if (!r->success()) return err(ErrorKind::kExternal, "Failed to fetch connections to get Tenant ID");
  auto body = detail::parse_json_body(*r);
  if (!body) return body.take_error();
  // Anything other than a non-empty array whose first element is an object with tenantId counts as
  // no tenant; a tenantId that is not a string yields an empty id rather than an error.
  if (body->is_array() && !body->empty() && (*body)[0].is_object() && (*body)[0].contains("tenantId")) {
    const json& id = (*body)[0]["tenantId"];
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  return err(ErrorKind::kNotFound, "No connected Xero tenants found");
}

// Checks only the shape of each sequence: the lead byte sets a length of 1 to 4 and each following
// byte must be a 10xxxxxx continuation; overlong forms and surrogates pass.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A sequence cut off at the end, e.g. a lone 0xC3 as the last byte, fails because i + len runs
    // past the size.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Only the last path component is used, so "/scans/a b.png" gives "a b.png"; a path ending in a
// slash gives an empty name and so the default.
std::string attachment_name(const std::string& image_path) {
  std::filesystem::path p(image_path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return kDefaultAttachmentName;
  return name;
}

}  // namespace

// Steps run in order because each needs the one before: a token for the target company, the tenant
// id for that token, the draft bill, then the attachment, which needs the new invoice id.
Result<std::string> push_to_xero_draft_bill(const XeroOptions& o, const PushDraftBillPayload& payload) {
  auto token = get_valid_access_token(o, payload.target_company);
  if (!token) return token.take_error();
  auto tenant = get_xero_tenant_id(o, *token);
  if (!tenant) return tenant.take_error();

  HttpRequest create;
  create.method = "POST";
  create.url = trim_trailing_slashes(o.api_url) + "/api.xro/2.0/Invoices";
  create.headers = {{"Authorization", bearer(*token)},
                    {"Xero-tenant-id", *tenant},
                    {"Accept", "application/json"},
                    {"Content-Type", "application/json"}};
  // Compact output; the replace handler turns invalid UTF-8 in any text field into U+FFFD instead
  // of throwing, so one bad byte in a supplier name cannot abort the push.
  create.body = invoice_document(payload).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto r = detail::send(create, o.ca_file);
  // Transport failures get a "Network error: " prefix here, whereas get_xero_tenant_id passes them
  // through unchanged.
  if (!r) return err(ErrorKind::kExternal, "Network error: " + r.error());
  if (!r->success()) return err(ErrorKind::kExternal, "Failed to create draft bill: " + r->text());
  auto body = detail::parse_json_body(*r);
  if (!body) return body.take_error();

  // A missing or non-string InvoiceID leaves this empty, which is reported below, since both the
  // attachment URL and the success message need the id.
  std::string invoice_id;
  if (body->is_object() && body->contains("Invoices")) {
    const json& invoices = (*body)["Invoices"];
    if (invoices.is_array() && !invoices.empty() && invoices[0].is_object() && invoices[0].contains("InvoiceID") &&
        invoices[0]["InvoiceID"].is_string()) {
      invoice_id = invoices[0]["InvoiceID"].get<std::string>();
    }
  }
  // The message says the bill was created because a success status already came back.
  if (invoice_id.empty()) {
    return err(ErrorKind::kExternal, "Draft bill created, but failed to parse InvoiceID from response");
  }

  // An empty image path is treated the same as no path.
  if (payload.image_path && !payload.image_path->empty()) {
    // If the file cannot be read, no attachment is sent and the push still reports success.
    if (auto bytes = read_whole_file(*payload.image_path)) {
      HttpRequest attach;
      attach.method = "POST";
      // The id and the name come from outside: each stays one path segment.
      attach.url = trim_trailing_slashes(o.api_url) + "/api.xro/2.0/Invoices/" +
                   detail::encode_path_segment(invoice_id) + "/Attachments/" +
                   detail::encode_path_segment(attachment_name(*payload.image_path));
      // The raw file bytes form the whole body, with no multipart wrapping.
      attach.headers = {
          {"Authorization", bearer(*token)}, {"Xero-tenant-id", *tenant}, {"Content-Type", "application/octet-stream"}};
      attach.body = std::move(*bytes);
      auto a = detail::send(attach, o.ca_file);
      // Any answer counts: the bill exists, and its status is not examined.
      if (!a) {
        return err(ErrorKind::kExternal,
                   "Draft bill created (ID: " + invoice_id + "), but failed to attach file: " + a.error());
      }
    }
  }
  return "Successfully created Draft Bill with ID: " + invoice_id;
}

// Unlike get_xero_tenant_id, a body that is not an array gives an empty list rather than an error,
// and elements lacking either key are skipped.
Result<std::vector<XeroTenant>> get_xero_tenants(const XeroOptions& o, const std::string& company_id) {
  auto token = get_valid_access_token(o, company_id);
  if (!token) return token.take_error();
  HttpRequest req;
  req.url = trim_trailing_slashes(o.api_url) + "/connections";
  req.headers = {{"Authorization", bearer(*token)}};
  auto r = detail::send(req, o.ca_file);
  if (!r) return r.take_error();
  if (!r->success()) return err(ErrorKind::kExternal, "Failed to fetch Xero connections");
  auto body = detail::parse_json_body(*r);
  if (!body) return body.take_error();
  std::vector<XeroTenant> out;
  if (!body->is_array()) return out;
  // A non-string id or name becomes an empty string instead of dropping the element.
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  for (const json& e : *body) {
    if (!e.is_object() || !e.contains("tenantId") || !e.contains("tenantName")) continue;
    out.push_back({text(e["tenantId"]), text(e["tenantName"])});
  }
  return out;
}

}  // namespace corvane::xero

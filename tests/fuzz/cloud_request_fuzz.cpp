// The endpoint's request handling: one request body per input, with the
// right key in the header. Whatever the body, the answer is a JSON object
// with a status the HTTP code agrees with, and a statement reaches the
// backend only as the dialect layer translated it, with one value for each
// of its placeholders.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/handler.h"
#include "fuzz_check.h"

using namespace corvane::cloud;
using nlohmann::json;

namespace {

// Stands in for the database: checks what it is given and answers with the
// values it was given, so the answer path carries request text back out.
class EchoBackend final : public Backend {
 public:
  Dialect dialect() const override { return dialect_; }
  corvane::Result<Outcome> run(const Statement& st, const std::vector<json>& values) override {
    ++runs;
    FUZZ_CHECK(values.size() == st.placeholders, "%zu values for %zu placeholders", values.size(), st.placeholders);
    auto again = translate(st.sql, dialect_);
    FUZZ_CHECK(again && again->sql == st.sql, "backend got text the layer does not accept as is: %s", st.sql.c_str());
    if (st.sql.find("fail") != std::string::npos) return corvane::err("the backend failed");
    Outcome o;
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < values.size(); ++i) row["v" + std::to_string(i)] = values[i];
    o.rows.push_back(std::move(row));
    o.affected_rows = static_cast<std::int64_t>(values.size());
    return o;
  }
  // Each write through run's checks, so the fuzzer's apply requests reach the
  // same assertions; a write seen before in this backend is a duplicate.
  corvane::Result<std::vector<corvane::cloud::ApplyOutcome>> apply(
      const std::vector<corvane::cloud::IdempotentWrite>& writes) override {
    using corvane::cloud::ApplyStatus;
    std::vector<corvane::cloud::ApplyOutcome> out;
    for (const auto& w : writes) {
      if (!applied.insert(w.id).second) {
        out.push_back({ApplyStatus::kDuplicate, ""});
        continue;
      }
      auto r = run(*w.statement, *w.values);
      out.push_back(r ? corvane::cloud::ApplyOutcome{ApplyStatus::kApplied, ""}
                      : corvane::cloud::ApplyOutcome{ApplyStatus::kError, r.error()});
    }
    return out;
  }
  corvane::Result<void> ping() override { return {}; }
  void shutdown() override {}
  std::string describe() const override { return "echo"; }

  Dialect dialect_ = Dialect::kSqlite;
  int runs = 0;
  std::set<std::string> applied;
};

// The handler logs each refusal on standard error; thousands of them a
// second would drown the fuzzer's own report, so they go nowhere.
struct QuietLog {
  QuietLog() : saved(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
    fuzz::report_fd = saved;
  }
  ~QuietLog() {
    fuzz::report_fd = 2;
    ::dup2(saved, 2);
    ::close(saved);
  }
  int saved;
};

Reply quiet_handle(const RequestHandler& h, std::optional<std::string_view> key, std::string_view body) {
  QuietLog quiet;
  return h.handle(key, body, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  EchoBackend backend;
  // The first byte picks the backend's dialect.
  backend.dialect_ = (data[0] & 1) != 0 ? Dialect::kMariaDb : Dialect::kSqlite;
  RequestHandler handler("k", backend);
  const Reply reply = quiet_handle(handler, std::string_view("k"), body);

  FUZZ_CHECK(json::accept(reply.body), "answer is not JSON: %s", reply.body.c_str());
  const json a = json::parse(reply.body);
  FUZZ_CHECK(a.is_object() && a.contains("status") && a["status"].is_string(), "%s", reply.body.c_str());
  const std::string status = a["status"].get<std::string>();
  if (reply.http_status == 200) {
    FUZZ_CHECK(status == "success", "%s", reply.body.c_str());
  } else {
    FUZZ_CHECK(status == "error" && a.contains("message") && a["message"].is_string(), "%s", reply.body.c_str());
    FUZZ_CHECK(reply.http_status == 400 || reply.http_status == 401 || reply.http_status == 503, "status %d",
               reply.http_status);
  }
  FUZZ_CHECK(backend.runs <= 1, "%d runs for one request", backend.runs);

  const json req = json::parse(body.begin(), body.end(), nullptr, false);
  const bool keyed = req.is_object() && req.contains("api_key") && req["api_key"] == "k";
  if (!keyed) FUZZ_CHECK(reply.http_status != 200 && backend.runs == 0, "served without the body key");
  if (reply.http_status == 200 && backend.runs == 1) {
    // A success answers the action asked for.
    const std::string action = req["action"].get<std::string>();
    if (action == "query") {
      FUZZ_CHECK(a.contains("data") && a["data"].is_array(), "%s", reply.body.c_str());
    } else {
      FUZZ_CHECK(action == "execute" && a.contains("affected_rows"), "%s", reply.body.c_str());
    }
  }
  // The header half of the key check.
  EchoBackend untouched;
  RequestHandler strict("k", untouched);
  FUZZ_CHECK(quiet_handle(strict, std::nullopt, body).http_status == 401 && untouched.runs == 0, "no header key");
  FUZZ_CHECK(quiet_handle(strict, std::string_view("k "), body).http_status == 401, "wrong header key");
  return 0;
}

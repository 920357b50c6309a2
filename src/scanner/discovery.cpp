// Scanner discovery on SANE.
#include <sane/sane.h>

#include <future>
#include <mutex>
#include <thread>

#include "scanner/sane_names.h"
#include "scanner/scanner.h"

namespace corvane::scanner {

namespace {

// libsane keeps process-wide state between sane_init and sane_exit, so
// concurrent discoveries take turns; each still runs on a thread of its own.
std::mutex& sane_mutex() {
  static std::mutex m;
  return m;
}

Result<std::vector<ScannerInfo>> enumerate_devices() {
  std::lock_guard<std::mutex> guard(sane_mutex());
  SANE_Int version = 0;
  SANE_Status status = sane_init(&version, nullptr);
  if (status != SANE_STATUS_GOOD) return err(sane_strstatus(status));
  const SANE_Device** devices = nullptr;
  status = sane_get_devices(&devices, SANE_FALSE);
  if (status != SANE_STATUS_GOOD) {
    std::string text = sane_strstatus(status);
    sane_exit();
    return err(text);
  }
  std::vector<ScannerInfo> found;
  for (const SANE_Device** d = devices; d != nullptr && *d != nullptr; ++d) {
    found.push_back(ScannerInfo{(*d)->name ? (*d)->name : "", device_display_name(**d)});
  }
  sane_exit();
  return found;
}

}  // namespace

Result<std::vector<ScannerInfo>> search_scanners() {
  using Outcome = Result<std::vector<ScannerInfo>>;
  std::promise<Outcome> promise;
  std::future<Outcome> answer = promise.get_future();
  try {
    // The thread owns the promise: if it ends without an answer the promise
    // is destroyed unfulfilled and the wait below learns of it.
    std::thread([promise = std::move(promise)]() mutable {
      try {
        promise.set_value(enumerate_devices());
      } catch (...) {
        // Dropping the promise without a value tells the caller the thread
        // died; nothing else is reported from here.
      }
    }).detach();
  } catch (const std::system_error&) {
    return err("Scanner thread panicked");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return err("Scanner thread panicked");
  }
}

}  // namespace corvane::scanner

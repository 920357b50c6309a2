// The one path by which core modules tell the page that something happened
// (for example a finished Xero authorisation). The host owns the sink: it
// marshals each call onto the GUI thread and hands the event to every
// `__SHELL__.listen(event, handler)` of the page.
//
// A core module receives an EventSink by value and may call it from any
// thread; calling it never blocks on the page. An empty sink drops events
// (tests that do not care about them pass one).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

}  // namespace corvane

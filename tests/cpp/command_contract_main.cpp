// Prints the command contract as JSON for the contract test
// (tests/contract/commands.mjs): {"commands":[{name, async, args:[{key,type}]}], "events":[...]}.
#include <iostream>

#include "host/commands.h"

int main() {
  using corvane::host::CommandContext;
  using corvane::host::CommandTable;
  CommandTable table(CommandContext{}, 1);
  nlohmann::json commands = nlohmann::json::array();
  for (const auto& c : table.contract()) {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& a : c.args) args.push_back({{"key", a.key}, {"type", corvane::host::arg_type_name(a.type)}});
    commands.push_back({{"name", c.name}, {"async", c.async}, {"args", args}});
  }
  std::cout << nlohmann::json{{"commands", commands}, {"events", corvane::host::page_event_names()}}.dump(2) << "\n";
  return 0;
}

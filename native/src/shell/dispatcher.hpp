#pragma once
// Desktop-command dispatch: the shell hands every invocation from a page to
// `invoke_handler`, which only matches the name and spawns the command.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::proxy { struct ProxyState; }

namespace velk::shell {

// Delivers a command's answer to the page that asked: `ok` with the JSON
// result, or not `ok` with the error text as a JSON string. Called once, on
// a runtime worker thread; the shell marshals it to the main thread.
using Reply = std::function<void(bool ok, nlohmann::ordered_json value)>;

// True when `name` is one of the desktop commands (the command then runs as
// its own task and answers through `reply`); false otherwise, and the shell
// rejects with "Command {} not found".
bool invoke_handler(std::shared_ptr<proxy::ProxyState> state, const std::string& name,
                    nlohmann::json args, Reply reply);

// The command names, in the order the program defines them.
const std::vector<std::string>& command_names();

}  // namespace velk::shell

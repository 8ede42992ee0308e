#pragma once
// The desktop shell's entry: builds the application context, registers the
// plug-ins, opens the main window and runs the GTK event loop.

#include "shell/dispatcher.hpp"

#include <functional>
#include <string>

namespace velk::shell {

struct ShellHooks {
  // Desktop commands; false when `name` is none (the page then gets
  // "Command {} not found"). Called on the main thread.
  std::function<bool(const std::string& name, nlohmann::json args, Reply reply)> invoke;
  // Called once on the main thread, after the main window exists.
  std::function<void()> setup;
};

// Returns the exit status when the event loop ends. Start-up failures print
// their message on standard error and end the process with status 101.
// `--automation` lets WebKitWebDriver drive the window.
int run_shell(int argc, char** argv, ShellHooks hooks);

}  // namespace velk::shell

#pragma once
// The window's painting, chosen from GL on the display GTK opened (see
// rendering.hpp). Call after gtk_init and before any WebKit object exists:
// it sets the web process's variable and logs the choice.

#include "shell/rendering.hpp"

namespace velk::shell {

RenderingChoice choose_window_rendering();

}  // namespace velk::shell

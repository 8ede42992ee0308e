#pragma once
// The web view's context menu, cut down to what acts on text.

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace velk::shell {

// Removes every entry that reaches beyond the text (open, save or copy a
// link, image or media, frames, history, the inspector). False when nothing
// is left to show.
bool trim_context_menu(WebKitContextMenu* menu);

}  // namespace velk::shell

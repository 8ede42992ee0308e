#include "platform/platform.hpp"

#include "log/log.hpp"

#include <gio/gio.h>

namespace velk::platform {

namespace {

constexpr const char* kTarget = "velk_app::platform";
// A file manager that is started on demand may take a moment to answer.
constexpr int kShowItemsTimeoutMs = 5000;

// Asks the session's file manager to show the item selected
// (org.freedesktop.FileManager1). False when no file manager answers.
bool show_items(const std::filesystem::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::debug(kTarget, "No session bus: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    log::debug(kTarget, "Path has no file URI: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    log::debug(kTarget, "File manager did not answer: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::optional<std::string> reveal_in_file_manager(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return ec.message();
  if (show_items(absolute)) return std::nullopt;
  // Without a file manager on the bus, open the folder that holds the item.
  auto item = absolute.lexically_normal();
  if (item.filename().empty()) item = item.parent_path();  // "dir/" names dir itself
  auto folder = item.parent_path();
  return spawn_detached({"xdg-open", folder.string()});
}

}  // namespace velk::platform

// Showing a file through GIO: D-Bus for the file manager, the default handler as a fallback.
#include <gio/gio.h>

#include <string>

#include "base/text.hpp"
#include "shell/reveal.hpp"

namespace quillet::shell {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr gint kCallTimeoutMs = 5000;

// Takes ownership of the error: the text is copied first because the message is freed along with
// the GError. A null error, or one without a message, gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A file URI; nullptr when the path cannot be one (not absolute).
gchar* uri_of(const std::filesystem::path& path) { return g_filename_to_uri(path.c_str(), nullptr, nullptr); }

// Blocks the calling thread while the bus answers, up to five seconds for the call itself. The
// connection is a counted reference, so each way out after it is obtained must drop it.
Status show_items(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return fail(take_error(error));
  gchar* uri = uri_of(file);
  if (uri == nullptr) {
    g_object_unref(bus);
    return fail("not an absolute path");
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // The "as" in the format consumes the builder, and the call takes over the floating tuple, so
  // neither is freed here. Only the reply is ours to release.
  GVariant* reply = g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                                                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return fail(take_error(error));
  g_variant_unref(reply);
  return ok();
}

Status open_folder(const std::filesystem::path& file) {
  gchar* uri = uri_of(file.parent_path());
  if (uri == nullptr) return fail("not an absolute path");
  GError* error = nullptr;
  const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) return fail(take_error(error));
  return ok();
}

}  // namespace

Status reveal_file(const std::filesystem::path& file) {
  auto shown = show_items(file);
  if (shown) return ok();
  g_message("no file manager answered (%s); opening the folder instead", shown.error().c_str());
  auto opened = open_folder(file);
  // The desktop's own words ("No application is registered as handling this file") say nothing
  // of what to do; the folder's path does.
  if (!opened) {
    g_message("no application opens folders (%s)", opened.error().c_str());
    return fail("There is no file manager here to show " + curly_quoted(display_name(file)) + " in; it is in " +
                curly_quoted(path_to_text(file.parent_path())) + ".");
  }
  return ok();
}

}  // namespace quillet::shell

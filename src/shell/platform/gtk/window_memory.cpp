/*
 * Keeps a GTK window's geometry across runs in one small text file and names the web view's
 * storage folders. keep_window_geometry attaches a heap-allocated Kept to the window; on_configure
 * refreshes it as the window changes, and on_destroy writes it out and frees it.
 * restore_window_geometry reads that file back for a new window. forget_window_geometry removes
 * the file and marks the same Kept, found through kKeptKey, as unknown, so that a later configure
 * event has to fill it again.
 */
#include "shell/platform/gtk/window_memory.hpp"

#include <glib/gstdio.h>

#include <fstream>
#include <sstream>

#include "shell/window_geometry.hpp"

namespace quillet::shell {
namespace {

constexpr const char* kFolder = "quillet-tile-converter";

std::string under(const char* base, const char* leaf) {
  gchar* path = g_build_filename(base, kFolder, leaf, nullptr);
  // Copied so that GLib's buffer can be freed here and callers own an ordinary string.
  std::string out(path);
  g_free(path);
  return out;
}

std::string geometry_file() { return under(g_get_user_config_dir(), "window"); }

// The latest geometry of a shown window, written once when it goes.
struct Kept {
  WindowGeometry geometry;
  bool known = false;
};

constexpr const char* kKeptKey = "quillet-kept-geometry";

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* kept = static_cast<Kept*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  const bool maximized = gtk_window_is_maximized(window) != FALSE;
  // A maximized window keeps the size it will come back to when it is restored.
  if (!maximized) {
    gtk_window_get_size(window, &kept->geometry.width, &kept->geometry.height);
    gtk_window_get_position(window, &kept->geometry.x, &kept->geometry.y);
  }
  kept->geometry.maximized = maximized;
  // on_destroy writes nothing while this is false, so a geometry without a positive width does not
  // reach the file.
  kept->known = kept->geometry.width > 0;
  // FALSE lets GTK's other handlers for the event run as well.
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* kept = static_cast<Kept*>(data);
  if (kept->known) {
    const std::string file = geometry_file();
    gchar* dir = g_path_get_dirname(file.c_str());
    // The folder may not exist yet on a first run; 0700 gives the user alone access to the folders
    // created here.
    g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    GError* error = nullptr;
    const std::string text = format_window_geometry(kept->geometry);
    if (!g_file_set_contents(file.c_str(), text.c_str(), static_cast<gssize>(text.size()), &error)) {
      g_message("the window's size was not kept: %s", error->message);
      g_error_free(error);
    }
  }
  delete kept;
}

}  // namespace

std::string web_data_dir() { return under(g_get_user_data_dir(), "webview"); }
std::string web_cache_dir() { return under(g_get_user_cache_dir(), "webview"); }

void restore_window_geometry(GtkWindow* window, int min_width, int min_height) {
  gchar* text = nullptr;
  if (!g_file_get_contents(geometry_file().c_str(), &text, nullptr, nullptr)) return;
  const auto geometry = parse_window_geometry(text, min_width, min_height);
  g_free(text);
  if (!geometry) return;
  // Size and place come before maximizing, so that the window has them to return to when it is
  // restored.
  gtk_window_set_default_size(window, geometry->width, geometry->height);
  gtk_window_move(window, geometry->x, geometry->y);
  if (geometry->maximized) gtk_window_maximize(window);
}

void forget_window_geometry(GtkWindow* window, int width, int height) {
  g_remove(geometry_file().c_str());
  // What the window does from here on is kept again, starting from its first size.
  if (auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kKeptKey))) kept->known = false;
  gtk_window_unmaximize(window);
  gtk_window_resize(window, width, height);
}

void keep_window_geometry(GtkWindow* window) {
  auto* kept = new Kept;
  g_object_set_data(G_OBJECT(window), kKeptKey, kept);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), kept);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), kept);
}

}  // namespace quillet::shell

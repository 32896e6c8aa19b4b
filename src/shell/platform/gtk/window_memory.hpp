#pragma once
// Where the window keeps what outlives a run under the user's XDG folders: the web view's
// storage (the page's settings) and the window's geometry.

#include <gtk/gtk.h>

#include <string>

namespace quillet::shell {

// The web view's persistent data folder, under the user's data directory.
std::string web_data_dir();
std::string web_cache_dir();

// Gives the window its kept size, place and maximized state; a missing or damaged file
// leaves the defaults.
void restore_window_geometry(GtkWindow* window, int min_width, int min_height);

// Follows the window's size and place while it is shown and writes them when it is destroyed.
void keep_window_geometry(GtkWindow* window);

// Deletes the kept geometry and gives the window `width` × `height`, kept from there on as before.
void forget_window_geometry(GtkWindow* window, int width, int height);

}  // namespace quillet::shell

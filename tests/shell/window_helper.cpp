// Test helper for the window tests, a second X client:
//   window_helper drag-source TITLE X Y PATH...   a 160x160 window at X,Y that drags the PATHs as file URIs
//   window_helper close WINDOW_ID                 asks that window to close, as a window manager would
//   window_helper file-manager                    a file manager on the session bus: owns the FileManager1
//                                                 name, prints "ready" once it does, then one line per call:
//                                                 the method and its URIs, separated by tabs
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& uri : g_uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

int drag_source(int argc, char** argv) {
  if (argc < 6) return 2;
  for (int i = 5; i < argc; ++i) {
    // Raw bytes on purpose: paths that are not UTF-8 must reach the program as they are.
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

int close_window(char** argv) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window target = std::strtoul(argv[2], nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, target, False, NoEventMask, &event);
  // A round trip, so the server has taken the request before this client goes away.
  XSync(display, False);
  return sent != 0 ? 0 : 1;
}

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

void on_file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  std::string line = method;
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) line += std::string("\t") + uri;
  g_variant_iter_free(uris);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kFileManagerVtable = {on_file_manager_call, nullptr, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer node) {
  GError* error = nullptr;
  auto* info = static_cast<GDBusNodeInfo*>(node);
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &kFileManagerVtable,
                                        nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "window_helper: %s\n", error->message);
    std::exit(1);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "window_helper: could not own %s\n", name);
  std::exit(1);
}

int file_manager() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, node, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("window_helper: no display\n", stderr);
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drag-source") return drag_source(argc, argv);
  if (mode == "close" && argc == 3) return close_window(argv);
  if (mode == "file-manager") return file_manager();
  std::fputs("usage: window_helper drag-source TITLE X Y PATH... | close WINDOW_ID | file-manager\n", stderr);
  return 2;
}

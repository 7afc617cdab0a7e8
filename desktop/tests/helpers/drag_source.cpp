// A drag source in a program of its own, as a file manager is: the target gets the data through
// the X selection, some time after it asked. Carries the uris given as arguments. Told what to do
// on standard input, one command a line; answers one line each:
//   begin              starts the drag: "begun", or "no drag" when the pointer stays held
//   motion XID X Y     moves it over the X window XID at root point (X, Y): "moved"
//   drop               drops it there: "ended" once the drag is over
//   release XID X Y    moves it there and drops at once, as a quick release does, so that the
//                      drop reaches the target before the data it asked for: "ended"
// Prints "ready" once its window is on the screen, and "data" each time the target takes the data.
// Ends at the end of its input.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Source {
  std::vector<std::string> uris;
  GtkWidget* box = nullptr;
  GdkDragContext* context = nullptr;
  std::string pending;  // input read up to its next line feed
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool begin(Source& source) {
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // A drag grabs the pointer and starts only while no other program holds it.
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!source.context && g_get_monotonic_time() < deadline) {
    source.context = gtk_drag_begin_with_coordinates(source.box, targets, GDK_ACTION_COPY, 1, nullptr, 1210, 970);
    if (!source.context) {
      while (gtk_events_pending()) gtk_main_iteration();
      g_usleep(10000);
    }
  }
  gtk_target_list_unref(targets);
  return source.context != nullptr;
}

void move(Source& source, unsigned long xid, int x, int y) {
  GdkWindow* destination = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), xid);
  gdk_drag_motion(source.context, destination, GDK_DRAG_PROTO_XDND, x, y, GDK_ACTION_COPY, GDK_ACTION_COPY,
                  GDK_CURRENT_TIME);
  g_object_unref(destination);
}

void run(Source& source, const std::string& line) {
  unsigned long xid = 0;
  int x = 0;
  int y = 0;
  if (line == "begin") {
    say(begin(source) ? "begun" : "no drag");
  } else if (std::sscanf(line.c_str(), "motion %lu %d %d", &xid, &x, &y) == 3 && source.context) {
    move(source, xid, x, y);
    say("moved");
  } else if (line == "drop" && source.context) {
    gdk_drag_drop(source.context, GDK_CURRENT_TIME);
  } else if (std::sscanf(line.c_str(), "release %lu %d %d", &xid, &x, &y) == 3 && source.context) {
    // The target's request for the data waits in our queue until we are back in the main loop.
    move(source, xid, x, y);
    gdk_drag_drop(source.context, GDK_CURRENT_TIME);
  } else {
    std::fprintf(stderr, "drag_source: cannot do \"%s\"\n", line.c_str());
    std::exit(64);
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& source = *static_cast<Source*>(data);
  char buffer[256];
  const ssize_t got = ::read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer);
  if (got <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  source.pending.append(buffer, static_cast<std::size_t>(got));
  for (auto end = source.pending.find('\n'); end != std::string::npos; end = source.pending.find('\n')) {
    const std::string line = source.pending.substr(0, end);
    source.pending.erase(0, end + 1);
    run(source, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "drag_source: no display\n");
    return 69;
  }
  Source source;
  for (int i = 1; i < argc; ++i) source.uris.push_back(argv[i]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 1200, 960);
  source.box = gtk_event_box_new();
  gtk_widget_set_size_request(source.box, 40, 40);
  gtk_container_add(GTK_CONTAINER(window), source.box);
  g_signal_connect(source.box, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data,
                                                               guint, guint, gpointer self) {
    std::vector<gchar*> list;
    for (auto& uri : static_cast<Source*>(self)->uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
    say("data");
  }), &source);
  // A drag that no button release ended leaves the pointer grabbed.
  g_signal_connect(source.box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    say("ended");
  }), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
    say("ready");
    return FALSE;
  }), nullptr);
  gtk_widget_show_all(window);

  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &source);
  g_io_channel_unref(input);
  gtk_main();
  return 0;
}

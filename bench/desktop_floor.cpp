// bench_desktop_floor: the yardstick of bench_desktop's first screen, the
// least a GTK program with a web view does to show a page: a window of the
// desktop's size, a web view with WebKit's own settings, and a static page
// of a box and one paragraph. It runs until it is ended by a signal or its window is
// closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// The benchmark looks for the window by this title and, in its pixels, for
// the box of pure blue above the paragraph, 280 px wide: a row of one fill
// colour of a known width, as it looks for in orvane-desktop's
// (bench/desktop.cpp).
constexpr char kTitle[] = "Orvane floor";
constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Orvane floor</title></head>"
    "<body><div style=\"width:280px;height:40px;background:#0000ff\"></div><p style=\"font-size:24px\">"
    "A static page of one paragraph, drawn by a web view in a window.</p></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 500);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// A Wayland-native window of one colour for the portal tests: GTK 3 with GDK_BACKEND=wayland,
// so XWayland never sees it.
//
//   wayland_test_window TITLE WIDTH HEIGHT RRGGBB [REPAINT_MS]
//
// The window is filled with the colour; with REPAINT_MS it is repainted that often, in turn with
// the colour and its complement (a window whose every frame is new). SIGUSR1 starts a burst: three
// repaints 100 ms apart (complement, colour, complement), after which the window stays in the
// complement. Prints "ready" on stdout once it is mapped; exits on SIGTERM or when the window is
// closed. PELLORA_TEST_WINDOW_APP_ID, when set, is the window's app id (the desktop file it
// belongs to); otherwise the program's name is.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static double red, green, blue;
static gboolean complement;

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)data;
  if (complement) {
    cairo_set_source_rgb(cr, 1 - red, 1 - green, 1 - blue);
  } else {
    cairo_set_source_rgb(cr, red, green, blue);
  }
  cairo_paint(cr);
  return TRUE;
}

static gboolean repaint(gpointer widget) {
  complement = !complement;
  gtk_widget_queue_draw(GTK_WIDGET(widget));
  return G_SOURCE_CONTINUE;
}

static int burstLeft;

static gboolean burstStep(gpointer widget) {
  repaint(widget);
  return --burstLeft > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static gboolean burst(gpointer widget) {
  if (burstLeft == 0) {
    burstLeft = 3;
    burstStep(widget);
    g_timeout_add(100, burstStep, widget);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean mapped(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s TITLE WIDTH HEIGHT RRGGBB [REPAINT_MS]\n", argv[0]);
    return 2;
  }
  setenv("GDK_BACKEND", "wayland", 1);
  const char* appId = getenv("PELLORA_TEST_WINDOW_APP_ID");
  if (appId != NULL && *appId != '\0') g_set_prgname(appId);
  gtk_init(&argc, &argv);
  const unsigned long rgb = strtoul(argv[4], NULL, 16);
  red = ((rgb >> 16) & 0xff) / 255.0;
  green = ((rgb >> 8) & 0xff) / 255.0;
  blue = (rgb & 0xff) / 255.0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  // No title bar of GTK's own: the window's pixels are all the colour.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, atoi(argv[2]), atoi(argv[3]));
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(draw), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (argc > 5 && atoi(argv[5]) > 0) g_timeout_add(atoi(argv[5]), repaint, area);
  g_unix_signal_add(SIGUSR1, burst, area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

/* A small GTK 3 program with a known accessibility tree, for the end-to-end tests of the
 * AT-SPI back end: two top-level windows, nested panels, text entries holding secrets, and a
 * panel whose accessible lists its one child twice. Prints "ready" once its windows are
 * shown; runs until killed. */
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <stdio.h>

/* A box whose accessible reports its first child at both indexes 0 and 1. */
typedef GtkContainerAccessible TwiceAccessible;
/* The accessible class the twice box uses; it derives from GTK's container accessible and
   overrides only the child queries. */
typedef GtkContainerAccessibleClass TwiceAccessibleClass;
G_DEFINE_TYPE(TwiceAccessible, twice_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE)

static gint twice_n_children(AtkObject* object) {
  (void)object;
  /* Always reports two children, whatever the box holds. */
  return 2;
}

/* Both index 0 and index 1 give the box's first child, so a walker meets the same object twice
   under one parent; any other index gives NULL. */
static AtkObject* twice_ref_child(AtkObject* object, gint index) {
  if (index < 0 || index > 1) return NULL;
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  if (widget == NULL) return NULL;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  AtkObject* child = children ? gtk_widget_get_accessible(GTK_WIDGET(children->data)) : NULL;
  g_list_free(children);
  /* ref_child must return a new reference, so the child's accessible is referenced while only the
     list from gtk_container_get_children is freed. */
  return child ? g_object_ref(child) : NULL;
}

static void twice_accessible_class_init(TwiceAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = twice_n_children;
  atk->ref_child = twice_ref_child;
}
static void twice_accessible_init(TwiceAccessible* self) { (void)self; }

typedef GtkBox TwiceBox;
typedef GtkBoxClass TwiceBoxClass;
G_DEFINE_TYPE(TwiceBox, twice_box, GTK_TYPE_BOX)
static void twice_box_class_init(TwiceBoxClass* klass) {
  /* Every TwiceBox creates TwiceAccessible as its accessible. */
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), twice_accessible_get_type());
}
static void twice_box_init(TwiceBox* self) {
  /* Objects made with g_object_new skip gtk_box_new's setup, so the orientation is set here. */
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
}

/* Sets the accessible name, which the walk reports as the node's title. */
static void name(GtkWidget* widget, const char* text) {
  atk_object_set_name(gtk_widget_get_accessible(widget), text);
}

static gboolean announce(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  GtkWidget* meeting = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(meeting), "Pellora Test Meeting");
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  name(outer, "Outer Panel");
  gtk_container_add(GTK_CONTAINER(meeting), outer);

  GtkWidget* roster = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  name(roster, "Roster Panel");
  gtk_box_pack_start(GTK_BOX(outer), roster, FALSE, FALSE, 0);
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  name(inner, "Person Panel");
  gtk_box_pack_start(GTK_BOX(roster), inner, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(inner), gtk_label_new("Alice Example"), FALSE, FALSE, 0);
  GtkWidget* mute = gtk_button_new_with_label("Mute");
  /* The tooltip becomes the button's accessible description, which the end-to-end test expects as
     the node's description. */
  gtk_widget_set_tooltip_text(mute, "Mutes Alice");
  gtk_box_pack_start(GTK_BOX(inner), mute, FALSE, FALSE, 0);

  GtkWidget* message = gtk_entry_new();
  /* This text and the password below are the strings the end-to-end test checks never appear in
     the encoded tree. */
  gtk_entry_set_text(GTK_ENTRY(message), "typed-secret-words");
  name(message, "Message");
  gtk_box_pack_start(GTK_BOX(outer), message, FALSE, FALSE, 0);
  GtkWidget* password = gtk_entry_new();
  /* A hidden entry is exposed as password text, which maps to AXSecureTextField. */
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2-password");
  name(password, "Password");
  gtk_box_pack_start(GTK_BOX(outer), password, FALSE, FALSE, 0);

  GtkWidget* twice = g_object_new(twice_box_get_type(), NULL);
  name(twice, "Twice Panel");
  gtk_box_pack_start(GTK_BOX(twice), gtk_label_new("Listed Twice"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), twice, FALSE, FALSE, 0);

  GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(second), "Pellora Test Second");
  gtk_container_add(GTK_CONTAINER(second), gtk_label_new("Second Window Text"));

  /* Only closing the meeting window ends the main loop; closing the second one does not. */
  g_signal_connect(meeting, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(meeting);
  gtk_widget_show_all(second);
  /* Prints "ready" 200 ms after the loop starts, once both windows have been shown; returning
     G_SOURCE_REMOVE makes it fire once. */
  g_timeout_add(200, announce, NULL);
  gtk_main();
  return 0;
}

// Prints the accessible tree of the programs on the accessibility bus (AT-SPI) that the
// environment names (DBUS_SESSION_BUS_ADDRESS, DISPLAY or AT_SPI_BUS_ADDRESS), one JSON object a
// line: {"depth", "role", "name", "x", "y", "width", "height", "showing", "focused"}, the extents in the
// coordinates of the element's top-level window. Tests read where the page's controls are from
// it instead of guessing points.
//
//   sarvo-accessible-tree [application name, or "" for every application] [WIDTHxHEIGHT]
//
// A tree that changes while it is read may give errors for single nodes: those are left out. The
// children of a hidden node that lies wholly outside WIDTHxHEIGHT (default: 4096x4096) are not
// printed.
#include <atspi/atspi.h>

#include <cstdio>
#include <string>

#include "support/json.h"

namespace {

// Nodes that are hidden and lie wholly outside this area are not read further.
int bound_width = 4096, bound_height = 4096;

std::string text_of(gchar* owned) {
  std::string out = owned ? owned : "";
  g_free(owned);
  return out;
}

void print(AtspiAccessible* node, int depth) {
  GError* error = nullptr;
  std::string name = text_of(atspi_accessible_get_name(node, &error));
  g_clear_error(&error);
  std::string role = text_of(atspi_accessible_get_role_name(node, &error));
  g_clear_error(&error);
  int x = 0, y = 0, width = 0, height = 0;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, &error)) {
      x = r->x, y = r->y, width = r->width, height = r->height;
      g_free(r);
    }
    g_clear_error(&error);
    g_object_unref(component);
  }
  bool showing = false, focused = false;
  if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) {
    showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
  }
  sarvo::Json line = {{"depth", depth}, {"role", role},     {"name", name},       {"x", x},
                      {"y", y},         {"width", width},   {"height", height},   {"showing", showing},
                      {"focused", focused}};
  std::printf("%s\n", line.dump(-1, ' ', false, sarvo::Json::error_handler_t::replace).c_str());
  // What lies wholly outside the area (invisible blocks, the part of a long page below the
  // window, a dialog's unused parts) is not read further: it cannot be clicked, and reading it
  // would take seconds on a loaded machine.
  if (depth > 0 && !showing &&
      (width <= 0 || height <= 0 || x + width <= 0 || y + height <= 0 || x >= bound_width || y >= bound_height))
    return;
  int count = atspi_accessible_get_child_count(node, &error);
  if (error) {
    g_clear_error(&error);
    return;
  }
  for (int i = 0; i < count && depth < 64; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    g_clear_error(&error);
    if (!child) continue;
    print(child, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &bound_width, &bound_height) != 2) {
    std::fprintf(stderr, "usage: %s [application] [WIDTHxHEIGHT]\n", argv[0]);
    return 2;
  }
  if (atspi_init() > 1) {
    std::fprintf(stderr, "accessible-tree: no accessibility bus\n");
    return 1;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  int count = atspi_accessible_get_child_count(desktop, &error);
  if (error) {
    std::fprintf(stderr, "accessible-tree: %s\n", error->message);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    if (only.empty() || text_of(atspi_accessible_get_name(app, nullptr)) == only) print(app, 0);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  std::fflush(stdout);
  return 0;
}

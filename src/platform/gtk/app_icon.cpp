// The program's icon, drawn once at start and written as a PNG file for the
// window and the tray (the indicator takes icons by file name).

#include <cairo.h>

#include <cmath>

#include "platform/gtk/gtk_shell.h"

namespace hostdesk::platform::gtk {

Result<std::string> write_app_icon(const std::string& dir, const std::string& name) {
  constexpr int kSize = 64;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  // A rounded tile with a play mark: the program hosts shared playback.
  const double r = 12;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kSize - r - 2, r + 2, r, -M_PI / 2, 0);
  cairo_arc(cr, kSize - r - 2, kSize - r - 2, r, 0, M_PI / 2);
  cairo_arc(cr, r + 2, kSize - r - 2, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 2, r + 2, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.16, 0.38, 0.78);
  cairo_fill(cr);
  cairo_move_to(cr, 24, 18);
  cairo_line_to(cr, 48, 32);
  cairo_line_to(cr, 24, 46);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  const std::string path = dir + "/" + name + ".png";
  const auto status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return fail("write " + path + ": " + cairo_status_to_string(status));
  return path;
}

}  // namespace hostdesk::platform::gtk

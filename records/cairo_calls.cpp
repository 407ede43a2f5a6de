/*
 * Opens cairo at run time and hands out its functions as a table of pointers. `Cairo` is the way
 * in: its first call runs `LoadCairo`, which gives `LoadCalls` the library's name, the opening
 * words of an error and a lambda that pairs symbol names with members of `CairoCalls`. Callers
 * check the result before calling through the table.
 */
#include "records/cairo_calls.h"

#include "records/loaded_library.h"

namespace {

constexpr const char* kCairo = "libcairo.so.2";

Result<CairoCalls> LoadCairo() {
    return LoadCalls<CairoCalls>(
        kCairo, "a report page needs cairo (Debian's libcairo2): ",
        [](FunctionBinder& bind, CairoCalls& calls) {
            // The string and the member on a line must name the same function: the pointer's type
            // comes from the member alone, so the compiler cannot notice a mismatched pair.
            bind("cairo_arc", calls.cairo_arc);
            bind("cairo_create", calls.cairo_create);
            bind("cairo_destroy", calls.cairo_destroy);
            bind("cairo_fill", calls.cairo_fill);
            bind("cairo_fill_preserve", calls.cairo_fill_preserve);
            bind("cairo_image_surface_create", calls.cairo_image_surface_create);
            bind("cairo_line_to", calls.cairo_line_to);
            bind("cairo_move_to", calls.cairo_move_to);
            bind("cairo_new_sub_path", calls.cairo_new_sub_path);
            bind("cairo_paint", calls.cairo_paint);
            bind("cairo_pdf_surface_create_for_stream", calls.cairo_pdf_surface_create_for_stream);
            bind("cairo_pdf_surface_set_metadata", calls.cairo_pdf_surface_set_metadata);
            bind("cairo_rectangle", calls.cairo_rectangle);
            bind("cairo_scale", calls.cairo_scale);
            bind("cairo_select_font_face", calls.cairo_select_font_face);
            bind("cairo_set_dash", calls.cairo_set_dash);
            bind("cairo_set_font_size", calls.cairo_set_font_size);
            bind("cairo_set_line_cap", calls.cairo_set_line_cap);
            bind("cairo_set_line_width", calls.cairo_set_line_width);
            bind("cairo_set_source_rgb", calls.cairo_set_source_rgb);
            bind("cairo_show_page", calls.cairo_show_page);
            bind("cairo_show_text", calls.cairo_show_text);
            bind("cairo_status", calls.cairo_status);
            bind("cairo_status_to_string", calls.cairo_status_to_string);
            bind("cairo_stroke", calls.cairo_stroke);
            bind("cairo_surface_destroy", calls.cairo_surface_destroy);
            bind("cairo_surface_finish", calls.cairo_surface_finish);
            bind("cairo_surface_status", calls.cairo_surface_status);
            bind("cairo_surface_write_to_png_stream", calls.cairo_surface_write_to_png_stream);
            bind("cairo_svg_surface_create_for_stream", calls.cairo_svg_surface_create_for_stream);
            bind("cairo_text_extents", calls.cairo_text_extents);
        });
}

}  // namespace

const Result<CairoCalls>& Cairo() {
    // A local static is initialised once, even when several threads arrive together. A failure is
    // kept as well, so installing cairo while the program runs changes nothing until the next
    // start.
    static const Result<CairoCalls> loaded = LoadCairo();
    return loaded;
}

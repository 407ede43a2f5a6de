// cairo, opened when a run first draws a report page (records/loaded_library.h says why it is
// not linked). The calls keep cairo's own names.
#pragma once

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include "card/result.h"

// The table of cairo functions the report pages may call, filled by `LoadCairo`. Each type is
// taken by `decltype` from cairo's own header, so arguments are checked at compile time as in a
// direct call, while the unevaluated operand leaves no symbol for the linker to find. The pointers
// start null and must not be called before a successful load. A further call needs a member here
// and a `bind` line in records/cairo_calls.cpp; with the member alone it would stay null.
struct CairoCalls {
    // The leading `::` names cairo's global function; without it the name would be looked up in
    // the struct first, where the member of the same name is being declared.
    decltype(&::cairo_arc) cairo_arc = nullptr;
    decltype(&::cairo_create) cairo_create = nullptr;
    decltype(&::cairo_destroy) cairo_destroy = nullptr;
    decltype(&::cairo_fill) cairo_fill = nullptr;
    decltype(&::cairo_fill_preserve) cairo_fill_preserve = nullptr;
    decltype(&::cairo_image_surface_create) cairo_image_surface_create = nullptr;
    decltype(&::cairo_line_to) cairo_line_to = nullptr;
    decltype(&::cairo_move_to) cairo_move_to = nullptr;
    decltype(&::cairo_new_sub_path) cairo_new_sub_path = nullptr;
    decltype(&::cairo_paint) cairo_paint = nullptr;
    decltype(&::cairo_pdf_surface_create_for_stream) cairo_pdf_surface_create_for_stream = nullptr;
    decltype(&::cairo_pdf_surface_set_metadata) cairo_pdf_surface_set_metadata = nullptr;
    decltype(&::cairo_rectangle) cairo_rectangle = nullptr;
    decltype(&::cairo_scale) cairo_scale = nullptr;
    decltype(&::cairo_select_font_face) cairo_select_font_face = nullptr;
    decltype(&::cairo_set_dash) cairo_set_dash = nullptr;
    decltype(&::cairo_set_font_size) cairo_set_font_size = nullptr;
    decltype(&::cairo_set_line_cap) cairo_set_line_cap = nullptr;
    decltype(&::cairo_set_line_width) cairo_set_line_width = nullptr;
    decltype(&::cairo_set_source_rgb) cairo_set_source_rgb = nullptr;
    decltype(&::cairo_show_page) cairo_show_page = nullptr;
    decltype(&::cairo_show_text) cairo_show_text = nullptr;
    decltype(&::cairo_status) cairo_status = nullptr;
    decltype(&::cairo_status_to_string) cairo_status_to_string = nullptr;
    decltype(&::cairo_stroke) cairo_stroke = nullptr;
    decltype(&::cairo_surface_destroy) cairo_surface_destroy = nullptr;
    decltype(&::cairo_surface_finish) cairo_surface_finish = nullptr;
    decltype(&::cairo_surface_status) cairo_surface_status = nullptr;
    decltype(&::cairo_surface_write_to_png_stream) cairo_surface_write_to_png_stream = nullptr;
    decltype(&::cairo_svg_surface_create_for_stream) cairo_svg_surface_create_for_stream = nullptr;
    decltype(&::cairo_text_extents) cairo_text_extents = nullptr;
};

// cairo's calls, or why cairo cannot be used here; loaded the first time, the same after.
const Result<CairoCalls>& Cairo();

/*
 * Draws an SVG text into a bitmap and streams it as PNG into a file the caller has opened and
 * still has to close. With GBN_HAVE_RSVG defined, librsvg parses and renders, Cairo holds the
 * pixels and PutBytes passes the encoded bytes on; without it, WritePng only reports why it
 * cannot.
 */
#include "cli/png.h"

#include <cctype>
#include <cmath>

#if defined(GBN_HAVE_RSVG)
#include <cairo.h>
#include <librsvg/rsvg.h>
#endif

bool IsPngPath(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // tolower is undefined for a negative char, so bytes above 127 go through unsigned char first.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".png";
}

#if defined(GBN_HAVE_RSVG)

namespace {

extern "C" cairo_status_t PutBytes(void* closure, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                     : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

bool WritePng(const std::string& svg, std::FILE* out, std::string& why) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    if (handle == nullptr) {
        why = std::string("cannot be drawn: ") + (error ? error->message : "librsvg refused the picture");
        if (error) g_error_free(error);
        return false;
    }
    gdouble w = 0, h = 0;
    // Written as a negated whole so that a NaN size is refused too; the upper bound limits the
    // surface, at 4 bytes a pixel, before it is allocated.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) || !(w >= 1 && h >= 1 && w <= 20000 && h <= 20000)) {
        g_object_unref(handle);
        return why = "cannot be drawn: the picture has no size in pixels", false;
    }
    // Rounded up so a fraction of a pixel at the edge is kept: 100.2 wide gives 101 pixels, while
    // the viewport stays 100.2.
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport = {0, 0, w, h};
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
    cairo_destroy(cr);
    bool ok = drawn;
    if (!drawn) why = std::string("cannot be drawn: ") + (error ? error->message : "librsvg failed");
    if (error) g_error_free(error);
    if (ok && cairo_surface_write_to_png_stream(surface, PutBytes, out) != CAIRO_STATUS_SUCCESS)
        ok = false, why = "cannot be written";
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return ok;
}

#else

bool WritePng(const std::string&, std::FILE*, std::string& why) {
    why = "PNG needs librsvg, which this build has not; write OUT.svg";
    return false;
}

#endif

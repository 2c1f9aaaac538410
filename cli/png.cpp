#include "cli/png.h"

#if defined(GBN_HAVE_RSVG)

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <memory>

namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string Message(GError* error) {
    const std::string text = error != nullptr && error->message != nullptr ? error->message : "librsvg failed";
    if (error != nullptr) g_error_free(error);
    return "cannot be rendered as PNG: " + text;
}

}  // namespace

bool CanRenderPng() { return true; }

bool RenderPng(const std::string& svg, std::string& png, std::string& why) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error), g_object_unref);
    if (!handle) return why = Message(error), false;
    double width = 0, height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height) || !(width >= 1 && height >= 1) ||
        width > 20000 || height > 20000)
        return why = "cannot be rendered as PNG: the picture has no size in pixels", false;
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))),
        cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return why = std::string("cannot be rendered as PNG: ") + cairo_status_to_string(cairo_surface_status(surface.get())), false;
    std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(surface.get()), cairo_destroy);
    const RsvgRectangle viewport = {0, 0, width, height};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) return why = Message(error), false;
    png.clear();
    if (cairo_surface_write_to_png_stream(surface.get(), Append, &png) != CAIRO_STATUS_SUCCESS)
        return why = "cannot be rendered as PNG: cairo could not encode it", false;
    return true;
}

#else

bool CanRenderPng() { return false; }

bool RenderPng(const std::string&, std::string&, std::string& why) {
    why = "PNG output needs librsvg (librsvg2-dev), which this build has not; write .svg instead";
    return false;
}

#endif

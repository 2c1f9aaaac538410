#include "gbn/qx_handles.h"

#include <new>

QxHandles::~QxHandles() { Close(); }

QxByteSource* QxHandles::Get(size_t i, const std::string& path) {
    if (path.empty()) return nullptr;
    try {
        if (m_handles.size() <= i) m_handles.resize(i + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Handle& h = m_handles[i];
    if (h.source) return h.source.get();
    if (h.file == nullptr && !QX_OpenFile(&h.file, path.c_str(), 1)) {
        h.file = nullptr;
        return nullptr;
    }
    h.source.reset(new (std::nothrow) QxByteSource(h.file));
    return h.source.get();
}

void QxHandles::Close() {
    for (Handle& h : m_handles) {
        h.source.reset();
        if (h.file != nullptr) QX_CloseFile(h.file);
        h.file = nullptr;
    }
    m_handles.clear();
}

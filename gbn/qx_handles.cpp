#include "gbn/qx_handles.h"

#include <new>

QxHandles::QxHandles(QXFILE host) : m_host(host), m_stamped(gbnhost::StampOf(host, &m_stamp)) {}

QxHandles::~QxHandles() { Close(); }

QxByteSource* QxHandles::Get(size_t i, const std::string& path) {
    if (path.empty() || !m_stamped) return nullptr;
    if (i < m_handles.size() && m_handles[i].source) return m_handles[i].source.get();
    if (m_refused) return nullptr;
    try {
        if (m_handles.size() <= i) m_handles.resize(i + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Handle& h = m_handles[i];
    if (h.file == nullptr && !QX_OpenFile(&h.file, path.c_str(), 1)) {
        h.file = nullptr;
        return nullptr;
    }
    // A name is not a file: a rename over it, a re-pointed link or another
    // working folder since the host opened it give another file, whose
    // lines would be mixed with the host's as if they were one file's.
    gbnhost::FileStamp s;
    if (!gbnhost::StampOf(h.file, &s) || s.volume != m_stamp.volume || s.file != m_stamp.file) {
        QX_CloseFile(h.file);
        h.file = nullptr;
        m_refused = true;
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

bool QxHandles::Unchanged() const {
    gbnhost::FileStamp now;
    if (!m_stamped || !gbnhost::StampOf(m_host, &now)) return true;
    return now.size == m_stamp.size && now.modified == m_stamp.modified;
}

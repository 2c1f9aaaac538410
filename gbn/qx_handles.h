// More handles on the file being opened, one for each thread that reads
// it beside the opening one, through the host's file services; and what
// proves that they, and the host's own, read the file the host opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gbn/host_extras.h"
#include "gbn/qx_source.h"

class QxHandles {
public:
    // On the file the host opened as `host`, as it is now.
    explicit QxHandles(QXFILE host);
    ~QxHandles();
    QxHandles(const QxHandles&) = delete;
    QxHandles& operator=(const QxHandles&) = delete;

    // The source over the i-th handle on `path`, opened on first need and
    // kept until Close; null when the host gives no handle, or when it is
    // not provably the host's file (the name may since name another), and
    // from then on.
    QxByteSource* Get(size_t i, const std::string& path);
    // Closes every handle; the sources given are gone.
    void Close();
    // False when the host's file has another size or last write than it
    // had when these were made; true when the host cannot tell.
    bool Unchanged() const;

private:
    struct Handle {
        QXFILE file = nullptr;
        std::unique_ptr<QxByteSource> source;
    };
    QXFILE m_host;
    gbnhost::FileStamp m_stamp{};
    bool m_stamped;
    bool m_refused = false;
    std::vector<Handle> m_handles;
};

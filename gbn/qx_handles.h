// More handles on the file being opened, one for each thread that reads
// it beside the opening one, through the host's file services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gbn/qx_source.h"

class QxHandles {
public:
    QxHandles() = default;
    ~QxHandles();
    QxHandles(const QxHandles&) = delete;
    QxHandles& operator=(const QxHandles&) = delete;

    // The source over the i-th handle on `path`, opened on first need and
    // kept until Close; null when the host gives no handle.
    QxByteSource* Get(size_t i, const std::string& path);
    // Closes every handle; the sources given are gone.
    void Close();

private:
    struct Handle {
        QXFILE file = nullptr;
        std::unique_ptr<QxByteSource> source;
    };
    std::vector<Handle> m_handles;
};

// The text header and the channel table of a saved file, written by the
// core writer straight to the new file.
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "gbn/core/writer.h"
#include "gbn/gbn_file.h"
#include "gbn/save_adapter.h"

namespace {

bool LocalNow(std::tm& out) {
    const std::time_t now = std::time(nullptr);
#if defined(_WIN32)
    return localtime_s(&out, &now) == 0;
#else
    return localtime_r(&now, &out) != nullptr;
#endif
}

// The clock, read once, and the source's name.
bool StampNow(COrvane& source, gbn::core::HeaderStamp& stamp) {
    std::tm now;
    if (!LocalNow(now)) std::memset(&now, 0, sizeof now);
    stamp = gbn::core::StampAt(now, std::string());
    // a source that cannot give its name gets empty Database and Server lines
    char name[256];
    std::memset(name, 0, sizeof name);
    source.GetFileName(name, sizeof name);
    name[sizeof name - 1] = 0;
    try {
        stamp.source = name;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

gbn::core::WriteError WriteHostHead(QXFILE file, COrvane& source,
                                    const std::vector<gbn::core::WriterChannel>& channels) {
    gbn::core::HeaderStamp stamp;
    if (!StampNow(source, stamp)) return gbn::core::NoMemoryError();
    QxFileSink sink(file);
    return gbn::core::WriteHead(sink, stamp, channels);
}

int CGBNFile::GetGBNDataType(int type) { return gbn::core::GbnTypeForHostType(type); }

bool CGBNFile::WFileHead(void* source, int count, _FieldAttribute* fields) {
    COrvane* src = GetCurrentKDX(source);
    if (src == nullptr) return false;
    std::vector<gbn::core::WriterChannel> channels;
    return WriterChannelsOf(*src, count, fields, channels) && WriteHostHead(FileHandle, *src, channels).ok();
}

// Progress of long host work (an open, a save), for a front end to draw.
#pragma once

#include <cstdint>
#include <string>

namespace gbnclient {

class ProgressDisplay {
public:
    virtual ~ProgressDisplay() = default;
    virtual void Open(const std::string& caption, int64_t maximum) = 0;  // caption UTF-8, may be empty
    virtual void Move(int64_t position) = 0;
    virtual void Close() = 0;
};

// Every progress display the host opens from now on goes to `display`,
// which must outlive its use; null shows none (the default).
void SetProgressDisplay(ProgressDisplay* display);

}  // namespace gbnclient

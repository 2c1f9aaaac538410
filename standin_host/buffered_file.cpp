#include "standin_host/buffered_file.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "standin_host/resident_pages.h"
#include "standin_host/write_behind.h"

namespace {

const int64_t BUFFER_BYTES = 64 * 1024;
const int64_t JUMP_READ_BYTES = 4 * 1024;
// A file written in volume gets a larger write buffer: the kernel takes
// large writes faster than 64 KiB ones.
const int64_t WRITE_BUFFER_MAX = 1024 * 1024;
const int64_t LINE_BYTES = 64;
// The kernel keeps a file's pages in pieces as large as each write allows
// by its length and by where in the file it starts: writes that start and
// end on these boundaries get large pieces.
const int64_t PIECE_BYTES = 64 * 1024;
// Below this a copy into the buffer stays in the caches.
const int64_t STREAM_MIN_BYTES = 4096;

// Waits for the write behind, if any; false when a write of the file failed.
bool Settle(QxFile* f) {
    if (f->behind != nullptr && !f->behind->Wait()) f->failed = true;
    return !f->failed;
}

// Where bytes bound for position `pos` start in the buffer: at the same place
// within a cache line as in the file, so that the kernel copies them at full speed.
unsigned char* WriteStart(QxFile* f, int64_t pos) {
    const uint64_t at = static_cast<uint64_t>(pos) - reinterpret_cast<uintptr_t>(f->raw);
    return f->raw + (at & (LINE_BYTES - 1));
}

// The writer behind a file written in volume, started when its buffer
// reaches full size; false when it is switched off or there is no thread or
// memory for it, and the file is written as before.
bool StartBehind(QxFile* f) {
    if (f->behind != nullptr) return true;
    if (!WriteBehindOn()) return false;
    f->spare = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(f->room + LINE_BYTES)));
    if (f->spare == nullptr) return false;
    try {
        f->behind = new WriteBehind();
        f->behind->Prepare(f->spare, f->room + LINE_BYTES);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    std::free(f->spare);
    f->spare = nullptr;
    return false;
}

// After a buffer was written out because it was full: a larger one, if
// memory allows, with the bytes still waiting in it. Grown in place, so
// that the pages it has already touched serve again: each fresh page
// costs a fault.
void GrowWriteBuffer(QxFile* f) {
    if (f->room >= WRITE_BUFFER_MAX) return;
    // four times at a step: until it is full size the buffer is written on
    // the caller's time
    const int64_t room = f->room * 4 < WRITE_BUFFER_MAX ? f->room * 4 : WRITE_BUFFER_MAX;
    const ptrdiff_t at = f->buffer - f->raw;
    unsigned char* raw = static_cast<unsigned char*>(std::realloc(f->raw, static_cast<size_t>(room + LINE_BYTES)));
    if (raw == nullptr) return;
    unsigned char* waiting = raw + at;
    f->raw = raw;
    // a block that moved may stand otherwise within a cache line
    f->buffer = WriteStart(f, f->base);
    if (f->fill > 0 && f->buffer != waiting) std::memmove(f->buffer, waiting, static_cast<size_t>(f->fill));
    // its fresh pages in one call rather than a fault each: a buffer grows
    // because a file filled it, and a file that did will most likely fill
    // the larger one too
    unsigned char* fresh = f->buffer + f->fill;
    MakeResident(fresh, raw + room + LINE_BYTES - fresh);
    f->room = room;
    // at full size the writer behind starts, and makes its second buffer
    // resident while this one fills
    if (room >= WRITE_BUFFER_MAX) StartBehind(f);
}

bool Flush(QxFile* f) {
    if (!Settle(f) || !f->writing || f->fill == 0) return !f->failed;
    const bool ok = SysWriteAt(f->sys, f->base, f->buffer, f->fill);
    f->fill = 0;
    if (!ok) f->failed = true;
    return ok;
}

// What lies past position `cut` in `from` (this buffer, or the one handed to
// the writer behind) becomes all the buffer holds, placed for its position.
void KeepRest(QxFile* f, const unsigned char* from, int64_t cut) {
    const int64_t out = cut - f->base;
    f->fill -= out;
    f->base = cut;
    f->buffer = WriteStart(f, cut);
    std::memmove(f->buffer, from + out, static_cast<size_t>(f->fill));
}

// The last piece boundary within what the buffer holds, or its end when it
// reaches none.
int64_t PieceCut(const QxFile* f) {
    const int64_t end = f->base + f->fill;
    const int64_t cut = end - end % PIECE_BYTES;
    return cut > f->base ? cut : end;
}

// Writes out the buffer up to the last piece boundary in it and keeps the
// rest, or all of it when it reaches no boundary.
bool FlushPieces(QxFile* f) {
    const int64_t cut = PieceCut(f);
    if (cut == f->base + f->fill) return Flush(f);
    const int64_t out = cut - f->base;
    if (!Settle(f) || !SysWriteAt(f->sys, f->base, f->buffer, out)) {
        f->fill = 0;
        f->failed = true;
        return false;
    }
    KeepRest(f, f->buffer, cut);
    return true;
}

// Like FlushPieces, with the pieces written behind from this buffer while
// the other takes what follows.
bool FlushPiecesBehind(QxFile* f) {
    if (f->room < WRITE_BUFFER_MAX || !StartBehind(f)) return FlushPieces(f);
    if (!Settle(f)) {
        f->fill = 0;
        return false;
    }
    const int64_t cut = PieceCut(f);
    unsigned char* full = f->buffer;
    const int64_t from = f->base;
    std::swap(f->raw, f->spare);
    KeepRest(f, full, cut);
    f->behind->Submit(f->sys, full, from, cut - from);
    return true;
}

// Takes `n` bytes into the buffer, which has room for them, after what it holds.
void Take(QxFile* f, const unsigned char* in, int64_t n) {
    if (f->fill == 0) {
        f->base = f->pos;
        f->buffer = WriteStart(f, f->pos);
    }
    if (f->behind != nullptr && n >= STREAM_MIN_BYTES) CopyStreaming(f->buffer + f->fill, in, static_cast<size_t>(n));
    else std::memcpy(f->buffer + f->fill, in, static_cast<size_t>(n));
    f->fill += n;
    f->pos += n;
}

}  // namespace

QxFile* NewBufferedFile(SysFile sys, bool writing) {
    QxFile* f = new (std::nothrow)
        QxFile{sys, writing, false, 0, 0, 0, nullptr, nullptr, BUFFER_BYTES, nullptr, nullptr, std::thread::id()};
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(BUFFER_BYTES + LINE_BYTES));
    if (f == nullptr || buffer == nullptr) {
        delete f;
        std::free(buffer);
        return nullptr;
    }
    f->buffer = buffer;
    f->raw = buffer;
    return f;
}

bool CloseBufferedFile(QxFile* f) {
    const bool flushed = Flush(f);
    if (f->behind != nullptr) SysDropReserve(f->sys);
    delete f->behind;
    const bool closed = SysClose(f->sys);
    std::free(f->raw);
    std::free(f->spare);
    delete f;
    return flushed && closed;
}

bool SeekBufferedFile(QxFile* f, int64_t offset, int from) {
    int64_t origin = 0;
    if (from == 1) {
        origin = f->pos;
    } else if (from == 2) {
        Settle(f);
        origin = SysSize(f->sys);
        if (origin < 0) return false;
        if (f->writing && f->fill > 0 && f->base + f->fill > origin) origin = f->base + f->fill;
    } else if (from != 0) {
        return false;
    }
    if ((offset > 0 && origin > INT64_MAX - offset) || origin + offset < 0) return false;
    // past the end is allowed; a read there returns 0 bytes
    f->pos = origin + offset;
    return true;
}

uint32_t ReadBufferedFile(QxFile* f, void* buffer, uint32_t count) {
    if (f->writing || buffer == nullptr || count == 0) return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    int64_t want = count;
    int64_t done = 0;
    if (f->pos >= f->base && f->pos < f->base + f->fill) {
        const int64_t have = f->base + f->fill - f->pos;
        const int64_t n = have < want ? have : want;
        std::memcpy(out, f->buffer + (f->pos - f->base), static_cast<size_t>(n));
        f->pos += n;
        done = n;
        want -= n;
    }
    if (want == 0) return static_cast<uint32_t>(done);
    // large reads go straight into the caller's memory, and so does the large
    // rest of one that began in the buffer: taken through the buffer, each
    // such read would leave the next one beginning in it again
    if (want >= BUFFER_BYTES || (done > 0 && want >= JUMP_READ_BYTES)) {
        const int64_t got = SysReadAt(f->sys, f->pos, out + done, want);
        if (got > 0) {
            f->pos += got;
            done += got;
        }
        return static_cast<uint32_t>(done);
    }
    // a read at or just past the buffer's end fills all of it; one after a
    // jump of more than a small piece (a header beyond a block's values)
    // takes only a small piece
    const int64_t end = f->base + f->fill;
    const bool nearEnd = f->fill > 0 && f->pos >= end && f->pos - end < JUMP_READ_BYTES;
    const int64_t ahead = nearEnd || want > JUMP_READ_BYTES ? BUFFER_BYTES : JUMP_READ_BYTES;
    const int64_t got = SysReadAt(f->sys, f->pos, f->buffer, ahead);
    f->base = f->pos;
    f->fill = got > 0 ? got : 0;
    const int64_t n = f->fill < want ? f->fill : want;
    std::memcpy(out + done, f->buffer, static_cast<size_t>(n));
    f->pos += n;
    return static_cast<uint32_t>(done + n);
}

int WriteBufferedFile(QxFile* f, const void* buffer, uint32_t count) {
    if (!f->writing || f->failed) return 0;
    if (count == 0) return 1;
    if (buffer == nullptr) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    int64_t n = count;
    const int written = count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(count);
    // after a seek the buffered bytes belong elsewhere
    if (f->fill > 0 && f->base + f->fill != f->pos && !Flush(f)) return 0;
    if (f->behind != nullptr) {
        // A file written in volume takes every write through its buffers,
        // large ones too, so that the kernel copies one of them while the
        // caller goes on.
        for (;;) {
            const int64_t k = n < f->room - f->fill ? n : f->room - f->fill;
            Take(f, in, k);
            in += k;
            n -= k;
            if (n == 0) return written;
            if (!FlushPiecesBehind(f)) return 0;
        }
    }
    if (f->fill > 0 && f->fill + n > f->room) {
        if (!FlushPiecesBehind(f)) return 0;
        GrowWriteBuffer(f);
        // what stays in it is less than a piece, which a large write tops up
        if (n < f->room && f->fill + n > f->room && !Flush(f)) return 0;
    }
    if (n >= f->room) {
        // a large write goes out from the caller's memory in whole pieces:
        // the buffer first takes the bytes up to the next boundary
        const int64_t lead = (PIECE_BYTES - f->pos % PIECE_BYTES) % PIECE_BYTES;
        if (lead > 0) {
            Take(f, in, lead);
            in += lead;
            n -= lead;
        }
        if (!Flush(f)) return 0;
        const int64_t whole = n - n % PIECE_BYTES;
        if (whole > 0 && !SysWriteAt(f->sys, f->pos, in, whole)) {
            f->failed = true;
            return 0;
        }
        f->pos += whole;
        in += whole;
        n -= whole;
    }
    if (n > 0) Take(f, in, n);
    return written;
}

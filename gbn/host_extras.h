// What the plug-in asks of its host beyond the declared data-file interface.
//
// The interface gives the reader a column store only through
// CxString::GetColumnPointer, a bare pointer with no size. To load a file
// without ever writing past a column's end, the reader must size the store
// from the line index before it loads a byte, and know each column's room.
// Every such call goes through this file and nowhere else, so porting the
// plug-in to a real host means reviewing these few functions: a real host
// must offer the same three abilities (or this file must refuse to load
// when it cannot tell a column's room).
//
// To read a file with threads, the reader opens more handles on it by its
// name; what the file system says of a handle (below) proves that each is
// the host's file, and that the file did not change while it was read.
// A host that cannot tell opens on one handle and trusts it. And only a
// host that declares it (below) has its services called from threads.
//
// Two members of the host's classes in host/orvane.h are set by the
// plug-in without a call, and a real host must have their like too:
// COrvane::m_release, how DeleteKDX ends a CGBNFile as its own class when
// the base has no virtual destructor; and CDataFile::m_buildFields, the
// step of the host's open between GetFileFormat and GetLineInfo where
// CGBNFile builds FieldAttributes from its channel table.
#pragma once

#include <cstdint>

#include "host/records.h"

class CxString;

namespace gbnhost {

// Gives column `column` rows of `rowBytes` bytes each; the column's rows are
// dropped. Needed so that one row holds exactly one fid of the field.
bool SetColumnRowBytes(CxString* store, int column, int64_t rowBytes);

// Gives every column `rows` rows. Needed so that the store has room for every
// fid of every line before the first block is loaded.
bool SetStoreRowCount(CxString* store, int64_t rows);

// The room of one column in bytes; 0 for a column that does not exist.
// Needed so that every write is checked against the column's end.
int64_t ColumnRoom(const CxString* store, int column);

// Which file an open handle is (volume and number there) and its size and
// last write, in the host's own units.
struct FileStamp {
    uint64_t volume;
    uint64_t file;
    int64_t size;
    int64_t modified;
};
// False when the host cannot tell. Needed so that a handle opened by the
// file's name is used only when it is the file the host opened (a name
// replaced by a rename meanwhile gives another), and so that a file
// rewritten in place while it is read is refused rather than loaded as
// a mix of its old and new bytes.
bool StampOf(QXFILE file, FileStamp* stamp);

// Whether the host allows its file services and column store to be called
// from threads other than the one that called the plug-in. The contract
// never says so: a host that does not declare it gets an open on its
// calling thread alone, with no thread of the plug-in's own.
bool ServicesOnAnyThread();

}  // namespace gbnhost

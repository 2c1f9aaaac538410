// The plug-in's calls to its host beyond the host contract, each with why
// it is needed and what a real host must offer in its place. This is the
// only file of the plug-in that names the stand-in host: porting the
// plug-in means giving these functions the host's own calls.
#include "gbn/host_extras.h"

#include "standin_host/column_store.h"
#include "standin_host/standin.h"

namespace gbnhost {

// One row of a column is one fid of its field. A real host must let the
// plug-in (or its own open) give each column its row size before loading.
bool SetColumnRowBytes(CxString* store, int column, int64_t rowBytes) {
    return StoreOf(store)->SetRowBytes(column, rowBytes);
}

// The store is sized from the line index before the first block is loaded,
// so that every fid of every line has its row. A real host must offer a way
// to make the store hold a given number of rows.
bool SetStoreRowCount(CxString* store, int64_t rows) { return StoreOf(store)->SetRowCount(rows); }

// Every write into a column is checked against its end. A real host must
// tell a column's size in bytes; without that, this must answer 0 and the
// load refuses the file rather than write on trust.
int64_t ColumnRoom(const CxString* store, int column) { return StoreOf(store)->GetColumnBytes(column); }

// A real host must tell what its file system says of an open handle
// (fstat on POSIX, GetFileInformationByHandle on Windows); without that
// this answers false, and the reader keeps to the host's own handle.
bool StampOf(QXFILE file, FileStamp* stamp) {
    QXHostFileStamp s;
    if (stamp == nullptr || !QXHost_FileStamp(file, &s)) return false;
    *stamp = {s.volume, s.file, s.size, s.modified};
    return true;
}

// A real host must say so itself, once it is known that every file call
// and the column store are safe from any thread; until then this answers
// false.
bool ServicesOnAnyThread() { return QXHost_ServicesOnAnyThread(); }

}  // namespace gbnhost

#include "gbn/host_extras.h"

#include "host/orvane.h"

namespace gbnhost {

bool SetColumnRowBytes(CxString* store, int column, int64_t rowBytes) { return store->SetRowBytes(column, rowBytes); }

bool SetStoreRowCount(CxString* store, int64_t rows) { return store->SetRowCount(rows); }

int64_t ColumnRoom(const CxString* store, int column) { return store->GetColumnBytes(column); }

}  // namespace gbnhost

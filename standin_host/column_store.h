// The stand-in's column store, the whole of it: what the host contract's
// CxString offers the plug-in (GetColumnPointer) and what the host itself
// and programs built on it need besides. Every CxString the stand-in makes
// is a KelmStore.
#pragma once

#include <cstdint>

#include "host/kelm.h"

struct ResidentPrefill;

class HOST_API KelmStore final : public CxString {
public:
    KelmStore();
    ~KelmStore();

    // Drops every column and makes `count` empty ones.
    bool SetColumnCount(int count);
    int GetColumnCount() const;
    // Gives a column its row size; its rows are dropped.
    bool SetRowBytes(int column, int64_t rowBytes);
    int64_t GetRowBytes(int column) const;
    // Gives every column `rows` rows, keeping what fits; new rows are zero.
    bool SetRowCount(int64_t rows);
    int64_t GetRowCount() const;
    // Room of one column in bytes: its row size times the row count.
    int64_t GetColumnBytes(int column) const;
    // Storage of one column; null for a column that does not exist or has no room.
    void* GetColumnPointer(int column);
    // Both at once: the storage of a column, null as above, and its room.
    void* GetColumnSpan(int column, int64_t& bytes);

    // Fresh large columns are made resident while they are first filled;
    // this waits until they are. Every change of the store waits too.
    void WaitResident();

    // A new value with every change of the columns or their rows, and never
    // the same for two stores: what a caller worked out from the store at one
    // generation holds as long as the generation is the same.
    uint64_t Generation() const { return m_generation; }

    // Editing for data files built in memory.
    bool InsertRows(int64_t at, int64_t count);
    bool EraseRows(int64_t at, int64_t count);
    bool InsertColumn(int at, int64_t rowBytes);
    bool EraseColumn(int at);

private:
    // Every change of the store starts here.
    void Changing();

    struct Column;
    // Fresh large columns of one SetRowCount share a mapping; a column moves
    // out to a block of its own when it must change size.
    struct Shared;
    static void FreeBlock(Column& c);
    static bool ResizeBlock(Column& c, int64_t bytes);
    // SetRowCount in its steps
    struct Growth;
    bool TakesShare(const Column& c, int64_t rows, int64_t before) const;
    bool GrowColumn(Column& c, int64_t rows, Growth& growth);
    bool TakeFresh(Column& c, int64_t rows, Growth& growth);
    Column* m_columns;
    int m_count;
    int m_columnRoom;  // columns m_columns has room for
    int64_t m_rows;
    ResidentPrefill* m_prefill;  // fresh blocks being made resident
    uint64_t m_generation;
};

// The store behind a data file's ColumnStore; null for none.
inline KelmStore* StoreOf(CxString* store) { return static_cast<KelmStore*>(store); }
inline const KelmStore* StoreOf(const CxString* store) { return static_cast<const KelmStore*>(store); }

// What the plug-in uses of the host's data-file framework: the abstract
// data file, the generic data file, the registry of open files, the
// progress window and the column store.
#pragma once

#include <cstdint>

#include "host/data_file_ops.h"
#include "host/records.h"

// The host's column store: one column per field, rows of a fixed byte size.
// A column's room is known, so no caller has to write past it on trust.
class HOST_API CxString {
public:
    CxString();
    ~CxString();
    CxString(const CxString&) = delete;
    CxString& operator=(const CxString&) = delete;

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
    Column* m_columns;
    int m_count;
    int64_t m_rows;
    struct QXHostPrefill* m_prefill;  // fresh blocks being made resident
    uint64_t m_generation;
};

// The abstract data file. The operations are declared pure; there is no
// virtual destructor. A registered object is released through m_release,
// which the constructor of the most derived class sets, so that DeleteKDX
// destroys it exactly once and as its own class.
class HOST_API COrvane {
public:
    typedef void (*ReleaseFn)(COrvane*);

#define ORVANE_PURE(ret, Op, params, args) virtual ret Op params = 0;
#define ORVANE_PURE_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) \
    virtual ret Op params = 0;
    ORVANE_OPERATIONS(ORVANE_PURE, ORVANE_PURE_FWD)
#undef ORVANE_PURE
#undef ORVANE_PURE_FWD

    int SetLineFilter2(char* line, char* group, char* lineType, char* area);
    void SetIndOperate(int flag);

    // The filters last set, null where none; and the flag of SetIndOperate.
    const char* GetLineFilterText(int which) const;
    int GetIndOperate() const { return m_indOperate; }

    // Destroys the object as the class it was created as.
    void Release() { m_release(this); }

protected:
    COrvane();
    ~COrvane();
    COrvane(const COrvane&) = delete;
    COrvane& operator=(const COrvane&) = delete;

    // How Release() ends this object. With no virtual destructor, only the
    // concrete class knows how to delete itself whole, so each concrete
    // class's constructor sets this to a function that deletes the object as
    // that class (CGBNFile, the in-memory data file). Base constructors run
    // first, so the most derived class's choice is the one that stays. The
    // default set by COrvane ends nothing: an object of a class that sets
    // none stays its creator's to destroy.
    ReleaseFn m_release;

private:
    char* m_filters[4];
    int m_indOperate;
};

// The generic data file. It implements the operations for data held in
// memory and leaves the three format operations pure. Operations this
// stand-in host does not provide are listed in one place in its sources.
class HOST_API CDataFile : public COrvane {
public:
    CDataFile();
    ~CDataFile();

#define CDATAFILE_DECL(ret, Op, params, args) ret Op params override;
#define CDATAFILE_DECL_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) \
    ret Op params override;
    ORVANE_OPERATIONS(CDATAFILE_DECL, CDATAFILE_DECL_FWD)
#undef CDATAFILE_DECL
#undef CDATAFILE_DECL_FWD

#define CDATAFILE_PURE(ret, Op, params, args) virtual ret Op params = 0;
    ORVANE_FORMAT_OPERATIONS(CDATAFILE_PURE)
#undef CDATAFILE_PURE

    void Initialize();
    void ClearMem();
    bool IsOutFieldValidity(void* source, int count, _FieldAttribute* fields);
    _SDataFile* GetFileStruct() { return &FileStruct; }

    // Lets a format build FieldAttributes itself during the open, in place of
    // the host's own builder, which makes one attribute per scan field.
    typedef void (*BuildFieldsFn)(CDataFile*);

    // Makes an empty data file in memory, with no file behind it, that a
    // program fills through the operations; released with Release().
    static CDataFile* CreateInMemory(const char* name);

    // Members the formats fill and read, in the host's order.
    QXWND WinHandle;
    int32_t LineTotal;
    int32_t ExtraFieldCount;
    int32_t ModeFlag;
    QXFILE FileHandle;
    int64_t FilePos;
    _SDataFile FileStruct;
    int32_t MaxHits;
    int32_t MaxChannels;
    int32_t ChannelCount;
    int32_t FieldCount;
    _FieldAttribute* FieldAttributes;
    unsigned char* FieldExtras;  // FieldCount entries of 172 bytes
    int32_t TemplateCount;
    _FieldTemplate* FieldTemplates;
    _LineEntry** LineEntries;
    _FlightIndex** Flights;
    _LineEntry* CurLine;
    _FlightIndex* CurFlight;
    int32_t LineCapacity;
    int32_t FlightCapacity;
    int32_t LineCount;
    int32_t FlightCount;
    int32_t RowTotal;
    CxString* ColumnStore;

protected:
    BuildFieldsFn m_buildFields;

private:
    // RField for every case its common one leaves.
    bool ReadField(_FieldAttribute& field, int startFid, int endFid, int bytes, void* buffer);

    struct HostState;
    HostState* m_host;  // the host's own bookkeeping: name, comments, cursor
};

enum : int { FIELD_EXTRA_BYTES = 172 };

// The registry of open data files, and the progress window.
HOST_API COrvane* GetCurrentKDX(void* handle);
HOST_API bool HaveOpenedKDX(const char* name);
HOST_API bool InitKDXMS(void* handle, COrvane* object);
HOST_API bool DeleteKDX(COrvane* object);
HOST_API QXFILE GetFileHandle(const char* name);
HOST_API QXWND SetProfileWinHandle(QXWND window);
HOST_API QXWND GetProfileWinHandle();

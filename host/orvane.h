// What the plug-in uses of the host's data-file framework: the abstract
// data file, the generic data file, the registry of open files and the
// progress window.
#pragma once

#include <cstdint>

#include "host/data_file_ops.h"
#include "host/kelm.h"
#include "host/records.h"

struct QXDataFileState;  // the host's, opaque to the plug-in

// The abstract data file. The operations are declared pure; there is no
// virtual destructor. A registered object is released through m_release,
// which the constructor of the most derived class sets, so that DeleteKDX
// destroys it exactly once and as its own class.
class HOST_API COrvane {
public:
    typedef void (*ReleaseFn)(COrvane*);

#define ORVANE_PURE(kind, ret, Op, params, args) ORVANE_WHEN_HOST(kind, virtual ret Op params = 0;)
    ORVANE_INTERFACE(ORVANE_PURE)
#undef ORVANE_PURE

    int SetLineFilter2(char* line, char* group, char* lineType, char* area);
    void SetIndOperate(int flag);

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
    friend struct HostAccess;  // the host's own code, which keeps this state
    char* m_filters[4];
    int m_indOperate;
};

// The generic data file. It implements the operations for data held in
// memory and leaves the three format operations pure.
class HOST_API CDataFile : public COrvane {
public:
    CDataFile();
    ~CDataFile();

#define CDATAFILE_DECL(kind, ret, Op, params, args) \
    ORVANE_WHEN_HOST(kind, ret Op params override;) ORVANE_WHEN_FORMAT(kind, virtual ret Op params = 0;)
    ORVANE_INTERFACE(CDATAFILE_DECL)
#undef CDATAFILE_DECL

    void Initialize();
    void ClearMem();
    bool IsOutFieldValidity(void* source, int count, _FieldAttribute* fields);
    _SDataFile* GetFileStruct() { return &FileStruct; }

    // Lets a format build FieldAttributes itself during the open, between
    // GetFileFormat and GetLineInfo, in place of the host's own builder,
    // which makes one attribute per scan field.
    typedef void (*BuildFieldsFn)(CDataFile*);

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
    friend struct HostAccess;
    QXDataFileState* m_host;  // the host's own bookkeeping: name, comments, cursor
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

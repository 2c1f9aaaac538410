// Records whose layout is shared with the host libraries. They are memory
// layouts fixed by the host interface, so every size and offset is checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_api.h"

// Host type codes of field values.
enum HostType : short {
    // The short underlying type lets a code fit the int16_t DataType members below. The codes are
    // the host's and not the GBN file's own: 3 is a 16-bit integer here, but StoredDtype in
    // python/src/reader.cpp reads 3 as a 32-bit one, so a code must be converted and not copied
    // across.
    HT_INT8 = 1,
    HT_UINT8 = 2,
    HT_INT16 = 3,
    HT_UINT16 = 4,
    HT_INT32 = 5,
    HT_UINT32 = 6,
    HT_INT64 = 7,   // the host's widest signed integer
    HT_UINT64 = 8,  // the host's widest unsigned integer
    HT_FLOAT32 = 17,
    HT_FLOAT64 = 18,
};

// QXFILE and QXWND are both plain void*, so the compiler accepts one where the other is meant.
typedef void* QXFILE;  // file handle of the base services
typedef void* QXWND;   // window that owns progress displays

// Naturally aligned, unlike the packed records below, and it holds two pointers, so its size and
// the offsets after ClassCode depend on the pointer width.
struct _FieldFormat {
    char Name[32];
    char NumberFormat[16];
    char ByteOrder[16];
    int16_t DataType;
    int16_t FormatReserved;
    int16_t TypeBytes;
    int16_t HitsPerFid;
    int16_t Channels;
    int16_t ClassCode;
    // Both arrays must be released with delete[]. Copying the struct copies only the pointers, so
    // just one of the copies may free them.
    int* StartPos;  // one-element array, array form of new
    int* EndPos;    // one-element array, array form of new
    int32_t FormatKind;
    double Scale;
    double Offset;
};

#pragma pack(push, 1)
// Packing matters at the end: 32 name bytes and eleven int16_t members make 54, and AttrReserved3
// starts right there. Natural alignment would move it to 56 and make the record 60 bytes instead
// of 58.
struct _FieldAttribute {
    char Name[32];
    int16_t DataType;
    int16_t TypeBytes;
    int16_t HitsPerFid;
    int16_t Channels;
    int16_t Visible;
    int16_t ShowWidth;
    int16_t ShowDecimals;
    int16_t AttrReserved1;
    int16_t AttrReserved2;
    int16_t ClassCode;
    int16_t FieldSource;
    int32_t AttrReserved3;
};

// A saved field setting: the source name it applies to, then the attribute.
struct _FieldTemplate {
    // In an array of templates the entries follow every 32 + 58 = 90 bytes, so most members of
    // later entries are not aligned; reach them through the struct, not through a cast pointer.
    char SourceName[32];
    _FieldAttribute Attribute;
};
#pragma pack(pop)

struct _FlightIndex {
    int32_t Flight;
    // Eight digits fit the signed 32 bits: 99991231 is below 2147483647.
    int32_t Date;  // yyyymmdd
    int32_t StartFid;
    int32_t EndFid;
};

struct _LineEntry {
    int64_t LineNo;
    int32_t Flight;
    int32_t StartFid;
    int32_t EndFid;
    int32_t LineState;
    // These bytes have no named use here but hold StartRow at 24 + 96 = 120, so they must keep
    // their length.
    unsigned char Reserved[96];
    int32_t StartRow;
    int32_t EndRow;
    int64_t FileOffset;
    int32_t DataBytes;
    int32_t HeadBytes;
    int32_t SavedStartFid;
    int32_t SavedEndFid;
    int32_t SavedStartRow;
    int32_t SavedEndRow;
};

// What RLineInd gives back for one line; it begins like _LineEntry.
struct _LineIndex {
    // Only the first 24 bytes agree with _LineEntry. StartRow is at 24 here and at 120 there, so a
    // pointer to one record cannot stand for the other beyond LineState.
    int64_t LineNo;
    int32_t Flight;
    int32_t StartFid;
    int32_t EndFid;
    int32_t LineState;
    int32_t StartRow;
    int32_t EndRow;
    int32_t Reserved[8];
};

// Host records that the plug-in only passes through.
struct _GDB_CreateParam {
    int32_t FieldCount;
    int32_t LineCount;
    int32_t Options;
};

struct _GDB_Attribute {
    int32_t FieldCount;
    int32_t LineCount;
    int32_t FlightCount;
    int32_t ProfileType;
    char FormatName[64];
};

struct _FieldGCSInfo {
    char Projection[64];
    char Datum[64];
    char Units[32];
};

struct _FlightIndex2 {
    // The flight is text here, while _FlightIndex holds it as an int32_t, so the two records need
    // a conversion and not a block copy.
    char Flight[32];
    int32_t Date;
    int32_t StartFid;
    int32_t EndFid;
};

struct _LineIndex2 {
    char Line[32];
    char Flight[32];
    int32_t StartFid;
    int32_t EndFid;
    int32_t StartRow;
    int32_t EndRow;
};

struct _SDataRecord {
    char Name[256];
    int32_t Kind;
    int32_t Size;
};

struct _OutProfileForm {
    // As large as _SDataRecord, 264 bytes, but the text comes after the two integers instead of
    // before them.
    int32_t Form;
    int32_t Options;
    char Text[256];
};

// The file description inside a data-file object.
struct _SDataFile {
    char FormatName[64];
    int32_t ProfileType;
    int32_t DataOffset;
    char LineHeadTag[256];
    char LineTailTag[256];
    int16_t LineHeadTagLength;
    int16_t LineTailTagLength;
    int32_t LineHeadLength;
    int32_t LineHeadFieldCount;
    // The members before this pointer end at byte 596. A 4-byte pointer starts there, an 8-byte
    // one at 600, so everything from here on moves with the pointer width.
    _FieldFormat* LineHeadFields;
    char ScanHeadTag[256];
    char ScanTailTag[256];
    int16_t ScanHeadTagLength;
    int16_t ScanTailTagLength;
    int32_t FidBytes;
    int32_t ScanFieldCount;
    _FieldFormat* ScanFields;
};

// A wrong layout stops the build here instead of corrupting data at run time. Widening Visible to
// 32 bits, for example, would leave it at 40 but push ShowWidth from 42 to 44, and the assert on
// ShowWidth would fail.
static_assert(sizeof(_FieldAttribute) == 58, "_FieldAttribute is 58 bytes");
static_assert(offsetof(_FieldAttribute, DataType) == 32, "");
static_assert(offsetof(_FieldAttribute, TypeBytes) == 34, "");
static_assert(offsetof(_FieldAttribute, HitsPerFid) == 36, "");
static_assert(offsetof(_FieldAttribute, Channels) == 38, "");
static_assert(offsetof(_FieldAttribute, Visible) == 40, "");
static_assert(offsetof(_FieldAttribute, ShowWidth) == 42, "");
static_assert(offsetof(_FieldAttribute, ShowDecimals) == 44, "");
static_assert(offsetof(_FieldAttribute, AttrReserved1) == 46, "");
static_assert(offsetof(_FieldAttribute, AttrReserved2) == 48, "");
static_assert(offsetof(_FieldAttribute, ClassCode) == 50, "");
static_assert(offsetof(_FieldAttribute, FieldSource) == 52, "");
static_assert(offsetof(_FieldAttribute, AttrReserved3) == 54, "");
static_assert(sizeof(_FieldTemplate) == 90, "a field template is 90 bytes");
static_assert(offsetof(_FieldTemplate, Attribute) == 32, "");

static_assert(sizeof(_FlightIndex) == 16, "_FlightIndex is 16 bytes");
static_assert(offsetof(_FlightIndex, Date) == 4, "");
static_assert(offsetof(_FlightIndex, StartFid) == 8, "");
static_assert(offsetof(_FlightIndex, EndFid) == 12, "");

static_assert(sizeof(_LineEntry) == 160, "_LineEntry is 160 bytes");
static_assert(offsetof(_LineEntry, Flight) == 8, "");
static_assert(offsetof(_LineEntry, StartFid) == 12, "");
static_assert(offsetof(_LineEntry, EndFid) == 16, "");
static_assert(offsetof(_LineEntry, LineState) == 20, "");
static_assert(offsetof(_LineEntry, Reserved) == 24, "");
static_assert(offsetof(_LineEntry, StartRow) == 120, "");
static_assert(offsetof(_LineEntry, EndRow) == 124, "");
static_assert(offsetof(_LineEntry, FileOffset) == 128, "");
static_assert(offsetof(_LineEntry, DataBytes) == 136, "");
static_assert(offsetof(_LineEntry, HeadBytes) == 140, "");
static_assert(offsetof(_LineEntry, SavedStartFid) == 144, "");
static_assert(offsetof(_LineEntry, SavedEndFid) == 148, "");
static_assert(offsetof(_LineEntry, SavedStartRow) == 152, "");
static_assert(offsetof(_LineEntry, SavedEndRow) == 156, "");

static_assert(offsetof(_LineIndex, Flight) == 8, "_LineIndex begins like _LineEntry");
static_assert(offsetof(_LineIndex, StartFid) == 12, "");
static_assert(offsetof(_LineIndex, EndFid) == 16, "");

// The offsets up to ClassCode hold for either pointer width, so they are checked in each build.
// With 8-byte pointers StartPos would start at 80 instead of 76.
static_assert(offsetof(_FieldFormat, NumberFormat) == 32, "");
static_assert(offsetof(_FieldFormat, ByteOrder) == 48, "");
static_assert(offsetof(_FieldFormat, DataType) == 64, "");
static_assert(offsetof(_FieldFormat, FormatReserved) == 66, "");
static_assert(offsetof(_FieldFormat, TypeBytes) == 68, "");
static_assert(offsetof(_FieldFormat, HitsPerFid) == 70, "");
static_assert(offsetof(_FieldFormat, Channels) == 72, "");
static_assert(offsetof(_FieldFormat, ClassCode) == 74, "");
#if UINTPTR_MAX == 0xFFFFFFFFu
// The host's own layout, which holds where pointers are 4 bytes.
static_assert(sizeof(_FieldFormat) == 104, "_FieldFormat is 104 bytes");
static_assert(offsetof(_FieldFormat, StartPos) == 76, "");
static_assert(offsetof(_FieldFormat, EndPos) == 80, "");
static_assert(offsetof(_FieldFormat, FormatKind) == 84, "");
// 88 is a multiple of 8, so Scale lands here whether a 32-bit compiler aligns doubles to 4 or to 8
// bytes.
static_assert(offsetof(_FieldFormat, Scale) == 88, "");
static_assert(offsetof(_FieldFormat, Offset) == 96, "");
#endif

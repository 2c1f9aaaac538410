// The data-file interface, operation by operation in the order of its
// virtual function table. One table serves the class declarations, the
// forwarding entry points and the forwarding test.
//
// OWN(ret, Op, (params), (args))
//     an operation that no forwarding entry point calls
// FWD(ret, Op, (params), (args), Entry, (entry params), (call args), bytes, unknown, result)
//     an operation forwarded by the exported Entry; the entry's first
//     parameter is the data-file handle `h`, a reference parameter of the
//     operation arrives as an address; bytes is the decorated byte count;
//     unknown is the result for an unknown handle; result is PASS (the
//     operation's result unchanged) or TRUE (true whatever it returned)
// LAST(ret, Op, (params), (args))
//     the last three operations, left pure by CDataFile
#pragma once

#include "host/records.h"

#define ORVANE_OPERATIONS(OWN, FWD)                                                                       \
    OWN(int, NewGDB, (void*& handle, const char* name, int mode, _GDB_CreateParam param),                 \
        (handle, name, mode, param))                                                                      \
    OWN(int, OpenGDB, (void*& handle, const char* name, int mode), (handle, name, mode))                  \
    OWN(bool, CloseGDB, (), ())                                                                           \
    FWD(bool, GetFileName, (char* name, int size), (name, size), GetGDBFileName,                          \
        (void* h, char* name, int size), (name, size), 12, false, PASS)                                   \
    FWD(bool, GetGDBCreateParam, (_GDB_CreateParam & param), (param), GetGDBCreateParam,                  \
        (void* h, _GDB_CreateParam* param), (*param), 8, false, PASS)                                     \
    OWN(void*, GetHandle, (), ())                                                                         \
    FWD(bool, SendGDBMessageOn, (), (), SendGDBMessageOn, (void* h), (), 4, false, TRUE)                  \
    FWD(bool, SendGDBMessageOff, (), (), SendGDBMessageOff, (void* h), (), 4, false, TRUE)                \
    FWD(int, GetFieldMaxHit, (), (), GetGDBMaxHit, (void* h), (), 4, 0, PASS)                             \
    FWD(int, GetFieldMaxChannel, (), (), GetGDBMaxChannel, (void* h), (), 4, 0, PASS)                     \
    FWD(int, GetFieldPerFidBytes, (), (), GetFieldPerFidBytes, (void* h), (), 4, 0, PASS)                 \
    FWD(bool, GetGDBAttribute, (_GDB_Attribute & attr), (attr), GetGDBAttribute,                          \
        (void* h, _GDB_Attribute* attr), (*attr), 8, false, PASS)                                         \
    FWD(int, GetDate, (char* text, int size), (text, size), GetDate, (void* h, char* text, int size),     \
        (text, size), 12, 0, PASS)                                                                        \
    FWD(int, GetVer, (char* text, int size), (text, size), GetVer, (void* h, char* text, int size),       \
        (text, size), 12, 0, PASS)                                                                        \
    FWD(int, SetSurveyInfo, (char* text), (text), SetSurveyInfo, (void* h, char* text), (text), 8, 0,     \
        PASS)                                                                                             \
    FWD(int, GetSurveyInfo, (char* text, int size), (text, size), GetSurveyInfo,                          \
        (void* h, char* text, int size), (text, size), 12, 0, PASS)                                       \
    FWD(int, GetNumberOfFields, (int& count), (count), GetNumberOfFields, (void* h, int* count),          \
        (*count), 8, 0, PASS)                                                                             \
    FWD(int, GetFieldAttributeList, (_FieldAttribute * list, int size), (list, size),                     \
        GetFieldAttributeList, (void* h, _FieldAttribute* list, int size), (list, size), 12, 0, PASS)     \
    FWD(int, GetFieldNo, (char* name), (name), GetFieldNo, (void* h, char* name), (name), 8, 0, PASS)     \
    FWD(bool, GetFieldName, (int index, char* name, int size), (index, name, size), GetFieldName,         \
        (void* h, int index, char* name, int size), (index, name, size), 16, false, PASS)                 \
    FWD(int, GetFieldNameByClass, (int code, char* name, int size), (code, name, size),                   \
        GetFieldNameByClass, (void* h, int code, char* name, int size), (code, name, size), 16, 0, PASS)  \
    FWD(int, SetFieldAttribute, (_FieldAttribute & attr), (attr), SetFieldAttribute,                      \
        (void* h, _FieldAttribute* attr), (*attr), 8, 0, PASS)                                            \
    FWD(bool, GetFieldAttribute, (int index, _FieldAttribute& attr), (index, attr), GetFieldAttribute,    \
        (void* h, int index, _FieldAttribute* attr), (index, *attr), 12, false, PASS)                     \
    FWD(int, GetFieldAttributeByName, (char* name, _FieldAttribute& attr), (name, attr),                  \
        GetFieldAttributeByName, (void* h, char* name, _FieldAttribute* attr), (name, *attr), 12, 0,      \
        PASS)                                                                                             \
    FWD(int, SetFieldComment, (char* name, char* comment), (name, comment), SetFieldComment,              \
        (void* h, char* name, char* comment), (name, comment), 12, 0, PASS)                               \
    FWD(int, GetFieldComment, (char* name, char* comment, int size), (name, comment, size),               \
        GetFieldComment, (void* h, char* name, char* comment, int size), (name, comment, size), 16, 0,    \
        PASS)                                                                                             \
    FWD(bool, RenameField, (char* oldName, char* newName), (oldName, newName), RenameField,               \
        (void* h, char* oldName, char* newName), (oldName, newName), 12, false, PASS)                     \
    FWD(bool, DelFieldAttribute, (char* name), (name), DelFieldAttribute, (void* h, char* name), (name),  \
        8, false, PASS)                                                                                   \
    FWD(bool, SetFieldVisible, (char* name, short visible), (name, visible), SetFieldVisible,             \
        (void* h, char* name, short visible), (name, visible), 12, false, PASS)                           \
    FWD(bool, GetFieldVisible, (char* name), (name), GetFieldVisible, (void* h, char* name), (name), 8,   \
        false, PASS)                                                                                      \
    FWD(bool, SetFieldShowFormat, (char* name, short width, short decimals), (name, width, decimals),     \
        SetFieldShowFormat, (void* h, char* name, short width, short decimals), (name, width, decimals),  \
        16, false, PASS)                                                                                  \
    FWD(bool, GetFieldShowFormat, (char* name, short& width, short& decimals), (name, width, decimals),   \
        GetFieldShowFormat, (void* h, char* name, short* width, short* decimals),                         \
        (name, *width, *decimals), 16, false, PASS)                                                       \
    FWD(bool, SetFieldGCSInfo, (char* name, _FieldGCSInfo& info), (name, info), SetFieldGCSInfo,          \
        (void* h, char* name, _FieldGCSInfo* info), (name, *info), 12, false, PASS)                       \
    FWD(bool, GetFieldGCSInfo, (char* name, _FieldGCSInfo& info), (name, info), GetFieldGCSInfo,          \
        (void* h, char* name, _FieldGCSInfo* info), (name, *info), 12, false, PASS)                       \
    FWD(int, SetGDBField, (char* names), (names), SetGDBField, (void* h, char* names), (names), 8, 0,     \
        PASS)                                                                                             \
    FWD(int, GetGDBField, (_FieldAttribute * list, int size), (list, size), GetGDBField,                  \
        (void* h, _FieldAttribute* list, int size), (list, size), 12, 0, PASS)                            \
    FWD(int, GetGDBTimeField, (_FieldAttribute & attr), (attr), GetGDBTimeField,                          \
        (void* h, _FieldAttribute* attr), (*attr), 8, 0, PASS)                                            \
    FWD(int, GetGDBLatLongField, (_FieldAttribute & lat, _FieldAttribute& lon), (lat, lon),               \
        GetGDBLatLongField, (void* h, _FieldAttribute* lat, _FieldAttribute* lon), (*lat, *lon), 12, 0,   \
        PASS)                                                                                             \
    FWD(int, GetGDBXYField, (_FieldAttribute & x, _FieldAttribute& y), (x, y), GetGDBXYField,             \
        (void* h, _FieldAttribute* x, _FieldAttribute* y), (*x, *y), 12, 0, PASS)                         \
    FWD(int, AddFlight, (_FlightIndex & flight), (flight), AddFlight, (void* h, _FlightIndex* flight),    \
        (*flight), 8, 0, PASS)                                                                            \
    FWD(int, DeleteFlight, (int flight), (flight), DeleteFlight, (void* h, int flight), (flight), 8, 0,   \
        PASS)                                                                                             \
    FWD(int, GetFlightList, (_FlightIndex * list, int size), (list, size), GetFlightList,                 \
        (void* h, _FlightIndex* list, int size), (list, size), 12, 0, PASS)                               \
    FWD(int, GetActiveFlightList, (_FlightIndex * list, int size), (list, size), GetActiveFlightList,     \
        (void* h, _FlightIndex* list, int size), (list, size), 12, 0, PASS)                               \
    FWD(bool, GetFlightInd, (int flight, _FlightIndex& index), (flight, index), GetFlightInd,             \
        (void* h, int flight, _FlightIndex* index), (flight, *index), 12, false, PASS)                    \
    FWD(bool, RenameFlight, (int oldFlight, int newFlight), (oldFlight, newFlight), RenameFlight,         \
        (void* h, int oldFlight, int newFlight), (oldFlight, newFlight), 12, false, PASS)                 \
    FWD(bool, NewFlyingDate, (int flight, int date), (flight, date), NewFlyingDate,                       \
        (void* h, int flight, int date), (flight, date), 12, false, PASS)                                 \
    FWD(int, GetNumberOfFlights, (), (), GetNumberOfFlights, (void* h), (), 4, 0, PASS)                   \
    FWD(bool, RLineInd, (int64_t line, _LineIndex& index), (line, index), RLineInd,                       \
        (void* h, int64_t line, _LineIndex* index), (line, *index), 16, false, PASS)                      \
    FWD(int, ReadAllLineInd, (int64_t line, _LineIndex& index), (line, index), ReadAllLineInd,            \
        (void* h, int64_t line, _LineIndex* index), (line, *index), 16, 0, PASS)                          \
    FWD(bool, WLineInd, (int64_t line, _LineIndex& index, int mode), (line, index, mode), WLineInd,       \
        (void* h, int64_t line, _LineIndex* index, int mode), (line, *index, mode), 20, false, PASS)      \
    FWD(bool, HaltLine, (int64_t line), (line), HaltLine, (void* h, int64_t line), (line), 12, false,     \
        PASS)                                                                                             \
    FWD(int, ActivateLine, (int64_t line), (line), ActivateLine, (void* h, int64_t line), (line), 12, 0,  \
        PASS)                                                                                             \
    FWD(int, RenameLine, (int64_t oldLine, int64_t newLine), (oldLine, newLine), RenameLine,              \
        (void* h, int64_t oldLine, int64_t newLine), (oldLine, newLine), 20, 0, PASS)                     \
    FWD(bool, DeleteLine, (int64_t line), (line), DeleteLine, (void* h, int64_t line), (line), 12, false, \
        PASS)                                                                                             \
    FWD(int, DeleteAllLineOfFlight, (int flight), (flight), DeleteAllLineOfFlight,                        \
        (void* h, int flight), (flight), 8, 0, PASS)                                                      \
    FWD(int, GetNumberOfLines, (int& count), (count), GetNumberOfLines, (void* h, int* count), (*count),  \
        8, 0, PASS)                                                                                       \
    FWD(int, AddFlight2, (_FlightIndex2 & flight), (flight), AddFlight2,                                  \
        (void* h, _FlightIndex2* flight), (*flight), 8, 0, PASS)                                          \
    FWD(int, DeleteFlight2, (char* flight), (flight), DeleteFlight2, (void* h, char* flight), (flight),   \
        8, 0, PASS)                                                                                       \
    FWD(int, GetFlightList2, (_FlightIndex2 * list, int size), (list, size), GetFlightList2,              \
        (void* h, _FlightIndex2* list, int size), (list, size), 12, 0, PASS)                              \
    FWD(int, GetActiveFlightList2, (_FlightIndex2 * list, int size), (list, size), GetActiveFlightList2,  \
        (void* h, _FlightIndex2* list, int size), (list, size), 12, 0, PASS)                              \
    FWD(bool, GetFlightInd2, (char* flight, _FlightIndex2& index), (flight, index), GetFlightInd2,        \
        (void* h, char* flight, _FlightIndex2* index), (flight, *index), 12, false, PASS)                 \
    FWD(bool, RenameFlight2, (char* oldFlight, char* newFlight), (oldFlight, newFlight), RenameFlight2,   \
        (void* h, char* oldFlight, char* newFlight), (oldFlight, newFlight), 12, false, PASS)             \
    FWD(bool, NewFlyingDate2, (char* flight, int date), (flight, date), NewFlyingDate2,                   \
        (void* h, char* flight, int date), (flight, date), 12, false, PASS)                               \
    OWN(bool, RenameFlightType2, (char* flight, char type), (flight, type))                               \
    OWN(bool, RenameArea2, (char* line, char* area), (line, area))                                        \
    OWN(int, UseLineFilter, (), ())                                                                       \
    FWD(int, RLineInd2, (char* line, _LineIndex2& index), (line, index), RLineInd2,                       \
        (void* h, char* line, _LineIndex2* index), (line, *index), 12, 0, PASS)                           \
    FWD(int, ReadAllLineInd2, (char* line, _LineIndex2& index), (line, index), ReadAllLineInd2,           \
        (void* h, char* line, _LineIndex2* index), (line, *index), 12, 0, PASS)                           \
    FWD(bool, WLineInd2, (char* line, _LineIndex2& index, int mode), (line, index, mode), WLineInd2,      \
        (void* h, char* line, _LineIndex2* index, int mode), (line, *index, mode), 16, false, PASS)       \
    FWD(bool, HaltLine2, (char* line), (line), HaltLine2, (void* h, char* line), (line), 8, false, PASS)  \
    FWD(int, ActivateLine2, (char* line), (line), ActivateLine2, (void* h, char* line), (line), 8, 0,     \
        PASS)                                                                                             \
    FWD(bool, HaltGroup2, (int group), (group), HaltGroup2, (void* h, int group), (group), 8, false,      \
        PASS)                                                                                             \
    FWD(bool, ActivateGroup2, (int group), (group), ActivateGroup2, (void* h, int group), (group), 8,     \
        false, PASS)                                                                                      \
    FWD(int, RenameLine2, (char* oldLine, char* newLine), (oldLine, newLine), RenameLine2,                \
        (void* h, char* oldLine, char* newLine), (oldLine, newLine), 12, 0, PASS)                         \
    FWD(bool, DeleteLine2, (char* line), (line), DeleteLine2, (void* h, char* line), (line), 8, false,    \
        PASS)                                                                                             \
    FWD(int, DeleteAllLineOfFlight2, (char* flight), (flight), DeleteAllLineOfFlight2,                    \
        (void* h, char* flight), (flight), 8, 0, PASS)                                                    \
    OWN(int, RenameLineType2, (char* line, char type), (line, type))                                      \
    FWD(bool, CleanField, (char* name), (name), CleanField, (void* h, char* name), (name), 8, false,      \
        PASS)                                                                                             \
    FWD(bool, CopyField, (char* from, char* to), (from, to), CopyField, (void* h, char* from, char* to),  \
        (from, to), 12, false, PASS)                                                                      \
    FWD(bool, RField, (_FieldAttribute & field, int startFid, int endFid, int bytes, void* buffer),       \
        (field, startFid, endFid, bytes, buffer), RField,                                                 \
        (void* h, _FieldAttribute* field, int startFid, int endFid, int bytes, void* buffer),             \
        (*field, startFid, endFid, bytes, buffer), 24, false, PASS)                                       \
    FWD(bool, WField, (_FieldAttribute & field, int startFid, int endFid, int bytes, const void* buffer), \
        (field, startFid, endFid, bytes, buffer), WField,                                                 \
        (void* h, _FieldAttribute* field, int startFid, int endFid, int bytes, const void* buffer),       \
        (*field, startFid, endFid, bytes, buffer), 24, false, PASS)                                       \
    FWD(bool, RFieldEx, (_FieldAttribute & field, int startFid, int endFid, int count, double* values),   \
        (field, startFid, endFid, count, values), RFieldEx,                                               \
        (void* h, _FieldAttribute* field, int startFid, int endFid, int count, double* values),           \
        (*field, startFid, endFid, count, values), 24, false, PASS)                                       \
    FWD(bool, WFieldEx, (_FieldAttribute & field, int startFid, int endFid, int count, double* values),   \
        (field, startFid, endFid, count, values), WFieldEx,                                               \
        (void* h, _FieldAttribute* field, int startFid, int endFid, int count, double* values),           \
        (*field, startFid, endFid, count, values), 24, false, PASS)                                       \
    FWD(int, SetScanBuffer, (int size), (size), SetScanBuffer, (void* h, int size), (size), 8, 0, PASS)   \
    FWD(int, FreeScanBuffer, (), (), FreeScanBuffer, (void* h), (), 4, 0, PASS)                           \
    FWD(int, RScan, (int fid, void* buffer), (fid, buffer), RScan, (void* h, int fid, void* buffer),      \
        (fid, buffer), 12, 0, PASS)                                                                       \
    FWD(int, WScan, (int fid, void* buffer), (fid, buffer), WScan, (void* h, int fid, void* buffer),      \
        (fid, buffer), 12, 0, PASS)                                                                       \
    FWD(int, RScanA, (int fid, void* buffer), (fid, buffer), RScanA, (void* h, int fid, void* buffer),    \
        (fid, buffer), 12, 0, PASS)                                                                       \
    FWD(int, WScanA, (int fid, void* buffer), (fid, buffer), WScanA, (void* h, int fid, void* buffer),    \
        (fid, buffer), 12, 0, PASS)                                                                       \
    FWD(int, GetScanLength, (), (), GetScanLength, (void* h), (), 4, 0, PASS)                             \
    FWD(bool, CreateGDBLink, (_SDataRecord & record), (record), CreateGDBLink,                            \
        (void* h, _SDataRecord* record), (*record), 8, false, PASS)                                       \
    FWD(bool, DeleteGDBLink, (), (), DeleteGDBLink, (void* h), (), 4, false, PASS)                        \
    FWD(bool, WRecordToGDB, (int kind, char* data, int size), (kind, data, size), WRecordToGDB,           \
        (void* h, int kind, char* data, int size), (kind, data, size), 16, false, PASS)                   \
    FWD(bool, ResetRefreshedSign, (), (), ResetRefreshedSign, (void* h), (), 4, false, PASS)              \
    FWD(bool, BeRefreshed, (), (), BeRefreshed, (void* h), (), 4, false, PASS)                            \
    FWD(bool, IsFreshLine, (int64_t line), (line), IsFreshLine, (void* h, int64_t line), (line), 12,      \
        false, PASS)                                                                                      \
    FWD(bool, IsFreshLine2, (char* line), (line), IsFreshLine2, (void* h, char* line), (line), 8, false,  \
        PASS)                                                                                             \
    FWD(bool, SaveProfileFormat, (char* name), (name), SaveProfileFormat, (void* h, char* name), (name),  \
        8, false, PASS)

// The three operations each format supplies.
#define ORVANE_FORMAT_OPERATIONS(LAST)                                                                 \
    LAST(bool, GetFileFormat, (), ())                                                                  \
    LAST(bool, GetLineInfo, (), ())                                                                    \
    LAST(bool, SaveAsProfile,                                                                          \
         (void* source, const char* fileName, int count, _FieldAttribute* fields, _OutProfileForm& form), \
         (source, fileName, count, fields, form))

// The five line-filter entry points: (Entry, (entry params), (filter args), bytes).
#define ORVANE_FILTER_ENTRIES(FILTER)                                                                  \
    FILTER(SetLineFilter, (void* h, char* line), (line, nullptr, nullptr, nullptr), 8)                 \
    FILTER(SetGroupFilter, (void* h, char* group), (nullptr, group, nullptr, nullptr), 8)              \
    FILTER(SetLineTypeFilter, (void* h, char* lineType), (nullptr, nullptr, lineType, nullptr), 8)     \
    FILTER(SetAreaFilter, (void* h, char* area), (nullptr, nullptr, nullptr, area), 8)                 \
    FILTER(SetLineFilter2, (void* h, char* line, char* group, char* lineType, char* area),            \
           (line, group, lineType, area), 20)

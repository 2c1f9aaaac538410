// The data-file interface, operation by operation in the order of its
// virtual function table: one table, one row shape, for the class
// declarations and for everything else generated from the interface.
//
// OP(kind, ret, Op, (params), (args))
//     kind HOST: an operation the host's CDataFile implements;
//     kind FORMAT: one of the last three, which each format supplies and
//     CDataFile leaves pure
#pragma once

#include "host/records.h"

// Lists the operations of the data-file interface once and hands each row to whatever macro is
// passed as OP, so declarations and forwarding code come from the same text. An expansion writes
// "ret Op params" to declare and "Op args" to call; for DeleteFlight these give "int
// DeleteFlight(int flight)" and "DeleteFlight(flight)". Nothing separates the rows, so OP must
// supply its own semicolons or braces. Where the rows declare virtual functions, inserting,
// removing or moving one shifts the table slots of those after it. The WHEN macros below let a
// single OP treat HOST and FORMAT rows differently.
#define ORVANE_INTERFACE(OP)                                                                                  \
    OP(HOST, int, NewGDB, (void*& handle, const char* name, int mode, _GDB_CreateParam param), (handle, name, mode, param))\
    OP(HOST, int, OpenGDB, (void*& handle, const char* name, int mode), (handle, name, mode))                 \
    OP(HOST, bool, CloseGDB, (), ())                                                                          \
    OP(HOST, bool, GetFileName, (char* name, int size), (name, size))                                         \
    OP(HOST, bool, GetGDBCreateParam, (_GDB_CreateParam & param), (param))                                    \
    OP(HOST, void*, GetHandle, (), ())                                                                        \
    OP(HOST, bool, SendGDBMessageOn, (), ())                                                                  \
    OP(HOST, bool, SendGDBMessageOff, (), ())                                                                 \
    OP(HOST, int, GetFieldMaxHit, (), ())                                                                     \
    OP(HOST, int, GetFieldMaxChannel, (), ())                                                                 \
    OP(HOST, int, GetFieldPerFidBytes, (), ())                                                                \
    OP(HOST, bool, GetGDBAttribute, (_GDB_Attribute & attr), (attr))                                          \
    OP(HOST, int, GetDate, (char* text, int size), (text, size))                                              \
    OP(HOST, int, GetVer, (char* text, int size), (text, size))                                               \
    OP(HOST, int, SetSurveyInfo, (char* text), (text))                                                        \
    OP(HOST, int, GetSurveyInfo, (char* text, int size), (text, size))                                        \
    OP(HOST, int, GetNumberOfFields, (int& count), (count))                                                   \
    OP(HOST, int, GetFieldAttributeList, (_FieldAttribute * list, int size), (list, size))                    \
    OP(HOST, int, GetFieldNo, (char* name), (name))                                                           \
    OP(HOST, bool, GetFieldName, (int index, char* name, int size), (index, name, size))                      \
    OP(HOST, int, GetFieldNameByClass, (int code, char* name, int size), (code, name, size))                  \
    OP(HOST, int, SetFieldAttribute, (_FieldAttribute & attr), (attr))                                        \
    OP(HOST, bool, GetFieldAttribute, (int index, _FieldAttribute& attr), (index, attr))                      \
    OP(HOST, int, GetFieldAttributeByName, (char* name, _FieldAttribute& attr), (name, attr))                 \
    OP(HOST, int, SetFieldComment, (char* name, char* comment), (name, comment))                              \
    OP(HOST, int, GetFieldComment, (char* name, char* comment, int size), (name, comment, size))              \
    OP(HOST, bool, RenameField, (char* oldName, char* newName), (oldName, newName))                           \
    OP(HOST, bool, DelFieldAttribute, (char* name), (name))                                                   \
    OP(HOST, bool, SetFieldVisible, (char* name, short visible), (name, visible))                             \
    OP(HOST, bool, GetFieldVisible, (char* name), (name))                                                     \
    OP(HOST, bool, SetFieldShowFormat, (char* name, short width, short decimals), (name, width, decimals))    \
    OP(HOST, bool, GetFieldShowFormat, (char* name, short& width, short& decimals), (name, width, decimals))  \
    OP(HOST, bool, SetFieldGCSInfo, (char* name, _FieldGCSInfo& info), (name, info))                          \
    OP(HOST, bool, GetFieldGCSInfo, (char* name, _FieldGCSInfo& info), (name, info))                          \
    OP(HOST, int, SetGDBField, (char* names), (names))                                                        \
    OP(HOST, int, GetGDBField, (_FieldAttribute * list, int size), (list, size))                              \
    OP(HOST, int, GetGDBTimeField, (_FieldAttribute & attr), (attr))                                          \
    OP(HOST, int, GetGDBLatLongField, (_FieldAttribute & lat, _FieldAttribute& lon), (lat, lon))              \
    OP(HOST, int, GetGDBXYField, (_FieldAttribute & x, _FieldAttribute& y), (x, y))                           \
    OP(HOST, int, AddFlight, (_FlightIndex & flight), (flight))                                               \
    OP(HOST, int, DeleteFlight, (int flight), (flight))                                                       \
    OP(HOST, int, GetFlightList, (_FlightIndex * list, int size), (list, size))                               \
    OP(HOST, int, GetActiveFlightList, (_FlightIndex * list, int size), (list, size))                         \
    OP(HOST, bool, GetFlightInd, (int flight, _FlightIndex& index), (flight, index))                          \
    OP(HOST, bool, RenameFlight, (int oldFlight, int newFlight), (oldFlight, newFlight))                      \
    OP(HOST, bool, NewFlyingDate, (int flight, int date), (flight, date))                                     \
    OP(HOST, int, GetNumberOfFlights, (), ())                                                                 \
    OP(HOST, bool, RLineInd, (int64_t line, _LineIndex& index), (line, index))                                \
    OP(HOST, int, ReadAllLineInd, (int64_t line, _LineIndex& index), (line, index))                           \
    OP(HOST, bool, WLineInd, (int64_t line, _LineIndex& index, int mode), (line, index, mode))                \
    OP(HOST, bool, HaltLine, (int64_t line), (line))                                                          \
    OP(HOST, int, ActivateLine, (int64_t line), (line))                                                       \
    OP(HOST, int, RenameLine, (int64_t oldLine, int64_t newLine), (oldLine, newLine))                         \
    OP(HOST, bool, DeleteLine, (int64_t line), (line))                                                        \
    OP(HOST, int, DeleteAllLineOfFlight, (int flight), (flight))                                              \
    OP(HOST, int, GetNumberOfLines, (int& count), (count))                                                    \
    OP(HOST, int, AddFlight2, (_FlightIndex2 & flight), (flight))                                             \
    OP(HOST, int, DeleteFlight2, (char* flight), (flight))                                                    \
    OP(HOST, int, GetFlightList2, (_FlightIndex2 * list, int size), (list, size))                             \
    OP(HOST, int, GetActiveFlightList2, (_FlightIndex2 * list, int size), (list, size))                       \
    OP(HOST, bool, GetFlightInd2, (char* flight, _FlightIndex2& index), (flight, index))                      \
    OP(HOST, bool, RenameFlight2, (char* oldFlight, char* newFlight), (oldFlight, newFlight))                 \
    OP(HOST, bool, NewFlyingDate2, (char* flight, int date), (flight, date))                                  \
    OP(HOST, bool, RenameFlightType2, (char* flight, char type), (flight, type))                              \
    OP(HOST, bool, RenameArea2, (char* line, char* area), (line, area))                                       \
    OP(HOST, int, UseLineFilter, (), ())                                                                      \
    OP(HOST, int, RLineInd2, (char* line, _LineIndex2& index), (line, index))                                 \
    OP(HOST, int, ReadAllLineInd2, (char* line, _LineIndex2& index), (line, index))                           \
    OP(HOST, bool, WLineInd2, (char* line, _LineIndex2& index, int mode), (line, index, mode))                \
    OP(HOST, bool, HaltLine2, (char* line), (line))                                                           \
    OP(HOST, int, ActivateLine2, (char* line), (line))                                                        \
    OP(HOST, bool, HaltGroup2, (int group), (group))                                                          \
    OP(HOST, bool, ActivateGroup2, (int group), (group))                                                      \
    OP(HOST, int, RenameLine2, (char* oldLine, char* newLine), (oldLine, newLine))                            \
    OP(HOST, bool, DeleteLine2, (char* line), (line))                                                         \
    OP(HOST, int, DeleteAllLineOfFlight2, (char* flight), (flight))                                           \
    OP(HOST, int, RenameLineType2, (char* line, char type), (line, type))                                     \
    OP(HOST, bool, CleanField, (char* name), (name))                                                          \
    OP(HOST, bool, CopyField, (char* from, char* to), (from, to))                                             \
    OP(HOST, bool, RField, (_FieldAttribute & field, int startFid, int endFid, int bytes, void* buffer), (field, startFid, endFid, bytes, buffer))\
    OP(HOST, bool, WField, (_FieldAttribute & field, int startFid, int endFid, int bytes, const void* buffer), (field, startFid, endFid, bytes, buffer))\
    OP(HOST, bool, RFieldEx, (_FieldAttribute & field, int startFid, int endFid, int count, double* values), (field, startFid, endFid, count, values))\
    OP(HOST, bool, WFieldEx, (_FieldAttribute & field, int startFid, int endFid, int count, double* values), (field, startFid, endFid, count, values))\
    OP(HOST, int, SetScanBuffer, (int size), (size))                                                          \
    OP(HOST, int, FreeScanBuffer, (), ())                                                                     \
    OP(HOST, int, RScan, (int fid, void* buffer), (fid, buffer))                                              \
    OP(HOST, int, WScan, (int fid, void* buffer), (fid, buffer))                                              \
    OP(HOST, int, RScanA, (int fid, void* buffer), (fid, buffer))                                             \
    OP(HOST, int, WScanA, (int fid, void* buffer), (fid, buffer))                                             \
    OP(HOST, int, GetScanLength, (), ())                                                                      \
    OP(HOST, bool, CreateGDBLink, (_SDataRecord & record), (record))                                          \
    OP(HOST, bool, DeleteGDBLink, (), ())                                                                     \
    OP(HOST, bool, WRecordToGDB, (int kind, char* data, int size), (kind, data, size))                        \
    OP(HOST, bool, ResetRefreshedSign, (), ())                                                                \
    OP(HOST, bool, BeRefreshed, (), ())                                                                       \
    OP(HOST, bool, IsFreshLine, (int64_t line), (line))                                                       \
    OP(HOST, bool, IsFreshLine2, (char* line), (line))                                                        \
    OP(HOST, bool, SaveProfileFormat, (char* name), (name))                                                   \
    OP(FORMAT, bool, GetFileFormat, (), ())                                                                   \
    OP(FORMAT, bool, GetLineInfo, (), ())                                                                     \
    OP(FORMAT, bool, SaveAsProfile,                                                                           \
       (void* source, const char* fileName, int count, _FieldAttribute* fields, _OutProfileForm& form),       \
       (source, fileName, count, fields, form))

// An expansion that takes one kind of row only wraps its text in these:
// ORVANE_WHEN_HOST(kind, text) is text for a HOST row and nothing else.
#define ORVANE_WHEN_HOST(kind, ...) ORVANE_WHEN_HOST_##kind(__VA_ARGS__)
// Reached when the kind HOST is pasted onto ORVANE_WHEN_HOST_, and gives the wrapped text back
// unchanged. It is variadic because the preprocessor splits the text at each comma outside
// parentheses: "int a, b;" arrives as two arguments, and __VA_ARGS__ joins them again with the
// comma in place. Commas inside a row's params are already guarded by their own parentheses, so
// "int GetVer(char* text, int size);" arrives as one argument.
#define ORVANE_WHEN_HOST_HOST(...) __VA_ARGS__
// A FORMAT row ends here and its text vanishes, however many commas it holds. Only what stands
// inside the call is dropped, so the closing semicolon or brace of a declaration has to be part of
// the wrapped text. With "ORVANE_WHEN_HOST(kind, ret Op params;)" the GetLineInfo row leaves
// nothing at all, while a semicolon written after the closing parenthesis would remain for that
// row too.
#define ORVANE_WHEN_HOST_FORMAT(...)
// The mirror of ORVANE_WHEN_HOST: text for a FORMAT row and nothing for a HOST row. The kind is
// joined to the prefix by ##, so it must arrive as the bare word HOST or FORMAT. A macro of either
// name, defined where the table is expanded, would be replaced while the row passes through OP,
// and the paste would then form a different name. A new kind needs a definition in both families;
// without one, the pasted name is no macro and stays in the output as ordinary text, which
// normally stops the compile.
#define ORVANE_WHEN_FORMAT(kind, ...) ORVANE_WHEN_FORMAT_##kind(__VA_ARGS__)
// Drops the text for HOST rows, the opposite of ORVANE_WHEN_HOST_HOST. For a given row exactly one
// of the two WHEN macros yields its text, so an OP body that uses both can give each operation one
// declaration, still in table order. For example, "ORVANE_WHEN_HOST(kind, virtual ret Op params;)
// ORVANE_WHEN_FORMAT(kind, virtual ret Op params = 0;)" turns the GetDate row into "virtual int
// GetDate(char* text, int size);" with no pure copy beside it.
#define ORVANE_WHEN_FORMAT_HOST(...)
// Keeps the text for FORMAT rows, commas included. With the same OP body, the GetFileFormat row
// becomes "virtual bool GetFileFormat() = 0;", its empty () serving as the parameter list. A pure
// function declared this way is overridden only by a member whose parameter types match the row
// exactly, as CGBNFile::SaveAsProfile does with its five. If the params of a row change and an
// implementation does not follow, that implementation becomes a separate function and its class
// stays abstract, so both have to be edited together.
#define ORVANE_WHEN_FORMAT_FORMAT(...) __VA_ARGS__

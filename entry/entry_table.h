// Every exported plain entry point of the plug-in, in one table with one
// row shape, for the declarations, the definitions of the forwarding ones,
// the export lists and everything that loads or tests the plug-in.
//
// E(kind, ret, Entry, (params), bytes, unknown, call)
//     kind OWN: an entry point written out in entry_points.cpp;
//          FWD: calls `call` on the data file registered under its first
//          parameter `h` and gives back the result unchanged;
//          FWD_TRUE: the same, but true whatever the call gave;
//          FILTER: the same through the non-virtual filter setter
//     bytes: the argument bytes of its decorated name
//     unknown: the result for a handle under which nothing is registered
//     (none for OWN rows, whose call is empty)
#pragma once

#include "host/records.h"

// Runs the table with a row macro of seven arguments. GBN_ENTRY_TABLE calls its first argument
// once per row and puts X in front, so the plain spelling passes GBN_ENTRY_ROW_ as the first and
// the caller's E as X. With GBN_ENTRY_DECLARE, the GetGDBMaxHit row first becomes
// GBN_ENTRY_ROW_(GBN_ENTRY_DECLARE, FWD, int, GetGDBMaxHit, (void* h), 4, 0, GetFieldMaxHit()),
// then GBN_EXPORT int GBN_CALL GetGDBMaxHit (void* h); in the end. Nothing stands between rows, so
// E has to bring its own semicolon or comma. E must be defined where this is used, not where this
// header is included.
#define GBN_ENTRY_POINTS(E) GBN_ENTRY_TABLE(GBN_ENTRY_ROW_, E)
// Drops the carried macro from the front of a row and calls it with the rest. Commas inside a
// row's parentheses do not split it, so params and call each arrive as one argument, however many
// parameters they hold. An OWN row ends in "none, )": that last comma makes the empty seventh
// argument, and E would be one argument short without it. Row words are macro-expanded on the way
// here, so a macro named like an entry point or a kind would change the row before E sees it. E
// cannot run GBN_ENTRY_POINTS again from its own body, since a macro is not expanded inside its
// own expansion.
#define GBN_ENTRY_ROW_(E, ...) E(__VA_ARGS__)

// An expansion that takes the forwarding rows only wraps its text in
// GBN_WHEN_FORWARDED(kind, text); GBN_WHEN_OWN likewise for the others.
#define GBN_WHEN_FORWARDED(kind, ...) GBN_WHEN_FORWARDED_##kind(__VA_ARGS__)
// Swallows the text of an OWN row. Such a row has the bare word none as its unknown result and
// nothing as its call, and GetGDBWinHandle has no parameter at all to look a handle up by, so a
// forwarding body built from it would not compile. The text vanishes while preprocessing, before
// it is parsed as C++, so it may be nonsense for these rows as long as its parentheses and quotes
// balance.
#define GBN_WHEN_FORWARDED_OWN(...)
// Hands the text back whole. The variadic form matters because a function body often holds commas
// outside parentheses, which would otherwise count as further arguments. This only selects the
// row: finding the data file under h, returning unknown when there is none and putting the object
// in front of call are left to the text. In these rows unknown is 0 where ret is int and false
// where it is bool, so the value alone need not tell a caller whether the handle was unknown or
// the call itself gave that result.
#define GBN_WHEN_FORWARDED_FWD(...) __VA_ARGS__
// Keeps the same text as for FWD; nothing here turns the result into true, so an expansion that
// writes bodies has to tell the two kinds apart itself. The kind serves SendGDBMessageOn and
// SendGDBMessageOff, whose unknown result is false: true from them means that the handle was
// registered, not that the call reported success.
#define GBN_WHEN_FORWARDED_FWD_TRUE(...) __VA_ARGS__
// Keeps the text for the five filter rows, which all end in SetLineFilter2 with its four places in
// the order line, group, line type, area. The single filters fill one place and pass nullptr in
// the others: SetAreaFilter(h, area) becomes SetLineFilter2(nullptr, nullptr, nullptr, area). All
// four places take text pointers, so a value put in the wrong one still compiles. The byte counts
// follow the entry's own parameters, not the call: 8 for a handle and one pointer, 20 for
// SetLineFilter2 with a handle and four pointers.
#define GBN_WHEN_FORWARDED_FILTER(...) __VA_ARGS__
// Joins the kind onto the macro's name and lets the result expand: GBN_WHEN_OWN(FWD_TRUE, text)
// turns into GBN_WHEN_OWN_FWD_TRUE(text), which leaves nothing. The choice is made by name alone,
// so a kind without a matching definition is not skipped; its joined name stays in the output as
// an unknown identifier and normally stops the build. Because ## keeps its operand from being
// expanded first, the kind has to arrive here as the plain word, as it does when E passes on its
// own kind parameter.
#define GBN_WHEN_OWN(kind, ...) GBN_WHEN_OWN_##kind(__VA_ARGS__)
// Keeps the text for the rows at the head of the table. That text can use ret, Entry, params and
// bytes, but not unknown or call, which hold no usable value there. It cannot count on a parameter
// h either: OpenGDB and CloseGDB take a void** named handle, GetProfileType starts with a file
// name, and SaveAsProfile calls its first parameter source.
#define GBN_WHEN_OWN_OWN(...) __VA_ARGS__
// Mirrors the forwarded set: for each kind one of the two families keeps the text and the other
// drops it. An expansion that uses both therefore treats every row once. For the GetVer row,
// GBN_WHEN_FORWARDED gives its text and GBN_WHEN_OWN gives nothing.
#define GBN_WHEN_OWN_FWD(...)
// Needs a definition of its own, although it does the same as the one for FWD, because the joined
// name is matched as a whole and never by its beginning.
#define GBN_WHEN_OWN_FWD_TRUE(...)
// A new kind needs a line like this in both families, with exactly one of the two keeping the
// text. If both were empty, its rows would drop out of such expansions without an error; if both
// kept it, an expansion using the two together would emit the row twice, for instance as two
// definitions of one function.
#define GBN_WHEN_OWN_FILTER(...)

// The table itself, each row handed X as well, so that a spelling built on
// it can carry a macro of its caller's through.
#define GBN_ENTRY_TABLE(E, X)                                                                                 \
    E(X, OWN, int, GetProfileType, (const char* fileName), 4, none, )                                         \
    E(X, OWN, int, NewGDB, (void** handle, const char* fileName, int mode, _GDB_CreateParam param),           \
      24, none, )                                                                                             \
    E(X, OWN, QXWND, SetGDBWinHandle, (QXWND window), 4, none, )                                              \
    E(X, OWN, QXWND, GetGDBWinHandle, (), 0, none, )                                                          \
    E(X, OWN, QXFILE, GetGDBHandle, (const char* fileName), 4, none, )                                        \
    E(X, OWN, int, OpenGDB, (void** handle, const char* fileName, int mode), 12, none, )                      \
    E(X, OWN, bool, CloseGDB, (void** handle), 4, none, )                                                     \
    E(X, OWN, bool, SaveAsProfile, (void* source, const char* fileName, int count, _FieldAttribute* fields, _OutProfileForm* form),\
      20, none, )                                                                                             \
    E(X, FWD, bool, GetGDBFileName, (void* h, char* name, int size), 12, false, GetFileName(name, size))      \
    E(X, FWD, bool, GetGDBCreateParam, (void* h, _GDB_CreateParam* param),                                    \
      8, false, GetGDBCreateParam(*param))                                                                    \
    E(X, FWD_TRUE, bool, SendGDBMessageOn, (void* h), 4, false, SendGDBMessageOn())                           \
    E(X, FWD_TRUE, bool, SendGDBMessageOff, (void* h), 4, false, SendGDBMessageOff())                         \
    E(X, FWD, int, GetGDBMaxHit, (void* h), 4, 0, GetFieldMaxHit())                                           \
    E(X, FWD, int, GetGDBMaxChannel, (void* h), 4, 0, GetFieldMaxChannel())                                   \
    E(X, FWD, int, GetFieldPerFidBytes, (void* h), 4, 0, GetFieldPerFidBytes())                               \
    E(X, FWD, bool, GetGDBAttribute, (void* h, _GDB_Attribute* attr), 8, false, GetGDBAttribute(*attr))       \
    E(X, FWD, int, GetDate, (void* h, char* text, int size), 12, 0, GetDate(text, size))                      \
    E(X, FWD, int, GetVer, (void* h, char* text, int size), 12, 0, GetVer(text, size))                        \
    E(X, FWD, int, SetSurveyInfo, (void* h, char* text), 8, 0, SetSurveyInfo(text))                           \
    E(X, FWD, int, GetSurveyInfo, (void* h, char* text, int size), 12, 0, GetSurveyInfo(text, size))          \
    E(X, FWD, int, GetNumberOfFields, (void* h, int* count), 8, 0, GetNumberOfFields(*count))                 \
    E(X, FWD, int, GetFieldAttributeList, (void* h, _FieldAttribute* list, int size),                         \
      12, 0, GetFieldAttributeList(list, size))                                                               \
    E(X, FWD, int, GetFieldNo, (void* h, char* name), 8, 0, GetFieldNo(name))                                 \
    E(X, FWD, bool, GetFieldName, (void* h, int index, char* name, int size),                                 \
      16, false, GetFieldName(index, name, size))                                                             \
    E(X, FWD, int, GetFieldNameByClass, (void* h, int code, char* name, int size),                            \
      16, 0, GetFieldNameByClass(code, name, size))                                                           \
    E(X, FWD, int, SetFieldAttribute, (void* h, _FieldAttribute* attr), 8, 0, SetFieldAttribute(*attr))       \
    E(X, FWD, bool, GetFieldAttribute, (void* h, int index, _FieldAttribute* attr),                           \
      12, false, GetFieldAttribute(index, *attr))                                                             \
    E(X, FWD, int, GetFieldAttributeByName, (void* h, char* name, _FieldAttribute* attr),                     \
      12, 0, GetFieldAttributeByName(name, *attr))                                                            \
    E(X, FWD, int, SetFieldComment, (void* h, char* name, char* comment),                                     \
      12, 0, SetFieldComment(name, comment))                                                                  \
    E(X, FWD, int, GetFieldComment, (void* h, char* name, char* comment, int size),                           \
      16, 0, GetFieldComment(name, comment, size))                                                            \
    E(X, FWD, bool, RenameField, (void* h, char* oldName, char* newName),                                     \
      12, false, RenameField(oldName, newName))                                                               \
    E(X, FWD, bool, DelFieldAttribute, (void* h, char* name), 8, false, DelFieldAttribute(name))              \
    E(X, FWD, bool, SetFieldVisible, (void* h, char* name, short visible),                                    \
      12, false, SetFieldVisible(name, visible))                                                              \
    E(X, FWD, bool, GetFieldVisible, (void* h, char* name), 8, false, GetFieldVisible(name))                  \
    E(X, FWD, bool, SetFieldShowFormat, (void* h, char* name, short width, short decimals),                   \
      16, false, SetFieldShowFormat(name, width, decimals))                                                   \
    E(X, FWD, bool, GetFieldShowFormat, (void* h, char* name, short* width, short* decimals),                 \
      16, false, GetFieldShowFormat(name, *width, *decimals))                                                 \
    E(X, FWD, bool, SetFieldGCSInfo, (void* h, char* name, _FieldGCSInfo* info),                              \
      12, false, SetFieldGCSInfo(name, *info))                                                                \
    E(X, FWD, bool, GetFieldGCSInfo, (void* h, char* name, _FieldGCSInfo* info),                              \
      12, false, GetFieldGCSInfo(name, *info))                                                                \
    E(X, FWD, int, SetGDBField, (void* h, char* names), 8, 0, SetGDBField(names))                             \
    E(X, FWD, int, GetGDBField, (void* h, _FieldAttribute* list, int size), 12, 0, GetGDBField(list, size))   \
    E(X, FWD, int, GetGDBTimeField, (void* h, _FieldAttribute* attr), 8, 0, GetGDBTimeField(*attr))           \
    E(X, FWD, int, GetGDBLatLongField, (void* h, _FieldAttribute* lat, _FieldAttribute* lon),                 \
      12, 0, GetGDBLatLongField(*lat, *lon))                                                                  \
    E(X, FWD, int, GetGDBXYField, (void* h, _FieldAttribute* x, _FieldAttribute* y),                          \
      12, 0, GetGDBXYField(*x, *y))                                                                           \
    E(X, FWD, int, AddFlight, (void* h, _FlightIndex* flight), 8, 0, AddFlight(*flight))                      \
    E(X, FWD, int, DeleteFlight, (void* h, int flight), 8, 0, DeleteFlight(flight))                           \
    E(X, FWD, int, GetFlightList, (void* h, _FlightIndex* list, int size), 12, 0, GetFlightList(list, size))  \
    E(X, FWD, int, GetActiveFlightList, (void* h, _FlightIndex* list, int size),                              \
      12, 0, GetActiveFlightList(list, size))                                                                 \
    E(X, FWD, bool, GetFlightInd, (void* h, int flight, _FlightIndex* index),                                 \
      12, false, GetFlightInd(flight, *index))                                                                \
    E(X, FWD, bool, RenameFlight, (void* h, int oldFlight, int newFlight),                                    \
      12, false, RenameFlight(oldFlight, newFlight))                                                          \
    E(X, FWD, bool, NewFlyingDate, (void* h, int flight, int date), 12, false, NewFlyingDate(flight, date))   \
    E(X, FWD, int, GetNumberOfFlights, (void* h), 4, 0, GetNumberOfFlights())                                 \
    E(X, FWD, bool, RLineInd, (void* h, int64_t line, _LineIndex* index), 16, false, RLineInd(line, *index))  \
    E(X, FWD, int, ReadAllLineInd, (void* h, int64_t line, _LineIndex* index),                                \
      16, 0, ReadAllLineInd(line, *index))                                                                    \
    E(X, FWD, bool, WLineInd, (void* h, int64_t line, _LineIndex* index, int mode),                           \
      20, false, WLineInd(line, *index, mode))                                                                \
    E(X, FWD, bool, HaltLine, (void* h, int64_t line), 12, false, HaltLine(line))                             \
    E(X, FWD, int, ActivateLine, (void* h, int64_t line), 12, 0, ActivateLine(line))                          \
    E(X, FWD, int, RenameLine, (void* h, int64_t oldLine, int64_t newLine),                                   \
      20, 0, RenameLine(oldLine, newLine))                                                                    \
    E(X, FWD, bool, DeleteLine, (void* h, int64_t line), 12, false, DeleteLine(line))                         \
    E(X, FWD, int, DeleteAllLineOfFlight, (void* h, int flight), 8, 0, DeleteAllLineOfFlight(flight))         \
    E(X, FWD, int, GetNumberOfLines, (void* h, int* count), 8, 0, GetNumberOfLines(*count))                   \
    E(X, FWD, int, AddFlight2, (void* h, _FlightIndex2* flight), 8, 0, AddFlight2(*flight))                   \
    E(X, FWD, int, DeleteFlight2, (void* h, char* flight), 8, 0, DeleteFlight2(flight))                       \
    E(X, FWD, int, GetFlightList2, (void* h, _FlightIndex2* list, int size),                                  \
      12, 0, GetFlightList2(list, size))                                                                      \
    E(X, FWD, int, GetActiveFlightList2, (void* h, _FlightIndex2* list, int size),                            \
      12, 0, GetActiveFlightList2(list, size))                                                                \
    E(X, FWD, bool, GetFlightInd2, (void* h, char* flight, _FlightIndex2* index),                             \
      12, false, GetFlightInd2(flight, *index))                                                               \
    E(X, FWD, bool, RenameFlight2, (void* h, char* oldFlight, char* newFlight),                               \
      12, false, RenameFlight2(oldFlight, newFlight))                                                         \
    E(X, FWD, bool, NewFlyingDate2, (void* h, char* flight, int date),                                        \
      12, false, NewFlyingDate2(flight, date))                                                                \
    E(X, FWD, int, RLineInd2, (void* h, char* line, _LineIndex2* index), 12, 0, RLineInd2(line, *index))      \
    E(X, FWD, int, ReadAllLineInd2, (void* h, char* line, _LineIndex2* index),                                \
      12, 0, ReadAllLineInd2(line, *index))                                                                   \
    E(X, FWD, bool, WLineInd2, (void* h, char* line, _LineIndex2* index, int mode),                           \
      16, false, WLineInd2(line, *index, mode))                                                               \
    E(X, FWD, bool, HaltLine2, (void* h, char* line), 8, false, HaltLine2(line))                              \
    E(X, FWD, int, ActivateLine2, (void* h, char* line), 8, 0, ActivateLine2(line))                           \
    E(X, FWD, bool, HaltGroup2, (void* h, int group), 8, false, HaltGroup2(group))                            \
    E(X, FWD, bool, ActivateGroup2, (void* h, int group), 8, false, ActivateGroup2(group))                    \
    E(X, FWD, int, RenameLine2, (void* h, char* oldLine, char* newLine),                                      \
      12, 0, RenameLine2(oldLine, newLine))                                                                   \
    E(X, FWD, bool, DeleteLine2, (void* h, char* line), 8, false, DeleteLine2(line))                          \
    E(X, FWD, int, DeleteAllLineOfFlight2, (void* h, char* flight), 8, 0, DeleteAllLineOfFlight2(flight))     \
    E(X, FWD, bool, CleanField, (void* h, char* name), 8, false, CleanField(name))                            \
    E(X, FWD, bool, CopyField, (void* h, char* from, char* to), 12, false, CopyField(from, to))               \
    E(X, FWD, bool, RField, (void* h, _FieldAttribute* field, int startFid, int endFid, int bytes, void* buffer),\
      24, false, RField(*field, startFid, endFid, bytes, buffer))                                             \
    E(X, FWD, bool, WField, (void* h, _FieldAttribute* field, int startFid, int endFid, int bytes, const void* buffer),\
      24, false, WField(*field, startFid, endFid, bytes, buffer))                                             \
    E(X, FWD, bool, RFieldEx, (void* h, _FieldAttribute* field, int startFid, int endFid, int count, double* values),\
      24, false, RFieldEx(*field, startFid, endFid, count, values))                                           \
    E(X, FWD, bool, WFieldEx, (void* h, _FieldAttribute* field, int startFid, int endFid, int count, double* values),\
      24, false, WFieldEx(*field, startFid, endFid, count, values))                                           \
    E(X, FWD, int, SetScanBuffer, (void* h, int size), 8, 0, SetScanBuffer(size))                             \
    E(X, FWD, int, FreeScanBuffer, (void* h), 4, 0, FreeScanBuffer())                                         \
    E(X, FWD, int, RScan, (void* h, int fid, void* buffer), 12, 0, RScan(fid, buffer))                        \
    E(X, FWD, int, WScan, (void* h, int fid, void* buffer), 12, 0, WScan(fid, buffer))                        \
    E(X, FWD, int, RScanA, (void* h, int fid, void* buffer), 12, 0, RScanA(fid, buffer))                      \
    E(X, FWD, int, WScanA, (void* h, int fid, void* buffer), 12, 0, WScanA(fid, buffer))                      \
    E(X, FWD, int, GetScanLength, (void* h), 4, 0, GetScanLength())                                           \
    E(X, FWD, bool, CreateGDBLink, (void* h, _SDataRecord* record), 8, false, CreateGDBLink(*record))         \
    E(X, FWD, bool, DeleteGDBLink, (void* h), 4, false, DeleteGDBLink())                                      \
    E(X, FWD, bool, WRecordToGDB, (void* h, int kind, char* data, int size),                                  \
      16, false, WRecordToGDB(kind, data, size))                                                              \
    E(X, FWD, bool, ResetRefreshedSign, (void* h), 4, false, ResetRefreshedSign())                            \
    E(X, FWD, bool, BeRefreshed, (void* h), 4, false, BeRefreshed())                                          \
    E(X, FWD, bool, IsFreshLine, (void* h, int64_t line), 12, false, IsFreshLine(line))                       \
    E(X, FWD, bool, IsFreshLine2, (void* h, char* line), 8, false, IsFreshLine2(line))                        \
    E(X, FWD, bool, SaveProfileFormat, (void* h, char* name), 8, false, SaveProfileFormat(name))              \
    E(X, FILTER, int, SetLineFilter, (void* h, char* line),                                                   \
      8, 0, SetLineFilter2(line, nullptr, nullptr, nullptr))                                                  \
    E(X, FILTER, int, SetGroupFilter, (void* h, char* group),                                                 \
      8, 0, SetLineFilter2(nullptr, group, nullptr, nullptr))                                                 \
    E(X, FILTER, int, SetLineTypeFilter, (void* h, char* lineType),                                           \
      8, 0, SetLineFilter2(nullptr, nullptr, lineType, nullptr))                                              \
    E(X, FILTER, int, SetAreaFilter, (void* h, char* area),                                                   \
      8, 0, SetLineFilter2(nullptr, nullptr, nullptr, area))                                                  \
    E(X, FILTER, int, SetLineFilter2, (void* h, char* line, char* group, char* lineType, char* area),         \
      20, 0, SetLineFilter2(line, group, lineType, area))

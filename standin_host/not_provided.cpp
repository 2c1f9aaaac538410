// Operations NOT PROVIDED by this stand-in host. Each exists so that the
// interface is whole, changes nothing and returns its failure value. Every
// operation of the generic data file that is not listed here is implemented
// in the data_file*.cpp files.
#include "host/orvane.h"

// The void* reference is not assigned: a caller that reads it after the 0 sees its own earlier
// value.
int CDataFile::NewGDB(void*&, const char*, int, _GDB_CreateParam) { return 0; }
bool CDataFile::GetGDBCreateParam(_GDB_CreateParam&) { return false; }
void* CDataFile::GetHandle() { return nullptr; }
bool CDataFile::SendGDBMessageOn() { return false; }
bool CDataFile::SendGDBMessageOff() { return false; }
bool CDataFile::GetGDBAttribute(_GDB_Attribute&) { return false; }
// Not even a terminator is written, so after the 0 the buffer holds whatever the caller put there;
// GetVer, GetSurveyInfo and GetFieldNameByClass behave alike.
int CDataFile::GetDate(char*, int) { return 0; }
int CDataFile::GetVer(char*, int) { return 0; }
int CDataFile::SetSurveyInfo(char*) { return 0; }
int CDataFile::GetSurveyInfo(char*, int) { return 0; }
int CDataFile::GetFieldNameByClass(int, char*, int) { return 0; }
bool CDataFile::SetFieldGCSInfo(char*, _FieldGCSInfo&) { return false; }
bool CDataFile::GetFieldGCSInfo(char*, _FieldGCSInfo&) { return false; }
int CDataFile::SetGDBField(char*) { return 0; }
// Taken as a count, 0 matches the untouched array, but it also looks the same as a list with no
// fields.
int CDataFile::GetGDBField(_FieldAttribute*, int) { return 0; }
int CDataFile::GetGDBTimeField(_FieldAttribute&) { return 0; }
int CDataFile::GetGDBLatLongField(_FieldAttribute&, _FieldAttribute&) { return 0; }
int CDataFile::GetGDBXYField(_FieldAttribute&, _FieldAttribute&) { return 0; }
// The number is not looked at, so an existing flight and an unknown one give the same 0.
int CDataFile::DeleteFlight(int) { return 0; }
int CDataFile::GetActiveFlightList(_FlightIndex*, int) { return 0; }
bool CDataFile::RenameFlight(int, int) { return false; }
bool CDataFile::NewFlyingDate(int, int) { return false; }
// The _LineIndex keeps the caller's contents, and a loop that runs while this returns nonzero ends
// before its first pass.
int CDataFile::ReadAllLineInd(int64_t, _LineIndex&) { return 0; }
bool CDataFile::HaltLine(int64_t) { return false; }
// Reports through an int where HaltLine uses a bool: a test for zero catches both, a test for a
// negative result catches neither.
int CDataFile::ActivateLine(int64_t) { return 0; }
int CDataFile::RenameLine(int64_t, int64_t) { return 0; }
int CDataFile::DeleteAllLineOfFlight(int) { return 0; }
int CDataFile::AddFlight2(_FlightIndex2&) { return 0; }
// The char* names of these operations are not dereferenced, so a null name gives the same result
// as a real one.
int CDataFile::DeleteFlight2(char*) { return 0; }
int CDataFile::GetFlightList2(_FlightIndex2*, int) { return 0; }
int CDataFile::GetActiveFlightList2(_FlightIndex2*, int) { return 0; }
bool CDataFile::GetFlightInd2(char*, _FlightIndex2&) { return false; }
bool CDataFile::RenameFlight2(char*, char*) { return false; }
bool CDataFile::NewFlyingDate2(char*, int) { return false; }
bool CDataFile::RenameFlightType2(char*, char) { return false; }
bool CDataFile::RenameArea2(char*, char*) { return false; }
int CDataFile::UseLineFilter() { return 0; }
int CDataFile::RLineInd2(char*, _LineIndex2&) { return 0; }
int CDataFile::ReadAllLineInd2(char*, _LineIndex2&) { return 0; }
bool CDataFile::WLineInd2(char*, _LineIndex2&, int) { return false; }
bool CDataFile::HaltLine2(char*) { return false; }
int CDataFile::ActivateLine2(char*) { return 0; }
bool CDataFile::HaltGroup2(int) { return false; }
bool CDataFile::ActivateGroup2(int) { return false; }
int CDataFile::RenameLine2(char*, char*) { return 0; }
bool CDataFile::DeleteLine2(char*) { return false; }
int CDataFile::DeleteAllLineOfFlight2(char*) { return 0; }
int CDataFile::RenameLineType2(char*, char) { return 0; }
bool CDataFile::CleanField(char*) { return false; }
bool CDataFile::CopyField(char*, char*) { return false; }
// No buffer is kept or released, so the order of these two and the scan calls after them makes no
// difference.
int CDataFile::SetScanBuffer(int) { return 0; }
int CDataFile::FreeScanBuffer() { return 0; }
// A read leaves the caller's memory as it was, so its contents are not scan data after the 0; the
// writes do not look at theirs.
int CDataFile::RScan(int, void*) { return 0; }
int CDataFile::WScan(int, void*) { return 0; }
int CDataFile::RScanA(int, void*) { return 0; }
int CDataFile::WScanA(int, void*) { return 0; }
// A buffer sized from this result has length 0, in keeping with scan calls that move no data.
int CDataFile::GetScanLength() { return 0; }
bool CDataFile::CreateGDBLink(_SDataRecord&) { return false; }
bool CDataFile::DeleteGDBLink() { return false; }
bool CDataFile::WRecordToGDB(int, char*, int) { return false; }
bool CDataFile::ResetRefreshedSign() { return false; }
// Here false is also an ordinary answer: a caller cannot tell "not refreshed" from "not provided",
// and the same holds for IsFreshLine and IsFreshLine2.
bool CDataFile::BeRefreshed() { return false; }
bool CDataFile::IsFreshLine(int64_t) { return false; }
bool CDataFile::IsFreshLine2(char*) { return false; }
bool CDataFile::SaveProfileFormat(char*) { return false; }

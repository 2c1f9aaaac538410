// What the plug-in uses of the host's base services: files, errors,
// progress displays, text and type utilities, line-number packing.
#pragma once

#include <cstdint>

#include "host/records.h"

// Error codes the plug-in reports.
enum : int {
    QXERR_NEW_GDB_REFUSED = 1000002,
    QXERR_NO_MEMORY = 1000004,
    QXERR_DATA_CUT_SHORT = 1000108,
    QXERR_NOT_GBN = 1000203,
    QXERR_ATTRIBUTE_FIRST = 1000403,
};

HOST_API bool QX_OpenFile(QXFILE* handle, const char* name, int mode);
HOST_API bool QX_NewFile(QXFILE* handle, const char* name, int mode);
// False when buffered bytes could not be written out or the close failed.
HOST_API bool QX_CloseFile(QXFILE handle);
HOST_API bool QX_Seek(QXFILE handle, uint32_t low, int32_t high, int from);
HOST_API bool QX_SeekToBegin(QXFILE handle);
HOST_API uint32_t QX_Read(QXFILE handle, void* buffer, uint32_t count);
HOST_API int QX_Write(QXFILE handle, const void* buffer, uint32_t count);

HOST_API bool IsExistFile(const char* name);
HOST_API void GetFileExtName(const char* name, char* buffer, int size);

HOST_API void ReportError(int code);
HOST_API void ReportErrorString(const char* text);

HOST_API void IInitProgressBar(QXWND window, void* owner, int minimum, int maximum, const char* text);
HOST_API void ISetProgressBar(QXWND window, void* owner, int position, int flag);
HOST_API void IEndProgressBar(QXWND window, void* owner);

HOST_API void DelAllBlank(char* text);
HOST_API int GetQXDataTypeBytes(int type);
HOST_API bool DataTypeTransform(void* destination, int destinationType, int count, const void* source,
                                int sourceType);

HOST_API int64_t GetIntLineNo(int32_t number, int32_t type, int32_t third);
HOST_API void SplitIntLineNo(uint32_t low, uint32_t high, int32_t* number, int32_t* type, int32_t* third);

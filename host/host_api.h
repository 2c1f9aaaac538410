// Calling convention and export spelling, in one place, so that the same
// sources build the Linux shared libraries and the 32-bit Windows DLLs.
#pragma once

#if defined(_WIN32)
#define GBN_CALL __stdcall
// The generated .def file exports the decorated names; dllexport here would
// add a second, underscore-less name for every entry point.
#define GBN_EXPORT extern "C"
#if defined(GBN_HOST_BUILD)
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#else
#define GBN_CALL
#define GBN_EXPORT extern "C" __attribute__((visibility("default")))
#define HOST_API __attribute__((visibility("default")))
#endif

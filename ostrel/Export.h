#ifndef OSTREL_EXPORT_H
#define OSTREL_EXPORT_H

/// \file
/// Marks the classes that libostrel.dll exports; nothing else leaves the library.
#if defined(_WIN32)
#if defined(OSTREL_BUILDING)
#define OSTREL_API __declspec(dllexport)
#else
#define OSTREL_API __declspec(dllimport)
#endif
#else
#define OSTREL_API
#endif

#endif

/* Marks the functions of the C API that libromforge.so exports; everything else is hidden. */
#ifndef ROMFORGE_EXPORT_H
#define ROMFORGE_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ROMFORGE_API __attribute__((visibility("default")))
#else
#define ROMFORGE_API
#endif

#endif

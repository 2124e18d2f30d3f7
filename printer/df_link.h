/* df_link.h - internals of the printer link shared by its files. */
#ifndef DF_LINK_H
#define DF_LINK_H

#include "df_lib.h"

#define DF_ENQ 0x05
#define DF_DLE 0x10
#define DF_ESC 0x1B

#ifdef __cplusplus
extern "C" {
#endif

/* Depth of on-line waits in progress. A character that cannot be had inside
 * an on-line wait fails at once instead of opening another wait, so that a
 * silent printer ends where the callers expect it to. */
extern int gDfOnLineDepth;

#ifdef __cplusplus
}
#endif

#endif

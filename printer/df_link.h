/* df_link.h - internals of the printer link shared by its files. */
#ifndef DF_LINK_H
#define DF_LINK_H

#include <stddef.h>

#include "df_lib.h"

#define DF_ENQ 0x05
#define DF_DLE 0x10
#define DF_ESC 0x1B

/* What DFDISPATCH took in (-1: nothing could be had): a status byte after
 * DLE (kept in dle), one after ENQ (kept in enq), or a whole sequence. */
#define DF_GOT_DLE 1
#define DF_GOT_ENQ 2
#define DF_GOT_SEQ 3

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the characters as DfSendChar would one by one (what cannot go in
 * time starts the on-line wait), in as few device writes as the transmitter
 * allows: every write wakes the device's driver and, on a pty, the printer's
 * side. 0 sent, -1 the printer stayed off line. */
int DfSendChars(const byte *aChars, size_t aLen);

#ifdef __cplusplus
}
#endif

#endif

/* serial.h - serial line driver: port open and close, receive ring, character
 * transfer with the printer's XON/XOFF hold, the timeout countdown and the
 * traffic log.
 *
 * Port n (1..4) is the device named by the environment variable DF_COMn, or
 * the one set with SerSetDevice, or /dev/ttyS(n-1) (on Windows COMn).
 */
#ifndef DF_SERIAL_H
#define DF_SERIAL_H

#include <stdint.h>

/* What the shared library exports: the functions and the record declared
 * with DF_API in the public headers, nothing else. */
#ifndef DF_API
#if defined(_WIN32)
/* Windows: dflib.dll exports them; a program sees them imported from it (the
 * record gDF needs that), or, with DFLIB_STATIC defined, linked in from
 * libdflib.a. Every function is cdecl (the default of C compilers there; on
 * x64 the one convention): a 32-bit caller declares them cdecl. */
#if defined(DFLIB_BUILDING)
#define DF_API __declspec(dllexport)
#elif defined(DFLIB_STATIC)
#define DF_API
#else
#define DF_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && defined(DFLIB_BUILDING)
#define DF_API __attribute__((visibility("default")))
#else
#define DF_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- port open and close ---- */
DF_API int SerInit(int aComm, uint32_t aBaudRate); /* 0 open, -1 otherwise */
DF_API int SerClose(void);                         /* 0 closed, -1 no port was open */

/* ---- character transfer ---- */
DF_API int SerGetChar(void);              /* next received character 0..255, -1 on timeout */
DF_API int SerSendChr(uint8_t aChar);     /* 0 sent, -1 on timeout (XOFF hold or busy line) */
DF_API int SerSendChrIm(uint8_t aChar);   /* sends past an XOFF hold; always 0 */
DF_API int SerSetTimeout(int secs);       /* loads secs*18 ticks (mod 65536) */
DF_API void SerClrInBuf(void);            /* drops unread characters */

/* ---- traffic log ---- */
DF_API int SerOpenLog(const char *aFName); /* NULL: "ser_log.txt"; 0 open, -1 cannot open */
DF_API int SerCloseLog(void);              /* 0 closed, -1 no log was open */

/* ---- device mapping ---- */
/* Sets the device path of port aPort (1..4); NULL goes back to DF_COMn or the
        * default. Takes effect at the next SerInit. 0 done, -1 bad port or path. */
DF_API int SerSetDevice(int aPort, const char *aPath);
/* The device path port aPort opens now (NULL for a bad port). */
DF_API const char *SerGetDevice(int aPort);

#ifdef __cplusplus
}
#endif

#endif /* DF_SERIAL_H */

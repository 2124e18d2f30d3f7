/* df_lib.h - driver library for a fiscal cash-register printer on a serial line.
 *
 * Plain functions over one global state record, gDF. Every operation returns
 * the library's return code (0 success, negative failure); the decoded reply
 * of the last command stays in gDF until the next exchange.
 *
 * Texts cross the interface as NUL-terminated strings; amounts, prices and
 * quantities are decimal texts ("123.45"). Text pointers that queries hand
 * back point into gDF.RcvBuf and are valid until the next exchange.
 *
 * The header is C and C++: it declares C types only, inside extern "C".
 */
#ifndef DF_LIB_H
#define DF_LIB_H

#include <stdint.h>
#include <time.h>

#include "serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- fixed-width type names ---- */
#ifndef DF_TYPES_DEFINED
#define DF_TYPES_DEFINED
typedef uint8_t byte;
typedef uint16_t word;
typedef uint16_t word2;
typedef uint32_t word4;
typedef int8_t int1;
typedef int16_t int2;
typedef int32_t int4;
#endif

/* ---- sizes of the record's buffers ---- */
#define DF_RCVBUF_SIZE 512  /* a received sequence: at most 510 characters, ESC and NUL */
#define DF_MAX_NUM_PARMS 15 /* numeric parameters kept from a reply */
#define DF_MAX_DATA_FIELDS 33 /* data fields kept from a reply */

/* ---- sending flags of DfSendSeq ---- */
#define DF_SEQ_CHK 0x04       /* the sent sequence carries its checksum */
#define DF_SEQ_REPLY 0x08     /* the printer answers with a reply sequence */
#define DF_SEQ_ENQ 0x10       /* confirm by ENQ even in error-handling modes 2 and 3 */
#define DF_SEQ_REPLY_CHK 0x40 /* the reply ends in a checksum (with DF_SEQ_REPLY) */

/* ---- status bits ---- */
#define DF_ENQ_CMD_OK 0x04      /* ENQ: the last command was executed */
#define DF_ENQ_TRANSACTION 0x02 /* ENQ: a receipt is open */
#define DF_DLE_ON_LINE 0x04     /* DLE: on line */
#define DF_DLE_PAPER_OUT 0x02   /* DLE: out of paper */
#define DF_DLE_MALFUNCTION 0x01 /* DLE: printer malfunction */

/* ---- flags of the command operations' own aFlags ---- */
#define DF_APPEND_CI 0x01   /* append the logged-in cashier's register number and name */
#define DF_PTU_NO_DATE 0x02 /* df_LBSETPTU: send the rates without a date */

/* ---- return codes ---- */
#define DF_OK 0
#define DF_ERR_LINE (-1)      /* off line, bad reply checksum, ENQ test failed, wrong sequence */
#define DF_ERR_PRINTER (-10)  /* the printer reported an error number: df_GetLastError() */
#define DF_ERR_PARAM_NULL (-20)
#define DF_ERR_PARAM_LENGTH (-21)
#define DF_ERR_PARAM_FORMAT (-22)
#define DF_ERR_PARAM_RANGE (-23)
#define DF_ERR_TRANSACTION_OPEN (-40)

/* ---- the driver state record ---- */
typedef struct {
    word Vat[7];
} tVat;

typedef struct {
    byte com_port;                       /* serial port number given to DfInit */
    byte dle;                            /* last DLE status byte, 0x70..0x77 */
    byte enq;                            /* last ENQ status byte, 0x60..0x6F */
    tVat Vat;                            /* seven VAT rate values; not used by the library */
    char nr_kasy[9];                     /* register number of the logged-in cashier */
    char kasjer[33];                     /* name of the logged-in cashier */
    byte RcvBuf[DF_RCVBUF_SIZE];         /* the last sequence received for the record */
    word BufEndOffs;                     /* characters stored for it, closing ESC included */
    byte ParmStack[16];                  /* [0] count, [1..15] numeric parameters (low 8 bits) */
    byte SeqId[2];                       /* identifier of the last parsed reply ('#'/'$' + char) */
    byte *SeqData;                       /* data part of the last parsed reply, in RcvBuf */
    byte NrOfDataParms;                  /* data fields of the last parsed reply */
    word DataParmsOffs[32];              /* [i]: offset from SeqData of data field i+1 */
    byte SeqInBuf;                       /* 1 when a status query caught a sequence */
    byte LastSeqErr;                     /* 0 executed, 1 ENQ test failed, else error number */
    byte LastSeqErrNo;                   /* error number of the last error report "#Z" */
    byte SERM_mode;                      /* error-handling mode 0..3 */
    int2 Timeout;                        /* seconds for one exchange step */
    int2 OffLineTimeOut;                 /* polls of the on-line wait */
} tDF;

DF_API extern tDF gDF;

/* ---- record operations ---- */
DF_API byte DfCalcCheckSum(const char *aSeq, int2 *aLen);
DF_API byte DfAddChecksum(char *aSeq);
DF_API int DfAppendCI(char *aBuf);
DF_API byte df_GetLastError(void);

/* ---- status bytes, dispatcher, on-line wait ---- */
DF_API int DFDISPATCH(byte *aBuf);
DF_API byte df_ENQ(void);
DF_API byte df_DLE(void);
DF_API int DfSendChar(byte aChar);
DF_API int DfGetChar(void);
DF_API int DfWaitForOnLine(int aSec);

/* ---- reply parsing ---- */
DF_API int DFPARSESEQ(byte *aSeq, word aSeqLen, byte *aSeqId, byte *aBytParmStack, byte **aDataPtr,
                      word *aDataStack, byte *aNrOfDataParms);
DF_API int DFPARSEDATA(byte *aDataPtr, word aDataLen, word *aDataStack, byte *aNrOfDataParms);

/* ---- command exchange ---- */
DF_API int DfSendSeq(const char *aSeq, byte aFlags);
DF_API int DfGetResponse(byte aFlags);

/* ---- link open and close ---- */
DF_API int DfInit(byte aPort, word4 aBaudRate, const char *aLogFileName);
DF_API int DfClose(void);
DF_API int df_LBSERM(byte aMode);

/* ---- parameter checks ---- */
DF_API int DfCheckNumParam(const char *aParamPtr, byte aMaxLen, byte aMaxIntg, byte aMaxFact);
DF_API int DfCheckQuantityParam(const char *aParamPtr, byte aMaxStringLen, byte aMaxNumLen, byte aMaxIntg,
                                byte aMaxFact);
DF_API int DfCheckStringParam(const char *aParamPtr, byte aMaxLen);
DF_API int DfCheckDate(int aYear, int aMonth, int aDay);
DF_API int DfCheckTime(int aHour, int aMinute, int aSecond);

/* ---- device set-up ---- */
DF_API int df_LBSETCK(int aYY, int aMM, int aDD, int aHH, int amm, int aSS, byte aFlags);
DF_API int df_LBDSP(byte aMode, const char *aStr);
DF_API int df_LBSETPTU(byte aNumStawek, const word *aStVat, const struct tm *aTm, byte aFlags);
DF_API int df_LBSETHDR(const char *aHdr, byte aFlags);
DF_API int df_LBFEED(byte aLines);
DF_API int df_LBSNDMD(byte aPs);

/* ---- receipt ---- */
DF_API int df_LBTRSHDR(byte aPl);
DF_API int df_LBTRSLN(byte aPi, byte aPr, const char *aNazwa, const char *aIlosc, byte aPtu,
                      const char *aCena, const char *aBrutto, const char *aRabat);
DF_API int _df_LBDEP(byte aMode, const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int df_LBDEP_P(const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int df_LBDEPSTR_P(const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int df_LBDEP_M(const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int df_LBDEPSTR_M(const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int df_LBTREXITCAN(byte aFlags);
DF_API int df_LBTREXIT(byte aPs, byte aPr, const char *aKod, const char *aWplata, const char *aTotal);

/* ---- extended receipt end ---- */
DF_API int df_LBTRXEND(byte aPn, byte aPc, byte aPy, byte aPx, byte aPg, byte aPk, byte aPz, byte aPb,
                       byte aPo1, byte aPo2, byte aPr, const char *aKod, const char *aLinia1,
                       const char *aLinia2, const char *aLinia3, const char *aNazwaKarty,
                       const char *aNazwaCzeku, const char *aNazwaBonu, const char *aTotal,
                       const char *aRabat, const char *aWplata, const char *aKarta, const char *aCzek,
                       const char *aBon, const char *aPrzyjecie, const char *aWydanie,
                       const char *aReszta);

/* ---- card, cash and cashier ---- */
DF_API int _df_LBCARD(const char *aCmdStr, byte aPs, byte aPn, const char *aNumerKasy,
                      const char *aNumerKasjera, const char *aNumerPar, const char *aKontrahent,
                      const char *aTerminal, const char *aNazwaKarty, const char *aNumerKarty,
                      byte aDataM, byte aDataR, const char *aKodAutoryz, const char *aKwota);
DF_API int df_LBTRSCARD(byte aPs, byte aPn, const char *aNumerKasy, const char *aNumerKasjera,
                        const char *aNumerPar, const char *aKontrahent, const char *aTerminal,
                        const char *aNazwaKarty, const char *aNumerKarty, byte aDataM, byte aDataR,
                        const char *aKodAutoryz, const char *aKwota);
DF_API int df_LBSTOCARD(byte aPs, byte aPn, const char *aNumerKasy, const char *aNumerKasjera,
                        const char *aNumerPar, const char *aKontrahent, const char *aTerminal,
                        const char *aNazwaKarty, const char *aNumerKarty, byte aDataM, byte aDataR,
                        const char *aKodAutoryz, const char *aKwota);
DF_API int _df_LBCSH(const char *aCmdStr, const char *aKwota, byte aFlags);
DF_API int df_LBINCCSH(const char *aKwota, byte aFlags);
DF_API int df_LBDECCSH(const char *aKwota, byte aFlags);
DF_API int df_LBCSHSTS(byte aFlags);
DF_API int _df_LBLOG(const char *aCmdStr, const char *aKasjer, const char *aNrKasy);
DF_API int df_LBLOGIN(const char *aKasjer, const char *aNrKasy);
DF_API int df_LBLOGOUT(const char *aKasjer, const char *aNrKasy);

/* ---- reports ---- */
DF_API int df_LBCSHREP1(byte aPk, byte aPc, byte aPb, const char *aZmiana, const char *aKasjer,
                        const char *aNazwaK1, const char *aNazwaK2, const char *aNazwaK3,
                        const char *aNazwaK4, const char *aNazwaK5, const char *aNazwaK6,
                        const char *aNazwaK7, const char *aNazwaK8, const char *aNazwaCz1,
                        const char *aNazwaCz2, const char *aNazwaCz3, const char *aNazwaCz4,
                        const char *aNazwaB1, const char *aNazwaB2, const char *aNazwaB3,
                        const char *aNazwaB4, const char *aPoczatek, const char *aKoniec,
                        const char *aPrzychod, const char *aSprzedGot, const char *aKarta1,
                        const char *aKarta2, const char *aKarta3, const char *aKarta4,
                        const char *aKarta5, const char *aKarta6, const char *aKarta7,
                        const char *aKarta8, const char *aCzek1, const char *aCzek2, const char *aCzek3,
                        const char *aCzek4, const char *aBon1, const char *aBon2, const char *aBon3,
                        const char *aBon4, const char *aWplaty, const char *aPrzyjecia,
                        const char *aWyplaty, const char *aWydania, const char *aStanKasy,
                        word4 aIlParag, word4 aIlAnul, word4 aIlStorno, const char *aNrKasy);
DF_API int df_LBCSHREP(byte aPs, const char *aZmiana, const char *aKasjer, const char *aNrKasy);
DF_API int df_LBDAYREP(byte aFlags);
DF_API int df_LBCASREP(void);

/* ---- queries ---- */
DF_API int df_LBSENDCK(byte *aPy_o, byte *aPm_o, byte *aPd_o, byte *aPh_o, byte *aPmm_o);
DF_API int df_LBERNRQ(byte *aPe_o);
DF_API int df_LBIDRQ(char **aTyp_o, char **aWersja_o);
DF_API int _df_LBFSTRQ(byte aPs, byte aMaxFields, char **aDataPtr, byte *aNrOfFields, byte *aRecordType);
DF_API int df_LBFSTRQ23(byte aMaxFields, char **aDataPtr, byte *aNrOfFields);
DF_API int df_LBFSTRQ24(byte aMaxFields, char **aDataPtr, byte *aNrOfFields);
DF_API int df_LBFSTRQ27(byte aMaxFields, char **aDataPtr, byte *aNrOfFields, byte *aRecordType);
DF_API int df_LBFSTRQ25(byte aPy, byte aPm, byte aPd, byte aPh, byte aPmin, byte aPsec);
DF_API int df_LBFSTRQ26(word4 aNr);

/* ---- periodic and database reports ---- */
DF_API int df_LBFSKREP_D(byte aPy1, byte aPm1, byte aPd1, byte aPy2, byte aPm2, byte aPd2, byte aPt,
                         byte aFlags);
DF_API int df_LBFSKREP_R(byte aPt, word4 aOd, word4 aDo, byte aFlags);
DF_API int df_LBDBREP(byte aPs, const char *aNazwa, byte aPtu, byte aFlags, byte *aPe_o);
DF_API int df_LBDBREPRS(const char *aNazwa, byte aPtu, byte *aPe_o, char **aPtu_o);

/* ---- printer handles: many printers in one program ----
 *
 * A handle is one printer on one device, with a record, a traffic log, a
 * trace and a link of its own. Different handles run at the same time from
 * different threads and share no lock. One handle is used by one thread at
 * a time: a call on a handle that another call is in returns -1 (0xFF for
 * dfp_ENQ, 0 for dfp_DLE and dfp_GetLastError) with an "Error:" trace line
 * and leaves the handle as it was. A NULL handle gives the same failure. A
 * handle must not be used after DfClosePrinter. The plain API (DfInit, df_*,
 * gDF) is the default printer's. */
typedef struct DfPrinter DfPrinter;

/* What a handle knows of its printer beyond the record. */
typedef struct {
    int online;             /* the printer answered on line (the open, or an exchange since) */
    int receiptEnded;       /* the open found a receipt open and ended it */
    unsigned restarts;      /* resyncs after the line was reopened (a device that came back) */
    int receiptOpenAtSync;  /* the last resync found a receipt open (left to the caller) */
} tDfStatus;

/* Opens a printer on the device named by aDevice: a path ("/dev/ttyUSB0"),
 * "COM1".."COM4" (DF_COMn or SerSetDevice, as DfInit), "tcp:HOST:PORT",
 * "rfc2217:HOST:PORT" or "sim:[OPTIONS]". Does what DfInit does (traffic log
 * when aLogFileName is given, line, Timeout 5 s and OffLineTimeOut 20,
 * on-line wait, error-handling mode 3, an open receipt ended), but its waits
 * share one deadline of OffLineTimeOut seconds of real time in all. Returns
 * 0 and the handle once the line is open, whether or not the printer
 * answered (dfp_Online says; a printer that comes on line later is set up at
 * the first command); -1 and NULL with an "Error:" trace line naming the
 * device and the reason. */
DF_API int DfOpen(const char *aDevice, word4 aBaudRate, const char *aLogFileName, DfPrinter **aPrinter);
/* Closes the line and the log and frees the handle. 0, or -1 for NULL or a busy handle. */
DF_API int DfClosePrinter(DfPrinter *aPrinter);

/* The handle's record (the fields of gDF for that printer), NULL for NULL. */
DF_API const tDF *dfp_Record(const DfPrinter *aPrinter);
/* Its state beyond the record, NULL for NULL. */
DF_API const tDfStatus *dfp_Status(const DfPrinter *aPrinter);
/* 1 when the printer has answered on line, 0 when not (or NULL). */
DF_API int dfp_Online(const DfPrinter *aPrinter);
/* Sets the record's Timeout (seconds an exchange step) and OffLineTimeOut
 * (polls of the on-line wait). 0, -1 for NULL, a busy handle or a negative value. */
DF_API int dfp_SetTimeouts(DfPrinter *aPrinter, int aTimeoutSec, int aOffLineSec);
/* Makes the call in progress on the handle return -1 within 100 ms, with an
 * "Error:" line; callable from any thread. 0, or -1 for NULL. */
DF_API int dfp_Cancel(DfPrinter *aPrinter);
/* Sets error-handling mode 3 again and reads the ENQ status, as after a
 * reopen of the line; an open receipt is reported in the status, not ended.
 * 0, or the failing exchange's code. */
DF_API int dfp_Resync(DfPrinter *aPrinter);

/* The kinds of text a trace sink gets. */
#define DF_TRACE_SENT 1     /* a sequence sent ("Seq sent: -->...<--") */
#define DF_TRACE_RECEIVED 2 /* a sequence received (reply, error report, caught sequence) */
#define DF_TRACE_EVENT 3    /* what the dispatcher and the link did */
#define DF_TRACE_ERROR 4    /* a failure ("Error: ...") */
#define DF_TRACE_PROMPT 5   /* the on-line wait's prompts ("Make printer online, ...") */
#define DF_TRACE_ECHO 6     /* the echo of a logged character, shown visibly */
typedef void (*DfTraceSink)(int aKind, const char *aText, void *aContext);
/* Sends the handle's trace, prompts and echo to aSink (called in the thread
 * of the call) instead of the standard error and output; NULL puts them back.
 * 0, or -1 for NULL or a busy handle. */
DF_API int dfp_SetTrace(DfPrinter *aPrinter, DfTraceSink aSink, void *aContext);
/* Which kinds of text the handle's trace keeps, wherever it goes: a mask of
 * DF_TRACE_BIT(kind); a kind left out costs nothing (it is not even
 * formatted). DF_TRACE_ALL by default; 0 keeps nothing. 0, or -1 for NULL or
 * a busy handle. */
#define DF_TRACE_BIT(aKind) (1u << (aKind))
#define DF_TRACE_ALL (~0u)
DF_API int dfp_SetTraceKinds(DfPrinter *aPrinter, unsigned aKinds);

/* Every operation of the plain API on a handle: the same parameters, checks,
 * bytes and codes, with the handle first. */
DF_API int dfp_AppendCI(DfPrinter *aPrinter, char *aBuf);
DF_API byte dfp_GetLastError(DfPrinter *aPrinter);
DF_API int dfp_DISPATCH(DfPrinter *aPrinter, byte *aBuf);
DF_API byte dfp_ENQ(DfPrinter *aPrinter);
DF_API byte dfp_DLE(DfPrinter *aPrinter);
DF_API int dfp_SendChar(DfPrinter *aPrinter, byte aChar);
DF_API int dfp_GetChar(DfPrinter *aPrinter);
DF_API int dfp_WaitForOnLine(DfPrinter *aPrinter, int aSec);
DF_API int dfp_SendSeq(DfPrinter *aPrinter, const char *aSeq, byte aFlags);
DF_API int dfp_GetResponse(DfPrinter *aPrinter, byte aFlags);
DF_API int dfp_LBSERM(DfPrinter *aPrinter, byte aMode);
DF_API int dfp_LBSETCK(DfPrinter *aPrinter, int aYY, int aMM, int aDD, int aHH, int amm, int aSS,
                       byte aFlags);
DF_API int dfp_LBDSP(DfPrinter *aPrinter, byte aMode, const char *aStr);
DF_API int dfp_LBSETPTU(DfPrinter *aPrinter, byte aNumStawek, const word *aStVat, const struct tm *aTm,
                        byte aFlags);
DF_API int dfp_LBSETHDR(DfPrinter *aPrinter, const char *aHdr, byte aFlags);
DF_API int dfp_LBFEED(DfPrinter *aPrinter, byte aLines);
DF_API int dfp_LBSNDMD(DfPrinter *aPrinter, byte aPs);
DF_API int dfp_LBTRSHDR(DfPrinter *aPrinter, byte aPl);
DF_API int dfp_LBTRSLN(DfPrinter *aPrinter, byte aPi, byte aPr, const char *aNazwa, const char *aIlosc,
                       byte aPtu, const char *aCena, const char *aBrutto, const char *aRabat);
DF_API int _dfp_LBDEP(DfPrinter *aPrinter, byte aMode, const char *aKwota, const char *aNr,
                      const char *aIlosc);
DF_API int dfp_LBDEP_P(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int dfp_LBDEPSTR_P(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int dfp_LBDEP_M(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int dfp_LBDEPSTR_M(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc);
DF_API int dfp_LBTREXITCAN(DfPrinter *aPrinter, byte aFlags);
DF_API int dfp_LBTREXIT(DfPrinter *aPrinter, byte aPs, byte aPr, const char *aKod, const char *aWplata,
                        const char *aTotal);
DF_API int dfp_LBTRXEND(DfPrinter *aPrinter, byte aPn, byte aPc, byte aPy, byte aPx, byte aPg, byte aPk,
                        byte aPz, byte aPb, byte aPo1, byte aPo2, byte aPr, const char *aKod,
                        const char *aLinia1, const char *aLinia2, const char *aLinia3,
                        const char *aNazwaKarty, const char *aNazwaCzeku, const char *aNazwaBonu,
                        const char *aTotal, const char *aRabat, const char *aWplata, const char *aKarta,
                        const char *aCzek, const char *aBon, const char *aPrzyjecie, const char *aWydanie,
                        const char *aReszta);
DF_API int _dfp_LBCARD(DfPrinter *aPrinter, const char *aCmdStr, byte aPs, byte aPn,
                       const char *aNumerKasy, const char *aNumerKasjera, const char *aNumerPar,
                       const char *aKontrahent, const char *aTerminal, const char *aNazwaKarty,
                       const char *aNumerKarty, byte aDataM, byte aDataR, const char *aKodAutoryz,
                       const char *aKwota);
DF_API int dfp_LBTRSCARD(DfPrinter *aPrinter, byte aPs, byte aPn, const char *aNumerKasy,
                         const char *aNumerKasjera, const char *aNumerPar, const char *aKontrahent,
                         const char *aTerminal, const char *aNazwaKarty, const char *aNumerKarty,
                         byte aDataM, byte aDataR, const char *aKodAutoryz, const char *aKwota);
DF_API int dfp_LBSTOCARD(DfPrinter *aPrinter, byte aPs, byte aPn, const char *aNumerKasy,
                         const char *aNumerKasjera, const char *aNumerPar, const char *aKontrahent,
                         const char *aTerminal, const char *aNazwaKarty, const char *aNumerKarty,
                         byte aDataM, byte aDataR, const char *aKodAutoryz, const char *aKwota);
DF_API int _dfp_LBCSH(DfPrinter *aPrinter, const char *aCmdStr, const char *aKwota, byte aFlags);
DF_API int dfp_LBINCCSH(DfPrinter *aPrinter, const char *aKwota, byte aFlags);
DF_API int dfp_LBDECCSH(DfPrinter *aPrinter, const char *aKwota, byte aFlags);
DF_API int dfp_LBCSHSTS(DfPrinter *aPrinter, byte aFlags);
DF_API int _dfp_LBLOG(DfPrinter *aPrinter, const char *aCmdStr, const char *aKasjer, const char *aNrKasy);
DF_API int dfp_LBLOGIN(DfPrinter *aPrinter, const char *aKasjer, const char *aNrKasy);
DF_API int dfp_LBLOGOUT(DfPrinter *aPrinter, const char *aKasjer, const char *aNrKasy);
DF_API int dfp_LBCSHREP1(DfPrinter *aPrinter, byte aPk, byte aPc, byte aPb, const char *aZmiana,
                         const char *aKasjer, const char *aNazwaK1, const char *aNazwaK2,
                         const char *aNazwaK3, const char *aNazwaK4, const char *aNazwaK5,
                         const char *aNazwaK6, const char *aNazwaK7, const char *aNazwaK8,
                         const char *aNazwaCz1, const char *aNazwaCz2, const char *aNazwaCz3,
                         const char *aNazwaCz4, const char *aNazwaB1, const char *aNazwaB2,
                         const char *aNazwaB3, const char *aNazwaB4, const char *aPoczatek,
                         const char *aKoniec, const char *aPrzychod, const char *aSprzedGot,
                         const char *aKarta1, const char *aKarta2, const char *aKarta3,
                         const char *aKarta4, const char *aKarta5, const char *aKarta6,
                         const char *aKarta7, const char *aKarta8, const char *aCzek1, const char *aCzek2,
                         const char *aCzek3, const char *aCzek4, const char *aBon1, const char *aBon2,
                         const char *aBon3, const char *aBon4, const char *aWplaty, const char *aPrzyjecia,
                         const char *aWyplaty, const char *aWydania, const char *aStanKasy, word4 aIlParag,
                         word4 aIlAnul, word4 aIlStorno, const char *aNrKasy);
DF_API int dfp_LBCSHREP(DfPrinter *aPrinter, byte aPs, const char *aZmiana, const char *aKasjer,
                        const char *aNrKasy);
DF_API int dfp_LBDAYREP(DfPrinter *aPrinter, byte aFlags);
DF_API int dfp_LBCASREP(DfPrinter *aPrinter);
DF_API int dfp_LBSENDCK(DfPrinter *aPrinter, byte *aPy_o, byte *aPm_o, byte *aPd_o, byte *aPh_o,
                        byte *aPmm_o);
DF_API int dfp_LBERNRQ(DfPrinter *aPrinter, byte *aPe_o);
DF_API int dfp_LBIDRQ(DfPrinter *aPrinter, char **aTyp_o, char **aWersja_o);
DF_API int _dfp_LBFSTRQ(DfPrinter *aPrinter, byte aPs, byte aMaxFields, char **aDataPtr, byte *aNrOfFields,
                        byte *aRecordType);
DF_API int dfp_LBFSTRQ23(DfPrinter *aPrinter, byte aMaxFields, char **aDataPtr, byte *aNrOfFields);
DF_API int dfp_LBFSTRQ24(DfPrinter *aPrinter, byte aMaxFields, char **aDataPtr, byte *aNrOfFields);
DF_API int dfp_LBFSTRQ27(DfPrinter *aPrinter, byte aMaxFields, char **aDataPtr, byte *aNrOfFields,
                         byte *aRecordType);
DF_API int dfp_LBFSTRQ25(DfPrinter *aPrinter, byte aPy, byte aPm, byte aPd, byte aPh, byte aPmin,
                         byte aPsec);
DF_API int dfp_LBFSTRQ26(DfPrinter *aPrinter, word4 aNr);
DF_API int dfp_LBFSKREP_D(DfPrinter *aPrinter, byte aPy1, byte aPm1, byte aPd1, byte aPy2, byte aPm2,
                          byte aPd2, byte aPt, byte aFlags);
DF_API int dfp_LBFSKREP_R(DfPrinter *aPrinter, byte aPt, word4 aOd, word4 aDo, byte aFlags);
DF_API int dfp_LBDBREP(DfPrinter *aPrinter, byte aPs, const char *aNazwa, byte aPtu, byte aFlags,
                       byte *aPe_o);
DF_API int dfp_LBDBREPRS(DfPrinter *aPrinter, const char *aNazwa, byte aPtu, byte *aPe_o, char **aPtu_o);

/* ---- texts for the return codes ---- */
/* A one-sentence text for a return code, never NULL. aLang "en" or "pl" (any
 * case, region forms such as "pl_PL" or "pl-PL" too); NULL or any other
 * language gives English. An unknown code's text names the number and lives
 * in a per-thread buffer until the same thread asks for another unknown code. */
DF_API const char *DfErrorText(int aCode, const char *aLang);

#ifdef __cplusplus
}
#endif

#endif /* DF_LIB_H */

// handle_ops.cpp - every operation of the plain API on a handle: enter the
// handle, then the same operation, which acts on the printer entered.
#include "df_lib.h"
#include "printer.h"

// The local e is the whole mechanism here and in the functions below. Its constructor takes the
// printer's busy flag and makes it this thread's current printer, which is how the plain operation
// finds it without being passed a handle. Its destructor undoes both once the result has been
// computed, so the plain call must stay within e's scope. When the entry is refused, for a NULL
// handle or a printer busy with another call, the plain operation does not run.
int dfp_AppendCI(DfPrinter *aPrinter, char *aBuf) {
    DfEnter e(aPrinter);
    return e.ok() ? DfAppendCI(aBuf) : -1;
}

// A byte cannot carry -1, so a refused entry reads as 0 here. The refusal itself is only traced,
// and that happens before the trace sink is switched: the line goes to the sink in use at the
// caller, not to the one set on the handle.
byte dfp_GetLastError(DfPrinter *aPrinter) {
    DfEnter e(aPrinter);
    return e.ok() ? df_GetLastError() : 0;
}

// One step of the dispatcher, without the loop and the wait budget that WaitForSequence puts
// around it. A caller has to repeat it until it returns DF_GOT_SEQ and stop on a negative result,
// which is also what a refused entry gives. The exchange code hands the dispatcher buffers of
// DF_RCVBUF_SIZE bytes.
int dfp_DISPATCH(DfPrinter *aPrinter, byte *aBuf) {
    DfEnter e(aPrinter);
    return e.ok() ? DFDISPATCH(aBuf) : -1;
}

// 0xFF is the value the exchange code already takes as "no status byte came", so one test covers
// both a silent printer and a refused entry.
byte dfp_ENQ(DfPrinter *aPrinter) {
    DfEnter e(aPrinter);
    return e.ok() ? df_ENQ() : 0xFF;
}

// A refused entry gives 0 here, not the 0xFF of dfp_ENQ, so the two results cannot share one test
// for failure.
byte dfp_DLE(DfPrinter *aPrinter) {
    DfEnter e(aPrinter);
    return e.ok() ? df_DLE() : 0;
}

// The character goes out bare, without the frame and checksum that dfp_SendSeq adds. The handle is
// entered and left for each call, so between two characters another thread's command can get in;
// dfp_SendSeq holds one entry for the whole exchange.
int dfp_SendChar(DfPrinter *aPrinter, byte aChar) {
    DfEnter e(aPrinter);
    return e.ok() ? DfSendChar(aChar) : -1;
}

// Input has to be read before the next command is sent: DfSendSeq starts by dropping whatever is
// still unread.
int dfp_GetChar(DfPrinter *aPrinter) {
    DfEnter e(aPrinter);
    return e.ok() ? DfGetChar() : -1;
}

// The handle stays busy for the whole wait, and other entries are refused at once, not queued.
// dfp_Cancel takes no entry, so another thread can still call it meanwhile. A cancel is cleared
// when the entry ends and does not carry over to the next call.
int dfp_WaitForOnLine(DfPrinter *aPrinter, int aSec) {
    DfEnter e(aPrinter);
    return e.ok() ? DfWaitForOnLine(aSec) : -1;
}

int dfp_SendSeq(DfPrinter *aPrinter, const char *aSeq, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? DfSendSeq(aSeq, aFlags) : -1;
}

// The answering half of dfp_SendSeq, for a command already sent; aFlags must be those of that
// command, since they decide what is waited for. In modes 2 and 3 without DF_SEQ_ENQ the verdict
// is the printer's error report: "0#Z" gives 0, while "3#Z" stores 3 as the last error and gives
// -10. Otherwise the ENQ status decides between 0 and -1.
int dfp_GetResponse(DfPrinter *aPrinter, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? DfGetResponse(aFlags) : -1;
}

// A mode above 3 gives DF_ERR_PARAM_RANGE and changes nothing. A valid one is recorded before the
// command is sent and stays recorded even if the exchange fails. It does not outlast a reopened
// line: the resync before the next command sets mode 3 again.
int dfp_LBSERM(DfPrinter *aPrinter, byte aMode) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSERM(aMode) : -1;
}

int dfp_LBSETCK(DfPrinter *aPrinter, int aYY, int aMM, int aDD, int aHH, int amm, int aSS,
                byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSETCK(aYY, aMM, aDD, aHH, amm, aSS, aFlags) : -1;
}

int dfp_LBDSP(DfPrinter *aPrinter, byte aMode, const char *aStr) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDSP(aMode, aStr) : -1;
}

int dfp_LBSETPTU(DfPrinter *aPrinter, byte aNumStawek, const word *aStVat, const struct tm *aTm,
                 byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSETPTU(aNumStawek, aStVat, aTm, aFlags) : -1;
}

int dfp_LBSETHDR(DfPrinter *aPrinter, const char *aHdr, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSETHDR(aHdr, aFlags) : -1;
}

// The count is a byte, so a larger number is cut down before it gets here: 300 arrives as 44.
int dfp_LBFEED(DfPrinter *aPrinter, byte aLines) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFEED(aLines) : -1;
}

int dfp_LBSNDMD(DfPrinter *aPrinter, byte aPs) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSNDMD(aPs) : -1;
}

int dfp_LBTRSHDR(DfPrinter *aPrinter, byte aPl) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBTRSHDR(aPl) : -1;
}

int dfp_LBTRSLN(DfPrinter *aPrinter, byte aPi, byte aPr, const char *aNazwa, const char *aIlosc,
                byte aPtu, const char *aCena, const char *aBrutto, const char *aRabat) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBTRSLN(aPi, aPr, aNazwa, aIlosc, aPtu, aCena, aBrutto, aRabat) : -1;
}

// The four functions that follow call their own plain counterparts and do not pass through here,
// so a change made in this one does not reach them.
int _dfp_LBDEP(DfPrinter *aPrinter, byte aMode, const char *aKwota, const char *aNr,
               const char *aIlosc) {
    DfEnter e(aPrinter);
    return e.ok() ? _df_LBDEP(aMode, aKwota, aNr, aIlosc) : -1;
}

int dfp_LBDEP_P(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDEP_P(aKwota, aNr, aIlosc) : -1;
}

int dfp_LBDEPSTR_P(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDEPSTR_P(aKwota, aNr, aIlosc) : -1;
}

int dfp_LBDEP_M(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDEP_M(aKwota, aNr, aIlosc) : -1;
}

int dfp_LBDEPSTR_M(DfPrinter *aPrinter, const char *aKwota, const char *aNr, const char *aIlosc) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDEPSTR_M(aKwota, aNr, aIlosc) : -1;
}

int dfp_LBTREXITCAN(DfPrinter *aPrinter, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBTREXITCAN(aFlags) : -1;
}

// DfOpen ends a receipt it finds open by the plain form of this command. A resync does not: it
// only notes the receipt in receiptOpenAtSync and leaves ending it to the caller.
int dfp_LBTREXIT(DfPrinter *aPrinter, byte aPs, byte aPr, const char *aKod, const char *aWplata,
                 const char *aTotal) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBTREXIT(aPs, aPr, aKod, aWplata, aTotal) : -1;
}

// Eleven bytes are followed by sixteen strings, so the compiler cannot notice two swapped
// arguments within either run. The order here has to match df_LBTRXEND exactly.
int dfp_LBTRXEND(DfPrinter *aPrinter, byte aPn, byte aPc, byte aPy, byte aPx, byte aPg, byte aPk,
                 byte aPz, byte aPb, byte aPo1, byte aPo2, byte aPr, const char *aKod,
                 const char *aLinia1, const char *aLinia2, const char *aLinia3,
                 const char *aNazwaKarty, const char *aNazwaCzeku, const char *aNazwaBonu,
                 const char *aTotal, const char *aRabat, const char *aWplata, const char *aKarta,
                 const char *aCzek, const char *aBon, const char *aPrzyjecie, const char *aWydanie,
                 const char *aReszta) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBTRXEND(aPn, aPc, aPy, aPx, aPg, aPk, aPz, aPb, aPo1, aPo2, aPr, aKod,
                                aLinia1, aLinia2, aLinia3, aNazwaKarty, aNazwaCzeku, aNazwaBonu,
                                aTotal, aRabat, aWplata, aKarta, aCzek, aBon, aPrzyjecie, aWydanie,
                                aReszta) : -1;
}

int _dfp_LBCARD(DfPrinter *aPrinter, const char *aCmdStr, byte aPs, byte aPn,
                const char *aNumerKasy, const char *aNumerKasjera, const char *aNumerPar,
                const char *aKontrahent, const char *aTerminal, const char *aNazwaKarty,
                const char *aNumerKarty, byte aDataM, byte aDataR, const char *aKodAutoryz,
                const char *aKwota) {
    DfEnter e(aPrinter);
    return e.ok() ? _df_LBCARD(aCmdStr, aPs, aPn, aNumerKasy, aNumerKasjera, aNumerPar, aKontrahent,
                               aTerminal, aNazwaKarty, aNumerKarty, aDataM, aDataR, aKodAutoryz,
                               aKwota) : -1;
}

int dfp_LBTRSCARD(DfPrinter *aPrinter, byte aPs, byte aPn, const char *aNumerKasy,
                  const char *aNumerKasjera, const char *aNumerPar, const char *aKontrahent,
                  const char *aTerminal, const char *aNazwaKarty, const char *aNumerKarty,
                  byte aDataM, byte aDataR, const char *aKodAutoryz, const char *aKwota) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBTRSCARD(aPs, aPn, aNumerKasy, aNumerKasjera, aNumerPar, aKontrahent,
                                 aTerminal, aNazwaKarty, aNumerKarty, aDataM, aDataR, aKodAutoryz,
                                 aKwota) : -1;
}

int dfp_LBSTOCARD(DfPrinter *aPrinter, byte aPs, byte aPn, const char *aNumerKasy,
                  const char *aNumerKasjera, const char *aNumerPar, const char *aKontrahent,
                  const char *aTerminal, const char *aNazwaKarty, const char *aNumerKarty,
                  byte aDataM, byte aDataR, const char *aKodAutoryz, const char *aKwota) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSTOCARD(aPs, aPn, aNumerKasy, aNumerKasjera, aNumerPar, aKontrahent,
                                 aTerminal, aNazwaKarty, aNumerKarty, aDataM, aDataR, aKodAutoryz,
                                 aKwota) : -1;
}

int _dfp_LBCSH(DfPrinter *aPrinter, const char *aCmdStr, const char *aKwota, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? _df_LBCSH(aCmdStr, aKwota, aFlags) : -1;
}

int dfp_LBINCCSH(DfPrinter *aPrinter, const char *aKwota, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBINCCSH(aKwota, aFlags) : -1;
}

int dfp_LBDECCSH(DfPrinter *aPrinter, const char *aKwota, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDECCSH(aKwota, aFlags) : -1;
}

int dfp_LBCSHSTS(DfPrinter *aPrinter, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBCSHSTS(aFlags) : -1;
}

int _dfp_LBLOG(DfPrinter *aPrinter, const char *aCmdStr, const char *aKasjer, const char *aNrKasy) {
    DfEnter e(aPrinter);
    return e.ok() ? _df_LBLOG(aCmdStr, aKasjer, aNrKasy) : -1;
}

int dfp_LBLOGIN(DfPrinter *aPrinter, const char *aKasjer, const char *aNrKasy) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBLOGIN(aKasjer, aNrKasy) : -1;
}

int dfp_LBLOGOUT(DfPrinter *aPrinter, const char *aKasjer, const char *aNrKasy) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBLOGOUT(aKasjer, aNrKasy) : -1;
}

// aNrKasy comes last, after the three counters, whereas dfp_LBCSHREP takes it straight after
// aKasjer. The long run of strings between aZmiana and aStanKasy is matched by position alone.
int dfp_LBCSHREP1(DfPrinter *aPrinter, byte aPk, byte aPc, byte aPb, const char *aZmiana,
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
                  word4 aIlAnul, word4 aIlStorno, const char *aNrKasy) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBCSHREP1(aPk, aPc, aPb, aZmiana, aKasjer, aNazwaK1, aNazwaK2, aNazwaK3,
                                 aNazwaK4, aNazwaK5, aNazwaK6, aNazwaK7, aNazwaK8, aNazwaCz1,
                                 aNazwaCz2, aNazwaCz3, aNazwaCz4, aNazwaB1, aNazwaB2, aNazwaB3,
                                 aNazwaB4, aPoczatek, aKoniec, aPrzychod, aSprzedGot, aKarta1,
                                 aKarta2, aKarta3, aKarta4, aKarta5, aKarta6, aKarta7, aKarta8,
                                 aCzek1, aCzek2, aCzek3, aCzek4, aBon1, aBon2, aBon3, aBon4,
                                 aWplaty, aPrzyjecia, aWyplaty, aWydania, aStanKasy, aIlParag,
                                 aIlAnul, aIlStorno, aNrKasy) : -1;
}

int dfp_LBCSHREP(DfPrinter *aPrinter, byte aPs, const char *aZmiana, const char *aKasjer,
                 const char *aNrKasy) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBCSHREP(aPs, aZmiana, aKasjer, aNrKasy) : -1;
}

int dfp_LBDAYREP(DfPrinter *aPrinter, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDAYREP(aFlags) : -1;
}

int dfp_LBCASREP(DfPrinter *aPrinter) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBCASREP() : -1;
}

// When the entry is refused none of the five outputs is written, so the result must be tested
// before they are read. The same holds for the output pointers of the request functions below.
int dfp_LBSENDCK(DfPrinter *aPrinter, byte *aPy_o, byte *aPm_o, byte *aPd_o, byte *aPh_o,
                 byte *aPmm_o) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBSENDCK(aPy_o, aPm_o, aPd_o, aPh_o, aPmm_o) : -1;
}

int dfp_LBERNRQ(DfPrinter *aPrinter, byte *aPe_o) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBERNRQ(aPe_o) : -1;
}

int dfp_LBIDRQ(DfPrinter *aPrinter, char **aTyp_o, char **aWersja_o) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBIDRQ(aTyp_o, aWersja_o) : -1;
}

int _dfp_LBFSTRQ(DfPrinter *aPrinter, byte aPs, byte aMaxFields, char **aDataPtr, byte *aNrOfFields,
                 byte *aRecordType) {
    DfEnter e(aPrinter);
    return e.ok() ? _df_LBFSTRQ(aPs, aMaxFields, aDataPtr, aNrOfFields, aRecordType) : -1;
}

int dfp_LBFSTRQ23(DfPrinter *aPrinter, byte aMaxFields, char **aDataPtr, byte *aNrOfFields) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSTRQ23(aMaxFields, aDataPtr, aNrOfFields) : -1;
}

int dfp_LBFSTRQ24(DfPrinter *aPrinter, byte aMaxFields, char **aDataPtr, byte *aNrOfFields) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSTRQ24(aMaxFields, aDataPtr, aNrOfFields) : -1;
}

int dfp_LBFSTRQ27(DfPrinter *aPrinter, byte aMaxFields, char **aDataPtr, byte *aNrOfFields,
                  byte *aRecordType) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSTRQ27(aMaxFields, aDataPtr, aNrOfFields, aRecordType) : -1;
}

// The year is a byte here, unlike the int of dfp_LBSETCK: a full year such as 2024 would arrive as
// 232.
int dfp_LBFSTRQ25(DfPrinter *aPrinter, byte aPy, byte aPm, byte aPd, byte aPh, byte aPmin,
                  byte aPsec) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSTRQ25(aPy, aPm, aPd, aPh, aPmin, aPsec) : -1;
}

int dfp_LBFSTRQ26(DfPrinter *aPrinter, word4 aNr) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSTRQ26(aNr) : -1;
}

int dfp_LBFSKREP_D(DfPrinter *aPrinter, byte aPy1, byte aPm1, byte aPd1, byte aPy2, byte aPm2,
                   byte aPd2, byte aPt, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSKREP_D(aPy1, aPm1, aPd1, aPy2, aPm2, aPd2, aPt, aFlags) : -1;
}

// aPt comes before the range here but after both dates in dfp_LBFSKREP_D; converting a call from
// one to the other means moving it, as the compiler accepts either order of the numbers.
int dfp_LBFSKREP_R(DfPrinter *aPrinter, byte aPt, word4 aOd, word4 aDo, byte aFlags) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBFSKREP_R(aPt, aOd, aDo, aFlags) : -1;
}

int dfp_LBDBREP(DfPrinter *aPrinter, byte aPs, const char *aNazwa, byte aPtu, byte aFlags,
                byte *aPe_o) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDBREP(aPs, aNazwa, aPtu, aFlags, aPe_o) : -1;
}

int dfp_LBDBREPRS(DfPrinter *aPrinter, const char *aNazwa, byte aPtu, byte *aPe_o, char **aPtu_o) {
    DfEnter e(aPrinter);
    return e.ok() ? df_LBDBREPRS(aNazwa, aPtu, aPe_o, aPtu_o) : -1;
}

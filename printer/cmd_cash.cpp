/* cmd_cash.cpp - card payments (LBTRSCARD, LBSTOCARD), cash in the drawer
 * (LBINCCSH, LBDECCSH, LBCSHSTS) and the cashier's shift (LBLOGIN, LBLOGOUT),
 * which also keeps the cashier data that DfAppendCI sends in step. */
#include <stdio.h>

#include "cmd_text.h"
#include "df_lib.h"
#include "printer.h"

// Checks the arguments of the card, drawer and shift commands, formats them into one command text
// and sends it. The public functions are thin: each pair shares a helper and differs in the
// two-character code it passes. A helper returns at the first failed check, so nothing is
// formatted or sent for a refused argument. Login and logout also update the cashier data in
// Rec(), and only once the send has returned DF_OK.
int _df_LBCARD(const char *aCmdStr, byte aPs, byte aPn, const char *aNumerKasy,
               const char *aNumerKasjera, const char *aNumerPar, const char *aKontrahent,
               const char *aTerminal, const char *aNazwaKarty, const char *aNumerKarty,
               byte aDataM, byte aDataR, const char *aKodAutoryz, const char *aKwota) {
    DF_ENTER(-1);
    int r;
    if (aCmdStr == NULL) return DF_ERR_PARAM_NULL;
    if ((r = DfCheckStringParam(aNumerKasjera, 5)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aNumerPar, 12)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aKontrahent, 15)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aTerminal, 8)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aNazwaKarty, 16)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aNumerKarty, 20)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aKodAutoryz, 15)) != DF_OK) return r;
    // The length limit of 10 counts the point: "1234567.89" passes, while "12345678.90" has 11
    // characters and gives DF_ERR_PARAM_LENGTH although its digits fit 8 and 2. An empty text
    // passes, a sign does not.
    if ((r = DfCheckNumParam(aKwota, 10, 8, 2)) != DF_OK) return r;
    /* the register number has no limit of its own; it is read only when sent */
    if (aPs == 0 && aNumerKasy == NULL) return DF_ERR_PARAM_NULL;
    if (aDataM == 0 || aDataM > 12 || aDataR > 99) return DF_ERR_PARAM_RANGE;

    DfCmd<> c;
    // For LBTRSCARD with aPs 0 and aPn 1 the text starts "0;1#g".
    c.add("%d;%d%2s", aPs, aPn, aCmdStr);
    // With aPs other than 0 both fields go out empty, which keeps the later ones in their places.
    // aNumerKasjera has still been checked by then, so null is refused even when it is not sent. A
    // one-character register number is padded with a leading space.
    if (aPs == 0)
        c.add("%2s\r%s\r", aNumerKasy, aNumerKasjera);
    else
        c.add("\r\r");
    c.add("%s\r%s\r%s\r%s\r", aNumerPar, aKontrahent, aTerminal, aNazwaKarty);
    // The numbers are not padded: aDataM 3 and aDataR 7 go out as "3" and "7". The amount comes
    // last and ends with a slash instead of a carriage return.
    c.add("%s\r%d\r%d\r%s\r%s/", aNumerKarty, aDataM, aDataR, aKodAutoryz, aKwota);
    return c.send(DF_SEQ_CHK);
}

int df_LBTRSCARD(byte aPs, byte aPn, const char *aNumerKasy, const char *aNumerKasjera,
                 const char *aNumerPar, const char *aKontrahent, const char *aTerminal,
                 const char *aNazwaKarty, const char *aNumerKarty, byte aDataM, byte aDataR,
                 const char *aKodAutoryz, const char *aKwota) {
    DF_ENTER(-1);
    return _df_LBCARD("#g", aPs, aPn, aNumerKasy, aNumerKasjera, aNumerPar, aKontrahent, aTerminal,
                      aNazwaKarty, aNumerKarty, aDataM, aDataR, aKodAutoryz, aKwota);
}

int df_LBSTOCARD(byte aPs, byte aPn, const char *aNumerKasy, const char *aNumerKasjera,
                 const char *aNumerPar, const char *aKontrahent, const char *aTerminal,
                 const char *aNazwaKarty, const char *aNumerKarty, byte aDataM, byte aDataR,
                 const char *aKodAutoryz, const char *aKwota) {
    DF_ENTER(-1);
    return _df_LBCARD("#h", aPs, aPn, aNumerKasy, aNumerKasjera, aNumerPar, aKontrahent, aTerminal,
                      aNazwaKarty, aNumerKarty, aDataM, aDataR, aKodAutoryz, aKwota);
}

int _df_LBCSH(const char *aCmdStr, const char *aKwota, byte aFlags) {
    DF_ENTER(-1);
    if (aCmdStr == NULL) return DF_ERR_PARAM_NULL;
    int r = DfCheckNumParam(aKwota, 10, 8, 2);
    if (r != DF_OK) return r;
    // The amount "12.50" with "#i" gives "0#i12.50/"; what addCI adds for aFlags follows the
    // slash.
    return DfCmd<>().add("0%2s%s/", aCmdStr, aKwota).addCI(aFlags).send(DF_SEQ_CHK);
}

int df_LBINCCSH(const char *aKwota, byte aFlags) { return _df_LBCSH("#i", aKwota, aFlags); }

int df_LBDECCSH(const char *aKwota, byte aFlags) { return _df_LBCSH("#d", aKwota, aFlags); }

int df_LBCSHSTS(byte aFlags) {
    DF_ENTER(-1);
    return DfCmd<>().add("0#t").addCI(aFlags).send(DF_SEQ_CHK);
}

/* The name comes first here; DfAppendCI puts the register number first. */
int _df_LBLOG(const char *aCmdStr, const char *aKasjer, const char *aNrKasy) {
    DF_ENTER(-1);
    if (aCmdStr == NULL) return DF_ERR_PARAM_NULL;
    int r = DfCheckStringParam(aKasjer, 32);
    if (r != DF_OK) return r;
    r = DfCheckStringParam(aNrKasy, 8);
    if (r != DF_OK) return r;
    return DfCmd<>().add("0%2s%s\r%s\r", aCmdStr, aKasjer, aNrKasy).send(DF_SEQ_CHK);
}

int df_LBLOGIN(const char *aKasjer, const char *aNrKasy) {
    DF_ENTER(-1);
    int r = _df_LBLOG("#p", aKasjer, aNrKasy);
    // A refused or failed login leaves the previous cashier data as it was.
    if (r == DF_OK) {
        /* the texts passed the 32/8 checks, so these copies are whole */
        snprintf(Rec().kasjer, sizeof Rec().kasjer, "%s", aKasjer);
        snprintf(Rec().nr_kasy, sizeof Rec().nr_kasy, "%s", aNrKasy);
    }
    return r;
}

int df_LBLOGOUT(const char *aKasjer, const char *aNrKasy) {
    DF_ENTER(-1);
    int r = _df_LBLOG("#q", aKasjer, aNrKasy);
    // After a failed logout the data stays. The arguments are not compared with the stored texts,
    // so a successful logout under another name clears them too.
    if (r == DF_OK) {
        Rec().kasjer[0] = '\0';
        Rec().nr_kasy[0] = '\0';
    }
    return r;
}

/* errtext.cpp - DfErrorText: a short text for each of the library's return
 * codes, in English and in Polish (plain ASCII, no diacritics).
 *
 * The table below is the one place for the texts. A known code's text is a
 * string literal, valid for the life of the program. An unknown code's text
 * names the number; it is written into a per-thread buffer, so it stays valid
 * until the same thread asks for another unknown code's text (or ends), and
 * threads do not overwrite each other's texts. */
#include <stdio.h>

#include "df_lib.h"

namespace {

enum Lang { LANG_EN = 0, LANG_PL = 1, LANG_COUNT };

struct CodeText {
    int code;
    const char *text[LANG_COUNT]; /* [LANG_EN], [LANG_PL] */
};

const CodeText kCodeTexts[] = {
    {DF_OK,
     {"the operation succeeded",
      "operacja zakonczyla sie powodzeniem"}},
    {DF_ERR_LINE,
     {"no valid answer from the printer (off line, bad checksum, failed ENQ test or wrong "
      "reply); check the cable and that the printer is on",
      "brak poprawnej odpowiedzi drukarki (poza linia, zla suma kontrolna, nieudany test ENQ "
      "lub zla odpowiedz); sprawdz kabel i czy drukarka jest wlaczona"}},
    {DF_ERR_PRINTER,
     {"the printer refused the command with an error number (df_GetLastError)",
      "drukarka odrzucila rozkaz z numerem bledu (df_GetLastError)"}},
    {DF_ERR_PARAM_NULL,
     {"a required text or array parameter is NULL; nothing was sent",
      "brak wymaganego parametru (wskaznik NULL); nic nie wyslano"}},
    {DF_ERR_PARAM_LENGTH,
     {"a text parameter is too long; nothing was sent",
      "parametr tekstowy jest za dlugi; nic nie wyslano"}},
    {DF_ERR_PARAM_FORMAT,
     {"an amount or quantity is malformed or has too many digits; nothing was sent",
      "kwota lub ilosc ma zly format lub za duzo cyfr; nic nie wyslano"}},
    {DF_ERR_PARAM_RANGE,
     {"a parameter is out of range or the command would not fit its buffer; nothing was sent",
      "parametr poza zakresem lub rozkaz nie miesci sie w buforze; nic nie wyslano"}},
    {DF_ERR_TRANSACTION_OPEN,
     {"no receipt was opened: the printer reports one already open (or did not answer); "
      "end or cancel it first",
      "nie otwarto paragonu: drukarka zglasza juz otwarty (lub nie odpowiada); najpierw go "
      "zakoncz lub anuluj"}},
};

/* the text for a code not in the table; %d is the code */
const char *const kUnknownFormat[LANG_COUNT] = {
    "unknown return code %d",
    "nieznany kod powrotu %d",
};

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

/* The language is the part of aLang before the first '_', '-', '.' or '@'
 * ("pl", "pl_PL", "pl-PL", "pl_PL.UTF-8"), in any case. Only "pl" selects
 * Polish; NULL, the empty text and anything else give English. */
Lang PickLang(const char *aLang) {
    if (aLang == NULL) return LANG_EN;
    if (ToLower(aLang[0]) == 'p' && ToLower(aLang[1]) == 'l') {
        char end = aLang[2];
        if (end == '\0' || end == '_' || end == '-' || end == '.' || end == '@') return LANG_PL;
    }
    return LANG_EN;
}

}  // namespace

const char *DfErrorText(int aCode, const char *aLang) {
    Lang lang = PickLang(aLang);
    for (const CodeText &e : kCodeTexts)
        if (e.code == aCode) return e.text[lang];

    /* "nieznany kod powrotu -2147483648" and its NUL fit with room to spare */
    static thread_local char unknown[64];
    snprintf(unknown, sizeof unknown, kUnknownFormat[lang], aCode);
    return unknown;
}

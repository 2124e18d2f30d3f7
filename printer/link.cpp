// Opening and closing the printer link, and the error-handling mode command.
#include <stdio.h>

#include "df_link.h"
#include "trace.h"
#include "printer.h"

int DfInit(byte aPort, word4 aBaudRate, const char *aLogFileName) {
    DF_ENTER(-1);
    DfTraceBatch batch;  // its trace lines go out together
    Rec().com_port = aPort;
    // A second DfInit must not replace the traffic log of the open link:
    // SerInit below refuses it, and the log goes on as it was.
    if (aLogFileName && !DfCur()->linkOpen) SerOpenLog(aLogFileName);
    if (SerInit(aPort, aBaudRate) != 0) return -1;
    DfCur()->linkOpen = true;
    Rec().Timeout = 5;
    Rec().OffLineTimeOut = 20;
    Rec().SeqInBuf = 0;
    DfWaitForOnLine(Rec().OffLineTimeOut);
    df_LBSERM(3);
    df_ENQ();
    if (Rec().enq & DF_ENQ_TRANSACTION) df_LBTREXIT(0, 0, "INI", "0", "0");
    return 0;
}

int DfClose(void) {
    DF_ENTER(-1);
    SerClose();
    SerCloseLog();
    DfCur()->linkOpen = false;
    return 0;
}

int df_LBSERM(byte aMode) {
    DF_ENTER(-1);
    if (aMode > 3) return DF_ERR_PARAM_RANGE;
    Rec().SERM_mode = aMode;  // before sending: the command's own exchange runs under the new mode
    char text[8];
    snprintf(text, sizeof text, "%d#e", aMode);
    DfTrace("serm mode %d\n", aMode);
    return DfSendSeq(text, DF_SEQ_CHK | DF_SEQ_ENQ);
}

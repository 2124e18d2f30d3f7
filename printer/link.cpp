// Opening and closing the printer link, and the error-handling mode command.
#include <stdio.h>

#include "df_link.h"
#include "trace.h"

// Whether DfInit has opened the port and DfClose has not yet closed it.
static bool sLinkOpen = false;

int DfInit(byte aPort, word4 aBaudRate, const char *aLogFileName) {
    DfTraceBatch batch;  // its trace lines go out together
    gDF.com_port = aPort;
    // A second DfInit must not replace the traffic log of the open link:
    // SerInit below refuses it, and the log goes on as it was.
    if (aLogFileName && !sLinkOpen) SerOpenLog(aLogFileName);
    if (SerInit(aPort, aBaudRate) != 0) return -1;
    sLinkOpen = true;
    gDF.Timeout = 5;
    gDF.OffLineTimeOut = 20;
    gDF.SeqInBuf = 0;
    DfWaitForOnLine(gDF.OffLineTimeOut);
    df_LBSERM(3);
    df_ENQ();
    if (gDF.enq & DF_ENQ_TRANSACTION) df_LBTREXIT(0, 0, "INI", "0", "0");
    return 0;
}

int DfClose(void) {
    SerClose();
    SerCloseLog();
    sLinkOpen = false;
    return 0;
}

int df_LBSERM(byte aMode) {
    if (aMode > 3) return DF_ERR_PARAM_RANGE;
    gDF.SERM_mode = aMode;  // before sending: the command's own exchange runs under the new mode
    char text[8];
    snprintf(text, sizeof text, "%d#e", aMode);
    DfTrace("serm mode %d\n", aMode);
    return DfSendSeq(text, DF_SEQ_CHK | DF_SEQ_ENQ);
}

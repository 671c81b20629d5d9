/*
 * poll.h - the poll: StartPoll, the poll task and its report.
 *
 * StartPoll runs on the main thread and returns at once; the check
 * (check.h) runs on its own thread and reports only by posting
 * UM_CHECKREPORT and then UM_MAILSTATUS (mp1 the count, mp2 the code,
 * with the poll's number in its upper 16 bits) to hwndClient.
 */
#ifndef XMEL_POLL_H
#define XMEL_POLL_H

#include "mailcheck/check.h"
#include "platform/os2def.h"

void StartPoll(void);
/* Back to a new process's state: no poll numbered yet, none under way,
 * no words kept.  Main thread, with no poll task running. */
void ResetPollState(void);
/* A check's report came (UM_MAILSTATUS): one check fewer under way. */
void PollReported(void);
void PollTask(void* arg);
/* The fields of one check from `settings`, copied together under the
 * settings lock and each ended inside its size; fTlsRequired from the
 * downgrade guard.  Any thread; the caller wipes the password. */
void CopyCheckFields(CHECKFIELDS* pf);

/* The report path: the poll task posts UM_CHECKREPORT (mp1 a CHECKREPORT
 * it allocated) and then UM_MAILSTATUS (mp1 the count, mp2 the code) to
 * hwndClient; the window hands the first to ApplyCheckReport, which keeps
 * the server's words with the poll's number until the status takes them
 * (TakeServerWords), records a TLS offer for the downgrade guard, and
 * frees the block (UM_CHECKREPORT is in common/xmel.h).  Main thread. */
void ApplyCheckReport(CHECKREPORT* pcr);
/* A report's offer of TLS recorded for the downgrade guard, when the
 * settings still name its server and port: the window's reports and
 * --check's alike.  Main thread. */
void RecordTlsOffer(const CHECKREPORT* pcr);
/* The status of poll usPoll came: its words, kept by ApplyCheckReport,
 * become the ones shown when the status is (fShown), and go with it when
 * it is dropped as stale.  Main thread. */
void TakeServerWords(USHORT usPoll, BOOL fShown);
/* The server's words of the last check shown ("" when it succeeded or
 * no reply ended it), for the indicator to show beside the status.  Main
 * thread; valid until the next status. */
PCSZ QueryServerWords(void);

#endif

/*
 * passcmd.cpp - the password command of passcmd.h.
 */
#include "mailcheck/passcmd.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "platform/argsplit.h"
#include "platform/cmdrun.h"
#include "platform/dossecret.h"
#include "platform/trace.h"

static PSZ NewSecret(void) {
    PSZ psz = new (std::nothrow) CHAR[SECRET_MAX];
    if (psz) {
        DosExcludeFromDump(psz, SECRET_MAX);
        memset(psz, 0, SECRET_MAX);
    }
    return psz;
}

void FreeSecret(PSZ pszSecret) {
    if (!pszSecret) return;
    explicit_bzero(pszSecret, SECRET_MAX);
    delete[] pszSecret;
}

/* One line of the command's standard error as the user may see it: the
 * server's words' cleaning (control characters, what is not UTF-8, the
 * length), and the secret masked should the command repeat it there. */
static void CleanLine(const std::string& line, PCSZ pszSecret, PSZ pszWords, ULONG cbWords) {
    std::string reply = "- " + line; /* ServerWords leaves out a status word */
    ServerWords(reply.c_str(), pszSecret, pszWords, cbWords);
}

/* Traces each line of the standard error; the first non-blank one is the
 * words of a failure. */
static void TakeErrorText(const std::string& errText, PCSZ pszSecret, CHECKREPORT* pcr) {
    size_t i = 0;
    while (i < errText.size()) {
        size_t iEnd = errText.find('\n', i);
        if (iEnd == std::string::npos) iEnd = errText.size();
        std::string line = errText.substr(i, iEnd - i);
        CHAR szWords[WORDS_SIZE];
        CleanLine(line, pszSecret, szWords, sizeof szWords);
        if (szWords[0] != '\0') {
            TraceLine("password command says: %s", szWords);
            if (pcr->szWords[0] == '\0') memcpy(pcr->szWords, szWords, sizeof pcr->szWords);
        }
        i = iEnd + 1;
    }
}

/* The reason of a failure when the command said none itself. */
static void Reason(CHECKREPORT* pcr, const std::string& reason) {
    if (pcr->szWords[0] == '\0') CleanLine(reason, NULL, pcr->szWords, sizeof pcr->szWords);
}

/* ST_OK when the output is one line of text (its line end dropped). */
static ULONG TakeOutput(PSZ pszSecret, size_t cbOut, CHECKREPORT* pcr) {
    if (cbOut > 0 && pszSecret[cbOut - 1] == '\n') cbOut--;
    if (cbOut > 0 && pszSecret[cbOut - 1] == '\r') cbOut--;
    pszSecret[cbOut] = '\0';
    if (cbOut == 0) {
        snprintf(pcr->szWords, sizeof pcr->szWords, "it printed nothing");
        return ST_COMMAND_FAILED;
    }
    if (memchr(pszSecret, '\n', cbOut) || memchr(pszSecret, '\r', cbOut) || strlen(pszSecret) != cbOut) {
        snprintf(pcr->szWords, sizeof pcr->szWords, "it printed more than one line");
        return ST_COMMAND_FAILED;
    }
    return ST_OK;
}

ULONG RunPasswordCommand(PCSZ pszCommand, uint64_t msCheckDeadline, PSZ* ppszSecret, CHECKREPORT* pcr) {
    std::vector<std::string> words = platform::SplitArguments(pszCommand);
    PSZ pszSecret = NewSecret();
    ULONG ulCode = ST_COMMAND_FAILED;

    *ppszSecret = NULL;
    pcr->szWords[0] = '\0';
    if (!pszSecret || words.empty()) {
        FreeSecret(pszSecret);
        snprintf(pcr->szWords, sizeof pcr->szWords, pszSecret ? "it is empty" : "no memory for its output");
        return ST_COMMAND_FAILED;
    }
    TraceLine("running the password command (%s)", words[0].c_str());
    platform::CommandRun run =
        platform::RunForOutput(words, StepDeadline(COMMAND_MS, msCheckDeadline), pszSecret, SECRET_MAX - 1);
    pszSecret[run.cbOut] = '\0';
    TakeErrorText(run.errText, pszSecret, pcr);
    switch (run.end) {
    case platform::CommandEnd::NotStarted:
        pcr->szWords[0] = '\0';
        Reason(pcr, words[0] + " cannot be started: " + strerror(run.error));
        break;
    case platform::CommandEnd::TimedOut:
        Reason(pcr, "it did not end within " + std::to_string(COMMAND_MS / 1000) + " seconds");
        break;
    case platform::CommandEnd::TooMuch:
        Reason(pcr, "it printed more than " + std::to_string(SECRET_MAX / 1024) + " KiB");
        break;
    case platform::CommandEnd::Signalled:
        Reason(pcr, std::string("a signal ended it (") + strsignal(run.exitStatus) + ")");
        break;
    case platform::CommandEnd::Ended:
        if (run.exitStatus != 0) {
            Reason(pcr, "it ended with exit status " + std::to_string(run.exitStatus));
        } else {
            pcr->szWords[0] = '\0';
            ulCode = TakeOutput(pszSecret, run.cbOut, pcr);
        }
        break;
    }
    if (ulCode != ST_OK) {
        TraceLine("the password command failed: %s", pcr->szWords);
        FreeSecret(pszSecret);
        return ulCode;
    }
    TraceLine("the password command printed a line");
    *ppszSecret = pszSecret;
    return ST_OK;
}

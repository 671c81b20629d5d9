/*
 * idle_fuzz.cpp - libFuzzer target: arbitrary server bytes read as the
 * push link reads them while IDLE runs and ends.
 *
 * The input is what a server sends behind the go-ahead.  It is cut into
 * responses as the link cuts it (ImapResponseLength), and each is read
 * as an IDLE event and as the count of an ESEARCH response.  Promises
 * checked: the cutting never claims more than it holds, every event is
 * one of the seven kinds, an event comes the same with any bytes behind
 * the response, and a count is -2..99999.
 */
#include <stdint.h>
#include <string.h>

#include <string>

#include "mailcheck/imap.h"
#include "mailcheck/push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CHAR* pch = (const CHAR*)data;
    ULONG cbLeft = (ULONG)size;

    while (cbLeft > 0) {
        LONG cb = ImapResponseLength(pch, cbLeft);
        if (cb < -1 || cb > (LONG)cbLeft || cb >= IMAP_RESPONSE_SIZE) __builtin_trap();
        if (cb <= 0) break;
        LONG lEvent = ImapIdleEvent(pch, (ULONG)cb, "a4");
        if (lEvent < IDLE_KEEP || lEvent > IDLE_BROKEN) __builtin_trap();
        /* The reader looks at the response alone. */
        std::string alone(pch, (size_t)cb);
        if (ImapIdleEvent(alone.data(), (ULONG)alone.size(), "a4") != lEvent) __builtin_trap();
        LONG lCount = ImapEsearchCount(pch, (ULONG)cb);
        if (lCount < -2 || lCount > 99999) __builtin_trap();
        pch += cb;
        cbLeft -= (ULONG)cb;
    }
    return 0;
}

/*
 * notify.h - desktop notifications (org.freedesktop.Notifications on the
 * session bus) and the decoding of encoded words in mail headers (RFC
 * 2047, through GMime where it is installed).  The notifications live in
 * a module loaded at the first one: xmelnotifygio (GIO's D-Bus) where the
 * keystore's libsecret speaks through GIO already, else xmelnotify
 * (libdbus); GMime (and GLib under it) is opened only at the first header
 * that needs it.  A user who
 * never turns notifications on maps none of them.
 *
 * The module holds the bus connection with a thread of its own, which
 * sleeps until the server says something; the default action's callback
 * runs there.
 */
#ifndef XMEL_PLATFORM_NOTIFY_H
#define XMEL_PLATFORM_NOTIFY_H

#include <string>

#include "os2def.h"

/* The text of a header's value with its encoded words decoded (any
 * charset, B and Q) into UTF-8 by GMime (libgmime-3.0), where it is
 * installed; what cannot be decoded, and everything without GMime, stays
 * as it came (UTF-8 without an encoded word always does). */
std::string DecodeHeaderText(const std::string& raw);

/* Shows one notification: the summary and the body as plain text (what
 * would be markup is escaped where the server reads markup in bodies),
 * the program's name and icon; pfnDefault runs (on the module's thread)
 * when the user clicks it.  FALSE when no notification service answers
 * (said once on standard error, at the first try; after that nothing is
 * tried again) or the module is missing. */
BOOL NotifyShow(PCSZ pszSummary, PCSZ pszBody, void (*pfnDefault)(void));

/* For tests: forget that no service answered. */
void NotifyForgetFailure(void);

#endif

/*
 * folder.h - the folder behind the server's address (imap://host/Folder):
 * where the host ends, and the folder's name as IMAP wants it on the wire
 * (RFC 3501: modified UTF-7 for what is not ASCII, then a quoted string).
 * The hierarchy separator is left as the user typed it.
 */
#ifndef XMEL_FOLDER_H
#define XMEL_FOLDER_H

#include <cstddef>

#include "platform/os2def.h"

/* The length of the host in a Server field behind its scheme: up to the
 * first '/'. */
size_t HostLength(PCSZ pszHost);
/* The folder behind the host ("" when there is none or only the '/'). */
PCSZ HostFolder(PCSZ pszHost);
/* The folder's name in modified UTF-7 into psz (cb bytes); FALSE when
 * the text is not UTF-8 or does not fit. */
BOOL ModifiedUtf7(PCSZ pszUtf8, PSZ psz, size_t cb);
/* A 7-bit text as an IMAP quoted string ('"' and '\' escaped); FALSE when
 * it does not fit. */
BOOL QuotedImapString(PCSZ pszText, PSZ psz, size_t cb);

#endif

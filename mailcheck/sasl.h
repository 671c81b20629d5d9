/*
 * sasl.h - the SASL side of a login: which mechanism a check uses, the
 * client's first message of XOAUTH2, OAUTHBEARER (RFC 7628) and PLAIN,
 * the answer to a server's failure challenge, and the words in it.
 *
 * The `auth` setting (settings/extras.h) asks for a mechanism, or for the
 * strongest the server lists (auto), or for none (password: USER/PASS and
 * LOGIN as always).  No mechanism goes out on a connection without TLS.
 */
#ifndef XMEL_SASL_H
#define XMEL_SASL_H

#include <cstddef>

#include "platform/os2def.h"

#define AUTH_PASSWORD 0
#define AUTH_XOAUTH2 1
#define AUTH_OAUTHBEARER 2
#define AUTH_PLAIN 3
#define AUTH_AUTO 4

/* What a server lists (IMAP AUTH=..., the SASL line of POP3 CAPA). */
#define SASL_LISTS_XOAUTH2 0x1u
#define SASL_LISTS_OAUTHBEARER 0x2u
#define SASL_LISTS_PLAIN 0x4u

/* The setting's text as a mechanism; "" and unknown texts are
 * AUTH_PASSWORD. */
ULONG AuthFromText(PCSZ pszAuth);
/* The mechanism's name as servers list it ("XOAUTH2"); "" for password. */
PCSZ MechanismName(ULONG ulMech);
/* The flag of a listed name (cch bytes, any case); 0 for others. */
ULONG SaslListFlag(const CHAR* pchName, size_t cch);
/* The mechanism of this check: for auto the strongest listed
 * (OAUTHBEARER, XOAUTH2, PLAIN) or AUTH_PASSWORD when none is; otherwise
 * the one asked for. */
ULONG ChooseMechanism(ULONG ulAuth, ULONG flListed);

/* The client's first message in base64, followed by "\r\n" and a zero
 * byte, in a block of its own (FreeSaslLine wipes it); NULL without
 * memory.  *pcch: its length without the zero byte. */
PSZ SaslFirstLine(ULONG ulMech, PCSZ pszUser, PCSZ pszHost, USHORT usPort, PCSZ pszSecret, size_t* pcch);
void FreeSaslLine(PSZ psz);
/* The client's answer to a failure challenge: "AQ==" for OAUTHBEARER, the
 * empty response for the others; with its "\r\n". */
PCSZ SaslChallengeAnswer(ULONG ulMech);
/* The "status" of the JSON in a base64 challenge (cch bytes), into psz
 * (cb bytes); "" when there is none. */
void ChallengeStatus(const CHAR* pchB64, size_t cch, PSZ psz, size_t cb);

/* The refusal's words followed by the challenge's status in brackets
 * ("... Authentication failed. (invalid_token)"), as the user may see
 * them; nothing changes for an empty status. */
struct CHECKREPORT;
void AddChallengeStatus(CHECKREPORT* pcr, PCSZ pszStatus, PCSZ pszSecret);

/* ---- The conversation, the same for both protocols ---- */
#define SASL_STEP_OK 0   /* logged in */
#define SASL_STEP_NO 1   /* refused */
#define SASL_STEP_NONE 2 /* nothing usable came */
#define SASL_STEP_MORE 3 /* a "+" continuation, with its text */
struct SASLTALK {
    void* pv;
    void (*pfnSend)(void* pv, const CHAR* pch, size_t cch);
    /* The server's next step; for SASL_STEP_MORE the text behind "+ "
     * (up to the line end) into pszText. */
    int (*pfnAwait)(void* pv, PSZ pszText, size_t cbText);
};
/* The rest of an AUTHENTICATE or AUTH command that went out: unless
 * fFirstSent (the first message rode on the command), the go-ahead and
 * the first message; then the failure challenge, if one comes, answered
 * as the mechanism wants (its "status" into pszStatus), and the end.
 * Returns SASL_STEP_OK, _NO or _NONE. */
int SaslConverse(const SASLTALK* pt, ULONG ulMech, PCSZ pszFirstLine, size_t cchFirstLine, BOOL fFirstSent,
                 PSZ pszStatus, size_t cbStatus);

#endif

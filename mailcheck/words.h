/*
 * words.h - the server's words as the user may see them: the text of the
 * reply that ended a check, behind its status word, made safe to show
 * (control characters and what is not UTF-8 as '?', at most 80
 * characters, cut on a whole character) and with every secret the check
 * sent masked in every form it went out in.
 */
#ifndef XMEL_WORDS_H
#define XMEL_WORDS_H

#include "platform/os2def.h"

#define WORDS_SIZE 324 /* 80 characters of up to 4 bytes, and the end */

/* The forms in which a check sends a secret; each is masked wherever it
 * appears in the words, in any letter case. */
#define SECRET_TYPED 0x1u  /* byte for byte, as typed (IMAP's literal sends it so too) */
#define SECRET_QUOTED 0x2u /* inside a quoted string, '"' and '\' escaped with '\' */
#define SECRET_BASE64 0x4u /* inside base64 text, wherever in it it falls (SASL) */
#define SECRET_ALL_FORMS (SECRET_TYPED | SECRET_QUOTED | SECRET_BASE64)

/* A secret the check sent and the forms it went out in.  A secret of one
 * or two characters cannot be masked without garbling the text: words
 * beside it are dropped whole. */
struct WORDSECRET {
    PCSZ pszSecret; /* NULL or "": nothing to mask */
    ULONG flForms;
};

/* The user's view of a reply: pszReply is one received line (its status
 * word is left out); each of the cSecrets secrets is masked as '*' in
 * each of its forms.  pszWords is "" when nothing is left to show. */
void MaskedWords(PCSZ pszReply, const WORDSECRET* aSecret, ULONG cSecrets, PSZ pszWords, ULONG cbWords);

/* The same for a check that sent one password, in any of the forms. */
void ServerWords(PCSZ pszReply, PCSZ pszPassword, PSZ pszWords, ULONG cbWords);

/* Makes words fit for a status bar, in place: every character that some
 * bar reads as markup or a command (polybar's and lemonbar's "%{",
 * Pango's '<' and '&', dzen's '^', conky's '$' and '{', tmux's '#', a
 * shell's '`' and '\', JSON's '"') shows as '?'.  Letters, digits, the
 * blank, plain punctuation and the characters beyond ASCII stay. */
void BarSafeWords(PSZ pszWords);

#endif

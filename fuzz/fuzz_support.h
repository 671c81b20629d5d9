/*
 * fuzz_support.h - what the fuzz targets share: the server's bytes played
 * into a socket pair, the password of each run and the promise of the
 * server's words about it (fuzz_support.cpp, with the stand-ins for the
 * window layer that the check's module refers to).
 */
#ifndef XMEL_FUZZ_SUPPORT_H
#define XMEL_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

/* A SOCK_SEQPACKET socket pair whose fds[0] (non-blocking, for the
 * client) receives data cut into packets of 1 to 64 bytes as seed says,
 * followed by an orderly close; fds[1] is the server's end, left open to
 * read what the client sent.  false when no pair could be made. */
bool ServeBytes(const uint8_t* data, size_t size, uint32_t seed, int fds[2]);

/* The password of one run into psz (cb bytes), as seed says: a plain
 * one (kind 0), the mask character alone, repeated or among letters, one
 * of one character, none, or 1 to 16 bytes of the server's own reply
 * (no line break, no zero byte).  Returns the kind. */
unsigned FuzzPassword(uint32_t seed, const uint8_t* data, size_t size, char* psz, size_t cb);

/* Whether the server's words break their promise about the password: a
 * password of one or two characters leaves no words, a longer one of
 * printable ASCII is nowhere in them, in any letter case. */
bool WordsShowPassword(const char* pszWords, const char* pszPassword);

#endif

/*
 * fuzz_support.h - what the fuzz targets share: the server's bytes played
 * into a socket pair (fuzz_support.cpp, with the stand-ins for the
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

#endif

/*
 * utf8.h - cutting text without splitting a UTF-8 character, for every
 * field and buffer of fixed size: the settings record, the dialogs' entry
 * fields, the password from the store.
 *
 * Header only, so that the modules (the keyring, the display) use the
 * same rule without a call back into the program.  Any thread.
 */
#ifndef XMEL_UTF8_H
#define XMEL_UTF8_H

#include <cstddef>

/* The length of the longest start of the text psz (cb bytes) that has at
 * most cbMax bytes and does not end inside a UTF-8 character: cb when it
 * fits, else cbMax moved back over continuation bytes.  Bytes that are no
 * UTF-8 are taken as they come. */
inline size_t Utf8CutLength(const char* psz, size_t cb, size_t cbMax) {
    if (cb <= cbMax) return cb;
    size_t n = cbMax;
    while (n > 0 && (static_cast<unsigned char>(psz[n]) & 0xC0) == 0x80) --n;
    return n;
}

#endif

/*
 * os2def.h - the basic types of the window platform that xMEL's code is
 * written against, with the sizes that code relies on.
 *
 * ULONG, LONG and BOOL are 32 bits, USHORT and SHORT 16 bits.  MPARAM and
 * MRESULT are pointer-sized and carry either a 32-bit value or an address;
 * the conversion macros below are the only way in and out, so a count of -5
 * posted as mp1 reads back as 0xFFFFFFFB.  Handles are small opaque integers.
 *
 * Header only; usable from any thread.
 */
#ifndef XMEL_OS2DEF_H
#define XMEL_OS2DEF_H

#include <cstddef>
#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t BOOL;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef ULONG APIRET;
typedef void* PVOID;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef char* PSZ;
typedef const char* PCSZ;
typedef ULONG TID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uintptr_t LHANDLE;
typedef LHANDLE HWND;
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HPS;
typedef LHANDLE HBITMAP;
typedef LHANDLE HINI;
typedef LHANDLE HMODULE;
typedef LHANDLE HPOINTER;
typedef HWND* PHWND;
typedef HMODULE* PHMODULE;

#define NULLHANDLE ((LHANDLE)0)

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4, "32-bit integers");
static_assert(sizeof(USHORT) == 2 && sizeof(SHORT) == 2, "16-bit integers");

typedef void* MPARAM;
typedef void* MRESULT;

/* Values into a message parameter.  A 32-bit value is zero-extended through
 * ULONG, so the parameter always carries exactly its 32-bit pattern. */
#define MPVOID ((MPARAM)0)
#define MPFROMP(p) ((MPARAM)(p))
#define MPFROMHWND(h) ((MPARAM)(uintptr_t)(h))
#define MPFROMLONG(l) ((MPARAM)(uintptr_t)(ULONG)(l))
#define MPFROMSHORT(s) ((MPARAM)(uintptr_t)(USHORT)(s))
#define MPFROM2SHORT(s1, s2) ((MPARAM)(uintptr_t)(((ULONG)(USHORT)(s1)) | (((ULONG)(USHORT)(s2)) << 16)))

/* Values out of a message parameter. */
#define PVOIDFROMMP(mp) ((PVOID)(mp))
#define HWNDFROMMP(mp) ((HWND)(uintptr_t)(mp))
#define LONGFROMMP(mp) ((ULONG)(uintptr_t)(mp))
#define SHORT1FROMMP(mp) ((USHORT)(ULONG)(uintptr_t)(mp))
#define SHORT2FROMMP(mp) ((USHORT)(((ULONG)(uintptr_t)(mp)) >> 16))

/* Results. */
#define MRFROMLONG(l) ((MRESULT)(uintptr_t)(ULONG)(l))
#define MRFROMSHORT(s) ((MRESULT)(uintptr_t)(USHORT)(s))
#define MRFROMP(p) ((MRESULT)(p))
#define LONGFROMMR(mr) ((ULONG)(uintptr_t)(mr))
#define SHORT1FROMMR(mr) ((USHORT)(ULONG)(uintptr_t)(mr))

typedef MRESULT (*PFNWP)(HWND, ULONG, MPARAM, MPARAM);

struct POINTL {
    LONG x;
    LONG y;
};
typedef POINTL* PPOINTL;

/* xRight and yTop lie one pixel beyond the rectangle. */
struct RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
};
typedef RECTL* PRECTL;

#endif

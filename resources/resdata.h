/*
 * resdata.h - the table of binary resources linked into the program.
 *
 * The table itself is written at build time by the resource tool from the
 * generated bitmap and pointer files (resdata.cpp in the build tree);
 * resquery.cpp looks entries up for ResQueryData.
 */
#ifndef XMEL_RESDATA_H
#define XMEL_RESDATA_H

#include "platform/pmres.h"

struct RESDATA {
    ULONG ulType;
    ULONG ulId;
    const BYTE* pbData;
    ULONG cbData;
};

extern const RESDATA aResData[];
extern const ULONG cResData;

#endif

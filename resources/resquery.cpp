/*
 * resquery.cpp - lookup of the program's binary resources by type and id.
 *
 * The bytes are the generated .bmp and .ptr files, compiled in as arrays,
 * so the program needs no resource files beside it at run time.
 */
#include "resources/resdata.h"

BOOL ResQueryData(ULONG ulType, ULONG ulId, const BYTE** ppData, ULONG* pcbData) {
    const BYTE* pbData = nullptr;
    ULONG cbData = 0;
    for (ULONG i = 0; i < cResData; i++) {
        if (aResData[i].ulType == ulType && aResData[i].ulId == ulId) {
            pbData = aResData[i].pbData;
            cbData = aResData[i].cbData;
            break;
        }
    }
    if (ppData != nullptr) *ppData = pbData;
    if (pcbData != nullptr) *pcbData = cbData;
    return pbData != nullptr ? TRUE : FALSE;
}

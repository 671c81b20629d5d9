#include "platform/pmres.h"
BOOL ResQueryData(ULONG, ULONG, const BYTE**, ULONG*) { return FALSE; }

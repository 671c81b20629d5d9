/*
 * keystore_module.cpp - the entry of the keystore module
 * (libxmelkeystore.so): the table of keystore.h's calls.
 */
#include "platform/keystore.h"
#include "platform/modules.h"

extern "C" __attribute__((visibility("default"))) const XMELKSAPI* xmelKsApi(void) {
    static const XMELKSAPI api = {KsFetchPassword, KsStorePassword, KsRemovePassword, KsSetTimeout};
    return &api;
}

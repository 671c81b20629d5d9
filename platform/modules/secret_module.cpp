/*
 * secret_module.cpp - the entry of the credential-store module
 * (libxmelsecret.so): the table of keystore.h's calls.
 */
#include "platform/keystore.h"
#include "platform/modules.h"

extern "C" __attribute__((visibility("default"))) const XMELKSAPI* xmelKsApi(void) {
    static const XMELKSAPI api = {KsFetchPassword, KsStorePassword, KsRemovePassword, KsSetTimeout};
    return &api;
}

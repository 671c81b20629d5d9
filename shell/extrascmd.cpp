/*
 * extrascmd.cpp - xmel --set and xmel --get: the settings kept beside the
 * record (settings/extras.h), changed and shown from the command line.
 *
 * Every KEY=VALUE is checked before anything is written, so that one
 * wrong value leaves the profile as it was; then all are written through
 * one open profile.  A profile that does not exist is not created: the
 * settings belong to a profile the window made.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "mailcheck/check.h"
#include "mailcheck/showcert.h"
#include "platform/pmshapi.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "shell/shell.h"

/* Every key with its stored value, one "key=value" a line. */
static void PrintExtras(HINI hini) {
    CHAR szValue[EXTRA_VALUE_SIZE];
    for (size_t i = 0; i < cExtraKeys; i++) {
        ExtraRead(hini, &aExtraKeys[i], szValue, sizeof szValue);
        printf("%s=%s\n", aExtraKeys[i].pszKey, szValue);
    }
    fflush(stdout);
}

/* The key and value of one KEY=VALUE argument; FALSE with the reason on
 * standard error. */
static BOOL ParseAssignment(PCSZ pszArg, const EXTRAKEY** ppk, std::string* pValue) {
    PCSZ pszEq = strchr(pszArg, '=');
    std::string key(pszArg, pszEq ? (size_t)(pszEq - pszArg) : strlen(pszArg));

    if (!pszEq) {
        Warn("--set takes KEY=VALUE, not %s", pszArg);
        return FALSE;
    }
    *ppk = FindExtraKey(key.c_str());
    if (!*ppk) {
        std::string keys;
        for (size_t i = 0; i < cExtraKeys; i++) keys += std::string(i ? ", " : "") + aExtraKeys[i].pszKey;
        Warn("there is no setting %s (the settings: %s)", key.c_str(), keys.c_str());
        return FALSE;
    }
    *pValue = pszEq + 1;
    if (!ExtraAccepts(*ppk, pValue->c_str())) {
        Warn("%s takes %s%s", (*ppk)->pszKey, (*ppk)->pszValues,
             pValue->size() >= EXTRA_VALUE_SIZE ? " (and at most 1023 bytes)" : "");
        return FALSE;
    }
    return TRUE;
}

/* The text as one word for a shell: in single quotes unless it is plain. */
static std::string ShellWord(PCSZ psz) {
    std::string s;
    if (psz[0] && strspn(psz, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:=@") == strlen(psz))
        return psz;
    for (; *psz; psz++) s += *psz == '\'' ? std::string("'\\''") : std::string(1, *psz);
    return "'" + s + "'";
}

/* xmel --show-certificate PROFILE: the certificate the profile's server
 * shows, and the command that pins it; nothing is trusted or stored. */
int ShowCertificateCommand(int argc, char** argv) {
    SETTINGS rec;
    ULONG cb = sizeof rec;
    CHAR szText[2048];
    CHAR szLine[128];
    struct stat st;

    if (!TakeProfileArgument(argc, argv, 2)) return 2;
    if (stat(szProfilePath, &st) != 0) {
        Warn("the profile %s does not exist; start xmel with it first", szProfilePath);
        return 2;
    }
    if (!ProfileUsable(TRUE)) return 2;
    memset(&rec, 0, sizeof rec);
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    BOOL fFound = PrfQueryProfileData(hini, SETTINGS_APP, SETTINGS_KEY, &rec, &cb) && cb == sizeof rec;
    PrfCloseProfile(hini);
    explicit_bzero(rec.szPassword, sizeof rec.szPassword);
    rec.szServer[sizeof rec.szServer - 1] = '\0';
    rec.szPort[sizeof rec.szPort - 1] = '\0';
    if (!fFound || rec.szServer[0] == '\0' || rec.szPort[0] == '\0') {
        StatusLine(szLine, sizeof szLine, ST_SETTINGS_INCOMPLETE, "", FALSE);
        printf("%s\n", szLine);
        return ST_SETTINGS_INCOMPLETE;
    }
    sock_init();
    ULONG ulCode = ShowServerCertificate(rec.szServer, rec.szPort, szText, sizeof szText);
    if (ulCode != ST_OK) {
        StatusLine(szLine, sizeof szLine, ulCode, "", FALSE);
        printf("%s\n", szLine);
        return (int)ulCode;
    }
    PCSZ pszPin = strstr(szText, "certificate: ");
    std::string pin = pszPin ? std::string(pszPin + 13, strcspn(pszPin + 13, "\n")) : "";
    ReplaceControlChars(rec.szServer);
    ReplaceControlChars(rec.szPort);
    printf(
        "%s port %s shows this certificate:\n%s\nTo trust it for this server and port, instead of the system's "
        "roots and the name check:\n  xmel --set certificate=%s %s\n",
        rec.szServer, rec.szPort, szText, pin.c_str(), ShellWord(szProfilePath).c_str());
    fflush(stdout);
    return 0;
}

int ExtrasCommand(int argc, char** argv) {
    std::vector<const EXTRAKEY*> keys;
    std::vector<std::string> values;
    BOOL fSet = strcmp(argv[1], "--set") == 0;
    int i = fSet ? 1 : 2;
    struct stat st;

    while (fSet && i < argc && strcmp(argv[i], "--set") == 0) {
        const EXTRAKEY* pk;
        std::string value;
        if (i + 1 >= argc) {
            Warn("--set takes KEY=VALUE");
            return 2;
        }
        if (!ParseAssignment(argv[i + 1], &pk, &value)) return 2;
        keys.push_back(pk);
        values.push_back(value);
        i += 2;
    }
    if (!TakeProfileArgument(argc, argv, i)) return 2;
    if (i < argc && strcmp(argv[i], "--") == 0) i++;
    if (i + 1 < argc) {
        Warn("one profile only, and nothing after it (%s is more)", argv[i + 1]);
        return 2;
    }
    if (stat(szProfilePath, &st) != 0) {
        Warn("the profile %s does not exist; start xmel with it first", szProfilePath);
        return 2;
    }
    if (!ProfileUsable(TRUE)) return 2;
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    for (size_t k = 0; k < keys.size(); k++) {
        if (!ExtraWrite(hini, keys[k], values[k].c_str())) {
            Warn("the profile %s could not be written; %s is unchanged", szProfilePath, keys[k]->pszKey);
            PrfCloseProfile(hini);
            return 2;
        }
    }
    PrintExtras(hini);
    PrfCloseProfile(hini);
    return 0;
}

/*
 * test_certs.h - a throwaway certificate authority and server
 * certificates for the TLS tests, made in-process with OpenSSL.
 *
 * Made once per test program in a temporary folder that goes away at
 * exit.  TrustTestCa points OpenSSL's default trust paths (SSL_CERT_FILE,
 * SSL_CERT_DIR) at that CA alone, as a user would with their own roots;
 * call it before any check thread runs.
 */
#ifndef XMEL_TEST_CERTS_H
#define XMEL_TEST_CERTS_H

#include <string>

#include "support/mail_server.h"

namespace mailtest {

struct TestPki {
    std::string dir;
    std::string caFile;
    TlsIdentity good;       /* by the CA: DNS:localhost, IP:127.0.0.1, IP:::1 */
    TlsIdentity wrongName;  /* by the CA: DNS:wrong-host.invalid only */
    TlsIdentity cnOnly;     /* by the CA: common name localhost, no alternative names */
    TlsIdentity selfSigned; /* its own issuer, the good names */
    TlsIdentity expired;    /* by the CA, the good names, ended yesterday */
    TlsIdentity notYet;     /* by the CA, the good names, valid from tomorrow */
    /* Self-signed, common name 127.0.0.1 and only IP:127.0.0.1, as a local
     * mail bridge makes its own; two of them, each with a key of its own. */
    TlsIdentity bridge, otherBridge;
};

const TestPki& Pki();
/* RSA 2048 all the way, the good names, by a second CA (RSA too) that is
 * added to caFile: the costlier verification.  Made on first use. */
const TlsIdentity& RsaIdentity();
void TrustTestCa();
/* "sha256:" and the hex digest of the PEM file's certificate (or of its
 * public key), made here with OpenSSL apart from the program's own. */
std::string FingerprintOf(const std::string& pemFile, bool key);

}  // namespace mailtest

#endif

/*
 * test_certs.cpp - the throwaway PKI of test_certs.h.
 *
 * EC P-256 keys (quick to make); the CA is marked as one, the server
 * certificates carry subjectAltName entries, which is what hostname and
 * address checks look at.
 */
#include "support/test_certs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace mailtest {

namespace {

// Pki makes a CA and a set of server certificates once, writes them as PEM files into a fresh
// folder and hands out their paths; RsaIdentity adds a second chain on first use. Both build on
// MakeCert, which fills in and signs a certificate, and free the OpenSSL objects once the files
// are written, so that only paths outlive the call. A static holder owns the folder and removes it
// when the process exits. RsaIdentity and TrustTestCa call Pki themselves, so a test may begin
// with any of the three.
EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
EVP_PKEY* NewRsaKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here is
        // still ours to free.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

/* issuer/issuerKey null: self-signed. */
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long fromDays, long toDays,
               const char* san, bool isCa) {
    // Static, so that certificates of one issuer differ in their serial numbers; the first one
    // made gets 101.
    static long serial = 100;
    X509* cert = X509_new();
    // X.509 counts versions from 0: 2 means version 3, the one that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    // Both ends are offsets from now in days: -1 and 2 give a certificate valid since yesterday
    // for two more days, -30 and -1 one that has already ended.
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400L);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (isCa) {
        AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
        AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    if (san) AddExt(cert, signer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // later change would make it invalid. Without an issuer key the certificate is signed with its
    // own.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

void WritePem(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    PEM_write_X509(f, cert);
    fclose(f);
}

// Opens for appending, so that the CA already in the file stays and the file becomes a bundle of
// both.
void AppendPem(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return;
    PEM_write_X509(f, cert);
    fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

struct PkiHolder {
    TestPki pki;
    ~PkiHolder() {
        if (!pki.dir.empty()) {
            // The error_code form does not throw on a file system error; an exception leaving a
            // destructor would end the process. An empty dir means that no folder was made.
            std::error_code ec;
            std::filesystem::remove_all(pki.dir, ec);
        }
    }
};

PkiHolder& Holder() {
    static PkiHolder holder;
    return holder;
}

// name serves as both the common name and the file stem, which is why the certificate without
// alternative names is stored as localhost.pem. A null san leaves that extension out. The returned
// identity holds paths only; key and certificate are freed here.
TlsIdentity Leaf(const std::string& dir, const char* name, X509* ca, EVP_PKEY* caKey, long fromDays, long toDays,
                 const char* san, bool rsa = false) {
    EVP_PKEY* key = rsa ? NewRsaKey() : NewKey();
    X509* cert = MakeCert(key, name, ca, caKey, fromDays, toDays, san, false);
    TlsIdentity id{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    WritePem(id.certFile, cert);
    WriteKey(id.keyFile, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

}  // namespace

const TestPki& Pki() {
    static std::once_flag once;
    std::call_once(once, [] {
        /* The test's own use of OpenSSL comes first in the program; like
         * the program, it leaves OpenSSL's state to the end of the process,
         * where checks may still be running. */
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        TestPki& p = Holder().pki;
        char tmpl[] = "/tmp/xmel-pki.XXXXXX";
        // When no folder can be made, every path stays empty, and later calls return the same
        // empty set, since the once flag is spent.
        if (!mkdtemp(tmpl)) return;
        p.dir = tmpl;
        const char* goodNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

        EVP_PKEY* caKey = NewKey();
        X509* ca = MakeCert(caKey, "xMEL test CA", nullptr, nullptr, -1, 2, nullptr, true);
        p.caFile = p.dir + "/ca.pem";
        WritePem(p.caFile, ca);

        p.good = Leaf(p.dir, "good", ca, caKey, -1, 2, goodNames);
        p.wrongName = Leaf(p.dir, "wrongname", ca, caKey, -1, 2, "DNS:wrong-host.invalid");
        p.cnOnly = Leaf(p.dir, "localhost", ca, caKey, -1, 2, nullptr);
        p.expired = Leaf(p.dir, "expired", ca, caKey, -30, -1, goodNames);
        p.notYet = Leaf(p.dir, "notyet", ca, caKey, 1, 30, goodNames);

        EVP_PKEY* selfKey = NewKey();
        // Names and dates are good here, so that a check has the missing trusted issuer to object
        // to and not the host name.
        X509* self = MakeCert(selfKey, "localhost", nullptr, nullptr, -1, 2, goodNames, false);
        p.selfSigned = {p.dir + "/selfsigned.pem", p.dir + "/selfsigned.key"};
        WritePem(p.selfSigned.certFile, self);
        WriteKey(p.selfSigned.keyFile, selfKey);

        X509_free(self);
        EVP_PKEY_free(selfKey);

        // The two share name, address and dates but not the key, so a check that goes by
        // fingerprint can tell them apart where one that goes by name cannot.
        for (TlsIdentity* id : {&p.bridge, &p.otherBridge}) {
            EVP_PKEY* key = NewKey();
            X509* cert = MakeCert(key, "127.0.0.1", nullptr, nullptr, -1, 365, "IP:127.0.0.1", false);
            std::string stem = p.dir + (id == &p.bridge ? "/bridge" : "/otherbridge");
            *id = {stem + ".pem", stem + ".key"};
            WritePem(id->certFile, cert);
            WriteKey(id->keyFile, key);
            X509_free(cert);
            EVP_PKEY_free(key);
        }
        X509_free(ca);
        // The CA's private key is never written to disk, so nothing more can be signed by this CA
        // after this point.
        EVP_PKEY_free(caKey);
    });
    return Holder().pki;
}

const TlsIdentity& RsaIdentity() {
    static std::once_flag once;
    static TlsIdentity id;
    std::call_once(once, [] {
        const TestPki& p = Pki();
        EVP_PKEY* caKey = NewRsaKey();
        X509* ca = MakeCert(caKey, "xMEL test RSA CA", nullptr, nullptr, -1, 2, nullptr, true);
        // This changes the file that SSL_CERT_FILE names after TrustTestCa. A certificate store
        // that has already read it does not learn of the new CA, so call RsaIdentity before the
        // store that must trust it is loaded.
        AppendPem(p.caFile, ca);
        id = Leaf(p.dir, "rsagood", ca, caKey, -1, 2, "DNS:localhost,IP:127.0.0.1,IP:::1", true);
        X509_free(ca);
        EVP_PKEY_free(caKey);
    });
    return id;
}

// A file that cannot be opened gives an empty string. With key set, the digest covers the public
// key alone, so two certificates over one key give the same text; otherwise it covers the whole
// encoded certificate.
std::string FingerprintOf(const std::string& pemFile, bool key) {
    FILE* f = std::fopen(pemFile.c_str(), "r");
    if (!f) return "";
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned cb = 0;
    if (key)
        X509_pubkey_digest(cert, EVP_sha256(), md, &cb);
    else
        X509_digest(cert, EVP_sha256(), md, &cb);
    X509_free(cert);
    std::string s = "sha256:";
    char hex[3];
    for (unsigned i = 0; i < cb; i++) {
        // Two digits with a leading zero for each byte, 10 becoming 0a, so the 32 bytes of SHA-256
        // give 64 characters after the prefix.
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        s += hex;
    }
    return s;
}

void TrustTestCa() {
    const TestPki& p = Pki();
    // The final 1 replaces a value inherited from the environment, which would otherwise keep
    // other roots in use.
    setenv("SSL_CERT_FILE", p.caFile.c_str(), 1);
    /* A folder without hashed names: the system's roots stay out. */
    setenv("SSL_CERT_DIR", p.dir.c_str(), 1);
}

}  // namespace mailtest

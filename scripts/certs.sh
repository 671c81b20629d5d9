# certs.sh - sourced by the scripts that start a TLS server for the tests
# or the benchmark: a certificate authority of their own and server
# certificates it signs (EC P-256, two days).  Run inside the folder that
# keeps them; each returns non-zero when openssl fails.
#
#   make_ca CN                  ca.key, ca.pem
#   make_leaf NAME SAN [CN]     NAME.key, NAME.csr, NAME.ext (CN defaults to NAME)
#   sign_leaf NAME              NAME.pem, signed by ca.pem

make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=$1" -keyout ca.key -out ca.pem \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

make_leaf() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${3:-$1}" \
        -keyout "$1.key" -out "$1.csr" || return 1
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
}

sign_leaf() {
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.pem"
}

#!/usr/bin/env bash
# Makes a throw-away certificate authority for the signing step's test, once per directory: a
# root, a code-signing certificate it issued (as PKCS#12 with a password file) and a
# timestamping authority of its own (osslsigncode timestamps with it, no server needed).
#
#   make-test-ca.sh DIR    (writes DIR/ca.pem, DIR/signer.p12, DIR/password, DIR/tsa.pem,
#                           DIR/tsa.key; prints nothing when they are there already)
set -euo pipefail
dir=$1
[ -f "$dir/tsa.key" ] && exit 0
rm -rf "$dir" && mkdir -p "$dir"
cd "$dir"
quiet() { "$@" > /dev/null 2>&1 || { echo "make-test-ca.sh: $* failed" >&2; "$@"; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Velkora throw-away test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
issue() {
    local name=$1 subject=$2 usage=$3
    quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n%s\n' "$usage" \
        > "$name.ext"
    quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
        -days 3650 \
        -extfile "$name.ext" -out "$name.pem"
}
issue signer "/CN=Velkora test code signing/O=Velkora" "extendedKeyUsage=codeSigning"
issue tsa "/CN=Velkora test timestamps/O=Velkora" "extendedKeyUsage=critical,timeStamping"
cat tsa.pem ca.pem > tsa-chain.pem && mv tsa-chain.pem tsa.pem
openssl rand -hex 16 > password
quiet openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem \
    -passout file:password -out signer.p12
rm -f ./*.csr ./*.ext ./*.srl signer.key ca.key

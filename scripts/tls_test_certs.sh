#!/usr/bin/env bash
# Makes the throw-away certificates of the DoIP-over-TLS tests in DIR (nothing is committed):
# ca.pem (trust anchor), ecu.pem/ecu.key (names 127.0.0.1 and ::1), tester.pem/tester.key,
# expired.pem/expired.key (an ECU certificate past its end), other-ca.pem and
# other-ecu.pem/other-ecu.key (a second CA and an ECU certificate it signed), wrong-ip.pem/
# wrong-ip.key (names another address), cn-only.pem/cn-only.key (a vehicle's kind: the common
# name ecu-7.kestrum.test and no alternative names), dns-name.pem/dns-name.key (the DNS name
# ecu.kestrum.test, no address), tester-encrypted.key (tester.key under the passphrase
# "secret"). All keys are ECDSA P-256.
set -euo pipefail
dir=${1:?usage: tls_test_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f .complete ] && exit 0

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null; }
ca() {  # name
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=Kestrum test $1" -days 3650 -sha256 \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem" 2>/dev/null
}
leaf() {  # name, issuer, days, extensions[, common name]
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=${5:-Kestrum test $1}" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$3" -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
server='basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1'
ca ca
ca other-ca
leaf ecu ca 3650 "$server"
leaf expired ca -1 "$server"
leaf other-ecu other-ca 3650 "$server"
leaf wrong-ip ca 3650 "basicConstraints=CA:false
extendedKeyUsage=serverAuth
subjectAltName=IP:192.0.2.1"
leaf tester ca 3650 "basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"
leaf other-tester other-ca 3650 "basicConstraints=CA:false
extendedKeyUsage=clientAuth"
leaf cn-only ca 3650 "basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth" ecu-7.kestrum.test
leaf dns-name ca 3650 "basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:ecu.kestrum.test" ecu-8.kestrum.test
openssl pkcs8 -topk8 -v2 aes-256-cbc -in tester.key -passout pass:secret -out tester-encrypted.key 2>/dev/null
touch .complete

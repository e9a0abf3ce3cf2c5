#!/usr/bin/env bash
# Makes a sample CA, a code-signing certificate that it issues, and a small installer signed
# with it:
#   tools/make_signed_installer.sh MAKE_SAMPLE_INSTALLER FOLDER [NAME]
# MAKE_SAMPLE_INSTALLER is the program built as tests/support/make_sample_installer. Writes
# FOLDER/NAME (default setup.exe) and FOLDER/ca.pem, the trust bundle to hand the downloader
# as SSL_CERT_FILE; the keys and the certificate stay beside them.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 MAKE_SAMPLE_INSTALLER FOLDER [NAME]" >&2; exit 2; }
tool=$(realpath "$1")
folder=$2
name=${3:-setup.exe}
mkdir -p "$folder"
cd "$folder"

openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -subj '/CN=Ferrymark Sample CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -subj '/CN=Ferrymark Sample Publisher' \
    -keyout signer.key -out signer.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n' > signer.ext
openssl x509 -req -days 30 -sha256 -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -extfile signer.ext -out signer.pem 2>/dev/null
"$tool" "$name" signer.pem signer.key

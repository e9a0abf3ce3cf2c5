#!/usr/bin/env bash
# Makes a sample CA, a code-signing certificate that it issues, and a copy of a Windows program
# signed with it:
#   tools/make_signed_installer.sh PROGRAM FOLDER [NAME]
# PROGRAM is an unsigned Windows program, such as the sample installer that the build makes as
# windows/sample_installer.exe. Writes FOLDER/NAME (default setup.exe) and FOLDER/ca.pem, the
# trust bundle to hand the downloader as SSL_CERT_FILE; the keys and the certificate stay beside
# them.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PROGRAM FOLDER [NAME]" >&2; exit 2; }
program=$(realpath "$1")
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
rm -f "$name"
osslsigncode sign -h sha256 -certs signer.pem -key signer.key -in "$program" -out "$name" >/dev/null

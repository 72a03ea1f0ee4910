#!/bin/sh
# Makes the test installers from an unsigned Windows program:
#   usage: sign_test_installers.sh PROGRAM.exe OUTPUT_FOLDER SIGNER
# OUTPUT_FOLDER receives
#   authority.pem       the test signing authority (trust it in tests only)
#   maker-signed.exe    signed by a code-signing certificate whose subject is
#                       SIGNER, issued by the test authority
#   unsigned.exe        the program as it is
#   other-signer.exe    signed by a self-issued certificate of the same subject
#                       that no authority vouches for
#   altered.exe         maker-signed.exe with one byte of its code changed
# The keys are made fresh on every run and live only in OUTPUT_FOLDER.
set -eu
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$2 signer=$3
openssl=/usr/bin/openssl
osslsigncode=/usr/bin/osslsigncode
mkdir -p "$out"
cd "$out"
rm -f ./*.exe ./*.pem ./*.key ./*.csr ./*.srl ./*.cnf

cat > extensions.cnf <<'CNF'
[leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
CNF

$openssl req -x509 -newkey rsa:2048 -nodes -keyout authority.key \
  -out authority.pem -days 3650 -subj "/CN=Tolvo Test Signing Authority" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
$openssl req -newkey rsa:2048 -nodes -keyout maker.key -out maker.csr \
  -subj "/O=$signer/CN=$signer" 2>/dev/null
$openssl x509 -req -in maker.csr -CA authority.pem -CAkey authority.key -set_serial 2 \
  -out maker.pem -days 3650 -extfile extensions.cnf -extensions leaf 2>/dev/null
$openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key \
  -out other.pem -days 3650 -subj "/O=$signer/CN=$signer" \
  -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=codeSigning 2>/dev/null

# The signature carries the whole chain, as a real one carries its intermediates.
cat maker.pem authority.pem > maker-chain.pem
cp "$program" unsigned.exe
$osslsigncode sign -certs maker-chain.pem -key maker.key -n "Test installer" -in unsigned.exe -out maker-signed.exe >/dev/null
$osslsigncode sign -certs other.pem -key other.key -n "Test installer" -in unsigned.exe -out other-signer.exe >/dev/null
# One byte inside the first section, which the signature's digest covers.
cp maker-signed.exe altered.exe
printf '\377' | dd of=altered.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
cmp -s maker-signed.exe altered.exe && { echo "altering the signed program changed nothing" >&2; exit 1; }
rm -f ./*.key ./*.csr extensions.cnf maker-chain.pem

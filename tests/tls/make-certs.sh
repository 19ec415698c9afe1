#!/usr/bin/env bash
# Makes the certificates of the TLS tests in a folder of their own (nothing from outside):
#
#   tests/tls/make-certs.sh DIR
#
#   ca.pem ca.key            "ZovML Test CA", the trust anchor the tests pass as CA file
#   server.pem server.key    signed by the CA; names localhost, IP 127.0.0.1, IP ::1
#   chain.pem                server.pem followed by nothing else (the CA signs the leaf)
#   expired.pem/.key         signed by the CA, valid 2020-01-01 .. 2021-01-01
#   future.pem/.key          signed by the CA, valid from 2099-01-01
#   wrongname.pem/.key       signed by the CA, names only wrong.example
#   untrusted.pem/.key       signed by another CA ("Other CA", other-ca.pem), names localhost
#   selfsigned.pem/.key      self-signed, names localhost
#   long-chain.pem/.key      a leaf for localhost under 19 intermediates of the CA (20 entries)
#
# Idempotent: an existing, complete DIR is kept (the stamp file says so). RSA 2048, SHA-256.
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
[[ -f .complete ]] && exit 0

ossl() { openssl "$@" 2>/dev/null; }

# A signing setup for `openssl ca`, which is the only OpenSSL 3.0 command that takes explicit
# start and end dates.
mkdir -p ca-db
: >ca-db/index.txt
echo 1000 >ca-db/serial
cat >ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = copy
[any]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
[inter]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
CNF

make_ca() {  # NAME SUBJECT
  ossl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -sha256 \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# sign NAME CN SAN ISSUER [EXT] [START END]: a key and a certificate signed by ISSUER.pem/.key
sign() {
  local name=$1 cn=$2 san=$3 issuer=$4 ext=${5:-leaf} start=${6:-} end=${7:-}
  ossl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" \
    ${san:+-addext "subjectAltName=$san"}
  local dates=(-days 3650)
  [[ -n $start ]] && dates=(-startdate "$start" -enddate "$end")
  ossl ca -batch -config ca.cnf -cert "$issuer.pem" -keyfile "$issuer.key" -extensions "$ext" \
    "${dates[@]}" -in "$name.csr" -out "$name.pem" -notext
  rm -f "$name.csr"
}

make_ca ca "ZovML Test CA"
make_ca other-ca "Other CA"
sign server localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca
cp server.pem chain.pem
sign expired localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca leaf 20200101000000Z 20210101000000Z
sign future localhost "DNS:localhost,IP:127.0.0.1,IP:::1" ca leaf 20990101000000Z 21000101000000Z
sign wrongname wrong.example "DNS:wrong.example" ca
sign untrusted localhost "DNS:localhost,IP:127.0.0.1,IP:::1" other-ca
ossl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 3650 \
  -sha256 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

# 19 intermediates below the CA, then the leaf: the file holds the leaf first, then the
# intermediates from the lowest up (the order a server sends them).
issuer=ca
for i in $(seq 1 19); do
  sign "inter$i" "Intermediate $i" "" "$issuer" inter
  issuer=inter$i
done
sign long-leaf localhost "DNS:localhost,IP:127.0.0.1,IP:::1" "$issuer"
{
  cat long-leaf.pem
  for i in $(seq 19 -1 1); do cat "inter$i.pem"; done
} >long-chain.pem
cp long-leaf.key long-chain.key
rm -f inter*.key

chmod 600 ./*.key
touch .complete

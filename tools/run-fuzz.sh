#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, and runs each for
# the given number of seconds from seeds: crypto-sm's certificate parse and
# signed-data reader (seeds made with OpenSSL), the INI store (plain and
# enciphered files), the reader driver's bundle reader and its handling of a
# key's USB answers (over a scripted libusb), the device library's
# handling of PC/SC answers (over a scripted client), the Base64 and
# request-subject text the software algorithms take from callers, the
# transaction data the token kernel is asked to recognise (the bank's package;
# the program-1801 forms, display list and package to the key), the key's
# RSA public-key and decryption answers the kernel parses, and the token
# kernel's channel answer handling (plain and wrapped answers) and its parsers
# of the records read from the card (token information, containers, PIN
# record), and the PKCS#11 provider's DER readers (PKCS#8 keys, the CFCA key
# envelope in both forms), the attribute arrays of its object calls and its
# flattened object form, the certificates it reads off the key, the
# object-info records, the CFCA SM2 envelope on its way into the key, the
# signature forms of its sign and verify calls, the slot-table records as
# it reads them and the saved operation states it is asked to restore (as
# given, and with its own tag so that the field checks are reached), the
# bank host's frame loop with its request reader, the bank reply writer read
# back by JsonCpp, the display list of the transaction window, the bank's DN
# reader and certificate names, its DER readers and certificate field
# splitter against OpenSSL, sequences of its transaction-package calls, the
# hash names of its signature calls, the public keys of certificate requests
# and the attestation's key lists, the certificate lists the bank sends back,
# its request lists, the flow library's transaction XML
# check (with TinyXML and its depth scan), and the key manager's device box
# text from a slot record of arbitrary bytes and its certificate viewer's
# fields (decoding, names, validity, key texts) over arbitrary DER. A crash, a sanitizer report, a
# leak or a time-out fails the run. As many targets run at once as there are
# cores.
#   tools/run-fuzz.sh [seconds-per-target (auto)] [build-folder (build-fuzz)]
# auto: the targets share five minutes of every core, each between 20 and 60
# seconds, so that the run stays short on a small machine as targets come.
# TQ_STEPS=build or TQ_STEPS=run does only that half.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-auto}
build=${2:-$here/build-fuzz}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
. "$here/tools/stages.sh"
tq_stages_begin "run-fuzz"

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
# slot_table: the slot manager's readers and registration over a slot table
# of arbitrary bytes.
targets="x509 pkcs7 ini bundle usb_answers pcsc_answers softalg_text tran_hash_meth tran_by_handle key_answers channel card_records p11_der p11_objects p11_restore p11_certs p11_records p11_cfca_sm2 p11_unwrap p11_sigforms p11_crypt p11_slot_table p11_op_state p11_op_state_fields bank_frames bank_reply display_list bank_dn bank_der bank_package bank_hash_name bank_request_keys bank_cert_list trans_xml slot_table device_text pipe_request certview"
if [ "$seconds" = auto ]; then
  count=$(wc -w <<<"$targets")
  seconds=$(( (300 * jobs + count - 1) / count ))
  [ "$seconds" -lt 20 ] && seconds=20
  [ "$seconds" -gt 60 ] && seconds=60
fi
echo "run-fuzz: $(wc -w <<<"$targets") targets, ${seconds}s each, $jobs at once"
build_targets() {
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=OFF \
      -DTQ_SUBDIRS="crypto-sm;util;softalg;ifd;device;TQTokenKernel;uiflows;daemon;TQPKCS11;kfbVOKT;host;p11ui;manager" \
      -DTQ_CRYPTO_FUZZ=ON -DTQ_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" \
      -DCMAKE_CXX_FLAGS="$flags"
  # shellcheck disable=SC2046
  cmake --build "$build" -j "$jobs" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)
}
steps=",${TQ_STEPS:-build,run},"
if [[ $steps == *,build,* ]]; then
  tq_stage fuzz/build build_targets
fi
[[ $steps == *,run,* ]] || exit 0

# Seeds: certificates (RSA, SM2 with a UTF-8 subject, SM2 under RSA, P-256),
# a certificate bundle and RSA signed data, attached and detached.
seeds="$build/fuzz-seeds"
rm -rf "$seeds"
for t in $targets; do mkdir -p "$seeds/$t"; done
mkdir -p "$seeds/work"
w="$seeds/work"
ossl() { openssl "$@" > "$w/openssl.log" 2>&1 || { cat "$w/openssl.log"; exit 1; }; }
id="distid:1234567812345678"
ossl req -x509 -newkey rsa:2048 -nodes -keyout "$w/rsa.key" -sha256 -subj "/C=CN/O=Fuzz/CN=RSA" \
    -days 30 -out "$w/rsa.pem"
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$w/sm2.key"
ossl req -x509 -new -key "$w/sm2.key" -sm3 -sigopt "$id" -utf8 -subj "/C=CN/O=测试/CN=中文" \
    -days 30 -out "$w/sm2.pem"
ossl req -new -key "$w/sm2.key" -sm3 -sigopt "$id" -subj "/C=CN/CN=leaf" -out "$w/leaf.csr"
ossl x509 -req -in "$w/leaf.csr" -vfyopt "$id" -CA "$w/rsa.pem" -CAkey "$w/rsa.key" \
    -set_serial 5 -days 30 -sha256 -out "$w/sm2rsa.pem"
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$w/p256.key" \
    -sha256 -subj "/CN=P-256" -days 30 -out "$w/p256.pem"
for c in rsa sm2 sm2rsa p256; do
  ossl x509 -in "$w/$c.pem" -outform DER -out "$seeds/x509/$c.der"
done
cp "$seeds/x509/"*.der "$seeds/certview/"
ossl crl2pkcs7 -nocrl -certfile "$w/rsa.pem" -certfile "$w/sm2.pem" -certfile "$w/sm2rsa.pem" \
    -outform DER -out "$seeds/pkcs7/bundle.der"
head -c 300 /dev/urandom > "$w/content.bin"
ossl smime -sign -noattr -binary -nodetach -in "$w/content.bin" -signer "$w/rsa.pem" \
    -inkey "$w/rsa.key" -outform DER -out "$seeds/pkcs7/attached.der"
ossl smime -sign -noattr -binary -in "$w/content.bin" -signer "$w/rsa.pem" -inkey "$w/rsa.key" \
    -certfile "$w/sm2.pem" -outform DER -out "$seeds/pkcs7/detached.der"

# The INI store: the first byte chooses a plain (0) or an enciphered (1) file.
for mode in 0 1; do
  { printf "\\x0$mode"; cat "$here/ConfigFile/Config.ini.in"; } > "$seeds/ini/config-$mode.ini"
  { printf "\\x0$mode"; cat "$here/ConfigFile/Language.ini"; } > "$seeds/ini/language-$mode.ini"
done
cp "$here/ifd/Info.plist.in" "$seeds/bundle/Info.plist"
# A key's USB answers: an APDU sent (command wrapper, data, status wrapper),
# then its answer fetched (command wrapper, data with status wrapper).
csw='USBS\x00\x00\x00\x00\x00\x00\x00\x00\x00'
printf "\\x00\\x05\\x00\\xa4\\x04\\x00\\x00\\x00\\x00\\x10\\x00\\x0d$csw\\x01\\x10\\x00\\x00\\x00\\x10\\x00\\x0f\\x90\\x00$csw" \
    > "$seeds/usb_answers/exchange.bin"
# PC/SC answers: a listing of one reader with a key, then an exchange.
printf '\x40\x00\x00\x00\x00\x0bBN QDL 00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x01\x00\x00\x02\x00\x05\x00\x84\x00\x00\x08\x01\x00\x00\x00\x0a\x01\x02\x03\x04\x05\x06\x07\x08\x90\x00' \
    > "$seeds/pcsc_answers/exchange.bin"

# Caller text of the software algorithms: Base64 (first byte even) and a
# request subject (odd).
{ printf '\x00'; head -c 200 /dev/urandom | base64 -w0; } > "$seeds/softalg_text/base64.txt"
printf '\x01C=CN,O=Bank,OU=Branch\\, Office,CN=张三,T=1' > "$seeds/softalg_text/subject.txt"

# Transaction data: the bank's package of one form item, XML, and the
# program-1801 forms (first byte: the hash id's place in the target's table,
# 1 SHA-256 for the ASCII form, 4 SM3 for the binary one; second byte: the
# display language and encoding choice).
bank="02""0000000000000004""1001""01""0000000000000000""00""0000000000000028"
printf '%s' "${bank}SN010006AmountSV010006100.00" > "$seeds/tran_hash_meth/bank.bin"
xml='<?xml version="1.0" encoding="UTF-8"?><T><TRADEDATA>'
xml+='<FIELD NAME="Amount" VALUE="100.00" DISPLAYONSCREEN="TRUE"/>'
xml+='<FIELD NAME="Payee" VALUE="Li Si" DISPLAYONSCREEN="FALSE"/></TRADEDATA></T>'
printf '%s' "$xml" > "$seeds/tran_hash_meth/xml.bin"
second="AMOUNT"
third="NOTE"
d10() { printf '%010d' "$1"; }
body="21$(d10 ${#xml})${xml}22$(d10 ${#second})${second}23$(d10 ${#third})${third}"
printf '\x01\x00%s' "11$(d10 ${#body})${body}" > "$seeds/tran_by_handle/rsa.bin"
be64() { printf '%016x' "$1" | xxd -r -p; }
{
  printf '\x21'; be64 ${#xml}; printf '%s' "$xml"
  printf '\x23'; be64 ${#third}; printf '%s' "$third"
  printf '\x22'; be64 ${#second}; printf '%s' "$second"
} > "$seeds/work/sm2body.bin"
{ printf '\x04\x01\x11'; be64 "$(stat -c %s "$seeds/work/sm2body.bin")"; cat "$seeds/work/sm2body.bin"; } \
    > "$seeds/tran_by_handle/sm2.bin"

# The key's answers: an RSA-1024 and an RSA-2048 public key (exponent, then
# modulus) and a decryption's raw type-2 block.
for bits in 1024 2048; do
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$w/rsa$bits.key"
  mod=$(openssl rsa -in "$w/rsa$bits.key" -noout -modulus 2>/dev/null | cut -d= -f2)
  printf '00010001%s' "$mod" | xxd -r -p > "$seeds/key_answers/pub$bits.bin"
done
printf 'secret' > "$w/msg.bin"
ossl rsa -in "$w/rsa1024.key" -pubout -out "$w/rsa1024.pub"
ossl pkeyutl -encrypt -pubin -inkey "$w/rsa1024.pub" -in "$w/msg.bin" -out "$w/msg.enc"
ossl pkeyutl -decrypt -inkey "$w/rsa1024.key" -pkeyopt rsa_padding_mode:none -in "$w/msg.enc" \
    -out "$seeds/key_answers/type2.bin"

# Channel answers: flags (bit 0 a session key, bit 1 a second negotiation
# that works), command choice, capacity / 8, then answers (length byte,
# bytes): plain ones with 61 xx, 6C xx and 90 FD, and wrapped ones under the
# target's key made with OpenSSL.
key=133457799BBCDFF1
wrap() { printf '%s' "$1" | xxd -r -p | openssl enc -des-ecb -K "$key" -nopad -provider legacy -provider default | xxd -p | tr -d '\n'; }
seed() { printf '%s' "$2" | xxd -r -p > "$seeds/channel/$1"; }
seed plain   "000040""02""9000"
seed more    "000040""04""01026102""04""03049000"
seed wrong   "000040""02""6C04""06""010203049000"
seed busy    "000040""02""90FD""02""90FD""02""9000"
seed cert    "000140""04""01029000"
seed pubkey  "000240""82""$(printf '%0256d' 0)9000"
# SM2 answers in order: X, Y, a signature r || s, Z, a decryption's plaintext.
seed sm2     "002240""22""$(printf '%064d' 1)9000""22""$(printf '%064d' 2)9000""42""$(printf '%0128d' 3)9000""22""$(printf '%064d' 4)9000""06""010203049000"
seed wrapped "010040""0A""$(wrap "0400AABB90008000")9000"
seed bare    "030040""02""6985""0A""$(wrap "0200900080000000")0000"
seed unwrap  "0105FF""$(wrap "0400AABB90008000")9000"

# Card records, each behind the byte that picks its parser: a token
# information record with a PIN record after it, a long-label extension, a
# container table with a used and a free record, a PIN record.
cr="$seeds/card_records"
{ printf '\000'; printf 'K\000E\000Y\000 \000'; head -c 24 /dev/zero | tr '\0' ' ';
  head -c 128 /dev/urandom; printf '\012\000\001\000\000\001'; } > "$cr/tokeninfo"
{ printf '\001\002\010ABCDEFGH'; head -c 24 /dev/zero | tr '\0' ' '; } > "$cr/longlabel"
{ printf '\002{c1}'; head -c 252 /dev/zero;
  printf '\000\000\037\052\002\000\000\000\004\000\000\000\003\000\000\000';
  head -c 8 /dev/zero | tr '\0' '\377'; head -c 280 /dev/zero | tr '\0' '\377'; } > "$cr/containers"
printf '\003\012\011\001\000\000\001' > "$cr/pinrecord"

# The provider's DER readers: OpenSSL's PKCS#8 RSA and DSA keys, a PKCS#1
# DigestInfo recovered from an OpenSSL signature, a certificate, and CFCA
# envelopes built with asn1parse (the RSA form of five elements, the SM2 form
# of one OCTET STRING).
pd="$seeds/p11_der"
ossl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out "$w/dsa.param"
ossl genpkey -paramfile "$w/dsa.param" -out "$w/dsa.key"
for k in rsa1024 rsa2048 dsa; do
  ossl pkcs8 -topk8 -nocrypt -in "$w/$k.key" -outform DER -out "$pd/$k.p8"
done
ossl dgst -sha256 -sign "$w/rsa1024.key" -out "$w/sig.bin" "$w/msg.bin"
ossl pkeyutl -verifyrecover -inkey "$w/rsa1024.key" -in "$w/sig.bin" -out "$pd/digestinfo.der"
cp "$seeds/x509/rsa.der" "$pd/cert.der"
hexof() { head -c "$1" /dev/urandom | xxd -p | tr -d '\n'; }
cat > "$w/cfca.cnf" <<EOF_CFCA
asn1 = SEQUENCE:envelope
[envelope]
version = INTEGER:1
first = OID:1.2.156.10197.1.102
second = OID:1.2.840.113549.3.7
sessionKey = FORMAT:HEX,OCTETSTRING:$(hexof 128)
privateKey = FORMAT:HEX,OCTETSTRING:$(hexof 656)
EOF_CFCA
ossl asn1parse -genconf "$w/cfca.cnf" -noout -out "$pd/cfca_rsa.der"
ossl asn1parse -genstr "FORMAT:HEX,OCTETSTRING:$(hexof 160)" -noout -out "$pd/cfca_sm2.der"

# Certificates read off the key (a byte for the key reader's room first):
# the seed certificates with the room of 512 and of 255 bytes. Object-info
# records: one with an ID and usage bits, one unset, then a key byte and
# (type, room) pairs. The CFCA SM2 envelope: a plaintext length of 96 and
# the SM2 form above, and of 95.
for c in rsa sm2 sm2rsa p256; do
  { printf '\377'; cat "$seeds/x509/$c.der"; } > "$seeds/p11_certs/$c.der"
  { printf '\177'; cat "$seeds/x509/$c.der"; } > "$seeds/p11_certs/$c-short.der"
done
{ printf 'label#1'; head -c 57 /dev/zero; printf '\060\003\061\001\101'; head -c 59 /dev/zero;
  printf '\060\000\000\000\000\000\000\000\001\000\100\001\002\005\003\001\010\100'; } \
    > "$seeds/p11_records/set.bin"
{ head -c 128 /dev/zero; head -c 8 /dev/zero | tr '\0' '\377'; printf '\001\000\100\002\001'; } \
    > "$seeds/p11_records/unset.bin"
{ printf '\140'; cat "$pd/cfca_sm2.der"; } > "$seeds/p11_cfca_sm2/plain96.bin"
{ printf '\137'; cat "$pd/cfca_sm2.der"; } > "$seeds/p11_cfca_sm2/plain95.bin"
# The unwrap target (its stand-in decrypts to the ciphertext itself): an
# RSA envelope with a 24-byte session key and a PKCS#8 RSA-1024 key, and
# SSL 3.0 key-material parameters (160-bit MACs, 128-bit keys and IVs, AES
# write keys, 32-byte randoms).
ossl pkcs8 -topk8 -nocrypt -in "$w/rsa1024.key" -outform DER -out "$w/rsa1024.p8"
cat > "$w/unwrap.cnf" <<EOF_UNWRAP
asn1 = SEQUENCE:envelope
[envelope]
version = INTEGER:1
first = OID:1.2.156.10197.1.102
second = OID:1.2.840.113549.3.7
sessionKey = FORMAT:HEX,OCTETSTRING:$(hexof 24)
privateKey = FORMAT:HEX,OCTETSTRING:$(xxd -p "$w/rsa1024.p8" | tr -d '\n')
EOF_UNWRAP
ossl asn1parse -genconf "$w/unwrap.cnf" -noout -out "$w/unwrap.der"
{ printf '\000\030'; cat "$w/unwrap.der"; } > "$seeds/p11_unwrap/rsa.bin"
{ printf '\001\000\240\000\200\000\200\000\003\040'; head -c 64 /dev/urandom; } \
    > "$seeds/p11_unwrap/ssl3.bin"
# The same over a master secret that may not derive: refused.
{ printf '\001\000\240\000\200\000\200\002\003\040'; head -c 64 /dev/urandom; } \
    > "$seeds/p11_unwrap/ssl3-no-derive.bin"
# Signature forms: OpenSSL's SM2 signature in DER, the same in the fixed
# form, a SHA-256 DigestInfo and an RSA type-1 block of 128 bytes.
head -c 20 /dev/urandom > "$w/sigmsg.bin"
ossl pkeyutl -sign -inkey "$w/sm2.key" -rawin -digest sm3 -pkeyopt "$id" -in "$w/sigmsg.bin" \
    -out "$seeds/p11_sigforms/sm2.der"
{ printf '\060\104\002\040'; head -c 32 /dev/urandom | tr '\200-\377' '\000-\177';
  printf '\002\040'; head -c 32 /dev/urandom; } > "$seeds/p11_sigforms/fixed.bin"
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20';
  head -c 32 /dev/urandom; } > "$seeds/p11_sigforms/digestinfo.bin"
{ printf '\x00\x01'; head -c 93 /dev/zero | tr '\0' '\377'; printf '\x00'; head -c 32 /dev/urandom; } \
    > "$seeds/p11_sigforms/type1.bin"

# The cipher managers: mechanism index, direction, key and IV bytes, then
# (op, length, data, buffer byte) steps: AES-CBC-PAD encryption in three
# parts, a three-key triple-DES CBC-PAD decryption, a DES-ECB single part.
pc="$seeds/p11_crypt"
{ printf '\x09\x01'; head -c 32 /dev/urandom; for n in 7 25 16; do printf '\x01'; printf "\\x$(printf %02x $n)"; head -c $n /dev/urandom; printf '\xff'; done; printf '\x00\xff'; } > "$pc/aes_pad.bin"
{ printf '\x05\x00'; head -c 32 /dev/urandom; printf '\x01\x30'; head -c 48 /dev/urandom; printf '\x05\x00\x03'; } > "$pc/des3_dec.bin"
{ printf '\x00\x01'; head -c 8 /dev/urandom; printf '\x04\x10'; head -c 16 /dev/urandom; printf '\x20'; } > "$pc/des_single.bin"

# The provider's object calls: a state byte (slot 0, read-write user), then
# arrays of (type index, length byte, value): a data object with a label, a
# change of the label, a search by class in 4 bytes, a copy to a token
# object; an AES key made sensitive; a value with a huge length.
po="$seeds/p11_objects"
printf '\x06\x02\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x03\x03abc\x01\x03\x02xy\x01\x00\x04\x00\x00\x00\x00\x01\x01\x01\x01' \
    > "$po/data.bin"
printf '\x06\x04\x00\x80\x04\x00\x00\x00\x00\x00\x00\x00\x0a\x80\x1f\x00\x00\x00\x00\x00\x00\x00\x05\x10%s\x0d\x01\x01\x01\x22\x01\x00\x00\x00' \
    "0123456789abcdef" > "$po/aes.bin"
printf '\x00\x02\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x05\xf1\x00\x00\x00' > "$po/huge.bin"
# The flattened form: class word, count, name, then records (type, 8 zero
# bytes, length, value): CKA_CLASS in 8 bytes and a 3-byte CKA_LABEL.
w() { printf "$(printf '%016x' "$1" | sed 's/../&\n/g' | tac | tr -d '\n' | sed 's/../\\x&/g')"; }
{ w 0; w 2; printf 'ABCDEFGH'; w 0; w 0; w 8; w 0; w 3; w 0; w 3; printf 'abc'; } \
    > "$seeds/p11_restore/data.bin"
# Saved operation states: a key byte (0 the RSA private key, 1 the RSA public
# key, 3 the SM2 public key; 0x15 the triple-DES key as the encryption key),
# the header (a read-write user session's state, the kind, L) and a sign or
# verify record (mechanism, flags: active), or a triple-DES-CBC-PAD
# encryption's (multi-part, active) with its residue of 5 bytes and its
# chaining value; the first target's seeds end in a tag that is not this
# process's.
record() { w 3; w "$1"; w 56; w 0; w "$2"; w 0; w 0; w 0; w 0; printf '\x00\x00\x01\x00\x00\x00\x00\x00'; }
{ printf '\x01'; record 5 1; } > "$seeds/p11_op_state_fields/rsa-verify.bin"
{ printf '\x00'; record 4 1; } > "$seeds/p11_op_state_fields/rsa-sign.bin"
{ printf '\x03'; record 5 65538; } > "$seeds/p11_op_state_fields/sm2-verify.bin"
{ printf '\x15'; w 3; w 1; w 88; w 0; w 310; w 0; w 8; w 0; w 24
  printf '\x01\x01\x00\x00\x00\x00\x00\x00abcde\x00\x00\x00'; w 5; w 0; printf '01234567'; } \
    > "$seeds/p11_op_state_fields/des3-cbc-pad.bin"
{ printf '\x01'; record 5 1; head -c 32 /dev/urandom; } > "$seeds/p11_op_state/rsa-verify.bin"
# Slot records as the provider reads them: a present key with its name, the
# card's token information and a UTF-16LE label, then event words; a record
# of blanks whose name does not end.
ps="$seeds/p11_slot_table"
{ printf '\x01\x00\x00\x00\x00\x00\x00\x00Reader 00 00\x00'; head -c 252 /dev/zero
  printf '\x00\x00\x00\x00\x01\x00\x00\x00'; head -c 112 /dev/zero
  printf 'K\x00E\x00Y\x00'; head -c 12778 /dev/zero; printf 'K\x00\x2d\x4e\x3d\xd8\x11\xdd'
  head -c 248 /dev/zero; printf '\x02\x00\x00\x00\x07\x00\x00\x00\xff\xff\xff\xff'; } > "$ps/present.bin"
{ head -c 8 /dev/zero; head -c 256 /dev/zero | tr '\0' ' '; printf '\x00\x00\x00\x00\x01'; } \
    > "$ps/unended.bin"
# Bank requests in native-messaging frames (little-endian length words), and
# reply texts with quotes, control bytes, Chinese text and stray bytes.
frame() { printf "$(printf '\\x%02x\\x%02x\\x00\\x00' $((${#1} % 256)) $((${#1} / 256)))%s" "$1"; }
{ frame '{"Method":"checkDriver"}'; frame '{"Method":"ChangePIN","Param":"[\"s\",\"1234\",\"5678\"]"}'
  frame '[1]'; frame '{"Method":"Base64Encode|x","Param":"[\"\\u4e2d\\n\"]"}'; } \
    > "$seeds/bank_frames/frames.bin"
printf '\x05Base64"a\\b\x01\xe4\xb8\xad\xff\xc0\xaf' > "$seeds/bank_reply/mixed.bin"
# DN texts (first byte even: two texts, each behind a 2-byte length, and a
# key choice) and certificates for the names (odd: a DN, then the DER).
lenpre() {
  n=$(printf '%s' "$1" | wc -c)
  printf "\\x$(printf '%02x' $((n / 256)))\\x$(printf '%02x' $((n % 256)))"
  printf '%s' "$1"
}
{ printf '\x00'; lenpre 'C=CN, ST=Shanghai, O=Bank, CN=A10'; lenpre 'CN=A1'; printf '\x00'; } \
    > "$seeds/bank_dn/st.bin"
{ printf '\x00'; lenpre 'C=CN, title=SM2 user, CN=张三'; lenpre 'O=x\, CN=y + T=S, CN=张三'
  printf '\x01'; } > "$seeds/bank_dn/sm2.bin"
for c in rsa sm2 sm2rsa; do
  { printf '\x01'; lenpre 'CN=中文'; cat "$seeds/x509/$c.der"; } > "$seeds/bank_dn/$c.bin"
  { printf '\x01'; cat "$seeds/x509/$c.der"; } > "$seeds/bank_der/$c.bin"
done
# A critical keyUsage and a version 1 certificate, both past 2050
# (GeneralizedTime), and BER headers (even first byte): long, indefinite,
# high tag numbers.
ossl req -x509 -new -key "$w/rsa.key" -sha256 -subj "/CN=ku" -days 12000 -set_serial 3 \
    -addext "keyUsage=critical,keyCertSign" -outform DER -out "$w/ku.der"
{ printf '\x01'; cat "$w/ku.der"; } > "$seeds/bank_der/keyusage.bin"
ossl x509 -x509toreq -in "$seeds/x509/rsa.der" -inform DER -signkey "$w/rsa.key" -out "$w/v1.csr"
ossl x509 -req -in "$w/v1.csr" -signkey "$w/rsa.key" -days 12000 -outform DER -out "$w/v1.der"
{ printf '\x01'; cat "$w/v1.der"; } > "$seeds/bank_der/v1.bin"
printf '\x00\x30\x82\x01\x00' > "$seeds/bank_der/long.bin"
printf '\x00\x30\x80\x02\x01\x05\x00\x00' > "$seeds/bank_der/indefinite.bin"
printf '\x00\xbf\x87\x68\x81\x80' > "$seeds/bank_der/hightag.bin"
# Package calls (first byte of each: the call): a form item (number, name,
# value, flag), a file item, a text code, a splitter, clearing.
printf '\x00\x011\x00\x06Amount\x00\x06100.00\x31\x01\x00\x05a.txt\x00\x03abc\x02\x00\x00\x03\xe9\x03\x00\x02##\x00\x02\x04' \
    > "$seeds/bank_package/calls.bin"
# Hash names (a container type, the name, whether one is given).
printf '\x01\x06SHA256\x01' > "$seeds/bank_hash_name/sha256.bin"
printf '\x02\x03sm3\x01' > "$seeds/bank_hash_name/sm3.bin"
# Certificate requests (first byte 0) of an SM2 and an RSA key, a list of
# two SM2 key blobs (1) and a request list (2).
{ printf '\x00'; openssl req -in "$w/leaf.csr" -outform DER; } > "$seeds/bank_request_keys/sm2.bin"
ossl req -new -key "$w/rsa.key" -sha256 -subj "/ST=Shanghai/CN=RSA" -outform DER -out "$w/rsa.csr"
{ printf '\x00'; cat "$w/rsa.csr"; } > "$seeds/bank_request_keys/rsa.bin"
{ printf '\x01\x00\x20'; head -c 32 /dev/zero; printf '\x00\x20'; head -c 32 /dev/zero
  printf '||\x00\x20'; head -c 32 /dev/zero; printf '\x00\x20'; head -c 32 /dev/zero; } \
    > "$seeds/bank_request_keys/list.bin"
printf '\x02C=CN,ST=Shanghai,CN=张三|RSA2048|SHA256|2||CN=b|SM2|SM3|3' > "$seeds/bank_request_keys/groups.bin"
# Certificate lists: a PKCS#7 certificate set, and DER certificates end to end.
cp "$seeds/pkcs7/bundle.der" "$seeds/bank_cert_list/bundle.der"
cat "$seeds/x509/rsa.der" "$seeds/x509/sm2.der" > "$seeds/bank_cert_list/two.der"

# Display lists of the transaction window: UTF-8 items with item 2 bold, and
# GBK items (姓名:朱镕基) in bold, each behind the flows' encoding byte.
utf8='Payee:Li Si\0Amount:100.00\0\0'
printf "\\x02\\x00\\x01\\x00\\x1b$utf8\\x00\\x02\\x00\\x01\\x0c\\x00\\x03\\x00\\x02\\x00\\x02\\x00\\x04\\x00\\x01\\x02" \
    > "$seeds/display_list/utf8.bin"
gbk='\xd0\xd5\xc3\xfb:\xd6\xec\xe9\x46\xbb\xf9\0\0'
printf "\\x01\\x00\\x01\\x00\\x0d$gbk\\x00\\x02\\x00\\x01\\x0c\\x00\\x03\\x00\\x02\\x00\\x01" \
    > "$seeds/display_list/gbk.bin"

# Transaction XML: a group "S" of 3 "I" and 4 "V" in UTF-8 with a display
# language, the same declared GBK, and markup in a comment, CDATA and values.
tx='<I><D>Amount</D></I><I><D>Payee</D></I><I><D>Date</D></I>'
tx+='<V><D>100.00</D></V><V><D>Li</D></V><V/><V><D>2026</D></V>'
printf '<?xml version="1.0" encoding="UTF-8"?><R xml:lang="zh"><S>%s</S></R>' "$tx" \
    > "$seeds/trans_xml/utf8.xml"
printf '<?xml version="1.0" encoding="GBK"?><R><S>\xd6\xd0%s</S></R>' "$tx" > "$seeds/trans_xml/gbk.xml"
printf '<R a="/>" b='"'"'</R>'"'"'><!-- <S> --><S><![CDATA[<X/>]]>&#60;&lt;%s</S></R>' "$tx" \
    > "$seeds/trans_xml/markup.xml"

# Slot-table steps (first byte of each: 0 patch anywhere, 1 a process record,
# 2 a slot's name, presence, flags and label, 3 to 5 the readers, 6
# registration, 7 a wait, 8 unregistration, 9 clearing): a registration whose
# record then holds an event word out of range, and a present slot read by
# name and number.
st="$seeds/slot_table"
printf '\006\000\315\310\004\377\377\377\177\007\010' > "$st/word"
{ printf '\002\001\000\012Reader 01\000\001\010\003\000\000\000\000\000\000\000\004K\000Y\000';
  printf '\005\000\006Reader\004\003\001\004\001\006\007'; } > "$st/present"

# Slot records for the device box text (slot, filler byte, name with a 2-byte
# length, presence, token information and label with 1-byte lengths): a
# simulated key's record with a 16-character serial number and a blank-padded
# label, and a label with a lone surrogate.
dt="$seeds/device_text"
{ printf '\x00\x20\x00\x13KEYSIM Reader 00 00\x01\x60'; head -c 80 /dev/zero
  printf 'KSIM00011234567;\x40'
  echo '4b0045005900530049004d0020003000300030003100202020202020202020202020202020202020202020202020202020202020202020202020202020202020' | xxd -r -p; } > "$dt/keysim"
printf '\x01\x00\x00\x01R\x01\x00\x04A\x00\x00\xd8' > "$dt/surrogate"

# Request-pipe frames: the three requests in the short form one after the
# other, and one in the long form; the key daemon's record.
pr="$seeds/pipe_request"
printf '\x1cTQUIEx_VerifyPin i1 PID:4242\x1cTQUIEx_ChangePin i0 PID:4242\x16TQUIEx_InitToken PID:7' \
    > "$pr/three"
printf '\x82\x00\x1cTQUIEx_VerifyPin i1 PID:4242' > "$pr/long"
printf 'kfbdaemon 4242 123456 0 0 ready\n' > "$pr/record"

# One target: its output goes to a log of its own, printed when it ends.
fuzz_one() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus"
  local bin
  bin=$(find "$build" -name "fuzz_$t" -type f -perm -u+x | head -n 1)
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-$t-" "$corpus" "$seeds/$t" \
      > "$build/fuzz-$t.log" 2>&1
}

run_all() {
  local status=0 running=0 t
  declare -A names=()
  finished() {
    local pid=$1 rc=$2 t=${names[$pid]}
    cat "$build/fuzz-$t.log"
    if [ "$rc" -ne 0 ]; then
      echo "run-fuzz: fuzz_$t FAILED (artifacts: $build/fuzz-$t-*)"
      status=1
    else
      echo "run-fuzz: fuzz_$t passed"
    fi
  }
  wait_one() {
    local pid rc=0
    wait -n -p pid || rc=$?
    finished "$pid" "$rc"
    running=$((running - 1))
  }
  for t in $targets; do
    [ "$running" -ge "$jobs" ] && wait_one
    echo "run-fuzz: fuzz_$t for ${seconds}s"
    fuzz_one "$t" &
    names[$!]=$t
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do wait_one; done
  return $status
}
tq_stage fuzz/run run_all

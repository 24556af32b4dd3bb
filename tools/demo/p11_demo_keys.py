#!/usr/bin/python3
# For the demonstration: an RSA-2048 and an SM2 key made by OpenSSL, imported
# through the PKCS#11 module into the key of slot SLOT (logged in with PIN),
# and their public keys read back through the module as PEM files in WORK
# (rsa.pub.pem, sm2.pub.pem), with the CKA_ID the module gave each key pair in
# hex (rsa.id, sm2.id).
#   p11_demo_keys.py MODULE SLOT PIN WORK
import os
import struct
import subprocess
import sys

import PyKCS11

# The DER pieces of the module's check scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "p11-e2e"))
from p11check import der_items as items, length  # noqa: E402

CKK_SM2 = 0x00010001
CKA_SM2_CURVE, CKA_SM2_X, CKA_SM2_Y, CKA_SM2_D = 0x00010001, 0x00010002, 0x00010003, 0x00010004
CKA_SM2_BITS = 0x00010005
SM2_CURVE = bytes.fromhex("06082a811ccf5501822d")
SM2_SPKI = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")

module, slot, pin, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


def path(name):
    return os.path.join(work, name)


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True, timeout=120).stdout


def integer(b):
    b = b.lstrip(b"\0")
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + length(len(b)) + b


def value(s, o, a):
    return bytes(s.getAttributeValue(o, [a], allAsBinary=True)[0])


def public(s, label, name):
    found = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                           (PyKCS11.CKA_LABEL, label)])
    if len(found) != 1:
        sys.exit("no public key %s on the key" % label)
    with open(path(name + ".id"), "w") as f:
        f.write(value(s, found[0], PyKCS11.CKA_ID).hex())
    return found[0]


lib = PyKCS11.PyKCS11Lib()
lib.load(module)
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login(pin)

openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
        path("rsa.pem"))
(_, body), = items(openssl("rsa", "-in", path("rsa.pem"), "-outform", "DER", "-traditional"))
v = [x[1].lstrip(b"\0") for x in items(body)]
s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_TOKEN, True),
                (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, "demo-rsa"),
                (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_MODULUS, v[1]),
                (PyKCS11.CKA_PUBLIC_EXPONENT, v[2]),
                (PyKCS11.CKA_PRIVATE_EXPONENT, v[3]), (PyKCS11.CKA_PRIME_1, v[4]),
                (PyKCS11.CKA_PRIME_2, v[5]), (PyKCS11.CKA_EXPONENT_1, v[6]),
                (PyKCS11.CKA_EXPONENT_2, v[7]), (PyKCS11.CKA_COEFFICIENT, v[8])])

openssl("genpkey", "-algorithm", "SM2", "-out", path("sm2.pem"))
(_, body), = items(openssl("pkey", "-in", path("sm2.pem"), "-outform", "DER", "-traditional"))
fields = items(body)
point = [x for x in fields if x[0] == 0xA1][0][1][3:]  # BIT STRING: 03 42 00 04 X Y
s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
                (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
                (PyKCS11.CKA_LABEL, "demo-sm2"), (PyKCS11.CKA_SIGN, True),
                (CKA_SM2_CURVE, SM2_CURVE),
                (CKA_SM2_BITS, struct.pack("=Q", 256)), (CKA_SM2_X, point[1:33]),
                (CKA_SM2_Y, point[33:65]), (CKA_SM2_D, fields[1][1])])
s.closeSession()

# A new session reads the containers: the public keys as the module has them.
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
pub = public(s, "demo-rsa", "rsa")
body = integer(value(s, pub, PyKCS11.CKA_MODULUS)) + integer(
    value(s, pub, PyKCS11.CKA_PUBLIC_EXPONENT))
with open(path("rsa.pub.der"), "wb") as f:
    f.write(b"\x30" + length(len(body)) + body)
openssl("rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path("rsa.pub.der"), "-pubout",
        "-out", path("rsa.pub.pem"))
pub = public(s, "demo-sm2", "sm2")
with open(path("sm2.pub.der"), "wb") as f:
    f.write(SM2_SPKI + b"\x04" + value(s, pub, CKA_SM2_X) + value(s, pub, CKA_SM2_Y))
openssl("pkey", "-pubin", "-inform", "DER", "-in", path("sm2.pub.der"), "-out",
        path("sm2.pub.pem"))
s.closeSession()
print("imported an RSA-2048 key (demo-rsa) and an SM2 key (demo-sm2) made by OpenSSL")

#!/usr/bin/python3
# A PKCS#11 host in Python (Debian's python3-pykcs11) over the module named
# first: "sessions A B USERPIN SOPIN" opens, logs in and closes sessions on
# the keys of slots A and B and prints what it saw, one key=value a line;
# "flags S" prints the token flags and serial number of slot S; "objects S
# USERPIN" makes, reads, changes and destroys session objects on slot S;
# "list S USERPIN" prints every object of slot S after a login; "sm2 S
# USERPIN LABEL X Y D CERTFILE SUBJECT" writes an SM2 key pair and its
# certificate (DER, its subject in hex) as token objects.
import struct
import sys

import PyKCS11


def handle(session):
    return session.session.value()


def code(fn):
    try:
        fn()
        return "ok"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value))


def objects(lib, slot, user):
    # Session data objects made, found, read, changed and destroyed; a
    # private one needs the login.
    s = lib.openSession(slot, PyKCS11.CKF_RW_SESSION)
    data = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, False),
            (PyKCS11.CKA_LABEL, "note"), (PyKCS11.CKA_VALUE, b"\x01\x02\x03")]
    o = s.createObject(data)
    print("created=%d" % o.value())
    print("found=%s" % ",".join(str(x.value()) for x in
                               s.findObjects([(PyKCS11.CKA_LABEL, "note")])))
    print("value=%s" % bytes(s.getAttributeValue(o, [PyKCS11.CKA_VALUE])[0]).hex())
    s.setAttributeValue(o, [(PyKCS11.CKA_LABEL, "renamed")])
    print("label=%s" % s.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0])
    c = s.createObject(data[:2] + [(PyKCS11.CKA_LABEL, "second")])
    print("second=%d" % c.value())
    s.destroyObject(o)
    print("destroyed=%s" % code(lambda: s.getAttributeValue(o, [PyKCS11.CKA_LABEL])))
    private = data + [(PyKCS11.CKA_PRIVATE, True)]
    print("privatePublic=%s" % code(lambda: s.createObject(private)))
    s.login(user)
    print("privateUser=%s" % code(lambda: s.createObject(private)))
    s.logout()
    print("afterLogout=%d" % len(s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])))
    s.closeSession()


CKK_SM2 = 0x00010001
CKA_SM2_CURVE, CKA_SM2_X, CKA_SM2_Y, CKA_SM2_D, CKA_SM2_BITS = range(0x00010001, 0x00010006)


def value(s, o, t):
    try:
        return bytes(s.getAttributeValue(o, [t], True)[0]).hex()
    except PyKCS11.PyKCS11Error:
        return "-"


def listing(lib, slot, user):
    # One line an object: class, label, ID and the key's value (modulus, or
    # X and Y) or the certificate, in hex.
    s = lib.openSession(slot)
    s.login(user)
    for o in s.findObjects([]):
        cls = s.getAttributeValue(o, [PyKCS11.CKA_CLASS])[0]
        label, ident = value(s, o, PyKCS11.CKA_LABEL), value(s, o, PyKCS11.CKA_ID)
        if cls == PyKCS11.CKO_CERTIFICATE:
            v = value(s, o, PyKCS11.CKA_VALUE)
        elif value(s, o, PyKCS11.CKA_KEY_TYPE) == struct.pack("=Q", CKK_SM2).hex():
            v = value(s, o, CKA_SM2_X) + value(s, o, CKA_SM2_Y)
        else:
            v = value(s, o, PyKCS11.CKA_MODULUS)
        print("object=%d %s %s %s" % (cls, label, ident, v))
    s.logout()
    s.closeSession()


def sm2(lib, slot, user, label, x, y, d, certfile, subject):
    # The private key, its public key and its certificate in one session.
    s = lib.openSession(slot, PyKCS11.CKF_RW_SESSION)
    s.login(user)
    x, y, d = bytes.fromhex(x), bytes.fromhex(y), bytes.fromhex(d)
    common = [(PyKCS11.CKA_KEY_TYPE, CKK_SM2), (PyKCS11.CKA_TOKEN, True),
              (PyKCS11.CKA_LABEL, label), (CKA_SM2_CURVE, b"ChinaSM2Curve"),
              (CKA_SM2_BITS, struct.pack("=Q", 256)), (CKA_SM2_X, x), (CKA_SM2_Y, y)]
    print("private=%s" % code(lambda: s.createObject(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_PRIVATE, True),
         (PyKCS11.CKA_SIGN, True), (CKA_SM2_D, d)] + common)))
    print("public=%s" % code(lambda: s.createObject(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_VERIFY, True)] + common)))
    der = open(certfile, "rb").read()
    print("certificate=%s" % code(lambda: s.createObject(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
         (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_SUBJECT, bytes.fromhex(subject)),
         (PyKCS11.CKA_VALUE, der)])))
    s.logout()
    s.closeSession()


def main():
    module, what = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    if what in ("flags", "serial"):
        info = lib.getTokenInfo(int(sys.argv[3]))
        print("flags=%d" % info.flags)
        print("serial=%s" % info.serialNumber.strip())
        return
    if what == "objects":
        objects(lib, int(sys.argv[3]), sys.argv[4])
        return
    if what == "list":
        listing(lib, int(sys.argv[3]), sys.argv[4])
        return
    if what == "sm2":
        sm2(lib, int(sys.argv[3]), *sys.argv[4:11])
        return
    a, b, user, so = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
    rw = PyKCS11.CKF_RW_SESSION
    s1 = lib.openSession(a, rw)
    s2 = lib.openSession(b)
    print("handles=%d,%d" % (handle(s1), handle(s2)))
    print("states=%d,%d" % (s1.getSessionInfo().state, s2.getSessionInfo().state))
    print("serialFlagMissing=%d" % (s2.getSessionInfo().flags & ~PyKCS11.CKF_SERIAL_SESSION))
    s2.closeSession()
    s3 = lib.openSession(b)
    print("reused=%d" % handle(s3))
    s3.closeSession()
    # The officer on slot A: no read-only session there.
    s1.login(so, PyKCS11.CKU_SO)
    print("roWhileOfficer=%s" % code(lambda: lib.openSession(a)))
    s1.logout()
    # A user on slot A, slot B stays public.
    s4 = lib.openSession(b)
    s1.login(user)
    print("userOnFirstOtherPublic=%d,%d" % (s1.getSessionInfo().state,
                                             s4.getSessionInfo().state))
    # Closing every session of slot B leaves slot A's.
    lib.closeAllSessions(b)
    print("closeAllSecond=%s,%s" % (code(lambda: s4.getSessionInfo()),
                                    code(lambda: s1.getSessionInfo())))
    s1.logout()
    s1.closeSession()


main()

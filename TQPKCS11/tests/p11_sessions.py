#!/usr/bin/python3
# A PKCS#11 host in Python (Debian's python3-pykcs11) over the module named
# first: "sessions A B USERPIN SOPIN" opens, logs in and closes sessions on
# the keys of slots A and B and prints what it saw, one key=value a line;
# "flags S" prints the token flags and serial number of slot S; "objects S
# USERPIN" makes, reads, changes and destroys session objects on slot S.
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

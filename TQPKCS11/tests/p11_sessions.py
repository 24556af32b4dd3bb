#!/usr/bin/python3
# A PKCS#11 host in Python (Debian's python3-pykcs11) over the module named
# first: "sessions A B USERPIN SOPIN" opens, logs in and closes sessions on
# the keys of slots A and B and prints what it saw, one key=value a line;
# "flags S" prints the token flags and serial number of slot S.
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


def main():
    module, what = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    if what in ("flags", "serial"):
        info = lib.getTokenInfo(int(sys.argv[3]))
        print("flags=%d" % info.flags)
        print("serial=%s" % info.serialNumber.strip())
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

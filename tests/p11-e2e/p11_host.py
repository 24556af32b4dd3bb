#!/usr/bin/python3
# A PKCS#11 host in Python (Debian's python3-pykcs11) over the module named
# on the command line: "info" prints what the module reports, one key=value
# line each; "wait" waits for one slot event and prints its slot; "objects S
# PIN" runs the object cases on slot S; "twoslots A B PIN" the logout and
# close of slot A with private objects on both.
import sys

import PyKCS11


def number(mechanism):
    # PyKCS11 names the codes it knows; the others stay numbers.
    value = PyKCS11.CKM.get(mechanism, mechanism)
    return "0x%x" % value if isinstance(value, int) else str(value)


def name_vendor_codes():
    # PyKCS11 knows no vendor mechanism: it would fail on the module's list.
    for code in list(range(0x10001, 0x10010)) + list(range(0x80000001, 0x80000005)):
        if code not in PyKCS11.CKM:
            PyKCS11.CKM[code] = "CKM_VENDOR_0x%x" % code
            PyKCS11.CKM["CKM_VENDOR_0x%x" % code] = code


def code(fn):
    try:
        fn()
        return "ok"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value))


def c(name):
    return getattr(PyKCS11, name)


def data(label, **flags):
    t = [(c("CKA_CLASS"), c("CKO_DATA")), (c("CKA_LABEL"), label)]
    return t + [(c("CKA_" + k.upper()), v) for k, v in flags.items()]


def key(cls, kind, *rest):
    return [(c("CKA_CLASS"), c(cls)), (c("CKA_KEY_TYPE"), c(kind))] + list(rest)


KINDS = {
    "data": data("d", value=b"\x01\x02"),
    "x509": [(c("CKA_CLASS"), c("CKO_CERTIFICATE")), (c("CKA_CERTIFICATE_TYPE"), c("CKC_X_509")),
             (c("CKA_SUBJECT"), b"\x30\x00"), (c("CKA_VALUE"), bytes(range(1, 200)))],
    "rsaPublic": key("CKO_PUBLIC_KEY", "CKK_RSA", (c("CKA_MODULUS"), bytes(range(1, 129))),
                     (c("CKA_PUBLIC_EXPONENT"), b"\x01\x00\x01")),
    "rsaPrivate": key("CKO_PRIVATE_KEY", "CKK_RSA", (c("CKA_MODULUS"), bytes(range(1, 129))),
                      (c("CKA_PUBLIC_EXPONENT"), b"\x01\x00\x01"),
                      (c("CKA_PRIVATE_EXPONENT"), bytes(range(1, 129))),
                      (c("CKA_PRIME_1"), bytes(range(1, 65))), (c("CKA_PRIME_2"), bytes(range(1, 65))),
                      (c("CKA_EXPONENT_1"), bytes(range(1, 65))),
                      (c("CKA_EXPONENT_2"), bytes(range(1, 65))),
                      (c("CKA_COEFFICIENT"), bytes(range(1, 65))), (c("CKA_SENSITIVE"), True)),
    "ecPublic": key("CKO_PUBLIC_KEY", "CKK_EC",
                    (c("CKA_EC_PARAMS"), bytes.fromhex("06082a8648ce3d030107")),
                    (c("CKA_EC_POINT"), bytes(range(1, 68)))),
    "aes": key("CKO_SECRET_KEY", "CKK_AES", (c("CKA_VALUE"), bytes(range(1, 17)))),
    "des3": key("CKO_SECRET_KEY", "CKK_DES3", (c("CKA_VALUE"), bytes(range(1, 25))),
                (c("CKA_EXTRACTABLE"), False)),
    "generic": key("CKO_SECRET_KEY", "CKK_GENERIC_SECRET", (c("CKA_VALUE"), bytes(range(1, 21))),
                   (c("CKA_SENSITIVE"), True)),
}


def objects(lib, slot, pin):
    rw = lib.openSession(slot, PyKCS11.CKF_RW_SESSION)
    ro = lib.openSession(slot)
    first = rw.createObject(data("first"))
    print("first=%d" % first.value())
    rw.destroyObject(first)
    print("next=%d" % rw.createObject(data("next")).value())
    o = rw.createObject([(c("CKA_CLASS"), c("CKO_DATA"))])
    token, private, modifiable, label = rw.getAttributeValue(
        o, [c("CKA_TOKEN"), c("CKA_PRIVATE"), c("CKA_MODIFIABLE"), c("CKA_LABEL")])
    print("defaults=%s,%s,%s,[%s]" % (token, private, modifiable, label))
    print("setClass=%s" % code(lambda: rw.setAttributeValue(o, [(c("CKA_CLASS"), 1)])))
    print("setToken=%s" % code(lambda: rw.setAttributeValue(o, [(c("CKA_TOKEN"), True)])))
    print("setLabel=%s" % code(lambda: rw.setAttributeValue(o, [(c("CKA_LABEL"), "n")])))
    print("objectId=%s" % code(lambda: rw.createObject(data("x") + [(c("CKA_OBJECT_ID"), b"\x06")])))
    print("vendorClass=%s" % code(lambda: rw.createObject([(c("CKA_CLASS"), 0x80000000)])))
    print("roPrivate=%s" % code(lambda: ro.createObject(data("p", private=True))))
    print("roToken=%s" % code(lambda: ro.createObject(data("t", token=True))))
    print("rwPrivate=%s" % code(lambda: rw.createObject(data("p", private=True))))
    rw.login(pin)
    print("roUserToken=%s" % code(lambda: ro.createObject(data("t", token=True))))
    for name, template in KINDS.items():
        # PyKCS11 has no C_CopyObject: copies go through the C host.
        made = rw.createObject(template)
        rw.setAttributeValue(made, [(c("CKA_LABEL"), "changed")])
        cls, lab = rw.getAttributeValue(made, [c("CKA_CLASS"), c("CKA_LABEL")])
        print("kind.%s=%d,%s,%s" % (name, cls, lab,
                                    code(lambda: rw.destroyObject(made))))
    s = rw.createObject(KINDS["generic"] + [(c("CKA_LABEL"), "secret")])
    value, lab, always = rw.getAttributeValue(
        s, [c("CKA_VALUE"), c("CKA_LABEL"), c("CKA_ALWAYS_SENSITIVE")])
    print("sensitive=%s,%s,%s" % (value, lab, always))
    u = rw.createObject(KINDS["des3"])
    value, never = rw.getAttributeValue(u, [c("CKA_VALUE"), c("CKA_NEVER_EXTRACTABLE")])
    print("unextractable=%s,%s" % (value, never))
    r = rw.createObject(KINDS["rsaPrivate"])
    exponent, modulus = rw.getAttributeValue(r, [c("CKA_PRIVATE_EXPONENT"), c("CKA_MODULUS")])
    print("rsaSensitive=%s,%d" % (exponent, len(modulus)))
    print("setSensitiveFalse=%s" % code(lambda: rw.setAttributeValue(r, [(c("CKA_SENSITIVE"), False)])))
    clock = rw.createObject([(c("CKA_CLASS"), c("CKO_HW_FEATURE")),
                             (c("CKA_HW_FEATURE_TYPE"), c("CKH_CLOCK")),
                             (c("CKA_VALUE"), b"2026121512000000"), (c("CKA_LABEL"), "hw")])
    print("hw=%d,%d" % (len(rw.findObjects([(c("CKA_LABEL"), "hw")])),
                        len(rw.findObjects([(c("CKA_LABEL"), "hw"),
                                            (c("CKA_CLASS"), c("CKO_HW_FEATURE"))]))))
    rw.destroyObject(clock)
    rw.createObject(data("seen", private=True))
    rw.createObject(data("seen", token=True))
    print("userSees=%d" % len(rw.findObjects([(c("CKA_LABEL"), "seen")])))
    rw.logout()
    print("publicSees=%d" % len(rw.findObjects([(c("CKA_LABEL"), "seen")])))
    print("keptPrivate=%s" % code(lambda: rw.getAttributeValue(s, [c("CKA_LABEL")])))
    rw.closeSession()
    ro.closeSession()


def twoslots(lib, a, b, pin):
    sa = lib.openSession(a, PyKCS11.CKF_RW_SESSION)
    sb = lib.openSession(b, PyKCS11.CKF_RW_SESSION)
    sa.login(pin)
    sb.login(pin)
    pa = sa.createObject(data("a", private=True))
    ta = sa.createObject(data("a", private=True, token=True))
    pb = sb.createObject(data("b", private=True))
    tb = sb.createObject(data("b", private=True, token=True))
    sa.logout()
    print("aAfterLogout=%s,%s" % (code(lambda: sa.getAttributeValue(pa, [c("CKA_LABEL")])),
                                  code(lambda: sa.getAttributeValue(ta, [c("CKA_LABEL")]))))
    print("bAfterLogout=%s,%s,%d" % (code(lambda: sb.getAttributeValue(pb, [c("CKA_LABEL")])),
                                     code(lambda: sb.getAttributeValue(tb, [c("CKA_LABEL")])),
                                     len(sb.findObjects([(c("CKA_LABEL"), "b")]))))
    sa.login(pin)
    found = sa.findObjects([(c("CKA_LABEL"), "a")])
    print("aRelogin=%d,%s" % (len(found), "new" if found and found[0].value() not in
                              (pa.value(), ta.value()) else "old"))
    sa.closeSession()
    print("bAfterClose=%s,%s,%d" % (code(lambda: sb.getAttributeValue(pb, [c("CKA_LABEL")])),
                                    code(lambda: sb.getAttributeValue(tb, [c("CKA_LABEL")])),
                                    len(sb.findObjects([(c("CKA_LABEL"), "b")]))))
    sb.logout()
    sb.closeSession()


def main():
    name_vendor_codes()
    module, what = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    if what == "objects":
        objects(lib, int(sys.argv[3]), sys.argv[4])
        return
    if what == "twoslots":
        twoslots(lib, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return
    if what == "wait":
        print("event=%d" % lib.waitForSlotEvent(), flush=True)
        print("again=%d" % lib.waitForSlotEvent(), flush=True)
        try:
            lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)
            print("dontblock=event")
        except PyKCS11.PyKCS11Error as e:
            print("dontblock=0x%x" % e.value)
        return
    info = lib.getInfo()
    print("cryptokiVersion=%d.%d" % tuple(info.cryptokiVersion))
    print("libraryVersion=%d.%d" % tuple(info.libraryVersion))
    print("manufacturerID=[%s]" % info.manufacturerID)
    print("allSlots=%s" % ",".join(str(s) for s in lib.getSlotList(tokenPresent=False)))
    slots = lib.getSlotList(tokenPresent=True)
    print("slots=%s" % ",".join(str(s) for s in slots))
    for s in slots:
        t = lib.getTokenInfo(s)
        print("token%d.label=[%s]" % (s, t.label))
        print("token%d.serial=[%s]" % (s, t.serialNumber))
        for f in ("ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount",
                  "ulRwSessionCount", "ulMaxPinLen", "ulMinPinLen", "ulTotalPublicMemory",
                  "ulFreePublicMemory", "flags"):
            print("token%d.%s=%d" % (s, f, getattr(t, f)))
        mechs = lib.getMechanismList(s)
        print("token%d.mechanisms=%s" % (s, ",".join(number(m) for m in mechs)))
        for label, name in (("rsaInfo", "CKM_RSA_PKCS"), ("sm2Info", "CKM_VENDOR_0x10001"),
                            ("sha1Info", "CKM_SHA_1")):
            mi = lib.getMechanismInfo(s, name)
            print("token%d.%s=%d,%d,0x%x" % (s, label, mi.ulMinKeySize, mi.ulMaxKeySize,
                                             mi.flags))


main()

#!/usr/bin/python3
# A PKCS#11 host in Python (Debian's python3-pykcs11) over the module named
# on the command line: "info" prints what the module reports, one key=value
# line each; "wait" waits for one slot event and prints its slot.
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


def main():
    name_vendor_codes()
    module, what = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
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

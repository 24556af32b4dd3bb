#!/usr/bin/python3
# Signatures, verification, digests and HMACs of the module named first, on
# the key of slot SLOT, logged in with PIN, files in WORK:
#   keys   MODULE SLOT PIN WORK   imports OpenSSL's RSA-1024, RSA-2048 and SM2
#                                 keys into containers, writes their public
#                                 keys (read through the module) as PEM files
#   rsakeys MODULE SLOT PIN WORK  the RSA keys alone
#   rsa    MODULE SLOT PIN WORK   RSA through pkcs11-tool, checked by OpenSSL
#   sm2    MODULE SLOT PIN WORK   SM2 through python3-pykcs11, checked by OpenSSL
#   digest MODULE SLOT PIN WORK   pkcs11-tool --hash and SM3/MD2 digests
#   hmac   MODULE SLOT PIN WORK   the HMACs against openssl mac
#   peers  MODULE SLOT PIN WORK   p11tool --test-sign and the OpenSSL engine
#   dual   MODULE SLOT PIN WORK   both keys of a container under their certificates
#   loop   MODULE SLOT PIN WORK N N RSA and SM2 signatures for a second process
#   sessionkeys MODULE SLOT PIN WORK  peers' RSA and SM2 public keys as session
#                                 objects: their verifications and encryptions
#                                 against OpenSSL
# Every check prints "name=ok" or "name=FAIL ..." on a line of its own.
import hashlib
import hmac as pyhmac
import os
import struct
import subprocess
import sys

import PyKCS11

import p11check

CKM_SM2_SIGN = 0x00010002
CKM_SM2_SIGN_ALT = 0x00010004
CKM_SM3 = 0x00010005
CKK_SM2 = 0x00010001
CKA_SM2_CURVE, CKA_SM2_X, CKA_SM2_Y, CKA_SM2_D = 0x00010001, 0x00010002, 0x00010003, 0x00010004
CKA_SM2_BITS = 0x00010005
SM2_CURVE = bytes.fromhex("06082a811ccf5501822d")
SM2_ID = "1234567812345678"
SM2_SPKI = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")

module, what, slot, pin, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
checks = p11check.Checks(work)
report, path, write, read = checks.report, checks.path, checks.write, checks.read
der_items, length = p11check.der_items, p11check.length


def run(argv, merge=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT if merge else subprocess.PIPE, timeout=120)
    return r.returncode, r.stdout if merge or r.returncode == 0 else r.stdout + r.stderr


def openssl(*args):
    # Its output alone: some of it is binary.
    return run(["openssl"] + list(args), merge=False)


def tool(*args):
    return run(["pkcs11-tool", "--module", module, "--slot", str(slot)] + list(args))


def code(fn):
    try:
        fn()
        return "ok"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR.get(e.value, hex(e.value))


lib = PyKCS11.PyKCS11Lib()
lib.load(module)


def session():
    s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    try:
        s.login(pin)
    except PyKCS11.PyKCS11Error as e:
        if e.value != PyKCS11.CKR_USER_ALREADY_LOGGED_IN:
            raise
    return s


def one(s, cls, label):
    found = s.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_LABEL, label)])
    return found[0] if len(found) == 1 else None


def attr(s, o, a):
    return bytes(s.getAttributeValue(o, [a], allAsBinary=True)[0])


def rsa_parts(pem):
    # The RSAPrivateKey's INTEGERs of the PEM file: version, n, e, d, p, q,
    # dp, dq, qinv.
    rc, der = openssl("rsa", "-in", path(pem), "-outform", "DER", "-traditional")
    (_, body), = der_items(der)
    return [x[1].lstrip(b"\0") for x in der_items(body)]


def keys(with_sm2=True):
    s = session()
    for bits in (1024, 2048):
        label = "rsa%d" % bits
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                "-out", path(label + ".pem"))
        v = rsa_parts(label + ".pem")
        s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                        (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_TOKEN, True),
                        (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, label),
                        (PyKCS11.CKA_ID, bytes([bits // 1024])), (PyKCS11.CKA_SIGN, True),
                        (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_MODULUS, v[1]),
                        (PyKCS11.CKA_PUBLIC_EXPONENT, v[2]),
                        (PyKCS11.CKA_PRIVATE_EXPONENT, v[3]), (PyKCS11.CKA_PRIME_1, v[4]),
                        (PyKCS11.CKA_PRIME_2, v[5]), (PyKCS11.CKA_EXPONENT_1, v[6]),
                        (PyKCS11.CKA_EXPONENT_2, v[7]), (PyKCS11.CKA_COEFFICIENT, v[8])])
    if not with_sm2:
        s.closeSession()
        return rsa_public()
    openssl("genpkey", "-algorithm", "SM2", "-out", path("sm2.pem"))
    rc, der = openssl("pkey", "-in", path("sm2.pem"), "-outform", "DER", "-traditional")
    (_, body), = der_items(der)
    items = der_items(body)
    d = items[1][1]
    point = [x for x in items if x[0] == 0xA1][0][1][3:]  # BIT STRING: 03 42 00 04 X Y
    s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
                    (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
                    (PyKCS11.CKA_LABEL, "sm2"), (PyKCS11.CKA_ID, b"\x03"),
                    (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_DECRYPT, True),
                    (CKA_SM2_CURVE, SM2_CURVE), (CKA_SM2_BITS, struct.pack("=Q", 256)),
                    (CKA_SM2_X, point[1:33]), (CKA_SM2_Y, point[33:65]), (CKA_SM2_D, d)])
    s.closeSession()
    rsa_public()
    sm2_public(point)


def rsa_public():
    # A new session reads the containers: the public keys as the module has them.
    s = session()
    for label in ("rsa1024", "rsa2048"):
        pub = one(s, PyKCS11.CKO_PUBLIC_KEY, label)
        report("pub." + label, pub is not None)
        if pub is None:
            continue
        n = attr(s, pub, PyKCS11.CKA_MODULUS)
        e = attr(s, pub, PyKCS11.CKA_PUBLIC_EXPONENT)
        # RSAPublicKey in DER, then PEM through OpenSSL.
        def integer(b):
            b = b.lstrip(b"\0")
            if b[0] & 0x80:
                b = b"\0" + b
            return b"\x02" + length(len(b)) + b
        body = integer(n) + integer(e)
        write(label + ".pub.der", b"\x30" + length(len(body)) + body)
        rc, out = openssl("rsa", "-RSAPublicKey_in", "-inform", "DER", "-in",
                          path(label + ".pub.der"), "-pubout", "-out", path(label + ".pub.pem"))
        rc2, mine = openssl("rsa", "-in", path(label + ".pem"), "-pubout")
        report("pubmatch." + label, rc == 0 and mine == read(label + ".pub.pem"), out)
        report("id." + label, len(attr(s, pub, PyKCS11.CKA_ID)) > 0)
    s.closeSession()


def sm2_public(point):
    s = session()
    pub = one(s, PyKCS11.CKO_PUBLIC_KEY, "sm2")
    report("pub.sm2", pub is not None)
    if pub is not None:
        xy = attr(s, pub, CKA_SM2_X) + attr(s, pub, CKA_SM2_Y)
        report("pubmatch.sm2", xy == point[1:65])
        write("sm2.pub.der", SM2_SPKI + b"\x04" + xy)
        rc, out = openssl("pkey", "-pubin", "-inform", "DER", "-in", path("sm2.pub.der"),
                          "-out", path("sm2.pub.pem"))
        report("sm2.pub.pem", rc == 0, out)
    s.closeSession()


def key_id(label):
    s = session()
    o = one(s, PyKCS11.CKO_PRIVATE_KEY, label)
    i = attr(s, o, PyKCS11.CKA_ID).hex()
    s.closeSession()
    return i


DIGESTINFO = {
    "md5": bytes.fromhex("3020300c06082a864886f70d020505000410"),
    "sha1": bytes.fromhex("3021300906052b0e03021a05000414"),
    "sha256": bytes.fromhex("3031300d060960864801650304020105000420"),
    "sha384": bytes.fromhex("3041300d060960864801650304020205000430"),
    "sha512": bytes.fromhex("3051300d060960864801650304020305000440"),
}


def pkcs_verify_with_module(label, mech, data, sig):
    # C_Verify on the public key: the signature passes, a changed byte fails.
    s = session()
    pub = one(s, PyKCS11.CKO_PUBLIC_KEY, label)
    m = PyKCS11.Mechanism(mech, None)
    good = s.verify(pub, data, sig, m)
    bad = bytearray(sig)
    bad[len(bad) // 2] ^= 0x01
    changed = s.verify(pub, data, bytes(bad), m)
    s.closeSession()
    return good, changed


def rsa():
    for bits in (1024, 2048):
        label = "rsa%d" % bits
        k = bits // 8
        kid = key_id(label)
        pub = path(label + ".pub.pem")

        def sign(name, mech, data):
            write(name + ".in", data)
            rc, out = tool("--login", "--pin", pin, "--sign", "--id", kid, "-m", mech,
                           "-i", path(name + ".in"), "-o", path(name + ".sig"))
            if rc != 0:
                report(name, False, out)
                return None
            return read(name + ".sig")

        cases = []
        for h, prefix in DIGESTINFO.items():
            digest = hashlib.new(h, b"digest info " + h.encode()).digest()
            cases.append(("digestinfo-" + h, prefix + digest))
        for n in (16, 20, 32, 36, 48, 64, k - 11):
            cases.append(("raw%d" % n, os.urandom(n)))
        for name, data in cases:
            name = "%s.pkcs.%s" % (label, name)
            sig = sign(name, "RSA-PKCS", data)
            if sig is None:
                continue
            rc, out = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in",
                              path(name + ".sig"))
            report(name + ".openssl", rc == 0 and out == data, out[:200])
            good, changed = pkcs_verify_with_module(label, PyKCS11.CKM_RSA_PKCS, data, sig)
            report(name + ".verify", good and not changed, "%s %s" % (good, changed))

        data = b"\x00\x01" + os.urandom(k - 3)  # below the modulus
        name = label + ".x509"
        sig = sign(name, "RSA-X-509", data)
        if sig is not None:
            rc, out = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in",
                              path(name + ".sig"), "-pkeyopt", "rsa_padding_mode:none")
            report(name + ".openssl", rc == 0 and out == data.rjust(k, b"\0"), out[:200])
            good, changed = pkcs_verify_with_module(label, PyKCS11.CKM_RSA_X_509, data, sig)
            report(name + ".verify", good and not changed, "%s %s" % (good, changed))

        mechs = {"md5": ("MD5-RSA-PKCS", PyKCS11.CKM_MD5_RSA_PKCS),
                 "sha1": ("SHA1-RSA-PKCS", PyKCS11.CKM_SHA1_RSA_PKCS),
                 "sha256": ("SHA256-RSA-PKCS", PyKCS11.CKM_SHA256_RSA_PKCS),
                 "sha384": ("SHA384-RSA-PKCS", PyKCS11.CKM_SHA384_RSA_PKCS),
                 "sha512": ("SHA512-RSA-PKCS", PyKCS11.CKM_SHA512_RSA_PKCS)}
        for h, (tname, mech) in mechs.items():
            for size in (0, 1, 100000):
                name = "%s.%s.%d" % (label, h, size)
                data = os.urandom(size)
                sig = sign(name, tname, data)
                if sig is None:
                    continue
                rc, out = openssl("dgst", "-" + h, "-verify", pub, "-signature",
                                  path(name + ".sig"), path(name + ".in"))
                report(name + ".openssl", rc == 0 and b"Verified OK" in out, out)
                # python3-pykcs11 hands no empty message to the module.
                if size > 0:
                    good, changed = pkcs_verify_with_module(label, mech, data, sig)
                    report(name + ".verify", good and not changed, "%s %s" % (good, changed))
                # pkcs11-tool --verify with the key's public key; a changed byte.
                rc, out = tool("--login", "--pin", pin, "--verify", "--id", kid, "-m", tname,
                               "-i", path(name + ".in"), "--signature-file", path(name + ".sig"))
                report(name + ".tool-verify", rc == 0 and b"Signature is valid" in out, out)
                bad = bytearray(sig)
                bad[len(bad) // 3] ^= 0x10
                write(name + ".bad", bytes(bad))
                rc, out = tool("--login", "--pin", pin, "--verify", "--id", kid, "-m", tname,
                               "-i", path(name + ".in"), "--signature-file", path(name + ".bad"))
                report(name + ".tool-refuses", b"Signature is valid" not in out, out)

        # OpenSSL's own signature by the imported key passes pkcs11-tool --verify.
        name = label + ".openssl-signed"
        data = os.urandom(1000)
        write(name + ".in", data)
        openssl("dgst", "-sha256", "-sign", path(label + ".pem"), "-out", path(name + ".sig"),
                path(name + ".in"))
        rc, out = tool("--login", "--pin", pin, "--verify", "--id", kid, "-m", "SHA256-RSA-PKCS",
                       "-i", path(name + ".in"), "--signature-file", path(name + ".sig"))
        report(name + ".tool-verify", rc == 0 and b"Signature is valid" in out, out)
        bad = bytearray(read(name + ".sig"))
        bad[5] ^= 0x40
        write(name + ".bad", bytes(bad))
        rc, out = tool("--login", "--pin", pin, "--verify", "--id", kid, "-m", "SHA256-RSA-PKCS",
                       "-i", path(name + ".in"), "--signature-file", path(name + ".bad"))
        report(name + ".tool-refuses", b"Signature is valid" not in out, out)


def fixed_form(der):
    (_, body), = der_items(der)
    r, s = [x[1].lstrip(b"\0").rjust(32, b"\0") for x in der_items(body)]
    return b"\x30\x44\x02\x20" + r + b"\x02\x20" + s


def sm2():
    s = session()
    priv = one(s, PyKCS11.CKO_PRIVATE_KEY, "sm2")
    pub = one(s, PyKCS11.CKO_PUBLIC_KEY, "sm2")
    sm2_id = attr(s, priv, PyKCS11.CKA_ID).hex()
    count = verified = der = 0
    longest = 0
    for i in range(200):
        mech = CKM_SM2_SIGN if i % 2 == 0 else CKM_SM2_SIGN_ALT
        msg = os.urandom((0, 1, 64, 10000)[(i // 2) % 4])
        if msg:
            sig = bytes(s.sign(priv, msg, PyKCS11.Mechanism(mech, None)))
        else:
            # python3-pykcs11 hands no empty message to the module: pkcs11-tool.
            write("sm2.msg", msg)
            rc, out = tool("--login", "--pin", pin, "--sign", "--id", sm2_id, "-m", hex(mech),
                           "-i", path("sm2.msg"), "-o", path("sm2.sig"))
            sig = read("sm2.sig") if rc == 0 else out
        count += 1
        longest = max(longest, len(sig))
        items = der_items(sig[2:]) if sig[:1] == b"\x30" and sig[1] == len(sig) - 2 else []
        der += len(items) == 2 and all(t == 2 for t, _ in items)
        write("sm2.msg", msg)
        write("sm2.sig", sig)
        rc, out = openssl("pkeyutl", "-verify", "-pubin", "-inkey", path("sm2.pub.pem"), "-rawin",
                          "-digest", "sm3", "-pkeyopt", "distid:" + SM2_ID, "-in",
                          path("sm2.msg"), "-sigfile", path("sm2.sig"))
        ok = rc == 0 and b"Signature Verified Successfully" in out
        verified += ok
        if not ok:
            print("sm2.unverified=%s %s %s" % (len(msg), sig.hex(), out))
    report("sm2.signatures", count == 200 and verified == 200 and der == 200,
           "%d made, %d DER, %d verified" % (count, der, verified))
    report("sm2.at-most-72", longest <= 72, str(longest))
    # OpenSSL's signatures, in DER and in the fixed form, pass C_Verify.
    for size in (1, 64, 10000):
        msg = os.urandom(size)
        write("sm2o.msg", msg)
        rc, out = openssl("pkeyutl", "-sign", "-inkey", path("sm2.pem"), "-rawin", "-digest", "sm3",
                          "-pkeyopt", "distid:" + SM2_ID, "-in", path("sm2o.msg"), "-out",
                          path("sm2o.sig"))
        sig = read("sm2o.sig")
        m = PyKCS11.Mechanism(CKM_SM2_SIGN, None)
        report("sm2.openssl-%d" % size, s.verify(pub, msg, sig, m), sig.hex())
        report("sm2.fixed-%d" % size, s.verify(pub, msg, fixed_form(sig), m), sig.hex())
        changed = msg + b"x"
        report("sm2.changed-%d" % size, not s.verify(pub, changed, sig, m))
        report("sm2.garbage-%d" % size, not s.verify(pub, msg, b"\x30\x02\x05\x00", m))
    s.closeSession()


def md2(data):
    # RFC 1319.
    S = [41, 46, 67, 201, 162, 216, 124, 1, 61, 54, 84, 161, 236, 240, 6, 19, 98, 167, 5, 243,
         192, 199, 115, 140, 152, 147, 43, 217, 188, 76, 130, 202, 30, 155, 87, 60, 253, 212, 224,
         22, 103, 66, 111, 24, 138, 23, 229, 18, 190, 78, 196, 214, 218, 158, 222, 73, 160, 251,
         245, 142, 187, 47, 238, 122, 169, 104, 121, 145, 21, 178, 7, 63, 148, 194, 16, 137, 11,
         34, 95, 33, 128, 127, 93, 154, 90, 144, 50, 39, 53, 62, 204, 231, 191, 247, 151, 3, 255,
         25, 48, 179, 72, 165, 181, 209, 215, 94, 146, 42, 172, 86, 170, 198, 79, 184, 56, 210,
         150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4, 241, 69, 157, 112, 89, 100, 113, 135,
         32, 134, 91, 207, 101, 230, 45, 168, 2, 27, 96, 37, 173, 174, 176, 185, 246, 28, 70, 97,
         105, 52, 64, 126, 15, 85, 71, 163, 35, 221, 81, 175, 58, 195, 92, 249, 206, 186, 197,
         234, 38, 44, 83, 13, 110, 133, 40, 132, 9, 211, 223, 205, 244, 65, 129, 77, 82, 106, 220,
         55, 200, 108, 193, 171, 250, 36, 225, 123, 8, 12, 189, 177, 74, 120, 136, 149, 139, 227,
         99, 232, 109, 233, 203, 213, 254, 59, 0, 29, 57, 242, 239, 183, 14, 102, 88, 208, 228,
         166, 119, 114, 248, 235, 117, 75, 10, 49, 68, 80, 180, 143, 237, 31, 26, 219, 153, 141,
         51, 159, 17, 131, 20]
    n = 16 - len(data) % 16
    data = bytes(data) + bytes([n]) * n
    c, last = [0] * 16, 0
    for i in range(0, len(data), 16):
        for j in range(16):
            c[j] ^= S[data[i + j] ^ last]
            last = c[j]
    data += bytes(c)
    x = [0] * 48
    for i in range(0, len(data), 16):
        for j in range(16):
            x[16 + j] = data[i + j]
            x[32 + j] = x[16 + j] ^ x[j]
        t = 0
        for j in range(18):
            for k in range(48):
                x[k] ^= S[t]
                t = x[k]
            t = (t + j) % 256
    return bytes(x[:16])


def digest():
    s = session()
    for name, tname in (("md5", "MD5"), ("sha1", "SHA-1"), ("sha256", "SHA256"),
                        ("sha384", "SHA384"), ("sha512", "SHA512")):
        for size in (0, 3, 100000):
            write("d.in", os.urandom(size))
            rc, out = tool("--hash", "-m", tname, "-i", path("d.in"), "-o", path("d.out"))
            rc2, ref = openssl("dgst", "-" + name, "-binary", path("d.in"))
            report("hash.%s.%d" % (name, size), rc == 0 and read("d.out") == ref,
                   out + read("d.out").hex().encode() + b" " + ref.hex().encode())
    # SM3: GM/T 0004's examples and OpenSSL; MD2: RFC 1319's.
    m = PyKCS11.Mechanism(CKM_SM3, None)
    examples = [(b"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"),
                (b"abcd" * 16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732")]
    for msg, want in examples:
        report("sm3.example-%d" % len(msg), bytes(s.digest(msg, m)).hex() == want)
    for size in (0, 1, 1000, 100000):
        msg = os.urandom(size)
        write("d.in", msg)
        rc, ref = openssl("dgst", "-sm3", "-binary", path("d.in"))
        rc, out = tool("--hash", "-m", hex(CKM_SM3), "-i", path("d.in"), "-o", path("d.out"))
        report("sm3.tool-%d" % size, read("d.out") == ref, out)
        if size > 0:
            report("sm3.openssl-%d" % size, bytes(s.digest(msg, m)) == ref)
    md2m = PyKCS11.Mechanism(PyKCS11.CKM_MD2, None)
    for msg, want in ((b"", "8350e5a3e24c153df2275c9f80692773"),
                      (b"abc", "da853b0d3f88d99b30283a69e6ded6bb"),
                      (b"message digest", "ab4f496bfb2a530b219ff33031fe06b0"),
                      (b"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                       "d5976f79d83d3a0dc9806c3c66f3efd8")):
        write("d.in", msg)
        rc, out = tool("--hash", "-m", hex(PyKCS11.CKM_MD2), "-i", path("d.in"), "-o",
                       path("d.out"))
        report("md2.rfc-%d" % len(msg), read("d.out").hex() == want == md2(msg).hex(), out)
    # Chunked digests equal the single part.
    msg = os.urandom(70001)
    for mech in (PyKCS11.CKM_SHA256, PyKCS11.CKM_SHA512, CKM_SM3, PyKCS11.CKM_MD2):
        mm = PyKCS11.Mechanism(mech, None)
        d = s.digestSession(mm)
        for at in range(0, len(msg), 4093):
            d.update(msg[at:at + 4093])
        report("chunked.%x" % mech, bytes(d.final()) == bytes(s.digest(msg, mm)))
    s.closeSession()


def hmac_ref(digest, block, key, data):
    if len(key) > block:
        key = digest(key)
    key = key.ljust(block, b"\0")
    inner = digest(bytes(b ^ 0x36 for b in key) + data)
    return digest(bytes(b ^ 0x5C for b in key) + inner)


def hmac():
    s = session()
    table = [("md2", PyKCS11.CKM_MD2_HMAC, 48, 16, md2),
             ("md5", PyKCS11.CKM_MD5_HMAC, 64, 16, None),
             ("sha1", PyKCS11.CKM_SHA_1_HMAC, 64, 20, None),
             ("sha256", PyKCS11.CKM_SHA256_HMAC, 64, 32, None),
             ("sha384", PyKCS11.CKM_SHA384_HMAC, 128, 48, None),
             ("sha512", PyKCS11.CKM_SHA512_HMAC, 128, 64, None)]
    data = os.urandom(333)
    write("h.in", data)
    for name, mech, block, L, fn in table:
        for klen in (0, 16, block, block + 1):
            key = os.urandom(klen)
            template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                        (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                        (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SIGN, True),
                        (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_VALUE, key)]
            tag = "hmac.%s.%d" % (name, klen)
            try:
                k = s.createObject(template)
            except PyKCS11.PyKCS11Error as e:
                report(tag + ".key", False, str(e))
                continue
            mac = bytes(s.sign(k, data, PyKCS11.Mechanism(mech, None)))
            if fn is None:
                ref = pyhmac.new(key, data, name).digest()
                if klen > 0:
                    rc, out = openssl("mac", "-digest", name.upper(), "-macopt",
                                      "hexkey:" + key.hex(), "-in", path("h.in"), "HMAC")
                    report(tag + ".openssl", rc == 0 and out.strip().lower() == mac.hex().encode(),
                           out + b" " + mac.hex().encode())
            else:
                ref = hmac_ref(fn, block, key, data)
            report(tag, mac == ref and len(mac) == L, mac.hex() + " " + ref.hex())
            report(tag + ".verify", s.verify(k, data, mac, PyKCS11.Mechanism(mech, None)))
            bad = bytes([mac[0] ^ 1]) + mac[1:]
            report(tag + ".changed", not s.verify(k, data, bad, PyKCS11.Mechanism(mech, None)))
            # The general-length form: the first bytes.
            gm = PyKCS11.Mechanism(mech + 1, struct.pack("=Q", L // 2))
            report(tag + ".general", bytes(s.sign(k, data, gm)) == mac[:L // 2])
            report(tag + ".general-verify", s.verify(k, data, mac[:L // 2], gm))
            report(tag + ".general-len", code(lambda: s.verify(k, data, mac, gm)) ==
                   "CKR_SIGNATURE_LEN_RANGE")
            s.destroyObject(k)
    # A verify-only key verifies; it does not sign.
    key = os.urandom(32)
    k = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                        (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                        (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SIGN, False),
                        (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_VALUE, key)])
    m = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_HMAC, None)
    mac = pyhmac.new(key, data, "sha256").digest()
    report("hmac.verify-only", s.verify(k, data, mac, m))
    report("hmac.verify-only-signs-not",
           code(lambda: s.sign(k, data, m)) == "CKR_KEY_FUNCTION_NOT_PERMITTED")
    s.closeSession()


def loop(n):
    # Signatures for another process to check: RSA-2048 and SM2 in turn.
    s = session()
    rsa_key = one(s, PyKCS11.CKO_PRIVATE_KEY, "rsa2048")
    sm2_key = one(s, PyKCS11.CKO_PRIVATE_KEY, "sm2")
    tag = str(os.getpid())
    for i in range(n):
        msg = ("%s message %d" % (tag, i)).encode()
        write("%s-%d.msg" % (tag, i), msg)
        r = bytes(s.sign(rsa_key, msg, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)))
        write("%s-%d.rsa" % (tag, i), r)
        g = bytes(s.sign(sm2_key, msg, PyKCS11.Mechanism(CKM_SM2_SIGN, None)))
        write("%s-%d.sm2" % (tag, i), g)
    ok = 0
    for i in range(n):
        rc1, out1 = openssl("dgst", "-sha256", "-verify", path("rsa2048.pub.pem"), "-signature",
                            path("%s-%d.rsa" % (tag, i)), path("%s-%d.msg" % (tag, i)))
        rc2, out2 = openssl("pkeyutl", "-verify", "-pubin", "-inkey", path("sm2.pub.pem"),
                            "-rawin", "-digest", "sm3", "-pkeyopt", "distid:" + SM2_ID, "-in",
                            path("%s-%d.msg" % (tag, i)), "-sigfile", path("%s-%d.sm2" % (tag, i)))
        ok += rc1 == 0 and rc2 == 0
    report("loop", ok == n, "%d of %d verified" % (ok, n))
    s.closeSession()


def dual():
    # Every private key of the container "dual" signs; the signature verifies
    # under the certificate of its own CKA_ID and not under the other one.
    s = session()
    keys = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
    certs = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
    report("dual.keys", len(keys) == 2, str(len(keys)))
    report("dual.certs", len(certs) == 2, str(len(certs)))
    by_id = {}
    for c in certs:
        by_id[attr(s, c, PyKCS11.CKA_ID)] = attr(s, c, PyKCS11.CKA_VALUE)
    data = os.urandom(500)
    write("dual.in", data)
    ids = [attr(s, k, PyKCS11.CKA_ID) for k in keys]
    for n, k in enumerate(keys):
        sig = bytes(s.sign(k, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)))
        write("dual.sig", sig)
        results = []
        for m, kid in enumerate(ids):
            write("dual.der", by_id.get(kid, b""))
            rc, pem = openssl("x509", "-inform", "DER", "-in", path("dual.der"), "-pubkey",
                              "-noout")
            write("dual.pub.pem", pem)
            rc2, out = openssl("dgst", "-sha256", "-verify", path("dual.pub.pem"), "-signature",
                               path("dual.sig"), path("dual.in"))
            results.append(rc == 0 and rc2 == 0 and b"Verified OK" in out)
        report("dual.%d.own-certificate" % n, results[n], str(results))
        report("dual.%d.not-the-other" % n, not results[1 - n], str(results))
        pub = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, ids[n])])
        report("dual.%d.verify" % n, len(pub) == 1 and s.verify(
            pub[0], data, sig, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)))
    s.closeSession()


def peers():
    # p11tool's signing test on the RSA keys (GnuTLS has no SM2 keys); through
    # the OpenSSL engine a self-signed certificate that openssl verify takes,
    # and a TLS 1.2 client that authenticates with it to openssl s_server.
    label = lib.getTokenInfo(slot).label.strip()
    token = "pkcs11:token=" + label.replace(" ", "%20")
    for key in ("rsa1024", "rsa2048"):
        rc, out = run(["p11tool", "--provider", module, "--login", "--set-pin=" + pin,
                       "--test-sign", token + ";object=" + key + ";type=private"])
        report("p11tool.test-sign." + key, rc == 0 and out.count(b"... ok") == 3, out)
    # The engine gives up on a token with a key type it does not know (the
    # caller imports the RSA keys only).
    s = session()
    report("engine.without-sm2", not s.findObjects([(PyKCS11.CKA_KEY_TYPE, CKK_SM2)]))
    s.closeSession()
    conf = write("engine.cnf", ("openssl_conf = init\n[init]\nengines = engines\n"
                                "[engines]\npkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n"
                                "MODULE_PATH = %s\nPIN = %s\ninit = 0\n" % (module, pin)).encode())
    env = dict(os.environ, OPENSSL_CONF=conf)
    key = token + ";object=rsa2048;type=private"

    def ossl_env(argv, stdin=None):
        r = subprocess.run(["openssl"] + argv, env=env, input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        return r.returncode, r.stdout
    rc, out = ossl_env(["req", "-engine", "pkcs11", "-keyform", "engine", "-key", key, "-new",
                        "-x509", "-sha256", "-days", "2", "-subj", "/CN=key client",
                        "-out", path("client.pem")])
    report("engine.req", rc == 0, out)
    rc, out = openssl("verify", "-CAfile", path("client.pem"), path("client.pem"))
    report("engine.verify", rc == 0 and b": OK" in out, out)
    rc, out = openssl("x509", "-in", path("client.pem"), "-noout", "-pubkey")
    report("engine.same-key", rc == 0 and out == read("rsa2048.pub.pem"), out)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"),
            "-subj", "/CN=127.0.0.1", "-days", "2", "-out", path("server.pem"))
    port = str(20000 + os.getpid() % 20000)
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert",
                               path("server.pem"), "-key", path("server.key"), "-Verify", "1",
                               "-CAfile", path("client.pem"), "-tls1_2", "-naccept", "1",
                               "-client_sigalgs", "RSA+SHA256"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    import time
    time.sleep(1)
    rc, out = ossl_env(["s_client", "-connect", "127.0.0.1:" + port, "-engine", "pkcs11",
                        "-keyform", "engine", "-key", key, "-cert", path("client.pem"),
                        "-tls1_2", "-sigalgs", "RSA+SHA256", "-brief"], b"hello over tls\n")
    try:
        sout, _ = server.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        sout, _ = server.communicate()
    # The server read the client's line after it took the key's certificate.
    good = b"CN = key client" in sout and b"verify return:1" in sout and b"hello over tls" in sout
    report("engine.tls-client-auth", good,
           out + b"\n---\n" + sout)


def sessionkeys():
    # A peer's public key is a session object with no container on the key:
    # it verifies the peer's signatures and encrypts to the peer as OpenSSL
    # does, and a key its values do not make fails rather than calling a
    # signature invalid.
    s = session()

    def verdict(key, msg, sig, mech):
        # "valid", "invalid" (CKR_SIGNATURE_INVALID) or the code the call failed with.
        try:
            return "valid" if s.verify(key, msg, sig, mech) else "invalid"
        except PyKCS11.PyKCS11Error as e:
            return PyKCS11.CKR.get(e.value, hex(e.value))

    data = os.urandom(1000)
    write("peer.in", data)
    for bits in (1024, 2048):
        name = "peer%d" % bits
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                "-out", path(name + ".pem"))
        v = rsa_parts(name + ".pem")
        pub = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                              (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA), (PyKCS11.CKA_TOKEN, False),
                              (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_ENCRYPT, True),
                              (PyKCS11.CKA_MODULUS, v[1]), (PyKCS11.CKA_PUBLIC_EXPONENT, v[2])])
        openssl("dgst", "-sha256", "-sign", path(name + ".pem"), "-out", path(name + ".sig"),
                path("peer.in"))
        sig = read(name + ".sig")
        m = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
        got = verdict(pub, data, sig, m)
        report(name + ".verify", got == "valid", got)
        got = verdict(pub, data, bytes([sig[0] ^ 0x01]) + sig[1:], m)
        report(name + ".changed", got == "invalid", got)
        got = verdict(pub, data + b"x", sig, m)
        report(name + ".changed-data", got == "invalid", got)
        # The raw form: OpenSSL's raw private-key operation of a block opens
        # to the block.
        raw = b"\x00\x01" + os.urandom(bits // 8 - 2)
        write(name + ".raw", raw)
        rc, rawsig = openssl("pkeyutl", "-decrypt", "-inkey", path(name + ".pem"), "-in",
                             path(name + ".raw"), "-pkeyopt", "rsa_padding_mode:none")
        xm = PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509, None)
        got = verdict(pub, raw, rawsig, xm) if rc == 0 else "no signature"
        report(name + ".x509", got == "valid", got)
        msg = os.urandom(bits // 8 - 11)
        try:
            ct = bytes(s.encrypt(pub, msg, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)))
        except PyKCS11.PyKCS11Error as e:
            ct = b""
            report(name + ".encrypt", False, str(e))
        write(name + ".ct", ct)
        rc, out = openssl("pkeyutl", "-decrypt", "-inkey", path(name + ".pem"), "-in",
                          path(name + ".ct"))
        report(name + ".openssl-decrypts", ct != b"" and rc == 0 and out == msg, out[:80])
        # A modulus that makes no key: the verification fails.
        even = bytearray(v[1])
        even[-1] &= 0xFE
        broken = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                                 (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                                 (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VERIFY, True),
                                 (PyKCS11.CKA_MODULUS, bytes(even)),
                                 (PyKCS11.CKA_PUBLIC_EXPONENT, v[2])])
        got = verdict(broken, data, sig, m)
        report(name + ".no-key-fails", got == "CKR_FUNCTION_FAILED", got)

    openssl("genpkey", "-algorithm", "SM2", "-out", path("peersm2.pem"))
    rc, der = openssl("pkey", "-in", path("peersm2.pem"), "-outform", "DER", "-traditional")
    (_, body), = der_items(der)
    point = [x for x in der_items(body) if x[0] == 0xA1][0][1][3:]
    x, y = point[1:33], point[33:65]

    def sm2_pub(px, py):
        return s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                               (PyKCS11.CKA_KEY_TYPE, CKK_SM2), (PyKCS11.CKA_TOKEN, False),
                               (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_ENCRYPT, True),
                               (CKA_SM2_CURVE, SM2_CURVE), (CKA_SM2_BITS, struct.pack("=Q", 256)),
                               (CKA_SM2_X, px), (CKA_SM2_Y, py)])
    pub = sm2_pub(x, y)
    m = PyKCS11.Mechanism(CKM_SM2_SIGN, None)
    for size in (1, 5000):
        msg = os.urandom(size)
        write("peersm2.msg", msg)
        rc, out = openssl("pkeyutl", "-sign", "-inkey", path("peersm2.pem"), "-rawin", "-digest",
                          "sm3", "-pkeyopt", "distid:" + SM2_ID, "-in", path("peersm2.msg"),
                          "-out", path("peersm2.sig"))
        sig = read("peersm2.sig")
        tag = "peersm2.%d" % size
        got = verdict(pub, msg, sig, m)
        report(tag + ".verify", got == "valid", got + " " + sig.hex())
        got = verdict(pub, msg, fixed_form(sig), m)
        report(tag + ".fixed", got == "valid", got)
        got = verdict(pub, msg + b"x", sig, m)
        report(tag + ".changed", got == "invalid", got)
    # Encryption to the peer: C1 || C3 || C2, which OpenSSL opens as DER.
    msg = os.urandom(100)
    try:
        ct = bytes(s.encrypt(pub, msg, PyKCS11.Mechanism(0x00010001, None)))
    except PyKCS11.PyKCS11Error as e:
        ct = b""
        report("peersm2.encrypt", False, str(e))
    if ct:
        def integer(b):
            b = b.lstrip(b"\0") or b"\0"
            if b[0] & 0x80:
                b = b"\0" + b
            return b"\x02" + length(len(b)) + b
        c1x, c1y, c3, c2 = ct[:32], ct[32:64], ct[64:96], ct[96:]
        body = integer(c1x) + integer(c1y) + b"\x04\x20" + c3 + b"\x04" + length(len(c2)) + c2
        write("peersm2.ct", b"\x30" + length(len(body)) + body)
        rc, out = openssl("pkeyutl", "-decrypt", "-inkey", path("peersm2.pem"), "-in",
                          path("peersm2.ct"))
        report("peersm2.openssl-decrypts", len(ct) == 196 and rc == 0 and out == msg, out[:80])
    # A point off the curve: the verification fails.
    broken = sm2_pub(x, bytes([y[0] ^ 1]) + y[1:])
    got = verdict(broken, msg, fixed_form(sig), m)
    report("peersm2.no-key-fails", got == "CKR_FUNCTION_FAILED", got)
    s.closeSession()


# Run, not imported (the cipher checks import its keys and helpers).
if __name__ == "__main__":
    {"keys": keys, "rsakeys": lambda: keys(False), "rsa": rsa, "sm2": sm2, "digest": digest,
     "hmac": hmac, "peers": peers, "dual": dual, "loop": lambda: loop(int(sys.argv[6])),
     "sessionkeys": sessionkeys}[what]()
    checks.done()

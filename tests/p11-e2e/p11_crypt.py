#!/usr/bin/python3
# Encryption and decryption of the module named first, on the key of slot
# SLOT, logged in with PIN, files in WORK, pkcs11-tool's secret keys made by
# the SEED module (p11_key_seed):
#   checks MODULE SLOT PIN WORK SEED  RSA, SM2 and the block ciphers, each
#                                   checked by OpenSSL, and the length and
#                                   state rules. The containers rsa1024,
#                                   rsa2048 and sm2 hold p11_sign.py's keys
#                                   imported from OpenSSL (signature keys,
#                                   "#1") and an exchange key pair made on the
#                                   key ("#2"), which decrypts there.
# Every check prints "name=ok" or "name=FAIL ..." on a line of its own.
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import p11_sign as base  # noqa: E402
from p11_sign import der_items, openssl, path, read, report, run, session, write  # noqa: E402

import PyKCS11  # noqa: E402
from PyKCS11 import ckbytelist  # noqa: E402

module, slot, pin, work, seed = base.module, base.slot, base.pin, base.work, sys.argv[6]
CKM_SM2 = 0x00010001
CKK_SSF33, CKM_SSF33_ECB, CKM_SSF33_CBC = 0x80000001, 0x80000002, 0x80000003
rng = random.Random(46)


def rv_name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def mech(m, param=None):
    return PyKCS11.Mechanism(m, param).to_native()


def call(s, name, *args):
    # A low-level call of the session: its CK_RV.
    return getattr(s.lib, name)(s.session, *args)


def room(n):
    # A buffer of n bytes (0 is a length query: no buffer).
    return ckbytelist([0xEE] * n) if n else ckbytelist()


def tool(*args):
    return run(["pkcs11-tool", "--module", module, "--slot", str(slot), "--login", "--pin", pin] +
               list(args))


def seeded_tool(*args):
    env = dict(os.environ, P11_SEED_MODULE=module, P11_SEED_KEYS=path("seed.txt"))
    import subprocess
    r = subprocess.run(["pkcs11-tool", "--module", seed, "--slot", str(slot), "--login", "--pin",
                        pin] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=120)
    return r.returncode, r.stdout


# ---- the keys: a role's pair by its CKA_ID, the public half for OpenSSL ----
def role_id(label, role):
    return (label + "#%d" % role).encode() + b"\0"


def of_role(s, cls, label, role):
    found = s.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_ID, role_id(label, role))])
    return found[0] if len(found) == 1 else None


def rsa_pem(s, label):
    pub = of_role(s, PyKCS11.CKO_PUBLIC_KEY, label, 2)
    n = bytes(s.getAttributeValue(pub, [PyKCS11.CKA_MODULUS], allAsBinary=True)[0])
    e = bytes(s.getAttributeValue(pub, [PyKCS11.CKA_PUBLIC_EXPONENT], allAsBinary=True)[0])
    body = der_int(n) + der_int(e)
    write(label + ".pub.der", b"\x30" + base.length(len(body)) + body)
    openssl("rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path(label + ".pub.der"),
            "-pubout", "-out", path(label + ".pub.pem"))
    return path(label + ".pub.pem")


def sm2_pem(s, label):
    pub = of_role(s, PyKCS11.CKO_PUBLIC_KEY, label, 2)
    xy = b"".join(bytes(s.getAttributeValue(pub, [a], allAsBinary=True)[0])
                  for a in (base.CKA_SM2_X, base.CKA_SM2_Y))
    write(label + ".pub.der", base.SM2_SPKI + b"\x04" + xy)
    openssl("pkey", "-pubin", "-inform", "DER", "-in", path(label + ".pub.der"), "-out",
            path(label + ".pub.pem"))
    return path(label + ".pub.pem")


def allow_encrypt(s, label):
    # An imported key is a signature key: its public half is let encrypt.
    s.setAttributeValue(of_role(s, PyKCS11.CKO_PUBLIC_KEY, label, 1),
                        [(PyKCS11.CKA_ENCRYPT, True)])


def der_int(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + base.length(len(b)) + b


# ---- RSA ----
def rsa():
    s = session()
    for bits in (1024, 2048):
        label, k = "rsa%d" % bits, bits // 8
        xlabel = label + "#2"
        kid = role_id(label, 2).hex()
        xpem = rsa_pem(s, label)
        allow_encrypt(s, label)
        pub = of_role(s, PyKCS11.CKO_PUBLIC_KEY, label, 2)
        priv = of_role(s, PyKCS11.CKO_PRIVATE_KEY, label, 2)
        imported = of_role(s, PyKCS11.CKO_PUBLIC_KEY, label, 1)
        # OpenSSL's ciphertexts, decrypted on the key by pkcs11-tool.
        for n in (1, 32, k - 11):
            msg = os.urandom(n)
            write("m", msg)
            openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", xpem, "-in", path("m"),
                    "-out", path("c"))
            rc, out = tool("--decrypt", "-m", "RSA-PKCS", "--id", kid, "-i", path("c"),
                           "-o", path("p"))
            report("%s.openssl-pkcs.%d" % (xlabel, n), rc == 0 and read("p") == msg, out)
        raw = b"\0" + os.urandom(k - 1)
        write("m", raw)
        openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", xpem, "-pkeyopt",
                "rsa_padding_mode:none", "-in", path("m"), "-out", path("c"))
        rc, out = tool("--decrypt", "-m", "RSA-X-509", "--id", kid, "-i", path("c"),
                       "-o", path("p"))
        report("%s.openssl-none" % xlabel, rc == 0 and read("p") == raw, out)
        # The module's ciphertexts: on the key (pkcs11-tool), and with OpenSSL
        # for the key imported from it.
        for n in (1, 100, k - 11):
            msg = os.urandom(n)
            c = bytes(s.encrypt(pub, msg, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
            write("c", c)
            rc, out = tool("--decrypt", "-m", "RSA-PKCS", "--id", kid, "-i", path("c"),
                           "-o", path("p"))
            report("%s.module-pkcs.%d" % (xlabel, n),
                   len(c) == k and rc == 0 and read("p") == msg, out)
            c = bytes(s.encrypt(imported, msg, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
            write("c", c)
            rc, out = openssl("pkeyutl", "-decrypt", "-inkey", path(label + ".pem"),
                              "-in", path("c"))
            report("%s.module-pkcs.%d.openssl" % (label, n), rc == 0 and out == msg, out)
        c = bytes(s.encrypt(imported, raw, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509)))
        write("c", c)
        rc, out = openssl("pkeyutl", "-decrypt", "-inkey", path(label + ".pem"), "-pkeyopt",
                          "rsa_padding_mode:none", "-in", path("c"))
        report("%s.module-none.openssl" % label, rc == 0 and out == raw, out)
        c = bytes(s.encrypt(pub, raw, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509)))
        report("%s.module-none.key" % xlabel,
               bytes(s.decrypt(priv, c, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509))) == raw)
        report("%s.too-long" % xlabel, base.code(lambda: s.encrypt(
            pub, bytes(k - 10), PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))) == "CKR_DATA_LEN_RANGE")
        report("%s.signature-key" % label, base.code(lambda: s.decrypt(
            of_role(s, PyKCS11.CKO_PRIVATE_KEY, label, 1), c,
            PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))) == "CKR_KEY_FUNCTION_NOT_PERMITTED")
        # Buffers of k - 11 bytes, of the message's length and of k bytes
        # take the message; one byte less answers its length and the
        # operation goes on.
        msg = os.urandom(40)
        c = ckbytelist(s.encrypt(pub, msg, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
        for size in (k - 11, 40, k):
            call(s, "C_DecryptInit", mech(PyKCS11.CKM_RSA_PKCS), priv)
            out = room(size)
            rv = call(s, "C_Decrypt", c, out)
            report("%s.buffer.%d" % (xlabel, size), rv == 0 and bytes(out) == msg,
                   rv_name(rv) + " " + str(len(out)))
        call(s, "C_DecryptInit", mech(PyKCS11.CKM_RSA_PKCS), priv)
        q = room(0)
        rv = call(s, "C_Decrypt", c, q)
        report("%s.query" % xlabel, rv == 0 and len(q) == k, rv_name(rv) + " " + str(len(q)))
        out = room(39)
        rv = call(s, "C_Decrypt", c, out)
        report("%s.short" % xlabel, rv == PyKCS11.CKR_BUFFER_TOO_SMALL and
               bytes(out) == b"\xEE" * 39, rv_name(rv))
        out = room(40)
        rv = call(s, "C_Decrypt", c, out)
        report("%s.after-short" % xlabel, rv == 0 and bytes(out) == msg, rv_name(rv))
        # A spoilt ciphertext gives no plaintext.
        for at in (0, k // 2, k - 1):
            bad = ckbytelist(c)
            bad[at] ^= 0x40
            call(s, "C_DecryptInit", mech(PyKCS11.CKM_RSA_PKCS), priv)
            out = room(k)
            rv = call(s, "C_Decrypt", bad, out)
            report("%s.spoilt.%d" % (xlabel, at), rv != 0 and bytes(out) != msg, rv_name(rv))
        # An update is refused and ends the operation.
        call(s, "C_DecryptInit", mech(PyKCS11.CKM_RSA_PKCS), priv)
        rv = call(s, "C_DecryptUpdate", c, room(k))
        rv2 = call(s, "C_DecryptFinal", room(k))
        report("%s.no-update" % xlabel, rv == PyKCS11.CKR_MECHANISM_INVALID and
               rv2 == PyKCS11.CKR_OPERATION_NOT_INITIALIZED, rv_name(rv) + " " + rv_name(rv2))
    s.closeSession()


# ---- SM2 ----
def sm2_to_der(c1c3c2):
    x, y, c3, c2 = c1c3c2[:32], c1c3c2[32:64], c1c3c2[64:96], c1c3c2[96:]
    body = der_int(x) + der_int(y) + b"\x04" + base.length(32) + c3 + b"\x04" + \
        base.length(len(c2)) + c2
    return b"\x30" + base.length(len(body)) + body


def sm2():
    s = session()
    xpem = sm2_pem(s, "sm2")
    allow_encrypt(s, "sm2")
    pub = of_role(s, PyKCS11.CKO_PUBLIC_KEY, "sm2", 2)
    priv = of_role(s, PyKCS11.CKO_PRIVATE_KEY, "sm2", 2)
    imported = of_role(s, PyKCS11.CKO_PUBLIC_KEY, "sm2", 1)
    m2 = PyKCS11.Mechanism(CKM_SM2)
    for n in (1, 100, 159):
        msg = os.urandom(n)
        write("m", msg)
        openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", xpem, "-in", path("m"), "-out",
                path("c"))
        (_, body), = der_items(read("c"))
        x, y, c3, c2 = [v for _, v in der_items(body)]
        x, y = x.lstrip(b"\0").rjust(32, b"\0"), y.lstrip(b"\0").rjust(32, b"\0")
        for order, c in (("c1c3c2", x + y + c3 + c2), ("c1c2c3", x + y + c2 + c3)):
            got = bytes(s.decrypt(priv, c, m2))
            report("sm2.openssl.%s.%d" % (order, n), got == msg)
        c = bytes(s.encrypt(pub, msg, m2))
        report("sm2.module.%d.len" % n, len(c) == n + 96, str(len(c)))
        report("sm2.module.%d.key" % n, bytes(s.decrypt(priv, c, m2)) == msg)
        write("c", sm2_to_der(bytes(s.encrypt(imported, msg, m2))))
        rc, out = openssl("pkeyutl", "-decrypt", "-inkey", path("sm2.pem"), "-in", path("c"))
        report("sm2.module.%d.openssl" % n, rc == 0 and out == msg, out)
        # The length answers.
        call(s, "C_EncryptInit", mech(CKM_SM2), pub)
        q = room(0)
        rv = call(s, "C_Encrypt", ckbytelist(msg), q)
        report("sm2.encrypt-query.%d" % n, rv == 0 and len(q) == n + 96, str(len(q)))
        call(s, "C_EncryptFinal", room(0))  # ends it (no update for SM2)
        call(s, "C_DecryptInit", mech(CKM_SM2), priv)
        q = room(0)
        rv = call(s, "C_Decrypt", ckbytelist(c), q)
        report("sm2.decrypt-query.%d" % n, rv == 0 and len(q) == n, str(len(q)))
        out = room(n)
        rv = call(s, "C_Decrypt", ckbytelist(c), out)
        report("sm2.decrypt-after-query.%d" % n, rv == 0 and bytes(out) == msg, rv_name(rv))
    report("sm2.160", base.code(lambda: s.encrypt(pub, bytes(160), m2)) == "CKR_DATA_LEN_RANGE")
    report("sm2.short-ciphertext",
           base.code(lambda: s.decrypt(priv, bytes(96), m2)) == "CKR_ENCRYPTED_DATA_LEN_RANGE")
    bad = bytearray(s.encrypt(pub, b"sm2 message", m2))
    bad[70] ^= 1
    report("sm2.spoilt", base.code(lambda: s.decrypt(priv, bytes(bad), m2)) != "ok")
    # The decryption keeps a parameter, the encryption refuses one.
    p = ckbytelist(b"abc")
    report("sm2.decrypt-param",
           call(s, "C_DecryptInit", PyKCS11.Mechanism(CKM_SM2, p).to_native(), priv) == 0)
    call(s, "C_DecryptFinal", room(0))
    report("sm2.encrypt-param",
           call(s, "C_EncryptInit", PyKCS11.Mechanism(CKM_SM2, p).to_native(), pub) ==
           PyKCS11.CKR_MECHANISM_PARAM_INVALID)
    s.closeSession()


# ---- block ciphers ----
# (key type, pkcs11-tool's name, OpenSSL's name, key length, block)
KEYS = {"aes": (PyKCS11.CKK_AES, "AES", "aes-128", 16, 16),
        "des": (PyKCS11.CKK_DES, "DES", "des", 8, 8),
        "des2": (PyKCS11.CKK_DES2, "DES3", "des-ede", 16, 8),
        "des3": (PyKCS11.CKK_DES3, "DES3", "des-ede3", 24, 8)}
MECHS = {("AES", "ECB"): PyKCS11.CKM_AES_ECB, ("AES", "CBC"): PyKCS11.CKM_AES_CBC,
         ("AES", "CBC-PAD"): PyKCS11.CKM_AES_CBC_PAD, ("DES", "ECB"): PyKCS11.CKM_DES_ECB,
         ("DES", "CBC"): PyKCS11.CKM_DES_CBC, ("DES", "CBC-PAD"): PyKCS11.CKM_DES_CBC_PAD,
         ("DES3", "ECB"): PyKCS11.CKM_DES3_ECB, ("DES3", "CBC"): PyKCS11.CKM_DES3_CBC,
         ("DES3", "CBC-PAD"): PyKCS11.CKM_DES3_CBC_PAD}


def openssl_enc(name, mode, key, iv, data, decrypt=False):
    write("ossl.in", data)
    args = ["enc", "-" + name + "-" + ("ecb" if mode == "ECB" else "cbc"), "-K", key.hex(),
            "-in", path("ossl.in"), "-provider", "legacy", "-provider", "default"]
    if mode != "ECB":
        args += ["-iv", iv.hex()]
    if mode != "CBC-PAD":
        args.append("-nopad")
    if decrypt:
        args.append("-d")
    return openssl(*args)


def make_keys(s):
    values, handles = {}, {}
    with open(path("seed.txt"), "w") as f:
        for i, (name, (kt, _, _, n, _)) in enumerate(sorted(KEYS.items())):
            values[name] = bytes(rng.getrandbits(8) for _ in range(n))
            kid = "%02x" % (0xB0 + i)
            f.write("%x %s %s\n" % (kt, kid, values[name].hex()))
            handles[name] = (kid, s.createObject([
                (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, kt),
                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_ENCRYPT, True),
                (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_VALUE, values[name])]))
    return values, handles


def parts(s, decrypt, key, m, data, checks):
    # C_*Init, then random parts with random buffer sizes; a short buffer
    # answers 0x150 with the length, and the same call with that room goes on.
    pre = "C_Decrypt" if decrypt else "C_Encrypt"
    call(s, pre + "Init", m, key)
    out, at = b"", 0
    while True:
        last = at >= len(data)
        if not last:
            n = min(len(data) - at, rng.choice((1, 3, 7, 8, 15, 16, 17, 33, 100)))
            part = ckbytelist(data[at:at + n])
            at += n
        fn = (lambda b: call(s, pre + "Final", b)) if last else \
            (lambda b: call(s, pre + "Update", part, b))
        q = room(0)
        rv = fn(q)
        if rv != 0:
            return None, rv_name(rv)
        want = len(q)
        if not want:
            # Nothing comes out: a buffer all the same (no buffer is a query,
            # which keeps the operation).
            rv = fn(room(1))
            if rv != 0:
                return None, rv_name(rv)
        else:
            size = rng.randint(1, want + 3)
            buf = room(size)
            rv = fn(buf)
            if rv == PyKCS11.CKR_BUFFER_TOO_SMALL:
                # (A padded decryption's final knows its length only once it
                # decrypted: a buffer below the query's answer may do.)
                checks.append(size < want and bytes(buf) == b"\xEE" * size)
                buf = room(want)
                rv = fn(buf)
            elif size < want and not (decrypt and last):
                checks.append(False)
            if rv != 0:
                return None, rv_name(rv)
            out += bytes(buf)
        if last:
            return out, "ok"


def block():
    s = session()
    values, handles = make_keys(s)
    # Every key and mode against openssl enc, both ways: through pkcs11-tool
    # for AES (its encryption takes no other cipher), python3-pykcs11 for
    # all.
    for name, (kt, tname, oname, n, b) in sorted(KEYS.items()):
        kid, key = handles[name]
        for mode in ("ECB", "CBC", "CBC-PAD"):
            data = os.urandom(61 if mode == "CBC-PAD" else 64)
            iv = os.urandom(b)
            rc, want = openssl_enc(oname, mode, values[name], iv, data)
            m = PyKCS11.Mechanism(MECHS[(tname, mode)], ckbytelist(iv) if mode != "ECB" else None)
            got = bytes(s.encrypt(key, data, m))
            report("pykcs11.%s.%s" % (name, mode), rc == 0 and got == want and
                   bytes(s.decrypt(key, got, m)) == data)
            if name != "aes":
                continue
            write("d", data)
            more = ["--iv", iv.hex()] if mode != "ECB" else []
            rc, out = seeded_tool("--encrypt", "-m", tname + "-" + mode, "--id", kid,
                                  "-i", path("d"), "-o", path("e"), *more)
            tag = "tool.%s.%s" % (name, mode)
            report(tag + ".encrypt", rc == 0 and read("e") == want, out)
            rc, out = seeded_tool("--decrypt", "-m", tname + "-" + mode, "--id", kid,
                                  "-i", path("e"), "-o", path("d2"), *more)
            report(tag + ".decrypt", rc == 0 and read("d2") == data, out)
    # 200 random chunkings and buffer sizes equal the single part.
    combos = [(nm, md) for nm in sorted(KEYS) for md in ("ECB", "CBC", "CBC-PAD")]
    short, bad = [], []
    for trial in range(200):
        name, mode = rng.choice(combos)
        kt, tname, oname, n, b = KEYS[name]
        key = handles[name][1]
        length = rng.randint(1, 300)
        if mode != "CBC-PAD":
            length = max(b, length - length % b)
        data = os.urandom(length)
        iv = os.urandom(b) if mode != "ECB" else None
        m = PyKCS11.Mechanism(MECHS[(tname, mode)], ckbytelist(iv) if iv else None)
        whole = bytes(s.encrypt(key, data, m))
        rc, want = openssl_enc(oname, mode, values[name], iv or b"", data)
        got, why = parts(s, False, key, m.to_native(), data, short)
        back, why2 = parts(s, True, key, m.to_native(), whole, short)
        if not (whole == want and got == whole and back == data):
            bad.append("%d %s %s %d: %s %s" % (trial, name, mode, length, why, why2))
    report("chunkings.200", not bad, "; ".join(bad[:5]))
    report("chunkings.short-buffers", len(short) > 50 and all(short), str(len(short)))
    # Spoilt padding: a last byte of 0, of B + 1, and one differing pad byte.
    for name in ("aes", "des3"):
        kt, tname, oname, n, b = KEYS[name]
        iv = os.urandom(b)
        for tail in (b"\0", bytes([b + 1]), b"\x03\x04\x03"):
            plain = os.urandom(2 * b - len(tail)) + tail
            rc, c = openssl_enc(oname, "CBC", values[name], iv, plain)
            m = PyKCS11.Mechanism(MECHS[(tname, "CBC-PAD")], ckbytelist(iv))
            one_call = base.code(lambda: s.decrypt(handles[name][1], c, m))
            got, why = parts(s, True, handles[name][1], m.to_native(), c, [])
            report("padding.%s.%s" % (name, tail.hex()),
                   one_call == "CKR_ENCRYPTED_DATA_INVALID" and why == "CKR_ENCRYPTED_DATA_INVALID",
                   one_call + " " + why)
    # An AES-256 key is refused at init; SSF33 fails at its cipher step and
    # leaves the output as it was.
    aes256 = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                             (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES), (PyKCS11.CKA_TOKEN, False),
                             (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_VALUE, os.urandom(32))])
    rv = call(s, "C_EncryptInit", mech(PyKCS11.CKM_AES_ECB), aes256)
    report("aes256.init", rv == PyKCS11.CKR_KEY_SIZE_RANGE, rv_name(rv))
    ssf33 = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                            (PyKCS11.CKA_KEY_TYPE, CKK_SSF33), (PyKCS11.CKA_TOKEN, False),
                            (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_VALUE, os.urandom(16))])
    for m in (mech(CKM_SSF33_ECB), PyKCS11.Mechanism(CKM_SSF33_CBC, ckbytelist(bytes(16))).to_native()):
        rv0 = call(s, "C_EncryptInit", m, ssf33)
        out = room(32)
        rv = call(s, "C_Encrypt", ckbytelist(bytes(32)), out)
        report("ssf33.%x" % m.mechanism, rv0 == 0 and rv == PyKCS11.CKR_FUNCTION_FAILED and
               bytes(out) == b"\xEE" * 32, rv_name(rv0) + " " + rv_name(rv))
    # The state rules of the entry points.
    key = handles["aes"][1]
    cbc = PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC, ckbytelist(bytes(16))).to_native()
    call(s, "C_EncryptInit", cbc, key)
    rv = call(s, "C_EncryptInit", mech(PyKCS11.CKM_AES_ECB), key)
    u = room(16)
    rv2 = call(s, "C_EncryptUpdate", ckbytelist(bytes(16)), u)
    report("rules.init-while-active", rv == PyKCS11.CKR_OPERATION_ACTIVE and rv2 == 0 and
           len(u) == 16, rv_name(rv) + " " + rv_name(rv2))
    rv = call(s, "C_Encrypt", ckbytelist(bytes(16)), room(32))
    rv2 = call(s, "C_EncryptFinal", room(16))
    report("rules.single-after-update", rv == PyKCS11.CKR_OPERATION_ACTIVE and
           rv2 == PyKCS11.CKR_OPERATION_NOT_INITIALIZED, rv_name(rv) + " " + rv_name(rv2))
    call(s, "C_EncryptInit", mech(PyKCS11.CKM_AES_ECB), key)
    q = room(0)
    rv = call(s, "C_Encrypt", ckbytelist(bytes(32)), q)
    out = room(32)
    rv2 = call(s, "C_Encrypt", ckbytelist(bytes(32)), out)
    rv3 = call(s, "C_Encrypt", ckbytelist(bytes(32)), room(32))
    report("rules.query-then-call", rv == 0 and len(q) == 32 and rv2 == 0 and
           rv3 == PyKCS11.CKR_OPERATION_NOT_INITIALIZED, "%s %s %s" % (rv_name(rv), rv_name(rv2),
                                                                      rv_name(rv3)))
    wrong = PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC, ckbytelist(bytes(8))).to_native()
    rv = call(s, "C_EncryptInit", wrong, key)
    report("rules.iv-length", rv == PyKCS11.CKR_MECHANISM_PARAM_INVALID, rv_name(rv))
    s.closeSession()


def tool_test():
    # pkcs11-tool's own test: its decryption section (the last, before the
    # count of the whole run's errors) finds no fault, and both exchange keys
    # decrypt with both mechanisms.
    rc, out = tool("--test")
    write("tool-test.txt", out)
    text = out.decode(errors="replace")
    section = [l for l in text[text.find("Decryption ("):].splitlines()[1:]
               if not l.strip().endswith(" errors")] if "Decryption (" in text else []
    oks = sum(l.strip() in ("RSA-PKCS: OK", "RSA-X-509: OK") for l in section)
    report("tool-test.decryption", oks == 4 and not any("ERR" in l or "failed" in l
                                                        for l in section), "\n".join(section))


rsa()
sm2()
block()
tool_test()
base.checks.done()

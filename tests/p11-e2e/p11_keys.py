#!/usr/bin/python3
# Key generation and the CFCA key import of the module named first, on the key
# of slot SLOT, logged in with PIN, files in WORK:
#   pairs   MODULE SLOT PIN WORK  RSA pairs through pkcs11-tool, an SM2 pair
#                                 through python3-pykcs11, signatures checked
#                                 by OpenSSL; a refused exponent
#   listed  MODULE SLOT PIN WORK  the pairs' objects in a new process
#   secret  MODULE SLOT PIN WORK  AES, DES and triple-DES keys, the SSL 3.0
#                                 pre-master secret
#   unwrapbad  MODULE SLOT PIN WORK  refused envelopes and unwrapping keys
#   modulus MODULE SLOT PIN WORK LABEL  prints modulus=HEX of the public key of
#                                 that label, as a new process reads it
#   unwrap  MODULE SLOT PIN WORK  CFCA RSA and SM2 envelopes made with OpenSSL
#   wrap    MODULE SLOT PIN WORK SEED  keys wrapped, opened by OpenSSL and on
#                                 the key; pkcs11-tool gets its secret key
#                                 through the SEED module (p11_key_seed)
#   orders  MODULE SLOT PIN WORK  pairs made and their objects destroyed in
#                                 every order, the same labels each run
# Every check prints "name=ok" or "name=FAIL ..." on a line of its own.
import os
import subprocess
import sys

import PyKCS11

import p11check

CKM_SM2 = 0x00010001
CKM_SM2_SIGN = 0x00010002
CKM_SM2_KEY_PAIR_GEN = 0x00010009
CKK_SM2 = 0x00010001
CKA_SM2_X, CKA_SM2_Y, CKA_SM2_BITS = 0x00010002, 0x00010003, 0x00010005
SM2_ID = "1234567812345678"
SM2_SPKI = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")
CKR_WRAPPED_KEY_INVALID = 0x110

module, what, slot, pin, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
seed = sys.argv[6] if len(sys.argv) > 6 else None
checks = p11check.Checks(work)
report, path, write, read = checks.report, checks.path, checks.write, checks.read
der_items, length = p11check.der_items, p11check.length


def run(argv, stdin=None, env=None):
    r = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120, env=env)
    return r.returncode, r.stdout if r.returncode == 0 else r.stdout + r.stderr


def openssl(*args):
    return run(["openssl"] + list(args))


def tool(*args, seeds=None):
    # With seeds, a "KEYTYPE ID VALUE" file: the seed module makes those
    # secret keys in each session pkcs11-tool opens.
    env = dict(os.environ, P11_SEED_MODULE=module, P11_SEED_KEYS=seeds) if seeds else None
    return run(["pkcs11-tool", "--module", seed if seeds else module, "--slot", str(slot),
                "--login", "--pin", pin] + list(args), env=env)


def code(fn):
    try:
        fn()
        return "ok"
    except PyKCS11.PyKCS11Error as e:
        return e.value


def decrypted(s, key, data, mech):
    # The plaintext, or the code the module answered.
    try:
        return bytes(s.decrypt(key, data, PyKCS11.Mechanism(mech, None)))
    except PyKCS11.PyKCS11Error as e:
        return e.value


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


def attr(s, o, a):
    return bytes(s.getAttributeValue(o, [a], allAsBinary=True)[0])


def tlv(tag, body):
    return bytes([tag]) + length(len(body)) + body


def find(s, cls, **kw):
    t = [(PyKCS11.CKA_CLASS, cls)]
    if "label" in kw:
        t.append((PyKCS11.CKA_LABEL, kw["label"]))
    if "id" in kw:
        t.append((PyKCS11.CKA_ID, kw["id"]))
    return s.findObjects(t)


def rsa_pem(s, pub, name):
    # The public key as the module has it, in PEM through OpenSSL.
    def integer(b):
        b = b.lstrip(b"\0")
        if b[0] & 0x80:
            b = b"\0" + b
        return tlv(2, b)
    n = attr(s, pub, PyKCS11.CKA_MODULUS)
    e = attr(s, pub, PyKCS11.CKA_PUBLIC_EXPONENT)
    write(name + ".der", tlv(0x30, integer(n) + integer(e)))
    rc, out = openssl("rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path(name + ".der"),
                      "-pubout", "-out", path(name + ".pem"))
    return rc == 0, n


def sm2_pem(s, pub, name):
    xy = attr(s, pub, CKA_SM2_X) + attr(s, pub, CKA_SM2_Y)
    write(name + ".der", SM2_SPKI + b"\x04" + xy)
    rc, _ = openssl("pkey", "-pubin", "-inform", "DER", "-in", path(name + ".der"), "-out",
                    path(name + ".pem"))
    return rc == 0


def rsa_signs(s, priv, pem, name):
    # CKM_SHA256_RSA_PKCS through the module, checked with openssl dgst.
    msg = os.urandom(100)
    sig = bytes(s.sign(priv, msg, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)))
    write(name + ".msg", msg)
    write(name + ".sig", sig)
    rc, out = openssl("dgst", "-sha256", "-verify", pem, "-signature", path(name + ".sig"),
                      path(name + ".msg"))
    return rc == 0 and b"Verified OK" in out


def sm2_signs(s, priv, pem, name):
    msg = os.urandom(64)
    sig = bytes(s.sign(priv, msg, PyKCS11.Mechanism(CKM_SM2_SIGN, None)))
    write(name + ".msg", msg)
    write(name + ".sig", sig)
    rc, out = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-digest", "sm3",
                      "-pkeyopt", "distid:" + SM2_ID, "-in", path(name + ".msg"), "-sigfile",
                      path(name + ".sig"))
    return rc == 0 and b"Signature Verified Successfully" in out


# The unlabelled pair is an exchange pair: its CKA_ID ends in "#2".
PAIRS = [("k1024", "rsa:1024", ["--label", "k1024"]),
         ("k2048", "rsa:2048", ["--id", "41422332"])]


def pairs():
    for name, kind, more in PAIRS:
        rc, out = tool("--keypairgen", "--key-type", kind, *more)
        report("gen." + name, rc == 0 and b"Private Key Object" in out, out)
        rc, out = tool("--list-objects")
        label = more[1] if more[0] == "--label" else None
        report("listed." + name, rc == 0 and (label is None or
                                             out.count(b"label:      " + label.encode()) >= 2), out)
    # The unlabelled pair's container has a UUID for a name.
    s = session()
    pubs = find(s, PyKCS11.CKO_PUBLIC_KEY)
    labels = [attr(s, p, PyKCS11.CKA_LABEL).rstrip(b"\0").decode() for p in pubs]
    uuids = [l for l in labels if len(l) == 36 and l.count("-") == 4]
    report("uuid-label", len(uuids) == 1, repr(labels))
    for name, kind, more in PAIRS:
        label = more[1] if more[0] == "--label" else uuids[0] if uuids else "?"
        pub = find(s, PyKCS11.CKO_PUBLIC_KEY, label=label)
        priv = find(s, PyKCS11.CKO_PRIVATE_KEY, label=label)
        if len(pub) != 1 or len(priv) != 1:
            report("pair." + name, False, "%d %d" % (len(pub), len(priv)))
            continue
        ok, n = rsa_pem(s, pub[0], name + ".pub")
        report("bits." + name, ok and len(n) * 8 == int(kind[4:]), str(len(n)))
        report("signs." + name, rsa_signs(s, priv[0], path(name + ".pub.pem"), name))
        if name == "k2048":
            report("exchange.k2048", s.getAttributeValue(priv[0], [PyKCS11.CKA_DECRYPT])[0])
    # An SM2 pair.
    pub, priv = s.generateKeyPair(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
         (PyKCS11.CKA_TOKEN, True), (CKA_SM2_BITS, (256).to_bytes(8, sys.byteorder))],
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
         (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, "ksm2"),
         (PyKCS11.CKA_SIGN, True)],
        PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None))
    report("sm2.pem", sm2_pem(s, pub, "ksm2.pub"))
    report("sm2.signs", sm2_signs(s, priv, path("ksm2.pub.pem"), "ksm2"))
    # The key makes 65537 only: exponent 3 is refused before it is asked.
    got = code(lambda: s.generateKeyPair(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x03")],
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_LABEL, "e3")], PyKCS11.MechanismRSAGENERATEKEYPAIR))
    report("exponent3", got == PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID, str(got))
    got = code(lambda: s.generateKeyPair(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_MODULUS_BITS, 1536), (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")],
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_LABEL, "b1536")], PyKCS11.MechanismRSAGENERATEKEYPAIR))
    report("bits1536", got == PyKCS11.CKR_KEY_SIZE_RANGE, str(got))
    # An SM2 pair needs the key type in the public template.
    got = code(lambda: s.generateKeyPair(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_TOKEN, True)],
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_LABEL, "notype")], PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None)))
    report("sm2.no-type", got == PyKCS11.CKR_TEMPLATE_INCONSISTENT, str(got))
    s.closeSession()


def listed():
    s = session()
    for label in ("k1024", "ksm2", "before-rsa", "before-sm2"):
        n = [len(find(s, c, label=label)) for c in (PyKCS11.CKO_PUBLIC_KEY,
                                                     PyKCS11.CKO_PRIVATE_KEY)]
        report("new-process." + label, n == [1, 1], str(n))
    s.closeSession()


def odd(b):
    return all(bin(x).count("1") % 2 == 1 for x in b)


WEAK = [bytes.fromhex(h) for h in ("0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1",
                                   "1f1f1f1f0e0e0e0e")]


def secret():
    for kind, mech in (("AES:16", "AES"), ("DES:8", "DES"), ("DES3:24", "DES3")):
        rc, out = tool("--keygen", "--key-type", kind, "--label", "s-" + mech)
        report("keygen." + mech, rc == 0 and b"Secret Key Object" in out, out)
    s = session()
    des = []
    for i in range(20):
        k = s.generateKey([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                           (PyKCS11.CKA_SENSITIVE, False), (PyKCS11.CKA_EXTRACTABLE, True)],
                          PyKCS11.Mechanism(PyKCS11.CKM_DES_KEY_GEN, None))
        des.append(attr(s, k, PyKCS11.CKA_VALUE))
    report("des.parity", all(len(v) == 8 and odd(v) for v in des), repr(des[:2]))
    report("des.not-weak", not any(v in WEAK for v in des))
    report("des.differ", len(set(des)) == len(des))
    k3 = s.generateKey([(PyKCS11.CKA_SENSITIVE, False)],
                       PyKCS11.Mechanism(PyKCS11.CKM_DES3_KEY_GEN, None))
    v3 = attr(s, k3, PyKCS11.CKA_VALUE)
    report("des3.parity", len(v3) == 24 and odd(v3))
    # The keys encrypt as OpenSSL does with their values.
    data = os.urandom(32)
    write("des.in", data)
    for name, key, value, mech, cipher in (
            ("des", k, des[-1], PyKCS11.CKM_DES_ECB, "des-ecb"),
            ("des3", k3, v3, PyKCS11.CKM_DES3_ECB, "des-ede3")):
        got = bytes(s.encrypt(key, data, PyKCS11.Mechanism(mech, None)))
        rc, want = openssl("enc", "-" + cipher, "-K", value.hex(), "-nopad", "-provider",
                           "legacy", "-provider", "default", "-in", path("des.in"))
        report(name + ".as-openssl", rc == 0 and got == want, got.hex() + " " + want.hex())
    ka = s.generateKey([(PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_SENSITIVE, True),
                        (PyKCS11.CKA_EXTRACTABLE, False)],
                       PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None))
    flags = s.getAttributeValue(ka, [PyKCS11.CKA_ALWAYS_SENSITIVE, PyKCS11.CKA_NEVER_EXTRACTABLE,
                                     PyKCS11.CKA_LOCAL, PyKCS11.CKA_VALUE_LEN])
    report("aes.history", flags[:3] == [True, True, True] and flags[3] == 16, repr(flags))
    report("aes.no-length", code(lambda: s.generateKey(
        [], PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None))) == PyKCS11.CKR_TEMPLATE_INCOMPLETE)
    # The AES rules refuse the length before the generator sees it.
    report("aes.length-20", code(lambda: s.generateKey(
        [(PyKCS11.CKA_VALUE_LEN, 20)], PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None))) ==
        PyKCS11.CKR_TEMPLATE_INCONSISTENT)
    report("des.length-16", code(lambda: s.generateKey(
        [(PyKCS11.CKA_VALUE_LEN, 16)], PyKCS11.Mechanism(PyKCS11.CKM_DES_KEY_GEN, None))) ==
        PyKCS11.CKR_TEMPLATE_INCONSISTENT)
    report("des.aes-type", code(lambda: s.generateKey(
        [(PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES)],
        PyKCS11.Mechanism(PyKCS11.CKM_DES_KEY_GEN, None))) == PyKCS11.CKR_TEMPLATE_INCONSISTENT)
    report("des.private-class", code(lambda: s.generateKey(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)],
        PyKCS11.Mechanism(PyKCS11.CKM_DES_KEY_GEN, None))) == PyKCS11.CKR_TEMPLATE_INCONSISTENT)
    report("des2.refused", code(lambda: s.generateKey(
        [], PyKCS11.Mechanism(PyKCS11.CKM_DES2_KEY_GEN, None))) == PyKCS11.CKR_MECHANISM_INVALID)
    s.closeSession()


def exchange_pair(s, label, sm2=False):
    # A token pair whose container's exchange key unwraps. Its CKA_ID, which
    # the key's object record keeps, names this pair alone: pkcs11-tool
    # finds the wrapping key by it.
    if sm2:
        return s.generateKeyPair(
            [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
             (PyKCS11.CKA_TOKEN, True)],
            [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
             (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, label),
             (PyKCS11.CKA_ID, label.encode() + b"#2"), (PyKCS11.CKA_DECRYPT, True),
             (PyKCS11.CKA_UNWRAP, True)],
            PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None))
    return s.generateKeyPair(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")],
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_TOKEN, True),
         (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, label),
         (PyKCS11.CKA_ID, label.encode() + b"#2"), (PyKCS11.CKA_DECRYPT, True),
         (PyKCS11.CKA_UNWRAP, True)],
        PyKCS11.MechanismRSAGENERATEKEYPAIR)


def rsa_envelope(pub_pem, key_pem, session_key=None, tamper=None):
    # SEQUENCE { version, two OIDs, the session key under the exchange key,
    # the PKCS#8 key under the session key (three-key triple DES) }.
    sk = session_key if session_key is not None else os.urandom(24)
    write("sk.bin", sk)
    rc, enc_key = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub_pem, "-in", path("sk.bin"))
    rc2, p8 = openssl("pkcs8", "-topk8", "-nocrypt", "-in", key_pem, "-outform", "DER")
    write("p8.der", p8)
    rc3, enc_priv = openssl("enc", "-des-ede3", "-K", sk.hex(), "-nosalt", "-in", path("p8.der"))
    if rc or rc2 or rc3:
        return b""
    oid1 = bytes.fromhex("2a811ccf550166")
    oid2 = bytes.fromhex("2a864886f70d0307")
    body = tlv(2, b"\x01") + tlv(6, oid1) + tlv(6, oid2) + tlv(4, enc_key) + tlv(4, enc_priv)
    return tlv(0x30, body)


def sm2_envelope(pub_pem, x, y, d, c1c2c3=False):
    write("sm2plain.bin", x + y + d)
    rc, der = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub_pem, "-in",
                      path("sm2plain.bin"))
    (_, body), = der_items(der)
    cx, cy, c3, c2 = [v for _, v in der_items(body)]
    c1 = cx.lstrip(b"\0").rjust(32, b"\0") + cy.lstrip(b"\0").rjust(32, b"\0")
    ct = c1 + (c2 + c3 if c1c2c3 else c3 + c2)
    return bytes([4, 0x81, len(ct)]) + ct


def sm2_parts(pem):
    rc, der = openssl("pkey", "-in", pem, "-outform", "DER", "-traditional")
    (_, body), = der_items(der)
    items = der_items(body)
    d = items[1][1].rjust(32, b"\0")
    point = [v for t, v in items if t == 0xA1][0][3:]
    return point[1:33], point[33:65], d


def unwrap_rsa(s, priv, envelope, extra=()):
    return s.unwrapKey(priv, envelope, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)] + list(extra),
                       PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))


def modulus_of(label):
    s = session()
    pub = find(s, PyKCS11.CKO_PUBLIC_KEY, label=label)
    print("modulus=%s" % (attr(s, pub[0], PyKCS11.CKA_MODULUS).hex() if len(pub) == 1 else ""))
    s.closeSession()


def new_process_modulus(label):
    # The public key's modulus as another process reads it from the key.
    rc, out = run([sys.executable, sys.argv[0], module, "modulus", str(slot), pin, work, label])
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("modulus="):
            return bytes.fromhex(line[len("modulus="):])
    return b""


def unwrapbad():
    s = session()
    exchange_pair(s, "other")
    pub, priv = exchange_pair(s, "cfca-rsa")
    rsa_pem(s, pub, "cfca-rsa.pub")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
            path("imp1024.pem"))
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            path("other.pem"))
    openssl("pkey", "-in", path("other.pem"), "-pubout", "-out", path("other.pub.pem"))
    good = rsa_envelope(path("cfca-rsa.pub.pem"), path("imp1024.pem"))
    bad = {"truncated": good[:-1], "overlong": good + b"\0",
           "wrong-key": rsa_envelope(path("other.pub.pem"), path("imp1024.pem")),
           "wrong-size": rsa_envelope(path("cfca-rsa.pub.pem"), path("imp1024.pem"),
                                      os.urandom(16)),
           "not-der": b"\x04\x03abc"}
    for name, env in bad.items():
        got = code(lambda: unwrap_rsa(s, priv, env))
        report("bad." + name, got == CKR_WRAPPED_KEY_INVALID, hex(got) if got != "ok" else got)
    # A template CKA_ID that no object of the container has, and the private
    # key's own CKA_ID while its public object (made in this session) has
    # none: refused before anything is written, the key and the session's
    # objects as they were.
    modulus = attr(s, pub, PyKCS11.CKA_MODULUS)
    report("bad.modulus-read", new_process_modulus("cfca-rsa") == modulus)
    for name, kid in (("unknown-id", b"no such id"), ("own-id", attr(s, priv, PyKCS11.CKA_ID))):
        got = code(lambda: unwrap_rsa(s, priv, good, [(PyKCS11.CKA_ID, kid)]))
        report("bad." + name, got == PyKCS11.CKR_FUNCTION_FAILED, hex(got) if got != "ok" else got)
        report("bad." + name + ".session", attr(s, pub, PyKCS11.CKA_MODULUS) == modulus)
        report("bad." + name + ".new-process", new_process_modulus("cfca-rsa") == modulus)
    report("bad.public-key", code(lambda: unwrap_rsa(s, pub, good)) ==
           PyKCS11.CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)
    report("bad.no-class", code(lambda: s.unwrapKey(priv, good, [], PyKCS11.Mechanism(
        PyKCS11.CKM_RSA_PKCS, None))) == PyKCS11.CKR_TEMPLATE_INCOMPLETE)
    report("bad.secret-class", code(lambda: s.unwrapKey(priv, good, [
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES)],
        PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))) == PyKCS11.CKR_TEMPLATE_INCONSISTENT)
    report("bad.des-ecb", code(lambda: s.unwrapKey(priv, good, [
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES)],
        PyKCS11.Mechanism(PyKCS11.CKM_DES_ECB, None))) == PyKCS11.CKR_MECHANISM_INVALID)
    # A session key and a key that may not unwrap.
    rc, der = openssl("rsa", "-in", path("imp1024.pem"), "-outform", "DER", "-traditional")
    (_, body), = der_items(der)
    v = [x[1].lstrip(b"\0") for x in der_items(body)]
    base = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
            (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_MODULUS, v[1]),
            (PyKCS11.CKA_PUBLIC_EXPONENT, v[2]), (PyKCS11.CKA_PRIVATE_EXPONENT, v[3]),
            (PyKCS11.CKA_PRIME_1, v[4]), (PyKCS11.CKA_PRIME_2, v[5]),
            (PyKCS11.CKA_EXPONENT_1, v[6]), (PyKCS11.CKA_EXPONENT_2, v[7]),
            (PyKCS11.CKA_COEFFICIENT, v[8])]
    sess_key = s.createObject(base + [(PyKCS11.CKA_TOKEN, False)])
    report("bad.session-key", code(lambda: unwrap_rsa(s, sess_key, good)) ==
           PyKCS11.CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)
    _, no_unwrap = exchange_pair(s, "cfca-nounwrap")
    s.setAttributeValue(no_unwrap, [(PyKCS11.CKA_UNWRAP, False)])
    report("bad.unwrap-false", code(lambda: unwrap_rsa(s, no_unwrap, good)) ==
           PyKCS11.CKR_KEY_FUNCTION_NOT_PERMITTED)
    s.closeSession()


def unwrap():
    s = session()
    priv = find(s, PyKCS11.CKO_PRIVATE_KEY, label="cfca-rsa")[0]
    env = rsa_envelope(path("cfca-rsa.pub.pem"), path("imp1024.pem"))
    # A search of the host's own runs across the import: it goes on where it
    # was and ends with the handles it had.
    every = [h.value() for h in find(s, PyKCS11.CKO_PUBLIC_KEY)]
    rv = s.lib.C_FindObjectsInit(s.session, s._template2ckattrlist(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)]))
    batch = PyKCS11.LowLevel.ckobjlist(1)
    rv2 = s.lib.C_FindObjects(s.session, batch)
    seen = [x.value() for x in batch]
    kid = attr(s, priv, PyKCS11.CKA_ID)
    report("rsa.id", kid.rstrip(b"\0").endswith(b"#2"), kid.hex())
    new = unwrap_rsa(s, priv, env, [(PyKCS11.CKA_ID, kid)])
    report("rsa.unwrapped", new is not None)
    rest = PyKCS11.LowLevel.ckobjlist(10)
    rv3 = s.lib.C_FindObjects(s.session, rest)
    seen += [x.value() for x in rest]
    rv4 = s.lib.C_FindObjectsFinal(s.session)
    report("search.unchanged", (rv, rv2, rv3, rv4) == (0, 0, 0, 0) and seen == every,
           "%r %r %r" % ((rv, rv2, rv3, rv4), seen, every))
    rc, mine = openssl("pkey", "-in", path("imp1024.pem"), "-pubout", "-out",
                       path("imp1024.pub.pem"))
    report("rsa.signs", rsa_signs(s, new, path("imp1024.pub.pem"), "imp"))
    # It decrypts what OpenSSL encrypts to the envelope's key.
    msg = os.urandom(40)
    write("imp.msg", msg)
    rc, ct = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", path("imp1024.pub.pem"), "-in",
                     path("imp.msg"))
    got = bytes(s.decrypt(new, ct, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))) if rc == 0 \
        else b""
    report("rsa.decrypts", got == msg, got.hex())
    pub = find(s, PyKCS11.CKO_PUBLIC_KEY, label="cfca-rsa")
    ok, n = rsa_pem(s, pub[0], "cfca-new.pub") if len(pub) == 1 else (False, b"")
    report("rsa.public-object", ok and read("cfca-new.pub.pem") == read("imp1024.pub.pem"),
           str(len(pub)))
    report("rsa.bits", s.getAttributeValue(pub[0], [PyKCS11.CKA_MODULUS_BITS])[0] == 1024
           if pub else False)
    report("rsa.old-gone", len(find(s, PyKCS11.CKO_PRIVATE_KEY, label="cfca-rsa")) == 1)
    # SM2 in both orders of the ciphertext.
    for order in (False, True):
        label = "cfca-sm2-%d" % order
        epub, epriv = exchange_pair(s, label, sm2=True)
        sm2_pem(s, epub, label + ".pub")
        openssl("genpkey", "-algorithm", "SM2", "-out", path(label + ".imp.pem"))
        x, y, d = sm2_parts(path(label + ".imp.pem"))
        env = sm2_envelope(path(label + ".pub.pem"), x, y, d, order)
        new = s.unwrapKey(epriv, env, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)],
                          PyKCS11.Mechanism(CKM_SM2, None))
        got = attr(s, new, CKA_SM2_X) + attr(s, new, CKA_SM2_Y)
        report("sm2.point-%d" % order, got == x + y)
        openssl("pkey", "-in", path(label + ".imp.pem"), "-pubout", "-out",
                path(label + ".imp.pub.pem"))
        report("sm2.signs-%d" % order, sm2_signs(s, new, path(label + ".imp.pub.pem"), label))
        # It decrypts what OpenSSL encrypts to the envelope's key (OpenSSL's
        # DER ciphertext as C1 || C3 || C2).
        msg = os.urandom(40)
        write(label + ".msg", msg)
        rc, der = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", path(label + ".imp.pub.pem"),
                          "-in", path(label + ".msg"))
        got = der
        if rc == 0:
            (_, body), = der_items(der)
            cx, cy, c3, c2 = [v for _, v in der_items(body)]
            ct = cx.lstrip(b"\0").rjust(32, b"\0") + cy.lstrip(b"\0").rjust(32, b"\0") + c3 + c2
            got = decrypted(s, new, ct, CKM_SM2)
        report("sm2.decrypts-%d" % order, got == msg, repr(got))
    s.closeSession()


def wrap():
    s = session()
    # An AES key under the RSA key imported from OpenSSL: OpenSSL and the
    # key both open it.
    aes = s.generateKey([(PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_SENSITIVE, False),
                         (PyKCS11.CKA_EXTRACTABLE, True)],
                        PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None))
    value = attr(s, aes, PyKCS11.CKA_VALUE)
    pub = find(s, PyKCS11.CKO_PUBLIC_KEY, label="cfca-rsa")[0]
    priv = find(s, PyKCS11.CKO_PRIVATE_KEY, label="cfca-rsa")[0]
    wrapped = bytes(s.wrapKey(pub, aes, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)))
    write("aes.wrapped", wrapped)
    rc, out = openssl("pkeyutl", "-decrypt", "-inkey", path("imp1024.pem"), "-in",
                      path("aes.wrapped"))
    report("wrap.rsa-openssl", rc == 0 and out == value, out.hex())
    opened = bytes(s.decrypt(priv, wrapped, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)))
    report("wrap.rsa-on-key", opened == value, opened.hex())
    report("wrap.rsa-private-refused", code(lambda: s.wrapKey(
        pub, priv, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))) ==
        PyKCS11.CKR_KEY_NOT_WRAPPABLE)
    # The same wrap by pkcs11-tool: OpenSSL and the key open what it writes.
    # Secret keys live in the process that made them, so the seed module
    # makes pkcs11-tool's.
    tvalue = os.urandom(16)
    write("aes.seed", b"%x %s %s\n" % (PyKCS11.CKK_AES, b"at".hex().encode(),
                                       tvalue.hex().encode()))
    kid = attr(s, pub, PyKCS11.CKA_ID)
    rc, out = tool("--wrap", "--mechanism", "RSA-PKCS", "--id", kid.hex(), "--application-id",
                   b"at".hex(), "--output-file", path("aes.tool.wrapped"),
                   seeds=path("aes.seed"))
    tw = read("aes.tool.wrapped") if rc == 0 else b""
    rc2, plain = openssl("pkeyutl", "-decrypt", "-inkey", path("imp1024.pem"), "-in",
                         path("aes.tool.wrapped"))
    report("wrap.tool-openssl", rc == 0 and rc2 == 0 and plain == tvalue,
           (out + plain).decode(errors="replace")[:400])
    opened = decrypted(s, priv, tw, PyKCS11.CKM_RSA_PKCS)
    report("wrap.tool-on-key", opened == tvalue, repr(opened))
    # A session RSA private key under AES-CBC-PAD: openssl enc opens it and
    # openssl pkey reads the key.
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
            path("sess.pem"))
    rc, der = openssl("rsa", "-in", path("sess.pem"), "-outform", "DER", "-traditional")
    (_, body), = der_items(der)
    v = [x[1].lstrip(b"\0") for x in der_items(body)]
    sess_key = s.createObject(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
         (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_PRIVATE, True),
         (PyKCS11.CKA_EXTRACTABLE, True), (PyKCS11.CKA_SENSITIVE, False),
         (PyKCS11.CKA_MODULUS, v[1]), (PyKCS11.CKA_PUBLIC_EXPONENT, v[2]),
         (PyKCS11.CKA_PRIVATE_EXPONENT, v[3]), (PyKCS11.CKA_PRIME_1, v[4]),
         (PyKCS11.CKA_PRIME_2, v[5]), (PyKCS11.CKA_EXPONENT_1, v[6]),
         (PyKCS11.CKA_EXPONENT_2, v[7]), (PyKCS11.CKA_COEFFICIENT, v[8])])
    iv = os.urandom(16)
    wrapped = bytes(s.wrapKey(aes, sess_key, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)))
    write("rsa.wrapped", wrapped)
    rc, plain = openssl("enc", "-d", "-aes-128-cbc", "-K", value.hex(), "-iv", iv.hex(), "-in",
                        path("rsa.wrapped"))
    write("rsa.p8", plain)
    rc2, shown = openssl("pkey", "-inform", "DER", "-in", path("rsa.p8"), "-noout", "-text")
    rc3, mine = openssl("pkey", "-in", path("sess.pem"), "-noout", "-text")
    report("wrap.aes-cbc-pad", rc == 0 and rc2 == 0 and b"modulus:" in shown and shown == mine,
           (plain.hex() + " " + shown.decode(errors="replace"))[:400])
    # A 20-byte secret under DES-ECB: 24 bytes, the length query as well.
    secret = os.urandom(20)
    gen = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                          (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                          (PyKCS11.CKA_VALUE, secret), (PyKCS11.CKA_EXTRACTABLE, True)])
    des = s.generateKey([(PyKCS11.CKA_SENSITIVE, False)],
                        PyKCS11.Mechanism(PyKCS11.CKM_DES_KEY_GEN, None))
    dv = attr(s, des, PyKCS11.CKA_VALUE)
    m = PyKCS11.Mechanism(PyKCS11.CKM_DES_ECB, None)
    wrapped = bytes(s.wrapKey(des, gen, m))
    write("gen.wrapped", wrapped)
    rc, plain = openssl("enc", "-d", "-des-ecb", "-K", dv.hex(), "-nopad", "-provider", "legacy",
                        "-provider", "default", "-in", path("gen.wrapped"))
    report("wrap.des-ecb-24", len(wrapped) == 24 and rc == 0 and plain == secret + b"\0" * 4,
           wrapped.hex() + " " + plain.hex())
    report("wrap.not-extractable", code(lambda: s.wrapKey(des, s.generateKey(
        [(PyKCS11.CKA_EXTRACTABLE, False)], PyKCS11.Mechanism(PyKCS11.CKM_DES_KEY_GEN, None)),
        m)) == PyKCS11.CKR_KEY_NOT_WRAPPABLE)
    s.closeSession()


def sign_pair(sm2, label):
    # A signature pair of the label on the key: pkcs11-tool would make the
    # RSA one alike.
    s = session()
    if sm2:
        pub, priv = s.generateKeyPair(
            [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
             (PyKCS11.CKA_TOKEN, True)],
            [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_SM2),
             (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, label),
             (PyKCS11.CKA_SIGN, True)],
            PyKCS11.Mechanism(CKM_SM2_KEY_PAIR_GEN, None))
    else:
        pub, priv = s.generateKeyPair(
            [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_TOKEN, True),
             (PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x01\x00\x01")],
            [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_TOKEN, True),
             (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_SIGN, True)],
            PyKCS11.MechanismRSAGENERATEKEYPAIR)
    return s, pub, priv


def certificate_of(s, pub, sm2, name):
    # A certificate of the public key, issued by a CA made here; its handle
    # on the key.
    if sm2:
        sm2_pem(s, pub, name + ".pub")
    else:
        rsa_pem(s, pub, name + ".pub")
    if not os.path.exists(path("orders-ca.pem")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=orders CA",
                "-keyout", path("orders-ca.pem"), "-out", path("orders-ca.crt"), "-days", "30")
    rc, out = openssl("x509", "-new", "-force_pubkey", path(name + ".pub.pem"), "-subj",
                      "/CN=" + name, "-key", path("orders-ca.pem"), "-days", "30", "-outform",
                      "DER", "-out", path(name + ".crt"))
    if rc != 0:
        raise RuntimeError(out.decode(errors="replace"))
    der = read(name + ".crt")
    tbs = der_items(der_items(der_items(der)[0][1])[0][1])
    subject = tlv(0x30, tbs[5][1])
    return s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                           (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                           (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, name),
                           (PyKCS11.CKA_SUBJECT, subject), (PyKCS11.CKA_VALUE, der)])


def classes_in_new_process(label):
    # The classes of the label's objects as another process lists them.
    rc, out = tool("--list-objects")
    if rc != 0:
        return None
    found, kind = [], None
    for line in out.decode(errors="replace").splitlines():
        if not line.startswith(" "):
            kind = line.split(" Object")[0].strip()
        elif line.strip().startswith("label:") and line.split(":", 1)[1].strip() == label:
            found.append({"Certificate": "cert", "Public Key": "pub",
                          "Private Key": "priv"}.get(kind, kind))
    return sorted(found)


def orders():
    # A key-pair sequence as a conformance suite runs it, the same labels on
    # every run: pkcs11-tool generates a pair and deletes its public key,
    # then its private key; python3-pykcs11 generates RSA and SM2 pairs with
    # a certificate and destroys the three objects in each of the six
    # orders. After each destroy another process lists the label's objects:
    # the private key stays listed (and signs) until its own destroy, after
    # which nothing of the pair is listed. The key's card key indices are
    # counted by the caller.
    label = "po-tool"
    rc, out = tool("--keypairgen", "--key-type", "rsa:1024", "--label", label)
    report("tool.gen", rc == 0 and b"Private Key Object" in out, out)
    rc, out = tool("--delete-object", "--type", "pubkey", "--label", label)
    report("tool.delete-pubkey", rc == 0, out)
    got = classes_in_new_process(label)
    report("tool.after-pubkey", got == ["priv"], repr(got))
    rc, out = tool("--delete-object", "--type", "privkey", "--label", label)
    report("tool.delete-privkey", rc == 0, out)
    got = classes_in_new_process(label)
    report("tool.after-privkey", got == [], repr(got))
    names = ["cert", "pub", "priv"]
    for sm2 in (False, True):
        for order in ((0, 1, 2), (1, 0, 2), (1, 2, 0), (0, 2, 1), (2, 1, 0), (2, 0, 1)):
            name = "po-%s-%s" % ("sm2" if sm2 else "rsa", "".join(str(i) for i in order))
            s, pub, priv = sign_pair(sm2, name)
            cert = certificate_of(s, pub, sm2, name)
            handles = [cert, pub, priv]
            got = [len(find(s, c, label=name)) for c in (PyKCS11.CKO_CERTIFICATE,
                                                          PyKCS11.CKO_PUBLIC_KEY,
                                                          PyKCS11.CKO_PRIVATE_KEY)]
            report(name + ".made", got == [1, 1, 1], repr(got))
            gone = set()
            for i in order:
                rv = code(lambda: s.destroyObject(handles[i]))
                pair_gone = 2 in gone
                # A handle of the pair once its private key went: nothing of
                # it is left on the key to remove.
                report("%s.destroy-%s" % (name, names[i]),
                       rv == "ok" or (pair_gone and rv == PyKCS11.CKR_OBJECT_HANDLE_INVALID),
                       str(rv))
                gone.add(i)
                if 2 in gone:
                    want = []
                elif 1 in gone:
                    want = ["priv"]
                else:
                    want = sorted(names[j] for j in range(3) if j not in gone)
                got = classes_in_new_process(name)
                report("%s.after-%s" % (name, names[i]), got == want, repr(got))
                if 2 not in gone:
                    report("%s.signs-after-%s" % (name, names[i]), code(lambda: s.sign(
                        priv, b"orders", PyKCS11.Mechanism(
                            CKM_SM2_SIGN if sm2 else PyKCS11.CKM_SHA256_RSA_PKCS, None))) == "ok")
            s.closeSession()


{"pairs": pairs, "listed": listed, "orders": orders, "secret": secret, "unwrapbad": unwrapbad,
 "unwrap": unwrap, "wrap": wrap, "modulus": lambda: modulus_of(sys.argv[6])}[what]()
checks.done()

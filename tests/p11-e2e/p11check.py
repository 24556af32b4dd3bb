# What the module's check scripts share: the "name=ok" / "name=FAIL ..."
# lines and their count, the files of the work folder, and DER pieces.
import os
import sys


class Checks:
    def __init__(self, work):
        self.work = work
        self.failures = 0

    def report(self, name, good, detail=""):
        if good:
            print("%s=ok" % name)
        else:
            self.failures += 1
            print("%s=FAIL %s" % (name, detail))
        sys.stdout.flush()

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def done(self):
        print("failures=%d" % self.failures)


def der_items(data):
    # The elements of a DER element's content: (tag, value).
    out, at = [], 0
    while at < len(data):
        tag, n = data[at], data[at + 1]
        at += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[at:at + k], "big")
            at += k
        out.append((tag, data[at:at + n]))
        at += n
    return out


def length(n):
    return bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8,
                                                                                 n & 0xFF])

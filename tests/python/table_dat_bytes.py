"""Reading the big-endian object stream of table.dat field by field, for tests
that check what was stored byte for byte."""

import struct


class Fields:
    """A cursor over `data` from byte `at` on."""

    def __init__(self, data, at):
        self.data = data
        self.at = at

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return v[0]

    def text(self):
        n = self.take(">I")
        self.at += n
        return self.data[self.at - n:self.at].decode()

    def iposition(self):
        self.take(">I"), self.text(), self.take(">I")
        return [self.take(">i") for _ in range(self.take(">I"))]

    def array_column_head(self):
        """The fields of an array column description up to its keywords, the
        cursor at its object head (8 bytes before its class name)."""
        return {"v": self.take(">I"), "class": self.text(), "v2": self.take(">I"),
                "name": self.text(), "comment": self.text(), "dm_type": self.text(),
                "group": self.text(), "type": self.take(">i"), "option": self.take(">i"),
                "ndim": self.take(">i"), "shape": self.iposition(), "maxlen": self.take(">i")}


def array_column_heads(data):
    """The head of every array column description in table.dat bytes."""
    heads = []
    at = data.find(b"ArrayColumnDesc<")
    while at >= 0:
        heads.append(Fields(data, at - 8).array_column_head())
        at = data.find(b"ArrayColumnDesc<", at + 1)
    return heads

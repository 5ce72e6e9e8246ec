import os
import struct
import zipfile

import pytest


@pytest.fixture
def yi():
    import yarvel_import

    saved = yarvel_import.IS_MAC
    yarvel_import.IS_MAC = True
    yield yarvel_import
    yarvel_import.IS_MAC = saved


def make_zip(path, entries):
    """entries: (name, data) or (name, data, external_attr) tuples, written in order."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            name, data = entry[0], entry[1]
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            if len(entry) > 2:
                info.external_attr = entry[2]
            elif name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o100644 << 16
            z.writestr(info, data)
    return path


def declare_size(path, index, size):
    """Rewrites the uncompressed size that entry `index` declares, in both of its headers."""
    data = bytearray(open(path, "rb").read())
    eocd = data.rfind(b"PK\x05\x06")
    count, _, cd_offset = struct.unpack_from("<HII", data, eocd + 10)
    pos = cd_offset
    for i in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
        local = struct.unpack_from("<I", data, pos + 42)[0]
        if i == index:
            struct.pack_into("<I", data, pos + 24, size)
            struct.pack_into("<I", data, local + 22, size)
        pos += 46 + name_len + extra_len + comment_len
    open(path, "wb").write(bytes(data))


def tree(root):
    """Every path below root with its kind and content, to compare before and after."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                found[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                found[rel] = ("dir",)
            else:
                found[rel] = ("file", open(p, "rb").read())
    return found

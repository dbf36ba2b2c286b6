"""Windows PE files (programs and DLLs), told by their contents rather than
their names: their headers, the DLLs they import, the header's checksum, the
Authenticode certificate entry and the version resource. What packages, signs or checks a
PE file reads it here."""

import os
import re
import struct

MAGIC_PE32, MAGIC_PE32_PLUS = 0x10B, 0x20B
IMPORT_DIRECTORY, RESOURCE_DIRECTORY, CERTIFICATE_DIRECTORY = 1, 2, 4
RT_VERSION = 16
# Authenticode pads a file it signs to this, and signtool's checksum follows.
ALIGNMENT = 8
# Enough for the headers of any file the build makes.
HEAD_SIZE = 65536
COMPOUND_FILE = bytes.fromhex("d0cf11e0a1b11ae1")


class NotPE(ValueError):
    pass


class Headers:
    """Where a PE file's headers are: the "PE\\0\\0" signature, the optional
    header and its data directories, and the sections as (RVA, size, file
    offset)."""

    def __init__(self, data):
        if data[:2] != b"MZ" or len(data) < 0x40:
            raise NotPE("not a PE file (no MZ header)")
        (self.pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise NotPE("not a PE file (no PE header)")
        if len(data) < self.pe + 26:
            raise NotPE("not a PE file (a truncated file header)")
        section_count, optional_size = struct.unpack_from("<H12xH", data, self.pe + 6)
        self.optional = self.pe + 24
        (self.magic,) = struct.unpack_from("<H", data, self.optional) if len(data) >= self.optional + 2 else (0,)
        if self.magic == MAGIC_PE32:
            count_at, self.directories = self.optional + 92, self.optional + 96
        elif self.magic == MAGIC_PE32_PLUS:
            count_at, self.directories = self.optional + 108, self.optional + 112
        else:
            raise NotPE(f"not a PE file (an optional header of the unknown kind {self.magic:#x})")
        if len(data) < self.directories:
            raise NotPE("not a PE file (a truncated optional header)")
        (self.directory_count,) = struct.unpack_from("<I", data, count_at)
        self.checksum = self.optional + 64
        table = self.optional + optional_size
        self.sections = []
        for i in range(section_count):
            at = table + 40 * i + 8
            if len(data) < at + 16:
                break
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at)
            self.sections.append((rva, max(size, raw_size), raw))

    def directory_entry(self, index):
        """Where data directory index's entry is, or None for a file with fewer."""
        return self.directories + 8 * index if self.directory_count > index else None

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return rva - start + raw
        raise NotPE(f"not a PE file (the RVA {rva:#x} lies in no section)")


def read(path, whole=True):
    with open(path, "rb") as file:
        return file.read() if whole else file.read(HEAD_SIZE)


def is_pe(path):
    try:
        Headers(read(path, whole=False))
    except NotPE:
        return False
    return True


def files_under(folder):
    """Every PE file under folder (not a link), in name order."""
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.join(top, name) for name in names]
    return [path for path in sorted(found) if os.path.isfile(path) and not os.path.islink(path) and is_pe(path)]


def imports(data):
    """The names of the DLLs the file imports, in the order of its import table."""
    headers = Headers(data)
    entry = headers.directory_entry(IMPORT_DIRECTORY)
    if entry is None or struct.unpack_from("<I", data, entry)[0] == 0:
        return []
    at, names = headers.offset(struct.unpack_from("<I", data, entry)[0]), []
    while True:
        descriptor = struct.unpack_from("<5I", data, at)
        if not any(descriptor):
            return names
        start = headers.offset(descriptor[3])
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
        at += 20


# ---- The checksum, and the padding that signing adds

def checksum(data, offset=None):
    """The PE checksum (as imagehlp's CheckSumMappedFile computes it): the
    16-bit ones'-complement-style sum of the file without its checksum field,
    plus the file's length."""
    offset = Headers(data).checksum if offset is None else offset
    body = bytes(data[:offset]) + b"\0\0\0\0" + bytes(data[offset + 4:])
    if len(body) % 2:
        body += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", body):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def pad(data):
    """The file padded with zeros to a multiple of 8 bytes, with the checksum
    of the result: what osslsigncode remove-signature leaves of it signed."""
    data = bytearray(data) + bytes(-len(data) % ALIGNMENT)
    offset = Headers(data).checksum
    struct.pack_into("<I", data, offset, checksum(data, offset))
    return bytes(data)


# ---- The Authenticode signature

def certificate_entry(data):
    """Where the certificate table's directory entry is, or None."""
    headers = Headers(data)
    entry = headers.directory_entry(CERTIFICATE_DIRECTORY)
    if entry is not None and len(data) < entry + 8:
        raise NotPE("not a PE file (a truncated optional header)")
    return entry


def is_signed(data):
    entry = certificate_entry(data)
    return entry is not None and struct.unpack_from("<I", data, entry + 4)[0] != 0


def kind(path):
    """"signed" or "unsigned" (a PE file with or without an Authenticode
    signature), "msi" (a compound file, as an MSI package is) or "other"."""
    data = read(path, whole=False)
    if data[:8] == COMPOUND_FILE:
        return "msi"
    try:
        return "signed" if is_signed(data) else "unsigned"
    except NotPE:
        return "other"


def without_signature(data):
    """A file's bytes as they are unsigned: for a PE file, without the
    Authenticode signature (the certificate table, its directory entry and
    the header's checksum, which signing rewrites); any other file as it is.
    A signed file and its unsigned build give the same bytes."""
    try:
        headers, entry = Headers(data), certificate_entry(data)
    except NotPE:
        return data
    data = bytearray(data)
    data[headers.checksum:headers.checksum + 4] = bytes(4)
    if entry is not None:
        offset, size = struct.unpack_from("<II", data, entry)
        data[entry:entry + 8] = bytes(8)
        if size:
            del data[offset:offset + size]
    return bytes(data)


# ---- The version resource

def version_block(data):
    """The VS_VERSIONINFO resource (type RT_VERSION, its first name, its first
    language), or None for a file that is no PE or has none."""
    try:
        headers = Headers(data)
    except NotPE:
        return None
    entry = headers.directory_entry(RESOURCE_DIRECTORY)
    if entry is None:
        return None
    resource_rva, resource_size = struct.unpack_from("<II", data, entry)
    if resource_rva == 0 or resource_size == 0:
        return None
    base = headers.offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + numbered):
            yield struct.unpack_from("<II", data, base + directory + 16 + 8 * i)

    for name, target in entries(0):
        if name == RT_VERSION and target & 0x80000000:
            level = target & 0x7FFFFFFF
            break
    else:
        return None
    for _ in range(2):
        target = next(iter(entries(level)), (0, None))[1]
        if target is None:
            return None
        level = target & 0x7FFFFFFF
        if not target & 0x80000000:
            break
    data_rva, data_size = struct.unpack_from("<II", data, base + level)
    start = headers.offset(data_rva)
    return data[start:start + data_size]


def version_nodes(block, start, end):
    """The nodes of a version resource between start and end: (key, value,
    start and end of its children)."""
    while start + 6 <= end:
        length, value_length, value_kind = struct.unpack_from("<HHH", block, start)
        if length == 0:
            return
        key_end = start + 6
        while key_end + 1 < len(block) and block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[start + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        # A text value counts its length in characters.
        value_end = value_start + (value_length * 2 if value_kind == 1 else value_length)
        yield key, block[value_start:value_end], (value_end + 3) & ~3, start + length
        start = (start + length + 3) & ~3


def version(data):
    """The file version in VS_FIXEDFILEINFO as "a.b.c.d" and the languages
    (the LANGIDs of VarFileInfo's Translation, as an MSI's Language column
    lists them), or (None, None) for a file that is no PE or has no version
    resource."""
    block = version_block(data)
    if block is None:
        return None, None
    root = next(version_nodes(block, 0, len(block)), None)
    if root is None or root[0] != "VS_VERSION_INFO" or len(root[1]) < 16:
        return None, None
    signature, _, ms, ls = struct.unpack_from("<IIII", root[1], 0)
    if signature != 0xFEEF04BD:
        return None, None
    translations, tables = [], []
    for key, _, children, end in version_nodes(block, root[2], root[3]):
        if key == "VarFileInfo":
            for name, value, _, _ in version_nodes(block, children, end):
                if name == "Translation":
                    translations += [struct.unpack_from("<H", value, i)[0] for i in range(0, len(value) - 3, 4)]
        elif key == "StringFileInfo":
            tables += [int(name[:4], 16) for name, _, _, _ in version_nodes(block, children, end)
                       if re.fullmatch(r"[0-9A-Fa-f]{8}", name)]
    # Neither: language-neutral, which Windows Installer's file-versioning rules read as 0.
    languages = dict.fromkeys(translations or tables or [0])
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}", ",".join(str(language) for language in languages)

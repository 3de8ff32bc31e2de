#!/usr/bin/env python3
"""installed_seeds.py IMAGE DIR: seeds of zelk_fuzz_fv from an installed IA-32
platform image (/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd), small enough to
check in: its last top-level volume (the reset volume) as it is, and the PEI
volume from inside the LZMA section of the first, cut after its files to
0x2A000 bytes (length, block map and header checksum redone) so that the
module's PEIM still fits. Each gets the 8-byte header of FvTarget.cpp."""
import lzma
import struct
import sys


def volumes(image):
    at = 0
    while at + 0x38 <= len(image):
        if image[at + 0x28:at + 0x2C] == b"_FVH":
            length = struct.unpack_from("<Q", image, at + 0x20)[0]
            yield at, image[at:at + length]
            at += (length + 7) // 8 * 8
        else:
            at += 8


def cut(volume, length):
    v = bytearray(volume[:length])
    struct.pack_into("<Q", v, 0x20, length)
    blocks, block_length = struct.unpack_from("<II", v, 0x38)
    struct.pack_into("<I", v, 0x38, length // block_length)
    struct.pack_into("<H", v, 0x32, 0)
    header_length = struct.unpack_from("<H", v, 0x30)[0]
    total = sum(struct.unpack_from("<%dH" % (header_length // 2), v, 0)) & 0xFFFF
    struct.pack_into("<H", v, 0x32, (0x10000 - total) & 0xFFFF)
    return bytes(v)


def seed(path, what, image):
    with open(path, "wb") as out:
        out.write(bytes([what, 0xFF, 0, 0]) + struct.pack("<I", 0) + image)


def main():
    image = open(sys.argv[1], "rb").read()
    top = list(volumes(image))
    seed(sys.argv[2] + "/seed-installed-reset-volume-list", 0, top[-1][1])
    first = top[0][1]
    stream = first[first.find(b"\x5d\x00\x00\x00\x01"):]  # lc 3, lp 0, pb 2; 16 MiB dictionary
    expanded = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(stream)
    at, pei = next(volumes(expanded))  # the first volume of the section holds the PEIMs
    seed(sys.argv[2] + "/seed-installed-pei-volume-insert", 1, cut(pei, 0x2A000))


main()

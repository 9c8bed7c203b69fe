#!/usr/bin/env python3
# Usage: fuzz/png_seeds.py fuzz/corpus
# PngSuite-like seeds: every colour type and bit depth, interlaced, with palette and transparency,
# plus the corrupt set. Written once into fuzz/corpus.
import zlib, struct, random, os, sys
random.seed(7)
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
def rowbytes(w, depth, ct):
    return (w * channels[ct] * depth + 7) // 8
def raw(w, h, depth, ct, interlace):
    out = b''
    passes = [(0,0,8,8),(4,0,8,8),(0,4,4,8),(2,0,4,4),(0,2,2,4),(1,0,2,2),(0,1,1,2)] if interlace else [(0,0,1,1)]
    for (x0, y0, dx, dy) in passes:
        pw = (w - x0 + dx - 1) // dx if w > x0 else 0
        ph = (h - y0 + dy - 1) // dy if h > y0 else 0
        if pw == 0 or ph == 0: continue
        for y in range(ph):
            out += bytes([y % 5]) + bytes(random.randrange(256) for _ in range(rowbytes(pw, depth, ct)))
    return out
def png(w, h, depth, ct, interlace=0, extra=b''):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0, interlace)
    body = chunk(b'IHDR', ihdr)
    if ct == 3:
        body += chunk(b'PLTE', bytes(random.randrange(256) for _ in range(3 * (1 << min(depth, 4)))))
    body += extra
    data = zlib.compress(raw(w, h, depth, ct, interlace))
    half = len(data) // 2
    body += chunk(b'IDAT', data[:half]) + chunk(b'IDAT', data[half:])
    return b'\x89PNG\r\n\x1a\n' + body + chunk(b'IEND', b'')
seeds = {}
for ct, depths in {0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16]}.items():
    for d in depths:
        seeds['basn%d_%02d' % (ct, d)] = png(16, 16, d, ct)
        seeds['basi%d_%02d' % (ct, d)] = png(16, 16, d, ct, 1)
seeds['tbbn3p08'] = png(16, 16, 8, 3, 0, chunk(b'tRNS', bytes([0, 128, 255])))
seeds['tbrn2c08'] = png(16, 16, 8, 2, 0, chunk(b'tRNS', struct.pack(">HHH", 255, 0, 0)))
seeds['s01n3p01'] = png(1, 1, 1, 3)
seeds['s09i3p02'] = png(9, 9, 2, 3, 1)
seeds['ztxt'] = png(8, 8, 8, 6, 0, chunk(b'tEXt', b'Title\0sheet') + chunk(b'zTXt', b'c\0\0' + zlib.compress(b'x' * 100)))
good = png(16, 16, 8, 0)
def fix(b, at):
    n = struct.unpack(">I", b[at:at+4])[0]
    return b[:at+8+n] + struct.pack(">I", zlib.crc32(b[at+4:at+8+n]) & 0xffffffff) + b[at+12+n:]
idat = good.index(b'IDAT') - 4
n = struct.unpack(">I", good[idat:idat+4])[0]
bad = bytearray(good); bad[idat + 11 + n] ^= 1; seeds['xcsn0g01'] = bytes(bad)
bad = bytearray(good); bad[8 + 4 + 4 + 13 + 3] ^= 1; seeds['xhdn0g08'] = bytes(bad)
bad = bytearray(good); bad[8 + 8 + 9] = 1; seeds['xc1n0g08'] = fix(bytes(bad), 8)
bad = bytearray(good); bad[8 + 8 + 8] = 3; seeds['xd3n2c08'] = fix(bytes(bad), 8)
seeds['xs2n0g01'] = good[:1] + b'p' + good[2:]
seeds['xcrn0g04'] = good[:5] + b'\r' + good[5:]
seeds['xdtn0g01'] = good[:idat] + good[idat + 12 + n:]
root = sys.argv[1]
for target, prefix in [('copies_png', b''), ('catalog_sprite', b'\x00\x10\x00\x10')]:
    os.makedirs(os.path.join(root, target), exist_ok=True)
    for name, data in seeds.items():
        open(os.path.join(root, target, name + ('.png' if not prefix else '.bin')), 'wb').write(prefix + data)
print(len(seeds))

#!/usr/bin/python3
"""Generates foundation/charset/charset_tables.cpp from the C library.

Run once on a glibc system (python3 foundation/charset/gen_tables.py) and
commit the output; the build does not run it. The mappings come from glibc's
iconv (the standard mappings of each code page) and the case rows from
towupper/towlower/towctrans("totitle") under C.UTF-8. Nothing here is used at
run time, so the library never depends on the process locale.

Differences from the Unicode Consortium's mapping files, as glibc has them:
  - Undefined positions of the single-byte pages are unmapped (entry 0); the
    ISO 8859 pages map 0x80-0x9F to the C1 controls, as the Unicode files
    do. A byte glibc reads as a letter plus a combining mark is unmapped.
  - The case rows are glibc's simple one-to-one mappings of its Unicode
    version; one-to-many mappings (U+00DF to "SS") are not expressible in
    one unit and leave the unit as it is. Rows whose mapping lies outside
    the Basic Multilingual Plane map the unit to itself.
  - BIG5 and BIG5-HKSCS share one grid: glibc's BIG5-HKSCS (HKSCS-2008), and
    where that has no mapping, glibc's BIG5 (glibc's HKSCS table leaves out
    a few common Big5 positions such as 0xA1C3, 0xA1FE and 0xA240). Pairs that
    glibc decodes to two code points (a letter plus a combining mark, 0x8862,
    0x8864, 0x88A3, 0x88A5) are left unmapped.
  - SHIFT_JIS and EUC-JP share the JIS X 0208 grid; positions where glibc's
    SHIFT_JIS decodes differently are kept in a short override list. Bytes
    below 0x80 are ASCII in every set (glibc's SHIFT_JIS reads 0x5C and 0x7E
    as YEN SIGN and OVERLINE; we do not).
  - GB2312 is the GBK grid restricted to lead 0xA1-0xF7 / trail 0xA1-0xFE,
    with the positions where glibc's EUC-CN differs from its GBK kept in an
    override list. EUC-KR is the CP949 grid restricted to 0xA1-0xFE pairs,
    likewise.

Grids are packed into strings of 6-bit digits (alphabet A-Za-z0-9+/), read
in row order, one token per cell group:
  d < 32        d+1 unmapped cells
  32 <= d < 48  d-31 cells each one above the previous value
  48 <= d < 52  one cell, previous value + ((d-48)<<6 | e) - 128
  52 <= d < 60  one cell, previous value + ((d-52)<<12 | e1<<6 | e2) - 16384
  60 <= d < 64  one cell, value (d-60)<<18 | e1<<12 | e2<<6 | e3
"""

import ctypes
import ctypes.util
import os
import sys

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]

ICONV_FAIL = ctypes.c_size_t(-1).value


class Decoder:
    """Decodes whole byte strings of one set to code points through iconv."""

    def __init__(self, name):
        self.cd = libc.iconv_open(b"UTF-32LE", name.encode())
        if self.cd in (None, ICONV_FAIL):
            sys.exit("iconv does not know " + name)
        self.out = ctypes.create_string_buffer(64)

    def decode(self, data):
        libc.iconv(self.cd, None, None, None, None)
        inbuf = ctypes.c_char_p(data)
        inleft = ctypes.c_size_t(len(data))
        outptr = ctypes.cast(self.out, ctypes.c_char_p)
        outleft = ctypes.c_size_t(64)
        if libc.iconv(self.cd, ctypes.byref(inbuf), ctypes.byref(inleft),
                      ctypes.byref(outptr), ctypes.byref(outleft)) == ICONV_FAIL:
            return None
        if libc.iconv(self.cd, None, None, ctypes.byref(outptr),
                      ctypes.byref(outleft)) == ICONV_FAIL:
            return None
        if inleft.value:
            return None
        raw = self.out.raw[:64 - outleft.value]
        return [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]

    def one(self, data):
        cps = self.decode(data)
        return cps[0] if cps and len(cps) == 1 else 0


# Single-byte sets in the order of kSbcsNames in charset.cpp, with glibc's name.
SBCS = [
    ("ISO-8859-1", 128), ("ISO-8859-2", 128), ("ISO-8859-3", 128), ("ISO-8859-4", 128),
    ("ISO-8859-5", 128), ("ISO-8859-6", 128), ("ISO-8859-7", 128), ("ISO-8859-8", 128),
    ("ISO-8859-9", 128), ("ISO-8859-10", 128), ("ISO-8859-13", 128), ("ISO-8859-14", 128),
    ("ISO-8859-15", 128), ("CP1250", 128), ("CP1251", 128), ("CP1252", 128), ("CP1253", 128),
    ("CP1254", 128), ("CP1255", 128), ("CP1256", 128), ("CP1257", 128), ("CP1258", 128),
    ("CP874", 128), ("KOI8-R", 128), ("IBM437", 128), ("IBM775", 128), ("IBM850", 128),
    ("IBM852", 128), ("IBM855", 128), ("IBM857", 128), ("IBM860", 128), ("IBM861", 128),
    ("IBM862", 128), ("IBM863", 128), ("IBM865", 128), ("IBM866", 128), ("IBM869", 128),
    ("IBM864", 256),
]


def sbcs_table(name, size):
    dec = Decoder(name)
    first = 256 - size
    table = []
    for b in range(first, 256):
        cp = dec.one(bytes([b])) if b else 0
        # Combining sequences and non-BMP values do not fit a byte table.
        table.append(cp if cp < 0x10000 else 0)
    return table


# Dense grids: (name, iconv set, lead range, trail range, byte builder).
def grid(dec, leads, trails, make):
    return [[dec.one(make(l, t)) for t in trails] for l in leads]


ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def pack(cells):
    out = []
    prev = 0
    i = 0
    n = len(cells)
    while i < n:
        v = cells[i]
        if v == 0:
            run = 1
            while i + run < n and cells[i + run] == 0 and run < 32:
                run += 1
            out.append(run - 1)
            i += run
            continue
        if v == prev + 1:
            run = 1
            while (i + run < n and cells[i + run] == v + run and run < 16):
                run += 1
            out.append(31 + run)
            prev = v + run - 1
            i += run
            continue
        d = v - prev + 128
        if 0 <= d < 256:
            out += [48 + (d >> 6), d & 63]
        else:
            d = v - prev + 16384
            if 0 <= d < 32768:
                out += [52 + (d >> 12), (d >> 6) & 63, d & 63]
            else:
                assert v < (1 << 20)
                out += [60 + (v >> 18), (v >> 12) & 63, (v >> 6) & 63, v & 63]
        prev = v
        i += 1
    return "".join(ALPHABET[d] for d in out)


def c_string(name, text, width=100):
    lines = [text[i:i + width] for i in range(0, len(text), width)]
    body = "\n".join('    "%s"' % line for line in lines)
    return "const char %s[] =\n%s;\n" % (name, body)


def overrides(name, entries):
    rows = ", ".join("{0x%04X, 0x%X}" % e for e in entries)
    return "const CodeOverride %s[] = {%s{0, 0}};\n" % (name, rows + ", " if rows else "")


def case_rows():
    libc.setlocale.restype = ctypes.c_char_p
    libc.setlocale.argtypes = [ctypes.c_int, ctypes.c_char_p]
    if not libc.setlocale(0, b"C.UTF-8"):  # LC_CTYPE
        sys.exit("no C.UTF-8 locale")
    libc.towupper.restype = libc.towlower.restype = ctypes.c_uint32
    libc.towupper.argtypes = libc.towlower.argtypes = [ctypes.c_uint32]
    libc.wctrans.restype = ctypes.c_void_p
    libc.wctrans.argtypes = [ctypes.c_char_p]
    libc.towctrans.restype = ctypes.c_uint32
    libc.towctrans.argtypes = [ctypes.c_uint32, ctypes.c_void_p]
    totitle = libc.wctrans(b"totitle")
    rows = []
    for u in range(1, 0x10000):
        if 0xD800 <= u < 0xE000:
            continue
        up = libc.towupper(u)
        lo = libc.towlower(u)
        ti = libc.towctrans(u, totitle) if totitle else up
        if up >= 0x10000: up = u
        if lo >= 0x10000: lo = u
        if ti >= 0x10000: ti = u
        if (up, lo, ti) != (u, u, u):
            rows.append((u, up, lo, ti))
    return rows, bool(totitle)


def main():
    out = []
    out.append("// Generated by gen_tables.py from glibc's iconv and C.UTF-8 case mappings.\n"
               "// Do not edit; run the script again instead.\n"
               '#include "foundation/charset/charset_private.h"\n\n'
               "namespace charset_detail {\n\nnamespace {\n\n")
    for i, (name, size) in enumerate(SBCS):
        t = sbcs_table(name, size)
        out.append("// %s\nconst uint16_t kSbcs%d[%d] = {\n" % (name, i, size))
        for r in range(0, size, 12):
            out.append("    " + ", ".join("0x%04X" % v for v in t[r:r + 12]) + ",\n")
        out.append("};\n")
    out.append("\nconst SbcsTable kSbcsTables[SBCS_COUNT] = {\n")
    for i, (name, size) in enumerate(SBCS):
        out.append("    {kSbcs%d, %d},\n" % (i, size))
    out.append("};\n\n")

    euc_jp = Decoder("EUC-JP")
    rows94 = range(0xA1, 0xFF)
    grids = {
        "GBK": grid(Decoder("GBK"), range(0x81, 0xFF), range(0x40, 0xFF),
                    lambda l, t: bytes([l, t])),
        "BIG5_HKSCS": [[h or b for h, b in zip(hrow, brow)] for hrow, brow in zip(
            grid(Decoder("BIG5-HKSCS"), range(0x87, 0xFF), range(0x40, 0xFF),
                 lambda l, t: bytes([l, t])),
            grid(Decoder("BIG5"), range(0x87, 0xFF), range(0x40, 0xFF),
                 lambda l, t: bytes([l, t])))],
        "CP949": grid(Decoder("CP949"), range(0x81, 0xFF), range(0x41, 0xFF),
                      lambda l, t: bytes([l, t])),
        "JIS0208": grid(euc_jp, rows94, rows94, lambda l, t: bytes([l, t])),
        "JIS0212": grid(euc_jp, rows94, rows94, lambda l, t: bytes([0x8F, l, t])),
    }
    for key, g in grids.items():
        cells = [v for row in g for v in row]
        out.append(c_string("kPacked" + key, pack(cells)))

    def gbk_at(l, t):
        return grids["GBK"][l - 0x81][t - 0x40]

    def cp949_at(l, t):
        return grids["CP949"][l - 0x81][t - 0x41]

    def jis_at(row, col):  # 1-94 each
        return grids["JIS0208"][row - 1][col - 1]

    euc_cn = Decoder("EUC-CN")
    gb_over = []
    for l in range(0xA1, 0xFF):
        for t in range(0xA1, 0xFF):
            want = euc_cn.one(bytes([l, t]))
            have = gbk_at(l, t) if l <= 0xF7 else 0
            if want != have:
                gb_over.append(((l << 8) | t, want))
    euc_kr = Decoder("EUC-KR")
    kr_over = []
    for l in range(0xA1, 0xFF):
        for t in range(0xA1, 0xFF):
            want = euc_kr.one(bytes([l, t]))
            if want != cp949_at(l, t):
                kr_over.append(((l << 8) | t, want))
    sjis = Decoder("SHIFT_JIS")
    sj_over = []
    for l in list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD)):
        for t in list(range(0x40, 0x7F)) + list(range(0x80, 0xFD)):
            want = sjis.one(bytes([l, t]))
            row = (l - 0x81 if l < 0xA0 else l - 0xC1) * 2 + (1 if t < 0x9F else 2)
            col = (t - 0x40 + 1 - (1 if t > 0x7F else 0)) if t < 0x9F else t - 0x9F + 1
            have = jis_at(row, col) if 1 <= row <= 94 else 0
            if want != have:
                sj_over.append(((l << 8) | t, want))
    out.append(overrides("kGb2312Overrides", gb_over))
    out.append(overrides("kEucKrOverrides", kr_over))
    out.append(overrides("kShiftJisOverrides", sj_over))

    rows, has_title = case_rows()
    out.append("\n// {unit, upper - unit, lower - unit, title - unit}, sorted by unit%s.\n"
               % ("" if has_title else "; title is upper (no totitle map)"))
    out.append("const CaseRow kCaseRows[] = {\n")
    text = " ".join("{%d,%d,%d,%d}," % (u, up - u, lo - u, ti - u) for u, up, lo, ti in rows)
    while text:
        cut = text.rfind(" ", 0, 100) if len(text) > 100 else len(text)
        out.append("    " + text[:cut].strip() + "\n")
        text = text[cut:].strip()
    out.append("};\n\n}  // namespace\n\n")
    out.append("const SbcsTable *sbcs_table(int index) { return &kSbcsTables[index]; }\n\n"
               "const char *dbcs_packed(DbcsGrid which) {\n"
               "  static const char *const packed[GRID_COUNT] = {kPackedGBK, kPackedBIG5_HKSCS,\n"
               "                                                 kPackedCP949, kPackedJIS0208,\n"
               "                                                 kPackedJIS0212};\n"
               "  return packed[which];\n}\n\n"
               "const CodeOverride *gb2312_overrides() { return kGb2312Overrides; }\n"
               "const CodeOverride *euc_kr_overrides() { return kEucKrOverrides; }\n"
               "const CodeOverride *shift_jis_overrides() { return kShiftJisOverrides; }\n\n"
               "const CaseRow *unicode_case_rows(size_t *count) {\n"
               "  *count = sizeof(kCaseRows) / sizeof(kCaseRows[0]);\n"
               "  return kCaseRows;\n}\n\n}  // namespace charset_detail\n")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "charset_tables.cpp")
    with open(path, "w") as f:
        f.write("".join(out))
    print("wrote %s: %d bytes; overrides gb2312 %d, euc-kr %d, shift_jis %d; case rows %d"
          % (path, os.path.getsize(path), len(gb_over), len(kr_over), len(sj_over), len(rows)))


if __name__ == "__main__":
    main()

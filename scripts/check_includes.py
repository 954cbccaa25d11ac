#!/usr/bin/python3
"""Fails when a source file includes upward or into another module's insides.

Layers, lowest first, and what each may include besides itself:
foundation <- core <- transport <- access <- filtering <- admin; xmpp sits on
transport; tray sees the foundation's platform layer only. Inside a layer the
known sub-folders are ordered too (a sub-folder includes only those before
it); a sub-folder not named below is held to its layer's rule alone. Also
refused: "../" in an include and another folder's *_private.h.

Programs and tests outside the layers' folders may include anything.
usage: check_includes.py [repository root]   (exit 1 and one line per fault)
"""
import pathlib
import re
import sys

LAYERS = {
    "foundation": [],
    "core": ["foundation"],
    "transport": ["foundation", "core"],
    "access": ["foundation", "core", "transport"],
    "filtering": ["foundation", "core", "transport", "access"],
    "xmpp": ["foundation", "core", "transport"],
    "admin": ["foundation", "core", "transport", "access", "filtering", "xmpp"],
    "tray": ["foundation/sys"],
}
# Sub-folders in their one-way order within the layer.
ORDER = {
    "foundation": ["sys", "charset", "text"],
    "transport": ["spool", "sasl", "dns", "dnsbl", "smtp", "deliver", "localmail", "smtpd", "bounce"],
    "access": ["mail", "pop3", "imap4"],
    "xmpp": ["xnode", "hash", "stream", "poll", "c2s"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def folder_of(rel):
    parts = rel.split("/")
    return parts[0], (parts[1] if len(parts) > 2 else "")


def allowed(src, target):
    """Why src (a file's path) may not include target, or None."""
    s_layer, s_sub = folder_of(src)
    t_layer, t_sub = folder_of(target)
    if t_layer not in LAYERS:
        return None  # third-party or generated
    if s_layer == t_layer:
        if s_sub == t_sub:
            return None
        order = ORDER.get(s_layer, [])
        if s_sub in order and t_sub in order and order.index(t_sub) > order.index(s_sub):
            return f"{s_layer}/{s_sub} is below {t_layer}/{t_sub}"
        return None
    for lower in LAYERS[s_layer]:
        if target.startswith(lower + "/"):
            return None
    return f"{s_layer} may not include {t_layer}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    paths = [p for layer in LAYERS for p in sorted((root / layer).rglob("*"))]
    for path in paths:
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            where = f"{rel}:{line}: \"{target}\""
            if ".." in target.split("/"):
                faults.append(f"{where}: include by a relative path")
                continue
            if target.endswith("_private.h") and "/" in target:
                if target.rsplit("/", 1)[0] != rel.rsplit("/", 1)[0]:
                    faults.append(f"{where}: another folder's private header")
                    continue
            why = allowed(rel, target)
            if why:
                faults.append(f"{where}: upward include ({why})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_includes: {len(faults)} upward or private include(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

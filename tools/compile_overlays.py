#!/usr/bin/env python3
"""Kestravin's overlay toolchain: captured overlay code into overlay libraries.

Reads the capture file and its additive store (every distinct past capture), translates each
captured window with the recompiler's library mode, compiles it with gcc or tcc into a shared
library with its manifest, and places both in the compiled-overlay cache under a new name. The
runtime's compile job reads two kinds of lines from this program's output:

    PSX_SHARD_PUBLISHED <path>                       a finished library, loadable now
    PSX_SHARD_RESULT ok=N failed=N skipped=N         the run's result, last

A window whose library the cache already holds (same region and bytes) is skipped.
"""

import argparse
import base64
import binascii
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

SCHEMA = "kestravin overlay capture v2"
RAM_BYTES = 0x200000


def say(line):
    # Each line whole, newline-terminated and flushed: the runtime reads lines as they come.
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def note(text):
    say("compile_overlays: " + text[:900])


def address(text):
    value = int(text, 16) if isinstance(text, str) else int(text)
    if value < 0 or value > 0xFFFFFFFF:
        raise ValueError("address out of range")
    return value


def read_windows(path):
    """The windows of one capture file: (load address, bytes, entries)."""
    with open(path, "r", encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, list):
        raise ValueError("not a JSON array")
    out = []
    for w in doc:
        if not isinstance(w, dict) or w.get("schema") != SCHEMA:
            continue
        base = address(w["load_addr"])
        data = base64.b64decode(w["bytes_b64"], validate=True)
        if len(data) != int(w["size"]) or len(data) % 4 or (base & 3):
            raise ValueError("window 0x%08X: size and bytes disagree" % base)
        entries = {address(pc) for pc in list(w.get("dispatch_entry_pcs", [])) + list(w.get("seeds", []))
                   + list(w.get("function_entry_pcs", []))}
        out.append((base, data, entries))
    return out


def gather(captures):
    """Every distinct window of the capture file and its store; entries of equal windows merge."""
    files = []
    if os.path.isfile(captures):
        files.append(captures)
    store = captures + ".d"
    if os.path.isdir(store):
        files += sorted(os.path.join(store, n) for n in os.listdir(store) if n.endswith(".json"))
    windows = {}
    for path in files:
        try:
            found = read_windows(path)
        except (OSError, ValueError, KeyError, TypeError, binascii.Error) as e:
            note("skipping unreadable capture %s: %s" % (path, e))
            continue
        for base, data, entries in found:
            key = ((base & 0x1FFFFFFF) | 0x80000000, data)
            windows.setdefault(key, set()).update(entries)
    return sorted(windows.items(), key=lambda kv: kv[0][0])


def make_folders(path):
    """Creates the missing folders of path, each writable by its owner only."""
    missing = []
    p = os.path.abspath(path)
    while not os.path.isdir(p):
        missing.append(p)
        parent = os.path.dirname(p)
        if parent == p:
            break
        p = parent
    for d in reversed(missing):
        try:
            os.mkdir(d, 0o700)
        except FileExistsError:
            pass


def run(cmd, cwd=None):
    r = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def compile_library(args, source, include, out):
    if args.compiler == "gcc":
        cmd = ["gcc", "-O2", "-shared", "-fPIC", "-I", include, "-o", out, source]
    else:
        cmd = [args.tcc or "tcc", "-shared", "-I", include, "-o", out, source]
    return run(cmd)


def existing(folder, region, checksum):
    """True when the folder already holds a library of this region and checksum with its manifest."""
    prefix = "%08X_%08X" % (region, checksum)
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for n in names:
        if n.upper().startswith(prefix) and n.endswith(".so") and len(n) in (20, 29):
            if os.path.isfile(os.path.join(folder, n[:-3] + ".ranges")):
                return True
    return False


def new_name(folder, region, checksum):
    """A file name no build used before: the third group is a build nonce."""
    while True:
        nonce = int.from_bytes(os.urandom(4), "little")
        name = "%08X_%08X_%08X" % (region, checksum, nonce)
        if not any(os.path.exists(os.path.join(folder, name + ext)) for ext in (".so", ".ranges", ".resident")):
            return name


def build_window(args, folder, work, base, data, entries):
    """'ok', 'skipped' or 'failed' for one window."""
    region = base & 0x1FFFFFFF
    # The bytes and the entries: a capture that saw new entries into the same code builds anew.
    listed = b"".join(e.to_bytes(4, "little") for e in sorted(entries))
    checksum = zlib.crc32(listed, zlib.crc32(data)) & 0xFFFFFFFF
    if existing(folder, region, checksum):
        return "skipped"
    stem = os.path.join(work, "%08X_%08X" % (region, checksum))
    with open(stem + ".bin", "wb") as f:
        f.write(data)
    with open(stem + ".entries", "w", encoding="ascii") as f:
        f.writelines("%08X\n" % e for e in sorted(entries))
    code, text = run([args.recompiler, "--overlay-window", stem + ".bin", "--load-addr", "%08X" % base,
                      "--entries", stem + ".entries", "--out-c", stem + ".c", "--out-manifest", stem + ".ranges",
                      "--game", args.game_toml, "--quiet"])
    if code != 0:
        note("recompiler failed on window 0x%08X: %s" % (base, text.strip()))
        return "failed"
    with open(stem + ".ranges", "r", encoding="ascii") as f:
        if not any(line.startswith("F ") for line in f):
            return "skipped"  # nothing in it the runtime could use
    code, text = compile_library(args, stem + ".c", args.runtime_include, stem + ".so")
    if code != 0:
        note("%s failed on window 0x%08X: %s" % (args.compiler, base, text.strip()))
        return "failed"

    name = new_name(folder, region, checksum)
    final = os.path.join(folder, name)
    # Both files under temporary names first, then the manifest and the library moved into place:
    # nobody ever sees half a library, and the library appears last.
    tmp_ranges = os.path.join(folder, ".%s.ranges.tmp" % name)
    tmp_lib = os.path.join(folder, ".%s.so.tmp" % name)
    try:
        shutil.copyfile(stem + ".ranges", tmp_ranges)
        os.chmod(tmp_ranges, 0o644)
        shutil.copyfile(stem + ".so", tmp_lib)
        os.chmod(tmp_lib, 0o755)
        for tmp in (tmp_ranges, tmp_lib):
            with open(tmp, "rb") as f:
                os.fsync(f.fileno())
        os.rename(tmp_ranges, final + ".ranges")
        os.rename(tmp_lib, final + ".so")
    except OSError as e:
        for tmp in (tmp_ranges, tmp_lib):
            if os.path.exists(tmp):
                os.remove(tmp)
        note("cannot place %s: %s" % (final, e))
        return "failed"
    say("PSX_SHARD_PUBLISHED " + final + ".so")
    return "ok"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--captures", required=True)
    p.add_argument("--game-toml", required=True)
    p.add_argument("--recompiler", required=True)
    p.add_argument("--runtime-include", required=True)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--cps", action="store_true", help="continuation-passing code (the only kind there is)")
    p.add_argument("--compiler", choices=("gcc", "tcc"), default="gcc")
    p.add_argument("--tcc")
    args = p.parse_args()

    counts = {"ok": 0, "failed": 0, "skipped": 0}
    code, text = run([args.recompiler, "--overlay-folder", "--game", args.game_toml, "--cache", args.out_dir,
                      "--toolchain", args.compiler])
    if code != 0:
        note("no cache folder: %s" % text.strip())
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    folder = text.strip().splitlines()[-1]
    windows = gather(args.captures)
    if windows:
        make_folders(folder)
    with tempfile.TemporaryDirectory(prefix="kestravin-overlays-") as work:
        for (base, data), entries in windows:
            try:
                result = build_window(args, folder, work, base, data, entries)
            except OSError as e:
                note("window 0x%08X: %s" % (base, e))
                result = "failed"
            counts[result] += 1
    say("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d windows=%d" % (counts["ok"], counts["failed"],
                                                                   counts["skipped"], len(windows)))
    return 0 if counts["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

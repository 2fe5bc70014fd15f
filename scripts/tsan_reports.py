#!/usr/bin/env python3
"""Counts the distinct reports of the thread sanitizer in a folder of report files (scripts/tsan).

    tsan_reports.py REPORTS_FOLDER SOURCE_ROOT

Two reports are the same when they are of the same kind and the top frames of our own code (a source
file below SOURCE_ROOT's src/, kernels/ or tests/) of each of their stacks are the same. Prints one entry
per distinct report of our own code: its kind, where each stack is in our code, which threads, how many
times it was seen and one report file that holds it; then the reports with no frame of our own code.
Exits 1 when a report of our own code is there, else 0.
"""
import os
import re
import sys

BUILD_ID = r"(?: \(BuildId: [0-9a-f]+\))?$"
FRAME = re.compile(r"^\s+#\d+ (?P<function>.*?) (?P<file>[^ ]+?):(?P<line>\d+)(?::\d+)? \((?P<module>[^)]*)\)" + BUILD_ID)
FRAME_NO_FILE = re.compile(r"^\s+#\d+ (?P<function>.*?) \((?P<module>[^)]*)\)" + BUILD_ID)
HEADING = re.compile(r"^  (?P<what>\S.*):$")
THREAD = re.compile(r"^  Thread (?P<name>T\d+)(?: '(?P<label>[^']*)')? \(tid=\d+, [a-z]+\) created by (?P<by>.*?) at:$")
KIND = re.compile(r"^WARNING: ThreadSanitizer: (?P<kind>.*?)(?: \(pid=\d+\))?$")
OWN_FOLDERS = ("src/", "kernels/", "tests/")
TOP_FRAMES = 2


def own_path(path, root):
    path = os.path.normpath(path)
    if path.startswith("rooms/"):
        path = os.path.join(root, "build", path)
    if not path.startswith(root + os.sep):
        return None
    relative = path[len(root) + 1:]
    # A build folder's rooms hold our headers by library: rooms/<library>/<folder>/<header>.
    rooms = re.match(r"^[^/]+/rooms/[^/]+/(.*)$", relative)
    if rooms:
        relative = rooms.group(1) if rooms.group(1).startswith("kernels/") else "src/" + rooms.group(1)
    # The sources only, not generated files.
    return relative if relative.startswith(OWN_FOLDERS) else None


def is_interceptor_or_std(frame):
    function, path, line = frame
    if line == 0 and "+0x" in path and not path.startswith(("lib", "/")):
        return True  # an interceptor of the checker's runtime, linked into the program
    return "/include/c++/" in path or path.startswith("libstdc++")


def short_function(name):
    name = re.sub(r"\(.*", "", name) if "operator()" not in name else name.split(" const")[0]
    return name[-90:]


def parse_reports(text):
    """Splits one report file into its reports: a list of lists of lines."""
    reports, current = [], None
    for line in text.splitlines():
        if line.startswith("WARNING: ThreadSanitizer:"):
            current = [line]
            reports.append(current)
        elif current is not None:
            if line.startswith("SUMMARY: ThreadSanitizer") or line.startswith("=================="):
                current = None
            else:
                current.append(line)
    return reports


def read_report(lines, root):
    kind = KIND.match(lines[0]).group("kind")
    stacks = []  # (heading, [frames]) of the accesses, mutexes and locations
    threads = {}
    section = None
    for line in lines[1:]:
        thread = THREAD.match(line)
        if thread:
            section = ("thread", thread.group("name"), thread.group("label"), [])
            threads[thread.group("name")] = section
            continue
        heading = HEADING.match(line)
        if heading:
            section = ("stack", heading.group("what"), None, [])
            stacks.append(section)
            continue
        frame = FRAME.match(line)
        if frame and section is not None:
            section[3].append((frame.group("function"), frame.group("file"), int(frame.group("line"))))
            continue
        frame = FRAME_NO_FILE.match(line)
        if frame and section is not None:
            section[3].append((frame.group("function"), frame.group("module"), 0))
    accesses = [s for s in stacks if not s[1].startswith(("Location is", "Mutex "))] or stacks
    if not accesses:
        # A thread leak: where the thread was started.
        accesses = [("stack", f"thread {name} started", None, frames) for _, name, _, frames in threads.values()]
    key_parts, where, who = [], [], []
    for _, heading, _, frames in accesses[:2]:
        own = [(f, own_path(p, root), l) for f, p, l in frames if own_path(p, root)]
        # An access made inside a library (TBB, Embree, ...) is the library's, even when our code called
        # into it further down: the first frame that is neither the checker's own interceptor (memcpy,
        # free, ...) nor the C++ library's headers tells whose it is.
        first = next((frame for frame in frames if not is_interceptor_or_std(frame)), None)
        if first is None or not own_path(first[1], root):
            own = []
        key_parts.append(tuple((p, l) for _, p, l in own[:TOP_FRAMES]))
        if own:
            function, path, line = own[0]
            where.append(f"{path}:{line} in {short_function(function)}")
        else:
            top = frames[0] if frames else ("?", "?", 0)
            where.append(f"(not our code) {short_function(top[0])} in {top[1]}")
        by = re.search(r"by (main thread|thread T\d+)", heading)
        name = by.group(1) if by else heading
        thread = threads.get(name.replace("thread ", "")) if by else None
        if thread is not None:
            created = [(f, own_path(p, root), l) for f, p, l in thread[3] if own_path(p, root)]
            label = f" '{thread[2]}'" if thread[2] else ""
            if any("libtbb" in p for _, p, _ in thread[3]):
                origin = "a TBB worker"
            else:
                origin = f"started at {created[0][1]}:{created[0][2]}" if created else "started in a library"
            who.append(f"{heading.split(' at ')[0]} ({name}{label}, {origin})")
        else:
            who.append(heading.split(" at ")[0])
    has_own = any(part for part in key_parts)
    key = (kind, tuple(sorted(key_parts)))
    return key, has_own, kind, where, who


def main():
    folder, root = sys.argv[1], os.path.normpath(os.path.abspath(sys.argv[2]))
    seen = {}
    for name in sorted(os.listdir(folder)):
        if not name.startswith("report."):
            continue
        path = os.path.join(folder, name)
        with open(path, errors="replace") as f:
            text = f.read()
        for lines in parse_reports(text):
            key, has_own, kind, where, who = read_report(lines, root)
            entry = seen.setdefault(key, {"own": has_own, "kind": kind, "where": where, "who": who, "count": 0,
                                          "file": path})
            entry["count"] += 1
    own = [e for e in seen.values() if e["own"]]
    other = [e for e in seen.values() if not e["own"]]
    print(f"{len(own)} distinct reports of our own code, {len(other)} inside libraries or with no frame of our own code")
    for number, entry in enumerate(sorted(own, key=lambda e: e["where"]), 1):
        print(f"{number}. {entry['kind']} (seen {entry['count']} times, e.g. {entry['file']})")
        for where, who in zip(entry["where"], entry["who"]):
            print(f"     {where}\n       {who}")
    for entry in other:
        print(f"-  {entry['kind']} inside a library (seen {entry['count']} times, e.g. {entry['file']})")
        for where in entry["where"]:
            print(f"     {where}")
    return 1 if own else 0


if __name__ == "__main__":
    sys.exit(main())

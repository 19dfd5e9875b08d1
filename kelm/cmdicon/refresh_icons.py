#!/usr/bin/env python3
"""Rebuilds the icon tables from the two npm icon packages.

    npm pack simple-icons@<version> @mdi/svg@<version>   (in a temporary folder, then unpack both)
    python3 kelm/cmdicon/refresh_icons.py <simple-icons package dir> <@mdi/svg package dir>

The command list in icons.json is edited by hand and kept as it is; this script
recomputes everything derived from the packages: the "icons" records (titles,
colours), each command's "color" or "generic" mark, and paths.json. Brand icons
come from simple-icons (CC0-1.0; icons carrying a non-free licence of their own
are refused), the drawn generic icons from @mdi/svg (Apache-2.0).
"""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Our generic icons: id -> (title, @mdi/svg icon drawn for it).
GENERIC = {
    "generic": ("Program", "application-outline"),
    "generic-agent": ("AI agent", "robot-outline"),
    "generic-build": ("Build", "hammer-wrench"),
    "generic-cloud": ("Cloud", "cloud-outline"),
    "generic-container": ("Container", "cube-outline"),
    "generic-database": ("Database", "database-outline"),
    "generic-docs": ("Documents", "file-document-multiple-outline"),
    "generic-editor": ("Editor", "file-edit-outline"),
    "generic-file": ("File", "file-outline"),
    "generic-monitor": ("Monitor", "monitor-dashboard"),
    "generic-network": ("Network", "lan"),
    "generic-package": ("Package", "package-variant-closed"),
    "generic-shell": ("Shell", "console"),
    "generic-test": ("Test", "test-tube"),
    "generic-upload": ("Upload", "upload"),
    "generic-vcs": ("Version control", "source-branch"),
}

ID = re.compile(r"^[a-z0-9-]{1,40}$")
PATH_D = re.compile(r'<path[^>]* d="([^"]+)"')


def one_path(svg_file):
    with open(svg_file, encoding="utf-8") as f:
        paths = PATH_D.findall(f.read())
    if len(paths) != 1:
        sys.exit(f"{svg_file}: want exactly one path, found {len(paths)}")
    return paths[0]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    si_dir, mdi_dir = sys.argv[1], sys.argv[2]
    with open(os.path.join(si_dir, "package.json"), encoding="utf-8") as f:
        si_version = json.load(f)["version"]
    with open(os.path.join(si_dir, "data", "simple-icons.json"), encoding="utf-8") as f:
        brands = {b["slug"]: b for b in json.load(f)}
    with open(os.path.join(HERE, "icons.json"), encoding="utf-8") as f:
        doc = json.load(f)

    icons, paths, commands, seen = {}, {}, [], set()
    for id_ in GENERIC:
        title, mdi = GENERIC[id_]
        icons[id_] = {"title": title, "source": "generic"}
        paths[id_] = one_path(os.path.join(mdi_dir, "svg", mdi + ".svg"))
    for c in doc["commands"]:
        id_ = c["icon"]
        if not ID.match(id_):
            sys.exit(f"bad icon id {id_!r}")
        for name in c["match"]:
            if name != name.lower() or name in seen:
                sys.exit(f"match name {name!r} is repeated or not lower-case")
            seen.add(name)
        rec = {k: c[k] for k in ("icon", "label", "match", "category")}
        if id_ in GENERIC:
            rec["generic"] = True
        else:
            b = brands.get(id_)
            if b is None:
                sys.exit(f"simple-icons {si_version} has no icon {id_!r}")
            lic = b.get("license", {}).get("type", "")
            if lic == "custom" or "-NC" in lic or "-ND" in lic:
                sys.exit(f"icon {id_!r} carries the non-free licence {lic}")
            color = "#" + b["hex"].upper()
            rec["color"] = color
            icons[id_] = {"title": b["title"], "source": "simple-icons", "color": color}
            paths[id_] = one_path(os.path.join(si_dir, "icons", id_ + ".svg"))
        commands.append(rec)
    if "claude" not in seen:
        sys.exit("the name claude must be present")

    out = {
        "iconsVersion": 2,
        "simpleIcons": {"version": si_version, "license": "CC0-1.0", "url": "https://simpleicons.org"},
        "fallback": "generic",
        "shellFallback": "generic-shell",
        "icons": dict(sorted(icons.items())),
        "commands": commands,
    }
    for name, data in (("icons.json", out), ("paths.json", dict(sorted(paths.items())))):
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2, ensure_ascii=False)
            f.write("\n")


if __name__ == "__main__":
    main()

#!/bin/sh
# Puts the web pages into web/dist, where a development build of kelm (one
# without its runtime pack) finds them. For now the pages are the files under
# web/static, the same ones the runtime pack carries.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$root/web/dist"
mkdir -p "$root/web/dist"
cp -R "$root/web/static/." "$root/web/dist/"
echo "web/dist: $(find "$root/web/dist" -type f | wc -l) files"

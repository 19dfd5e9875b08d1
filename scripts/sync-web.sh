#!/bin/sh
# Builds the web pages into web/dist, where a development build of kelm (one
# without its runtime pack) finds them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/scripts/build-web" "$root/web/dist"

#!/bin/sh
# Stands in for zellij, which this build does not carry. It answers the version
# question so that the version probe has something to show, and refuses
# everything else loudly: a multiplexer that silently did nothing would look
# like a working one.
case "$1" in
  --version | -V)
    echo "zellij 0.0.0-unavailable"
    exit 0
    ;;
esac
echo "zellij is not included in this build of kelm; use tmux instead (kelm --mux tmux)" >&2
exit 1

#!/usr/bin/env bash
# Runs a command in a new network namespace of its own with loopback up.
# Used by tests that bind the real proxy port or speak SSDP: nothing leaves the namespace.
set -euo pipefail
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' inner "$@"

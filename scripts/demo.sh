#!/usr/bin/env bash
# Builds the module image and runs it in the emulated PEI phase: dispatch,
# then every member called as a consumer would. Extra arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/zelk demo "$@"

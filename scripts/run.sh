#!/usr/bin/env bash
# Starts the program from the build tree; without a display it uses Qt's
# offscreen platform and says so. The local account service runs beside it
# unless another service is named (scripts/with-local-service.sh).
set -euo pipefail
build=${1:-build}
shift || true
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run: no display found, starting with QT_QPA_PLATFORM=offscreen (nothing will be shown)"
    export QT_QPA_PLATFORM=offscreen
fi
exec "$(dirname "$0")/with-local-service.sh" "$build/app/velmarinth" "$@"

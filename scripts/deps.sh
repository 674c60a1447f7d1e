#!/usr/bin/env bash
# Installs every Debian package the project needs (listed in deps/*.txt) and
# the npm packages the tests use. Quiet and quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

want=$(sed -e 's/#.*//' deps/*.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
command -v node >/dev/null 2>&1 || want+=$'\nnodejs'
command -v npm >/dev/null 2>&1 || want+=$'\nnpm'

missing=()
for p in $want; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q >/dev/null
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages used by tests as independent protocol peers.
if [ -f tests/package.json ]; then
    stamp=tests/node_modules/.deps-stamp
    if [ ! -f "$stamp" ] || [ tests/package.json -nt "$stamp" ] || \
       { [ -f tests/package-lock.json ] && [ tests/package-lock.json -nt "$stamp" ]; }; then
        echo "deps: installing npm test packages"
        (cd tests && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; \
                     else npm install --no-audit --no-fund --silent; fi)
        touch "$stamp"
    fi
fi

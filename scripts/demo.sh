#!/usr/bin/env bash
# Runs the development server on a demo installation in ./demo (kept out of
# git): made on first use with a fresh random admin token and two districts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
demo=${DEMO_DIR:-demo}
listen=${LISTEN:-:8080}

mkdir -p "$demo"
if [ ! -f "$demo/config.yaml" ]; then
  token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  (
    umask 077
    cat >"$demo/config.yaml" <<EOT
# Demo installation made by 'make run'. Edit freely; delete to start anew.
server:
  admin_token: "$token"
districts:
  - name: north
    label: North District
    center_ip: 10.10.0.1
    dashboard: https://north.example.invalid/
    venues:
      - name: hall-a
        label: Hall A
      - name: hall-b
        label: Hall B
  - name: south
    label: South District
    center_ip: 10.20.0.1
    venues:
      - name: studio-1
        label: Studio 1
EOT
  )
fi
token=$(sed -n 's/^  admin_token: "\(.*\)"$/\1/p' "$demo/config.yaml")

echo "Demo installation: $demo/config.yaml"
echo "Dashboard:   http://localhost${listen}/admin"
echo "Admin token: ${token}"
echo
exec "./$build/brenlow" serve --dev --listen "$listen" --config "$demo/config.yaml"

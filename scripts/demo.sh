#!/usr/bin/env bash
# Runs the development server on a demo installation in ./demo (kept out of
# git): made on first use by 'brenlow init', with a fresh random admin token
# and two districts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
demo=${DEMO_DIR:-demo}
listen=${LISTEN:-:8080}

if [ ! -f "$demo/config.yaml" ]; then
  "./$build/brenlow" init --config "$demo/config.yaml" --district north --district south >/dev/null
fi
token=$(sed -n 's/^  admin_token: "\(.*\)"$/\1/p' "$demo/config.yaml")

echo "Demo installation: $demo/config.yaml"
echo "Dashboard:   http://localhost${listen}/admin"
echo "Admin token: ${token}"
echo
exec "./$build/brenlow" serve --dev --listen "$listen" --config "$demo/config.yaml"

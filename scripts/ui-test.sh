#!/usr/bin/env bash
# Builds and tests the web UI: clean install from the lock file, type check,
# unit tests, production build into orx-velt/ui/dist (the folder the desktop
# program embeds) and the end-to-end checks in headless chromium.
set -euo pipefail
cd "$(dirname "$0")/../orx-velt/ui"
npm ci --no-fund --no-audit
npx tsc --noEmit -p .
npx vitest run
npx vite build
# The browser: $CHROMIUM, or chromium on PATH.
CHROMIUM="${CHROMIUM:-$(command -v chromium || true)}"
if [ -n "$CHROMIUM" ] && [ -x "$CHROMIUM" ]; then
  CHROMIUM="$CHROMIUM" node e2e/run.mjs
else
  echo "ui-test: no chromium on PATH (nor CHROMIUM set); install it with scripts/deps.sh" >&2
  exit 1
fi

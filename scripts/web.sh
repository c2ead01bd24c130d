#!/usr/bin/env bash
# Builds the desktop's page (apps/desktop/web) into apps/desktop/build, which
# the desktop's build embeds: scripts/web.sh build | test
#   build  npm ci when needed, then the production build
#   test   npm ci when needed, the type check, the lint, the unit tests, the
#          production build, then the browser tests in Debian's Chromium
# Output goes to standard error, so that standard output stays the caller's.
set -euo pipefail
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../apps/desktop/web" && pwd)"
cd "$web"

# Never a browser of its own: the tests drive /usr/bin/chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

# npm ci only when node_modules is missing or older than the lock file.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "== web: npm ci" >&2
  npm ci --no-audit --no-fund >&2
fi

case "${1:-build}" in
  build)
    npx vite build --logLevel warn >&2
    ;;
  test)
    echo "== web: type check" >&2
    npx tsc --noEmit >&2
    echo "== web: lint" >&2
    npx eslint --max-warnings 0 . >&2
    echo "== web: unit tests" >&2
    npx vitest run >&2
    echo "== web: production build" >&2
    npx vite build --logLevel warn >&2
    echo "== web: browser tests" >&2
    node --test --test-concurrency=2 tests/browser/ >&2
    ;;
  *)
    echo "usage: scripts/web.sh build|test" >&2
    exit 2
    ;;
esac

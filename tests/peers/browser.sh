#!/bin/sh
# The default browser of the desktop sign-in tests: headless Chromium that loads the address it
# is given, following redirects, and writes the final page's DOM to $PELLACREST_TEST_BROWSER_OUT.
# login.pellacrest.app goes to the test's https stand-in on $PELLACREST_TEST_SIGN_IN_PORT,
# whose key ($PELLACREST_TEST_SPKI, base64 SHA-256 of the key) is trusted; nothing else leaves
# loopback.
set -eu
url="$1"
profile="$(mktemp -d "${TMPDIR:-/tmp}/pellacrest-browser.XXXXXX")"
trap 'rm -rf "$profile"' EXIT
sandbox=""
[ "$(id -u)" = 0 ] && sandbox="--no-sandbox"
# shellcheck disable=SC2086
chromium $sandbox --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile" \
  --host-resolver-rules="MAP login.pellacrest.app:443 127.0.0.1:${PELLACREST_TEST_SIGN_IN_PORT}" \
  --ignore-certificate-errors-spki-list="${PELLACREST_TEST_SPKI}" \
  --dump-dom "$url" >"${PELLACREST_TEST_BROWSER_OUT}.part" 2>"${PELLACREST_TEST_BROWSER_OUT}.log" || true
# The test may be over (and its folder gone) before a page that never came back ends.
mv "${PELLACREST_TEST_BROWSER_OUT}.part" "${PELLACREST_TEST_BROWSER_OUT}" 2>/dev/null || true

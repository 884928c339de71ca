#!/usr/bin/env bash
# Builds the per-user Linux package of Sarvo and signs it:
#
#   scripts/package.sh --key KEY [--out DIR] [--build-dir DIR] [--version X.Y.Z]
#                      [--base-url URL] [--notes TEXT] [--reuse-web DIR]
#
#   KEY        a minisign secret key (minisign -G); KEY.pub, or --pubkey, is its public key, which
#              the program is built to trust for its updates (SARVO_UPDATE_PUBKEY)
#   --out      where the release goes (default dist/)
#   --build-dir  the build tree of the package (default build-package/)
#   --version  a test release of another version than the VERSION file's
#   --base-url where the package will be served from; the release description names
#              <base-url>/<version>/sarvo-desktop (default https://releases.<domain>/download)
#   --reuse-web  an interface built before (web/build): taken instead of building it again when it
#              was built from the same sources and settings (its DIR.inputs record, written by
#              `npm run build`, matches; web/scripts/build-inputs.mjs)
#
# The release, in --out:
#   sarvo-desktop-<version>-linux-x86_64.tar.gz (+ .minisig)   the package a user installs: the
#       program with its embedded interface, the menu entry, the icons and install.sh
#   sarvo-desktop, sarvo-desktop.minisig                        the update: the program alone,
#       signed with a trusted comment naming its version (the updater checks both)
#   latest.json                                                 the release description
#
# The deployment settings come from the environment as for scripts/build.sh; a development build
# (the default) talks to the local development service, whose releases endpoint it checks.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

key="" pubkey="" out="$repo/dist" build_dir="$repo/build-package" version="" base_url="" notes="" reuse_web=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --pubkey) pubkey=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --base-url) base_url=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --reuse-web) reuse_web=$2; shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] || { echo "package.sh: --key (a minisign secret key) is required" >&2; exit 2; }
[ -n "$pubkey" ] || pubkey="$key.pub"
[ -f "$key" ] && [ -f "$pubkey" ] || { echo "package.sh: $key or $pubkey is missing" >&2; exit 2; }
command -v minisign >/dev/null || { echo "package.sh: minisign is not installed (apt-get install minisign)" >&2; exit 2; }
[ -n "$version" ] || version=$(head -n1 VERSION)
[[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] || {
  echo "package.sh: $version is not MAJOR.MINOR.PATCH" >&2; exit 2; }
mkdir -p "$out" "$build_dir"
out=$(cd "$out" && pwd)
build_dir=$(cd "$build_dir" && pwd)

export SARVO_DEVELOPMENT_BUILD=${SARVO_DEVELOPMENT_BUILD:-ON}
if [ "$SARVO_DEVELOPMENT_BUILD" != OFF ]; then
  export SARVO_SERVICE_ORIGIN=${SARVO_SERVICE_ORIGIN:-http://127.0.0.1:9000}
  export SARVO_UPDATE_ENDPOINT=${SARVO_UPDATE_ENDPOINT:-$SARVO_SERVICE_ORIGIN/releases/latest.json}
elif [ -z "${SARVO_SERVICE_ORIGIN:-}" ] || [ -z "${SARVO_UPDATE_ENDPOINT:-}" ]; then
  echo "package.sh: a release build needs SARVO_SERVICE_ORIGIN and SARVO_UPDATE_ENDPOINT" >&2
  exit 2
fi
export SARVO_SERVICE_DOMAIN=${SARVO_SERVICE_DOMAIN:-sarvo.example}
[ -n "$base_url" ] || base_url="https://releases.$SARVO_SERVICE_DOMAIN/download"
# The program trusts the key's public half for its updates: base64 of the public key file.
export SARVO_UPDATE_PUBKEY=$(base64 -w0 <"$pubkey")
export SARVO_RELEASE_VERSION=$version

# The interface, built into the package's own build tree, then the program that embeds it. The
# build's working folder is its own as well (inside web/, where its server half finds the
# packages): a build of web/build or of the journeys at the same time would otherwise hand this
# one its page and leave it the modules of another build (postbuild refuses such a mix).
. scripts/node-env.sh
sarvo_node_env || { echo "package.sh: the interface needs Node.js 20.19 or newer: run scripts/setup.sh" >&2; exit 1; }
web_out="$build_dir/web"
reused=0
if [ -n "$reuse_web" ] && [ -f "$reuse_web.inputs" ] && [ -f "$reuse_web/index.html" ]; then
  wanted=$(cd web && SARVO_WEB_OUT="$web_out" node scripts/build-inputs.mjs digest)
  if [ "$(cat "$reuse_web.inputs")" = "$wanted" ]; then
    rm -rf "$web_out.copy"
    cp -a "$reuse_web" "$web_out.copy"
    # Still the same build once copied (a build of DIR starts by removing its record); the
    # build's own last check then finds the copy whole.
    if [ "$(cat "$reuse_web.inputs" 2>/dev/null)" = "$wanted" ] &&
       (cd web && SARVO_WEB_OUT="$web_out.copy" node scripts/postbuild.mjs); then
      rm -rf "$web_out"
      mv "$web_out.copy" "$web_out"
      cp "$reuse_web.inputs" "$web_out.inputs"
      echo "package.sh: the interface of $reuse_web, built from the same inputs"
      reused=1
    fi
    rm -rf "$web_out.copy"
  fi
fi
if [ $reused = 0 ]; then
  (cd web && SARVO_WEB_OUT="$web_out" SARVO_WEB_KIT_DIR=".svelte-kit-builds/$(basename "$build_dir")" npm run build --silent)
fi
settings=(-DSARVO_DEVELOPMENT_BUILD="$SARVO_DEVELOPMENT_BUILD" -DSARVO_SERVICE_ORIGIN="$SARVO_SERVICE_ORIGIN"
          -DSARVO_SERVICE_DOMAIN="$SARVO_SERVICE_DOMAIN" -DSARVO_UPDATE_ENDPOINT="$SARVO_UPDATE_ENDPOINT"
          -DSARVO_UPDATE_PUBKEY="$SARVO_UPDATE_PUBKEY" -DSARVO_RELEASE_VERSION="$version"
          -DSARVO_WEB_BUILD_DIR="$web_out")
for name in SARVO_GOOGLE_CLIENT_ID SARVO_GOOGLE_CLIENT_SECRET; do
  if [ -n "${!name:-}" ]; then settings+=(-D"$name=${!name}"); fi
done
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSARVO_BUILD_TESTS=OFF -DSARVO_BUILD_BENCH=OFF \
  "${launchers[@]}" "${settings[@]}" >/dev/null
cmake --build "$build_dir" --target sarvo-desktop

# The package folder.
name="sarvo-desktop-$version-linux-x86_64"
stage="$build_dir/$name"
rm -rf "$stage"
mkdir -p "$stage/icons"
install -m 755 "$build_dir/sarvo-desktop" "$stage/sarvo-desktop"
strip --strip-debug "$stage/sarvo-desktop"
install -m 644 icons/32x32.png icons/128x128.png icons/128x128@2x.png "$stage/icons/"
install -m 644 packaging/app.korvane.desktop.desktop "$stage/"
install -m 755 packaging/install.sh "$stage/install.sh"
tar -C "$build_dir" --owner=0 --group=0 --numeric-owner -czf "$out/$name.tar.gz" "$name"

# Signatures: the trusted comment names the file and the version, which the updater checks.
timestamp=$(date +%s)
cp "$stage/sarvo-desktop" "$out/sarvo-desktop"
minisign -S -s "$key" -m "$out/sarvo-desktop" -x "$out/sarvo-desktop.minisig" \
  -t "timestamp:$timestamp file:sarvo-desktop version:$version" </dev/null >/dev/null
minisign -S -s "$key" -m "$out/$name.tar.gz" -x "$out/$name.tar.gz.minisig" \
  -t "timestamp:$timestamp file:$name.tar.gz version:$version" </dev/null >/dev/null

# The release description the update check reads.
SIGNATURE=$(base64 -w0 <"$out/sarvo-desktop.minisig") VERSION_TEXT=$version NOTES=$notes \
  URL="${base_url%/}/$version/sarvo-desktop" node -e '
    const description = {
      version: process.env.VERSION_TEXT,
      notes: process.env.NOTES,
      pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
      platforms: { "linux-x86_64": { url: process.env.URL, signature: process.env.SIGNATURE } },
    };
    process.stdout.write(JSON.stringify(description, null, 2) + "\n");
  ' >"$out/latest.json"
echo "package.sh: $out/$name.tar.gz ($(stat -c %s "$out/$name.tar.gz") bytes), version $version"

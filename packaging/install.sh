#!/bin/sh
# Installs Sarvo for the current user, from the folder this script is in:
#   the program        ~/.local/bin/sarvo-desktop
#   the menu entry     $XDG_DATA_HOME/applications/app.korvane.desktop.desktop
#   the icons          $XDG_DATA_HOME/icons/hicolor/<size>/apps/app.korvane.desktop.png
# ($XDG_DATA_HOME defaults to ~/.local/share). Each file is written beside its place and renamed
# over it, so a running program or a half-written file is never seen. The program updates itself
# in the same place later on. `install.sh --uninstall` removes these files again; the data the
# program keeps in $XDG_DATA_HOME/app.korvane.desktop stays.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
: "${HOME:?HOME is not set}"
case "$HOME" in /*) ;; *) echo "install.sh: HOME must be an absolute path" >&2; exit 1 ;; esac
data=${XDG_DATA_HOME:-}
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
bin="$HOME/.local/bin"
app_id=app.korvane.desktop
program="$bin/sarvo-desktop"
entry="$data/applications/$app_id.desktop"

icon_path() { echo "$data/icons/hicolor/$1/apps/$app_id.png"; }

if [ "${1:-}" = "--uninstall" ]; then
  rm -f "$program" "$entry" "$(icon_path 32x32)" "$(icon_path 128x128)" "$(icon_path 256x256)"
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$data/applications" 2>/dev/null || true
  echo "Sarvo was removed (its data in $data/$app_id is kept)."
  exit 0
fi

# Copies $1 to $2 through a new file in $2's folder, with mode $3.
place() {
  mkdir -p "$(dirname "$2")"
  tmp=$(mktemp "$(dirname "$2")/.$(basename "$2").install-XXXXXX")
  if ! { cat "$1" >"$tmp" && chmod "$3" "$tmp" && mv -f "$tmp" "$2"; }; then
    rm -f "$tmp"
    echo "install.sh: could not install $2" >&2
    exit 1
  fi
}

place "$here/sarvo-desktop" "$program" 755
place "$here/icons/32x32.png" "$(icon_path 32x32)" 644
place "$here/icons/128x128.png" "$(icon_path 128x128)" 644
place "$here/icons/128x128@2x.png" "$(icon_path 256x256)" 644

# The menu entry names the program by its absolute path (~/.local/bin need not be on PATH),
# quoted as desktop entries quote arguments.
quoted=$(printf '%s' "$program" | sed 's/[\\"`$]/\\&/g')
entry_tmp=$(mktemp)
sed "s|@EXEC@|\"$(printf '%s' "$quoted" | sed 's/[|&\\]/\\&/g')\"|" "$here/$app_id.desktop" >"$entry_tmp"
place "$entry_tmp" "$entry" 644
rm -f "$entry_tmp"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database "$data/applications" 2>/dev/null || true
echo "Sarvo is installed: $program"

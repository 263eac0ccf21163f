# Shared by scripts/install-desktop and scripts/uninstall-desktop (sourced, not run): the names and
# places of the desktop launcher and the options both take.
#
# The launcher is the desktop entry "com.marrowby.app.desktop" in DATA/applications with its icon
# "com.marrowby.app" in the hicolor theme of DATA/icons, at every size of desktop/icons (NxN/apps,
# PNG) and as a drawing (scalable/apps, SVG), registered with xdg-mime as the default handler of
# x-scheme-handler/marrowby. DATA is $XDG_DATA_HOME, or ~/.local/share when that is unset, empty or
# relative, so neither script needs root.

desktop_id="com.marrowby.app"
desktop_file_name="$desktop_id.desktop"
link_mime_type="x-scheme-handler/marrowby"
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
icon_source_dir="$repo_root/desktop/icons"
# The icon's folders of the theme, one a size (16x16, ..., 256x256) and "scalable".
icon_sizes=()
for dir in "$icon_source_dir"/*x*/; do
  size="$(basename "$dir")"
  [[ "$size" =~ ^[0-9]+x[0-9]+$ ]] && icon_sizes+=("$size")
done
icon_sizes+=(scalable)
unset dir size

# The icon file of one of those folders: its name in the theme, and where it comes from.
icon_file_name() {
  if [ "$1" = scalable ]; then echo "$desktop_id.svg"; else echo "$desktop_id.png"; fi
}
icon_source() {
  echo "$icon_source_dir/$1/$(icon_file_name "$1")"
}

die() {
  echo "$script_name: $*" >&2
  exit 1
}

# Options common to both scripts; what is left of the arguments ends up in `positional`.
#   --data-dir DIR   write below DIR instead of the user's data folder (the build's install target
#                    passes its prefix's share folder)
#   --dest-dir ROOT  a staging root for packaging: every path written is put below ROOT and nothing is
#                    registered with the desktop (the package's own triggers do that)
data_dir=""
dest_dir=""
positional=()
parse_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --data-dir) [ $# -ge 2 ] || die "--data-dir needs a folder"; data_dir="$2"; shift 2 ;;
      --dest-dir) [ $# -ge 2 ] || die "--dest-dir needs a folder"; dest_dir="$2"; shift 2 ;;
      --help | -h) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
      --) shift; positional+=("$@"); break ;;
      -*) die "unknown option $1" ;;
      *) positional+=("$1"); shift ;;
    esac
  done
  if [ -z "$data_dir" ]; then
    if [[ "${XDG_DATA_HOME:-}" == /* ]]; then
      data_dir="$XDG_DATA_HOME"
    else
      [ -n "${HOME:-}" ] || die "HOME is not set"
      data_dir="$HOME/.local/share"
    fi
  fi
  [[ "$data_dir" == /* ]] || die "the data folder must be an absolute path: $data_dir"
  applications_dir="$dest_dir$data_dir/applications"
  icon_theme_dir="$dest_dir$data_dir/icons/hicolor"
  entry_path="$applications_dir/$desktop_file_name"
}

# Where the icon of one size goes: its folder, and the file.
icon_dir() {
  echo "$icon_theme_dir/$1/apps"
}
icon_path() {
  echo "$(icon_dir "$1")/$(icon_file_name "$1")"
}

# The file in which xdg-mime keeps the user's default applications (the same rule as xdg-mime's).
mimeapps_list() {
  echo "${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
}

# The folders that install-desktop made, so that uninstall-desktop removes them again when they are
# empty and leaves every folder the user had: kept in the desktop entry under this key, as one list
# of paths, each with every byte but letters, digits, '/', '.', '_' and '-' written as %XX.
made_folders_key="X-Marrowby-Made-Folders"

encode_path() {
  local LC_ALL=C s="$1" out="" c i hex
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    case "$c" in
      [A-Za-z0-9/._-]) out+="$c" ;;
      *) printf -v hex '%%%02X' "'$c"; out+="$hex" ;;
    esac
  done
  printf '%s' "$out"
}

decode_path() {
  printf '%b' "${1//%/\\x}"
}

# The folders recorded in the entry at $1, one per line (none when there is no entry).
recorded_folders() {
  local value part
  [ -f "$1" ] || return 0
  value="$(sed -n "s/^$made_folders_key=//p" "$1" | head -n1)"
  local IFS=';'
  for part in $value; do
    [ -n "$part" ] && printf '%s\n' "$(decode_path "$part")"
  done
  return 0
}

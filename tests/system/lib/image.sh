# shellcheck shell=bash
# The Debian 12 image: made with mmdebstrap from the package list
# (tests/system/image-packages and the dependencies of the packages under
# test), kept outside the clone in $cache/images/<key>, where <key> is a hash
# of that list and of the recipe (image_recipe below, image-customize.sh), so
# that a second run finds it ready. Runs never write into it: each boots a
# copy-on-write overlay. Downloaded .debs are kept in $cache/archives, so
# that a new list fetches only what changed.
#
# Globals: system_dir (tests/system), cache, out.

# Raise it whenever the mmdebstrap call below changes what the image holds.
image_recipe=1
image_suite=bookworm
image_mirror=${VANTREL_SYSTEM_MIRROR:-http://deb.debian.org/debian}
image_security=${VANTREL_SYSTEM_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# The dependencies (Pre-Depends, Depends, Recommends) of the .debs: the
# first of each set of alternatives, without versions, leaving out the
# packages themselves.
deb_dependencies() {
  local deb own=()
  for deb in "$@"; do own+=("$(dpkg-deb -f "$deb" Package)"); done
  for deb in "$@"; do
    dpkg-deb -f "$deb" Pre-Depends Depends Recommends | sed 's/^[A-Za-z-]*: //' | tr ',' '\n'
  done | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' |
    grep -vxF -f <(printf '%s\n' "${own[@]}") | sort -u
}

# The image's whole package list, sorted.
image_packages() {
  { sed 's/#.*//; s/[[:space:]]//g' "$system_dir/image-packages" | grep -v '^$'
    deb_dependencies "$@"; } | sort -u
}

# Sets image_dir to the image for the .debs, making it when it is not in the
# cache. Another run making the same image meanwhile is waited for.
image_ready() {
  local packages key
  packages=$(image_packages "$@")
  key=$( { printf '%s\n' "$image_recipe" "$image_suite" "$packages"; cat "$system_dir/lib/image-customize.sh"; } |
    sha256sum | cut -c1-16)
  image_dir=$cache/images/$key
  mkdir -p "$cache/images" "$cache/archives"
  chmod 0755 "$cache" "$cache/images"
  exec {image_lock}>"$cache/lock"
  flock "$image_lock"
  if [ -d "$image_dir" ]; then
    touch "$image_dir"
    flock -u "$image_lock"
    note "image $image_dir (cached)"
    return 0
  fi
  say "making the Debian 12 image $key ($(wc -l <<<"$packages") packages; log: $out/mmdebstrap.log)"
  local tmp=$image_dir.tmp.$$ archives=$cache/archives.new.$$
  rm -rf "$tmp" "$archives"
  mkdir -p "$archives"
  # Downloads are kept (essential/unlink skipped) and copied out, so that the
  # archive cache holds exactly what this image needed.
  # dpkg without fsync while the image is made (the setting is not kept).
  if ! mmdebstrap --variant=apt --include="$(paste -sd, <<<"$packages")" \
    --skip=essential/unlink --dpkgopt=force-unsafe-io \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $cache/archives /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $archives" \
    --customize-hook="$system_dir/lib/image-customize.sh \"\$1\"" \
    "$image_suite" "$tmp" \
    "deb $image_mirror $image_suite main" \
    "deb $image_mirror $image_suite-updates main" \
    "deb $image_security $image_suite-security main" >"$out/mmdebstrap.log" 2>&1; then
    rm -rf "$tmp" "$archives"
    flock -u "$image_lock"
    tail -n 20 "$out/mmdebstrap.log" >&2
    echo "system test: mmdebstrap could not make the image (log: $out/mmdebstrap.log)" >&2
    return 1
  fi
  rm -f "$archives/lock"
  rm -rf "$archives/partial"
  rm -rf "$cache/archives"
  mv "$archives" "$cache/archives"
  mv "$tmp" "$image_dir"
  # Older images that no run has used for a day go; the newest two stay.
  ls -1dt "$cache/images"/*/ 2>/dev/null | tail -n +3 | while read -r old; do
    [ -n "$(find "$old" -maxdepth 0 -mtime +0)" ] && rm -rf "$old"
  done
  flock -u "$image_lock"
  note "image $image_dir ($(du -sh "$image_dir" | cut -f1))"
}

#!/usr/bin/env bash
# Checks what "cmake --install" and the Debian package deliver.
#
#   packaging_test.sh <part> <source dir> <build dir> <brenlow executable>
#
# part: install | man | unit | deb. Exits 77 (reported as skipped) when a part
# cannot run on this machine, after saying why.
set -euo pipefail

part=$1 src=$2 build=$3 exe=$4
SKIP=77

work=$(mktemp -d "${TMPDIR:-/tmp}/brenlow-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit "$SKIP"; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed"; }

# Every file the installation must hold, with its mode, relative to the prefix.
expected_files() {
  cat <<'EOT'
0755 bin/brenlow
0644 lib/systemd/system/brenlow.service
0644 share/bash-completion/completions/brenlow
0644 share/doc/brenlow/README.md
0644 share/doc/brenlow/config.yaml
0644 share/fish/vendor_completions.d/brenlow.fish
0644 share/man/man1/brenlow.1.gz
0644 share/zsh/vendor-completions/_brenlow
EOT
}

install_tree() {
  DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
  root="$work/root/usr"
}

# Command paths of the tree ("nodes approve", ...), read from the executable's
# own help: every name listed under "Available Commands:", recursively.
command_paths() {
  local prefix=$1
  "$exe" $prefix --help | awk '/^Available Commands:/ {on=1; next} on && /^$/ {exit} on {print $1}' |
    while read -r name; do
      local path="${prefix:+$prefix }$name"
      echo "$path"
      command_paths "$path"
    done
}

# Every long and short option shown in any help text.
option_names() {
  { "$exe" --help; command_paths "" | while read -r p; do "$exe" $p --help; done; } |
    grep -oE '(^|[[:space:]])--?[a-z][a-z-]*' | tr -d ' \t' | sort -u
}

check_install() {
  install_tree
  (cd "$root" && find . \( -type f -o -type l \) -printf '%m %P\n' | sed 's/^\([0-7]\{3\}\) /0\1 /' | sort) \
    >"$work/actual"
  expected_files | sort >"$work/expected"
  diff -u "$work/expected" "$work/actual" || fail "installed files or modes differ from the list"

  # The completion scripts are the executable's own output.
  "$exe" completion bash | cmp -s - "$root/share/bash-completion/completions/brenlow" ||
    fail "bash completion differs from 'brenlow completion bash'"
  "$exe" completion zsh | cmp -s - "$root/share/zsh/vendor-completions/_brenlow" ||
    fail "zsh completion differs from 'brenlow completion zsh'"
  "$exe" completion fish | cmp -s - "$root/share/fish/vendor_completions.d/brenlow.fish" ||
    fail "fish completion differs from 'brenlow completion fish'"

  # The bash script loads cleanly and completes the first command word.
  local out
  out=$(bash --norc --noprofile -c '
    set -u
    source "$1" || exit 1
    registered=$(complete -p brenlow) || exit 1
    fn=$(printf "%s\n" "$registered" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
    [ -n "$fn" ] || exit 1
    COMP_WORDS=(brenlow nod); COMP_CWORD=1; COMP_LINE="brenlow nod"; COMP_POINT=${#COMP_LINE}
    "$fn" brenlow nod brenlow
    printf "%s\n" "${COMPREPLY[@]}"' bash "$root/share/bash-completion/completions/brenlow" 2>"$work/bash.err") ||
    { cat "$work/bash.err" >&2; fail "sourcing the bash completion failed"; }
  [ ! -s "$work/bash.err" ] || { cat "$work/bash.err" >&2; fail "the bash completion wrote to stderr"; }
  grep -qx 'nodes *' <<<"$out" || fail "bash completion of 'brenlow nod' gave: $out"

  # Syntax of the other two, where those shells are present.
  if command -v zsh >/dev/null 2>&1; then
    zsh -n "$root/share/zsh/vendor-completions/_brenlow" || fail "zsh completion does not parse"
  else
    echo "note: zsh not installed, zsh completion syntax not checked"
  fi
  if command -v fish >/dev/null 2>&1; then
    fish --no-execute "$root/share/fish/vendor_completions.d/brenlow.fish" || fail "fish completion does not parse"
  else
    echo "note: fish not installed, fish completion syntax not checked"
  fi

  grep -q 'admin_token:' "$root/share/doc/brenlow/config.yaml" || fail "example config has no admin_token"
  echo "install: ok"
}

check_man() {
  need groff
  install_tree
  local page="$root/share/man/man1/brenlow.1.gz"
  gzip -t "$page" || fail "man page is not valid gzip"
  gzip -dc "$page" | cmp -s - "$src/docs/brenlow.1" || fail "installed man page differs from docs/brenlow.1"

  # Renders without a single warning.
  gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>"$work/groff.err" || fail "groff failed"
  [ ! -s "$work/groff.err" ] || { cat "$work/groff.err" >&2; fail "groff warnings"; }
  if command -v man >/dev/null 2>&1; then
    MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/man.err" || fail "man -l failed"
    [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l warnings"; }
  fi

  # Rendered text, overstrikes removed and whitespace collapsed.
  gzip -dc "$page" | groff -man -Tutf8 -P-cbou 2>/dev/null | tr -s ' \t\n' '   ' >"$work/page.txt"
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    grep -q " $section " "$work/page.txt" || fail "man page has no $section section"
  done

  local paths count=0
  paths=$(command_paths "")
  [ -n "$paths" ] || fail "could not read the command tree from $exe --help"
  while read -r p; do
    grep -qF "brenlow $p" "$work/page.txt" || fail "man page does not describe 'brenlow $p'"
    count=$((count + 1))
  done <<<"$paths"
  while read -r opt; do
    grep -qF -- "$opt" "$work/page.txt" || fail "man page does not describe option $opt"
  done < <(option_names)
  for word in BRENLOW_CONFIG HOME config.yaml nodes.yaml certs; do
    grep -qF "$word" "$work/page.txt" || fail "man page does not mention $word"
  done
  echo "man: ok ($count commands)"
}

check_unit() {
  local unit="$src/packaging/brenlow.service"
  # Settings the service relies on.
  while read -r line; do
    grep -qxF "$line" "$unit" || fail "unit lacks: $line"
  done <<'EOT'
ExecStart=/usr/bin/brenlow serve
User=brenlow
Environment=BRENLOW_CONFIG=/var/lib/brenlow/config.yaml
StateDirectory=brenlow
StateDirectoryMode=0750
Restart=on-failure
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ReadWritePaths=/var/lib/brenlow
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
MemoryDenyWriteExecute=yes
SystemCallFilter=@system-service
SystemCallArchitectures=native
UMask=0027
EOT

  need systemd-analyze
  # verify wants the executable where ExecStart says; point it at the build.
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/bin/brenlow |ExecStart=$exe |" "$unit" >"$work/unit/brenlow.service"
  if ! systemd-analyze verify --man=no "$work/unit/brenlow.service" >"$work/verify.log" 2>&1; then
    if grep -qiE 'not booted|Failed to (connect|initialize)|Permission denied|No such file or directory.*(/run|/sys)' "$work/verify.log"; then
      cat "$work/verify.log"
      skip "systemd-analyze verify cannot run on this machine"
    fi
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  fi
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warnings"; }

  # The sandbox keeps the exposure level low.
  local score
  score=$(systemd-analyze security --offline=yes "$work/unit/brenlow.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for brenlow.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || skip "systemd-analyze security --offline gave no score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure level $score is above 2.0"
  echo "unit: ok (exposure level $score)"
}

check_deb() {
  need cpack
  need dpkg-deb
  need dpkg-shlibdeps
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  local deb="$work/pkg/brenlow_0.5.0_amd64.deb"
  [ -f "$deb" ] || { ls "$work/pkg" >&2; fail "no brenlow_0.5.0_amd64.deb"; }

  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sed 's| \./| |' | sort -k2 >"$work/contents"
  expected_files | awk '{ printf "%s usr/%s\n", ($1 == "0755" ? "-rwxr-xr-x" : "-rw-r--r--"), $2 }' |
    sort -k2 >"$work/expected"
  diff -u "$work/expected" "$work/contents" || fail "package contents differ from the list"

  [ "$(dpkg-deb -f "$deb" Package)" = brenlow ] || fail "Package field"
  [ "$(dpkg-deb -f "$deb" Version)" = 0.5.0 ] || fail "Version field"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture field"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  grep -q 'libyaml-0-2' <<<"$depends" || fail "Depends lacks libyaml"
  grep -q 'libicu[0-9]' <<<"$depends" || fail "Depends lacks libicu"
  grep -q 'libc6 (>=' <<<"$depends" || fail "Depends lacks a versioned libc6 (dpkg-shlibdeps)"

  mkdir -p "$work/control"
  dpkg-deb -e "$deb" "$work/control"
  for s in postinst prerm postrm; do
    [ -f "$work/control/$s" ] || fail "package has no $s"
    [ "$(stat -c %a "$work/control/$s")" = 755 ] || fail "$s is not mode 0755"
    head -n1 "$work/control/$s" | grep -qx '#!/bin/sh' || fail "$s is not a /bin/sh script"
    sh -n "$work/control/$s" || fail "$s does not parse"
    if command -v dash >/dev/null 2>&1; then dash -n "$work/control/$s" || fail "$s does not parse in dash"; fi
    cmp -s "$work/control/$s" "$src/packaging/debian/$s" || fail "$s differs from packaging/debian/$s"
  done
  echo "deb: ok"
}

case "$part" in
  install) check_install ;;
  man) check_man ;;
  unit) check_unit ;;
  deb) check_deb ;;
  *) fail "unknown part $part" ;;
esac

#!/usr/bin/env bash
# Checks what "cmake --install" and the Debian package deliver.
#
#   packaging_test.sh <part> <source dir> <build dir> <brenlow executable>
#
# part: install | man | unit | deb | chroot. Exits 77 (reported as skipped) when a part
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
0644 share/brenlow/completions/brenlow.ps1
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
  [ "$(stat -c %a "$work/root/etc/logrotate.d/brenlow")" = 644 ] || fail "logrotate configuration"
  cmp -s "$work/root/etc/logrotate.d/brenlow" "$src/packaging/logrotate" ||
    fail "logrotate configuration differs from packaging/logrotate"

  # The completion scripts are the executable's own output.
  "$exe" completion bash | cmp -s - "$root/share/bash-completion/completions/brenlow" ||
    fail "bash completion differs from 'brenlow completion bash'"
  "$exe" completion zsh | cmp -s - "$root/share/zsh/vendor-completions/_brenlow" ||
    fail "zsh completion differs from 'brenlow completion zsh'"
  "$exe" completion fish | cmp -s - "$root/share/fish/vendor_completions.d/brenlow.fish" ||
    fail "fish completion differs from 'brenlow completion fish'"
  "$exe" completion powershell | cmp -s - "$root/share/brenlow/completions/brenlow.ps1" ||
    fail "powershell completion differs from 'brenlow completion powershell'"

  # The bash script loads cleanly and completes the first command word. It
  # asks the brenlow named on the command line: the installed one.
  local out
  out=$(PATH="$root/bin:$PATH" bash --norc --noprofile -c '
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

  # Syntax of the others, where those shells are present.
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
  if command -v pwsh >/dev/null 2>&1; then
    pwsh -NoLogo -NoProfile -NonInteractive -File "$root/share/brenlow/completions/brenlow.ps1" ||
      fail "powershell completion does not load"
  else
    echo "note: pwsh not installed, powershell completion not loaded"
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

# Builds the package into $work/pkg; sets deb to its path.
build_deb() {
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  deb="$work/pkg/brenlow_0.5.0_amd64.deb"
  [ -f "$deb" ] || { ls "$work/pkg" >&2; fail "no brenlow_0.5.0_amd64.deb"; }
}

check_deb() {
  need cpack
  need dpkg-deb
  need dpkg-shlibdeps
  build_deb

  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sed 's| \./| |' | sort -k2 >"$work/contents"
  { expected_files | awk '{ printf "%s usr/%s\n", ($1 == "0755" ? "-rwxr-xr-x" : "-rw-r--r--"), $2 }'
    echo "-rw-r--r-- etc/logrotate.d/brenlow"; } | sort -k2 >"$work/expected"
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
  grep -q 'libcurl4' <<<"$depends" || fail "Depends lacks libcurl4 (loaded at run time)"
  grep -q 'pci\.ids' <<<"$depends" || fail "Depends lacks pci.ids (join names the GPU from it)"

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
  cmp -s "$work/control/conffiles" "$src/packaging/debian/conffiles" ||
    fail "conffiles differs from packaging/debian/conffiles"
  echo "deb: ok"
}

# The package installed into a throw-away root: an overlay of this machine's
# own file system (so its libraries satisfy the dependencies) in private
# mount, network and PID namespaces, discarded afterwards. There the
# maintainer scripts run for real, and the service runs as its unit would
# have it: user brenlow, CAP_NET_BIND_SERVICE only, on ports 80 and 443.
check_chroot() {
  need cpack
  need unshare
  need setpriv
  [ "$(id -u)" = 0 ] || skip "installing into a throw-away root needs root"
  unshare --mount --net --pid --fork --kill-child true 2>/dev/null ||
    skip "this machine cannot make private namespaces"
  build_deb
  mkdir -p "$work/ov/upper" "$work/ov/work" "$work/ov/root"
  cp "$deb" "$work/ov/brenlow.deb"
  cp "$0" "$work/ov/packaging_test.sh"
  unshare --mount --net --pid --fork --kill-child bash "$0" chroot-inside "$src" "$build" "$exe" "$work/ov" ||
    fail "inside the throw-away root"
  echo "chroot: ok"
}

# Runs in the namespaces made by check_chroot; $1 is the overlay's directory.
check_chroot_inside() {
  local ov=$1 r=$1/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/upper,workdir=$ov/work" "$r" ||
    skip "overlay mounts are not available"
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs tmpfs "$r/tmp"
  ip link set lo up
  cp "$ov/brenlow.deb" "$r/tmp/brenlow.deb"
  in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

  in_root dpkg -i /tmp/brenlow.deb >"$ov/dpkg.log" 2>&1 || { cat "$ov/dpkg.log" >&2; fail "dpkg -i"; }
  local token
  token=$(sed -n 's/^  admin_token: "\([0-9a-f]\{64\}\)"$/\1/p' "$r/var/lib/brenlow/config.yaml")
  [ -n "$token" ] || fail "no random admin token in the new configuration"
  grep -qF "$token" "$ov/dpkg.log" && fail "the installation printed the admin token"
  in_root getent passwd brenlow | grep -q ':/var/lib/brenlow:/usr/sbin/nologin$' ||
    fail "system user brenlow"
  [ "$(in_root stat -c '%U:%G %a' /var/lib/brenlow)" = "brenlow:brenlow 750" ] || fail "state directory"
  [ "$(in_root stat -c '%U:%G %a' /var/lib/brenlow/config.yaml)" = "root:brenlow 640" ] ||
    fail "config.yaml owner and mode"
  [ "$(in_root readlink /etc/brenlow)" = /var/lib/brenlow ] || fail "/etc/brenlow link"
  [ "$(in_root brenlow version)" = "brenlow v0.5.0" ] || fail "brenlow version"
  [ "$(in_root brenlow --config /etc/brenlow/config.yaml nodes list)" = "No nodes enrolled." ] ||
    fail "brenlow nodes list"

  # The audit trail rotates as the package's configuration says: copied
  # aside and truncated in place, so the service's descriptor stays valid.
  printf '{"time":"2026-12-14T09:00:00.000Z"}\n' >"$r/var/lib/brenlow/audit.log"
  in_root chown brenlow:brenlow /var/lib/brenlow/audit.log
  local inode
  inode=$(stat -c %i "$r/var/lib/brenlow/audit.log")
  in_root logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/brenlow >"$ov/logrotate.log" 2>&1 ||
    { cat "$ov/logrotate.log" >&2; fail "logrotate"; }
  [ -s "$r/var/lib/brenlow/audit.log.1" ] || fail "logrotate kept no copy of the trail"
  [ ! -s "$r/var/lib/brenlow/audit.log" ] || fail "logrotate left the trail untruncated"
  [ "$(stat -c %i "$r/var/lib/brenlow/audit.log")" = "$inode" ] || fail "logrotate replaced the trail"
  rm -f "$r/var/lib/brenlow/audit.log" "$r/var/lib/brenlow/audit.log.1"

  # The service as the unit runs it, with a domain set and no way out to a
  # CA: it must bind both ports unprivileged, redirect on port 80, and make
  # its certificate cache under the state directory as brenlow.
  sed -i 's/^  # domain: .*/  domain: node.example.test/' "$r/var/lib/brenlow/config.yaml"
  grep -q '^User=brenlow$' "$r/usr/lib/systemd/system/brenlow.service" || fail "unit user"
  chroot "$r" /usr/bin/env -i PATH=/usr/bin:/bin BRENLOW_CONFIG=/var/lib/brenlow/config.yaml \
    BRENLOW_ACME_DIRECTORY=https://127.0.0.1:9/directory \
    setpriv --reuid=brenlow --regid=brenlow --init-groups --inh-caps=-all,+net_bind_service \
      --ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service \
      sh -c 'cd /var/lib/brenlow && umask 027 && exec brenlow serve' >"$ov/serve.out" 2>"$ov/serve.log" &
  local pid=$! i
  for i in $(seq 100); do
    grep -q "Cert cache: /var/lib/brenlow/certs" "$ov/serve.log" &&
      curl -s -o /dev/null http://127.0.0.1/ && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  local code
  code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: node.example.test' \
    'http://127.0.0.1/admin?x=1' || true)
  [ "$code" = "302 https://node.example.test/admin?x=1" ] ||
    { cat "$ov/serve.log" >&2; fail "port 80 as brenlow: $code"; }
  curl -s --max-time 10 --resolve node.example.test:443:127.0.0.1 -k -o /dev/null \
    https://node.example.test/ && fail "HTTPS without a certificate succeeded"
  for i in $(seq 50); do
    grep -q "acme: obtaining a certificate for node.example.test failed: " "$ov/serve.log" && break
    sleep 0.1
  done
  grep -q "acme: obtaining a certificate for node.example.test failed: acme: reading directory: " \
    "$ov/serve.log" || { cat "$ov/serve.log" >&2; fail "the failed order is not logged"; }
  [ "$(in_root stat -c '%U %a' /var/lib/brenlow/certs)" = "brenlow 700" ] || fail "certs directory"
  [ "$(in_root stat -c '%U %a' /var/lib/brenlow/certs/account.key)" = "brenlow 600" ] ||
    fail "account key"
  kill -0 "$pid" || fail "the service stopped"
  kill "$pid"
  wait "$pid" 2>/dev/null || true

  # Remove keeps the administrator's data; purge takes it and the user away.
  in_root dpkg -r brenlow >"$ov/dpkg.log" 2>&1 || { cat "$ov/dpkg.log" >&2; fail "dpkg -r"; }
  in_root test -f /var/lib/brenlow/config.yaml || fail "remove deleted the configuration"
  in_root dpkg -P brenlow >"$ov/dpkg.log" 2>&1 || { cat "$ov/dpkg.log" >&2; fail "dpkg -P"; }
  in_root test ! -e /var/lib/brenlow || fail "purge left /var/lib/brenlow"
  in_root getent passwd brenlow >/dev/null && fail "purge left the user brenlow"
  echo "inside: ok"
}

case "$part" in
  install) check_install ;;
  man) check_man ;;
  unit) check_unit ;;
  deb) check_deb ;;
  chroot) check_chroot ;;
  chroot-inside) check_chroot_inside "$5" ;;
  *) fail "unknown part $part" ;;
esac

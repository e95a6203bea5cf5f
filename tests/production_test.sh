#!/usr/bin/env bash
# Production mode end to end: `brenlow serve` without --dev gets its
# certificate from a real ACME server (Pebble), serves HTTPS on :443 and
# answers challenges/redirects on :80.
#
# Everything runs inside private network, mount and PID namespaces made here:
# ports 80 and 443 are ours alone, nothing can leave the machine, and when the
# test ends (even killed by CTest's timeout) the kernel tears down every
# process it started.
#
# usage: production_test.sh <path to brenlow>
# exit: 0 all passed, 1 something failed, 77 no private namespaces here.

set -u -o pipefail
export LC_ALL=C
# A proxy from the caller's environment would swallow our local requests.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

if [[ $# -lt 1 ]]; then
  echo "usage: $0 <path to brenlow>" >&2
  exit 2
fi

# --pid with --kill-child: if unshare dies (CTest timeout), its child is killed,
# and with it every process of the namespace.
NS_FLAGS=(--net --mount --pid --fork --kill-child --mount-proc)

if [[ -z ${BRENLOW_PRODUCTION_NS:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: not root, cannot make a private network namespace"
    exit 77
  fi
  if ! err=$(unshare "${NS_FLAGS[@]}" true 2>&1); then
    echo "SKIP: cannot make a private network namespace: $err"
    exit 77
  fi
  bin=$(realpath -e "$1") || { echo "FAIL: no brenlow binary at $1"; exit 1; }
  self=$(realpath -e "${BASH_SOURCE[0]}")
  BRENLOW_PRODUCTION_NS=1 exec unshare "${NS_FLAGS[@]}" bash "$self" "$bin"
fi

# ---------------------------------------------------------------------------
# From here on we are PID 1 of our own namespaces.

BIN=$1
DOMAIN=node.brenlow.test
OTHER=other.brenlow.test
ACME_DIR_URL=https://127.0.0.1:14000/dir

for tool in ip openssl curl python3 pebble pebble-challtestsrv testssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is needed for this test and is not installed"
    exit 1
  fi
done

W=$(mktemp -d "${TMPDIR:-/tmp}/brenlow-production.XXXXXX")
# A tmpfs private to our mount namespace: if we are killed before the trap
# can run, keys and logs vanish with the namespace (only the empty dir stays).
mount -t tmpfs -o mode=0700 brenlow-test "$W" 2>/dev/null || true
D=$W/data
mkdir -p "$D"

PIDS=()        # every background process we start, killed at exit
FAILS=0
BPID=          # the current brenlow
BRUN=0         # how many times brenlow was started (one log per run)
BLOG=          # the current run's stderr

alive() {
  # A dead child stays a zombie until bash reaps it; it is not alive.
  [[ -r /proc/$1/stat ]] || return 1
  local st
  st=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [[ -n $st && $st != Z && $st != X ]]
}

cleanup() {
  local pid i
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for ((i = 0; i < 30; i++)); do
    local any=0
    for pid in "${PIDS[@]}"; do alive "$pid" && any=1; done
    ((any)) || break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
  # Anything else still here was started by this test too (children of the
  # above): this PID namespace holds nothing else.
  if [[ $$ -eq 1 ]]; then
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [[ $pid -eq 1 || $pid -eq $BASHPID ]] && continue
      kill -KILL "$pid" 2>/dev/null
    done
  fi
  wait 2>/dev/null
  umount "$W" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP PIPE

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
check() { # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

show_logs() {
  local f
  for f in "$W"/brenlow-*.log; do
    [[ -e $f ]] || continue
    echo "----- ${f##*/} (last 30 lines)"
    tail -n 30 "$f"
  done
  for f in pebble challtestsrv; do
    [[ -e $W/$f.log ]] || continue
    echo "----- $f.log (last 30 lines)"
    tail -n 30 "$W/$f.log"
  done
}

die() {
  fail "$*"
  show_logs
  exit 1
}

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# wait_for <seconds> <command...>: polls until the command succeeds.
# (An eval'd command sees wait_for's own arguments as $1...: globals only.)
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS >= deadline)) && return 1
    sleep 0.05
  done
}

port_open() {
  timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
port_closed() { ! port_open "$1"; }

both_ports_open() {
  alive "$BPID" && port_open 80 && port_open 443
}

# Messages of timestamped log lines ("YYYY/MM/DD HH:MM:SS message").
log_messages() {
  sed -nE 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##p' "$1"
}
# (grep -q in a pipe may exit before the writer is done: with pipefail that
# SIGPIPE would read as "not found".)
has_message() { log_messages "$1" | grep -Fx -- "$2" >/dev/null; }

# Pebble logs one "POST /order-plz" per new-order request, accepted or not.
orders() { grep -c 'POST /order-plz' "$W/pebble.log"; }
issued() { grep -c 'Issued certificate serial' "$W/pebble.log"; }

start_brenlow() {
  BRUN=$((BRUN + 1))
  BLOG=$W/brenlow-$BRUN.log
  HOME=$W BRENLOW_ACME_DIRECTORY=$ACME_DIR_URL SSL_CERT_FILE=$W/listener-ca.pem \
    "$BIN" serve --config "$D/config.yaml" >"$W/brenlow-$BRUN.out" 2>"$BLOG" &
  BPID=$!
  PIDS+=("$BPID")
}

# stop_brenlow [ports...]: SIGTERM, within six seconds the end of the process
# (which stops and joins the port-80 listener too), then its ports (default
# 443 and 80) must come free for the next run.
stop_brenlow() {
  local port ports=("$@")
  ((${#ports[@]})) || ports=(443 80)
  [[ -n $BPID ]] || return 0
  kill -TERM "$BPID" 2>/dev/null
  if ! wait_for 6 eval '! alive "$BPID"'; then
    fail "brenlow did not exit within 6 s of SIGTERM"
    kill -KILL "$BPID" 2>/dev/null
  fi
  wait "$BPID" 2>/dev/null
  BPID=
  for port in "${ports[@]}"; do
    wait_for 5 port_closed "$port" || die "port $port still open after brenlow exited"
  done
}

# https_get <host> <path> [max seconds]: prints the status code, body in $W/body.
https_get() {
  curl -sS --max-time "${3:-30}" --resolve "$1:443:127.0.0.1" \
    --cacert "$W/root.pem" -o "$W/body" -w '%{http_code}' "https://$1$2" \
    2>"$W/curl.err"
}

# http_get <curl args...>: port 80; status code printed, headers/body in files.
http_get() {
  : >"$W/body80"; : >"$W/hdr80"
  curl -sS --max-time 10 --resolve "$DOMAIN:80:127.0.0.1" \
    -o "$W/body80" -D "$W/hdr80" -w '%{http_code}' "$@" 2>"$W/curl80.err"
}
location() { sed -n 's/^[Ll]ocation: //p' "$W/hdr80" | tr -d '\r'; }

served_fingerprint() {
  timeout 10 openssl s_client -connect 127.0.0.1:443 -servername "$1" </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/^.*=//'
}

# first_200 <start time>: polls the health endpoint until it answers 200
# (bounded); prints seconds since <start time>.
first_200() {
  local t0=$1 deadline=$((SECONDS + 20)) code
  while ((SECONDS < deadline)); do
    alive "$BPID" || return 1
    if both_ports_open; then
      code=$(https_get "$DOMAIN" /api/v1/health 10)
      if [[ $code == 200 ]]; then
        elapsed "$t0" "$EPOCHREALTIME"
        return 0
      fi
    fi
    sleep 0.02
  done
  return 1
}

cache_files_ok() {
  local listing
  listing=$(cd "$D/certs" && ls -A | sort | tr '\n' ' ')
  if [[ $listing != "account.key cert-$DOMAIN.pem " ]]; then
    echo "  cert cache holds: $listing"
    return 1
  fi
}

# ---------------------------------------------------------------------------
# The ACME side: loopback, a throwaway CA for Pebble's own listeners, a DNS
# server that answers 127.0.0.1 for every name, then Pebble itself.

ip link set lo up || die "cannot bring up loopback in the namespace"

(
  cd "$W" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout listener-ca.key -out listener-ca.pem -days 2 \
    -subj "/CN=brenlow test listener CA" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout listener.key -out listener.csr -subj /CN=localhost &&
  openssl x509 -req -in listener.csr -CA listener-ca.pem -CAkey listener-ca.key \
    -set_serial 2 -days 2 -out listener.pem \
    -extfile <(printf '%s\n' 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
                            'basicConstraints=critical,CA:FALSE' \
                            'extendedKeyUsage=serverAuth')
) >"$W/openssl.log" 2>&1 || { cat "$W/openssl.log"; die "making Pebble's listener certificate"; }

cat >"$W/pebble.json" <<EOF
{
  "pebble": {
    "listenAddress": "127.0.0.1:14000",
    "managementListenAddress": "127.0.0.1:15000",
    "certificate": "$W/listener.pem",
    "privateKey": "$W/listener.key",
    "httpPort": 80,
    "tlsPort": 443,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false
  }
}
EOF

pebble-challtestsrv -dns01 127.0.0.1:8053 -http01 "" -https01 "" -tlsalpn01 "" \
  -management 127.0.0.1:8055 -defaultIPv6 "" >"$W/challtestsrv.log" 2>&1 &
DNS_PID=$!
PIDS+=("$DNS_PID")

# One A query by hand, checking the first answer's address.
dns_answers_localhost() {
  python3 - "$DOMAIN" <<'EOF'
import socket, struct, sys
name = b"".join(bytes([len(p)]) + p.encode() for p in sys.argv[1].split(".")) + b"\0"
query = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
try:
    s.sendto(query, ("127.0.0.1", 8053))
    reply = s.recv(512)
except OSError:
    sys.exit(1)
def skip_name(i):
    while reply[i] != 0:
        if reply[i] >= 0xC0:  # compressed: a two-byte pointer ends the name
            return i + 2
        i += reply[i] + 1
    return i + 1
if struct.unpack(">H", reply[6:8])[0] < 1:
    sys.exit(1)
i = skip_name(12) + 4                  # the question
i = skip_name(i)                       # the first answer's owner name
rtype, _, _, rdlen = struct.unpack(">HHIH", reply[i:i + 10])
rdata = reply[i + 10:i + 10 + rdlen]
sys.exit(0 if rtype == 1 and rdlen == 4 and socket.inet_ntoa(rdata) == "127.0.0.1" else 1)
EOF
}
wait_for 15 dns_answers_localhost || die "harness: the test DNS server does not answer $DOMAIN with 127.0.0.1"
pass "harness: test DNS answers $DOMAIN -> 127.0.0.1"

# No sleeps between validation attempts, no bad-nonce noise, and every order
# needs a fresh authorization, so each issuance really goes through port 80.
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
  pebble -config "$W/pebble.json" -dnsserver 127.0.0.1:8053 >"$W/pebble.log" 2>&1 &
PEBBLE_PID=$!
PIDS+=("$PEBBLE_PID")

pebble_ready() {
  alive "$PEBBLE_PID" &&
    curl -sf --max-time 2 --cacert "$W/listener-ca.pem" -o /dev/null "$ACME_DIR_URL"
}
wait_for 20 pebble_ready || die "harness: Pebble's directory did not come up"
# Pebble makes a new issuing root at every start.
curl -sf --max-time 5 --cacert "$W/listener-ca.pem" -o "$W/root.pem" \
  https://127.0.0.1:15000/roots/0 && openssl x509 -in "$W/root.pem" -noout ||
  die "harness: cannot fetch Pebble's issuing root"
pass "harness: Pebble up, issuing root $(openssl x509 -in "$W/root.pem" -noout -subject | sed 's/^subject=//')"

ADMIN_TOKEN=$(openssl rand -hex 24)
cat >"$D/config.yaml" <<EOF
server:
  domain: $DOMAIN
  admin_token: $ADMIN_TOKEN
EOF

# ---------------------------------------------------------------------------
# 1. First start: the first HTTPS request gets a certificate from Pebble.

start_brenlow
# Pebble gives up on a challenge at once if port 80 is closed, so no HTTPS
# request before both listeners are up.
wait_for 15 eval '! alive "$BPID" || both_ports_open'
if ! both_ports_open; then
  alive "$BPID" || echo "  brenlow exited: $(head -n 3 "$BLOG" | tr '\n' ' ')"
  die "[1] brenlow listens on :80 and :443"
fi
pass "[1] brenlow listens on :80 and :443"

# Four more clients arrive during the issuance: they must wait for the same
# order rather than start their own.
t0=$EPOCHREALTIME
for i in 1 2 3 4; do
  curl -sS --max-time 60 --resolve "$DOMAIN:443:127.0.0.1" --cacert "$W/root.pem" \
    -o /dev/null -w '%{http_code}' "https://$DOMAIN/api/v1/health" >"$W/concurrent-$i" 2>&1 &
done
code=$(https_get "$DOMAIN" /api/v1/health 60)
t1=$EPOCHREALTIME
concurrent_done() {
  local i
  for i in 1 2 3 4; do test -s "$W/concurrent-$i" || return 1; done
}
wait_for 60 concurrent_done
check "[1] four concurrent first requests also get 200 ($(cat "$W"/concurrent-* | tr '\n' ' '))" \
  eval 'test "$(cat "$W"/concurrent-*)" = "$(printf "200200200200")"'

ISSUANCE=$(elapsed "$t0" "$t1")
echo "first issuance: $ISSUANCE s"
if [[ $code == 200 ]]; then
  pass "[1] first HTTPS request: 200 with a chain that verifies against Pebble's root"
else
  fail "[1] first HTTPS request: got '$code' ($(tr '\n' ' ' <"$W/curl.err"))"
  die "[1] no certificate, the remaining cases need one"
fi
check "[1] health body is {\"status\":\"ok\"} (got '$(cat "$W/body")')" \
  test "$(cat "$W/body")" = '{"status":"ok"}'

timeout 10 openssl s_client -connect 127.0.0.1:443 -servername "$DOMAIN" -showcerts \
  -CAfile "$W/root.pem" -verify_hostname "$DOMAIN" -verify_return_error \
  -alpn h2,http/1.1 </dev/null >"$W/sclient.out" 2>&1
check "[1] openssl verifies the served chain and the host name" \
  grep -q 'Verify return code: 0 (ok)' "$W/sclient.out"
chain_len=$(grep -c 'BEGIN CERTIFICATE' "$W/sclient.out")
check "[1] the chain includes the intermediate ($chain_len certificates sent)" \
  test "$chain_len" -ge 2
check "[1] ALPN: server selects http/1.1 when offered h2,http/1.1 ($(grep -m1 -E '^(ALPN|No ALPN)' "$W/sclient.out"))" \
  grep -q '^ALPN protocol: http/1.1$' "$W/sclient.out"

FP1=$(served_fingerprint "$DOMAIN")
check "[1] one order and one certificate at Pebble (orders=$(orders), issued=$(issued))" \
  test "$(orders)" -eq 1 -a "$(issued)" -eq 1

for msg in "Brenlow starting on https://$DOMAIN" "Config: $D/config.yaml" \
           "Nodes: $D/nodes.yaml" "Cert cache: $D/certs" "HTTP redirect server on :80"; do
  check "[1] start-up log line '$msg'" has_message "$BLOG" "$msg"
done

# ---------------------------------------------------------------------------
# 2. The certificate cache on disk.

check "[2] cert cache dir is mode 0700 ($(stat -c %a "$D/certs" 2>&1))" \
  test "$(stat -c %a "$D/certs" 2>/dev/null)" = 700
for f in account.key "cert-$DOMAIN.pem"; do
  check "[2] $f is mode 0600 ($(stat -c %a "$D/certs/$f" 2>&1))" \
    test "$(stat -c %a "$D/certs/$f" 2>/dev/null)" = 600
done
check "[2] nothing else in the cert cache" cache_files_ok
check "[2] cert-$DOMAIN.pem holds the key and the chain" \
  eval 'grep -q "PRIVATE KEY-----" "$D/certs/cert-$DOMAIN.pem" &&
        test "$(grep -c "BEGIN CERTIFICATE" "$D/certs/cert-$DOMAIN.pem")" -ge 2'
cached_fp=$(openssl x509 -in "$D/certs/cert-$DOMAIN.pem" -noout -fingerprint -sha256 2>/dev/null | sed 's/^.*=//')
check "[2] the cached leaf is the one being served" test -n "$FP1" -a "$cached_fp" = "$FP1"

# The certificate in use, as a Prometheus scrape sees it: its notAfter.
curl -sS --max-time 10 --resolve "$DOMAIN:443:127.0.0.1" --cacert "$W/root.pem" \
  -H "Authorization: Bearer $ADMIN_TOKEN" -o "$W/metrics" "https://$DOMAIN/metrics" \
  2>"$W/curl.err"
not_after=$(date -u -d "$(openssl x509 -in "$D/certs/cert-$DOMAIN.pem" -noout -enddate |
  sed 's/^notAfter=//')" +%s)
check "[2] /metrics gives the certificate's expiry, $not_after ($(grep -m1 '^brenlow_certificate' "$W/metrics"))" \
  grep -qxF "brenlow_certificate_expiry_timestamp_seconds{domain=\"$DOMAIN\"} $not_after" "$W/metrics"

# ---------------------------------------------------------------------------
# 9. The TLS profile: TLS 1.3, and TLS 1.2 with ECDHE and AEAD suites only.

tls_handshake() { # tls_handshake <openssl s_client options...>: succeeds when a cipher is agreed
  local out
  out=$(timeout 10 openssl s_client -connect 127.0.0.1:443 -servername "$DOMAIN" "$@" </dev/null 2>/dev/null)
  # The summary line, printed whatever became of the session tickets (a TLS 1.3
  # session block may still say 0000 when s_client leaves at once).
  grep -Eq '^New, TLSv1\.[0-9], Cipher is [A-Z0-9_-]+$' <<<"$out"
}
for suite in ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305; do
  check "[9] TLS 1.2 with $suite is accepted" tls_handshake -tls1_2 -cipher "$suite"
done
for suite in ECDHE-ECDSA-AES128-SHA ECDHE-ECDSA-AES256-SHA ECDHE-ECDSA-AES128-SHA256 \
             ECDHE-ECDSA-AES256-SHA384; do
  check "[9] TLS 1.2 with the CBC suite $suite is refused" eval "! tls_handshake -tls1_2 -cipher $suite"
done
check "[9] TLS 1.3 is accepted" tls_handshake -tls1_3
check "[9] TLS 1.1 is refused" eval "! tls_handshake -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'"

# ---------------------------------------------------------------------------
# 10. testssl.sh on the protocols, the cipher suites, the server's defaults and
# the known vulnerabilities: it must rate nothing LOW or worse, and it must
# have made every check. Given Pebble's root it judges the chain too; what it
# cannot like is Pebble's kind of certificate: valid for five years, naming
# no OCSP responder and no CRL.
#
# A few of its probes send no server name, and this server refuses a
# nameless hello (its one certificate is for its domain). Of those, only the
# secure renegotiation check says it could not connect (the client-initiated
# one then reads as "not vulnerable"), so both are made here with the name.

tls12_named() { # tls12_named <output file>: stdin goes to the server after the handshake
  timeout 10 openssl s_client -connect 127.0.0.1:443 -servername "$DOMAIN" -tls1_2 >"$1" 2>&1
}
tls12_named "$W/renego.out" </dev/null
check "[10] TLS 1.2 offers secure renegotiation" \
  grep -qx 'Secure Renegotiation IS supported' "$W/renego.out"
echo R | tls12_named "$W/renego-client.out"
check "[10] a renegotiation the client starts is refused" \
  grep -q ':no renegotiation:' "$W/renego-client.out"

# The namespace has no resolver: the address is given and no name looked up.
# testssl gives up on an HTTP request after HEADER_MAXSLEEP seconds, which a
# busy machine can take; the server ends those connections itself, so a
# longer limit costs nothing.
t0=$EPOCHREALTIME
HEADER_MAXSLEEP=15 timeout 270 testssl --quiet --color 0 --warnings off \
  --ip 127.0.0.1 --nodns none --add-ca "$W/root.pem" --jsonfile "$W/testssl.json" \
  --protocols --std --server-defaults --vulnerable "https://$DOMAIN/" \
  </dev/null >"$W/testssl.out" 2>&1
TESTSSL_RC=$?
echo "testssl: $(elapsed "$t0" "$EPOCHREALTIME") s, exit $TESTSSL_RC"

# Prints the counts by severity and what was allowed; names and fails on
# findings rated LOW or worse and on checks that could not be made (WARN,
# and testssl's DEBUG and FATAL). testssl's exit status counts the latter,
# allowed ones included, so the findings alone decide.
testssl_verdict() {
  python3 - "$W/testssl.json" <<'EOF'
import collections, json, sys

RATED_BAD = {"LOW", "MEDIUM", "HIGH", "CRITICAL"}
NOT_MADE = {"WARN", "DEBUG", "FATAL"}
# (id, severity, finding); None matches anything.
ALLOWED = [
    # Pebble's kind of certificate.
    ("cert_validityPeriod", None, None),
    ("cert_revocation", None, None),
    # Asked without a server name; checked above with it.
    ("secure_renego", "WARN", "OpenSSL handshake didn't succeed"),
    # s_client leaves as soon as its handshake is done; on a busy machine
    # that is before the server's session tickets arrive, and then there is
    # no session to resume.
    ("sessionresumption_ticket", "WARN", "check failed because of connect problem"),
    # About testssl's own openssl (no GOST engine), not about the server.
    ("engine_problem", "WARN", None),
]
# One finding of each kind asked for, BREACH only when the service was seen
# to be HTTP, and scanTime only when the scan ran to its end.
EXPECTED = ["TLS1_3", "cipherlist_STRONG", "cert_chain_of_trust", "BREACH", "LUCKY13", "scanTime"]
ORDER = ["OK", "INFO", "WARN", "DEBUG", "FATAL", "LOW", "MEDIUM", "HIGH", "CRITICAL"]

def allowed(f):
    return any(all(want is None or f.get(key) == want
                   for key, want in zip(("id", "severity", "finding"), rule))
               for rule in ALLOWED)

try:
    with open(sys.argv[1]) as file:
        findings = json.load(file)
except (OSError, ValueError) as e:
    print(f"  no findings to judge: {e}")
    sys.exit(1)
counts = collections.Counter(f.get("severity", "?") for f in findings)
let_pass, offending = [], []
for f in findings:
    if f.get("severity") in RATED_BAD | NOT_MADE:
        if allowed(f):
            let_pass.append(f"{f.get('id')} ({f.get('severity')})")
        else:
            offending.append(f"  {f.get('severity')} {f.get('id')}: {f.get('finding')}")
ids = {f.get("id") for f in findings}
offending += [f"  no {i} finding" for i in EXPECTED if i not in ids]
kinds = sorted(counts, key=lambda s: ORDER.index(s) if s in ORDER else len(ORDER))
print("testssl: " + ", ".join(f"{counts[s]} {s}" for s in kinds) +
      "; allowed: " + (", ".join(let_pass) or "none"))
for line in offending:
    print(line)
sys.exit(1 if offending else 0)
EOF
}
if ! testssl_verdict; then
  fail "[10] testssl rates nothing LOW or worse and made every check"
  echo "----- testssl's output (last 20 lines)"
  tail -n 20 "$W/testssl.out"
else
  pass "[10] testssl rates nothing LOW or worse and made every check"
fi

# ---------------------------------------------------------------------------
# 4. A handshake for a name we do not serve fails, and asks Pebble for nothing.

orders_before=$(orders)
timeout 10 openssl s_client -connect 127.0.0.1:443 -servername "$OTHER" </dev/null >"$W/other.out" 2>&1
check "[4] TLS handshake for $OTHER gets no certificate" \
  eval '! grep -q "BEGIN CERTIFICATE" "$W/other.out"'
code=$(https_get "$OTHER" / 15)
check "[4] HTTPS request for $OTHER fails (curl: $(head -c 120 "$W/curl.err"))" \
  test "$code" = 000
check "[4] no order at Pebble for $OTHER" test "$(orders)" -eq "$orders_before"
code=$(https_get "$DOMAIN" /api/v1/health 15)
check "[4] $DOMAIN still gets 200 afterwards (got $code)" test "$code" = 200

# ---------------------------------------------------------------------------
# 5. Port 80: redirects, no plain HTTP service, challenges only for our name.

code=$(http_get "http://$DOMAIN/api/v1/health?x=1")
check "[5] GET on :80 redirects 302 (got $code)" test "$code" = 302
check "[5] Location keeps path and query ($(location))" \
  test "$(location)" = "https://$DOMAIN/api/v1/health?x=1"
code=$(http_get -H "Host: $DOMAIN:8080" "http://$DOMAIN/api/v1/health")
check "[5] Host with a port redirects to :443 ($code, $(location))" \
  test "$code" = 302 -a "$(location)" = "https://$DOMAIN:443/api/v1/health"
code=$(http_get -X POST -d 'a=b' "http://$DOMAIN/api/v1/health")
check "[5] POST on :80 is 400 'Use HTTPS' (got $code, '$(head -c 80 "$W/body80")')" \
  eval 'test "$code" = 400 && cmp -s "$W/body80" <(printf "Use HTTPS\n")'
code=$(http_get "http://$DOMAIN/.well-known/acme-challenge/unknown")
check "[5] unknown challenge token for $DOMAIN is 404 (got $code)" test "$code" = 404
code=$(http_get -H "Host: $OTHER" "http://$DOMAIN/.well-known/acme-challenge/unknown")
check "[5] challenge for another host is 403 (got $code)" test "$code" = 403

# ---------------------------------------------------------------------------
# 8. Renewal: a cached certificate inside its renewal window keeps serving
# while a new one is ordered in the background, then the new one replaces it
# in memory and in the cache. The expiring one is made here with a validity
# that started 80 days ago and ends in 10.

stop_brenlow
mkdir -p "$W/oldca"
: >"$W/oldca/index.txt"
echo 01 >"$W/oldca/serial"
cat >"$W/oldca/ca.cnf" <<EOF
[ca]
default_ca = d
[d]
database = $W/oldca/index.txt
serial = $W/oldca/serial
new_certs_dir = $W/oldca
default_md = sha256
policy = p
copy_extensions = copy
[p]
commonName = supplied
EOF
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$W/oldca/key.pem" \
  -subj "/CN=$DOMAIN" -addext "subjectAltName=DNS:$DOMAIN" -out "$W/oldca/req.csr" 2>/dev/null &&
  openssl ca -batch -config "$W/oldca/ca.cnf" -selfsign -keyfile "$W/oldca/key.pem" \
    -in "$W/oldca/req.csr" -startdate "$(date -u -d '-80 days' +%Y%m%d%H%M%SZ)" \
    -enddate "$(date -u -d '+10 days' +%Y%m%d%H%M%SZ)" -out "$W/oldca/cert.pem" >/dev/null 2>&1 ||
  die "harness: cannot make the expiring certificate"
cat "$W/oldca/key.pem" "$W/oldca/cert.pem" >"$D/certs/cert-$DOMAIN.pem"
OLD_FP=$(openssl x509 -in "$W/oldca/cert.pem" -noout -fingerprint -sha256 | sed 's/^.*=//')
orders_before=$(orders)
start_brenlow
wait_for 15 eval '! alive "$BPID" || both_ports_open'
fp=$(served_fingerprint "$DOMAIN")
check "[8] the expiring cached certificate is served at once" test "$fp" = "$OLD_FP"
wait_for 20 grep -Fq "acme: renewed the certificate for $DOMAIN" "$BLOG"
check "[8] log: renewing, then renewed" eval '
  grep -Fq "acme: renewing the certificate for $DOMAIN, which expires " "$BLOG" &&
  grep -Fq "acme: renewed the certificate for $DOMAIN, valid until " "$BLOG"'
code=$(https_get "$DOMAIN" /api/v1/health 15)
NEW_FP=$(served_fingerprint "$DOMAIN")
check "[8] the renewed certificate is served and verifies against Pebble's root (got $code)" \
  test "$code" = 200 -a -n "$NEW_FP" -a "$NEW_FP" != "$OLD_FP"
check "[8] one new order at Pebble (orders $orders_before -> $(orders))" \
  test "$(orders)" -eq $((orders_before + 1))
cached_fp=$(openssl x509 -in "$D/certs/cert-$DOMAIN.pem" -noout -fingerprint -sha256 2>/dev/null | sed 's/^.*=//')
check "[8] the cache holds the renewed certificate" test "$cached_fp" = "$NEW_FP"
check "[8] the cache holds only account.key and the certificate" cache_files_ok
# The restarts below must find this renewed certificate.
FP1=$NEW_FP

# ---------------------------------------------------------------------------
# 3. Restarts use the cached certificate: once with Pebble up (it must see no
# new order), once with Pebble gone (a new order could not succeed).

stop_brenlow
orders_before=$(orders)
t0=$EPOCHREALTIME
start_brenlow
if t=$(first_200 "$t0"); then
  echo "cached restart: $t s"
  pass "[3] restart (Pebble up): 200 from the cache"
else
  fail "[3] restart (Pebble up): no 200 within 20 s"
fi
check "[3] restart (Pebble up): same certificate served" \
  test -n "$FP1" -a "$(served_fingerprint "$DOMAIN")" = "$FP1"
check "[3] restart (Pebble up): no new order at Pebble (orders=$(orders))" \
  test "$(orders)" -eq "$orders_before"

stop_brenlow
kill -TERM "$PEBBLE_PID"
wait_for 10 eval '! alive "$PEBBLE_PID"' || kill -KILL "$PEBBLE_PID"
wait "$PEBBLE_PID" 2>/dev/null
wait_for 5 eval '! curl -s --max-time 1 --cacert "$W/listener-ca.pem" -o /dev/null "$ACME_DIR_URL"' ||
  die "harness: Pebble still answers after being stopped"
t0=$EPOCHREALTIME
start_brenlow
if t=$(first_200 "$t0"); then
  echo "cached restart, Pebble down: $t s"
  pass "[3] restart (Pebble down): 200 from the cache"
else
  fail "[3] restart (Pebble down): no 200 within 20 s"
fi
check "[3] restart (Pebble down): same certificate served" \
  test -n "$FP1" -a "$(served_fingerprint "$DOMAIN")" = "$FP1"
check "[3] the cache still holds only account.key and the certificate" cache_files_ok

# ---------------------------------------------------------------------------
# 6. Port 80 already taken: brenlow says so and keeps serving HTTPS.

# brenlow listens on all addresses, both families: hold :80 the same way
# (a dual-stack [::]:80 also blocks 0.0.0.0:80), or IPv4 only without IPv6.
cat >"$W/squat.py" <<'EOF'
import signal, socket, sys
port, ready = int(sys.argv[1]), sys.argv[2]
# SO_REUSEADDR only gets past connections of earlier runs in TIME_WAIT: on
# Linux it never lets a second socket bind a port someone listens on.
try:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
except OSError:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
s.listen(16)
open(ready, "w").close()
signal.pause()
EOF
squat() { # squat <port>: sets SQUAT_PID
  SQUAT_READY=$W/squat-$1.ready
  rm -f "$SQUAT_READY"
  python3 "$W/squat.py" "$1" "$SQUAT_READY" >"$W/squat-$1.log" 2>&1 &
  SQUAT_PID=$!
  PIDS+=("$SQUAT_PID")
  wait_for 10 eval '! alive "$SQUAT_PID" || test -e "$SQUAT_READY"'
  test -e "$SQUAT_READY" || die "harness: cannot hold port $1 ($(cat "$W/squat-$1.log"))"
}
unsquat() {
  kill -TERM "$SQUAT_PID" 2>/dev/null
  wait "$SQUAT_PID" 2>/dev/null
  wait_for 5 port_closed "$1" || die "harness: port $1 still held"
}

stop_brenlow
squat 80
start_brenlow
wait_for 10 grep -Fq "HTTP server error: " "$BLOG"
check "[6] log says 'HTTP server error: listen tcp :80: bind: address already in use'" \
  grep -Fq "HTTP server error: listen tcp :80: bind: address already in use" "$BLOG"
redirect_line=$(grep -nF "HTTP redirect server on :80" "$BLOG" | head -n1 | cut -d: -f1)
error_line=$(grep -nF "HTTP server error: " "$BLOG" | head -n1 | cut -d: -f1)
check "[6] 'HTTP redirect server on :80' comes before the error (lines ${redirect_line:-none}, ${error_line:-none})" \
  test -n "$redirect_line" -a -n "$error_line" -a "${redirect_line:-0}" -lt "${error_line:-0}"
wait_for 10 port_open 443
code=$(https_get "$DOMAIN" /api/v1/health 15)
check "[6] HTTPS still answers 200 with the cached certificate (got $code)" \
  test "$code" = 200 -a "$(served_fingerprint "$DOMAIN")" = "$FP1"
check "[6] brenlow keeps running" alive "$BPID"
stop_brenlow 443   # :80 is the squatter's
unsquat 80

# ---------------------------------------------------------------------------
# 7. Port 443 already taken: serve fails at once with exit status 1.

squat 443
t0=$EPOCHREALTIME
start_brenlow
if wait_for 10 eval '! alive "$BPID"'; then
  wait "$BPID"
  rc=$?
  echo "  serve exited $rc after $(elapsed "$t0" "$EPOCHREALTIME") s"
  check "[7] serve exits 1 when :443 is taken (got $rc)" test "$rc" -eq 1
else
  fail "[7] serve still running 10 s after failing to get :443"
  kill -KILL "$BPID" 2>/dev/null
  wait "$BPID" 2>/dev/null
fi
BPID=
check "[7] stderr names the listener: 'listen tcp :443:' and 'address already in use'" \
  eval 'grep -F "listen tcp :443:" "$BLOG" | grep -F "address already in use" >/dev/null'
check "[7] stderr has 'Error: listen tcp :443: bind: address already in use'" \
  grep -Fq "Error: listen tcp :443: bind: address already in use" "$BLOG"
unsquat 443

# ---------------------------------------------------------------------------

echo "summary: first issuance $ISSUANCE s, $FAILS failure(s)"
if ((FAILS)); then
  show_logs
  exit 1
fi
exit 0

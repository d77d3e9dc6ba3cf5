#!/usr/bin/env bash
# qvlab_cases.sh CASE [ARGS] - the lab's own tests, run inside a lab made by
#   qvlab.sh run [lab options] -- qvlab_cases.sh CASE [ARGS]
# (QVLAB, QVLAB_SH and QVLAB_TOOLS set), except 'cleanup', which makes its
# own labs. Cases:
#   probe TYPE            mapping and filtering of router r1 behaving as TYPE
#   probe6 TYPE           the same over IPv6 (no NAT, firewall or none)
#   lifetime              a mapping outlives 1 s idle and not 5 s (run with
#                         --udp-timeout 3)
#   flush                 a mapping flushed ('qvlab.sh flush') while idle no
#                         longer lets the server's late answer in
#   punchrow T1 T2...     hole punching a1 (behind r1 = T1) <-> b1 (behind r2,
#                         switched to each T2 in turn), the textbook result
#   punchpattern P        a symmetric port pattern P against a port-restricted
#                         cone, both ways: punching fails
#   loss | delay | seeded | overload | rate      link impairment
#   cleanup               killed and timed-out labs are removed
# Every program started here stops by itself (count and time bounds), and
# 'qvlab.sh run' stops whatever is left when the case ends.
set -uo pipefail

fail() { echo "FAIL: $*"; exit 1; }
ok() { echo "ok: $*"; }
check() {  # check WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then ok "$1: $3"; else fail "$1: expected '$2', got '$3'"; fi
}
W=$(mktemp -d "${TMPDIR:-/tmp}/qvlabcase.XXXXXX") || exit 2
# Background programs still running at the end (after a failure) are stopped.
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$W"' EXIT
T=${QVLAB_TOOLS:-}/qvlabtool
X() { local node=$1; shift; "$QVLAB_SH" exec "$QVLAB" "$node" "$@"; }
result() { sed -n 's/^RESULT //p' "$1"; }
show() { sed 's/^/    /' "$1"; }

wait_for() {  # wait_for FILE TEXT: up to 10 s
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  show "$1"
  fail "'$2' did not appear in $(basename "$1")"
}
# start_server NODE NAME ARGS...: a qvlabtool server in the background.
start_server() {
  local node=$1 name=$2; shift 2
  X "$node" "$T" server --lifetime 60 "$@" >"$W/$name.log" 2>&1 &
  wait_for "$W/$name.log" "server up"
}
SRV4=(--bind 203.0.113.10:3478 --bind 203.0.113.10:3479 --bind 203.0.113.11:3478 --bind 203.0.113.11:3479)
SRV6=(--bind '[2001:db8:ff::10]:3478' --bind '[2001:db8:ff::10]:3479'
  --bind '[2001:db8:ff::11]:3478' --bind '[2001:db8:ff::11]:3479')
PROBE4=(--server 203.0.113.10:3478 --alt-ip 203.0.113.11 --alt-port 3479)
PROBE6=(--server '[2001:db8:ff::10]:3478' --alt-ip 2001:db8:ff::11 --alt-port 3479)

# ------------------------------------------------------------------ probes
case_probe() {
  local type=$1 want pattern=""
  case $type in
    public) want="mapping=EIM filtering=EIF public=yes ips=1 ports=1";;
    fullcone) want="mapping=EIM filtering=EIF public=no ips=1 ports=1";;
    restricted) want="mapping=EIM filtering=ADF public=no ips=1 ports=1";;
    portrestricted) want="mapping=EIM filtering=APDF public=no ips=1 ports=1";;
    symmetric) want="mapping=APDM filtering=APDF public=no ips=1 ports=3"; pattern=random;;
    pool) want="mapping=APDM filtering=APDF public=no ips=2 ports=1";;
    sequential|interleaved|periodic) want="mapping=APDM filtering=APDF public=no ips=1 ports=3"; pattern=$type;;
    # S:P and S':P share a port: it follows the destination port.
    destination) want="mapping=APDM filtering=APDF public=no ips=1 ports=2"; pattern=$type;;
    udpblock|tcp80) want=unreachable;;
    *) fail "no probe expectation for $type";;
  esac
  start_server s1 srv "${SRV4[@]}" --tcp 203.0.113.10:80 --tcp 203.0.113.10:443
  X a1 "$T" probe "${PROBE4[@]}" >"$W/probe" 2>&1
  show "$W/probe"
  check "probe $type" "$want" "$(result "$W/probe")"
  if [[ $want != unreachable && $type != public ]]; then
    # Behind NAT every observer sees the router's public address(es).
    local seen
    seen=$(sed -n 's/^mapped via .* = \(.*\):.*/\1/p' "$W/probe" | sort -u | tr '\n' ' ')
    if [[ $type == pool ]]; then check "public addresses" "203.0.113.101 203.0.113.111 " "$seen"
    else check "public address" "203.0.113.101 " "$seen"; fi
  fi
  if [[ -n $pattern ]]; then
    X a1 "$T" ports "${PROBE4[@]}" --sockets 64 >"$W/ports" 2>&1
    show "$W/ports"
    check "port pattern $type" "pattern=$pattern" "$(result "$W/ports")"
  fi
  # TCP: blocked routers still pass TCP (udpblock) or TCP to port 80 (tcp80).
  local t80=connected t443=connected
  [[ $type == tcp80 ]] && t443=blocked
  X a1 "$T" tcp --to 203.0.113.10:80 --timeout-ms 1000 >"$W/t80" 2>&1
  check "tcp to port 80" "$t80" "$(result "$W/t80" | cut -d' ' -f1)"
  X a1 "$T" tcp --to 203.0.113.10:443 --timeout-ms 1000 >"$W/t443" 2>&1
  check "tcp to port 443" "$t443" "$(result "$W/t443" | cut -d' ' -f1)"
}

case_probe6() {
  local type=$1 want
  case $type in
    public|fullcone) want="mapping=EIM filtering=EIF public=yes ips=1 ports=1";;
    udpblock|tcp80) want=unreachable;;
    *) want="mapping=EIM filtering=APDF public=yes ips=1 ports=1";;
  esac
  start_server s1 srv6 "${SRV6[@]}"
  # A first exchange resolves the IPv6 neighbours along the path (its first
  # datagram can be lost while they are resolved); its own answer is not used.
  X a1 "$T" probe "${PROBE6[@]}" >/dev/null 2>&1
  X a1 "$T" probe "${PROBE6[@]}" >"$W/probe6" 2>&1
  show "$W/probe6"
  check "IPv6 probe behind $type" "$want" "$(result "$W/probe6")"
}

# Run with --udp-timeout 3: an answer 1 s after the last packet gets through,
# one 5 s after it finds the mapping gone.
case_lifetime() {
  start_server s1 srv "${SRV4[@]}"
  X a1 "$T" later --server 203.0.113.10:3478 --wait-ms 1000 >"$W/l1" 2>&1
  check "answer after 1 s idle" received "$(result "$W/l1")"
  X a1 "$T" later --server 203.0.113.10:3478 --wait-ms 5000 >"$W/l2" 2>&1
  check "answer after 5 s idle" blocked "$(result "$W/l2")"
}

# A mapping flushed while idle: the server's late answer no longer gets in.
case_flush() {
  start_server s1 srv "${SRV4[@]}"
  X a1 "$T" later --server 203.0.113.10:3478 --wait-ms 3000 >"$W/f1" 2>&1 &
  local pid=$!
  sleep 1
  "$QVLAB_SH" flush "$QVLAB" r1 || fail "flush r1"
  wait "$pid"
  check "answer after a flush" blocked "$(result "$W/f1")"
}

# ------------------------------------------------------------------ punching
# Punching between plain UDP sockets fails exactly when one side is
# symmetric (any port pattern) and the other port-restricted or symmetric.
expected_punch() {
  local sym="symmetric sequential destination interleaved periodic" hard
  hard="$sym portrestricted"
  if [[ " $sym " == *" $1 "* && " $hard " == *" $2 "* ]] ||
     [[ " $sym " == *" $2 "* && " $hard " == *" $1 "* ]]; then
    echo failed
  else
    echo punched
  fi
}
# punch T1 T2: one round between a1 and b1 with the routers as they are.
round=0
punch() {
  local t1=$1 t2=$2 want pa
  want=$(expected_punch "$t1" "$t2")
  round=$((round + 1))
  X a1 "$T" punch --server 203.0.113.10:3478 --group "g$round" --tries 20 >"$W/pa" 2>&1 &
  pa=$!
  X b1 "$T" punch --server 203.0.113.10:3478 --group "g$round" --tries 20 >"$W/pb" 2>&1
  wait $pa
  echo "a1 behind $t1:"; show "$W/pa"
  echo "b1 behind $t2:"; show "$W/pb"
  check "punch $t1 x $t2" "$want $want" "$(result "$W/pa") $(result "$W/pb")"
}
nat() { "$QVLAB_SH" nat "$QVLAB" "$1" "$2" || fail "nat $1 $2"; }

case_punchrow() {
  local t1=$1 t2; shift
  start_server s1 srv --bind 203.0.113.10:3478
  nat r1 "$t1"
  for t2 in "$@"; do
    nat r2 "$t2"
    punch "$t1" "$t2"
  done
}

case_punchpattern() {
  local p=$1
  start_server s1 srv --bind 203.0.113.10:3478
  nat r1 "$p"; nat r2 portrestricted
  punch "$p" portrestricted
  nat r1 portrestricted; nat r2 "$p"
  punch portrestricted "$p"
}

# ------------------------------------------------------------------ impairment
# sink_send NAME SINK_NODE SINK_ADDR SEND_NODE COUNT INTERVAL_US [SIZE [SECONDS]]
# The sink stops 300 ms after the sender's end marker, or after SECONDS.
sink_send() {
  local name=$1 sn=$2 sa=$3 from=$4 count=$5 interval=$6 size=${7:-64} secs=${8:-15}
  X "$sn" "$T" sink --bind "$sa" --duration "$secs" --expect "$count" >"$W/$name" 2>&1 &
  local sk=$!
  wait_for "$W/$name" "sink up"
  X "$from" "$T" send --to "$sa" --count "$count" --interval-us "$interval" --size "$size" >/dev/null
  wait $sk
  show "$W/$name"
  [[ $(field "$name" overflow) == 0 ]] || fail "the sink's socket overflowed (machine too busy)"
}
field() { sed -n "s/\(^\|.* \)$2=\([0-9.a-f]*\).*/\2/p" "$W/$1"; }
between() {  # between WHAT VALUE LOW HIGH
  if awk -v v="$2" -v lo="$3" -v hi="$4" 'BEGIN { exit !(v >= lo && v <= hi) }'; then
    ok "$1: $2 in $3..$4"
  else
    fail "$1: $2 not in $3..$4"
  fi
}

# s1's neighbour entry for s2 before an impairment: the impairment drops
# ARP too, and datagrams held behind an unanswered request are dropped by
# the sender's kernel, not by the impairment (once 31 % lost, p99 delay
# 1020 ms, behind a 1 s retry).
neighbour_first() { X s1 "$T" send --to 203.0.113.20:5000 --count 3 --interval-us 1000 >/dev/null; }

case_loss() {  # 20% on s2's interface, 2000 datagrams from s1
  neighbour_first
  "$QVLAB_SH" impair "$QVLAB" s2 loss=20 || fail "impair"
  sink_send sink s2 203.0.113.20:5000 s1 2000 250
  between "loss %" "$(field sink lost)" 15 25
}

case_delay() {  # 40 +- 10 ms each way on r1's WAN, UDP and TCP
  "$QVLAB_SH" delay "$QVLAB" r1 delay=40 jitter=10 seed=3 || fail "delay"
  sink_send sink s1 203.0.113.10:5000 a1 400 1000
  between "minimum one-way delay ms" "$(field sink min)" 29.5 1000
  between "median one-way delay ms" "$(field sink p50)" 35 200
  between "lost %" "$(field sink lost)" 0 0
  between "reordered datagrams" "$(field sink reordered)" 1 400
  start_server s1 srv --bind 203.0.113.10:3478 --tcp 203.0.113.10:80
  X a1 "$T" tcp --to 203.0.113.10:80 --timeout-ms 3000 >"$W/tcp" 2>&1
  show "$W/tcp"
  between "TCP connect ms (two delayed legs)" "$(result "$W/tcp" | sed -n 's/.*ms=//p')" 59 2000
  "$QVLAB_SH" delay "$QVLAB" r1 clear || fail "delay helper reported an error"
}

case_seeded() {  # the same seed drops the same datagrams
  neighbour_first
  local run tries rc digest=()
  for run in 7 7 8; do
    # A helper that fell behind on a busy machine lost datagrams before its
    # draws saw them (it says so and exits 3): its draws no longer line up
    # with the datagrams sent, so that run is made again.
    for ((tries = 0; tries < 3; tries++)); do
      "$QVLAB_SH" delay "$QVLAB" s2 loss=10 seed=$run proto=udp || fail "delay"
      sink_send "sink$run" s2 203.0.113.20:5000 s1 1000 1000
      rc=0
      "$QVLAB_SH" delay "$QVLAB" s2 clear 2>"$W/err" || rc=$?
      [[ $rc == 3 ]] || break
      show "$W/err"
    done
    [[ $rc == 0 ]] || fail "delay helper reported an error"
    digest+=("$(field "sink$run" lostset)")
    between "loss % with seed $run" "$(field "sink$run" lost)" 5 15
  done
  check "lost datagrams with seed 7, twice" "${digest[0]}" "${digest[1]}"
  [[ ${digest[0]} != "${digest[2]}" ]] || fail "seed 8 lost the same datagrams as seed 7"
  ok "seed 8 loses other datagrams"
}

case_overload() {  # more packets than the helper may hold: an error, not a pass
  "$QVLAB_SH" delay "$QVLAB" s2 delay=300 maxpending=50 proto=udp || fail "delay"
  sink_send sink s2 203.0.113.20:5000 s1 500 0 64 2  # the end marker is dropped too
  between "datagrams that got through" "$(field sink received)" 0 60
  local rc=0
  "$QVLAB_SH" delay "$QVLAB" s2 clear 2>"$W/err" || rc=$?
  show "$W/err"
  check "status of 'delay clear' after overload" 3 "$rc"
  grep -q overload "$W/err" || fail "no overload message"
}

case_rate() {  # tbf 1 Mbit/s on s1, 8 Mbit/s offered for 1 s
  "$QVLAB_SH" rate "$QVLAB" s1 rate=1mbit || fail "rate"
  sink_send sink s2 203.0.113.20:5000 s1 1000 1000 1000
  between "received kbit/s" "$(field sink kbit_s)" 700 1400
  between "lost % (excess dropped)" "$(field sink lost)" 40 95
}

# ------------------------------------------------------------------ cleanup
lab_left() { local f n=0; for f in /run/netns/"$1"-*; do [[ -e $f ]] && n=$((n + 1)); done; echo "$n"; }
case_cleanup() {
  # Other lab tests may run gc at the same time: a lab is only asserted
  # present while its owner lives.
  local sh=$1 owner lab pid rc
  sleep 30 &
  owner=$!
  lab="qlgc$$"
  "$sh" up "$lab" --owner "$owner" >/dev/null || fail "up"
  check "namespaces of a lab whose owner lives" 6 "$(lab_left "$lab")"
  kill "$owner"
  wait "$owner" 2>/dev/null
  "$sh" gc
  check "namespaces after its owner is gone and gc ran" 0 "$(lab_left "$lab")"

  rc=0
  "$sh" run --timeout 1 -- sleep 20 &
  pid=$!
  wait "$pid" || rc=$?
  check "status of a run that timed out" 124 "$rc"
  check "namespaces after a timed-out run" 0 "$(lab_left "ql$pid")"

  # SIGKILL (what ctest sends at its time-out): no trap runs.
  # shellcheck disable=SC2016  # expanded by the inner shell
  "$sh" run -- bash -c '"$QVLAB_SH" exec "$QVLAB" s1 sleep 60 & touch "$0"; wait' "$W/up" >/dev/null 2>&1 &
  pid=$!
  local i
  for ((i = 0; i < 600; i++)); do [[ -e $W/up ]] && break; sleep 0.1; done
  [[ -e $W/up ]] || fail "lab of the run to kill did not come up"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  echo "namespaces left by the killed run: $(lab_left "ql$pid")"
  "$sh" gc
  check "namespaces after gc" 0 "$(lab_left "ql$pid")"
}

main() {
  local c=${1:-}
  shift || true
  echo "case $c $*"
  if [[ $c == cleanup ]]; then
    [[ $EUID -eq 0 ]] || { echo "skipped: not root"; exit 77; }
    case_cleanup "$(cd "${BASH_SOURCE[0]%/*}" && pwd)/qvlab.sh"
    return
  fi
  [[ -n ${QVLAB:-} && -n ${QVLAB_SH:-} ]] || fail "run me through 'qvlab.sh run ... --'"
  [[ -x $T ]] || fail "qvlabtool not found (QVLAB_TOOLS=${QVLAB_TOOLS:-})"
  case $c in
    probe|probe6|lifetime|flush|punchrow|punchpattern|loss|delay|seeded|overload|rate) "case_$c" "$@";;
    *) fail "unknown case '$c'";;
  esac
}
main "$@"

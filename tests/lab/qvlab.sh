#!/usr/bin/env bash
# qvlab.sh - the project's network lab: hosts behind real NATs on lossy and
# slow links, made of Linux network namespaces on one machine. Run as root.
# Needs iproute2, nftables, iptables, conntrack and the lab programs of
# tools/lab (qvlabtool, qvlabnat, qvlabdelay; set QVLAB_TOOLS to their folder).
# Nothing is connected to the machine's own network: every link is a veth
# pair between two namespaces of the lab, so traffic only reaches lab hosts.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage (as root):
  qvlab.sh up LAB [options]          build lab LAB (namespaces LAB-<node>)
  qvlab.sh down LAB                  stop processes inside LAB's namespaces, delete them
  qvlab.sh run [options] [--timeout S] -- CMD...
                                     make a uniquely named lab (ql<pid>), export QVLAB
                                     (its name) and QVLAB_SH (this script), run CMD, always
                                     tear the lab down, exit with CMD's status (124: timed
                                     out; 3: a delay helper reported overload; 77: not root
                                     or no network namespaces here, i.e. skipped)
  qvlab.sh exec LAB NODE CMD...      run CMD in NODE's network namespace (nsenter)
  qvlab.sh addr LAB NODE [4|6]       NODE's own address
  qvlab.sh nat LAB ROUTER TYPE [KEY=VAL...]
                                     switch router r1/r2 to another behaviour
  qvlab.sh flush LAB ROUTER          forget every NAT mapping and filter entry of the
                                     router (conntrack, the cone maps, qvlabnat's table):
                                     the next packets get new mappings, as after a reboot
  qvlab.sh lifetime LAB ROUTER S     idle lifetime of the router's NAT mappings (its
                                     conntrack UDP timeouts), behaviour applied again
  qvlab.sh impair LAB NODE [IF] loss=PCT | clear
                                     drop PCT% (0.01 steps) of the packets entering and
                                     leaving IF (default eth0) with nft (not seeded)
  qvlab.sh delay LAB NODE [IF] [delay=MS] [jitter=MS] [loss=PCT] [reorder=PCT] [seed=N]
                 [proto=all|udp|tcp] [maxpending=N] [duration=S] | clear
                                     packets through IF (default eth0; on a router the
                                     forwarded ones, both ways) go to qvlabdelay: held
                                     delay+-jitter ms, reorder% undelayed, loss% dropped,
                                     seeded. Overload is an error: 'delay ... clear' and
                                     'run' exit with status 3 when the helper reported it.
                                     Without the helper (after duration, default 600 s)
                                     those packets are dropped, never passed undelayed.
  qvlab.sh rate LAB NODE [IF] rate=R [burst=B] [latency=L] | clear
                                     tbf on IF's egress, e.g. rate=1mbit (burst 10kb,
                                     latency 50ms by default)
  qvlab.sh check                     0 when labs can run here, else 77 and why not
  qvlab.sh list                      labs on this machine and their owners
  qvlab.sh gc                        delete labs whose owner process is gone

Options for up / run:
  --nat1 TYPE, --nat2 TYPE   behaviour of router r1 / r2 (default portrestricted)
      public          no NAT, no firewall; the LAN has public addresses
      fullcone        endpoint-independent mapping and filtering
      restricted      endpoint-independent mapping, address-dependent filtering
      portrestricted  endpoint-independent mapping, address-and-port-dependent filtering
      symmetric       a new random port for every destination, address-and-port filtering
      udpblock        all UDP dropped (TCP passes)
      tcp80           only outgoing TCP to port 80 passes (no UDP, no other TCP)
      pool            two public addresses used in turn for new UDP sessions (arbitrary
                      pooling: observers see different addresses, the same port)
      sequential destination interleaved periodic random
                      symmetric NATs whose port allocation follows that pattern (user-space
                      NAT qvlabnat on NFQUEUE; KEY=VAL options base step gap period count
                      count2 seed, see qvlabnat.cpp), address-and-port filtering; random
                      draws its ports from a generator seeded with seed (default 1), so a
                      run is repeatable
  --hosts N        hosts per LAN, 1..9 (default 1): a1..aN behind r1, b1..bN behind r2
  --servers N      public hosts s1..sN, 1..9 (default 1)
  --same-subnet    LAN 2 uses 10.0.1.0/24 too
  --udp-timeout S  conntrack UDP timeouts of the routers = NAT mapping lifetime
                   (kernel default 30 s, 120 s for streams)
  --owner PID      'gc' deletes the lab once PID is gone ('run' sets its own pid)
  --router-input drop|accept
                   drop (default): routers drop unsolicited packets to themselves, like
                   a home router. accept: plain Linux, which answers them with ICMP and
                   keeps a conntrack entry that makes the inside host's next packet to
                   that peer get another public port (punching then fails at random)

Topology and addresses (IPv4 / IPv6):
  public segment (bridge in LAB-inet)  203.0.113.0/24        2001:db8:ff::/64
    sK  203.0.113.<10K> and .<10K+1>   2001:db8:ff::<10K> and ::<10K+1>
    r1  WAN eth0 203.0.113.101 (+ .111 for pool)   2001:db8:ff::101
    r2  WAN eth0 203.0.113.102 (+ .112 for pool)   2001:db8:ff::102
  LAN 1 (bridge in LAB-sw1; with one host a direct link)  10.0.1.0/24 (198.51.100.0/24 when r1 is public)  2001:db8:1::/64
    r1 eth1 .1, aK .<10+K>, default route via r1
  LAN 2 (bridge in LAB-sw2, likewise)                     10.0.2.0/24 (192.0.2.0/24 when r2 is public)     2001:db8:2::/64
    r2 eth1 .1, bK .<10+K>
  Every host's interface is eth0. IPv6 is routed without NAT; routers run a stateful
  IPv6 firewall (inbound only for flows started inside), open for public and fullcone.
  No hairpinning. Cone types keep the inside port when they can; the fullcone and
  restricted emulation keys on the public port, so give hosts of one LAN other ports.
  Processes started with 'exec' are stopped by 'down' (TERM, then KILL after 2 s).
EOF
}

die() { echo "qvlab: $*" >&2; exit 2; }
HERE=$(cd "${BASH_SOURCE[0]%/*}" && pwd)
SELF="$HERE/${BASH_SOURCE[0]##*/}"
STATE=/run/qvlab
NAT_QUEUE=1
DELAY_QUEUE=0
USER_NATS="sequential destination interleaved periodic random"

check_lab_name() {
  [[ "$1" =~ ^[A-Za-z0-9_]{1,20}$ ]] || die "lab name must be 1-20 of [A-Za-z0-9_]: '$1'"
}
lab_namespaces() {  # all namespaces of lab $1 (LAB-node; node names have no '-')
  local f
  for f in /run/netns/"$1"-*; do
    [[ -e $f && ${f#/run/netns/"$1"-} =~ ^[a-z0-9]+$ ]] && echo "${f#/run/netns/}"
  done
  return 0
}
nsx() { local ns=$1; shift; nsenter --net="/run/netns/$ns" "$@"; }
need_node() { [[ -e /run/netns/$1-$2 ]] || die "no node $2 in lab $1"; }
is_user_nat() { [[ " $USER_NATS " == *" $1 "* ]]; }
valid_nat() {
  case $1 in
    public|fullcone|restricted|portrestricted|symmetric|udpblock|tcp80|pool) ;;
    *) is_user_nat "$1" || die "unknown router behaviour '$1'";;
  esac
}
tool() {  # path of lab program $1
  local dir=${QVLAB_TOOLS:-$HERE/../../build/asan/tools/lab}
  [[ -x $dir/$1 ]] || die "lab program $1 not found in $dir (set QVLAB_TOOLS to the build's tools/lab)"
  echo "$dir/$1"
}
conf_get() {  # value of KEY $2 in lab $1's settings (no process start)
  local k v
  [[ -f $STATE/$1.conf ]] || return 0
  while IFS='=' read -r k v; do
    [[ $k == "$2" ]] && { echo "$v"; return 0; }
  done <"$STATE/$1.conf"
  return 0
}

# LAN prefix (first three octets) of router r$2 in lab $1 for behaviour $3.
lan_prefix() {
  local r=$2 type=$3
  if [[ $type == public ]]; then
    [[ $r == 1 ]] && echo 198.51.100 || echo 192.0.2
  elif [[ $r == 1 || $(conf_get "$1" same) == 1 ]]; then echo 10.0.1
  else echo 10.0.2
  fi
}

# ------------------------------------------------------------------ rules
# nft script for router r$1 (WAN eth0, LAN eth1) with behaviour $2.
nat_ruleset() {
  local r=$1 type=$2 timeout=$3 input=$4
  local wan=203.0.113.$((100 + r)) wan2=203.0.113.$((110 + r))
  echo "table ip qvlab { }"
  echo "delete table ip qvlab"
  echo "table ip6 qvlab6 { }"
  echo "delete table ip6 qvlab6"
  echo "table ip qvlab {"
  echo "  chain post { type nat hook postrouting priority srcnat; policy accept;"
  case $type in
    public) ;;
    symmetric) echo "    oifname \"eth0\" masquerade fully-random";;
    pool) echo "    oifname \"eth0\" meta l4proto udp snat ip to numgen inc mod 2 map { 0 : $wan, 1 : $wan2 }"
          echo "    oifname \"eth0\" masquerade";;
    *) echo "    oifname \"eth0\" masquerade";;
  esac
  echo "  }"
  if [[ $input == drop ]]; then
    # Unsolicited packets to the router itself are dropped before their conntrack
    # entry is confirmed. Without this, a peer's early punching packet leaves an
    # entry that makes the router map the inside host's reply to another port.
    echo "  chain input_filter { type filter hook input priority 0; policy accept;"
    echo "    iifname \"eth0\" ct state new meta l4proto != icmp drop"
    echo "  }"
  fi
  if [[ $type == fullcone || $type == restricted ]]; then
    # Masquerade keeps the source port when it can (endpoint-independent
    # mapping); the dynamic map remembers public port -> inside address:port
    # so that unsolicited inbound packets (new conntrack entries) are forwarded.
    echo "  map fc { type inet_service : ipv4_addr . inet_service; flags dynamic,timeout; timeout ${timeout}s; }"
    echo "  set seen { type inet_service . ipv4_addr; flags dynamic,timeout; timeout ${timeout}s; }"
    echo "  chain learn { type filter hook postrouting priority 200; policy accept;"
    echo "    oifname \"eth0\" meta l4proto udp ct direction original update @fc { udp sport : ct original ip saddr . ct original proto-src }"
    echo "    oifname \"eth0\" meta l4proto udp ct direction reply update @fc { udp sport : ct reply ip saddr . ct reply proto-src }"
    echo "    oifname \"eth0\" meta l4proto udp update @seen { udp sport . ip daddr }"
    echo "  }"
    echo "  chain pre { type nat hook prerouting priority dstnat; policy accept;"
    if [[ $type == fullcone ]]; then
      echo "    iifname \"eth0\" meta l4proto udp dnat ip to udp dport map @fc"
    else
      echo "    iifname \"eth0\" meta l4proto udp udp dport . ip saddr @seen dnat ip to udp dport map @fc"
    fi
    echo "  }"
  fi
  if is_user_nat "$type"; then
    # UDP is left to qvlabnat: untracked, so conntrack's NAT never touches it.
    echo "  chain raw_pre { type filter hook prerouting priority raw; policy accept;"
    echo "    meta l4proto udp notrack"
    echo "  }"
    echo "  chain raw_out { type filter hook output priority raw; policy accept;"
    echo "    meta l4proto udp notrack"
    echo "  }"
  fi
  echo "  chain forward_filter { type filter hook forward priority 0; policy accept;"
  case $type in
    udpblock) echo "    meta l4proto udp drop";;
    tcp80) echo "    ct state established,related accept"
           echo "    iifname \"eth1\" oifname \"eth0\" tcp dport 80 accept"
           echo "    drop";;
  esac
  # Port-unreachable errors about untracked UDP would leave with inside addresses.
  is_user_nat "$type" && echo "    oifname \"eth0\" icmp type destination-unreachable drop"
  echo "  }"
  echo "}"
  echo "table ip6 qvlab6 {"
  if [[ $input == drop ]]; then
    echo "  chain input_filter { type filter hook input priority 0; policy accept;"
    echo "    iifname \"eth0\" ct state new meta l4proto != ipv6-icmp drop"
    echo "  }"
  fi
  echo "  chain forward_filter { type filter hook forward priority 0; policy accept;"
  case $type in
    udpblock) echo "    meta l4proto udp drop";;
    tcp80) echo "    ct state established,related accept"
           echo "    iifname \"eth1\" oifname \"eth0\" tcp dport 80 accept"
           echo "    meta l4proto ipv6-icmp accept"
           echo "    drop";;
  esac
  if [[ $type != public && $type != fullcone ]]; then
    echo "    iifname \"eth0\" ct state established,related accept"
    echo "    iifname \"eth0\" meta l4proto ipv6-icmp accept"
    echo "    iifname \"eth0\" drop"
  fi
  echo "  }"
  echo "}"
}

# iptables-restore input queueing router r$1's UDP to qvlabnat (or just the
# emptied chains when $2 is 0).
user_nat_queue_rules() {
  local r=$1 on=$2 lan=$3
  echo "*mangle"
  echo ":QVLAB_NAT_PRE - [0:0]"
  echo ":QVLAB_NAT_POST - [0:0]"
  echo "-F QVLAB_NAT_PRE"
  echo "-F QVLAB_NAT_POST"
  if ((on)); then
    echo "-A QVLAB_NAT_PRE -i eth0 -p udp -d 203.0.113.$((100 + r)) -j NFQUEUE --queue-num $NAT_QUEUE"
    echo "-A QVLAB_NAT_POST -o eth0 -p udp -s $lan.0/24 -j NFQUEUE --queue-num $NAT_QUEUE"
  fi
  echo "COMMIT"
}

stop_pidfile() {  # stop the process in pid file $1 (inside namespace $2), wait <= 2 s
  local pidf=$1 ns=$2 pid i
  [[ -f $pidf ]] || return 0
  pid=$(<"$pidf")
  rm -f "$pidf"
  [[ $pid =~ ^[0-9]+$ && /proc/$pid/ns/net -ef /run/netns/$ns ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  # Gone or a zombie (which has no namespace any more): stopped.
  for ((i = 0; i < 40; i++)); do
    [[ /proc/$pid/ns/net -ef /run/netns/$ns ]] || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

wait_for_line() {  # wait_for_line FILE PATTERN WHAT: up to 10 s
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  die "$3 did not start: $(cat "$1" 2>/dev/null)"
}

# Applies behaviour $3 to router $2 of lab $1 (rules, LAN addresses, NAT program).
apply_nat() {
  local lab=$1 r=${2#r} type=$3; shift 3
  local ns="$lab-r$r" old to input lan oldlan opts=() kv
  old=none
  [[ -f $STATE/$lab.r$r.nat ]] && old=$(<"$STATE/$lab.r$r.nat")
  input=$(conf_get "$lab" input)
  to=$(conf_get "$lab" "udptimeout$r")
  for kv in "$@"; do
    [[ $kv =~ ^(base|step|gap|period|count|count2|seed)=[0-9]+$ ]] || die "bad NAT option '$kv'"
    opts+=("--${kv%%=*}" "${kv#*=}")
  done
  ((${#opts[@]} == 0)) || is_user_nat "$type" || die "$type takes no options"
  stop_pidfile "$STATE/$lab.r$r.natpid" "$ns"
  lan=$(lan_prefix "$lab" "$r" "$type")
  if [[ $old != none ]]; then
    oldlan=$(lan_prefix "$lab" "$r" "$old")
    [[ $oldlan == "$lan" ]] || readdress_lan "$lab" "$r" "$oldlan" "$lan"
  fi
  # Mappings live as long as conntrack keeps the flow: the set timeout, or
  # the kernel's 120 s for flows with answers.
  to=${to:-120}
  nat_ruleset "$r" "$type" "$to" "$input" | nsx "$ns" nft -f -
  if is_user_nat "$type" || is_user_nat "$old"; then
    local on=0 chain
    is_user_nat "$type" && on=1
    user_nat_queue_rules "$r" "$on" "$lan" | nsx "$ns" iptables-restore -w --noflush
    for chain in PREROUTING:QVLAB_NAT_PRE POSTROUTING:QVLAB_NAT_POST; do
      ((on)) || break
      nsx "$ns" iptables -w -t mangle -C "${chain%:*}" -j "${chain#*:}" 2>/dev/null ||
        nsx "$ns" iptables -w -t mangle -A "${chain%:*}" -j "${chain#*:}"
    done
  fi
  [[ $old == none ]] || nsx "$ns" conntrack -F >/dev/null 2>&1 || true
  echo "$type" >"$STATE/$lab.r$r.nat"
  if is_user_nat "$type"; then
    local log="$STATE/$lab.r$r.natlog" bin
    bin=$(tool qvlabnat)
    nsenter --net="/run/netns/$ns" "$bin" --queue "$NAT_QUEUE" --public "203.0.113.$((100 + r))" --pattern "$type" \
      --timeout "$to" --duration 600 "${opts[@]}" >"$log" 2>&1 &
    echo $! >"$STATE/$lab.r$r.natpid"
    wait_for_line "$log" '^qvlabnat: queue' qvlabnat
  fi
}

# Moves LAN $2 of lab $1 from prefix $3 to $4 (router and hosts).
readdress_lan() {
  local lab=$1 r=$2 from=$3 to=$4 n h
  local host=a
  [[ $r == 2 ]] && host=b
  ip -n "$lab-r$r" -batch - <<<"addr del $from.1/24 dev eth1
addr add $to.1/24 dev eth1"
  for ((n = 1; n <= $(conf_get "$lab" hosts); n++)); do
    h="$lab-$host$n"
    ip -n "$h" -batch - <<<"addr del $from.$((10 + n))/24 dev eth0
addr add $to.$((10 + n))/24 dev eth0
route replace default via $to.1"
  done
}

# ------------------------------------------------------------------ up
cmd_up() {
  local lab=$1; shift
  check_lab_name "$lab"
  local nat1=portrestricted nat2=portrestricted hosts=1 servers=1 same=0 udpto="" owner=0 rinput=drop
  while (($#)); do
    case $1 in
      --nat1) nat1=${2:-}; shift 2;;
      --nat2) nat2=${2:-}; shift 2;;
      --hosts) hosts=${2:-}; shift 2;;
      --servers) servers=${2:-}; shift 2;;
      --same-subnet) same=1; shift;;
      --udp-timeout) udpto=${2:-}; shift 2;;
      --owner) owner=${2:-}; shift 2;;
      --router-input) rinput=${2:-}; shift 2;;
      *) die "unknown option $1";;
    esac
  done
  valid_nat "$nat1"; valid_nat "$nat2"
  [[ $hosts =~ ^[1-9]$ && $servers =~ ^[1-9]$ ]] || die "--hosts/--servers must be 1..9"
  [[ -z $udpto || $udpto =~ ^[1-9][0-9]{0,4}$ ]] || die "--udp-timeout must be seconds"
  [[ $owner =~ ^[0-9]+$ ]] || die "--owner must be a pid"
  [[ $rinput == drop || $rinput == accept ]] || die "--router-input must be drop or accept"
  [[ -z "$(lab_namespaces "$lab")" ]] || die "lab $lab exists; 'qvlab.sh down $lab' first"
  # A failure half-way removes what was built (under 'run' its own trap does that).
  # shellcheck disable=SC2064  # expand $lab now
  [[ -n ${QVLAB_IN_RUN:-} ]] || trap "cmd_down '$lab' >/dev/null 2>&1 || true" EXIT
  [[ -d $STATE ]] || mkdir -p "$STATE"
  echo "$owner $(proc_start "$owner")" >"$STATE/$lab.owner"
  printf 'hosts=%s\nservers=%s\nsame=%s\ninput=%s\nudptimeout1=%s\nudptimeout2=%s\n' \
    "$hosts" "$servers" "$same" "$rinput" "$udpto" "$udpto" >"$STATE/$lab.conf"

  # Every process start costs several ms, so the topology is written as
  # 'ip -batch' scripts: one for the machine (namespaces, bridges, veth pairs
  # made directly inside the namespaces), then one per namespace.
  local P=$lab n r
  local -A cmds=()
  local root=""
  add() { cmds[$1]+="$2"$'\n'; }
  # A LAN of one host is a veth pair to the router; larger LANs get a switch.
  local switches=(inet) nodes=(r1 r2)
  ((hosts == 1)) || switches+=(sw1 sw2)
  nodes+=("${switches[@]}")
  for ((n = 1; n <= servers; n++)); do nodes+=("s$n"); done
  for ((n = 1; n <= hosts; n++)); do nodes+=("a$n" "b$n"); done
  for n in "${nodes[@]}"; do
    root+="netns add $P-$n"$'\n'
    add "$n" "link set lo up"
  done
  for n in "${switches[@]}"; do
    root+="link add name br0 netns $P-$n type bridge"$'\n'
    add "$n" "link set br0 up"
  done
  # link NODE IF SWITCH: veth NODE:IF <-> SWITCH:p-NODE, that port in the switch's br0.
  link() {
    root+="link add name $2 netns $P-$1 type veth peer name p-$1 netns $P-$3"$'\n'
    add "$3" "link set p-$1 master br0"
    add "$3" "link set p-$1 up"
    add "$1" "link set $2 up"
  }
  for ((n = 1; n <= servers; n++)); do
    link "s$n" eth0 inet
    add "s$n" "addr add 203.0.113.$((10 * n))/24 dev eth0"
    add "s$n" "addr add 203.0.113.$((10 * n + 1))/24 dev eth0"
    add "s$n" "addr add 2001:db8:ff::$((10 * n))/64 dev eth0 nodad"
    add "s$n" "addr add 2001:db8:ff::$((10 * n + 1))/64 dev eth0 nodad"
    add "s$n" "route add 198.51.100.0/24 via 203.0.113.101"
    add "s$n" "route add 192.0.2.0/24 via 203.0.113.102"
    add "s$n" "route add 2001:db8:1::/64 via 2001:db8:ff::101"
    add "s$n" "route add 2001:db8:2::/64 via 2001:db8:ff::102"
  done
  local lan v6lan other nat host
  for r in 1 2; do
    if ((r == 1)); then nat=$nat1; v6lan=2001:db8:1; other=2; host=a
    else nat=$nat2; v6lan=2001:db8:2; other=1; host=b; fi
    lan=$(lan_prefix "$lab" "$r" "$nat")
    link "r$r" eth0 inet
    if ((hosts == 1)); then
      root+="link add name eth1 netns $P-r$r type veth peer name eth0 netns $P-${host}1"$'\n'
      add "r$r" "link set eth1 up"
      add "${host}1" "link set eth0 up"
    else
      link "r$r" eth1 "sw$r"
    fi
    add "r$r" "addr add 203.0.113.$((100 + r))/24 dev eth0"
    add "r$r" "addr add 203.0.113.$((110 + r))/24 dev eth0"
    add "r$r" "addr add 2001:db8:ff::$((100 + r))/64 dev eth0 nodad"
    add "r$r" "addr add $lan.1/24 dev eth1"
    add "r$r" "addr add $v6lan::1/64 dev eth1 nodad"
    add "r$r" "route add 2001:db8:$other::/64 via 2001:db8:ff::$((100 + other))"
    if ((r == 1)); then add r1 "route add 192.0.2.0/24 via 203.0.113.102"
    else add r2 "route add 198.51.100.0/24 via 203.0.113.101"; fi
    for ((n = 1; n <= hosts; n++)); do
      ((hosts == 1)) || link "$host$n" eth0 "sw$r"
      add "$host$n" "addr add $lan.$((10 + n))/24 dev eth0"
      add "$host$n" "addr add $v6lan::$((10 + n))/64 dev eth0 nodad"
      add "$host$n" "route add default via $lan.1"
      add "$host$n" "route add default via $v6lan::1"
    done
  done
  ip -batch - <<<"$root"
  for n in "${nodes[@]}"; do ip -n "$P-$n" -batch - <<<"${cmds[$n]}"; done
  local sysctls
  for r in 1 2; do
    sysctls=(net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1)
    [[ -n $udpto ]] && sysctls+=("net.netfilter.nf_conntrack_udp_timeout=$udpto"
      "net.netfilter.nf_conntrack_udp_timeout_stream=$udpto")
    nsx "$P-r$r" sysctl -qw "${sysctls[@]}" >/dev/null
    if ((r == 1)); then apply_nat "$lab" r1 "$nat1"; else apply_nat "$lab" r2 "$nat2"; fi
  done
  [[ -n ${QVLAB_IN_RUN:-} ]] || trap - EXIT
}

# ------------------------------------------------------------------ down
lab_pids() {  # pids of the processes inside the namespaces given
  local p ns
  for p in /proc/[0-9]*; do
    for ns in "$@"; do
      if [[ $p/ns/net -ef /run/netns/$ns ]]; then echo "${p#/proc/}"; break; fi
    done
  done 2>/dev/null
}
cmd_down() {
  local lab=$1 i nss pids
  check_lab_name "$lab"
  mapfile -t nss < <(lab_namespaces "$lab")
  if ((${#nss[@]})); then
    # TERM, wait at most 2 s, then KILL; only processes inside this lab.
    pids=$(lab_pids "${nss[@]}")
    if [[ -n $pids ]]; then
      # shellcheck disable=SC2086
      kill -TERM $pids 2>/dev/null || true
      for ((i = 0; i < 40; i++)); do
        pids=$(lab_pids "${nss[@]}")
        [[ -z $pids ]] && break
        sleep 0.05
      done
      # shellcheck disable=SC2086
      [[ -n $pids ]] && { kill -KILL $pids 2>/dev/null || true; sleep 0.1; }
    fi
    printf 'netns del %s\n' "${nss[@]}" | ip -force -batch - 2>/dev/null || true
  fi
  rm -f "$STATE/$lab".* 2>/dev/null || true
  [[ -z "$(lab_namespaces "$lab")" ]] || die "namespaces of $lab still present"
}

# ------------------------------------------------------------------ others
cmd_exec() {
  local lab=$1 node=$2; shift 2
  check_lab_name "$lab"; need_node "$lab" "$node"
  exec nsenter --net="/run/netns/$lab-$node" "$@"
}
cmd_addr() {
  local lab=$1 node=$2 fam=${3:-4}
  check_lab_name "$lab"; need_node "$lab" "$node"
  local dev=eth0
  [[ $fam == 4 || $fam == 6 ]] || die "addr: family must be 4 or 6"
  ip -n "$lab-$node" -"$fam" -o addr show dev "$dev" scope global |
    awk '{ sub(/\/.*/, "", $4); print $4; exit }'
}
cmd_nat() {
  local lab=$1 r=$2 type=$3; shift 3
  check_lab_name "$lab"; valid_nat "$type"
  [[ $r == r1 || $r == r2 ]] || die "router must be r1 or r2"
  need_node "$lab" "$r"
  apply_nat "$lab" "$r" "$type" "$@"
}
cmd_lifetime() {
  local lab=$1 r=$2 s=$3
  check_lab_name "$lab"
  [[ $r == r1 || $r == r2 ]] || die "router must be r1 or r2"
  [[ $s =~ ^[1-9][0-9]{0,4}$ ]] || die "lifetime must be seconds"
  need_node "$lab" "$r"
  nsx "$lab-$r" sysctl -qw "net.netfilter.nf_conntrack_udp_timeout=$s" \
    "net.netfilter.nf_conntrack_udp_timeout_stream=$s" >/dev/null
  sed -i "s/^udptimeout${r#r}=.*/udptimeout${r#r}=$s/" "$STATE/$lab.conf"
  apply_nat "$lab" "$r" "$(<"$STATE/$lab.$r.nat")"
}
cmd_flush() {
  local lab=$1 r=$2 type
  check_lab_name "$lab"
  [[ $r == r1 || $r == r2 ]] || die "router must be r1 or r2"
  need_node "$lab" "$r"
  type=$(<"$STATE/$lab.$r.nat")
  if is_user_nat "$type"; then
    # qvlabnat keeps its table in memory: started again, it has none.
    apply_nat "$lab" "$r" "$type"
    return 0
  fi
  nsx "$lab-$r" conntrack -F >/dev/null 2>&1 || true
  if [[ $type == fullcone || $type == restricted ]]; then
    nsx "$lab-$r" nft flush map ip qvlab fc
    nsx "$lab-$r" nft flush set ip qvlab seen
  fi
}
cmd_impair() {
  local lab=$1 node=$2; shift 2
  local dev=eth0 loss
  check_lab_name "$lab"; need_node "$lab" "$node"
  [[ $# -gt 0 && $1 != loss=* && $1 != clear ]] && { dev=$1; shift; }
  local ns="$lab-$node"
  case ${1:-} in
    clear) nsx "$ns" nft delete table netdev qvlabimp 2>/dev/null || true; return 0;;
    loss=*) loss=${1#loss=};;
    *) die "impair needs loss=PCT or clear";;
  esac
  [[ $loss =~ ^[0-9]+(\.[0-9]{1,2})?$ ]] || die "loss must be a percentage like 5 or 0.5"
  local per10k
  per10k=$(awk -v l="$loss" 'BEGIN { printf "%d", l * 100 + 0.5 }')
  ((per10k <= 10000)) || die "loss above 100%"
  nsx "$ns" nft -f - <<EOF
table netdev qvlabimp { }
delete table netdev qvlabimp
table netdev qvlabimp {
  chain in { type filter hook ingress device "$dev" priority 0; policy accept;
    numgen random mod 10000 < $per10k drop
  }
  chain out { type filter hook egress device "$dev" priority 0; policy accept;
    numgen random mod 10000 < $per10k drop
  }
}
EOF
}
# Stops node $2's delay helper; status 3 when it reported overload.
stop_delay() {
  local lab=$1 node=$2 log="$STATE/$1.$2.delaylog" rc=0
  stop_pidfile "$STATE/$lab.$node.delaypid" "$lab-$node"
  if [[ -f $log ]]; then
    if grep -q 'error:' "$log"; then
      echo "qvlab: delay helper on $node: $(grep -m1 'error:' "$log")" >&2
      rc=3
    fi
    rm -f "$log"
  fi
  return $rc
}
cmd_delay() {
  local lab=$1 node=$2; shift 2
  check_lab_name "$lab"; need_node "$lab" "$node"
  local ns="$lab-$node" dev=eth0 t
  [[ $# -gt 0 && $1 != *=* && $1 != clear ]] && { dev=$1; shift; }
  # Rules first (packets then flow unimpaired), then the helper, which
  # releases what it holds when it stops.
  for t in iptables ip6tables; do
    nsx "$ns" "$t" -w -t mangle -F QVLAB_DELAY 2>/dev/null || true
  done
  local rc=0
  stop_delay "$lab" "$node" || rc=$?
  [[ ${1:-} == clear ]] && return $rc
  local delay=0 jitter=0 loss=0 reorder=0 seed=1 duration=600 proto=all maxpending=20000 kv
  for kv in "$@"; do
    case $kv in
      proto=all|proto=udp|proto=tcp) proto=${kv#*=}; continue;;
      delay=*) delay=${kv#*=};; jitter=*) jitter=${kv#*=};; loss=*) loss=${kv#*=};;
      reorder=*) reorder=${kv#*=};; seed=*) seed=${kv#*=};; duration=*) duration=${kv#*=};;
      maxpending=*) maxpending=${kv#*=};;
      *) die "delay: unknown setting $kv";;
    esac
    [[ ${kv#*=} =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "delay: $kv is not a number"
  done
  local bin p="" chain
  bin=$(tool qvlabdelay)
  [[ $proto == all ]] || p="-p $proto"
  local log="$STATE/$lab.$node.delaylog"
  nsenter --net="/run/netns/$ns" "$bin" --queue "$DELAY_QUEUE" --delay-ms "$delay" --jitter-ms "$jitter" --loss "$loss" \
    --reorder "$reorder" --seed "$seed" --duration "$duration" --max-pending "$maxpending" >"$log" 2>&1 &
  echo $! >"$STATE/$lab.$node.delaypid"
  wait_for_line "$log" '^qvlabdelay: queue' qvlabdelay
  # No --queue-bypass: without the helper these packets are dropped, not passed undelayed.
  for t in iptables ip6tables; do
    {
      echo "*mangle"
      echo ":QVLAB_DELAY - [0:0]"
      for chain in $( [[ $node == r[0-9] ]] && echo FORWARD || echo INPUT OUTPUT ); do
        nsx "$ns" "$t" -w -t mangle -C "$chain" -j QVLAB_DELAY 2>/dev/null || echo "-A $chain -j QVLAB_DELAY"
      done
      echo "-A QVLAB_DELAY $p -i $dev -j NFQUEUE --queue-num $DELAY_QUEUE"
      echo "-A QVLAB_DELAY $p -o $dev -j NFQUEUE --queue-num $DELAY_QUEUE"
      echo "COMMIT"
    } | nsx "$ns" "$t"-restore -w --noflush
  done
}
cmd_rate() {
  local lab=$1 node=$2; shift 2
  check_lab_name "$lab"; need_node "$lab" "$node"
  local dev=eth0 rate="" burst=10kb latency=50ms kv
  [[ $# -gt 0 && $1 != *=* && $1 != clear ]] && { dev=$1; shift; }
  if [[ ${1:-} == clear ]]; then
    nsx "$lab-$node" tc qdisc del dev "$dev" root 2>/dev/null || true
    return 0
  fi
  for kv in "$@"; do
    case $kv in
      rate=*) rate=${kv#*=};; burst=*) burst=${kv#*=};; latency=*) latency=${kv#*=};;
      *) die "rate: unknown setting $kv";;
    esac
    [[ ${kv#*=} =~ ^[0-9]+(\.[0-9]+)?[a-z]*$ ]] || die "rate: bad value in $kv"
  done
  [[ -n $rate ]] || die "rate needs rate=R"
  nsx "$lab-$node" tc qdisc replace dev "$dev" root tbf rate "$rate" burst "$burst" latency "$latency"
}
cmd_list() {
  local f lab
  shopt -s nullglob
  for f in "$STATE"/*.owner; do
    lab=${f##*/}; lab=${lab%.owner}
    echo "$lab owner=$(cut -d' ' -f1 "$f") namespaces=$(lab_namespaces "$lab" | wc -l)"
  done
}
proc_start() {  # start time of process $1 in clock ticks since boot ('-' if none or dead)
  local st
  [[ $1 != 0 && -r /proc/$1/stat ]] || { echo -; return 0; }
  st=$(<"/proc/$1/stat") || { echo -; return 0; }
  st=${st##*) }
  # shellcheck disable=SC2086
  set -- $st
  # A killed owner may stay a zombie for a while (nobody needs to reap it).
  [[ $1 == [ZX] ]] && { echo -; return 0; }
  echo "${20}"
}
cmd_gc() {
  local f lab pid start
  shopt -s nullglob
  for f in "$STATE"/*.owner; do
    lab=${f##*/}; lab=${lab%.owner}
    read -r pid start <"$f" || true
    [[ $pid =~ ^[1-9][0-9]*$ ]] || continue
    local now
    now=$(proc_start "$pid")
    if [[ $now == - || $now != "$start" ]]; then
      echo "gc: removing lab $lab (owner $pid gone)"
      # Another gc may be removing it at the same time: not an error.
      (cmd_down "$lab") || [[ -z "$(lab_namespaces "$lab")" ]] || echo "gc: could not remove $lab" >&2
    fi
  done
}
# 0 when this machine can run the lab; prints why not otherwise.
lab_possible() {
  [[ $EUID -eq 0 ]] || { echo "qvlab: skipped: not root"; return 1; }
  if ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then
    echo "qvlab: skipped: no ip netns"; return 1
  fi
  command -v nft >/dev/null || { echo "qvlab: skipped: nft missing (scripts/deps.sh installs it)"; return 1; }
  local probe="qvlabcheck$$"
  ip netns add "$probe" 2>/dev/null || { echo "qvlab: skipped: cannot create network namespaces"; return 1; }
  ip netns del "$probe"
}
run_exit() {  # EXIT trap of 'run': says why a run failed, removes the lab
  (($1 == 0)) || echo "qvlab: run of lab $QVLAB ends with status $1" >&2
  cmd_down "$QVLAB" || true
}
cmd_run() {
  local upargs=() limit=""
  while (($#)) && [[ $1 != -- ]]; do
    if [[ $1 == --timeout ]]; then limit=${2:-}; shift 2; continue; fi
    upargs+=("$1"); shift
  done
  [[ -z $limit || $limit =~ ^[1-9][0-9]*$ ]] || die "run: --timeout needs seconds"
  [[ ${1:-} == -- ]] || die "run: missing -- before the command"
  shift
  (($#)) || die "run: no command"
  lab_possible || exit 77
  (cmd_gc) >/dev/null 2>&1 || true  # a subshell: nothing in gc may end this run
  local lab="ql$$"
  export QVLAB=$lab QVLAB_SH=$SELF QVLAB_IN_RUN=1
  # The lab starts many short-lived programs; a sanitizer build's leak check
  # at each exit would cost more than the test itself. Memory errors still abort.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  trap 'run_exit $?' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  cmd_up "$lab" --owner $$ "${upargs[@]}"
  local rc=0 f
  if [[ -n $limit ]]; then
    timeout --kill-after=2 "$limit" "$@" || rc=$?
  else
    "$@" || rc=$?
  fi
  # A delay helper still running that reported overload fails the run.
  shopt -s nullglob
  for f in "$STATE/$lab".*.delaylog; do
    f=${f#"$STATE/$lab."}
    stop_delay "$lab" "${f%.delaylog}" || { ((rc != 0)) || rc=3; }
  done
  return $rc
}

main() {
  [[ $# -ge 1 ]] || { usage; exit 2; }
  local c=$1; shift
  case $c in
    -h|--help|help) usage;;
    up) (($# >= 1)) || die "up LAB"; [[ $EUID -eq 0 ]] || die "run as root"; cmd_up "$@";;
    down) (($# == 1)) || die "down LAB"; cmd_down "$1";;
    run) cmd_run "$@";;
    exec) (($# >= 3)) || die "exec LAB NODE CMD..."; cmd_exec "$@";;
    addr) (($# >= 2)) || die "addr LAB NODE [4|6]"; cmd_addr "$@";;
    nat) (($# >= 3)) || die "nat LAB ROUTER TYPE [KEY=VAL...]"; cmd_nat "$@";;
    lifetime) (($# == 3)) || die "lifetime LAB ROUTER S"; cmd_lifetime "$@";;
    flush) (($# == 2)) || die "flush LAB ROUTER"; cmd_flush "$@";;
    impair) (($# >= 3)) || die "impair LAB NODE [IF] loss=PCT|clear"; cmd_impair "$@";;
    delay) (($# >= 3)) || die "delay LAB NODE [IF] delay=MS ...|clear"; cmd_delay "$@";;
    rate) (($# >= 3)) || die "rate LAB NODE [IF] rate=R ...|clear"; cmd_rate "$@";;
    check) lab_possible || exit 77;;
    list) cmd_list;;
    gc) [[ $EUID -eq 0 ]] || { echo "qvlab: skipped: not root"; exit 77; }; cmd_gc;;
    *) usage; exit 2;;
  esac
}
main "$@"

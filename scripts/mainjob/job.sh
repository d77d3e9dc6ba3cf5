#!/usr/bin/env bash
# The engine's main job on this machine: a login server (qvloginsrv) with
# a fresh configuration and the accounts alice and bob,
# and two engines (qvhost, one page each) that log in as alice and bob,
# find each other through the server, exchange Data messages both ways and
# a stream of 3 MiB (SHA-256 compared), call and ping each other, alice
# sends bob a file (File class), and alice calls bob with audio and video
# (Audio and Video classes): the virtual microphones play speech (espeak-ng),
# the virtual cameras show the test pattern, the page windows are headless
# unless a display is open. The job prints the mouth-to-ear delay of
# alice's speech at bob's speakers and the PSNR of bob's shown picture
# against alice's camera frame of the same number (tools/callcheck), and
# whether they met the call's bounds (CALL_MAX_DELAY_MS, CALL_MIN_PSNR).
# Then alice broadcasts a media file it wrote first (the test pattern as
# MJPEG through the ffmpeg program, and a tone) through a Live object in her
# group, bob's page plays it to its end, and the job prints the frames bob
# played and skipped (at most 1 % skipped). Last, alice's and bob's pages
# run in a real browser engine (QtWebKit, one browser process each, the
# plug-in from the build), log in, exchange Data messages both ways and
# hold the audio and video call again, bob's plug-in area showing alice's
# camera; the same figures are printed and bounded. The plug-in of that
# phase is installed into each page's home by the installer (qvupdate),
# which the browsers find without MOZ_PLUGIN_PATH, and uninstalled at the
# end; nothing of the install may be left.
# When it may build network namespaces (root, the lab's tools present:
# tests/lab/qvlab.sh check), the server runs on the lab's public segment
# and alice and bob each behind a NAT router of their own; otherwise every
# program runs on loopback. It says which it used.
# Prints what each page sees, says at the end whether the job succeeded
# and exits non-zero when it did not. Every wait is bounded; the processes
# and temporary files it made are removed on exit.
#
#   scripts/mainjob/job.sh [BUILD_DIR]     (default build/release)
#
# QV_JOB_WAIT_MS bounds each wait for an answer (default 20000);
# QV_JOB_NET=loopback keeps the job on loopback.
set -uo pipefail

BUILD=${1:-build/release}
SRV=$BUILD/tools/loginsrv/qvloginsrv
HOST=$BUILD/tools/host/qvhost
CHECK=$BUILD/tools/callcheck/qvcallcheck
WAIT_MS=${QV_JOB_WAIT_MS:-20000}
# A browser (QtWebKit) opening its page, or its plug-in starting an
# engine, gets three waits: beside busy loops on four cores, alice's page
# opened after more than 20 s.
START_MS=$((3 * WAIT_MS))
# The call's bounds (README, "Main job"): measured here 501 to 540 ms mouth
# to ear with the 200 ms play-out delay both sides ask, and 41 to 62 dB.
CALL_MAX_DELAY_MS=1500
CALL_MIN_PSNR=30
CALL_SECONDS=10
# The broadcast's file: 8 s at 25 frames a second.
BROADCAST_FRAMES=200
for bin in "$SRV" "$HOST" "$CHECK"; do
    if [[ ! -x $bin ]]; then
        echo "job: $bin is missing; build the release first (scripts/run.sh)" >&2
        exit 2
    fi
done

QVLAB_SH=$(cd "$(dirname "$0")/../../tests/lab" && pwd)/qvlab.sh
LAB=""           # the network lab's name while the job has one

STARTED=$EPOCHREALTIME
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvmainjob.XXXXXX") || exit 2
PIDS=()          # every process this job started
declare -A IN=() # the script input (fd) of each page
declare -A SHOWN=()

# Ends what this job started, and only that: the pages end their script
# (end of input), the server gets SIGTERM; anything still there after a
# few seconds gets SIGKILL.
cleanup() {
    local fd pid term
    for fd in "${IN[@]}"; do
        exec {fd}>&- 2>/dev/null
    done
    for pid in "${PIDS[@]}"; do
        deadline_in 2000
        term=$DEADLINE
        deadline_in 5000
        while kill -0 "$pid" 2>/dev/null && ! past "$DEADLINE"; do
            ((term)) && past "$term" && { kill -TERM "$pid" 2>/dev/null; term=0; }
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    [[ -n $LAB ]] && "$QVLAB_SH" down "$LAB" >/dev/null 2>&1
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap '' PIPE # a page that ended makes its writes fail, not the job

say() { printf '%s\n' "$*"; }

# Seconds since a time taken from EPOCHREALTIME, with one decimal.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f s", b - a }'; }

# The real clock in milliseconds, in NOW_MS (no subshell). Every wait of
# the job ends by this clock: a loop that counted its rounds as their
# sleeps took each round's sleep for the round, and on a loaded machine a
# round (a grep of a growing file, a process started) takes several times
# its sleep: a 20 s bound became 200 s.
now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    NOW_MS=$((10#$t / 1000))
}

# Whether the real clock has passed DEADLINE (ms, from now_ms).
past() {
    now_ms
    ((NOW_MS >= $1))
}

# The deadline MS milliseconds from now, in DEADLINE.
deadline_in() {
    now_ms
    DEADLINE=$((NOW_MS + $1))
}

FAILED=0
fail() {
    say "FAIL: $*"
    FAILED=1
}

# A free-looking loopback UDP port (the kernel's list of bound ones), not
# one picked before.
PICKED=" "
pick_port() {
    local port i
    for ((i = 0; i < 50; i++)); do
        port=$((20000 + RANDOM % 30000))
        [[ $PICKED == *" $port "* ]] && continue
        if ! grep -qi ":$(printf '%04X' "$port") " /proc/net/udp /proc/net/udp6 2>/dev/null; then
            PICKED+="$port "
            echo "$port"
            return 0
        fi
    done
    return 1
}

# A random password: never written anywhere but the script input.
new_pass() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

# Runs a program on a lab host (NODE) or, without a lab, here, in place of
# the shell that runs this function: call it only as a background command
# ("on_host ... &"), whose process then is the program itself (qvlab.sh
# exec ends in exec too), so $! is the program's id and the cleanup stops
# the program, not a shell around it.
on_host() {
    local node=$1
    shift
    if [[ -n $LAB ]]; then
        exec "$QVLAB_SH" exec "$LAB" "$node" "$@"
    else
        exec "$@"
    fi
}

# Sends one call-script line to a page.
send() {
    local who=$1
    shift
    local fd=${IN[$who]}
    { printf '%s\n' "$*" 1>&"$fd"; } 2>/dev/null
}

# Sends a line and returns once the page has run it: an event arriving
# before the page took the line would be answered under the old setting.
# The page's answer to a marker line ("ObjectGetClass server") shows it got
# that far.
send_now() {
    local who=$1 seen
    shift
    seen=$(grep -c "^ObjectGetClass = " "$WORK/$who.out")
    send "$who" "$*"
    send "$who" "ObjectGetClass server"
    await "$who" "^ObjectGetClass = " "$seen"
}

# The name of an event code (OnExtRequest method) on the job's objects:
# the server's peer object, the other page's peer object, the Data objects
# chat and pipe, the File object box.
method_names='
server:1=result server:46=relogin server:47=notice
peer:1=result peer:35=call peer:38=info
chat:32=message pipe:32=message pipe:40=stream-acked pipe:41=stream-waiting
box:31=debug box:32=put-asked box:33=get-asked box:34=status box:35=cancelled
show:35=status'

# Makes a page's lines readable: an event's method number carries its
# name ("method=35(call)"), a request answered -1 says that its answer
# comes later, and a line cut at 150 characters ends with " [cut]".
readable() {
    awk -v names="$method_names" '
        BEGIN {
            n = split(names, list, /[ \n]+/)
            for (i = 1; i <= n; i++) if (split(list[i], kv, "=") == 2) name[kv[1]] = kv[2]
        }
        {
            if (match($0, /^OnExtRequest object=[^ ]* method=[0-9]+/)) {
                head = substr($0, 1, RLENGTH)
                obj = head; sub(/^OnExtRequest object=/, "", obj); sub(/ .*/, "", obj)
                num = head; sub(/.*method=/, "", num)
                kind = (obj == "alice" || obj == "bob") ? "peer" : obj
                if ((kind ":" num) in name)
                    $0 = head "(" name[kind ":" num] ")" substr($0, RLENGTH + 1)
            }
            if ($0 ~ /^ObjectRequest = -1$/)
                $0 = $0 " (accepted: the answer comes later)"
            if (length($0) > 150)
                $0 = substr($0, 1, 144) " [cut]"
            print
        }'
}

# Prints the page's lines not shown yet, shortened: without passwords (a
# refused script line is echoed), the session values of login replies and
# the File class's debug events (31) and the stream's per-piece events (40
# acknowledged, 41 waiting), with the work folder as "<work>".
show() {
    local who=$1 from=$((${SHOWN[$1]:-0} + 1)) total
    total=$(wc -l <"$WORK/$who.out")
    ((total >= from)) || return 0
    sed -n "${from},${total}p" "$WORK/$who.out" |
        grep -vE " method=(31|40|41) |^ObjectGetClass = " |
        sed -E -e 's/\((Pass|Sess)\)\{[^}]*\}/(\1){...}/g' -e "s|$WORK|<work>|g" |
        readable | sed "s/^/  $who | /"
    SHOWN[$who]=$total
}

# Waits until more than SEEN (default 0) lines of WHO's output match
# PATTERN (grep -E); 1 when the bound passes first. The pages serve their
# engines' reports themselves while no line waits (qvhost --live), so a
# wait feeds them nothing: a line the job sends next runs at once, however
# long the job waited before (lines fed to keep a page serving piled up in
# a page slower than the job and held its answers back).
await() {
    local who=$1 pattern=$2 seen=${3:-0} DEADLINE
    deadline_in "$WAIT_MS"
    until (($(grep -cE -- "$pattern" "$WORK/$who.out") > seen)); do
        if past "$DEADLINE"; then
            show alice
            show bob
            return 1
        fi
        if ! kill -0 "${PIDS[-1]}" 2>/dev/null || ! kill -0 "${PIDS[-2]}" 2>/dev/null; then
            show alice
            show bob
            say "a page ended early"
            return 1
        fi
        sleep 0.2
    done
    show alice
    show bob
}

# Starts a page: qvhost reads its call script from a FIFO the job keeps
# open, line by line as they come, serving its engine's reports while no
# line waits (--live), and writes what the page sees to WHO.out (the
# engine's debug lines to WHO.err, shown when the job fails).
start_page() {
    local who=$1 node=$2 addr=$3 fd
    mkdir -p "$WORK/$who.home"
    mkfifo "$WORK/$who.in"
    # The call's devices: the microphone plays the page's speech file, the
    # speakers go to a file, the camera is the test pattern (40 ms).
    HOME=$WORK/$who.home XDG_CONFIG_HOME=$WORK/$who.home/.config TMPDIR=$WORK/$who.home \
        on_host "$node" "$HOST" --node "MaxPeer=32" --local "Addr=$addr" \
        --server "Name=server;Addr=$SRV_ADDR" \
        --class "QV_CLASS_Data:16;QV_CLASS_File:16;QV_CLASS_Audio:16;QV_CLASS_Video:16;QV_CLASS_Live:16" \
        --mic-wav "$WORK/$who.mic.wav" --speaker-wav "$WORK/$who.speaker.wav" \
        --camera-pattern bars --camera-period 40 \
        --client "$who" --answer 0 --live - \
        <"$WORK/$who.in" >"$WORK/$who.out" 2>"$WORK/$who.err" &
    PIDS+=($!)
    exec {fd}>"$WORK/$who.in"
    IN[$who]=$fd
}

# ------------------------------------------------------------- network
# A lab (namespaces qj<pid>-<host>, removed on exit and by 'qvlab.sh gc'
# once this job is gone): the server on s1, alice on a1 behind router r1,
# bob on b1 behind r2 (both port-restricted NATs).
if [[ ${QV_JOB_NET:-} != loopback && -x $QVLAB_SH ]] && "$QVLAB_SH" check >/dev/null 2>&1; then
    if "$QVLAB_SH" up "qj$$" --owner $$ >"$WORK/lab.out" 2>&1; then
        LAB=qj$$
    else
        say "(the network lab could not be built; see below. Running on loopback)"
        sed 's/^/  lab | /' "$WORK/lab.out" | tail -n 5
        "$QVLAB_SH" down "qj$$" >/dev/null 2>&1
    fi
fi
if [[ -n $LAB ]]; then
    say "== network: namespaces (lab $LAB): the server on the public segment, alice and"
    say "   bob each behind a port-restricted NAT router of their own"
    SRV_ADDR=203.0.113.10:5000 ALICE_ADDR=10.0.1.11:6001 BOB_ADDR=10.0.2.11:6002
else
    say "== network: loopback (no network namespaces here, or QV_JOB_NET=loopback)"
    pick_port >"$WORK/port" && SRV_ADDR=127.0.0.1:$(<"$WORK/port") &&
        pick_port >"$WORK/port" && ALICE_ADDR=127.0.0.1:$(<"$WORK/port") &&
        pick_port >"$WORK/port" && BOB_ADDR=127.0.0.1:$(<"$WORK/port")
    if [[ -z ${BOB_ADDR:-} ]]; then
        say "FAIL: no free loopback port found"
        exit 1
    fi
fi

# ---------------------------------------------------------------- server
mkdir -p "$WORK/srvlog" "$WORK/srv.home"
cat >"$WORK/server.conf" <<CONF
# made by scripts/mainjob/job.sh for one run
Name=server
Addr=$SRV_ADDR
Accounts=$WORK/accounts
Version=mainjob
LogDir=$WORK/srvlog
CONF
say "== login server on $SRV_ADDR, work folder <work> = $WORK"
declare -A PASS=([alice]=$(new_pass) [bob]=$(new_pass))
for user in alice bob; do
    if ! printf '%s\n' "${PASS[$user]}" |
        HOME=$WORK/srv.home "$SRV" --config "$WORK/server.conf" --add-user "$user" --type 1; then
        say "FAIL: qvloginsrv --add-user $user"
        exit 1
    fi
done
mode=$(stat -c %a "$WORK/accounts")
say "accounts file: mode $mode, users: $(cut -d: -f1 "$WORK/accounts" | paste -sd' ')"
[[ $mode == 600 ]] || fail "the accounts file is not 0600"

server_started=$EPOCHREALTIME
HOME=$WORK/srv.home on_host s1 "$SRV" --config "$WORK/server.conf" >"$WORK/server.out" 2>&1 &
PIDS+=($!)
deadline_in 10000
until past "$DEADLINE"; do
    grep -q "serving" "$WORK/server.out" && break
    kill -0 "${PIDS[0]}" 2>/dev/null || break
    sleep 0.1
done
sed 's/^/  server | /' "$WORK/server.out"
if ! grep -q "serving" "$WORK/server.out"; then
    say "FAIL: the login server did not start"
    exit 1
fi
say "   (the server started in $(since "$server_started"))"

# ----------------------------------------------------------------- pages
# Speech for the call's microphones (two voices at two speeds, about 30 s,
# looped by the microphone).
SPEECH="The quick brown fox jumps over the lazy dog. Peter Piper picked a peck of pickled
peppers. She sells sea shells by the sea shore, and the shells she sells are surely sea
shells. How much wood would a woodchuck chuck if a woodchuck could chuck wood? Seven silver
swans swam silently seaward. A large fawn jumped quickly over white zinc boxes, while five
wizards boxed quickly in the dark."
if ! espeak-ng -v en -s 140 -w "$WORK/alice.mic.wav" "$SPEECH $SPEECH" ||
    ! espeak-ng -v en+f3 -s 190 -w "$WORK/bob.mic.wav" "$SPEECH $SPEECH"; then
    say "FAIL: espeak-ng made no speech for the call (scripts/deps.sh installs it)"
    exit 1
fi
say "== engines: alice on $ALICE_ADDR, bob on $BOB_ADDR"
start_page alice a1 "$ALICE_ADDR"
start_page bob b1 "$BOB_ADDR"

step() {
    say ""
    say "-- $*"
}

# Runs one phase and prints the time it took.
phase() {
    local started=$EPOCHREALTIME result
    "$@"
    result=$?
    say "   ($1: $(since "$started"))"
    return $result
}

# Each phase returns 1 when the page did not see what it should.
log_in() {
    step "log in as alice and bob (passwords go only to the script input)"
    local who
    for who in alice bob; do
        send "$who" "ObjectAdd $who QV_CLASS_Peer - 1"
        send "$who" "ObjectRequest server 32 login (User){$who}(Pass){${PASS[$who]}}(Param){}"
    done
    for who in alice bob; do
        await "$who" "OnReply object=server error=[0-9-]+ .*param=login" ||
            { fail "$who got no login reply"; return 1; }
        grep -qE "OnReply object=server error=0 .*param=login" "$WORK/$who.out" ||
            { fail "$who did not log in"; return 1; }
    done
}

# Each page adds the other as a peer object (no address: the server says
# where it is) and a Data object "chat" associated with it.
find_each_other() {
    step "find each other through the server (peer objects without an address)"
    send alice "ObjectAdd bob QV_CLASS_Peer"
    send bob "ObjectAdd alice QV_CLASS_Peer"
    send alice "ObjectAdd chat QV_CLASS_Data bob"
    send bob "ObjectAdd chat QV_CLASS_Data alice"
    # The Data messages below show that they found each other.
    say "   (alice adds peer bob and Data object chat; bob adds peer alice and chat)"
}

# Data messages both ways; the first ones may wait in the send backlog
# until the other side's object is known.
exchange_data() {
    say "   Data messages both ways:"
    send alice "ObjectRequest chat 32 m1 hello bob, this is alice"
    send bob "ObjectRequest chat 32 m1 hello alice, bob here"
    await bob "object=chat method=32 data=hello bob, this is alice .*peer=alice" ||
        { fail "bob did not get alice's message"; return 1; }
    await alice "object=chat method=32 data=hello alice, bob here .*peer=bob" ||
        { fail "alice did not get bob's message"; return 1; }
    send alice "ObjectRequest chat 32 m2 second message from alice"
    await bob "object=chat method=32 data=second message from alice .*peer=alice" ||
        { fail "bob did not get alice's second message"; return 1; }
}

# alice calls bob; bob's page answers "pong" through ObjectExtReply.
call_and_ping() {
    step "alice calls bob, bob's page answers; alice pings bob"
    local handle
    send_now bob "Answer none" ||
        { fail "bob's page did not take the setting"; return 1; }
    send alice "ObjectRequest bob 35 call ping?"
    await bob "OnExtRequest object=bob method=35 data=ping\? handle=[0-9]+ peer=alice" ||
        { fail "bob's page got no call"; return 1; }
    handle=$(grep -oE "object=bob method=35 data=ping\? handle=[0-9]+" "$WORK/bob.out" |
        head -n1 | sed -E 's/.*handle=//')
    send bob "ObjectExtReply bob 0 $handle pong"
    send bob "Answer 0"
    await alice "OnReply object=bob error=[0-9-]+ .*param=call" ||
        { fail "alice's call got no reply"; return 1; }
    grep -qE "OnReply object=bob error=0 data=pong param=call" "$WORK/alice.out" ||
        { fail "alice's call was not answered with pong"; return 1; }
    send alice "ObjectRequest bob 50 ping (Size){100}(Prio){0}(Timeout){5000}"
    await alice "OnReply object=bob error=[0-9-]+ .*param=ping" ||
        { fail "alice's ping got no reply"; return 1; }
    grep -qE "OnReply object=bob error=0 data=\(RTT\)\{[0-9]+\} param=ping" "$WORK/alice.out" ||
        { fail "alice's ping did not come back"; return 1; }
}

# A stream of 3 MiB from alice to bob on channel 2 of stream-mode Data
# objects "pipe" (flag 2). The stream requests carry memory addresses, so
# each page's host writes or reads the bytes itself (qvhost's StreamWrite
# and StreamRead lines) and reports their SHA-256.
stream_bytes() {
    step "alice streams 3 MiB to bob on channel 2 of a stream-mode Data object"
    local bytes=3145728 a b
    send alice "ObjectAdd pipe QV_CLASS_Data bob 2"
    send bob "ObjectAdd pipe QV_CLASS_Data alice 2"
    send bob "StreamRead pipe $bytes $((WAIT_MS * 3 / 4))"
    send alice "StreamWrite pipe 2 $bytes 7 $((WAIT_MS * 3 / 4))"
    await alice "^StreamWrite = " || { fail "alice's stream did not end"; return 1; }
    await bob "^StreamRead = " || { fail "bob's stream read did not end"; return 1; }
    a=$(grep -m1 "^StreamWrite = " "$WORK/alice.out")
    b=$(grep -m1 "^StreamRead = " "$WORK/bob.out")
    say "sent     ${a#StreamWrite = }"
    say "received ${b#StreamRead = }"
    [[ $a == "StreamWrite = $bytes error=0 sha256="* ]] ||
        { fail "alice could not write the whole stream"; return 1; }
    [[ ${a##*sha256=} == "${b##*sha256=}" && $b == "StreamRead = $bytes "* ]] ||
        { fail "the stream arrived different"; return 1; }
}

# The engine's sandbox folder of a page (files go in and out only there).
sandbox() { echo "$WORK/$1.home/Documents/Quovanta"; }

# alice puts a small file to bob through File objects "box"; bob's page
# names where it goes; both sides' bytes are compared (SHA-256).
send_file() {
    step "alice sends bob a file (256 KiB) through the File class"
    local handle from to
    from=$(sandbox alice)/outbox.bin
    to=$(sandbox bob)/from-alice.bin
    mkdir -p "$(sandbox alice)" "$(sandbox bob)"
    head -c 262144 /dev/urandom >"$from"
    send alice "ObjectAdd box QV_CLASS_File bob"
    send bob "ObjectAdd box QV_CLASS_File alice"
    send_now bob "Answer none" ||
        { fail "bob's page did not take the setting"; return 1; }
    send alice "ObjectRequest box 32 put (Path){$from}(PeerPath){outbox.bin}(TimerVal){1}(Offset){0}(Size){0}"
    await bob "OnExtRequest object=box method=32 data=.*handle=[0-9]+ peer=alice" ||
        { fail "bob's page was not asked about the file"; return 1; }
    handle=$(grep -oE "object=box method=32 data=.* handle=[0-9]+" "$WORK/bob.out" |
        head -n1 | sed -E 's/.*handle=//')
    send bob "ObjectExtReply box 0 $handle (Path){$to}(TimerVal){1}"
    send bob "Answer 0"
    await alice "OnReply object=box error=[0-9-]+ .*param=put" ||
        { fail "alice's put got no reply"; return 1; }
    grep -qE "OnReply object=box error=0 .*param=put" "$WORK/alice.out" ||
        { fail "alice's put failed"; return 1; }
    await bob "object=box method=34 data=.*\(Status\)\{3\}" ||
        { fail "bob's transfer did not end"; return 1; }
    local a b
    a=$(sha256sum <"$from" | cut -c1-64)
    b=$(sha256sum <"$to" 2>/dev/null | cut -c1-64)
    say "SHA-256 sent     $a"
    say "SHA-256 received ${b:-none}"
    [[ $a == "$b" ]] || { fail "the file arrived different"; return 1; }
}

# Waits for an event of a page's object with a handle and answers it with
# ObjectExtReply and the given text.
answer_event() {
    local who=$1 object=$2 method=$3 text=$4 handle
    await "$who" "OnExtRequest object=$object method=$method .*handle=[0-9]+ peer=" || return 1
    handle=$(grep -oE "object=$object method=$method .* handle=[0-9]+" "$WORK/$who.out" |
        head -n1 | sed -E 's/.*handle=//')
    send "$who" "ObjectExtReply $object 0 $handle $text"
}

# The wall-clock instant (us) of a page's audio room frame 0.
room_start() { grep -oE "audio room frame 0 at [0-9]+ us" "$WORK/$1.err" | head -n1 | sed -E 's/.* at ([0-9]+) us/\1/'; }

# The replies to alice's audio and video call: AWAIT (await, or web_await
# for the pages in the browser) waits on WHO's page (alice, whose output
# is WHO.out, or WHO.web.out); 1 when one is missing or not 0.
call_taken() {
    local wait=$1 who=$2 out=$WORK/$2.out
    [[ $wait == web_await ]] && out=$WORK/$2.web.out
    $wait "$who" "OnReply object=talk error=[0-9-]+ .*param=open" ||
        { fail "alice's audio call got no reply"; return 1; }
    $wait "$who" "OnReply object=cam error=[0-9-]+ .*param=open" ||
        { fail "alice's video call got no reply"; return 1; }
    grep -qE "OnReply object=talk error=0 .*param=open" "$out" &&
        grep -qE "OnReply object=cam error=0 .*param=open" "$out" ||
        { fail "bob did not take the call"; return 1; }
}

# alice calls bob with audio (A-law, 200 ms play-out delay on both sides)
# and video (VP8, 320 x 240 at 25 frames a second, each page's view at the
# top left of its page window); bob's page answers both. After
# CALL_SECONDS of the call, alice hangs up; the pages end, and the
# speaker files and bob's window shots are measured.
call_audio_video() {
    step "alice calls bob with audio and video (speech on the microphones, the test pattern on the cameras)"
    local who wnd_a wnd_b open="(Code){2}(Mode){2}(Rate){40}" k
    say "   page windows: alice $(grep -oE '\((headless|x11)\)' "$WORK/alice.err" | head -n1)," \
        "bob $(grep -oE '\((headless|x11)\)' "$WORK/bob.err" | head -n1)"
    # Each page gives its view of the other a window of its own, as a page
    # does: a child of the page window at its top left, 320 x 240.
    for who in alice bob; do
        send "$who" "ViewWindow 0 0 320 240"
        await "$who" "^ViewWindow = [1-9]" || { fail "$who's view window was not made"; return 1; }
    done
    wnd_a=$(grep -m1 -oE "^ViewWindow = [0-9]+" "$WORK/alice.out" | sed 's/.* //')
    wnd_b=$(grep -m1 -oE "^ViewWindow = [0-9]+" "$WORK/bob.out" | sed 's/.* //')
    for who in alice bob; do
        local other=bob
        [[ $who == bob ]] && other=alice
        send "$who" "ObjectAdd talk QV_CLASS_Audio $other"
        send "$who" "ObjectAdd cam QV_CLASS_Video $other"
        send "$who" "ObjectRequest talk 2 delay (Item){17}(Value){200}"
    done
    send_now bob "Answer none" || { fail "bob's page did not take the setting"; return 1; }
    send alice "ObjectRequest talk 32 open (Code){1}(Mode){0}"
    send alice "ObjectRequest cam 32 open $open(Wnd){(PosX){0}(PosY){0}(SizeX){320}(SizeY){240}(Handle){$wnd_a}}"
    answer_event bob talk 32 "(Code){1}(Mode){0}" || { fail "bob's page was not asked about the audio call"; return 1; }
    answer_event bob cam 32 "$open(Wnd){(PosX){0}(PosY){0}(SizeX){320}(SizeY){240}(Handle){$wnd_b}}" ||
        { fail "bob's page was not asked about the video call"; return 1; }
    send bob "Answer 0"
    call_taken await alice || return 1
    say "   (the call is open; it runs for $CALL_SECONDS s, bob's window is read every 2 s)"
    for ((k = 1; k <= CALL_SECONDS / 2; k++)); do
        sleep 2
        send bob "WindowShot $wnd_b $WORK/shot$k.ppm"
        await bob "^WindowShot = " $((k - 1)) || { fail "bob's window was not read"; return 1; }
    done
    send alice "ObjectRequest cam 33 close"
    send alice "ObjectRequest talk 33 close"
    await bob "OnExtRequest object=talk method=33 " || { fail "bob's page did not hear the hang-up"; return 1; }
    await bob "OnExtRequest object=cam method=33 " || { fail "bob's page did not see the video end"; return 1; }
    # The wall-clock end of the call: what bob's speakers play later (the
    # broadcast's tone) is left out of the call's figures.
    CALL_END_US=$(date +%s%6N)

    measure_shots "$WORK/shot" "bob's window"
}

# After the pages ended (their speaker files complete): the mouth-to-ear
# delay of alice's speech at bob's speakers, and the call's verdict. A and
# B name the pages (alice and bob, or alice.web and bob.web); alice's
# microphone played alice.mic.wav in both.
call_figures() {
    local a=${1:-alice} b=${2:-bob}
    step "the call's figures ($a -> $b)"
    local line delay r ok=1
    local spk=$WORK/$b.speaker.wav start_b
    start_b=$(room_start "$b")
    if [[ -n ${CALL_END_US:-} && -n $start_b ]]; then
        # The speaker file up to the call's end (44-byte header, 16-bit
        # samples at 11025 Hz from the room's frame 0).
        spk=$WORK/$b.call.wav
        head -c $((44 + 2 * ((CALL_END_US - start_b) * 11025 / 1000000))) \
            "$WORK/$b.speaker.wav" >"$spk"
        say "   ($b's speakers measured up to the call's end, $(((CALL_END_US - start_b) / 1000)) ms after their start: what follows is not the call's)"
    fi
    # The check fails, saying why, when it cannot measure.
    if line=$("$CHECK" delay "$WORK/alice.mic.wav" "$(room_start "$a")" "$spk" "$start_b" 2>&1); then
        delay=$(sed -E 's/delay_ms=(-?[0-9]+).*/\1/' <<<"$line")
        r=${line##*r=}
        say "   mouth to ear, $a -> $b: $delay ms (correlation $r; bound: at most $CALL_MAX_DELAY_MS ms, r at least 0.35)"
        awk -v r="$r" 'BEGIN { exit !(r >= 0.35) }' || { fail "alice's speech was not heard at $b's (r $r)"; ok=0; }
        ((delay <= CALL_MAX_DELAY_MS && delay > 0)) || { fail "the mouth-to-ear delay is out of bounds"; ok=0; }
    else
        say "   mouth to ear, $a -> $b: not measured: $line"
        fail "the mouth-to-ear delay could not be measured"
        ok=0
    fi
    say "   $b's picture of alice's camera: median Y PSNR ${CALL_PSNR:-none} dB, worst ${CALL_PSNR_WORST:-none} dB over ${CALL_SHOTS:-0} shots (bound: at least $CALL_MIN_PSNR dB on the median shot)"
    ((${CALL_SHOTS:-0} == CALL_SECONDS / 2)) || { fail "a shot of $b's view showed no picture"; ok=0; }
    awk -v p="${CALL_PSNR:-0}" -v m="$CALL_MIN_PSNR" 'BEGIN { exit !(p >= m) }' ||
        { fail "$b's picture is below the PSNR bound"; ok=0; }
    ((ok)) && say "   the call met its bounds"
    ((ok))
}

# Bob's picture: every shot against alice's camera frame of its number.
# A shot may catch the window while a picture is being drawn into it
# (seen once: 29.6 dB beside shots of 41 dB and more), so the bound is
# on the median shot; the worst is reported. Sets CALL_PSNR,
# CALL_PSNR_WORST and CALL_SHOTS from the shots PREFIX1.ppm ...
measure_shots() {
    local prefix=$1 who=$2 line worst=999 psnr got=0 all=() k
    for ((k = 1; k <= CALL_SECONDS / 2; k++)); do
        if line=$("$CHECK" shot "$prefix$k.ppm" 2>&1); then
            say "   $who, shot $k: $line"
            psnr=${line##*psnr_y=}
            got=$((got + 1))
            all+=("$psnr")
            worst=$(awk -v a="$worst" -v b="$psnr" 'BEGIN { print (b < a) ? b : a }')
        else
            say "   $who, shot $k: no picture of alice's camera ($line)"
        fi
    done
    CALL_PSNR=$(printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }')
    CALL_PSNR_WORST=$worst CALL_SHOTS=$got
}

# alice broadcasts a media file to bob through Live objects "show" in the
# group "room" (alice owns it and is a member; bob joins through his peer
# object of alice). The file, written first: the pattern camera's pictures
# (qvcallcheck pattern) coded as MJPEG by the ffmpeg program with a 1 kHz
# tone (PCM, 11025 Hz), BROADCAST_FRAMES frames at 25 a second. bob plays
# it in a view window of his own after the broadcast's delay (1 s) until
# his status (event 35) reports the whole file played; his engine's log
# then says how many frames (audio and video) he played and skipped.
broadcast_file() {
    step "alice broadcasts a media file (the test pattern and a tone) to bob (Live class)"
    local file raw wnd seen line shown k
    file=$(sandbox alice)/broadcast.avi
    raw=$WORK/broadcast.rgb
    mkdir -p "$(sandbox alice)"
    "$CHECK" pattern "$raw" 320 240 "$BROADCAST_FRAMES" 40 ||
        { fail "the pattern pictures were not written"; return 1; }
    ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgb24 -s 320x240 -r 25 -i "$raw" \
        -f lavfi -i "sine=frequency=1000:sample_rate=11025:duration=$((BROADCAST_FRAMES / 25))" \
        -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le -ac 1 -ar 11025 "$file" ||
        { fail "the ffmpeg program did not write the broadcast's file"; return 1; }
    rm -f "$raw"
    say "   (the file: $BROADCAST_FRAMES frames of the pattern, MJPEG 320 x 240, and a tone, $(stat -c %s "$file") bytes)"
    seen=$(grep -c "^ViewWindow = " "$WORK/bob.out")
    send bob "ViewWindow 320 0 320 240"
    await bob "^ViewWindow = [1-9]" "$seen" || { fail "bob's view window was not made"; return 1; }
    wnd=$(grep -oE "^ViewWindow = [0-9]+" "$WORK/bob.out" | tail -n1 | sed 's/.* //')
    # bob joins alice's group once her page has made it (in one run where
    # both pages added their group objects at once, bob's join never
    # reached her group within the bound).
    send alice "ObjectAdd room QV_CLASS_Group - 7"
    send_now alice "ObjectRequest room 32 add (Action){1}(PeerList){(alice){0}}" ||
        { fail "alice's page did not take the group"; return 1; }
    send bob "ObjectAdd room QV_CLASS_Group alice 3"
    await alice "OnExtRequest object=room method=33 data=\(MemberNum\)\{1\}.*\(bob\)" ||
        { fail "bob did not join alice's group"; return 1; }
    send alice "ObjectAdd show QV_CLASS_Live room 0"
    send bob "ObjectAdd show QV_CLASS_Live room 0"
    send alice "ObjectRequest show 32 open (Source){1}(Media){2}(Delay){1000}(CacheSize){0}(MaxPart){1}(TimerVal){1}(Param){(Path){$file}}"
    await alice "OnExtRequest object=show method=35 " ||
        { fail "alice's Live object did not open the file"; return 1; }
    # alice starts sending before bob opens: a viewer asked without an
    # answer (alice's object not started yet) asks again only 5 s later.
    send_now alice "ObjectRequest show 34 start (Action){1}(Param){0}" ||
        { fail "alice's page did not start the broadcast"; return 1; }
    send bob "ObjectRequest show 32 open (Source){0}(Media){2}(Delay){0}(CacheSize){0}(MaxPart){8}(TimerVal){1}(Param){(Wnd){(PosX){0}(PosY){0}(SizeX){320}(SizeY){240}(Handle){$wnd}}}"
    # A viewer writes what it receives to its media once its page plays.
    send bob "ObjectRequest show 34 play (Action){1}(Param){0}"
    bob_joins || { fail "bob plays nothing of the broadcast"; return 1; }
    # A viewer joins a broadcast where it has got to: bob misses what alice
    # sent before he joined (seconds of the file on a loaded machine). Once
    # he has played 2 s of it (so that his play position falling below that
    # shows the seek: he may have joined near the start), alice goes back
    # to the file's start, so that he plays it whole however long his
    # joining took; his end is counted from his start on (he may have
    # reached the end before the seek came).
    local into="OnExtRequest object=show method=35 data=.*\(FrmPlay\)\{([5-9][0-9]|[1-9][0-9][0-9]+)\}\("
    local start="OnExtRequest object=show method=35 data=.*\(FrmPlay\)\{[0-4]?[0-9]\}\("
    local end="OnExtRequest object=show method=35 data=.*\(FrmPlay\)\{$BROADCAST_FRAMES\}\(FrmCache\)\{$BROADCAST_FRAMES\}\(FrmTotal\)\{$BROADCAST_FRAMES\}"
    local seenStart seenEnd
    await bob "$into" || { fail "bob did not play 2 s of the broadcast"; return 1; }
    seenStart=$(grep -cE -- "$start" "$WORK/bob.out")
    send_now alice "ObjectRequest show 34 seek (Action){3}(Param){0}" ||
        { fail "alice's page did not go back to the file's start"; return 1; }
    await bob "$start" "$seenStart" || { fail "bob did not follow alice to the file's start"; return 1; }
    seenEnd=$(grep -cE -- "$end" "$WORK/bob.out")
    await bob "$end" "$seenEnd" ||
        { fail "bob's status never reported the whole file played"; return 1; }
    sleep 1.5 # the last pictures drawn (each held for the sound beside it, about 0.35 s)
    send bob "WindowShot $wnd $WORK/broadcast.ppm"
    await bob "^WindowShot = " $((CALL_SECONDS / 2)) || { fail "bob's window was not read"; return 1; }
    send bob "ObjectRequest show 33 close"
    send alice "ObjectRequest show 33 close"
    # bob's engine logs what he played when his object closes: skipped
    # counts every frame not played (missing at its turn, passed as it
    # would be heard late, or let go by a full cache before its turn).
    local pattern="CQVClassLive::CacheClean, uPrivID=[0-9]+, played=[0-9]+, skipped=[0-9]+, missing=[0-9]+, late=[0-9]+, behind=[0-9]+"
    deadline_in "$WAIT_MS"
    until past "$DEADLINE"; do
        line=$(grep -oE "$pattern" "$WORK/bob.err" | tail -n1)
        [[ -n $line ]] && break
        sleep 0.2
    done
    if [[ -z $line ]]; then
        fail "bob's engine did not log what it played"
        return 1
    fi
    BROADCAST_PLAYED=$(grep -oE "played=[0-9]+" <<<"$line" | cut -d= -f2)
    BROADCAST_SKIPPED=$(grep -oE "skipped=[0-9]+" <<<"$line" | cut -d= -f2)
    say "   bob played $BROADCAST_PLAYED frames of the broadcast (audio and video) and skipped $BROADCAST_SKIPPED" \
        "($(sed -E 's/.*skipped=[0-9]+, //' <<<"$line"))"
    if line=$("$CHECK" shot "$WORK/broadcast.ppm" 2>&1); then
        say "   bob's window at the end: $line (the file's last frame is $((BROADCAST_FRAMES - 1)))"
    else
        say "   bob's window at the end: no picture of the file ($line)"
    fi
    # The window ends on the file's last picture (or the one before).
    shown=$(grep -oE "frame=[0-9]+" <<<"$line" | head -n1 | cut -d= -f2)
    [[ -n $shown ]] && ((shown + 2 >= BROADCAST_FRAMES && shown < BROADCAST_FRAMES)) ||
        { fail "bob's window did not end on the file's last picture"; return 1; }
    # From the file's start on he plays each of its frames (a picture and
    # its sound each 40 ms) at least once, and misses at most 1 % of what
    # reached him.
    ((BROADCAST_PLAYED >= 2 * BROADCAST_FRAMES)) ||
        { fail "bob played fewer frames than the file holds"; return 1; }
    ((BROADCAST_SKIPPED * 100 <= BROADCAST_PLAYED + BROADCAST_SKIPPED)) ||
        { fail "bob skipped more than 1 % of the broadcast's frames"; return 1; }
}

# Waits (bounded) until bob plays alice's broadcast. He joins her tree
# where the broadcast has got to, which on a loaded machine came after the
# 8 s file had ended: then he never got a frame. So until he plays, alice
# goes back to the file's start each time three quarters of it have played
# by the real clock (her status keeps the highest frame sent after a
# seek), and the broadcast is still on when he joins.
bob_joins() {
    local played="OnExtRequest object=show method=35 data=.*\(FrmPlay\)\{[1-9]"
    local every=$((BROADCAST_FRAMES * 40 * 3 / 4)) rewound=0 DEADLINE next
    deadline_in "$every"
    next=$DEADLINE
    deadline_in "$WAIT_MS"
    until grep -qE -- "$played" "$WORK/bob.out"; do
        if past "$DEADLINE"; then
            show alice
            show bob
            return 1
        fi
        if past "$next"; then
            # Run at once, so that no rewind comes after bob played.
            send_now alice "ObjectRequest show 34 seek (Action){3}(Param){0}" || return 1
            rewound=$((rewound + 1))
            now_ms
            next=$((NOW_MS + every))
        fi
        sleep 0.2
    done
    ((rewound)) && say "   (alice went back to the file's start $rewound time(s) before bob played)"
    show alice
    show bob
}

# Ends both pages' scripts and waits for them (their speaker files are
# completed at the end).
end_pages() {
    local who pid i fd
    for who in alice bob; do
        fd=${IN[$who]}
        exec {fd}>&-
    done
    IN=()
    for pid in "${PIDS[-2]}" "${PIDS[-1]}"; do
        deadline_in 10000
        while kill -0 "$pid" 2>/dev/null && ! past "$DEADLINE"; do
            sleep 0.1
        done
    done
    show alice
    show bob
}


# ------------------------------------------------- through real pages
# The same pages in a real browser engine: alice's and bob's pages
# (tests/hosts/plugin/pages/page.html, one QtWebKit browser process each,
# tests/hosts/plugin/browser/qvwebshell.py) carry the plug-in that the
# installer (qvupdate) put into each one's home: the plug-in's lab build
# (tools/npplab), the product's plug-in with the test host's devices, so
# the virtual rooms play the same speech and the cameras the same pattern.
# The browsers get no MOZ_PLUGIN_PATH: they find the plug-in where the
# installer linked it (~/.mozilla/plugins). The job drives each page with
# lines of JavaScript through the browser's input and reads what the page
# prints; the pages draw on a private Xvfb unless a display is open. At the
# end the installer uninstalls again, and nothing of the install may be
# left in either home.
WEB_DIR=$(cd "$(dirname "$0")/../../tests/hosts/plugin" && pwd)
NPP_LIB=$BUILD/tools/npplab/libnpqvnpplab.so
INSTALLER=$BUILD/hosts/installer/qvupdate
ATX_LIB=$BUILD/hosts/activex/libqvATX.so
# The control's network check, which it loads from its own folder.
SENSAPI_LIB=$BUILD/hosts/activex/libqvsensapi.so
# A plug-in built with AddressSanitizer (the test build) is loaded with the
# sanitizer's runtime preloaded and RTLD_DEEPBIND dropped by this library.
NPP_SHIM=$BUILD/tests/hosts/plugin/libqvnodeepbind.so
WEB_DISPLAY=""
declare -A WEBPID=()

# A display for the browsers: the caller's when one is open, else a
# private Xvfb (its number from -displayfd).
open_display() {
    if [[ -n ${DISPLAY:-} ]] && xdotool getdisplaygeometry >/dev/null 2>&1; then
        WEB_DISPLAY=$DISPLAY
        say "   (the pages show on the open display $DISPLAY)"
        return 0
    fi
    local i
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$WORK/xvfb.display" \
        >/dev/null 2>&1 &
    PIDS+=($!)
    deadline_in 10000
    until [[ -s $WORK/xvfb.display ]] || past "$DEADLINE"; do
        sleep 0.1
    done
    [[ -s $WORK/xvfb.display ]] || return 1
    WEB_DISPLAY=:$(tr -dc 0-9 <"$WORK/xvfb.display")
    say "   (the pages show on a private Xvfb, $WEB_DISPLAY)"
}

# The installer in WHO's home (WHO.web.home, its runtime folder
# WHO.web.run), as a user without a display runs it: its dialog is lines,
# and --answer presses its start button. Its lines go to WHO.install.out.
# It gets three waits' time (a hung one is stopped and fails).
installer() {
    local who=$1 program=$2 home=$WORK/$1.web.home
    shift 2
    timeout -k 5 "$((3 * WAIT_MS / 1000))" env -u DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$WORK/$who.web.run" TMPDIR="$WORK/$who.web.tmp" \
        "$program" "$@" >>"$WORK/$who.install.out" 2>&1
}

# The file tree of WHO's home, one "./path" a line.
home_tree() {
    (cd "$WORK/$1.web.home" && find . -mindepth 1 | LC_ALL=C sort)
}

# The installer's package as a user gets it: qvupdate beside the control,
# its network check and the plug-in (here the plug-in's lab build under the
# deliverable's name); then qvupdate installs them into alice's and bob's
# homes.
install_components() {
    step "install: qvupdate installs the control and the plug-in into alice's and bob's homes"
    local who bin
    for bin in "$INSTALLER" "$ATX_LIB" "$SENSAPI_LIB" "$NPP_LIB"; do
        [[ -f $bin ]] || { fail "$bin is missing"; return 1; }
    done
    mkdir -p "$WORK/package"
    cp "$INSTALLER" "$WORK/package/qvupdate" && cp "$ATX_LIB" "$WORK/package/libqvATX.so" &&
        cp "$SENSAPI_LIB" "$WORK/package/libqvsensapi.so" &&
        cp "$NPP_LIB" "$WORK/package/libnpqvnpp.so" || { fail "the package was not made"; return 1; }
    for who in alice bob; do
        mkdir -p "$WORK/$who.web.home" "$WORK/$who.web.run" "$WORK/$who.web.tmp"
        chmod 700 "$WORK/$who.web.run"
        home_tree "$who" >"$WORK/$who.tree.before"
        if ! installer "$who" "$WORK/package/qvupdate" --answer ok install; then
            sed "s/^/  $who install | /" "$WORK/$who.install.out"
            fail "qvupdate did not install into $who's home"
            return 1
        fi
        grep -E '^\[[ 0-9]+%\]' "$WORK/$who.install.out" | sed "s/^/  $who install | /"
    done
    say "   installed (alice's manifest): $(awk -F'\t' '$1 == "file" { print $2 }
        $1 == "link" { print $2 " (link)" }' "$WORK/alice.web.home/.local/lib/quovanta/manifest" |
        sed "s|$WORK/alice.web.home|~|" | paste -sd' ')"
}

# What is in WHO's home now and was not before the install, except the
# trash (the uninstall's shortcuts) and the engine's sandbox (Documents:
# the logs of the plug-in in the page's browser), and folders that only
# hold those.
leftovers() {
    home_tree "$1" >"$WORK/$1.tree.after"
    comm -13 "$WORK/$1.tree.before" "$WORK/$1.tree.after" | awk '
        /^\.\/(Documents|\.local\/share\/Trash)(\/|$)/ { aside[++n] = $0; next }
        { kept[++m] = $0 }
        END {
            for (i = 1; i <= m; i++) {
                parent = 0
                for (j = 1; j <= n; j++) if (index(aside[j], kept[i] "/") == 1) { parent = 1; break }
                if (!parent) print kept[i]
            }
        }'
}

# qvupdate uninstalls from each home (it runs from the install folder, as
# the uninstall shortcut starts it); nothing of the install may be left.
uninstall_components() {
    step "uninstall: qvupdate removes the control and the plug-in from alice's and bob's homes"
    local who left program
    for who in alice bob; do
        program=$WORK/$who.web.home/.local/lib/quovanta/qvupdate
        [[ -x $program ]] || continue
        if ! installer "$who" "$program" --answer ok uninstall; then
            sed "s/^/  $who uninstall | /" "$WORK/$who.install.out"
            fail "qvupdate did not uninstall from $who's home"
            continue
        fi
        grep -E '^\[100%\]' "$WORK/$who.install.out" | tail -n1 | sed "s/^/  $who uninstall | /"
        left=$(leftovers "$who")
        if [[ -n $left ]]; then
            fail "the uninstall left in $who's home: $(paste -sd' ' <<<"$left")"
        else
            say "   nothing of the install is left in $who's home (the trash and the engine's logs aside)"
        fi
    done
}

# The user's word for the pages' devices, given before the browser starts:
# the settings file in HOME's Documents allows the page's host (a local
# file has the host "") the microphone, the camera and the screen (1 + 2 +
# 4), as the user's Allow in the engine's box would.
grant_devices() {
    local docs=$1/Documents
    mkdir -p "$docs" && (umask 077 && printf '(DEVICE){(Allow){=7;}(Deny){}}' >"$docs/qvSetting.cfg")
}

# Starts WHO's page (WHO.web) in its own browser process on lab host NODE,
# in WHO's home with the installed plug-in (its own XDG folders beside the
# home, so the browser's files stay out of it), its own runtime folder, and
# the devices of the qvhost phase: alice's or bob's speech, a speaker file,
# the pattern camera.
start_web() {
    local who=$1 node=$2 page=$1.web fd xdg=$WORK/$1.web.xdg
    mkdir -p "$xdg/config" "$xdg/data" "$xdg/cache"
    grant_devices "$WORK/$page.home"
    printf '%s\n' --audio virtual --mic-wav "$WORK/$who.mic.wav" \
        --speaker-wav "$WORK/$page.speaker.wav" --camera-pattern bars --camera-period 40 \
        >"$WORK/$page.devices"
    mkfifo "$WORK/$page.in"
    HOME=$WORK/$page.home XDG_RUNTIME_DIR=$WORK/$page.run TMPDIR=$WORK/$page.tmp \
        XDG_CONFIG_HOME=$xdg/config XDG_DATA_HOME=$xdg/data XDG_CACHE_HOME=$xdg/cache \
        QV_NPP_DEVICES=$WORK/$page.devices DISPLAY=$WEB_DISPLAY \
        on_host "$node" "$WEB_DIR/browser/qvbrowserenv.sh" \
        "$WORK/$page.home/.local/lib/quovanta/libnpqvnpp.so" "$NPP_SHIM" - \
        /usr/bin/python3 "$WEB_DIR/browser/qvwebshell.py" --live \
        --shots "$WORK" --size 660x500 "file://$WEB_DIR/pages/page.html" \
        <"$WORK/$page.in" >"$WORK/$page.out" 2>"$WORK/$page.err" &
    PIDS+=($!)
    WEBPID[$who]=$!
    exec {fd}>"$WORK/$page.in"
    IN[$page]=$fd
}

# One line of JavaScript for WHO's page.
web_send() {
    local fd=${IN[$1.web]}
    shift
    { printf '%s\n' "$*" 1>&"$fd"; } 2>/dev/null
}

# Sends a line to WHO's page and returns once the page has run it: a
# browser may take an engine's event before a line written to it earlier,
# and the event would be answered under the old setting. The page prints a
# marker after the line.
web_send_now() {
    local who=$1 seen
    shift
    seen=$(grep -c "^mark ran$" "$WORK/$who.web.out")
    web_send "$who" "$*; qvshell.print('mark ran')"
    web_await "$who" "^mark ran$" "$seen"
}

# Waits (bounded) until more than SEEN (default 0) lines of WHO's page
# match PATTERN, within BOUND ms (default WAIT_MS); 1 when the bound
# passes first or a browser ended.
web_await() {
    local who=$1 pattern=$2 seen=${3:-0} DEADLINE over
    deadline_in "${4:-$WAIT_MS}"
    until (($(grep -cE -- "$pattern" "$WORK/$who.web.out") > seen)); do
        over=0
        past "$DEADLINE" && over=1
        if ((over)) || ! kill -0 "${WEBPID[alice]}" 2>/dev/null ||
            ! kill -0 "${WEBPID[bob]}" 2>/dev/null; then
            show alice.web
            show bob.web
            ((over)) || say "a browser ended early"
            return 1
        fi
        sleep 0.2
    done
    show alice.web
    show bob.web
}

# The handle in an event line of WHO's page for OBJECT and METHOD.
web_handle() {
    grep -oE "object=$2 method=$3 data=.* handle=[0-9]+" "$WORK/$1.web.out" | head -n1 |
        sed -E 's/.*handle=//'
}

# Both pages open, start the engine (Control "Type=1") and log in.
web_start_pages() {
    step "through real pages: alice's and bob's pages in QtWebKit, one browser process each, with the installed plug-in"
    local who other addr
    open_display || { fail "no display for the browsers (Xvfb did not start)"; return 1; }
    start_web alice a1
    start_web bob b1
    for who in alice bob; do
        web_await "$who" "^page ready" 0 "$START_MS" || { fail "$who's page did not open"; return 1; }
    done
    for who in alice bob; do
        addr=$ALICE_ADDR other=bob
        [[ $who == bob ]] && addr=$BOB_ADDR other=alice
        web_send "$who" "qv.Control='Type=1;Update=0'; qv.Node='MaxPeer=32'; qv.Local='Addr=$addr';" \
            "qv.Server='Name=server;Addr=$SRV_ADDR';" \
            "qv.Class='QV_CLASS_Data:16;QV_CLASS_Audio:16;QV_CLASS_Video:16'; call('Start')"
        web_await "$who" "^Start = 1$" 0 "$START_MS" || { fail "$who's plug-in did not start its engine"; return 1; }
        web_send "$who" "call('ObjectAdd', '$who', 'QV_CLASS_Peer', '', 1);" \
            "call('ObjectRequest', 'server', 32, '(User){$who}(Pass){${PASS[$who]}}(Param){}', 'login')"
        web_await "$who" "OnReply object=server error=[0-9-]+ .*param=login" ||
            { fail "$who's page got no login reply"; return 1; }
        grep -qE "OnReply object=server error=0 .*param=login" "$WORK/$who.web.out" ||
            { fail "$who's page did not log in"; return 1; }
        web_send "$who" "call('ObjectAdd', '$other', 'QV_CLASS_Peer', '', 0);" \
            "call('ObjectAdd', 'chat', 'QV_CLASS_Data', '$other', 0)"
    done
}

# Data messages both ways between the pages.
web_exchange_data() {
    say "   Data messages both ways:"
    web_send alice "call('ObjectRequest', 'chat', 32, 'hello bob, from alice\\'s page', 'w1')"
    web_send bob "call('ObjectRequest', 'chat', 32, 'hello alice, from bob\\'s page', 'w1')"
    web_await bob "object=chat method=32 data=hello bob, from alice's page .*peer=alice" ||
        { fail "bob's page did not get alice's message"; return 1; }
    web_await alice "object=chat method=32 data=hello alice, from bob's page .*peer=bob" ||
        { fail "alice's page did not get bob's message"; return 1; }
}

# alice's page calls bob's with audio and video (as the qvhost phase);
# each page's view of the other is its plug-in's area (the page's window
# handle from utilGetWndRect). bob's plug-in area is read every 2 s.
web_call() {
    step "alice's page calls bob's page with audio and video; bob's plug-in area shows alice's camera"
    local who other open="(Code){2}(Mode){2}(Rate){40}" handle k
    for who in alice bob; do
        other=bob
        [[ $who == bob ]] && other=alice
        web_send "$who" "call('ObjectAdd', 'talk', 'QV_CLASS_Audio', '$other', 0);" \
            "call('ObjectAdd', 'cam', 'QV_CLASS_Video', '$other', 0);" \
            "call('ObjectRequest', 'talk', 2, '(Item){17}(Value){200}', 'delay')"
    done
    web_send_now bob "answer = -1" || { fail "bob's page did not take its answer setting"; return 1; }
    web_send alice "call('ObjectRequest', 'talk', 32, '(Code){1}(Mode){0}', 'open');" \
        "call('ObjectRequest', 'cam', 32, '$open' + viewWnd(), 'open')"
    web_await bob "OnExtRequest object=talk method=32 .*handle=[0-9]+ peer=alice" ||
        { fail "bob's page was not asked about the audio call"; return 1; }
    handle=$(web_handle bob talk 32)
    web_send bob "call('ObjectExtReply', 'talk', 0, '(Code){1}(Mode){0}', $handle)"
    web_await bob "OnExtRequest object=cam method=32 .*handle=[0-9]+ peer=alice" ||
        { fail "bob's page was not asked about the video call"; return 1; }
    handle=$(web_handle bob cam 32)
    web_send bob "call('ObjectExtReply', 'cam', 0, '$open' + viewWnd(), $handle); answer = 0"
    call_taken web_await alice || return 1
    say "   (the call is open; it runs for $CALL_SECONDS s, bob's plug-in area is read every 2 s)"
    for ((k = 1; k <= CALL_SECONDS / 2; k++)); do
        sleep 2
        web_send bob "qvshell.shot('webshot$k', 0, 0, 320, 240)"
        web_await bob "^shot webshot$k = 1" || { fail "bob's plug-in area was not read"; return 1; }
    done
    web_send alice "call('ObjectRequest', 'cam', 33, '', 'close'); call('ObjectRequest', 'talk', 33, '', 'close')"
    web_await bob "OnExtRequest object=talk method=33 " || { fail "bob's page did not hear the hang-up"; return 1; }
    CALL_END_US=$(date +%s%6N)
    measure_shots "$WORK/webshot" "bob's plug-in area"
}

# Ends both browsers (end of their input: each closes its page, so the
# plug-in stops its engine, then ends) and waits for them; the speaker
# files are complete when the browsers have ended.
end_web_pages() {
    local who fd i
    for who in alice bob; do
        fd=${IN[$who.web]:-}
        [[ -n $fd ]] && exec {fd}>&-
        unset "IN[$who.web]"
    done
    for who in alice bob; do
        [[ -n ${WEBPID[$who]:-} ]] || continue
        deadline_in 10000
        while kill -0 "${WEBPID[$who]}" 2>/dev/null && ! past "$DEADLINE"; do
            sleep 0.1
        done
    done
    show alice.web
    show bob.web
}

phase log_in && phase find_each_other && phase exchange_data && phase stream_bytes &&
    phase call_and_ping && phase send_file && phase call_audio_video && phase broadcast_file
end_pages
((FAILED)) || phase call_figures
if ((!FAILED)); then
    # The pages in a real browser, on the same server and addresses.
    CALL_END_US="" CALL_PSNR="" CALL_PSNR_WORST="" CALL_SHOTS=0
    phase install_components && phase web_start_pages && phase web_exchange_data && phase web_call
    end_web_pages
    ((FAILED)) || phase call_figures alice.web bob.web
    phase uninstall_components
fi
for who in alice bob alice.web bob.web; do
    [[ -f $WORK/$who.out ]] || continue
    if grep -qE "^(error:|ObjectAdd = 0$|[A-Za-z]+ = error$)" "$WORK/$who.out"; then
        fail "$who's page had a script line refused, a call refused or an object not added"
    fi
done

say ""
say "== the job took $(since "$STARTED")"
if ((FAILED)); then
    say "== the main job FAILED; the last engine and server log lines follow"
    for who in alice bob alice.web bob.web; do
        [[ -f $WORK/$who.err ]] || continue
        tail -n 15 "$WORK/$who.err" | cut -c1-150 | sed "s/^/  $who (log) | /"
    done
    tail -n 15 "$WORK"/srvlog/* 2>/dev/null | cut -c1-150 | sed "s/^/  server (log) | /"
    exit 1
fi
say "== the main job succeeded: alice and bob logged in, found each other through the"
say "   login server, exchanged Data messages both ways and a 3 MiB stream, called and"
say "   pinged each other, alice sent bob a file that arrived intact, and alice called"
say "   bob with audio and video within the call's bounds; alice broadcast a media"
say "   file that bob played to its end; and their pages in a real browser, through"
say "   the plug-in the installer put into their homes, logged in, exchanged Data"
say "   messages and held the call again; the installer took it all away again"
exit 0

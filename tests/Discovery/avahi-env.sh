#!/usr/bin/env bash
# A private mDNS environment for the discovery tests:
#   avahi-env.sh start STATE_DIR          create it, wait until Avahi runs
#   avahi-env.sh stop STATE_DIR           stop both daemons by pid, remove the namespace
#   avahi-env.sh restart-avahi STATE_DIR [SETTING...]
#                                         stop and start Avahi alone (the bus stays),
#                                         with these key=value lines added to its
#                                         [server] section (none: the defaults again)
#
# Avahi runs in a network namespace whose only interface is lo, so nothing goes
# out on the machine's real interfaces, and talks over a private D-Bus bus whose
# socket the tests reach through DBUS_SYSTEM_BUS_ADDRESS. When the environment
# cannot be made (not root, no network namespaces, a daemon that does not come
# up), `start` writes the reason to STATE_DIR/unavailable and still succeeds, so
# the tests skip with that reason, or fail with it when they run as root.
set -uo pipefail

usage() { echo "usage: $0 start|stop|restart-avahi STATE_DIR [SETTING...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
state=$(realpath -m "$2")
shift 2
[ $# -eq 0 ] || [ "$command" = restart-avahi ] || usage
for setting in "$@"; do
    [[ $setting =~ ^[a-z-]+=[0-9a-z-]+$ ]] || usage
done

netns_file=$state/netns
# The bus socket lives in a directory of its own under /tmp, not in the state
# directory: avahi-daemon connects to it after dropping root, and the state
# directory sits in the build tree, which may lie under a directory that only
# its owner may enter (a checkout in a `mktemp -d` directory, say).
bus_dir_file=$state/bus-dir
bus_socket=
[ -f "$bus_dir_file" ] && bus_socket=$(cat "$bus_dir_file")/bus
dbus_pid_file=$state/dbus.pid
avahi_pid_file=$state/avahi.pid

unavailable() {
    echo "discovery environment unavailable: $*" | tee "$state/unavailable" >&2
    exit 0
}

# Ends a daemon that this script started: the pid must still run the command
# line that names this state directory, so a recycled pid is never touched.
stop_pid() {
    local pid_file=$1 pid
    [ -f "$pid_file" ] || return 0
    pid=$(cat "$pid_file")
    rm -f "$pid_file"
    [[ $pid =~ ^[0-9]+$ ]] || return 0
    if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$state/"; then
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

avahi_state() {
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus_socket timeout 2 dbus-send --system --print-reply=literal \
        --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | tr -d ' '
}

start_avahi() {
    local netns
    netns=$(cat "$netns_file")
    # `ip netns exec` gives the command its own mount namespace: a fresh /run
    # keeps Avahi's fixed pid file apart from any other Avahi on the machine,
    # and an empty services directory keeps the machine's static services out.
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus_socket ip netns exec "$netns" sh -c '
        mount -t tmpfs -o mode=0755 tmpfs /run &&
        { [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } &&
        exec avahi-daemon --file="$1" --no-chroot --no-rlimits --no-proc-title' \
        avahi "$state/avahi.conf" >>"$state/avahi.log" 2>&1 &
    echo $! >"$avahi_pid_file"

    # 2 is the server's running state.
    for _ in $(seq 200); do
        [ "$(avahi_state)" = "int322" ] && return 0
        kill -0 "$(cat "$avahi_pid_file")" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}

stop_all() {
    stop_pid "$avahi_pid_file"
    stop_pid "$dbus_pid_file"
    if [ -f "$netns_file" ]; then
        ip netns del "$(cat "$netns_file")" 2>/dev/null || true
        rm -f "$netns_file"
    fi
    if [ -f "$bus_dir_file" ]; then
        local bus_dir
        bus_dir=$(cat "$bus_dir_file")
        [[ $bus_dir == /tmp/zelcora-bus.* ]] && rm -rf -- "$bus_dir"
        rm -f "$bus_dir_file"
    fi
    rm -f "$state/ready" "$state/unavailable"
}

write_configs() {
    cat >"$state/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow user="avahi"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.Avahi"/>
    <allow receive_sender="org.freedesktop.Avahi"/>
  </policy>
  <policy user="avahi">
    <allow own="org.freedesktop.Avahi"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.Avahi"/>
  </policy>
</busconfig>
CONF

    write_avahi_config
}

write_avahi_config() {
    local setting
    {
        echo "[server]"
        for setting in "$@"; do echo "$setting"; done
        cat <<CONF
host-name=zelcora-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes

[wide-area]
enable-wide-area=no

[publish]
# Avahi also puts the host's ::1 record on lo's IPv4 side by default; a
# resolution could then answer either address. Only 127.0.0.1 is wanted here.
publish-aaaa-on-ipv4=no
publish-hinfo=no
publish-workstation=no
CONF
    } >"$state/avahi.conf"
}

case $command in
start)
    mkdir -p "$state"
    stop_all
    : >"$state/dbus.log"
    : >"$state/avahi.log"
    [ "$(id -u)" -eq 0 ] || unavailable "needs root to create a network namespace"
    for tool in ip avahi-daemon dbus-daemon dbus-send; do
        command -v "$tool" >/dev/null || unavailable "$tool is not installed"
    done

    netns="zelcora-discovery-$$"
    ip netns add "$netns" 2>>"$state/avahi.log" || unavailable "cannot create a network namespace (ip netns add failed)"
    echo "$netns" >"$netns_file"
    ip -n "$netns" link set lo up || { stop_all; unavailable "cannot bring lo up in the namespace"; }

    bus_dir=$(mktemp -d /tmp/zelcora-bus.XXXXXX) || { stop_all; unavailable "cannot create a directory for the bus"; }
    chmod 755 "$bus_dir"
    echo "$bus_dir" >"$bus_dir_file"
    bus_socket=$bus_dir/bus

    write_configs
    ip netns exec "$netns" dbus-daemon --config-file="$state/dbus.conf" --nofork --nopidfile \
        >>"$state/dbus.log" 2>&1 &
    echo $! >"$dbus_pid_file"
    for _ in $(seq 100); do
        [ -S "$bus_socket" ] && break
        sleep 0.05
    done
    [ -S "$bus_socket" ] || { stop_all; unavailable "private D-Bus did not start: $(tail -n 5 "$state/dbus.log")"; }

    if ! start_avahi; then
        log=$(tail -n 5 "$state/avahi.log")
        stop_all
        unavailable "avahi-daemon did not reach the running state: $log"
    fi
    echo "unix:path=$bus_socket" >"$state/ready"
    echo "discovery environment ready: DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus_socket"
    ;;
stop)
    stop_all
    ;;
restart-avahi)
    [ -f "$state/ready" ] || { echo "no running environment in $state" >&2; exit 1; }
    stop_pid "$avahi_pid_file"
    write_avahi_config "$@"
    start_avahi || { echo "avahi-daemon did not come back: $(tail -n 5 "$state/avahi.log")" >&2; exit 1; }
    ;;
*)
    usage
    ;;
esac

# Shared by the maintainer scripts (scripts/package puts it at the top of
# each). The installer's actions run through vxsetup: an immediate action
# decides and prints the deferred and rollback actions it schedules, one per
# line ("NAME DATA"), into the script; run_script then carries them out.
# The units follow debhelper's conventions: deb-systemd-helper enables and
# disables them (an administrator's disabled or masked unit stays so),
# deb-systemd-invoke starts and stops them.
# DPKG_ROOT, when set, is the root all of this works in (an image being
# built without chroot, and the package's test).

ROOT=${DPKG_ROOT:-}
STATE=$ROOT/var/lib/vantrel/setup
# The installer's log: what the actions did, from the last set-up or
# removal on. Errors go to stderr as well; the whole log only when a step
# failed (show_log).
LOG=$STATE/log
VXSETUP=$ROOT/usr/libexec/vantrel/vxsetup
UNITS=$ROOT/lib/systemd/system
ADAPTER=vvnet0
ADAPTER_UNIT=vantrel-adapter@.service
# tvxsvc.socket is enabled and disabled with tvxsvc.service (its Also=).
ENABLED_UNITS="tvxsvc.service $ADAPTER_UNIT"
# Services that must not run beside the product: "name;display name;" pairs
# (none so far).
CONFLICTS=

vxsetup() {
    if [ -n "$ROOT" ]; then
        "$VXSETUP" "$@" --root "$ROOT"
    else
        "$VXSETUP" "$@"
    fi
}

# run_action NAME [OPTION...]: an installer action, its log lines into LOG.
# An upgrade that failed while unpacking puts an older vxsetup back, which
# takes no --log: its lines go to stderr then.
run_action() {
    if "$VXSETUP" --help 2>/dev/null | grep -q -e '--log FILE'; then
        vxsetup "$@" --log "$LOG"
    else
        vxsetup "$@"
    fi
}

# Says what the installer's log holds, after a failed step.
show_log() {
    if [ -s "$LOG" ]; then
        echo "vantrel: the installer's log:" >&2
        sed 's/^/vantrel:   /' "$LOG" >&2
    fi
}

# Whether this is the running machine, served by its running systemd: only
# then is the adapter made or removed now and the service started or
# stopped. Into an image being built (a root given by DPKG_ROOT, or a chroot,
# whatever of the builder's /dev or /run it sees) only the unit files are
# enabled or disabled: the adapter's boot unit makes the adapter at the
# image's first boot, and nothing touches the builder's devices or services.
running_system() {
    [ -z "$ROOT" ] && [ -d /run/systemd/system ] && ! ischroot --default-true
}

# systemd's view of the unit files changed: tell a running systemd.
reload_systemd() {
    if running_system; then
        systemctl --system daemon-reload >/dev/null || true
    fi
}

# immediate ACTION INSTALLED,ACTION: runs an immediate action with the
# package's properties and component states; its scheduled actions join the
# script.
immediate() {
    run_action "$1" --state "$STATE/properties" \
        --property "VXDriverVPNDeviceName=$ADAPTER" \
        --property VXDriverVPNDeviceConfig=AdapterUnit \
        --property VXDriverVPNDeviceDriver=AdapterProgram \
        --property VXServiceProductName=tvxsvc \
        --property 'VXServiceConflictRegistry=SOFTWARE\Vantrel\ConflictingServices' \
        --property VXServiceConflictComponent=ConflictingServices \
        --property "VXServiceConflictServices=$CONFLICTS" \
        --component "AdapterUnit=$2,$UNITS/$ADAPTER_UNIT" \
        --component "AdapterProgram=$2,$VXSETUP" >>"$STATE/script"
}

# Runs the script's deferred actions in order. A rollback action is armed
# when the script reaches it; when a deferred action fails, the armed ones
# run, the last armed first, and run_script fails.
run_script() {
    : >"$STATE/rollback"
    while read -r action data; do
        case $action in
            *Rollback)
                { printf '%s %s\n' "$action" "$data"; cat "$STATE/rollback"; } >"$STATE/rollback.new"
                mv "$STATE/rollback.new" "$STATE/rollback"
                ;;
            *Deferred)
                if ! run_action "$action" --property "CustomActionData=$data" </dev/null; then
                    run_rollback
                    return 1
                fi
                ;;
        esac
    done <"$STATE/script"
    rm -f "$STATE/script" "$STATE/rollback"
}

# Runs the armed rollback actions (what a failed or interrupted run left).
run_rollback() {
    if [ -f "$STATE/rollback" ] && [ -x "$VXSETUP" ]; then
        while read -r action data; do
            run_action "$action" --property "CustomActionData=$data" </dev/null || true
        done <"$STATE/rollback"
    fi
    rm -f "$STATE/script" "$STATE/rollback" "$STATE/rollback.new"
}

# A new script, and a new log with it.
new_script() {
    mkdir -p "$STATE"
    chmod 700 "$STATE"
    : >"$STATE/script"
    : >"$LOG"
}

# set_up INSTALLED,ACTION: the adapter (on the running machine) and the
# service's settings through the installer's actions; what a failed run
# changed is undone and set_up fails.
set_up() {
    new_script
    if running_system; then
        immediate VXDriverVPNAdapterLookup "$1"
        immediate VXDriverVPNAdapterCreate "$1"
    fi
    immediate VXServiceConflictDetect "$1"
    immediate VXServiceConflictBackup "$1"
    immediate VXServiceConflictDisable "$1"
    immediate VXServiceProductConfigure "$1"
    run_script
}

# The link by which the boot enables `unit` (one of ENABLED_UNITS).
boot_link() {
    case $1 in
        "$ADAPTER_UNIT") echo "$ROOT/etc/systemd/system/multi-user.target.wants/vantrel-adapter@$ADAPTER.service" ;;
        *) echo "$ROOT/etc/systemd/system/multi-user.target.wants/$1" ;;
    esac
}

# enable_units OLD-VERSION: enables the units on a first installation;
# afterwards keeps what the administrator made of them (debhelper's
# postinst). An upgrade from a version that enabled the units itself has no
# record of them yet: their links as they are now are the administrator's.
enable_units() {
    for unit in $ENABLED_UNITS; do
        if [ -n "$1" ] && [ ! -e "$STATE/removed" ] && ! deb-systemd-helper debian-installed "$unit"; then
            if [ -L "$(boot_link "$unit")" ]; then
                deb-systemd-helper enable "$unit" >/dev/null || true
            else
                deb-systemd-helper update-state "$unit" >/dev/null || true
            fi
        elif deb-systemd-helper --quiet was-enabled "$unit"; then
            deb-systemd-helper enable "$unit" >/dev/null || true
        else
            deb-systemd-helper update-state "$unit" >/dev/null || true
        fi
    done
    rm -f "$STATE/removed"
}

# Starts the service (first installation) or restarts it (upgrade), unless
# the administrator disabled or masked it (deb-systemd-invoke's rule).
start_service() {
    said=
    if ! systemctl --quiet is-active tvxsvc.socket 2>/dev/null; then
        # An older version's service holds the control port itself: the
        # socket unit takes it over between the service's stop and start.
        # An older version's keeper may have stayed active after its socket
        # unit failed, and systemd refuses to start the socket unit then.
        deb-systemd-invoke stop tvxsvc.service >/dev/null || true
        systemctl stop tvxsvc-port.service >/dev/null 2>&1 || true
        systemctl reset-failed tvxsvc.socket >/dev/null 2>&1 || true
        invoke start tvxsvc.socket
    fi
    if [ -n "$1" ]; then
        invoke restart tvxsvc.service
    else
        deb-systemd-invoke start "vantrel-adapter@$ADAPTER.service" >/dev/null || true
        invoke start tvxsvc.service
    fi
    if port_not_taken; then
        # Those starts failed because the port is held, and check_port says
        # so: deb-systemd-invoke's bare "Could not execute systemctl: at ...
        # line N." says nothing more. Whatever else was said stays.
        said=$(printf '%s\n' "$said" | grep -v '^Could not execute systemctl: ') || true
    fi
    if [ -n "$said" ]; then printf '%s\n' "$said" >&2; fi
    check_port
}

# invoke ACTION UNIT: deb-systemd-invoke, what it says on stderr kept in
# `said` for start_service.
invoke() {
    complaint=$(deb-systemd-invoke "$1" "$2" 2>&1 >/dev/null) || true
    if [ -n "$complaint" ]; then said="${said:+$said
}$complaint"; fi
}

CONTROL_PORT=43434

# Whether the socket unit, enabled, does not listen on the control port.
port_not_taken() {
    systemctl --quiet is-enabled tvxsvc.socket 2>/dev/null && ! systemctl --quiet is-active tvxsvc.socket 2>/dev/null
}

# port_holders: who holds 127.0.0.1:CONTROL_PORT (or an address that covers
# it) over TCP and UDP, a line a socket (protocol, address, uid and user,
# the processes), a few named and the rest counted. vxsetup asks the kernel
# and shows names from outside in printable ASCII; nothing of them is
# interpreted here.
port_holders() {
    vxsetup port-holders "$CONTROL_PORT" 2>/dev/null | sed 's/^/vantrel:   /'
}

# check_port: says so when the socket unit, enabled, does not listen: the
# service and the persistent connection stay down until the port is free.
check_port() {
    port_not_taken || return 0
    {
        echo "vantrel: tvxsvc.socket could not take the control port 127.0.0.1:$CONTROL_PORT (TCP and UDP): the"
        echo "vantrel: service and the persistent connection stay down while another program holds it:"
        holders=$(port_holders) || true
        if [ -z "$holders" ]; then
            holders="vantrel:   (no holder seen now: older kernels, Debian 12's 6.1 among them, do not show a TCP socket that is only bound; see: journalctl -u tvxsvc.socket)"
        fi
        printf '%s\n' "$holders"
        echo "vantrel: end that program, then run: systemctl start tvxsvc.socket tvxsvc"
    } >&2
}

# Stops the service, its socket unit and the adapter's unit. tvxsvc.socket
# refuses a manual stop (a stop frees the control port for any local user
# until the next start); the removal lifts that for the running systemd alone
# while it stops it.
stop_units() {
    lift=/run/systemd/system/tvxsvc.socket.d/vantrel-remove.conf
    mkdir -p "${lift%/*}"
    printf '[Unit]\nRefuseManualStop=no\n' >"$lift"
    reload_systemd
    deb-systemd-invoke stop tvxsvc.service tvxsvc.socket "vantrel-adapter@$ADAPTER.service" >/dev/null || true
    rm -f "$lift"
    rmdir "${lift%/*}" 2>/dev/null || true
    reload_systemd
}

# Removes the units' links: nothing is left enabled that points at files
# that are gone. A unit the administrator had disabled stays disabled if
# the package comes back; the others are enabled again then.
disable_units() {
    if command -v deb-systemd-helper >/dev/null; then
        for unit in $ENABLED_UNITS; do
            if deb-systemd-helper --quiet was-enabled "$unit"; then
                deb-systemd-helper purge "$unit" >/dev/null || true
            else
                deb-systemd-helper disable "$unit" >/dev/null || true
            fi
        done
    fi
    if [ -d "$STATE" ]; then : >"$STATE/removed"; fi
}

# Removes the state folder and the folders this package made for it.
forget_state() {
    rm -rf "$STATE"
    rmdir "$ROOT/var/lib/vantrel" 2>/dev/null || true
}

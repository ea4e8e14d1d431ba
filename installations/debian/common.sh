# Shared by the maintainer scripts (scripts/package puts it at the top of
# each). The installer's actions run through vxsetup: an immediate action
# decides and prints the deferred and rollback actions it schedules, one per
# line ("NAME DATA"), into the script; run_script then carries them out.
# DPKG_ROOT, when set, is the root all of this works in (the package's tests
# use it); the running systemd is then left alone.

ROOT=${DPKG_ROOT:-}
STATE=$ROOT/var/lib/vantrel/setup
VXSETUP=$ROOT/usr/libexec/vantrel/vxsetup
UNITS=$ROOT/lib/systemd/system
ADAPTER=vvnet0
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

# Whether a running systemd is ours to tell (not for a test root).
live_systemd() {
    [ -z "$ROOT" ] && [ -d /run/systemd/system ]
}

# systemctl for unit files: the root's own when there is one.
unit_files() {
    if [ -n "$ROOT" ]; then
        systemctl --root="$ROOT" "$@"
    else
        systemctl "$@"
    fi
}

# immediate ACTION INSTALLED,ACTION: runs an immediate action with the
# package's properties and component states; its scheduled actions join the
# script.
immediate() {
    vxsetup "$1" --state "$STATE/properties" \
        --property "VXDriverVPNDeviceName=$ADAPTER" \
        --property VXDriverVPNDeviceConfig=AdapterUnit \
        --property VXDriverVPNDeviceDriver=AdapterProgram \
        --property VXServiceProductName=tvxsvc \
        --property 'VXServiceConflictRegistry=SOFTWARE\Vantrel\ConflictingServices' \
        --property VXServiceConflictComponent=ConflictingServices \
        --property "VXServiceConflictServices=$CONFLICTS" \
        --component "AdapterUnit=$2,$UNITS/vantrel-adapter@.service" \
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
                if ! vxsetup "$action" --property "CustomActionData=$data" </dev/null; then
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
            vxsetup "$action" --property "CustomActionData=$data" </dev/null || true
        done <"$STATE/rollback"
    fi
    rm -f "$STATE/script" "$STATE/rollback" "$STATE/rollback.new"
}

new_script() {
    mkdir -p "$STATE"
    chmod 700 "$STATE"
    : >"$STATE/script"
}

# Removes the state folder and the folders this package made for it.
forget_state() {
    rm -rf "$STATE"
    rmdir "$ROOT/var/lib/vantrel" 2>/dev/null || true
}

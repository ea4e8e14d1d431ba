#!/usr/bin/python3
"""Whether the sandbox options a unit's files set are in force: each option
as systemd shows it (systemctl show) against the unit's text (systemctl
cat, drop-ins included), and, for a running service, what its main process
really has (/proc status, its mount, UTS and cgroup namespaces, its /proc).
Prints one line per option: "ok NAME what was seen" or "bad NAME why".

    sandbox.py UNIT
"""
import os
import stat
import subprocess
import sys

unit = sys.argv[1]

SANDBOX = """NoNewPrivileges CapabilityBoundingSet AmbientCapabilities RestrictAddressFamilies
DevicePolicy DeviceAllow ProtectSystem ReadWritePaths ReadOnlyPaths InaccessiblePaths ProtectHome
PrivateTmp PrivateDevices PrivateNetwork PrivateUsers PrivateMounts PrivateIPC UMask
ProtectKernelTunables ProtectKernelModules ProtectKernelLogs ProtectControlGroups ProtectClock
ProtectHostname ProtectProc ProcSubset RestrictNamespaces RestrictRealtime RestrictSUIDSGID
LockPersonality MemoryDenyWriteExecute SystemCallArchitectures SystemCallFilter
SystemCallErrorNumber RemoveIPC KeyringMode IPAddressDeny IPAddressAllow User Group
DynamicUser RestrictFileSystems RestrictNetworkInterfaces SocketBindDeny SocketBindAllow""".split()
BOOLEAN = {"yes": "yes", "true": "yes", "on": "yes", "1": "yes", "no": "no", "false": "no", "off": "no", "0": "no"}
# Options systemd applies through seccomp: only the filter's presence shows
# in the process.
SECCOMP = {"RestrictAddressFamilies", "SystemCallFilter", "SystemCallArchitectures", "RestrictNamespaces",
           "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute"}


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout


def unit_options():
    """The [Service] assignments of the unit's files, later ones winning (an
    empty assignment resets a list)."""
    options, section = {}, None
    for line in run("systemctl", "cat", unit).splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith(("#", ";")):
            key, value = (part.strip() for part in line.split("=", 1))
            if key not in SANDBOX:
                continue
            if key in ("DeviceAllow", "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths", "IPAddressDeny",
                       "IPAddressAllow", "RestrictAddressFamilies", "CapabilityBoundingSet", "SystemCallFilter"):
                options[key] = [] if not value else options.get(key, []) + [value]
            else:
                options[key] = value
    return options


def shown(key):
    """The option's value as systemd shows it; list options that systemd
    shows as several lines (DeviceAllow) joined by " | "."""
    prefix = key + "="
    lines = [line[len(prefix):] for line in run("systemctl", "show", "-p", key, unit).splitlines()
             if line.startswith(prefix)]
    return " | ".join(line.strip() for line in lines)


def words(values):
    return sorted({w.lower() for v in values for w in v.replace(",", " ").split()})


# The names IPAddressDeny= and IPAddressAllow= take, as systemd shows them.
ADDRESS_NAMES = {"any": "0.0.0.0/0 ::/0", "localhost": "127.0.0.0/8 ::1/128",
                 "link-local": "169.254.0.0/16 fe80::/64", "multicast": "224.0.0.0/4 ff00::/8"}


def address_filter_probe(written):
    """Whether this machine's systemd enforces an IPAddressDeny= list: a
    probe unit with it cannot send a datagram to 127.0.0.1, which a unit
    without it can; (ok, text)."""
    script = ("import socket\ntry:\n    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.1', 9))"
              "\n    print('sends')\nexcept OSError as e:\n    print('refused', e.errno)")

    def probe(*properties):
        done = subprocess.run(["systemd-run", "--quiet", "--wait", "--pipe", "--collect", *properties, "--",
                               "python3", "-c", script], capture_output=True, text=True)
        return " ".join(done.stdout.split()) or done.stderr.strip()

    denied = probe(*(f"--property=IPAddressDeny={w}" for w in written))
    free = probe()
    return denied.startswith("refused") and free == "sends", f"a unit with it: {denied}; without: {free}"


def compare(key, written):
    """What systemctl show says about an option the unit sets; (ok, text)."""
    value = shown(key)
    if isinstance(written, list):
        if key == "SystemCallFilter":
            # systemd shows the resolved list of system calls; an allow list
            # (no leading "~") that lets ordinary calls through and keeps out
            # the ones no service needs.
            calls = set(value.split())
            wanted_out = {"reboot", "kexec_load", "init_module", "swapon", "mount", "ptrace"}
            ok = bool(calls) and not value.startswith("~") and "read" in calls and not calls & wanted_out
            return ok, f"{len(calls)} system calls allowed, none of {sorted(wanted_out)}" if ok else value[:200]
        if key == "DeviceAllow":
            # systemd adds entries of its own (ProtectClock's char-rtc).
            entries = {" ".join(v.split()) for v in value.split(" | ")}
            return all(" ".join(w.split()) in entries for w in written), value
        if key == "CapabilityBoundingSet":
            return words(written) == words([value]), value
        if key in ("IPAddressDeny", "IPAddressAllow"):
            wanted = [ADDRESS_NAMES.get(w.lower(), w) for v in written for w in v.split()]
            if words(wanted) != words([value]):
                return False, value
            if key == "IPAddressDeny" and words(wanted) == words([ADDRESS_NAMES["any"]]):
                ok, proof = address_filter_probe(written)
                return ok, f"{value}: {proof}"
            return True, value
        return words(written) == words([value]), value
    if key == "SystemCallErrorNumber":
        return value in (written, "1") or value.upper() == written.upper(), value
    if written.lower() in BOOLEAN:
        return BOOLEAN.get(value.lower(), value) == BOOLEAN[written.lower()], value
    if key == "UMask":
        return int(value, 8) == int(written, 8), value
    return value == written, value


def main_pid():
    pid = shown("MainPID")
    return int(pid) if pid.isdigit() and int(pid) > 0 else None


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def in_ns(pid, *argv):
    return run("nsenter", "--target", str(pid), "--mount", "--", *argv)


def opens(pid, command):
    """Whether the shell command succeeds in the process's mount namespace."""
    return subprocess.run(["nsenter", "--target", str(pid), "--mount", "--", "sh", "-c", command],
                          capture_output=True).returncode == 0


def mount_options(pid, path):
    return in_ns(pid, "findmnt", "-n", "-o", "OPTIONS", "--target", path).strip()


def readonly(pid, path):
    return "ro" in mount_options(pid, path).split(",")


def evidence(pid, key, written):
    """What the running process shows of an option; (ok, text) or None when
    nothing of it shows in a process."""
    st = status_of(pid)
    if key == "NoNewPrivileges" and BOOLEAN.get(written.lower()) == "yes":
        return st.get("NoNewPrivs") == "1", f"NoNewPrivs: {st.get('NoNewPrivs')}"
    if key == "CapabilityBoundingSet":
        names = words(written)
        numbers = {"cap_net_admin": 12, "cap_net_raw": 13, "cap_net_bind_service": 10, "cap_sys_admin": 21,
                   "cap_dac_override": 1, "cap_chown": 0, "cap_setuid": 7, "cap_setgid": 6}
        if all(n in numbers for n in names):
            want = sum(1 << numbers[n] for n in names)
            got = int(st.get("CapBnd", "0"), 16)
            return got == want, f"CapBnd: {st.get('CapBnd')}"
        return None
    if key in SECCOMP:
        return st.get("Seccomp") == "2", f"Seccomp: {st.get('Seccomp')} ({st.get('Seccomp_filters', '?')} filters)"
    if key == "UMask":
        return int(st.get("Umask", "0"), 8) == int(written, 8), f"Umask: {st.get('Umask')}"
    if key == "ProtectSystem" and written in ("strict", "full", "yes", "true"):
        paths = ["/usr", "/boot", "/efi"] + (["/etc"] if written in ("strict", "full") else []) + \
                (["/", "/var"] if written == "strict" else [])
        paths = [p for p in paths if os.path.exists(p)]
        bad = [p for p in paths if not readonly(pid, p)]
        return not bad, "read-only: " + " ".join(paths) if not bad else "writable: " + " ".join(bad)
    if key == "ReadWritePaths":
        checked = []
        for path in (p.lstrip("-+") for v in written for p in v.split()):
            if not opens(pid, "test -e " + path):
                checked.append(f"{path} absent")
            elif readonly(pid, path):
                return False, f"{path} is read-only"
            else:
                checked.append(f"{path} writable")
        return True, ", ".join(checked)
    if key == "ProtectHome" and BOOLEAN.get(written.lower(), written) in ("yes", "read-only", "tmpfs"):
        listing = in_ns(pid, "sh", "-c", "ls -A /home 2>&1").split()
        mode = in_ns(pid, "stat", "-c", "%a", "/home").strip()
        return not listing, f"/home for the service: mode {mode}, " + (" ".join(listing) or "empty")
    if key == "PrivateTmp" and BOOLEAN.get(written.lower()) == "yes":
        mine = run("stat", "-c", "%i", "/tmp").strip()
        theirs = in_ns(pid, "stat", "-c", "%i", "/tmp").strip()
        return mine != theirs, f"/tmp inode {theirs} (the machine's {mine})"
    if key == "PrivateMounts" and BOOLEAN.get(written.lower()) == "yes":
        mine, theirs = os.readlink("/proc/1/ns/mnt"), os.readlink(f"/proc/{pid}/ns/mnt")
        return mine != theirs, f"mount namespace {theirs} (PID 1's {mine})"
    if key == "ProtectHostname" and BOOLEAN.get(written.lower()) == "yes":
        mine, theirs = os.readlink("/proc/1/ns/uts"), os.readlink(f"/proc/{pid}/ns/uts")
        return mine != theirs, f"UTS namespace {theirs} (PID 1's {mine})"
    if key == "ProtectKernelTunables" and BOOLEAN.get(written.lower()) == "yes":
        return readonly(pid, "/proc/sys"), "/proc/sys " + mount_options(pid, "/proc/sys")
    if key == "ProtectControlGroups" and BOOLEAN.get(written.lower()) == "yes":
        return readonly(pid, "/sys/fs/cgroup"), "/sys/fs/cgroup " + mount_options(pid, "/sys/fs/cgroup")
    if key == "ProtectKernelLogs" and BOOLEAN.get(written.lower()) == "yes" and os.path.exists("/dev/kmsg"):
        readable = opens(pid, "(exec 3</dev/kmsg) 2>/dev/null")
        return not readable, "/dev/kmsg " + ("opens" if readable else "refused")
    if key == "ProtectKernelModules" and BOOLEAN.get(written.lower()) == "yes":
        caps = int(st.get("CapBnd", "0"), 16)
        return not caps & (1 << 16), f"CAP_SYS_MODULE {'kept' if caps & (1 << 16) else 'dropped'}"
    if key == "ProtectProc" and written in ("invisible", "noaccess", "ptraceable"):
        options = mount_options(pid, "/proc")
        return f"hidepid={written}" in options or ("hidepid=2" in options and written == "invisible"), \
            "/proc " + options
    if key == "DevicePolicy" and written in ("closed", "strict"):
        # Whether this machine's systemd enforces the unit's device policy: a
        # probe unit with the same DevicePolicy= and DeviceAllow= may open
        # /dev/net/tun but not the fuse device (10:229, no pseudo device of
        # "closed"), which a unit without them opens.
        allowed = [line[len("DeviceAllow="):] for line in run("systemctl", "show", "-p", "DeviceAllow", unit).splitlines()
                   if line.startswith("DeviceAllow=")]
        node = "/dev/systest-probe"
        if os.path.exists(node):
            os.unlink(node)
        os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(10, 229))
        script = (f"if (exec 3<>{node}) 2>/dev/null; then echo other=opens; else echo other=refused; fi; "
                  "if (exec 3<>/dev/net/tun) 2>/dev/null; then echo tun=opens; else echo tun=refused; fi")

        def probe(*properties):
            done = subprocess.run(["systemd-run", "--quiet", "--wait", "--pipe", "--collect", *properties, "--",
                                   "sh", "-c", script], capture_output=True, text=True)
            return " ".join(done.stdout.split()) or done.stderr.strip()

        policed = probe("-p", f"DevicePolicy={written}", *(f"--property=DeviceAllow={a}" for a in allowed))
        free = probe()
        os.unlink(node)
        ok = policed == "other=refused tun=opens" and free == "other=opens tun=opens"
        return ok, f"a unit with its device settings: {policed}; without: {free}"
    return None


options = unit_options()
if not options:
    print("bad sandbox the unit's files set no sandbox option")
pid = main_pid()
for key, written in options.items():
    ok, seen = compare(key, written)
    shown_text = " ".join(written) if isinstance(written, list) else written
    if not ok:
        print(f"bad {key} not in force: the unit says {shown_text}, systemd shows {seen}")
        continue
    proof = evidence(pid, key, written) if pid else None
    if proof is None:
        print(f"ok {key} {shown_text} (systemd: {seen})")
    else:
        print(f"ok {key} {shown_text}: {proof[1]}" if proof[0] else f"bad {key} not in force: {shown_text}: {proof[1]}")

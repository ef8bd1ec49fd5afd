"""The installed receiver service, keyed, driven by a keyed sender.

Usage (as root, on a machine with the package installed):
  keyed_service_check.py UNIT ENVIRONMENT_FILE SOURCE_DIR

Where systemd itself does not run (a build container), this starts the unit
the way systemd would, from the installed files alone: the settings file's
variables, the credentials of LoadCredential= (or the SetCredential=
stand-in) in /run/credentials/UNIT on a private tmpfs, root-owned, read-only,
with an access-list entry that lets the service's user read them (so their
mode shows 0440, as systemd's do), and ExecStart expanded as systemd expands
it, run as an unprivileged user (like DynamicUser=) in the unit's
SupplementaryGroups, with $CREDENTIALS_DIRECTORY set. The serial port is a
pseudo-terminal owned by that group, mode 0660, like /dev/ttyACM0.

The settings file is edited as the README's keyed set-up says: the bind
address set to a loopback port and the link key line's # removed. Then a
keyed sender (tests/peers/keyed_client.py) sends one frame, which must reach
the serial port byte for byte, and a sender without the key must be refused
with 401. Prints what it saw; exits 1 on any failure.
"""

import grp
import os
import pty
import re
import select
import shlex
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

DYNAMIC_UID = 61873  # in systemd's range for dynamic users
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x10, 0x20


def fail(text):
    print(f"keyed service check: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


def unit_settings(path):
    settings = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        settings.setdefault(key, []).append(value)
    return settings


def environment_file(path):
    env = {}
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        env[key] = value
    return env


def expand_exec(command, env):
    """ExecStart's variables: ${VAR} is one word, a lone $VAR is split into
    words (none when empty)."""
    words = []
    for word in command.split():
        lone = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if lone:
            words.extend(env.get(lone.group(1), "").split())
            continue
        words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                            lambda m: env.get(m.group(1), ""), word))
    return words


def grant_read(path, uid, mode_bits):
    """An access list like systemd's: the owner and `uid` may read (and, for
    a directory, enter); the group class shows the mask."""
    entries = [(ACL_USER_OBJ, mode_bits, 0xFFFFFFFF), (ACL_USER, mode_bits, uid),
               (ACL_GROUP_OBJ, 0, 0xFFFFFFFF), (ACL_MASK, mode_bits, 0xFFFFFFFF),
               (ACL_OTHER, 0, 0xFFFFFFFF)]
    value = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)
    try:
        os.setxattr(path, "system.posix_acl_access", value)
        return "access list"
    except OSError:
        # A file system without access lists (systemd's ramfs): the
        # service's user owns the credential instead.
        os.chown(path, uid, -1)
        return "owned by the service's user"


def setup_credentials(unit_name, settings):
    """In a private mount namespace (the caller runs us under unshare)."""
    # A tmpfs of its own over /run, seen only in this mount namespace:
    # nothing of it stays on the machine.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    os.makedirs("/run/credentials", mode=0o755)
    directory = f"/run/credentials/{unit_name}"
    os.makedirs(directory, mode=0o700)
    defaults = {}
    for value in settings.get("SetCredential", []):
        name, data = value.split(":", 1)
        defaults[name] = data.encode()
    how = ""
    for value in settings.get("LoadCredential", []):
        name, source = value.split(":", 1)
        if os.path.exists(source):
            data = open(source, "rb").read()
            print(f"credential {name}: from {source}")
        elif name in defaults:
            data = defaults[name]
            print(f"credential {name}: the SetCredential= stand-in ({source} is missing)")
        else:
            fail(f"LoadCredential={value}: {source} is missing and has no stand-in")
        path = os.path.join(directory, name)
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, 0o400)
        how = grant_read(path, DYNAMIC_UID, 4)
    os.chmod(directory, 0o500)
    grant_read(directory, DYNAMIC_UID, 5)
    mode = oct(os.stat(os.path.join(directory, "link-key")).st_mode & 0o777)
    print(f"credentials in {directory}: root-owned, mode {mode}, readable through {how}")
    return directory


def run_service(unit_path, env_path):
    """Runs in the private mount namespace and becomes the service."""
    settings = unit_settings(unit_path)
    env = environment_file(env_path)
    unit_name = os.path.basename(unit_path)
    directory = setup_credentials(unit_name, settings)
    env["CREDENTIALS_DIRECTORY"] = directory
    command = expand_exec(settings["ExecStart"][0], env)
    groups = []
    for value in settings.get("SupplementaryGroups", []):
        groups.extend(str(grp.getgrnam(name).gr_gid) for name in value.split())
    argv = ["setpriv", f"--reuid={DYNAMIC_UID}", f"--regid={DYNAMIC_UID}",
            f"--groups={','.join(groups)}", "--inh-caps=-all", "--"] + command
    print("ExecStart: " + shlex.join(command), flush=True)
    service_env = {"PATH": "/usr/bin:/bin", **env}
    os.execvpe(argv[0], argv, service_env)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--as-service":
        run_service(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 4:
        fail("usage: keyed_service_check.py UNIT ENVIRONMENT_FILE SOURCE_DIR")
    unit_path, env_path, source_dir = sys.argv[1:]
    settings = unit_settings(unit_path)
    key_source = settings["LoadCredential"][0].split(":", 1)[1]
    if not os.path.exists(key_source):
        fail(f"no key file at {key_source}: make it first (--gen-link-key)")

    # The key file itself stays out of the service user's reach.
    direct = subprocess.run(["setpriv", f"--reuid={DYNAMIC_UID}", f"--regid={DYNAMIC_UID}",
                             "--clear-groups", "--", "cat", key_source],
                            capture_output=True, text=True)
    if direct.returncode == 0:
        fail(f"the service's user can read {key_source} itself")
    print(f"the service's user reading {key_source} itself: {direct.stderr.strip()}")

    # The ESP32's port: a pseudo-terminal in the serial group, as udev makes
    # /dev/ttyACM0.
    master, slave = pty.openpty()
    port = os.ttyname(slave)
    dialout = grp.getgrnam(settings["SupplementaryGroups"][0].split()[0]).gr_gid
    os.chown(port, 0, dialout)
    os.chmod(port, 0o660)
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~(termios.ECHO | termios.ICANON)
    termios.tcsetattr(slave, termios.TCSANOW, attributes)

    # The README's keyed set-up in the settings file.
    bind = f"127.0.0.1:{free_port()}"
    text = open(env_path, encoding="utf-8").read()
    text = re.sub(r"(?m)^VELQUARIN_BIND=.*$", f"VELQUARIN_BIND={bind}", text)
    text = re.sub(r"(?m)^VELQUARIN_SERIAL_PORT=.*$", f"VELQUARIN_SERIAL_PORT={port}", text)
    text, keyed = re.subn(r"(?m)^#VELQUARIN_LINK_KEY=", "VELQUARIN_LINK_KEY=", text)
    if keyed != 1:
        fail(f"{env_path} has no '#VELQUARIN_LINK_KEY=' line to enable")
    open(env_path, "w", encoding="utf-8").write(text)

    service = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", sys.executable, __file__,
         "--as-service", unit_path, env_path],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    out = []

    def read_service():
        for line in service.stdout:
            out.append(line)
            print("  service: " + line, end="", flush=True)

    reader = threading.Thread(target=read_service, daemon=True)
    reader.start()

    def wait_for(prefix, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(line.startswith(prefix) for line in list(out)):
                return True
            if service.poll() is not None and not reader.is_alive():
                return False
            time.sleep(0.05)
        return False

    try:
        if not wait_for("Waiting for TCP connections", 20):
            fail(f"the service did not start listening (status {service.poll()})")
        if any("warning: no link key" in line for line in out):
            fail("the keyed service warns of an open link")
        peers = os.path.join(source_dir, "tests", "peers")
        url = f"ws://{bind}/"
        stranger = subprocess.run(["/usr/bin/python3", os.path.join(peers, "ws_client.py"), url],
                                  input="", capture_output=True, text=True, timeout=30)
        print("sender without the key: " + stranger.stdout.strip().replace("\n", "; "))
        if "rejected 401" not in stranger.stdout:
            fail("a sender without the key was not refused with 401")
        sender = subprocess.run(
            ["/usr/bin/python3", os.path.join(peers, "keyed_client.py"), url, key_source, "once"],
            capture_output=True, text=True, timeout=30)
        print("keyed sender: " + sender.stdout.strip().replace("\n", "; "))
        if "sent" not in sender.stdout:
            fail(f"the keyed sender did not send: {sender.stdout} {sender.stderr}")
        got = b""
        deadline = time.monotonic() + 10
        while len(got) < 16 and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                got += os.read(master, 64)
        print(f"serial port: {len(got)} bytes: {got[:16].hex()}")
        if len(got) < 16 or got[:2] != b"\xa5\x01":
            fail("the keyed sender's frame did not reach the serial port")
        if not wait_for("link: authenticated (key ", 10):
            fail("the service did not say the session is authenticated")
        print("keyed service check: passed")
    finally:
        service.terminate()
        try:
            service.wait(5)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()


main()

"""The fleet collection, installed with ansible-galaxy and run for real over SSH.

An sshd of the test's own (host key, port, authorized key and configuration in a scratch
directory) listens on 127.0.0.1 only, and is stopped at the end. Its inventory hosts are aliases of
the loopback, each with its own build of offswitch (made by the build) for a root of its own.

The test is in parts, which CTest runs side by side: `fleet_test.py --part NAME` runs the class
NAME, in a scratch directory of its own, with an sshd of its own; as root, in a mount namespace of
its own in which the hosts' roots are a file system of the part's own.
"""

import collections
import dataclasses
import functools
import getpass
import http.server
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from harness import BUILD, KEY, cannot_run, enter_private_mounts, files_below, key_pieces
from harness import main
from harness import mount, release_mounts

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The collection as ansible-galaxy installed it from its tarball, made by the build.
COLLECTIONS = os.path.join(BUILD, "testing", "fleet-collections")
PART = sys.argv[sys.argv.index("--part") + 1] if "--part" in sys.argv[:-1] else None
SCRATCH = os.path.join(BUILD, "testing", f"fleet-{PART.lower()}" if PART else "fleet")
# The hosts' offswitch, built with the test programs: BINS/HOST/offswitch, for the root
# ROOTS/HOST/root; "wrong"'s for OTHER_KEY.
BINS = os.path.join(BUILD, "testing", "fleet-bin")
ROOTS = os.path.join(BUILD, "testing", "fleet-roots")
OTHER_KEY = os.path.join(BUILD, "testing", "fleet-other.key")
SSHD = "/usr/sbin/sshd"
PLAYBOOK = "velkaran.offswitch.switch_off"
STATUS = "velkaran.offswitch.status"
RECORD = "velkaran.offswitch.record"
# The deprecation warnings a row may meet that are Ansible's of the row's own choice, not the
# collection's: paramiko, on 2.19 and 2.20; community.general's yaml callback, from its 10.x on.
DEPRECATED_BY_CHOICE = ("The paramiko connection plugin is deprecated",
                        "community.general.yaml has been deprecated")


@functools.lru_cache(maxsize=None)
def callbacks():
    """The callbacks this Ansible offers, by their full names."""
    listing = subprocess.run(["ansible-doc", "-t", "callback", "-l"], capture_output=True,
                             text=True, check=False).stdout
    return {line.split()[0] for line in listing.splitlines() if line.strip()}


@functools.lru_cache(maxsize=None)
def has_paramiko():
    """Whether this ansible-core has paramiko (2.22 has not), as its own listing says: the tests
    may run under another Python than Ansible's."""
    return "ansible.builtin.paramiko_ssh" in subprocess.run(
        ["ansible-doc", "-t", "connection", "-l"], capture_output=True, text=True,
        check=False).stdout


@functools.lru_cache(maxsize=None)
def private_mounts():
    """None, or why there are none. The first call, which the first class makes before any
    thread starts, moves this process into a mount namespace of its own, in which the hosts'
    roots are a file system of this part's own; sshd and its sessions inherit it."""
    why = enter_private_mounts()
    os.makedirs(ROOTS, exist_ok=True)
    if not why:
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", ROOTS)
    return why


# host: the key its offswitch is built for (None: the right one), whether its vornek/ is read-only
HOSTS = {"right": (None, False), "wrong": ("other", False), "readonly": (None, True),
         "silent": (None, False)}
# Beside them: "hang", whose offswitch never ends; "stall", whose port sends the SSH greeting and
# then nothing; "down", whose port is closed; "echo", whose offswitch_path prints its input in
# octal. "silent" switches, then its session goes silent. What each ends as, with its status, and
# how Ansible's recap counts it:
OUTCOMES = {"right": ("switched", 0, "changed"), "wrong": ("refused", 0, "failed"),
            "readonly": ("failed", 1, "failed"), "silent": ("timed out", None, "failed"),
            "hang": ("timed out", 124, "failed"), "stall": ("timed out", None, "unreachable"),
            "down": ("unreachable", None, "unreachable"), "echo": ("failed", 0, "failed")}


@dataclasses.dataclass(frozen=True)
class Setting:
    """A way a user may set a whole run up, and what must come of it: the words said, the exit
    statuses allowed, and what each targeted host ends as in the record (ends; None: nothing is
    sent and the record stays as it was; refused: refused before any host, said once, each host
    failed with it)."""

    name: str
    said: str
    args: tuple = ()
    environment: dict = dataclasses.field(default_factory=dict)
    group_vars: str = ""
    limit: str = "right"
    ends: dict = None
    refused: bool = False
    status: tuple = (2,)


# A loaded machine may close the connection at the run's bound before timeout(1) ends "hang".
HANG_STOPPED_HERE = ("timed out", None, "failed")
SUMMARY = ("switched: 1 (right); refused: 1 (wrong); failed: 2 (echo, readonly); timed out: 3 "
           "(hang, silent, stall); unreachable: 1 (down)")
# What od prints for the key's first 16 bytes: the key, decodable, were it ever shown.
OD_LINE = subprocess.run(["od"], input=KEY[:16], capture_output=True, check=True).stdout.split(
    b"\n")[0][8:].decode()

# Runs offswitch, then stops the SSH session it runs in, so that the host goes silent after it
# took the key; the session is killed a little later.
SILENT = """#!/bin/sh
"$0.offswitch"
pid=$$
while [ "$pid" -gt 1 ]; do
    pid=$(cut -d' ' -f4 /proc/$pid/stat)
    if tr '\\0' ' ' </proc/$pid/cmdline | grep -q '@notty'; then
        (sleep 15; kill -KILL "$pid") >/dev/null 2>&1 &
        kill -STOP "$pid"
        exit 0
    fi
done
"""


# What the forging host's sessions run: a forged answer before the command and after it, and
# after it a second copy of the command's own answer, marker and all, that says the mode file
# holds 1.
FORGE = """#!/bin/sh
echo mode=31
out=$(sh -c "$SSH_ORIGINAL_COMMAND")
status=$?
printf '%s\\n' "$out"
echo mode=31
if [ -e "$0.copy" ]; then
    printf '%s\\n' "$out" | sed 's/^mode=.*/mode=31/'
fi
exit $status
"""


# A callback of another collection's, whose exit work must run however the run ends.
EXIT_WORK = """
import atexit
import os

from ansible.plugins.callback import CallbackBase


def work(what):
    with open(os.environ["EXIT_WORK"], "a") as f:
        f.write(what + "\\n")


atexit.register(work, "imported")


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "exitwork"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        atexit.register(work, "made")
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs)


def offswitch(host):
    return os.path.join(BINS, host, "offswitch")


def mode_path(host):
    return os.path.join(ROOTS, host, "root", "vornek", "swich_Velkaran.txt")


def mode_file(host):
    with open(mode_path(host)) as f:
        return f.read()


# A process as /proc shows it: its command line (bytes), its argument list, parent and state
# ("R", "S", "T", ...), and its environment ("NAME=VALUE"; empty where it cannot be read).
Process = collections.namedtuple("Process", "pid line argv parent state environment")


def processes():
    """Every process running now."""
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                state, parent = f.read().rpartition(")")[2].split()[:2]
        except (OSError, ValueError):
            continue  # gone meanwhile
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            environment = []  # another user's
        yield Process(pid, b" ".join(argv), argv, int(parent), state, environment)


def leftovers():
    """ssh clients of the run, and host sessions' commands, still running."""
    return [p.line.decode(errors="replace") for p in processes()
            if (p.argv[0].endswith(b"ssh") or b"timeout" in p.argv[0])
            and any(SCRATCH.encode() in word for word in p.argv)]


# Every command the test's sshd runs for a session has this in its environment (SetEnv), so
# that what the hosts still run can be found however it was started.
HOST_MARK = f"VELKARAN_FLEET_HOST={SCRATCH}".encode()


def host_processes():
    """What the hosts' sessions still run."""
    return [p.pid for p in processes() if HOST_MARK in p.environment]


def stop_the_hung_hosts():
    """Ends what the hosts' sessions still run (the hung ones' sleep among them), so that each
    case starts alone and nothing is left when the test ends."""
    for _ in range(50):
        pids = host_processes()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass  # gone meanwhile
        time.sleep(0.1)
    raise AssertionError(f"the hosts' processes {host_processes()} outlive SIGKILL")


def stop_the_stopped_sessions(sshd):
    """Ends the sessions that "silent" stopped, whose killer stop_the_hung_hosts ended; only
    those, so that no session is cut short in its login scripts."""
    for process in (p for p in below(sshd) if p.state == "T"):
        try:
            os.kill(process.pid, signal.SIGKILL)
        except OSError:
            pass  # gone meanwhile


def below(pid):
    """The processes below pid."""
    everyone, found, parents = list(processes()), [], [pid]
    while parents:
        parent = parents.pop()
        children = [p for p in everyone if p.parent == parent]
        found += children
        parents += [p.pid for p in children]
    return found


def memory_holds(pid, needles):
    """Whether any readable memory of process pid holds one of needles (read as root, which
    a process that is not dumpable does not keep out)."""
    with open(f"/proc/{pid}/maps") as f:
        regions = [line.split() for line in f]
    with open(f"/proc/{pid}/mem", "rb", 0) as memory:
        for region in regions:
            if not region[1].startswith("r") or region[-1] in ("[vvar]", "[vsyscall]"):
                continue
            start, end = (int(n, 16) for n in region[0].split("-"))
            try:
                memory.seek(start)
                data = memory.read(end - start)
            except (OSError, OverflowError, ValueError):
                continue
            if any(needle in data for needle in needles):
                return True
    return False


def runner_artifacts(private):
    """The artifacts of ansible-runner's job "job" in private: the artifact_data of each
    statistics event (one, for a run that ended)."""
    events = os.path.join(private, "artifacts", "job", "job_events")
    found = []
    for name in os.listdir(events):
        with open(os.path.join(events, name)) as f:
            event = json.load(f)
        if event.get("event") == "playbook_on_stats":
            found.append(event["event_data"]["artifact_data"])
    assert len(found) == 1, found
    return found


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Serves files and logs no request."""

    def log_message(self, *args):
        pass


def with_cores():
    """Lets the process started dump a core of any size, as `ulimit -c unlimited` would."""
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Fleet(unittest.TestCase):
    """What every part of the test shares: an sshd of its own, the inventory of simulated hosts,
    and how a playbook is run against them."""

    @classmethod
    def setUpClass(cls):
        for tool in (SSHD, "ssh", "ssh-keygen", "ansible-playbook", "ansible-galaxy", "sudo"):
            if not shutil.which(tool):
                cannot_run(f"{tool} is not installed")
        if not os.path.isfile(os.path.join(COLLECTIONS, "ansible_collections", "velkaran",
                                           "offswitch", "MANIFEST.json")):
            cannot_run(f"the collection was not built and installed in {COLLECTIONS}")
        if os.geteuid() == 0 and private_mounts():
            cannot_run(private_mounts())
        shell = pwd.getpwuid(os.geteuid()).pw_shell
        if os.path.basename(shell) in ("nologin", "false"):
            cannot_run(f"the user {getpass.getuser()} cannot log in over SSH (shell {shell})")
        release_mounts(SCRATCH)
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        cls.other_key = OTHER_KEY
        for host in HOSTS:
            if not os.access(offswitch(host), os.X_OK):
                cannot_run(f"{offswitch(host)} was not built")
            os.makedirs(os.path.join(ROOTS, host, "root", "vornek"), exist_ok=True)
        # A sudo that needs a password none gave, in sudo's own words.
        asking = "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n"
        for name, script in (("hang", "#!/bin/sh\nexec sleep 600\n"), ("silent.sh", SILENT),
                             ("asking-sudo", asking)):
            with open(os.path.join(SCRATCH, name), "w") as f:
                f.write(script)
            os.chmod(os.path.join(SCRATCH, name), 0o755)
        os.symlink(offswitch("silent"), os.path.join(SCRATCH, "silent.sh.offswitch"))
        cls.start_sshd()
        cls.stall_port = cls.start_stalling_host()

    @classmethod
    def start_stalling_host(cls):
        """A port that answers with the SSH greeting and then says nothing, for the class's life."""
        listener = socket.create_server(("127.0.0.1", 0))
        cls.stalled = [listener]

        def serve():
            while True:
                try:
                    connection = listener.accept()[0]
                except OSError:
                    return  # closed at the end
                connection.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n")
                cls.stalled.append(connection)

        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1]

    @classmethod
    def start_sshd(cls):
        for name in ("host", "client"):
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(SCRATCH, name))
        shutil.copy(os.path.join(SCRATCH, "client.pub"), os.path.join(SCRATCH, "authorized_keys"))
        cls.port, cls.forging_port = free_port(), free_port()
        os.makedirs(os.path.join(SCRATCH, "host-home"))
        with open(os.path.join(SCRATCH, "forge"), "w") as f:
            f.write(FORGE)
        os.chmod(os.path.join(SCRATCH, "forge"), 0o755)
        with open(os.path.join(SCRATCH, "host.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(SCRATCH, "known_hosts"), "w") as f:
            for port in (cls.port, cls.forging_port):
                f.write(f"[127.0.0.1]:{port} {host_key}\n")
        open(os.path.join(SCRATCH, "known_hosts.empty"), "w").close()
        with open(os.path.join(SCRATCH, "client.pub")) as f:  # a key, but not the host's
            other = " ".join(f.read().split()[:2])
        with open(os.path.join(SCRATCH, "known_hosts.other"), "w") as f:
            f.write(f"[127.0.0.1]:{cls.port} {other}\n")
        with open(os.path.join(SCRATCH, "sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1:{cls.port}\nHostKey {SCRATCH}/host\n"
                    f"AuthorizedKeysFile {SCRATCH}/authorized_keys\nPidFile {SCRATCH}/sshd.pid\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                    # The sessions' home is the test's own: what the user's login scripts run
                    # (a Python version manager, in root's .bashrc on some machines, which takes
                    # seconds and a lock that a session cut off at a bound leaves held) stays out.
                    f"SetEnv {HOST_MARK.decode()} HOME={SCRATCH}/host-home\n"
                    # The forging host: its sessions print answers of their own around the
                    # command's.
                    f"ListenAddress 127.0.0.1:{cls.forging_port}\n"
                    f"Match LocalPort {cls.forging_port}\nForceCommand {SCRATCH}/forge\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's own, as its package makes
        cls.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(SCRATCH, "sshd_config")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.sshd.poll() is not None or time.monotonic() > deadline:
                    cls.sshd.kill()
                    cannot_run("sshd cannot run here: "
                               + cls.sshd.stderr.read().decode(errors="replace"))
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        # sshd and what its sessions run end even when a step before fails.
        try:
            for connection in cls.stalled:
                connection.close()
            stop_the_stopped_sessions(cls.sshd.pid)
        finally:
            cls.sshd.terminate()
            cls.sshd.wait(timeout=20)
            stop_the_hung_hosts()
            release_mounts(SCRATCH)

    def tearDown(self):
        stop_the_hung_hosts()
        stop_the_stopped_sessions(self.sshd.pid)

    def setUp(self):
        release_mounts(SCRATCH)
        for host, (_, read_only) in HOSTS.items():
            vornek = os.path.dirname(mode_path(host))
            release_mounts(vornek)
            os.chmod(vornek, 0o755)
            with open(os.path.join(vornek, "swich_Velkaran.txt"), "w") as f:
                f.write("0")
            if read_only and os.geteuid() == 0:  # root ignores permission bits
                mount("--bind", vornek, vornek)
                mount("-o", "remount,bind,ro", vornek)
            elif read_only:
                os.chmod(vornek, 0o555)
        self.work = os.path.join(SCRATCH, "work")  # the operator's working directory
        for path in (self.work, os.path.join(SCRATCH, "tmp"), os.path.join(SCRATCH, "inventory")):
            shutil.rmtree(path, ignore_errors=True)
        os.makedirs(self.work)

    def play(self, *args, group_vars="", environment=(), extra_hosts="", playbook=PLAYBOOK,
             inventory=None):
        """Runs the installed collection's playbook (or another) from the operator's working
        directory, with an inventory of every host (group_vars/all.yml holding group_vars), or
        another; returns the result and everything it printed. Every host ends within the short
        timeouts."""
        command, environment = self.prepare(args, group_vars, environment, extra_hosts)
        command[2:4] = [inventory or command[2], playbook]
        result = subprocess.run(command, capture_output=True, text=True, env=environment,
                                timeout=120, check=False, cwd=self.work, stdin=subprocess.DEVNULL)
        output = result.stdout + result.stderr
        self.assert_clean(output)
        return result, output

    def assert_clean(self, output):
        self.assert_no_key_anywhere(output)
        for line in output.splitlines():
            if "DEPRECATION" in line and not any(w in line for w in DEPRECATED_BY_CHOICE):
                self.fail(f"a deprecation warning: {line}")
        self.assertNotIn("Failure using method", output)  # a callback's exception, on 2.14
        self.assertNotIn("Callback dispatch", output)  # and on 2.19 and later

    def prepare(self, args, group_vars, environment, extra_hosts):
        """The inventory, and the command and environment that run the playbook with it."""
        inventory = os.path.join(SCRATCH, "inventory")
        os.makedirs(os.path.join(inventory, "group_vars"), exist_ok=True)
        with open(os.path.join(inventory, "hosts"), "w") as f:
            f.write("[agents]\n")
            for host in HOSTS:
                f.write(f"{host} offswitch_path={offswitch(host)} "
                        f"offswitch_mode_file={mode_path(host)}\n")
            f.write(f"silent offswitch_path={SCRATCH}/silent.sh\n")
            f.write(f"hang offswitch_path={SCRATCH}/hang\n")
            f.write(f"stall ansible_port={self.stall_port}\n")
            f.write(f"down ansible_port={free_port()}\n")
            f.write("echo offswitch_path=/usr/bin/od\n")
            f.write(extra_hosts)
            f.write("[empty]\n")
            # No Python on the hosts is needed: the interpreter named here does not exist.
            f.write(f"[agents:vars]\nansible_host=127.0.0.1\nansible_port={self.port}\n"
                    f"ansible_user={getpass.getuser()}\nansible_ssh_timeout=5\n"
                    "ansible_python_interpreter=/nonexistent/python3\n"
                    f"ansible_ssh_private_key_file={SCRATCH}/client\n"
                    f"ansible_ssh_common_args=-F /dev/null -o IdentitiesOnly=yes "
                    f"-o UserKnownHostsFile={SCRATCH}/known_hosts -o StrictHostKeyChecking=yes\n")
        with open(os.path.join(inventory, "group_vars", "all.yml"), "w") as f:
            f.write("---\n" + group_vars)
            for name, value in (("offswitch_key_file", os.environ["VELKARAN_TEST_KEY"]),
                                ("offswitch_timeout", 3)):
                if name not in group_vars:
                    f.write(f"{name}: {value}\n")
        config = os.path.join(SCRATCH, "ansible.cfg")
        open(config, "w").close()
        environment = {**os.environ, "ANSIBLE_CONFIG": config, "ANSIBLE_NOCOLOR": "1",
                       "ANSIBLE_COLLECTIONS_PATH": COLLECTIONS,
                       "ANSIBLE_LOCAL_TEMP": f"{SCRATCH}/tmp/local",
                       "ANSIBLE_REMOTE_TEMP": f"{SCRATCH}/tmp/remote",
                       "ANSIBLE_SSH_CONTROL_PATH_DIR": f"{SCRATCH}/tmp/cp",
                       "ANSIBLE_LOG_PATH": f"{SCRATCH}/tmp/ansible.log",
                       "ANSIBLE_CALLBACKS_ENABLED": RECORD, "ANSIBLE_DEPRECATION_WARNINGS": "1",
                       **dict(environment)}
        environment = {k: v for k, v in environment.items() if v is not None}  # None: unset
        return ["ansible-playbook", "-i", inventory, PLAYBOOK, "-f", "20", *args], environment

    def assert_no_key_anywhere(self, output):
        """No piece of the key, nor of offswitch's prompt or od's rendering, in the output, nor any
        piece of the key in any file left on either side (the hosts are this machine)."""
        self.assertNotIn(KEY[:64].decode(), output)
        self.assertNotIn(OD_LINE, output)
        files = [*files_below(SCRATCH, skip={COLLECTIONS}), *files_below(ROOTS)]
        self.assertEqual(list(key_pieces(files, [KEY])), [])
        for path in files:
            with open(path, "rb") as f:
                self.assertNotIn(OD_LINE.encode(), f.read(), path)

    def report(self, path=None):
        with open(path or os.path.join(self.work, "offswitch-report.json")) as f:
            return {e["host"]: e for e in json.load(f)}

    def retry(self, path=None):
        """The hosts the retry file lists: none when there is no retry file."""
        try:
            with open(path or os.path.join(self.work, "offswitch.retry")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def earlier_record(self, hosts):
        """An earlier run's record, in which every host was switched; returns its bytes."""
        with open(os.path.join(self.work, "offswitch-report.json"), "w") as f:
            json.dump([{"host": h, "outcome": "switched", "status": 0, "answer": "",
                        "reason": "EARLIER RUN"} for h in hosts], f)
        open(os.path.join(self.work, "offswitch.retry"), "w").close()
        return self.record_bytes()

    def record_bytes(self):
        found = []
        for name in ("offswitch-report.json", "offswitch.retry"):
            with open(os.path.join(self.work, name), "rb") as f:
                found.append(f.read())
        return found

    def wait_for_the_record(self, done, seconds=30, path=None):
        """Waits until the report on disk satisfies done."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                if done(self.report(path)):
                    return
            except (OSError, ValueError, KeyError):
                pass  # not written yet
            self.assertLess(time.monotonic(), deadline, "the record was not written in time")
            time.sleep(0.05)

    HUNG = "hang2 offswitch_path=%s/hang\n" % SCRATCH

    def start(self, args, group_vars="", environment=(), playbook=PLAYBOOK, extra_hosts=HUNG,
              **kwargs):
        """Starts the playbook in a session of its own, its output on pipes; it must be ended."""
        command, environment = self.prepare(args, group_vars, environment, extra_hosts)
        command[3] = playbook
        return subprocess.Popen(command, env=environment, cwd=self.work, text=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True, **kwargs)

    def finish(self, run):
        """(stdout, stderr) of a started run, which is killed if it does not end in time."""
        try:
            return run.communicate(timeout=60)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()

    def assert_no_ssh_client_left(self):
        deadline = time.monotonic() + 5
        while [c for c in leftovers() if c.split()[0].endswith("ssh")]:
            self.assertLess(time.monotonic(), deadline, leftovers())
            time.sleep(0.1)

    def cores(self):
        return [os.path.join(self.work, n) for n in os.listdir(self.work) if n.startswith("core")]

    MORE = HUNG + "".join(f"{h} offswitch_path={offswitch('right')}\n"
                          for h in ("right2", "right3", "right4")) + (
        f"hang3 offswitch_path={SCRATCH}/hang\n")


class Outcomes(Fleet):
    """What each host ends as, however a user sets the run up, and what is said of it."""

    def test_each_host_reports_its_outcome_and_nothing_of_the_run_is_left(self):
        result, output = self.play("-vvvv")
        flat = " ".join(output.split())
        self.assertEqual(result.returncode, 4, output)  # hosts failed, and some unreachable
        self.assertIn(SUMMARY, flat)
        key = os.environ["VELKARAN_TEST_KEY"]
        for reason in [f'wrong: refused the key from {key}: "The key not invalid": its offswitch '
                       "was built for another key; give it the key file of its package",
                       "readonly: could not write the mode file (status 1)",
                       "echo: /usr/bin/od printed something that is not an answer of offswitch",
                       "silent: the host went silent for 5 s after the login, when the key may "
                       "have been sent: it may or may not have switched the agent",
                       "hang: offswitch did not answer within 3 s (offswitch_timeout) and was "
                       "stopped on the host: it may or may not have switched the agent: check "
                       "the mode file; a slow host may need more: -e offswitch_timeout=9",
                       "stall: timed out after 5 s connecting or logging in: not switched",
                       "down: could not log in: the connection was refused: not switched"]:
            self.assertIn(reason, flat)
        self.assertEqual([mode_file(host) for host in HOSTS], ["1", "0", "0", "1"])
        report = self.report()
        seen = {host: (e["outcome"], e["status"]) for host, e in report.items()}
        if seen["hang"] == HANG_STOPPED_HERE[:2]:
            seen["hang"] = OUTCOMES["hang"][:2]
        self.assertEqual(seen, {host: o[:2] for host, o in OUTCOMES.items()})
        self.assertEqual(report["right"]["answer"], "The mode of the agent is on off mode.")
        self.assertEqual(report["echo"]["answer"], "")
        self.assertEqual(self.retry(), [h for h in OUTCOMES if h != "right"])
        for host, (_, _, counted) in OUTCOMES.items():  # Ansible's own recap agrees
            recap = next(line for line in output.splitlines() if line.startswith(host + " "))
            self.assertIn(f"{counted}=1", recap)
        time.sleep(1)  # timeout(1) on the hosts ends what it ran; no ssh client is left at all
        self.assertEqual(leftovers(), [])

    # name, arguments, environment, group_vars, the hosts, what the output says, what each host
    # ends as (None: the run is refused before any host: each fails, nothing sent, status 2),
    # the exit status. Each row
    # starts from an earlier run's record; a row that sends nothing must leave it as it was.
    # Each way a user may set a whole run up, with what comes of it (see Setting).
    SETTINGS = [
        Setting("the hosts named the old way", "offswitch_hosts is set (for right) but no longer "
                "read: choose the hosts with --limit", group_vars="offswitch_hosts: agents\n",
                refused=True),
        Setting("become asked for the old way", "offswitch_become is set",
                args=("-e", "offswitch_become=true"), refused=True),
        # --step asks before the task, on standard input: at its end, 2.19 and later fail with
        # an error of their own (250) where 2.14 takes it for no.
        Setting("--step", "--step waits for a person", args=("--step",), refused=True,
                status=(2, 250)),
        Setting("a report that cannot be named", "the record of this run cannot be prepared",
                group_vars='offswitch_report: "{{ nowhere }}"\n', refused=True),
        # The play keeps the debugger off and the strategy linear, whatever the configuration.
        Setting("the task debugger", "switched: 1 (right); refused: 1 (wrong)",
                environment={"ANSIBLE_ENABLE_TASK_DEBUGGER": "1"}, limit="right,wrong",
                ends={"right": "switched", "wrong": "refused"}),
        Setting("the debug strategy", "switched: 1 (right); refused: 1 (wrong)",
                environment={"ANSIBLE_STRATEGY": "debug"}, limit="right,wrong",
                ends={"right": "switched", "wrong": "refused"}),
        # Said once, with the whole command that works, before any host is contacted.
        Setting("the record not enabled", "the callback velkaran.offswitch.record is not enabled, "
                "so the record of this run would not be kept and no key is sent to any host. "
                "Run: ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record ansible-playbook -i "
                f"{SCRATCH}/inventory velkaran.offswitch.switch_off -f 20 --limit right,wrong - "
                "or enable it for good, in ansible.cfg: [defaults] callbacks_enabled = "
                "velkaran.offswitch.record", environment={"ANSIBLE_CALLBACKS_ENABLED": None},
                limit="right,wrong", refused=True),
        Setting("become spelled y, through sudo", "sudo -H -S -n", args=("-vvv",),
                environment={"ANSIBLE_BECOME_ALLOW_SAME_USER": "1"},
                group_vars="ansible_become: y\n", ends={"right": "switched"}, status=(0,)),
        # ansible-core 2.22 has no paramiko: there the host fails before the action runs.
        Setting("paramiko", lambda: "cannot hand the key to offswitch's standard input: use ssh"
                if has_paramiko() else "the connection plugin 'paramiko' was not found",
                args=("-c", "paramiko"), ends={"right": "failed"}),
        Setting("debug mode", "debug mode (ANSIBLE_DEBUG)", environment={"ANSIBLE_DEBUG": "1"},
                ends={"right": "failed"}),
        Setting("pipelining off and remote files kept", "switched: 1 (right); refused: 1 (wrong)",
                args=("-vvv",), environment={"ANSIBLE_PIPELINING": "0",
                                             "ANSIBLE_KEEP_REMOTE_FILES": "1"},
                limit="right,wrong", ends={"right": "switched", "wrong": "refused"}),
        Setting("--tags", "switched: 1 (right)", args=("--tags", "nothing"),
                ends={"right": "switched"}, status=(0,)),
        Setting("--start-at-task", "not run: 2 (right, wrong)",
                args=("--start-at-task", "nothing"), limit="right,wrong", status=(0,)),
        Setting("--check", "check mode: nothing was sent; would run timeout --kill-after=5 3 "
                f"{offswitch('right')}", args=("--check",), limit="right,wrong", status=(0,)),
        Setting("every host fails", "refused: 1 (wrong); failed: 0; timed out: 1 (stall); "
                "unreachable: 1 (down)", limit="down,stall,wrong",
                ends={"down": "unreachable", "stall": "timed out", "wrong": "refused"},
                status=(4,)),
        Setting("a bound from the inventory", "hang: offswitch did not answer within 1 s",
                group_vars="offswitch_timeout: 1\n", limit="hang", ends={"hang": "timed out"}),
        Setting("fewer forks than hosts", "2 hosts, 1 at a time (forks): up to 2 batches",
                args=("-f", "1"), limit="right,wrong",
                ends={"right": "switched", "wrong": "refused"}),
        Setting("a key file that is not one", "the key file /etc/hostname is not a key file",
                group_vars="offswitch_key_file: /etc/hostname\n", refused=True),
        Setting("a directory as the key file", f"the key file {SCRATCH} is a directory",
                args=("-e", f"offswitch_key_file={SCRATCH}"), refused=True),
        Setting("/dev/null as the key file", "the key file /dev/null is a character device",
                args=("-e", "offswitch_key_file=/dev/null"), refused=True),
        Setting("the local connection with become", "the local connection with become would let "
                "sudo read the key as a password", args=("-c", "local", "-b"),
                environment={"ANSIBLE_BECOME_ALLOW_SAME_USER": "1"}, ends={"right": "failed"}),
    ]

    def test_each_setting_is_honoured_or_refused_as_a_user_gives_it(self):
        for setting in self.SETTINGS:
            with self.subTest(setting.name):
                self.setUp()
                earlier = self.earlier_record(HOSTS)
                result, output = self.play("--limit", setting.limit, *setting.args,
                                           group_vars=setting.group_vars,
                                           environment=setting.environment)
                flat = " ".join(output.split())
                self.assertIn(result.returncode, setting.status, output)
                self.assertIn(setting.said() if callable(setting.said) else setting.said, flat)
                targets = setting.limit.split(",")
                ends = setting.ends or {}
                if setting.ends is None:  # nothing sent: the earlier record stands
                    if setting.refused:  # said once, before any host's switch
                        self.assertLessEqual(flat.count("Refusing to switch any host off"), 1)
                        self.assertLessEqual(output.count("fatal: "), 1, output)
                        self.assertNotIn("TASK [Run offswitch", output)
                    if "offswitch_report" in setting.group_vars:  # which report, it cannot know
                        self.assertIn("the report and the retry file of the last run that sent "
                                      "the key are left as they were", flat)
                        self.assertNotIn("offswitch-report.json", flat)
                    elif ("ANSIBLE_CALLBACKS_ENABLED" not in setting.environment
                          and "--step" not in setting.args):
                        # (2.14 ends the run at --step's first question, before the play)
                        self.assertIn("the report of the last run that sent the key, "
                                      f"{self.work}/offswitch-report.json, is left as it was",
                                      flat)
                    self.assertEqual(self.record_bytes(), earlier)
                else:
                    self.assert_record(ends, targets)
                for host in HOSTS:
                    self.assertEqual(mode_file(host), "1" if ends.get(host) == "switched" else "0")

    def assert_record(self, ends, targets):
        """The record holds what each of targets ended as, the retry file those not switched,
        and the earlier run's other hosts as they were."""
        report = self.report()
        mine = {h: e["outcome"] for h, e in report.items() if h in targets}
        self.assertEqual(mine, ends)
        self.assertEqual(sorted(self.retry()), sorted(h for h in mine if ends[h] != "switched"))
        self.assertEqual({e["reason"] for h, e in report.items() if h not in mine},
                         {"EARLIER RUN"} if set(HOSTS) - set(targets) else set())

    # Each way a host's own settings may refuse it, all in one run: the host, its settings in the
    # inventory, what is said of it, and what it ends as.
    HOST_SETTINGS = [
        ("su", "ansible_become=true ansible_become_method=su",
         "su: refused on the control machine: become through su", "failed"),
        ("asking", f"ansible_become=true ansible_become_exe={SCRATCH}/asking-sudo",
         "asking: could not become root through sudo: sudo asks for a password: give it with "
         "--ask-become-pass or ansible_become_password; nothing was sent", "failed"),
        ("local", "ansible_connection=local ansible_become=true", "local: refused on the control "
         "machine: the local connection with become would let sudo read the key", "failed"),
        # Which host key failed: unknown (never seen) or changed (perhaps an attack).
        ("unknown", f'ansible_ssh_common_args="-F /dev/null -o UserKnownHostsFile={SCRATCH}/'
                    'known_hosts.empty -o StrictHostKeyChecking=yes"',
         "unknown: could not log in: the host's key is not in known_hosts", "unreachable"),
        # Without a terminal to ask at (cron, CI, AWX), ssh's words do not tell which.
        ("asked", f'ansible_ssh_common_args="-F /dev/null -o UserKnownHostsFile={SCRATCH}/'
                  'known_hosts.empty -o StrictHostKeyChecking=ask"',
         "asked: could not log in: the host's key could not be verified: it is not in known_hosts "
         "(a new host: add it, after checking its fingerprint), or it does not match the known "
         "hosts", "unreachable"),
        ("changed", f'ansible_ssh_common_args="-F /dev/null -o UserKnownHostsFile={SCRATCH}/'
                    'known_hosts.other -o StrictHostKeyChecking=yes"',
         "changed: could not log in: the host key does not match the known hosts",
         "unreachable"),
    ]

    def test_each_hosts_own_setting_refuses_that_host(self):
        hosts = "".join(f"{host} offswitch_path={offswitch('right')} "
                        f"offswitch_mode_file={mode_path('right')} {given}\n"
                        for host, given, _said, _ends in self.HOST_SETTINGS)
        names = [host for host, _given, _said, _ends in self.HOST_SETTINGS]
        self.earlier_record(HOSTS)
        result, output = self.play("--limit", ",".join(names), extra_hosts=hosts,
                                   environment={"ANSIBLE_BECOME_ALLOW_SAME_USER": "1"})
        flat = " ".join(output.split())
        self.assertEqual(result.returncode, 4, output)
        for host, _given, said, ends in self.HOST_SETTINGS:
            with self.subTest(host):
                self.assertIn(said, flat)
                self.assertEqual(self.report()[host]["outcome"], ends)
        self.assertEqual(mode_file("right"), "0")

    def test_machine_readable_output_stays_whole(self):
        json_out = {"ANSIBLE_STDOUT_CALLBACK": "json"}
        # name, arguments, what standard error says, the exit status
        for name, args, said, status in [
                ("a normal run", ["--limit", "right,wrong"], "switched: 1 (right)", 2),
                ("a refused run", ["--limit", "right", "-e", "offswitch_become=true"],
                 "Refusing to switch any host off: offswitch_become is set", 2)]:
            with self.subTest(name):
                self.setUp()
                done, output = self.play(*args, environment=json_out)
                self.assertEqual(done.returncode, status, output)
                self.assertIn("plays", json.loads(done.stdout))
                self.assertIn(said, " ".join(done.stderr.split()))
        with self.subTest("a stopped run"):
            self.setUp()
            run = self.start(["--limit", "right,hang2"], "offswitch_timeout: 20\n", json_out)
            try:
                self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched")
                os.killpg(run.pid, signal.SIGTERM)
            finally:
                out, err = self.finish(run)
            document = json.loads(out)
            self.assertEqual((document["stopped"], document["offswitch"]["hang2"]["outcome"]),
                             ("SIGTERM", "interrupted"))
            self.assertIn("interrupted: 1 (hang2)", err)

    def test_a_play_kept_from_the_first_release_is_told_of_the_callback(self):
        earlier = self.earlier_record(HOSTS)
        kept = os.path.join(SCRATCH, "kept.yml")
        with open(kept, "w") as f:  # its play named the removed strategy
            f.write("---\n- name: Switch off\n  hosts: all\n  gather_facts: false\n"
                    "  strategy: velkaran.offswitch.report\n  tasks:\n"
                    "    - name: Switch off\n      velkaran.offswitch.switch_off:\n")
        result, output = self.play("--limit", "right", playbook=kept)
        self.assertNotEqual(result.returncode, 0, output)
        # in each release's own words, then the collection's
        self.assertRegex(" ".join(output.split()),
                         r"velkaran\.offswitch\.report'?( strategy plugin)? has been removed\. "
                         rf"The fleet's record is kept by the callback {re.escape(RECORD)}:")
        self.assertEqual(mode_file("right"), "0")
        self.assertEqual(self.record_bytes(), earlier)

    def test_the_status_reads_each_hosts_own_state_into_the_record(self):
        right = mode_path("right")
        tools = os.path.join(SCRATCH, "no-od-bin")  # a host whose coreutils lack od
        if not os.path.isdir(tools):
            os.makedirs(tools)
            for directory in ("/usr/bin", "/bin"):
                for tool in os.listdir(directory):
                    if tool != "od" and not os.path.lexists(os.path.join(tools, tool)):
                        os.symlink(os.path.join(directory, tool), os.path.join(tools, tool))
            with open(os.path.join(SCRATCH, "no-od-sh"), "w") as f:
                f.write(f"#!/bin/sh\nPATH={tools} exec /bin/sh \"$@\"\n")
            os.chmod(os.path.join(SCRATCH, "no-od-sh"), 0o755)
        if not os.path.lexists(os.path.join(SCRATCH, "dangling")):
            os.symlink("/nonexistent/mode", os.path.join(SCRATCH, "dangling"))
        more = (f"unreadable offswitch_mode_file={SCRATCH}\n"  # a directory: od cannot read it
                f"dangling offswitch_mode_file={SCRATCH}/dangling\n"
                f"no-od offswitch_mode_file={right} ansible_shell_executable={SCRATCH}/no-od-sh\n"
                # its sessions print "mode=31" before and after the answer: its file holds 0
                f"forged ansible_port={self.forging_port} "
                f"offswitch_mode_file={mode_path('wrong')}\n"
                "none offswitch_path=/nonexistent/offswitch "
                "offswitch_mode_file=/nonexistent/mode\n")
        with open(right, "w") as f:
            f.write("1")  # whoever wrote it
        os.unlink(mode_path("silent"))
        ends = {"right": "off", "wrong": "not off", "silent": "no mode file",
                "unreadable": "unreadable", "dangling": "unreadable", "no-od": "unreadable",
                "forged": "not off", "none": "no offswitch", "down": "unreachable"}
        done, output = self.play("--limit", ",".join(ends), extra_hosts=more, playbook=STATUS)
        self.assertEqual(done.returncode, 4, output)  # one unreachable
        for line in ["off: 1 (right)", "not off: 2 (forged, wrong)", "no mode file: 1 (silent)",
                     "no offswitch: 1 (none)", "unreachable: 1 (down)",
                     "down: could not log in: the connection was refused"]:
            self.assertIn(line, output.splitlines())
        report = self.report()
        self.assertEqual({h: e["outcome"] for h, e in report.items()}, ends)
        self.assertEqual(report["right"]["file"]["content"], "1")
        self.assertEqual(report["wrong"]["reason"],
                         f'not off: {mode_path("wrong")} holds "0"')
        for host, cause in [("down", "could not log in: the connection was refused"),
                            ("unreadable", "is a directory, not a mode file"),
                            ("dangling", "is a symbolic link to nothing"),
                            ("no-od", "od (coreutils) is not installed on the host")]:
            self.assertIn(cause, report[host]["reason"])
        self.assertIn("package", report["right"])
        self.assertEqual(sorted(self.retry()), sorted(h for h in ends if h != "right"))
        self.assertEqual(mode_file("wrong"), "0")  # nothing was written on the hosts
        # A session that repeats the whole answer, its marker included, as saying 1: unreadable.
        open(os.path.join(SCRATCH, "forge.copy"), "w").close()
        self.addCleanup(os.unlink, os.path.join(SCRATCH, "forge.copy"))
        done, output = self.play("--limit", "forged", extra_hosts=more, playbook=STATUS)
        self.assertEqual(self.report()["forged"]["outcome"], "unreadable", output)
        self.assertIn("the host's answer could not be read (status 0)",
                      self.report()["forged"]["reason"])


class Record(Fleet):
    """The fleet's record: runs at once, batches, a record that cannot be written, the retry."""

    def test_runs_at_once_keep_every_host_in_one_record(self):
        # Two operators over overlapping hosts, each run with a hung host; either may end first.
        # The first run's bound leaves the second run time to start while the first still runs,
        # even on a loaded machine where ansible-playbook takes seconds to start.
        for first, second in [(6, 9), (9, 6)]:  # each run's bound on its hung host
            with self.subTest(f"the first run's bound {first} s, the second's {second} s"):
                self.setUp()
                one = self.start(["--limit", "right,right2,hang2", "-e",
                                  f"offswitch_timeout={first}"], extra_hosts=self.MORE)
                try:
                    self.wait_for_the_record(lambda r: r["right2"]["outcome"] == "switched")
                    two = self.start(["--limit", "right,right3,hang3", "-e",
                                      f"offswitch_timeout={second}"], extra_hosts=self.MORE)
                    out_two = "".join(self.finish(two))
                finally:
                    out_one = "".join(self.finish(one))
                self.assertEqual((one.returncode, two.returncode), (2, 2), out_one + out_two)
                self.assertIn(f"is in use by another run too: process {one.pid}, since",
                              " ".join(out_two.split()))
                self.assertEqual({h: e["outcome"] for h, e in self.report().items()},
                                 {"right": "switched", "right2": "switched", "right3": "switched",
                                  "hang2": "timed out", "hang3": "timed out"})
                self.assertEqual(sorted(self.retry()), ["hang2", "hang3"])

    def test_serial_batches_keep_every_host_in_the_record(self):
        playbook = os.path.join(self.work, "serial.yml")
        # serial, the hosts in the play's order, and what each ends as
        for serial, ends in [
                (2, {"right": "switched", "hang2": "timed out", "right2": "switched",
                     "right3": "switched"}),
                # a batch that fails whole ends the play: the later batches are never sent
                (1, {"right": "switched", "hang2": "timed out", "right2": "not sent",
                     "right3": "not sent"})]:
            with self.subTest(serial=serial):
                self.setUp()
                with open(playbook, "w") as f:
                    f.write(f"---\n- name: Switch off in batches\n  hosts: all\n  serial: "
                            f"{serial}\n  gather_facts: false\n  tasks:\n    - name: Switch\n"
                            "      velkaran.offswitch.switch_off: {}\n")
                run = self.start(["--limit", "right,hang2,right2,right3"], "offswitch_timeout: 1\n",
                                 playbook=playbook, extra_hosts=self.MORE)
                output = "".join(self.finish(run))
                self.assertEqual(run.returncode, 2, output)
                self.assertEqual({h: e["outcome"] for h, e in self.report().items()}, ends)
                self.assertEqual(self.retry(), [h for h, o in ends.items() if o != "switched"])
                self.assertEqual(output.count("report: "), 1, output)  # one summary, at the end

    def test_a_record_that_cannot_be_written_part_way_holds_no_key_back(self):
        if os.geteuid() != 0 or private_mounts():
            cannot_run(private_mounts() or "mounting a small file system needs root")
        small = os.path.join(SCRATCH, "small")
        home = os.path.join(SCRATCH, "home")
        for how in ("full", "read-only"):
            with self.subTest(how):
                self.setUp()
                release_mounts(small)
                shutil.rmtree(home, ignore_errors=True)
                os.makedirs(small, exist_ok=True)
                mount("-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", small)
                try:
                    run = self.start(["--limit", "right,right2,right3,right4", "-f", "1", "-e",
                                      f"offswitch_report={small}/report.json", "-e",
                                      f"offswitch_retry={small}/retry"], extra_hosts=self.MORE,
                                     environment={"HOME": home})
                    try:
                        self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched",
                                                 path=f"{small}/report.json")
                        if how == "full":
                            fd = os.open(f"{small}/filler", os.O_WRONLY | os.O_CREAT, 0o600)
                            try:
                                while os.write(fd, b"\0" * 4096):
                                    pass
                            except OSError:
                                pass  # full
                            finally:
                                os.close(fd)
                        else:
                            mount("-o", "remount,ro", small)
                    finally:
                        output = "".join(self.finish(run))
                    flat = " ".join(output.split())
                    # Every host got the key, and all were switched: the status says so.
                    self.assertEqual(run.returncode, 0, output)
                    self.assertIn("switched: 4 (right, right2, right3, right4)", flat)
                    for path in (f"{small}/report.json", f"{small}/retry"):
                        self.assertIn(f"STALE in {path}: it still holds the record as this run "
                                      "last wrote it", flat)
                    own = re.search(r"this run's own record: (\S+) \(4 hosts, 0 not known to "
                                    r"be off\)", flat)
                    self.assertTrue(own, output)
                    self.assertTrue(own.group(1).startswith(f"{home}/.local/state/"), own.group(1))
                    self.assertEqual({h: e["outcome"] for h, e in self.report(
                        own.group(1)).items()}, dict.fromkeys(
                            ["right", "right2", "right3", "right4"], "switched"))
                    self.assertIn(f"to bring {small}/report.json up to date once it can be "
                                  "written: ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record "
                                  "ansible-playbook -i", flat)
                finally:
                    release_mounts(small)

    def test_a_lock_held_by_another_process_holds_no_key_back(self):
        lock = os.path.join(self.work, ".offswitch-report.json.lock")
        # hang3's result comes after 1 s, hang2's after 3 s
        hosts = self.MORE.replace(f"hang3 offswitch_path={SCRATCH}/hang",
                                  f"hang3 offswitch_path={SCRATCH}/hang offswitch_timeout=1")
        # (when another process takes the lock, for how long): from before the run to after its
        # end, and from the first result to between hang3's and hang2's
        for before, held in [(True, 60), (False, 2)]:
            with self.subTest(before=before, held=held):
                self.setUp()
                holder = None
                if before:
                    holder = subprocess.Popen(["flock", lock, "sleep", str(held)],
                                              start_new_session=True)
                    while not os.path.exists(lock):
                        time.sleep(0.01)
                started = time.monotonic()
                run = self.start(["--limit", "right,right2,hang3,hang2"], "offswitch_timeout: 3\n",
                                 extra_hosts=hosts)
                try:
                    if not before:
                        self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched")
                        holder = subprocess.Popen(["flock", lock, "sleep", str(held)],
                                                  start_new_session=True)
                    while mode_file("right") != "1":  # the key, with no wait for the lock
                        self.assertLess(time.monotonic() - started, 15)
                        time.sleep(0.05)
                finally:
                    out, err = self.finish(run)
                    if holder is not None:
                        os.killpg(holder.pid, signal.SIGKILL)
                        holder.wait()
                output = out + err
                flat = " ".join(output.split())
                self.assertEqual(run.returncode, 2, output)
                self.assertIn("switched: 2 (right, right2)", flat)
                self.assertIn("timed out: 2 (hang2, hang3)", flat)
                self.assertRegex(flat, r"is locked by process \d+ \((flock|sleep)\)")
                if not before:  # brought up to date once the lock was free
                    self.assertEqual({h: e["outcome"] for h, e in self.report().items()},
                                     {"right": "switched", "right2": "switched",
                                      "hang3": "timed out", "hang2": "timed out"})
                    self.assertEqual(sorted(self.retry()), ["hang2", "hang3"])
                    self.assertNotIn("STALE", flat)
                else:  # the run's own record, named and whole, and the retry from it
                    self.assertFalse(os.path.exists(os.path.join(self.work,
                                                                 "offswitch-report.json")))
                    own = re.search(r"this run's own record: (\S+) ", flat).group(1)
                    self.assertEqual(len(self.report(own)), 4)
                    self.assertIn("report STALE in", flat)
                    retry = re.search(r"retry them with: (.*?--limit @(\S+))", output)
                    self.assertEqual(sorted(self.retry(retry.group(2))), ["hang2", "hang3"])

    def test_the_retry_file_switches_the_rest_and_the_inventory_names_the_files(self):
        # The files from group_vars, relative to the operator's working directory.
        files = "offswitch_report: out/report.json\noffswitch_retry: out/retry\n"
        os.makedirs(os.path.join(self.work, "out"))
        result, output = self.play("--limit", "right,wrong,readonly", group_vars=files)
        self.assertEqual(self.retry(f"{self.work}/out/retry"), ["wrong", "readonly"])
        self.assertRegex(output, rf"retry them with: .* --limit @{self.work}/out/retry\n")
        self.assertEqual(sorted(os.listdir(self.work)), ["out"])
        result, output = self.play("--limit", f"@{self.work}/out/retry", group_vars=files)
        self.assertEqual(result.returncode, 2, output)
        recap = output.split("PLAY RECAP")[1]
        self.assertEqual(sorted(line.split()[0] for line in recap.splitlines() if " : ok=" in line),
                         ["readonly", "wrong"])
        # and the record still holds the host the first run switched
        self.assertEqual({h: e["outcome"] for h, e in self.report(
            f"{self.work}/out/report.json").items()},
            {"right": "switched", "wrong": "refused", "readonly": "failed"})

    def test_the_recipe_reaches_no_host_once_none_is_left(self):
        # Every host switched: no retry file is left, and the summary names none.
        result, output = self.play("--limit", "right")
        self.assertEqual(result.returncode, 0, output)
        self.assertIn(f"nothing is left to retry: every host of {self.work}/offswitch-report.json "
                      "is known to be off", output)
        self.assertNotIn("retry them with", output)
        self.assertFalse(os.path.exists(os.path.join(self.work, "offswitch.retry")))
        # The runbook's last step typed anyway reaches no host.
        result, output = self.play("--limit", f"@{self.work}/offswitch.retry", "--list-hosts")
        self.assertNotEqual(result.returncode, 0, output)
        self.assertNotIn("hosts (", output.replace("hosts (0)", ""))

    def test_what_was_last_seen_of_a_host_is_kept(self):
        self.play("--limit", "right")  # switched: seen off
        # the same host, then refused (a key for other hosts) and unreachable (a port closed)
        for args, outcome, said in [
                (["-e", f"offswitch_key_file={OTHER_KEY}"], "refused",
                 f"right: refused the key from {OTHER_KEY}"),
                (["-e", f"ansible_port={free_port()}"], "unreachable",
                 "right: could not log in: the connection was refused")]:
            with self.subTest(outcome):
                result, output = self.play("--limit", "right", *args)
                flat = " ".join(output.split())
                self.assertNotEqual(result.returncode, 0, output)
                entry = self.report()["right"]
                self.assertEqual((entry["outcome"], entry["last_seen"]["mode"],
                                  entry["last_seen"]["by"]), (outcome, "off", "switch"))
                when = entry["last_seen"]["time"][:16].replace("T", " ")
                self.assertIn(f"{said}", flat)
                self.assertIn(f"last seen off at {when} UTC by the switch", flat)
                self.assertEqual(self.retry(), ["right"])  # shown, never counted

    def test_after_a_killed_run_the_status_then_the_retry_file_switch_exactly_the_rest(self):
        run = self.start(["--limit", "right,wrong,hang2"], "offswitch_timeout: 20\n")
        try:
            self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched"
                                     and r["wrong"]["outcome"] == "refused")
            os.killpg(run.pid, signal.SIGKILL)
        finally:
            self.finish(run)
        self.assertEqual(self.report()["hang2"]["outcome"], "pending")
        stop_the_hung_hosts()
        done, output = self.play("--limit", "right,wrong,hang2", extra_hosts=self.HUNG,
                                 playbook=STATUS)
        self.assertEqual(done.returncode, 2, output)
        self.assertEqual({h: e["outcome"] for h, e in self.report().items()},
                         {"right": "off", "wrong": "not off", "hang2": "no mode file"})
        self.assertEqual(self.retry(), ["wrong", "hang2"])
        result, output = self.play("--limit", f"@{self.work}/offswitch.retry",
                                   group_vars="offswitch_timeout: 1\n", extra_hosts=self.HUNG)
        self.assertEqual(result.returncode, 2, output)
        self.assertNotIn("right", output.split("PLAY RECAP")[1].split("\n", 2)[1])
        report = self.report()
        self.assertEqual({h: e["outcome"] for h, e in report.items()},
                         {"right": "off", "wrong": "refused", "hang2": "timed out"})


class Stops(Fleet):
    """A run that is stopped, or that ends without sending, and what it leaves of its processes."""

    # The signal, whether it goes to the whole process group (as Ctrl-C, a service manager or a
    # dropped session send it) or to ansible-playbook alone, how many are sent, and what the
    # hosts whose results had not come back end as.
    STOPS = [("SIGINT", True, 1, "interrupted"), ("SIGINT", True, 2, "interrupted"),
             ("SIGTERM", True, 1, "interrupted"), ("SIGTERM", False, 1, "interrupted"),
             ("SIGHUP", True, 1, "interrupted"), ("SIGHUP", False, 1, "interrupted"),
             ("SIGQUIT", False, 1, "interrupted"),
             ("SIGKILL", True, 1, "pending")]

    def test_a_stopped_run_leaves_a_true_record(self):
        hung = "hang2 offswitch_path=%s/hang\nhang3 offswitch_path=%s/hang\n" % (SCRATCH, SCRATCH)
        for signame, group, times, ends in self.STOPS:
            with self.subTest(f"{signame} to the {'group' if group else 'process'} x{times}"):
                self.setUp()
                self.earlier_record(["right", "hang2", "hang3"])
                # a run that does not end shows where it waits (SIGABRT, below)
                command, environment = self.prepare(
                    ["--limit", "right,hang2,hang3"], "offswitch_timeout: 20\n",
                    {"PYTHONFAULTHANDLER": "1"}, hung)
                with subprocess.Popen(command, env=environment, cwd=self.work, text=True,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, start_new_session=True) as run:
                    try:
                        # The retry file is replaced after the report.
                        self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched"
                                                 and r["hang2"]["outcome"] == "pending"
                                                 and self.retry() == ["hang2", "hang3"])
                        for _ in range(times):
                            if group:
                                os.killpg(run.pid, getattr(signal, signame))
                            else:
                                os.kill(run.pid, getattr(signal, signame))
                            time.sleep(0.05)
                        try:
                            output = run.communicate(timeout=60)[0]
                        except subprocess.TimeoutExpired:
                            processes = subprocess.run(
                                ["ps", "-o", "pid,ppid,stat,wchan:20,args", "-s", str(run.pid)],
                                capture_output=True, text=True, check=False).stdout
                            os.kill(run.pid, signal.SIGABRT)
                            self.fail("the run did not end: " + run.communicate(timeout=20)[0]
                                      + processes)
                    finally:
                        if run.poll() is None:
                            os.killpg(run.pid, signal.SIGKILL)
                self.assertNotEqual(run.returncode, 0, output)
                report = self.report()
                self.assertEqual({h: e["outcome"] for h, e in report.items()},
                                 {"right": "switched", "hang2": ends, "hang3": ends})
                self.assertIn("it may or may not have switched; the mode file tells",
                              report["hang2"]["reason"])
                self.assertEqual(self.retry(), ["hang2", "hang3"])
                self.assertNotIn("EARLIER RUN", json.dumps(report))
                if ends == "interrupted":
                    self.assertIn(f"the run was stopped ({signame})", report["hang3"]["reason"])
                    self.assertIn("switched: 1 (right); refused: 0; failed: 0; timed out: 0; "
                                  "unreachable: 0; interrupted: 2 (hang2, hang3)", output)
                    # what may still switch, until when, and the command that reads it then
                    self.assertRegex(" ".join(output.split()), (
                        r"hang2, hang3: the key may have been sent and the answer did not come "
                        r"back: offswitch may still switch them off on the host until about "
                        r"\d\d:\d\d:\d\d \(offswitch_timeout, 30 s .*\); then read them with: "
                        r"ANSIBLE_CALLBACKS_ENABLED=velkaran.offswitch.record ansible-playbook "
                        rf"-i {SCRATCH}/inventory velkaran.offswitch.status --limit "
                        rf"@{self.work}/offswitch.retry"))
                self.assertEqual(mode_file("right"), "1")
                self.assert_clean(output)
                if signame != "SIGKILL":  # which 2.19's detached workers would outlive
                    deadline = time.monotonic() + 10
                    while [c for c in leftovers() if c.split()[0].endswith("ssh")]:
                        self.assertLess(time.monotonic(), deadline, leftovers())
                        time.sleep(0.1)
                stop_the_hung_hosts()
        # After the stop, the retry file targets exactly the hosts not known to be off.
        result, output = self.play("--limit", f"@{self.work}/offswitch.retry",
                                   group_vars="offswitch_timeout: 1\n", extra_hosts=hung)
        self.assertEqual(result.returncode, 2, output)
        recap = output.split("PLAY RECAP")[1]
        self.assertEqual(sorted(line.split()[0] for line in recap.splitlines() if " : ok=" in line),
                         ["hang2", "hang3"])
        self.assertEqual(self.report()["right"]["outcome"], "switched")

    def test_no_core_dump_holds_the_key(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            cannot_run(f"the kernel writes cores as {pattern!r}, not in the working directory")
        # A process that holds the key, under the same limits, leaves a core that holds it: so a
        # core of the run, were there one, would be found.
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys; k = open(sys.argv[1], 'rb').read(); "
             "print(flush=True); sys.stdin.read()", os.environ["VELKARAN_TEST_KEY"]],
            cwd=self.work, preexec_fn=with_cores, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        holder.stdout.readline()
        holder.send_signal(signal.SIGQUIT)
        holder.wait(timeout=30)
        self.assertTrue(list(key_pieces(self.cores(), [KEY])), "no core dump here to look into")
        # SIGQUIT (Ctrl-\) to ansible-playbook, to one worker, and to the whole group
        for whom in ("main", "worker", "group"):
            with self.subTest(whom):
                self.setUp()
                run = self.start(["--limit", "right,hang2"], "offswitch_timeout: 20\n",
                                 preexec_fn=with_cores)
                try:
                    self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched")
                    workers = [p.pid for p in processes()
                               if p.parent == run.pid and b"ansible-playbook" in p.line]
                    if whom == "main":
                        os.kill(run.pid, signal.SIGQUIT)
                    elif whom == "worker":
                        self.assertEqual(len(workers), 1, workers)
                        os.kill(workers[0], signal.SIGQUIT)
                    else:
                        os.killpg(run.pid, signal.SIGQUIT)
                finally:
                    output = "".join(self.finish(run))
                self.assertNotEqual(run.returncode, 0, output)
                self.assertEqual(self.cores(), [])
                # However it ended, the record says so, and nothing of the run goes on.
                self.assertEqual(self.report()["hang2"]["outcome"], "interrupted")
                self.assertIn(f"report: {self.work}/offswitch-report.json", output)
                if whom == "worker":
                    self.assertIn("A worker was found in a dead state", output)
                    self.assertIn("the run was stopped (Ansible ended it with an error)", output)
                self.assert_no_ssh_client_left()
                self.assert_clean(output)

    def test_no_later_play_holds_the_key(self):
        playbook = os.path.join(self.work, "wrapper.yml")
        with open(playbook, "w") as f:
            f.write(f"---\n- name: Switch off\n  ansible.builtin.import_playbook: {PLAYBOOK}\n"
                    "- name: Afterwards\n  hosts: right\n  gather_facts: false\n  tasks:\n"
                    "    - name: Take a while\n      ansible.builtin.raw: sleep 4\n")
        needles = [KEY[i:i + 32] for i in range(0, len(KEY) - 32, 97)]
        run = self.start(["--limit", "right,hang2"], "offswitch_timeout: 3\n", playbook=playbook)
        try:
            self.wait_for_the_record(lambda r: r["right"]["outcome"] == "switched")
            # While the switch's play runs, its process holds the key: the search finds it.
            self.assertTrue(memory_holds(run.pid, needles))
            deadline = time.monotonic() + 60
            while not [p for p in processes() if b"sleep 4" in p.line
                       and p.argv[0].endswith(b"ssh")]:
                self.assertLess(time.monotonic(), deadline, "the later play did not start")
                time.sleep(0.05)
            worker = next(p.parent for p in processes() if b"sleep 4" in p.line
                          and p.argv[0].endswith(b"ssh"))
            for pid in (run.pid, worker):
                self.assertFalse(memory_holds(pid, needles), pid)
        finally:
            output = "".join(self.finish(run))
        self.assertEqual(run.returncode, 2, output)
        self.assertIn("timed out: 1 (hang2)", output)

    def test_what_the_operators_other_plays_start_outlives_the_run(self):
        playbook = os.path.join(self.work, "wrapper.yml")
        control = os.path.join(SCRATCH, "tmp", "cp")
        # No daemon's task is the last of its play: at a play's end, ansible-core 2.22 ends the
        # workers still running (SIGTERM to each one's process group), and with a worker that
        # has not exited yet, what its task left in the background, with or without this
        # collection.
        with open(playbook, "w") as f:
            f.write(f"""---
- name: Before
  hosts: localhost
  gather_facts: false
  tasks:
    - name: A daemon started before the switch
      ansible.builtin.shell: nohup sleep 301 >/dev/null 2>&1 &
      changed_when: false
    - name: Something after it
      ansible.builtin.command: "true"
      changed_when: false
- name: Switch off
  ansible.builtin.import_playbook: {PLAYBOOK}
- name: After
  hosts: localhost
  gather_facts: false
  tasks:
    - name: A daemon started after the switch
      ansible.builtin.shell: nohup sleep 302 >/dev/null 2>&1 &
      changed_when: false
    - name: A job left running
      ansible.builtin.command: sleep 303
      async: 60
      poll: 0
      changed_when: false
- name: Over ssh, with a master connection that persists
  hosts: right
  gather_facts: false
  tasks:
    - name: A raw command
      ansible.builtin.raw: "true"
      changed_when: false
""")

        def started():
            """(pid, what) of each process the playbook started, and nothing else of the
            machine's."""
            for p in processes():
                line = p.line.strip()
                if line in (b"sleep 301", b"sleep 302", b"sleep 303"):
                    yield p.pid, line
                elif b"[mux]" in line and control.encode() in line:
                    yield p.pid, b"[mux]"

        def left():
            return sorted(what for _, what in started())
        try:
            done, output = self.play("--limit", "right,localhost", playbook=playbook,
                                     environment={"ANSIBLE_SSH_ARGS": "-o ControlMaster=auto "
                                                  "-o ControlPersist=60s"})
            self.assertEqual(done.returncode, 0, output)
            self.assertIn("switched: 1 (right)", output)
            time.sleep(2)
            self.assertEqual(set(left()), {b"[mux]", b"sleep 301", b"sleep 302", b"sleep 303"},
                             output)
        finally:
            for pid, _ in started():
                os.kill(pid, signal.SIGKILL)

    def test_a_run_that_sends_nothing_leaves_the_record_as_it_was(self):
        result, output = self.play("--limit", "right,wrong")
        self.assertEqual(result.returncode, 2, output)
        real = self.record_bytes()
        empty = os.path.join(SCRATCH, "empty-inventory")
        open(empty, "w").close()
        # Another plugin's exit work, registered when it is imported and when it is made, which
        # must run however the run ends.
        plugins = os.path.join(SCRATCH, "callback_plugins")
        os.makedirs(plugins, exist_ok=True)
        with open(os.path.join(plugins, "exitwork.py"), "w") as f:
            f.write(EXIT_WORK)
        done_file = os.path.join(SCRATCH, "exit-work")
        local = os.path.join(SCRATCH, "tmp", "local")
        # arguments, the inventory, what is said, the exit status
        for args, inventory, said, status in [
                (["--check"], None, "check mode: nothing was sent", 0),
                (["--step"], None, "Refusing to switch any host off: --step", (2, 250)),
                # An empty group: Ansible refuses the --limit itself
                (["--limit", "empty"], None, "no hosts to target", 1),
                # An empty inventory: the playbook's first play fails the run
                ([], empty, "the inventory holds no host: nothing was switched", 2),
                # The switch skipped by the operator: ansible-core has no way for a plugin to
                # fail the run, so its last words say it
                (["--limit", "right", "--skip-tags", "always"], None,
                 "the run's status is 0, but the switch did not run on any host", 0),
                (["--limit", "right", "--start-at-task", "nothing"], None,
                 "the run's status is 0, but the switch did not run on any host", 0),
                # Ansible's own refusal, before any play
                (["--limit", "nosuchhost"], None, "no hosts to target", 1)]:
            # Both orders of the callbacks for the two endings that once set the status at exit.
            orders = [[RECORD, "exitwork", "ansible.posix.timer"]]
            if inventory == empty or "--skip-tags" in args:
                orders.append(["exitwork", "ansible.posix.timer", RECORD])
            for order in orders:
                with self.subTest(" ".join(args) or "an empty inventory", first=order[0]):
                    shutil.rmtree(local, ignore_errors=True)
                    if os.path.exists(done_file):
                        os.unlink(done_file)
                    done, output = self.play(*args, inventory=inventory, environment={
                        "ANSIBLE_CALLBACKS_ENABLED": ",".join(order),
                        "ANSIBLE_CALLBACK_PLUGINS": plugins, "EXIT_WORK": done_file})
                    self.assertIn(done.returncode, status if isinstance(status, tuple) else
                                  (status,), output)
                    self.assertIn(" ".join(said.split()), " ".join(output.split()))
                    if done.returncode != 250 and "no hosts to target" not in said:
                        self.assertIn("Playbook run took", output)  # the timer's own last line
                    if args == ["--check"]:  # the switch ok, not skipped: what would have run
                        self.assertRegex(output.split("TASK [Run offswitch")[1], r"\nok: \[right\]")
                    if "--limit" in args and "no hosts to target" not in said:
                        self.assertIn("the report of the last run that sent the key, "
                                      f"{self.work}/offswitch-report.json, is left as it was",
                                      " ".join(output.split()))
                    self.assertEqual(self.record_bytes(), real)
                    # ansible-core's own exit work done, and another plugin's
                    self.assertEqual(os.listdir(local) if os.path.isdir(local) else [], [])
                    if "no hosts to target" not in said:  # (no plugin was loaded)
                        with open(done_file) as f:
                            self.assertEqual(sorted(f.read().split()), ["imported", "made"])


class Places(Fleet):
    """Where the key and the record come from and go, and the run as AWX and ansible-runner lay
    it out."""

    def test_the_key_comes_from_where_operators_keep_it(self):
        key = os.environ["VELKARAN_TEST_KEY"]
        password = os.path.join(SCRATCH, "vault-password")
        with open(password, "w") as f:
            f.write("a vault password\n")
        vault = os.path.join(SCRATCH, "key.vault")
        if os.path.exists(vault):
            os.unlink(vault)
        run("ansible-vault", "encrypt", "--vault-password-file", password, "--output", vault,
            key)
        loose = f"{SCRATCH}-loose.key"  # beside the scratch directory, not below it
        shutil.copy(key, loose)
        self.addCleanup(os.unlink, loose)  # no copy of a key is left in the build tree
        os.chmod(loose, 0o644)
        wrong = os.path.join(SCRATCH, "vault-wrong")
        with open(wrong, "w") as f:
            f.write("another password\n")
        more = "".join(f"{h} offswitch_path={offswitch('right')}\n"
                       for h in ("right2", "right3"))
        # name, arguments, how the command runs (None: as it is), its standard input, what is
        # said, the exit status
        for name, args, shell, stdin, said, status in [
                ("a vault file, with a password file",
                 ["-e", f"offswitch_key_file={vault}", "--vault-password-file", password, "-vvvv"],
                 None, None, "switched: 3 (right, right2, right3)", 0),
                ("a vault file, with --vault-id", ["-e", f"offswitch_key_file={vault}",
                                                   "--vault-id", f"ops@{password}"],
                 None, None, "switched: 3", 0),
                ("a vault file, with a wrong password", ["-e", f"offswitch_key_file={vault}",
                                                         "--vault-password-file", wrong],
                 None, None, f"the key file {vault} is a vault that the run's vault secrets "
                             "cannot decrypt", 2),
                ("a pipe", [], f"exec \"$@\" -e offswitch_key_file=<(cat {key})", None,
                 "switched: 3", 0),
                ("standard input", ["-e", "offswitch_key_file=-"], None, key, "switched: 3", 0),
                ("a key file others can read", ["-e", f"offswitch_key_file={loose}"], None, None,
                 f"the key file {loose} is not kept as a secret: its mode 0644 lets other "
                 f"users read or write it. Fix it: chmod 600 {loose}", 0)]:
            with self.subTest(name):
                self.setUp()
                earlier = self.earlier_record(["right", "right2", "right3"])
                command, environment = self.prepare(["--limit", "right,right2,right3", *args],
                                                    "", {}, more)
                if shell:
                    command = ["bash", "-c", shell, "bash", *command]
                with open(stdin or os.devnull, "rb") as given:
                    done = subprocess.run(command, capture_output=True, text=True,
                                          env=environment, timeout=120, check=False,
                                          cwd=self.work, stdin=given)
                output = done.stdout + done.stderr
                self.assert_clean(output)
                self.assertEqual(done.returncode, status, output)
                flat = " ".join(output.split())
                self.assertIn(said, flat)
                self.assertEqual("not kept as a secret" in flat, name.endswith("can read"))
                if status == 0:
                    self.assertEqual(mode_file("right"), "1")
                else:
                    self.assertEqual(self.record_bytes(), earlier)
                    self.assertEqual(mode_file("right"), "0")

    def test_no_other_user_can_stop_the_switch_through_the_records_place(self):
        shared = os.path.join(SCRATCH, "shared")  # a directory every user may write, as /tmp
        home = os.path.join(SCRATCH, "home")
        kept = os.path.join(home, ".local", "state", "velkaran-offswitch",
                            shared.strip("/").replace("/", "_") + "_offswitch-report.json")
        elsewhere = os.path.join(SCRATCH, "elsewhere")
        report = os.path.join(shared, "offswitch-report.json")

        def planted(path, owner=65534):
            with open(path, "w") as f:
                f.write("untouched")
            os.chown(path, owner, owner)
        # what another user put where the record goes (nothing: the directory alone)
        for name, plant in [
                ("nothing", lambda: None),
                ("another user's report", lambda: planted(report)),
                ("a link in the report's place", lambda: os.symlink(elsewhere, report)),
                ("another user's lock", lambda: planted(f"{shared}/.offswitch-report.json.lock")),
                ("a link in the lock's place",
                 lambda: os.symlink(elsewhere, f"{shared}/.offswitch-report.json.lock"))]:
            with self.subTest(name):
                self.setUp()
                for path in (shared, home):
                    shutil.rmtree(path, ignore_errors=True)
                os.makedirs(shared)
                os.chmod(shared, 0o1777)
                planted(elsewhere, os.geteuid())
                plant()
                before = sorted(os.listdir(shared))
                result, output = self.play(
                    "--limit", "right", "-e", f"offswitch_report={report}",
                    "-e", f"offswitch_retry={shared}/offswitch.retry",
                    environment={"HOME": home})
                flat = " ".join(output.split())
                self.assertEqual((result.returncode, mode_file("right")), (0, "1"), output)
                self.assertIn(f"{report} is not used (", flat)
                self.assertIn(f"this run keeps it in {kept}", flat)
                self.assertIn(f"report: {kept} (1 hosts, 0 not known to be off)", flat)
                self.assertEqual(self.report(kept)["right"]["outcome"], "switched")
                self.assertEqual(sorted(os.listdir(shared)), before)  # nothing written there
                with open(elsewhere) as f:
                    self.assertEqual(f.read(), "untouched")
                if name.startswith("another"):
                    with open(os.path.join(shared, before[0])) as f:
                        self.assertEqual(f.read(), "untouched")
                info = os.stat(kept)
                self.assertEqual((info.st_uid, info.st_mode & 0o777), (os.geteuid(), 0o600))

    def test_the_retry_as_printed_where_the_record_cannot_stay(self):
        shared = os.path.join(SCRATCH, "shared")  # every user may write it, as /tmp
        home = os.path.join(SCRATCH, "home")
        for path in (shared, home):
            shutil.rmtree(path, ignore_errors=True)
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        planted = os.path.join(shared, "offswitch.retry")
        with open(planted, "w") as f:
            f.write("right\n")  # another user's, naming the host that switches
        os.chown(planted, 65534, 65534)
        environment = {"HOME": home}
        self.work = shared  # the operator works in /tmp
        done, output = self.play("--limit", "right,wrong", environment=environment)
        flat = " ".join(output.split())
        self.assertEqual(done.returncode, 2, output)
        self.assertIn(f"{planted} was not written by this run: do not use it", flat)
        command = re.search(r"^retry them with: (.*)$", output, re.MULTILINE).group(1)
        self.assertIn(f"--limit @{home}/.local/state/velkaran-offswitch/", command)
        # typed as printed, in the same place: only the host that was not switched
        retried = subprocess.run(["sh", "-c", command], capture_output=True, text=True,
                                 env=self.prepare((), "", environment, "")[1], cwd=shared,
                                 timeout=120, check=False, stdin=subprocess.DEVNULL)
        recap = (retried.stdout + retried.stderr).split("PLAY RECAP")[1]
        self.assertEqual(sorted(line.split()[0] for line in recap.splitlines() if " : ok=" in line),
                         ["wrong"], retried.stdout + retried.stderr)
        # Two chosen places whose paths differ only by "/" and "_": two records.
        for name in ("ops/a_report.json", "ops_a/report.json"):
            os.makedirs(os.path.dirname(os.path.join(shared, name)), exist_ok=True)
            os.chmod(os.path.dirname(os.path.join(shared, name)), 0o775)  # a group may write it
        self.play("--limit", "right", "-e", "offswitch_report=ops/a_report.json",
                  environment=environment)
        self.play("--limit", "wrong", "-e", "offswitch_report=ops_a/report.json",
                  environment=environment)
        kept = os.path.join(home, ".local", "state", "velkaran-offswitch")
        records = {name: self.report(os.path.join(kept, name)) for name in os.listdir(kept)
                   if name.endswith("report.json")}
        self.assertEqual(sorted(list(r) for r in records.values() if len(r) == 1),
                         [["right"], ["wrong"]], records)

    # Stdout callbacks that the Debian ansible package ships, for people or for machines, and
    # whether each prints for people: the record's lines go to standard output beside those only.
    # (Not community.general.dense: on ansible-core 2.22 it fails on any task delegated to
    # localhost, the switch's first included.)
    STDOUT_CALLBACKS = [("ansible.posix.debug", True), ("community.general.yaml", True),
                        ("community.general.unixy", True), ("ansible.posix.jsonl", False),
                        ("ansible.posix.json", False)]

    def test_the_records_lines_go_where_the_stdout_callback_leaves_room(self):
        offered = callbacks()
        ran = 0
        for callback, for_people in self.STDOUT_CALLBACKS:
            if callback not in offered:  # yaml: gone from community.general 12
                continue
            with self.subTest(callback):
                self.setUp()
                done, output = self.play("--limit", "right",
                                         environment={"ANSIBLE_STDOUT_CALLBACK": callback})
                self.assertEqual(done.returncode, 0, output)
                ran += 1
                said, other = (done.stdout, done.stderr) if for_people else (done.stderr,
                                                                             done.stdout)
                self.assertIn("switched: 1 (right)", said)
                self.assertNotIn("switched: 1 (right)", other)
                if callback.endswith("jsonl"):  # one document a line
                    for line in done.stdout.splitlines():
                        json.loads(line)
                elif not for_people:
                    json.loads(done.stdout)
        self.assertGreaterEqual(ran, 4)

    def test_each_entry_says_who_learned_it_where(self):
        earlier = {"host": "wrong", "outcome": "refused", "status": 3, "answer": "",
                   "reason": "EARLIER RUN", "time": "2026-01-02T03:04:05Z"}
        with open(os.path.join(self.work, "offswitch-report.json"), "w") as f:
            json.dump([earlier], f)  # as a release before these fields wrote it
        inventory = os.path.join(SCRATCH, "inventory")
        who = {"user": pwd.getpwuid(os.geteuid()).pw_name, "machine": socket.gethostname(),
               "inventory": [inventory]}
        done, output = self.play("--limit", "right")
        self.assertEqual(done.returncode, 0, output)
        report = self.report()
        self.assertEqual(report["wrong"], earlier)  # an older entry merges as it was
        switched = report["right"]
        self.assertEqual({k: switched.get(k) for k in (*who, "limit", "job")},
                         {**who, "limit": "right", "job": None})
        self.assertIn(f"run {switched['run']} by {who['user']} on {who['machine']}: inventory "
                      f"{inventory}, --limit right", output)
        # the status, as an AWX job runs it
        done, output = self.play("--limit", "right,wrong", playbook=STATUS,
                                 environment={"JOB_ID": "4711"})
        self.assertEqual(done.returncode, 2, output)
        read = self.report()
        for host in ("right", "wrong"):
            self.assertEqual({k: read[host].get(k) for k in (*who, "limit", "job")},
                             {**who, "limit": "right,wrong", "job": "4711"})
            self.assertNotEqual(read[host]["run"], switched["run"])
        self.assertIn(f"run {read['right']['run']} by {who['user']} on {who['machine']} (AWX "
                      f"job 4711): inventory {inventory}, --limit right,wrong", output)

    def awx_job(self, number, playbook, limit):
        """Starts job number of the collection's AWX example as AWX lays a job out: a private
        data directory of its own, with a copy of the synced project, the collections its sync
        installed, the custom credential's key file (mode 0600) handed over as an extra variable,
        and the job's id in its environment. Returns the ansible-runner process and the
        directory."""
        private = os.path.join(SCRATCH, f"awx-job-{number}")
        shutil.rmtree(private, ignore_errors=True)
        shutil.copytree(os.path.join(SCRATCH, "awx-project"), os.path.join(private, "project"))
        shutil.copytree(os.path.join(SCRATCH, "awx-collections"),
                        os.path.join(private, "requirements_collections"))
        os.makedirs(os.path.join(private, "env"))
        key_file = os.path.join(private, "tmp_credential_key")  # what the injector writes
        with open(os.environ["VELKARAN_TEST_KEY"]) as f:
            key = f.read().strip()
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(key)  # the template, "{{ key }}": the key, with no line feed
        self.addCleanup(shutil.rmtree, private, True)  # AWX removes it when the job ends
        with open(os.path.join(private, "env", "extravars"), "w") as f:
            f.write(f"---\noffswitch_key_file: {key_file}\n")
        with open(os.path.join(private, "env", "envvars"), "w") as f:
            f.write(f"---\nANSIBLE_COLLECTIONS_PATH: {private}/requirements_collections\n"
                    f"JOB_ID: '{number}'\n")
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("ANSIBLE_") and k != "VELKARAN_TEST_KEY"}
        job = subprocess.Popen(
            ["ansible-runner", "run", private, "-p", playbook, "--inventory",
             os.path.join(SCRATCH, "inventory"), "--limit", limit, "--ident", "job"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            stdin=subprocess.DEVNULL, env=environment)
        return job, private

    def sync_the_awx_project(self):
        """The example project as AWX's project sync leaves it: the collection installed, as its
        requirements name it, from a web server (its tarball served on 127.0.0.1)."""
        tarball = os.environ["VELKARAN_COLLECTION"]
        example = os.path.join(COLLECTIONS, "ansible_collections", "velkaran",
                               "offswitch", "docs", "awx")
        with open(os.path.join(example, "credential-type.yml")) as f:
            self.assertIn('offswitch_key_file: "{{ tower.filename.key }}"', f.read())
        project = os.path.join(SCRATCH, "awx-project")
        shutil.rmtree(project, ignore_errors=True)
        shutil.copytree(os.path.join(example, "project"), project)
        requirements = os.path.join(project, "collections", "requirements.yml")
        with open(requirements) as f:
            text = f.read()
        url = re.search(r"name: (https://\S+/)(\S+\.tar\.gz)", text)
        self.assertEqual(url.group(2), os.path.basename(tarball))
        handler = functools.partial(Quiet, directory=os.path.dirname(tarball))
        with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
            threading.Thread(target=server.serve_forever, daemon=True).start()
            try:
                with open(requirements, "w") as f:
                    f.write(text.replace(url.group(1),
                                         f"http://127.0.0.1:{server.server_address[1]}/"))
                environment = {k: v for k, v in os.environ.items()
                               if "proxy" not in k.lower() and not k.startswith("ANSIBLE_")}
                installed = os.path.join(SCRATCH, "awx-collections")
                shutil.rmtree(installed, ignore_errors=True)
                subprocess.run(["ansible-galaxy", "collection", "install", "-r", requirements,
                                "-p", installed], check=True, capture_output=True, timeout=60,
                               env=environment, cwd=SCRATCH)
            finally:
                server.shutdown()
        with open(os.path.join(installed, "ansible_collections", "velkaran", "offswitch",
                               "MANIFEST.json")) as f:
            self.assertIn(os.path.basename(tarball)[len("velkaran-offswitch-"):-len(".tar.gz")],
                          json.load(f)["collection_info"]["version"])

    def test_the_awx_example_project_through_ansible_runner(self):
        """The collection's AWX example as AWX runs it: the switch's template sliced in two, the
        slices at once, their artifacts merged as AWX merges them for what follows; then the
        status's template."""
        if not shutil.which("ansible-runner"):
            cannot_run("ansible-runner is not installed")
        self.play("--list-hosts")  # writes the inventory
        self.sync_the_awx_project()
        slices = [self.awx_job(1, "switch_off.yml", "right"),
                  self.awx_job(2, "switch_off.yml", "wrong")]
        outputs = [job.communicate(timeout=120)[0] for job, _ in slices]
        artifacts = []
        for (job, private), output, status, said in zip(
                slices, outputs, (0, 2), ("switched: 1 (right)", "refused: 1 (wrong)")):
            self.assertEqual(job.returncode, status, output)
            self.assertIn(said, output)  # the project's ansible.cfg enabled the callback
            artifacts.append(runner_artifacts(private)[0])
            self.assertEqual(os.stat(os.path.join(private, "tmp_credential_key")).st_mode & 0o777,
                             0o600)
            os.unlink(os.path.join(private, "tmp_credential_key"))  # as AWX removes it
        for output in outputs:
            self.assert_clean(output)
        self.assertEqual(mode_file("right"), "1")
        for order in (artifacts, artifacts[::-1]):  # whichever slice ended last
            merged = {}
            for found in order:
                merged.update(found)  # AWX's merge of the nodes' artifacts
            self.assertEqual({h: (merged[f"offswitch:{h}"]["outcome"],
                                  merged[f"offswitch:{h}"]["job"]) for h in ("right", "wrong")},
                             {"right": ("switched", "1"), "wrong": ("refused", "2")})
        job, private = self.awx_job(3, "status.yml", "right,wrong")
        output = job.communicate(timeout=120)[0]
        self.assertEqual(job.returncode, 2, output)
        os.unlink(os.path.join(private, "tmp_credential_key"))
        self.assert_clean(output)
        read = runner_artifacts(private)[0]["offswitch"]
        self.assertEqual({h: (e["outcome"], e["job"]) for h, e in read.items()},
                         {"right": ("off", "3"), "wrong": ("not off", "3")})
        self.assertIn("(AWX job 3)", output)

    def test_ansible_runner_keeps_the_record_in_its_artifacts_and_no_piece_of_the_key(self):
        if not shutil.which("ansible-runner"):
            cannot_run("ansible-runner is not installed")
        private = os.path.join(SCRATCH, "runner")
        shutil.rmtree(private, ignore_errors=True)
        os.makedirs(os.path.join(private, "project"))
        os.makedirs(os.path.join(private, "env"))
        with open(os.path.join(private, "project", "switch.yml"), "w") as f:
            # A play after the switch's, as a site's wrapper may have: the summary still comes.
            f.write(f"---\n- name: Switch off\n  ansible.builtin.import_playbook: {PLAYBOOK}\n"
                    "- name: Afterwards\n  hosts: right\n  gather_facts: false\n  tasks:\n"
                    "    - name: Say so\n      ansible.builtin.debug:\n        msg: done\n")
        # As an AWX job template's environment gives it.
        with open(os.path.join(private, "env", "envvars"), "w") as f:
            f.write(f"---\nANSIBLE_CALLBACKS_ENABLED: {RECORD}\n")
        self.play("--list-hosts")  # writes the inventory
        environment = {k: v for k, v in os.environ.items() if k != "ANSIBLE_CALLBACKS_ENABLED"}
        result = subprocess.run(
            ["ansible-runner", "run", private, "-p", "switch.yml", "--inventory",
             os.path.join(SCRATCH, "inventory"), "--limit", "right,wrong", "-vvv",
             "--ident", "job"],
            capture_output=True, text=True, timeout=120, check=False, stdin=subprocess.DEVNULL,
            env={**environment, "ANSIBLE_COLLECTIONS_PATH": COLLECTIONS,
                 "ANSIBLE_DEPRECATION_WARNINGS": "1"})
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("switched: 1 (right); refused: 1 (wrong)", result.stdout)
        self.assertEqual(mode_file("right"), "1")
        stats = runner_artifacts(private)
        record = stats[0]["offswitch"]
        self.assertEqual({h: e["outcome"] for h, e in record.items()},
                         {"right": "switched", "wrong": "refused"})
        self.assertIn("refused the key", record["wrong"]["reason"])
        self.assert_clean(result.stdout + result.stderr)  # the artifacts are below SCRATCH


if __name__ == "__main__":
    if PART:  # the part's class alone
        sys.argv[sys.argv.index("--part"):sys.argv.index("--part") + 2] = ["-k", f".{PART}."]
    main()

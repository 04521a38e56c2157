"""A one-node Slurm on this machine for tests: munged, slurmctld and slurmd started by hand.

Installs Debian's packages when they are missing (as root, through apt-get), writes a slurm.conf
into a temporary folder, starts the three daemons on loopback ports, waits until the node is idle,
and at the end stops exactly the daemons it started, by their pids, then removes the folder.

    with LocalSlurm() as slurm:          # SLURM_CONF is set for this process and its children
        subprocess.run(["sbatch", "--wrap=hostname"], env=slurm.env)

Run as a script it starts the cluster, times a `sbatch --wrap=hostname` job and stops again.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

__all__ = ["LocalSlurm", "SlurmSetupError", "ensure_installed"]

PACKAGES = ("slurmctld", "slurmd", "slurm-client", "munge")
# The programs each package gives; a package is installed when its program is missing.
PROGRAMS = {"slurmctld": "slurmctld", "slurmd": "slurmd", "slurm-client": "sbatch", "munge": "munged"}
SBIN_DIRS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")


class SlurmSetupError(RuntimeError):
    """The local Slurm could not be installed or started; the message says why and what was seen."""


def _find_program(name: str) -> str | None:
    found = shutil.which(name)
    if found:
        return found
    for folder in SBIN_DIRS:
        candidate = pathlib.Path(folder) / name
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def _run(argv: list[str], *, timeout_seconds: float,
         env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout_seconds, env=env, check=False)
    except subprocess.TimeoutExpired as error:
        raise SlurmSetupError(f"{' '.join(argv)} did not finish within {timeout_seconds:.0f} s") from error


def ensure_installed(*, timeout_seconds: float = 600.0) -> float:
    """Installs the Slurm and munge packages that are missing; returns the seconds spent (0 when none)."""
    missing = [package for package in PACKAGES if _find_program(PROGRAMS[package]) is None]
    if not missing:
        return 0.0
    if os.geteuid() != 0:
        raise SlurmSetupError(f"Slurm packages missing ({', '.join(missing)}) and not root: "
                              f"run `apt-get install {' '.join(missing)}` as root")
    if shutil.which("apt-get") is None:
        raise SlurmSetupError(f"Slurm packages missing ({', '.join(missing)}) and apt-get is not available "
                              "on this machine: install slurmctld, slurmd, slurm-client and munge by hand")
    started = time.monotonic()
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    update = _run(["apt-get", "update"], timeout_seconds=timeout_seconds, env=env)
    if update.returncode != 0:
        raise SlurmSetupError(f"apt-get update failed (exit {update.returncode}):\n{update.stderr[-2000:]}")
    install = _run(["apt-get", "install", "-y", "--no-install-recommends", *missing],
                   timeout_seconds=timeout_seconds, env=env)
    if install.returncode != 0:
        raise SlurmSetupError(f"apt-get install {' '.join(missing)} failed (exit {install.returncode}):\n"
                              f"{install.stderr[-2000:]}")
    still_missing = [package for package in missing if _find_program(PROGRAMS[package]) is None]
    if still_missing:
        raise SlurmSetupError(f"after apt-get install, programs still missing for: {', '.join(still_missing)}")
    return time.monotonic() - started


def _free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _total_memory_mb() -> int:
    with open("/proc/meminfo", encoding="ascii") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    raise SlurmSetupError("cannot read MemTotal from /proc/meminfo")


class LocalSlurm:
    """One controller and one compute node on this machine, all state in a temporary folder."""

    def __init__(self, *, start_timeout_seconds: float = 60.0, cluster_name: str = "corvantide") -> None:
        self.start_timeout_seconds = start_timeout_seconds
        self.cluster_name = cluster_name
        self.node_name = socket.gethostname().split(".")[0]
        self.cpus = os.cpu_count() or 1
        self.install_seconds = 0.0
        self.root: pathlib.Path | None = None
        self.conf_path: pathlib.Path | None = None
        self.env: dict[str, str] = dict(os.environ)
        self._daemons: list[tuple[str, subprocess.Popen[bytes]]] = []
        self._previous_slurm_conf: str | None = None
        self._stopped = True

    # -- set-up -------------------------------------------------------------------------------
    def start(self) -> LocalSlurm:
        self.install_seconds = ensure_installed()
        self._stopped = False
        atexit.register(self.stop)
        try:
            self.root = pathlib.Path(tempfile.mkdtemp(prefix="corvantide-slurm-"))
            for sub in ("state", "spool", "log", "run"):
                (self.root / sub).mkdir()
            socket_path = self._start_munged()
            self.conf_path = self._write_conf(socket_path)
            self._previous_slurm_conf = os.environ.get("SLURM_CONF")
            os.environ["SLURM_CONF"] = str(self.conf_path)
            self.env = dict(os.environ)
            self._start_daemon("slurmctld", [_require("slurmctld"), "-D", "-i", "-f", str(self.conf_path)])
            self._wait_for(lambda: self._command_ok(["scontrol", "ping"], "UP"), "slurmctld to answer ping")
            self._start_daemon("slurmd", [_require("slurmd"), "-D", "-N", self.node_name, "-f", str(self.conf_path)])
            self._wait_for(self._node_idle, f"node {self.node_name} to be idle in sinfo")
        except BaseException:
            self.stop()
            raise
        return self

    def _start_munged(self) -> str:
        assert self.root is not None
        key = pathlib.Path("/etc/munge/munge.key")
        if not key.is_file():
            key = self.root / "munge.key"
            key.write_bytes(os.urandom(1024))
            key.chmod(0o400)
        munge_dir = self.root / "munge"
        munge_dir.mkdir(mode=0o700)
        socket_path = munge_dir / "munge.socket"
        self._start_daemon("munged", [
            _require("munged"), "--foreground", "--force", f"--socket={socket_path}", f"--key-file={key}",
            f"--pid-file={munge_dir / 'munged.pid'}", f"--log-file={self.root / 'log' / 'munged.log'}",
            f"--seed-file={munge_dir / 'munged.seed'}",
        ])
        self._wait_for(socket_path.exists, "munged to create its socket")
        return str(socket_path)

    def _write_conf(self, munge_socket: str) -> pathlib.Path:
        assert self.root is not None
        root = self.root
        real_memory_mb = max(256, int(_total_memory_mb() * 0.8))
        lines = [
            f"ClusterName={self.cluster_name}",
            "SlurmctldHost=localhost(127.0.0.1)",
            f"SlurmctldPort={_free_loopback_port()}",
            f"SlurmdPort={_free_loopback_port()}",
            # Bind to the configured loopback addresses, not to every interface.
            "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={munge_socket}",
            "SlurmUser=root",
            "SlurmdUser=root",
            f"StateSaveLocation={root / 'state'}",
            f"SlurmdSpoolDir={root / 'spool'}",
            f"SlurmctldPidFile={root / 'run' / 'slurmctld.pid'}",
            f"SlurmdPidFile={root / 'run' / 'slurmd.pid'}",
            f"SlurmctldLogFile={root / 'log' / 'slurmctld.log'}",
            f"SlurmdLogFile={root / 'log' / 'slurmd.log'}",
            "SlurmctldDebug=info",
            "SlurmdDebug=info",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "MpiDefault=none",
            "ReturnToService=2",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SchedulerType=sched/backfill",
            "SlurmctldTimeout=30",
            "SlurmdTimeout=30",
            "InactiveLimit=0",
            "KillWait=5",
            "MinJobAge=30",
            f"NodeName={self.node_name} NodeAddr=127.0.0.1 NodeHostname={self.node_name} CPUs={self.cpus} "
            f"RealMemory={real_memory_mb} State=UNKNOWN",
            f"PartitionName=debug Nodes={self.node_name} Default=YES MaxTime=INFINITE State=UP",
        ]
        conf = root / "slurm.conf"
        conf.write_text("\n".join(lines) + "\n", encoding="ascii")
        return conf

    def _start_daemon(self, name: str, argv: list[str]) -> None:
        assert self.root is not None
        output = open(self.root / "log" / f"{name}.out", "wb")  # noqa: SIM115 (closed with the daemon)
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                       env=self.env, start_new_session=True)
        finally:
            output.close()
        self._daemons.append((name, process))

    def _command_ok(self, argv: list[str], expect: str) -> bool:
        result = _run([_require(argv[0]), *argv[1:]], timeout_seconds=10, env=self.env)
        return result.returncode == 0 and expect in result.stdout

    def _node_idle(self) -> bool:
        result = _run([_require("sinfo"), "-h", "-N", "-o", "%N %t"], timeout_seconds=10, env=self.env)
        return any(line.split() == [self.node_name, "idle"] for line in result.stdout.splitlines())

    def _wait_for(self, condition, what: str) -> None:
        deadline = time.monotonic() + self.start_timeout_seconds
        while time.monotonic() < deadline:
            for name, process in self._daemons:
                if process.poll() is not None:
                    raise SlurmSetupError(f"{name} exited with {process.returncode} while waiting for {what}\n"
                                          f"{self.logs()}")
            if condition():
                return
            time.sleep(0.2)
        raise SlurmSetupError(f"timed out after {self.start_timeout_seconds:.0f} s waiting for {what}\n{self.logs()}")

    def logs(self, tail_lines: int = 30) -> str:
        """The last lines of every daemon's log, for error messages."""
        if self.root is None:
            return ""
        parts = []
        for path in sorted((self.root / "log").glob("*")):
            with contextlib.suppress(OSError):
                lines = path.read_text(errors="replace").splitlines()[-tail_lines:]
                parts.append(f"--- {path.name}\n" + "\n".join(lines))
        return "\n".join(parts)

    # -- use ----------------------------------------------------------------------------------
    def run(self, *argv: str, timeout_seconds: float = 30.0) -> subprocess.CompletedProcess[str]:
        """Runs a Slurm client command (sbatch, squeue, scancel, ...) against this cluster."""
        return _run([_require(argv[0]), *argv[1:]], timeout_seconds=timeout_seconds, env=self.env)

    def wait_job_finished(self, job_id: str, *, timeout_seconds: float = 60.0) -> str:
        """Waits until the job has left the queue; returns its last state seen by scontrol."""
        deadline = time.monotonic() + timeout_seconds
        state = "UNKNOWN"
        while time.monotonic() < deadline:
            shown = self.run("scontrol", "-o", "show", "job", job_id)
            for field in shown.stdout.split():
                if field.startswith("JobState="):
                    state = field.split("=", 1)[1]
            if state in ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY"):
                return state
            time.sleep(0.2)
        raise SlurmSetupError(f"job {job_id} not finished after {timeout_seconds:.0f} s (last state {state})")

    def listening_addresses(self) -> list[str]:
        """Local "address:port" of every TCP socket the started daemons listen on (from /proc)."""
        inodes: set[str] = set()
        for _name, process in self._daemons:
            fd_dir = pathlib.Path(f"/proc/{process.pid}/fd")
            with contextlib.suppress(OSError):
                for fd in fd_dir.iterdir():
                    with contextlib.suppress(OSError):
                        target = os.readlink(fd)
                        if target.startswith("socket:["):
                            inodes.add(target[len("socket:["):-1])
        found = []
        for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
            with contextlib.suppress(OSError), open(table, encoding="ascii") as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] != "0A" or fields[9] not in inodes:  # 0A: LISTEN
                        continue
                    address_hex, port_hex = fields[1].split(":")
                    raw = bytes.fromhex(address_hex)
                    # /proc prints the address as host-order 32-bit words.
                    raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                    found.append(f"{socket.inet_ntop(family, raw)}:{int(port_hex, 16)}")
        return found

    # -- tear-down ----------------------------------------------------------------------------
    def stop(self) -> None:
        """Stops the daemons this object started (newest first), then removes the folder. Idempotent."""
        if self._stopped:
            return
        self._stopped = True
        with contextlib.suppress(Exception):
            atexit.unregister(self.stop)
        for _name, process in reversed(self._daemons):
            _stop_process(process)
        self._daemons.clear()
        if self._previous_slurm_conf is None:
            os.environ.pop("SLURM_CONF", None)
        else:
            os.environ["SLURM_CONF"] = self._previous_slurm_conf
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self) -> LocalSlurm:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def _stop_process(process: subprocess.Popen[bytes], grace_seconds: float = 10.0) -> None:
    if process.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=grace_seconds)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            process.kill()
        process.wait(timeout=grace_seconds)


def _require(name: str) -> str:
    found = _find_program(name)
    if found is None:
        raise SlurmSetupError(f"program {name} not found after installing {', '.join(PACKAGES)}")
    return found


def main() -> int:
    started = time.monotonic()
    with LocalSlurm() as slurm:
        ready = time.monotonic()
        submitted = time.monotonic()
        result = slurm.run("sbatch", "--parsable", f"--output={slurm.root}/hostname-%j.out", "--wrap=hostname")
        if result.returncode != 0:
            print(f"sbatch failed: {result.stderr}", file=sys.stderr)
            return 1
        job_id = result.stdout.strip().split(";")[0]
        state = slurm.wait_job_finished(job_id)
        finished = time.monotonic()
        print(f"install: {slurm.install_seconds:.1f} s; daemons up and node idle: "
              f"{ready - started - slurm.install_seconds:.1f} s; sbatch --wrap=hostname: {state} after "
              f"{finished - submitted:.2f} s")
        print("listening on:", ", ".join(slurm.listening_addresses()) or "(ss not available)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

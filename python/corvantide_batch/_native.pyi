"""Types of corvantide_batch._native, the package's compiled part."""

import collections.abc
import os
import typing

import numpy as np
import numpy.typing as npt

class Plot:
    """One plot: the vectors of one analysis, each a numpy array."""

    name: str
    title: str
    scale: str
    complex: bool
    truncated: bool
    vectors: dict[str, npt.NDArray[np.float64] | npt.NDArray[np.complex128]]
    types: dict[str, str]

def read_plot_fields(
    plots: list[typing.Any],
) -> (
    tuple[
        bytes,
        list[npt.NDArray[np.float64] | npt.NDArray[np.complex128]],
        list[tuple[str, str, str, int, int]],
        list[float | None],
        int,
    ]
    | None
):
    """A case's plots read once: a key of their layout (equal for two cases exactly when their plot names,
    vector names in order, types, dtypes and lengths are), every array in order, per plot (name, title,
    scale, complex, truncated) with the flags as ints, per array its value when it is a float64 array of
    one value or else None, and the bytes of every array; None when a plot is no Plot or holds an array
    that is no one-dimensional C-contiguous float64 or complex128 array."""

# The rawfile reader.

def read_rawfile(path: str | os.PathLike[str]) -> list[Plot]:
    """Every plot of an ngspice rawfile (binary or ASCII), in file order.

    Vectors are complex128 for complex data, float64 otherwise (the scale of
    a complex plot is real: the real parts of its values). The arrays of a
    plot are views into one block of memory. A binary plot's block holds its
    rows as the file does, so its arrays are strided views into that row
    layout (not C-contiguous), as numpy.fromfile and a reshape to
    (points, variables) would give; numpy.ascontiguousarray makes a compact
    copy.

    Raises ValueError for a file that cannot be read or is malformed."""

# The PSF reader.

class PsfData:
    """One PSF result file, binary (psfbin) or ASCII (psfascii).

    The same file in either encoding gives the same sweep, vectors (to the 16
    digits the ASCII prints), types, values and properties; the header is
    what each file says (binary files add keys such as "PSF sweep points",
    and the two encodings report different "PSFversion")."""

    header: dict[str, str | int | float]
    """The header's fields, in file order."""
    sweep: str | None
    """The sweep variable's name ("freq", "time", "R1:r"); None for an unswept file."""
    vectors: dict[str, npt.NDArray[np.float64] | npt.NDArray[np.complex128]]
    """Swept files: the sweep variable first, then every trace (the members
    of trace groups under their own names), each complex128 where the data
    are complex, float64 otherwise. The arrays share one block of memory."""
    types: dict[str, str]
    """The type name the file gives each vector and value ("sweep", "V", "I",
    "capacitor~instparams")."""
    values: dict[str, float | complex | int | str | dict[str, object] | list[object]]
    """Unswept files (operating points, info files, the logFile): each named
    value as a float, complex, int or str, a struct as a dict of its fields in
    order, an array as a list."""
    properties: dict[str, dict[str, str | int | float]]
    """The PROP(...) annotations of the values that have them."""
    truncated: bool
    """The file stops before its end (a killed run): vectors hold its complete
    points, values its complete entries."""

def read_psf(path: str | os.PathLike[str]) -> PsfData:
    """One PSF result file, binary or ASCII, told apart by its first bytes.

    Raises FileNotFoundError for a file that cannot be opened; ValueError for
    psfxl (its message says how to ask Spectre for psfbin), for a file in
    neither encoding, and for a damaged one (the message names the byte offset
    or line and what was expected there)."""

# The store's checksum.

def crc32c(data: collections.abc.Buffer, value: int = 0) -> int:
    """CRC-32C of a contiguous buffer's bytes, continuing from value (the CRC of the bytes before).

    Raises ValueError for a buffer that is not contiguous."""

# A netlist and the files it names, read once.

def case_keys(head: str, cases: list[typing.Any]) -> list[str] | None:
    """The SHA-256 (hex) of each case's key text: head, then a line "name=value" per value in name order,
    a number as Python's repr of its float, a str in single quotes; None when a case is no dict of
    str names to floats, ints and strs."""

def case_seed_texts(head: str, cases: list[typing.Any]) -> list[bytes] | None:
    """Each case's seed text, head + "name=repr,..." in name order + "|" + how many equal cases came
    before it, as bytes; None when a case is no dict of str names to floats (not NaN) and plain texts."""

def case_json(cases: list[typing.Any]) -> list[str | None]:
    """Each case's values as json.dumps writes them with its default settings; None for a case that it
    would write otherwise, or that is no dict of str names to floats, ints and strs."""

class NetlistFiles:
    """The netlist and every file it names, as the compiled part reads them."""

    paths: list[bytes]
    """Real paths (os.fsdecode makes them str): the netlist first, then the named files in reading order."""
    digest: str
    """SHA-256 (hex) over every file's bytes (or, for one that cannot be opened, its path and the reason)."""
    empty: bool
    """The netlist holds no line but blanks, comments, '.end' and (ngspice) its title."""
    error: str
    """"" when read; else the one line that refuses a file that is no regular file or too large."""

def read_netlist_files(netlist_path: str, simulator: str, largest_file_bytes: int) -> NetlistFiles:
    """Reads the netlist (an absolute path) and every file it names; simulator "ngspice" or "spectre".
    ValueError for another simulator."""

# The batch runner.

class NativeCaseResult:
    """One finished case of a NativeBatch."""

    index: int
    """Position of the case in the list given to submit()."""
    status: int
    """0 success, 1 simulation_failed, 2 startup_failed, 3 timeout, 4 transport_failure, 5 exception."""
    status_text: str
    message: str
    elapsed_seconds: float
    log: str
    """The simulator's output for this case ("" when none)."""
    work_dir: str
    """The case's kept folder; "" when none was kept."""
    plots: list[Plot]
    """Empty on failure."""
    missing_measures: dict[str, str]
    """The netlist's measures the case did not give, with the simulator's reason."""

class NativeCases:
    """Cases that NativeBatch.prepare converted and checked, for one submit."""

    @property
    def submitted(self) -> bool: ...
    def __len__(self) -> int: ...

class NativeBatch:
    """Long-lived simulator slots that run lists of cases on core threads."""

    def __init__(
        self,
        simulator: str,
        netlist_path: str,
        *,
        workers: int = 1,
        work_dir: str,
        timeout_seconds: int = 60,
        restart_attempts: int = 1,
        keep_files: str = "none",
        worker_executable: str = "",
        recycle_after_cases: int = 20000,
        vectors: list[str] | None = None,
        netlist_files: NetlistFiles | None = None,
    ) -> None:
        """simulator "ngspice" or "spectre"; keep_files "none", "failed" or "all".

        vectors: None returns every vector of a case; a list (ngspice) returns only
        the named ones, each plot's scale with them, and every one-point vector.

        worker_executable: the ngspice worker program; "" for the one
        corvantide_batch._worker_program finds ($CORVANTIDE_NGSPICE_WORKER, else
        the one installed with the package).

        netlist_files: the netlist as read_netlist_files read it, so that it is not read again.

        Reads the netlist's parameters; ValueError for bad options or a missing netlist."""
    @property
    def parameters(self) -> dict[str, str]:
        """Declared top-level parameters and their default text, in netlist order."""
    @property
    def seed_options(self) -> list[str]:
        """The netlist's own '.option seed' statements (in it or an included file), as "PATH line N"."""
    @property
    def refused_keys(self) -> dict[str, str]:
        """Lower-case case keys this netlist refuses (a parameter declared twice, a '.param temp'
        beside the key temp), each with the one-line reason."""
    @property
    def simulator_version(self) -> str:
        """After start(): e.g. "ngspice-39"; "" when unknown."""
    @property
    def finished_count(self) -> int:
        """Cases of the current (or last) submit that have finished and are (or were) delivered."""
    @property
    def running(self) -> bool: ...
    def start(self) -> None:
        """Starts every slot; RuntimeError when one cannot start, KeyboardInterrupt on Ctrl-C."""
    def check(self, cases: list[dict[str, float]]) -> None:
        """The check submit makes first, alone: ValueError ("case I: ...") for the first
        case the netlist does not take (a 'lib' key without its '.lib' line, say)."""
    def prepare(self, cases: list[dict[str, float]]) -> NativeCases:
        """The cases converted and checked as submit checks them (ValueError), to be
        submitted later: checked while another list runs, they start without a wait."""
    @typing.overload
    def submit(self, cases: list[dict[str, float]]) -> None:
        """Checks every case (ValueError), then runs them on core threads; returns at once.

        RuntimeError while a batch still has cases to deliver; once it has delivered
        all of them, submit waits for its runner to end."""
    @typing.overload
    def submit(self, cases: NativeCases) -> None:
        """Runs cases that prepare made (ValueError for ones another batch prepared or
        that were submitted already); as the list form otherwise."""
    def wait(self, timeout_seconds: float, at_least: int = 1) -> list[NativeCaseResult]:
        """The cases finished since the last call, as soon as at_least of them are there (or the batch
        ended) or the timeout passed."""
    def cancel(self) -> None:
        """Starts no further case, kills the running simulators and returns when the batch has ended.

        Cases ended by the cancel are not delivered; those finished before it are."""
    def close(self) -> None:
        """Stops every slot; idempotent."""
    def __enter__(self) -> NativeBatch: ...
    def __exit__(self, *exc: object) -> None: ...

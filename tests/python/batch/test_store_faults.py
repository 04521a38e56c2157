"""A store under faults: files that are damaged, foreign, empty or newer,
two writers at once, a full disk, read-only media, older stores, and cases
too wide for one SQLite row. Every fault is a StoreError of one line naming
the file and what to do, and a file that is not usable is left byte for byte
as it was."""

import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvantide_batch as cb
from corvantide_batch import _native
from corvantide_batch._store_file import SCHEMA_VERSION
from support import ac_case, begin, needs_native_batch, small_filesystem

SQLITE = "<sqlite>"  # in a message: SQLite's own words, which depend on the damage
WRITE_ADVICE = "move it away and rerun, or pass another --store"
READ_ADVICE = "restore it from a copy, or run the batch again into a new store"


def matches(template, message, path):
    pattern = re.escape(template.replace("{path}", str(path))).replace(re.escape(SQLITE), r"\(.+\)")
    return re.fullmatch(pattern, message) is not None


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else "folder"


def write_store(path, count=40, points=400):
    with cb.Store(path) as store:
        cases = [ac_case(index, 1e3 * (index + 1), points=points) for index in range(count)]
        store.commit(begin(store, cases), cases)
        store.finish_batch()
    return cases


def overwrite(path, offset, size):
    data = bytearray(path.read_bytes())
    data[offset:offset + size] = np.random.default_rng(7).integers(0, 256, size, dtype=np.uint8).tobytes()
    path.write_bytes(bytes(data))


def foreign(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)")
        connection.execute("INSERT INTO notes (text) VALUES ('not ours')")
    connection.close()


def newer(path):
    write_store(path, count=2)
    with sqlite3.connect(path) as connection:
        connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION + 1}")
    connection.close()


def truncated(path):
    write_store(path)
    with open(path, "r+b") as file:
        file.truncate(path.stat().st_size // 2)


def garbage_in_the_middle(path):
    write_store(path)
    overwrite(path, path.stat().st_size // 2 - 3000, 6000)


def garbage_header(path):
    write_store(path)
    overwrite(path, 0, 100)


def segment_gone(path):
    write_store(path)
    (path.with_name(path.name + "-vectors") / "segment-000001.bin").unlink()


def segment_cut_short(path):
    write_store(path)
    with open(path.with_name(path.name + "-vectors") / "segment-000001.bin", "r+b") as file:
        file.truncate(1000)


def segment_overwritten(path):
    # 64 bytes of 0xff inside the fifth case's block (9,648 bytes a case: 400 points of frequency and
    # complex v(out), and the one-point vectors): still a float64 pattern, NaN, of the right length.
    write_store(path)
    segment = path.with_name(path.name + "-vectors") / "segment-000001.bin"
    data = bytearray(segment.read_bytes())
    data[4 * 9648 + 100:4 * 9648 + 164] = b"\xff" * 64
    segment.write_bytes(bytes(data))


NOT_A_STORE = "{path} is not a corvantide store"
NO_HEADER = (NOT_A_STORE + " (no SQLite header: another kind of file, or a store whose first bytes were overwritten);"
             " it is left as it is")
FOREIGN = NOT_A_STORE + " (an SQLite database with the tables notes); it is left as it is"
NEWER = (f"store {{path}} was written by a newer corvantide (store version {SCHEMA_VERSION + 1}; this one knows "
         f"versions up to {SCHEMA_VERSION});"
         " upgrade corvantide to use it")
DAMAGED = "store {path} is damaged " + SQLITE + "; "
SEGMENT_GONE = ("store {path} is damaged (its vectors file results.sqlite-vectors/segment-000001.bin is missing; a"
                " store is its file and the folder results.sqlite-vectors beside it); ")
SEGMENT_CUT = ("store {path} is damaged (its vectors file results.sqlite-vectors/segment-000001.bin is cut short "
               + SQLITE + "); ")

SEGMENT_OVERWRITTEN = ("store {path} is damaged (its vectors in results.sqlite-vectors/ were overwritten: the 9648"
                       " bytes at 38592 of segment-000001.bin do not match their checksum); ")

# (file, how it is opened, the message); "write" is Store(path) as a run opens it, "read"
# open_store(path) as show, export and plot do.
FAULTS = [
    ("text file", lambda p: p.write_text("not a database, but long enough to be read as a header " * 4),
     "write", NO_HEADER + "; pass another --store"),
    ("text file", lambda p: p.write_text("not a database " * 20), "read", NO_HEADER),
    ("garbage header", garbage_header, "write", NO_HEADER + "; pass another --store"),
    ("garbage header", garbage_header, "read", NO_HEADER),
    ("folder", lambda p: p.mkdir(), "write", "cannot open store {path} (unable to open database file); pass another"
                                             " --store"),
    ("empty file", lambda p: p.write_bytes(b""), "read", NOT_A_STORE + " (an empty file)"),
    ("foreign database", foreign, "read", FOREIGN),
    ("foreign database", foreign, "write", FOREIGN + "; pass another --store"),
    ("newer store", newer, "read", NEWER),
    ("newer store", newer, "write", NEWER + ", or pass another --store"),
    ("truncated store", truncated, "read", DAMAGED + READ_ADVICE),
    ("truncated store", truncated, "write", DAMAGED + WRITE_ADVICE),
    ("garbage in the middle", garbage_in_the_middle, "read", DAMAGED + READ_ADVICE),
    ("garbage in the middle", garbage_in_the_middle, "write", DAMAGED + WRITE_ADVICE),
    ("segment gone", segment_gone, "read", SEGMENT_GONE + READ_ADVICE),
    ("segment gone", segment_gone, "write", SEGMENT_GONE + WRITE_ADVICE),
    ("segment cut short", segment_cut_short, "read", SEGMENT_CUT + READ_ADVICE),
    ("segment cut short", segment_cut_short, "write", SEGMENT_CUT + WRITE_ADVICE),
    ("segment overwritten", segment_overwritten, "write", SEGMENT_OVERWRITTEN + WRITE_ADVICE),
]


@pytest.mark.parametrize("make, mode, message", [row[1:] for row in FAULTS],
                         ids=[f"{row[0]}, {row[2]}" for row in FAULTS])
def test_a_file_that_is_not_a_sound_store_is_refused_and_left_as_it_was(tmp_path, make, mode, message):
    path = tmp_path / "results.sqlite"
    make(path)
    segments = path.with_name(path.name + "-vectors")
    before, listing = digest(path), sorted(os.listdir(tmp_path))
    segments_listing = sorted(os.listdir(segments)) if segments.is_dir() else None
    with pytest.raises(cb.StoreError) as raised:
        cb.Store(path) if mode == "write" else cb.open_store(path)
    assert matches(message, str(raised.value), path), str(raised.value)
    assert isinstance(raised.value, sqlite3.DatabaseError)
    assert digest(path) == before and sorted(os.listdir(tmp_path)) == listing
    assert (sorted(os.listdir(segments)) if segments.is_dir() else None) == segments_listing


def test_a_reader_meets_overwritten_vectors_as_it_reads_them(tmp_path):
    # The writer's open check reads every block (see the table above); a reader checks what it reads.
    path = tmp_path / "results.sqlite"
    segment_overwritten(path)
    with cb.open_store(path) as store:
        assert [case.index for case in store.cases(stop=4)] == [0, 1, 2, 3]
        assert [case.index for case in store.cases(vectors=False)] == list(range(40))
        with pytest.raises(cb.StoreError) as raised:
            store.cases()
    assert str(raised.value) == (f"store {path} is damaged (its vectors in results.sqlite-vectors/ are missing, cut"
                                 " short or overwritten: the 9648 bytes at 38592 of segment-000001.bin do not match"
                                 " their checksum); restore the folder from a copy, or run the batch again into a new"
                                 " store")


# A reader that holds a case's vectors, then meets its segment cut short under it (by hand, or
# a disk gone bad): it keeps the vectors it read, and its next read is the store's one line.
HOLDING_READER = textwrap.dedent("""
    import sys
    import corvantide_batch as cb
    store = cb.open_store(sys.argv[1])
    held = [case.vectors["v(out)"] for case in store.cases()]
    print("holding", flush=True)
    sys.stdin.readline()
    print("sum", sum(float(abs(vector).sum()) for vector in held), flush=True)
    try:
        store.cases()
    except cb.StoreError as error:
        print("error", error, flush=True)
""")


def test_a_reader_holding_vectors_of_a_segment_cut_under_it_gets_the_damage_line(tmp_path):
    path = tmp_path / "results.sqlite"
    cases = write_store(path)
    reader = subprocess.Popen([sys.executable, "-c", HOLDING_READER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "holding\n", reader.stderr.read()
        with open(path.with_name(path.name + "-vectors") / "segment-000001.bin", "r+b") as segment:
            segment.truncate(1000)
        out, err = reader.communicate("go\n", timeout=60)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.communicate()
    assert reader.returncode == 0, f"the reader ended with {reader.returncode} (-7 is SIGBUS): {err}"
    expected = sum(float(abs(case.vectors["v(out)"]).sum()) for case in cases)
    lines = out.splitlines()
    assert float(lines[0].split()[1]) == pytest.approx(expected, rel=1e-12)
    assert lines[1] == (f"error store {path} is damaged (its vectors in results.sqlite-vectors/ are missing, cut short"
                        " or overwritten: segment-000001.bin is shorter than its index says (385920 bytes, it has"
                        " 1000)); restore the folder from a copy, or run the batch again into a new store")


def test_a_store_of_version_4_is_read_unchecked_and_its_next_writer_gives_every_block_its_checksum(tmp_path):
    path = tmp_path / "results.sqlite"
    cases = write_store(path, count=5)
    with sqlite3.connect(path) as connection:  # as the version before the checksums wrote it
        connection.execute("ALTER TABLE vector_blocks DROP COLUMN crc32c")
        connection.execute("PRAGMA user_version = 4")
    connection.close()
    with cb.open_store(path) as store:
        assert [case.vectors["v(out)"].tolist() for case in store.cases()] == \
            [case.vectors["v(out)"].tolist() for case in cases]
    with cb.Store(path) as store:
        assert store.connection.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        blocks = store.connection.execute("SELECT byte_offset, byte_count, crc32c FROM vector_blocks").fetchall()
    data = (path.with_name(path.name + "-vectors") / "segment-000001.bin").read_bytes()
    assert len(blocks) == 5 and all(crc == _native.crc32c(data[offset:offset + size]) for offset, size, crc in blocks)
    segment_overwritten_at = blocks[1][0] + 8
    with open(path.with_name(path.name + "-vectors") / "segment-000001.bin", "r+b") as segment:
        segment.seek(segment_overwritten_at)
        segment.write(b"\xff" * 8)
    with pytest.raises(cb.StoreError, match="were overwritten: the 9648 bytes at 9648 of segment-000001.bin"):
        cb.Store(path)


def test_a_store_of_version_5_gets_its_parameter_names_from_its_cases_and_keeps_them_up_to_date(tmp_path):
    path = tmp_path / "results.sqlite"
    write_store(path, count=3)
    with sqlite3.connect(path) as connection:  # as the version before the name table wrote it
        connection.execute("DROP TABLE parameter_names")
        connection.execute("PRAGMA user_version = 5")
    connection.close()
    with cb.Store(path) as store:
        assert store.connection.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        assert store.connection.execute("SELECT name FROM parameter_names ORDER BY name").fetchall() == \
            [("c",), ("r",)]
        # A later batch with a parameter of its own gets its column; the earlier ones keep theirs.
        later = ac_case(0, 5e3)
        later.parameters = {"r": 5e3, "vdd": 1.8}
        later.key = "key-later"
        store.commit(begin(store, [later]), [later])
        store.finish_batch()
        rows = store.connection.execute("SELECT batch_id, r, c, vdd FROM case_table ORDER BY batch_id, case_index")
        assert rows.fetchall() == [(1, 1e3, 1e-9, None), (1, 2e3, 1e-9, None), (1, 3e3, 1e-9, None),
                                   (2, 5e3, None, 1.8)]


def test_an_empty_file_becomes_a_store_when_a_run_writes_to_it(tmp_path):
    path = tmp_path / "made_by_mktemp.sqlite"
    path.write_bytes(b"")
    write_store(path, count=2)
    with cb.open_store(path) as store:
        assert [case.ok for case in store.cases()] == [True, True]
        assert store.connection.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)


def test_a_store_of_the_first_version_is_read_as_it_is_and_upgraded_by_a_writer(tmp_path):
    # The first stores had no version: user_version 0, no application id, no scalar_names or case_scalars.
    path = tmp_path / "v1.sqlite"
    cases = write_store(path, count=3)
    # And a case with an operating point alone: its values are operating-point scalars.
    op = cb.StoredPlot("op1", "Operating Point", "", False, False, {"v(a)": np.array([2.5])}, {"v(a)": "voltage"})
    op_case = cb.CaseResult(index=0, status=0, status_text="success", message="", parameters={"r": 1.0},
                            elapsed_seconds=0.1, plots=[op], vectors={"v(a)": op.vectors["v(a)"]},
                            scalars={"v(a)": 2.5}, key="op")
    with cb.Store(path) as store:
        store.commit(begin(store, [op_case]), [op_case])
    with sqlite3.connect(path) as connection:
        connection.execute("DROP TABLE scalar_names")
        connection.execute("DROP VIEW case_scalars")
        connection.execute("PRAGMA user_version = 0")
        connection.execute("PRAGMA application_id = 0")
    connection.close()
    before = digest(path)
    with cb.open_store(path) as store:
        assert [case.scalars["f3db"] for case in store.cases(1)] == [case.scalars["f3db"] for case in cases]
    assert digest(path) == before
    with cb.Store(path) as store:
        execute = store.connection.execute
        assert execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        assert execute("PRAGMA application_id").fetchone() == (0x43564E44,)
        # v(a) comes from an operating point (a plot of one-point vectors), f3db from an AC analysis.
        assert execute("SELECT name, point FROM scalar_names ORDER BY name").fetchall() == [
            ("f3db", 0), ("v(a)", 1), ("v(in)", 0)]
        assert execute("SELECT count(*) FROM case_scalars").fetchone() == (7,)
        more = [ac_case(3, 8e3)]
        store.commit(begin(store, more), more)
        assert store.case(0).ok


def test_a_stored_success_is_never_replaced_by_a_failure(tmp_path):
    with cb.Store(tmp_path / "s.sqlite") as store:
        good = ac_case(0, 1e3)
        first = begin(store, [good])
        store.commit(first, [good])
        # Another run of the same case (same key) times out.
        second = begin(store, [good])
        store.commit(second, [ac_case(0, 1e3, status=3)])
        again = store.case(0, second)
        assert again.ok and again.from_store and again.scalars == good.scalars
        np.testing.assert_array_equal(again.vectors["v(out)"], good.vectors["v(out)"])
        assert store.succeeded_keys([good.key]) == {good.key}
        assert store.failed_count(second) == 0 and cb.BatchResults(store, second).ok
        # A success still replaces a success (a run with resume off).
        third = begin(store, [good])
        store.commit(third, [ac_case(0, 1e3)])
        assert not store.case(0, third).from_store


HOLDER = """
import sys, time
import corvantide_batch as cb
store = cb.Store(sys.argv[1])
print("open", flush=True)
time.sleep(600)
"""


def test_one_writer_at_a_time_and_the_lock_dies_with_its_process(tmp_path):
    path = tmp_path / "s.sqlite"
    write_store(path, count=2)
    with cb.Store(path):
        with pytest.raises(cb.StoreError) as raised:
            cb.Store(path)
        expected = f"store {path} is in use by another run (pid {os.getpid()} on {socket.gethostname()}, since "
        assert str(raised.value).startswith(expected), str(raised.value)
        assert str(raised.value).endswith("); wait for it to end, or pass another --store")
        # Readers are not writers: they read while the run writes.
        with cb.open_store(path) as reader:
            assert len(reader.cases()) == 2
    assert not (tmp_path / "s.sqlite.lock").exists()
    # A writer killed with SIGKILL leaves no lock behind.
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(cb.StoreError, match=f"in use by another run \\(pid {holder.pid} on "):
            cb.Store(path)
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        holder.stdout.close()
    with cb.Store(path) as store:
        assert len(store.cases()) == 2


def test_a_full_disk_keeps_the_finished_cases_and_the_store_takes_more_once_there_is_room(tmp_path):
    with small_filesystem(tmp_path / "small", size="4m") as disk:
        path = disk.path / "s.sqlite"
        cases = [ac_case(index, 1e3 * (index + 1), points=2000) for index in range(6)]
        with cb.Store(path) as store:
            batch_id = begin(store, cases)
            store.commit(batch_id, cases[:3])
            disk.fill()
            with pytest.raises(cb.StoreError) as raised:
                store.commit(batch_id, cases[3:])
            assert str(raised.value) == (f"cannot write to store {path} (the disk is full); the cases "
                                         "finished before are kept: make room and run the same command again to resume")
            assert len(store.cases(vectors=False)) == 3
            disk.free()
            store.commit(batch_id, cases[3:])
        with cb.open_store(path) as store:  # opening checks the store's integrity
            again = store.cases()
            assert [case.index for case in again] == list(range(6))
            np.testing.assert_array_equal(again[5].vectors["v(out)"], cases[5].vectors["v(out)"])


def test_a_store_on_read_only_media_is_read_and_refuses_writes_with_a_line(tmp_path):
    with small_filesystem(tmp_path / "media", size="4m") as media:
        path = media.path / "s.sqlite"
        cases = write_store(path, count=3)
        # A copy taken while its writer still had changes in the write-ahead log only.
        unmerged = media.path / "unmerged.sqlite"
        with cb.Store(tmp_path / "live.sqlite") as live:
            more = [ac_case(0, 5e3)]
            live.commit(begin(live, more), more)
            shutil.copy(tmp_path / "live.sqlite", unmerged)
            shutil.copy(tmp_path / "live.sqlite-wal", media.path / "unmerged.sqlite-wal")
        media.remount("ro")
        with cb.open_store(path) as store:
            assert [case.scalars["f3db"] for case in store.cases()] == [case.scalars["f3db"] for case in cases]
            assert store.connection.execute("SELECT count(*) FROM case_table").fetchone() == (3,)
        with pytest.raises(cb.StoreError) as raised:
            cb.Store(path)
        assert str(raised.value) == (f"cannot write to store {path} (Read-only file system); pass --store a file in a "
                                     "writable folder")
        with pytest.raises(cb.StoreError) as raised:
            cb.open_store(unmerged)
        assert str(raised.value) == (
            f"store {unmerged} cannot be read here: unmerged.sqlite-wal holds changes not merged into it yet and the "
            "folder is read-only; copy both files to a writable folder and read the copy")


def ladder_netlist(nodes):
    """A chain of nodes+1 equal resistors from a source of `nodes` volts to ground:
    node k is at nodes * (nodes + 1 - k) / (nodes + 1) volts."""
    lines = ["resistor ladder", ".param r=1k", f"v1 n0 0 dc {nodes}"]
    lines += [f"r{k} n{k - 1} n{k} {{r}}" for k in range(1, nodes + 1)]
    lines += [f"r{nodes + 1} n{nodes} 0 {{r}}", ".op", ".end"]
    return "\n".join(lines) + "\n"


@needs_native_batch
def test_a_case_of_thousands_of_node_voltages_keeps_case_table_usable(tmp_path):
    nodes = 3000
    netlist = tmp_path / "ladder.cir"
    netlist.write_text(ladder_netlist(nodes))
    store_path = tmp_path / "ladder.sqlite"
    with cb.Batch(netlist, store=store_path, work_dir=tmp_path / "work", progress=False) as batch:
        results = batch.run([{"r": 1e3}, {"r": 2e3}])
        assert [case.status_text for case in results] == ["success", "success"], results[0].message
        assert len(results[0].scalars) > nodes
    volts = {f"n{k}": nodes * (nodes + 1 - k) / (nodes + 1) for k in range(nodes + 1)}
    connection = sqlite3.connect(store_path)
    try:
        assert connection.execute("SELECT status FROM case_table ORDER BY case_index").fetchall() == [(0,), (0,)]
        cursor = connection.execute("SELECT * FROM case_table ORDER BY case_index")
        columns = [column[0] for column in cursor.description]
        rows = cursor.fetchall()
        assert len(rows) == 2 and 900 < len(columns) <= 1000
        # Either resistance gives the same divider: every node voltage the view shows is the ladder's.
        for row in rows:
            shown = {name: value for name, value in zip(columns, row) if name in volts}
            assert len(shown) > 900
            assert shown == pytest.approx({name: volts[name] for name in shown}, rel=1e-9)
        assert [row[columns.index("r")] for row in rows] == [1e3, 2e3]
        # case_scalars has them all.
        stored = dict(connection.execute("SELECT name, value FROM case_scalars WHERE case_index = 1"))
        assert {name: stored[name] for name in volts} == pytest.approx(volts, rel=1e-9)
        assert len(stored) == len(results[1].scalars)
    finally:
        connection.close()


def test_case_table_keeps_the_measures_and_leaves_out_operating_point_values_first(tmp_path):
    op = cb.StoredPlot("op1", "Operating Point", "", False, False,
                       {f"v(n{k})": np.array([float(k)]) for k in range(1500)}, {})
    ac = cb.StoredPlot("ac1", "AC Analysis", "frequency", True, False,
                       {"frequency": np.array([1.0, 10.0]), "zz_gain": np.array([42.0])}, {})
    scalars = {**{name: float(array[0]) for name, array in op.vectors.items()}, "zz_gain": 42.0}
    case = cb.CaseResult(index=0, status=0, status_text="success", message="", parameters={"r": 1.0},
                         elapsed_seconds=0.1, plots=[op, ac], vectors={}, scalars=scalars, key="wide")
    with cb.Store(tmp_path / "s.sqlite") as store:
        store.commit(begin(store, [case]), [case])
        cursor = store.connection.execute("SELECT * FROM case_table")
        columns = [column[0] for column in cursor.description]
        assert len(columns) == 1000 and "zz_gain" in columns and "r" in columns
        assert dict(zip(columns, cursor.fetchone()))["zz_gain"] == 42.0
        # The operating point's values that fit, in name order.
        shown = [name for name in columns if name.startswith("v(n")]
        assert shown == sorted(scalars)[:len(shown)] and len(shown) == 1000 - 11 - 2


def test_disk_blocks_a_killed_writer_reserved_go_back_with_the_next_writer(tmp_path):
    path = tmp_path / "s.sqlite"
    code = textwrap.dedent(f"""
        import os, signal, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
        import corvantide_batch as cb
        from support import ac_case, begin
        store = cb.Store({str(path)!r})
        cases = [ac_case(index, 1e3 * (index + 1), points=2000) for index in range(5)]
        store.commit(begin(store, cases), cases)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    assert subprocess.run([sys.executable, "-c", code], check=False).returncode == -signal.SIGKILL
    segment = path.with_name("s.sqlite-vectors") / "segment-000001.bin"
    size = segment.stat().st_size
    if segment.stat().st_blocks * 512 <= size + (1 << 20):
        pytest.skip("this file system reserves no blocks ahead (fallocate)")
    with cb.Store(path) as store:
        assert [case.index for case in store.cases()] == list(range(5))
        assert segment.stat().st_size == size and segment.stat().st_blocks * 512 <= size + (1 << 20)

import json
import os
import sqlite3
import tracemalloc
import types

import numpy as np
import pandas
import pyarrow.parquet
import pytest

import corvantide_batch as cb
from support import RC_MEAS_NETLIST, ac_case, begin, needs_native_batch, write_netlist
from corvantide_batch._store_file import SCHEMA_VERSION
from corvantide_batch.results import merge_vectors


@pytest.fixture
def store(tmp_path):
    with cb.Store(tmp_path / "deep" / "batch.sqlite") as store:
        yield store


def test_vector_and_scalar_keys():
    case = ac_case(0, 1e3)
    assert list(case.vectors) == ["frequency", "v(out)", "f3db", "phasor", "op1.frequency", "v(in)"]
    assert case.vectors["v(out)"].dtype == np.complex128
    # Real one-point vectors are scalars; a complex one-point vector is not.
    assert case.scalars == {"f3db": pytest.approx(1 / (2e-6 * np.pi)), "v(in)": 1.0}


def test_cases_round_trip_with_exact_vectors(store):
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3), ac_case(2, 4e3)]
    batch_id = begin(store, cases)
    store.commit(batch_id, cases[:2])
    store.commit(batch_id, cases[2:])
    again = store.case(2)
    assert again.parameters == {"r": 4e3, "c": 1e-9} and again.ok and not again.from_store
    assert list(again.vectors) == list(cases[2].vectors)
    for key, array in cases[2].vectors.items():
        assert again.vectors[key].dtype == array.dtype
        np.testing.assert_array_equal(again.vectors[key], array)
    assert [plot.name for plot in again.plots] == ["ac1", "op1"]
    assert again.plots[0].types["v(out)"] == "voltage" and again.plots[0].complex
    assert again.scalars == cases[2].scalars
    failed = store.case(1)
    assert (failed.status, failed.status_text, failed.message, failed.log) == (3, "timeout", "case timed out", "log of 1")
    # The simulator's output is kept for failed cases only.
    assert again.log == ""
    with pytest.raises(KeyError, match="has no stored case 3"):
        store.case(3)


def test_to_pandas_has_one_row_per_case(store):
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3), ac_case(2, 4e3)]
    batch_id = begin(store, cases, corners=["slow", "typ", "fast"])
    store.commit(batch_id, cases)
    frame = store.to_pandas()
    assert list(frame.index) == [0, 1, 2] and frame.index.name == "case_index"
    assert list(frame.columns) == ["status", "status_text", "message", "elapsed_seconds", "corner", "r", "c",
                                   "f3db", "v(in)"]
    assert list(frame["corner"]) == ["slow", "typ", "fast"]
    assert frame["f3db"][0] == pytest.approx(1 / (2e-6 * np.pi)) and np.isnan(frame["f3db"][1])
    with_vectors = store.to_pandas(vectors=True)
    np.testing.assert_array_equal(with_vectors["v(out)"][2], cases[2].vectors["v(out)"])
    assert with_vectors["v(out)"][1] is None
    results = cb.BatchResults(store, batch_id)
    assert [case.index for case in results] == [0, 1, 2] and [case.index for case in results[1:]] == [1, 2]
    assert results[-1].parameters == {"r": 4e3, "c": 1e-9} and not results.ok
    assert [case.index for case in results.failed] == [1]
    with pytest.raises(IndexError):
        results[3]


def test_rerun_of_a_failed_case_replaces_its_row(store):
    first = [ac_case(0, 1e3), ac_case(1, 2e3, status=3)]
    store.commit(begin(store, first), first)
    assert store.succeeded_keys(["key-1000", "key-2000", "key-9"]) == {"key-1000"}
    second_batch = begin(store, first)
    store.commit(second_batch, [ac_case(1, 2e3)])
    assert store.succeeded_keys(["key-1000", "key-2000"]) == {"key-1000", "key-2000"}
    rows = store.connection.execute("SELECT case_key, batch_id, status FROM cases ORDER BY case_key").fetchall()
    assert rows == [("key-1000", 1, 0), ("key-2000", 2, 0)]
    (vectors,) = store.connection.execute(
        "SELECT count(*) FROM vectors v JOIN cases c ON c.id = v.case_id WHERE c.case_key = 'key-2000'").fetchone()
    assert vectors == 6
    assert list(store.to_pandas()["status_text"]) == ["success", "success"]
    # The second run computed case 1 only; case 0 comes from the first.
    assert [case.from_store for case in cb.BatchResults(store, second_batch)] == [True, False]
    summary = store.summary()
    assert (summary.batch_id, summary.cases, summary.stored, summary.by_status) == (2, 2, 2, {"success": 2})


def test_store_reads_without_the_package(store, tmp_path):
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3)]
    batch_id = begin(store, cases)
    store.commit(batch_id, cases)
    store.finish_batch()
    with sqlite3.connect(store.path) as plain:
        assert plain.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        frame = pandas.read_sql("SELECT * FROM case_table WHERE batch_id = ? ORDER BY case_index", plain,
                                params=(batch_id,))
        assert list(frame["r"]) == [1e3, 2e3] and list(frame["status_text"]) == ["success", "timeout"]
        assert frame["f3db"][0] == pytest.approx(1 / (2e-6 * np.pi)) and frame["f3db"].isna()[1]
        # The vectors lie in the segment files beside the store; the view says where.
        file, offset, length, dtype = plain.execute(
            "SELECT file, byte_offset, length, dtype FROM vectors WHERE key = 'v(out)' AND case_id ="
            " (SELECT id FROM cases WHERE case_index = 0)").fetchone()
        folder = store.path.with_name(store.path.name + "-vectors")
        out = np.fromfile(folder / file, dtype=dtype, count=length, offset=offset)
        np.testing.assert_array_equal(out, cases[0].vectors["v(out)"])
        meta = json.loads(plain.execute("SELECT meta FROM batches").fetchone()[0])
        assert meta == {"generator": "grid", "seed": 5}
    plain.close()


def test_parquet_export(store, tmp_path):
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3)]
    store.commit(begin(store, cases), cases)
    store.to_parquet(tmp_path / "scalars.parquet")
    table = pandas.read_parquet(tmp_path / "scalars.parquet")
    assert list(table["r"]) == [1e3, 2e3]
    store.to_parquet(tmp_path / "vectors.parquet", vectors=True)
    table = pyarrow.parquet.read_table(tmp_path / "vectors.parquet")
    real = table.column("v(out).real").to_pylist()
    np.testing.assert_array_equal(real[0], cases[0].vectors["v(out)"].real)
    assert real[1] is None
    assert table.column("frequency").to_pylist()[0] == list(cases[0].vectors["frequency"])


def test_open_store_needs_an_existing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="no batch store at"):
        cb.open_store(tmp_path / "missing.sqlite")
    with cb.Store(tmp_path / "empty.sqlite") as empty, pytest.raises(LookupError, match="holds no batch"):
        empty.to_pandas()


def test_a_nan_scalar_survives_the_store(store):
    # A stability analysis that finds no crossover writes NaN margins; SQLite keeps NaN as NULL.
    plot = cb.StoredPlot("stb.stb", "stb1", "", False, False,
                         {"phaseMargin": np.array([np.nan]), "gainMargin": np.array([12.0])}, {})
    vectors, scalars = merge_vectors([plot])
    case = cb.CaseResult(index=0, status=0, status_text="success", message="", parameters={"gain": 0.5},
                         elapsed_seconds=0.1, plots=[plot], vectors=vectors, scalars=scalars, key="nan")
    store.commit(begin(store, [case]), [case])
    again = store.case(0)
    assert np.isnan(again.scalars["phaseMargin"]) and again.scalars["gainMargin"] == 12.0
    assert np.isnan(again.vectors["phaseMargin"][0])
    assert np.isnan(store.to_pandas()["phaseMargin"][0])


def test_arrays_of_other_layouts_are_stored_as_float64_or_complex128(store):
    base = np.arange(10, dtype=np.complex128) * (1 + 1j)
    plot = cb.StoredPlot("p", "", "", True, False,
                         {"strided": base[::2], "single": np.arange(3, dtype=np.float32),
                          "big_endian": np.arange(4, dtype=">f8")}, {})
    vectors, scalars = merge_vectors([plot])
    case = cb.CaseResult(index=0, status=0, status_text="success", message="", parameters={}, elapsed_seconds=0.0,
                         plots=[plot], vectors=vectors, scalars=scalars, key="layouts")
    store.commit(begin(store, [case]), [case])
    again = store.case(0).vectors
    assert again["strided"].dtype == np.complex128 and again["single"].dtype == np.float64
    np.testing.assert_array_equal(again["strided"], base[::2])
    np.testing.assert_array_equal(again["single"], [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(again["big_endian"], [0.0, 1.0, 2.0, 3.0])


def test_cases_of_one_layout_share_it_and_the_view_slices_each_vector(store):
    cases = [ac_case(0, 1e3), ac_case(1, 2e3), ac_case(2, 4e3, points=7), ac_case(3, 8e3, status=3)]
    store.commit(begin(store, cases), cases)
    # One block of vectors per case with vectors, one after the other in one segment, one layout
    # per set of vector lengths.
    blocks = store.connection.execute(
        "SELECT segment_id, byte_offset, byte_count FROM vector_blocks ORDER BY case_id").fetchall()
    assert [segment for segment, _, _ in blocks] == [1, 1, 1]
    assert [offset for _, offset, _ in blocks] == [0, blocks[0][2], blocks[0][2] + blocks[1][2]]
    assert store.connection.execute("SELECT count(*) FROM vector_layouts").fetchone() == (2,)
    folder = store.path.with_name(store.path.name + "-vectors")
    assert (folder / "segment-000001.bin").stat().st_size == sum(size for _, _, size in blocks)
    rows = [row[:-3] + (np.fromfile(folder / row[-3], dtype=row[-5], count=row[-4], offset=row[-2]).tobytes(),)
            for row in store.connection.execute(
                "SELECT c.case_key, v.plot, v.name, v.key, v.type, v.dtype, v.length, v.file, v.byte_offset,"
                " v.byte_count FROM vectors v JOIN cases c ON c.id = v.case_id"
                " ORDER BY c.case_index, v.plot_index, v.vector_index")]
    expected = []
    for case in cases[:3]:
        keys = iter(case.vectors)
        for plot in case.plots:
            for name, array in plot.vectors.items():
                expected.append((case.key, plot.name, name, next(keys), plot.types[name], array.dtype.name,
                                 len(array), array.tobytes()))
    assert rows == expected


def assert_stored_as_written(store, cases):
    """Each case reads back from the store with the vectors it was written with."""
    for case in cases:
        again = store.case(case.index)
        assert list(again.vectors) == list(case.vectors)
        for key, array in case.vectors.items():
            np.testing.assert_array_equal(again.vectors[key], array)


def as_version_3(path):
    """Rewrites a store as version 3 wrote it: every case's vectors in one blob row of case_vectors."""
    folder = path.with_name(path.name + "-vectors")
    with sqlite3.connect(path) as connection:
        blocks = connection.execute("SELECT b.case_id, b.layout_id, s.file_name, b.byte_offset, b.byte_count"
                                    " FROM vector_blocks b JOIN vector_segments s ON s.id = b.segment_id").fetchall()
        rows = [(case_id, layout_id, np.fromfile(folder / name, np.uint8, size, offset=offset).tobytes())
                for case_id, layout_id, name, offset, size in blocks]
        connection.execute("CREATE TABLE case_vectors (case_id INTEGER PRIMARY KEY REFERENCES cases(id),"
                           " layout_id INTEGER NOT NULL REFERENCES vector_layouts(id), data BLOB NOT NULL)")
        connection.executemany("INSERT INTO case_vectors VALUES (?, ?, ?)", rows)
        connection.execute("DROP VIEW vectors")
        connection.execute(
            "CREATE VIEW vectors AS SELECT cv.case_id, lv.plot_index, lv.vector_index, lv.plot, lv.name, lv.key,"
            " lv.type, lv.dtype, lv.length, substr(cv.data, lv.byte_offset + 1, lv.byte_count) AS data"
            " FROM case_vectors cv JOIN layout_vectors lv ON lv.layout_id = cv.layout_id")
        connection.execute("DROP TABLE vector_blocks")
        connection.execute("DROP TABLE vector_segments")
        connection.execute("PRAGMA user_version = 3")
    connection.close()
    for file in folder.iterdir():
        file.unlink()
    folder.rmdir()


def test_a_store_with_vectors_in_sqlite_is_read_as_it_is_and_migrated_by_its_next_writer(tmp_path):
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3), ac_case(2, 4e3, points=7)]
    path = tmp_path / "v3.sqlite"
    with cb.Store(path) as store:
        store.commit(begin(store, cases), cases)
    as_version_3(path)
    folder = path.with_name(path.name + "-vectors")
    before = path.read_bytes()
    with cb.open_store(path) as store:
        for case in (cases[0], cases[2]):
            np.testing.assert_array_equal(store.case(case.index).vectors["v(out)"], case.vectors["v(out)"])
    assert path.read_bytes() == before and not folder.exists()
    with cb.Store(path) as store:
        tables = {name for (name,) in store.connection.execute("SELECT name FROM sqlite_master")}
        assert "case_vectors" not in tables and store.connection.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        assert_stored_as_written(store, [cases[0], cases[2]])
        more = [ac_case(3, 8e3)]
        store.commit(begin(store, more), more)
    with cb.open_store(path) as store:
        np.testing.assert_array_equal(store.case(0).vectors["v(out)"], more[0].vectors["v(out)"])
        np.testing.assert_array_equal(store.case(0, batch_id=1).vectors["v(out)"], cases[0].vectors["v(out)"])


def test_a_store_with_a_table_of_vectors_is_packed_when_opened(tmp_path):
    # A store as written before vectors were packed: one row per vector in a table named vectors.
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3), ac_case(2, 4e3, points=7)]
    path = tmp_path / "old.sqlite"
    with cb.Store(path) as store:
        store.commit(begin(store, cases), cases)
    as_version_3(path)
    with sqlite3.connect(path) as connection:
        rows = connection.execute("SELECT * FROM vectors").fetchall()
        connection.execute("DROP VIEW vectors")
        connection.execute("CREATE TABLE vectors (case_id INTEGER NOT NULL, plot_index INTEGER NOT NULL,"
                           " vector_index INTEGER NOT NULL, plot TEXT NOT NULL, name TEXT NOT NULL, key TEXT NOT NULL,"
                           " type TEXT NOT NULL, dtype TEXT NOT NULL, length INTEGER NOT NULL, data BLOB NOT NULL,"
                           " PRIMARY KEY (case_id, plot_index, vector_index))")
        connection.executemany("INSERT INTO vectors VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        connection.execute("DROP TABLE case_vectors")
        connection.execute("DELETE FROM layout_vectors")
        connection.execute("DELETE FROM vector_layouts")
        connection.execute("DROP TABLE scalar_names")
        connection.execute("PRAGMA user_version = 0")  # stores had no version then
        connection.execute("PRAGMA application_id = 0")
    connection.close()
    # Read-only, the store is converted in memory and its file left alone.
    before = path.read_bytes()
    with cb.open_store(path) as store:
        assert [case.index for case in store.cases()] == [0, 1, 2]
        np.testing.assert_array_equal(store.case(2).vectors["v(out)"], cases[2].vectors["v(out)"])
    assert path.read_bytes() == before
    with cb.Store(path) as store:
        assert store.connection.execute("SELECT type FROM sqlite_master WHERE name = 'vectors'").fetchone() == ("view",)
        folder = path.with_name(path.name + "-vectors")
        read_back = sorted(row[:-3] + (np.fromfile(folder / row[-3], row[-5], row[-4], offset=row[-2]).tobytes(),)
                           for row in store.connection.execute("SELECT * FROM vectors"))
        assert read_back == sorted(rows)
        assert_stored_as_written(store, [cases[0], cases[2]])
        assert store.case(1).vectors == {}
        # The packed store takes new cases of the same layout.
        more = [ac_case(3, 8e3)]
        store.commit(begin(store, more), more)
        np.testing.assert_array_equal(store.case(0).vectors["v(out)"], more[0].vectors["v(out)"])
        assert store.connection.execute("SELECT count(*) FROM vector_layouts").fetchone() == (2,)


def test_iterating_holds_one_page_of_vectors_at_a_time(store, monkeypatch):
    import corvantide_batch.store as store_module

    # 24 cases of about 1 MB of vectors each, read in pages of at most 3 MB.
    cases = [ac_case(index, 1e3 * (index + 1), points=32768) for index in range(24)]
    store.commit(begin(store, cases), cases)
    monkeypatch.setattr(store_module, "READ_PAGE_BYTES", 3 << 20)
    size = store.connection.execute("SELECT byte_count FROM vector_blocks LIMIT 1").fetchone()[0]
    assert store.page_end(1, 0, 24) == (3 << 20) // size
    results = cb.BatchResults(store, 1)
    # numpy's buffers are traced: what the read vectors hold is what tracemalloc counts beyond the start.
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        largest = 0
        for case, written in zip(results, cases):
            np.testing.assert_array_equal(case.vectors["v(out)"], written.vectors["v(out)"])
            largest = max(largest, tracemalloc.get_traced_memory()[0] - base)
        assert size < largest <= (3 << 20) + 2 * size
        del case
        assert tracemalloc.get_traced_memory()[0] - base < size // 4
        # A case kept beyond its page keeps its own block, and only that.
        kept = results[5]
        assert size <= tracemalloc.get_traced_memory()[0] - base <= size + (1 << 17)
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(kept.vectors["v(out)"], cases[5].vectors["v(out)"])


def test_remove_store_takes_its_file_and_its_vectors_but_never_one_in_use(tmp_path):
    path = tmp_path / "runs.sqlite"
    cases = [ac_case(0, 1e3), ac_case(1, 2e3)]
    with cb.Store(path) as store:
        store.commit(begin(store, cases), cases)
        with pytest.raises(cb.StoreError, match="is in use by another run"):
            cb.remove_store(path)
        assert [case.index for case in store.cases()] == [0, 1]
    cb.remove_store(path)
    assert sorted(os.listdir(tmp_path)) == []
    cb.remove_store(path)  # nothing there: nothing to do


def _stored_rows(path):
    """Every table's rows that do not depend on the moment of the commit, and every case's vectors."""
    with sqlite3.connect(path) as connection:
        tables = {table: connection.execute(f"SELECT * FROM {table} ORDER BY 1, 2").fetchall()
                  for table in ("plots", "scalars", "missing_measures", "scalar_names", "layout_vectors")}
        tables["cases"] = connection.execute(
            "SELECT id, case_key, case_index, status, status_text, message, log, work_dir, parameters"
            " FROM cases ORDER BY id").fetchall()
        tables["blocks"] = connection.execute(
            "SELECT case_id, byte_offset, byte_count, crc32c FROM vector_blocks ORDER BY case_id").fetchall()
    with cb.open_store(path) as opened:
        vectors = [(case.index, {key: array.tolist() for key, array in case.vectors.items()})
                   for case in opened.cases()]
    return tables, vectors


# Where a commit's blocks go: joined into one piece (the default), a piece per block, or each
# block written from its own arrays; offsets and checksums must come out right in every way.
@pytest.mark.parametrize("small_block_bytes, small_group_bytes", [(256 << 10, 16 << 20), (256 << 10, 1), (0, 1)])
def test_the_runner_s_results_are_stored_as_their_case_results_are(tmp_path, monkeypatch, small_block_bytes,
                                                                     small_group_bytes):
    # Parameters whose JSON text needs escaping, a failure, a missing measure and a repeat:
    # commit_finished (what Batch.run uses) must leave the same rows and bytes as commit.
    monkeypatch.setattr(cb.store, "SMALL_BLOCK_BYTES", small_block_bytes)
    monkeypatch.setattr(cb.store, "SMALL_GROUP_BYTES", small_group_bytes)
    cases = [ac_case(0, 1e3), ac_case(1, 2e3, status=3), ac_case(2, 4e3), ac_case(3, 8e3, points=7)]
    cases[0].parameters = {"r": 1e3, "Ω\"q": -0.0, "lib": "s\\s", "seed": 12}
    cases[2].missing_measures = {"gain": "out of interval"}
    cases.append(ac_case(4, 8e3, points=7))  # the same key as case 3: the last one counts
    paths = [tmp_path / "commit.sqlite", tmp_path / "finished.sqlite"]
    with cb.Store(paths[0]) as store:
        store.commit(begin(store, cases), cases)
    with cb.Store(paths[1]) as store:
        store.commit_finished(begin(store, cases), cases, [case.key for case in cases],
                              [case.index for case in cases], [case.parameters for case in cases])
    first, second = _stored_rows(paths[0]), _stored_rows(paths[1])
    assert first == second
    assert json.loads(first[0]["cases"][0][-1]) == cases[0].parameters
    assert [row[2] for row in first[0]["cases"]] == [0, 1, 2, 4]
    # Cases 3 and 4 are one case (one row), read back at both positions of the batch.
    assert second[1] == [(case.index, {key: array.tolist() for key, array in case.vectors.items()})
                         for case in cases]


def _run_natively(tmp_path, cases):
    """The runner's own results for cases of the measured RC low-pass: compiled plots."""
    with cb._native.NativeBatch("ngspice", str(write_netlist(tmp_path, RC_MEAS_NETLIST)), workers=1,
                                work_dir=str(tmp_path / "runs")) as batch:
        batch.start()
        batch.submit(cases)
        finished = []
        while len(finished) < len(cases):
            more = batch.wait(30.0)
            assert more or batch.running, "the batch ended without every case"
            finished.extend(more)
    return sorted(finished, key=lambda result: result.index)


def _as_stored_plots(plots):
    return [cb.StoredPlot(plot.name, plot.title, plot.scale, plot.complex, plot.truncated, dict(plot.vectors),
                          dict(plot.types)) for plot in plots]


@needs_native_batch
def test_compiled_plots_are_read_in_one_call_as_the_package_reads_them(tmp_path):
    finished = _run_natively(tmp_path, [{"r": 1e3, "c": 1e-9, "k": 1.0}, {"r": 2e3, "c": 1e-9, "k": 1.0}])
    reads = []
    for case in finished:
        compiled = cb._native.read_plot_fields(case.plots)
        assert compiled is not None
        key, arrays, rows, firsts, size = compiled
        # A tuple of plots is read by the package itself.
        _, own_arrays, own_rows, own_firsts, own_size = cb.store._read_plots(tuple(case.plots))
        assert [id(array) for array in arrays] == [id(array) for array in own_arrays]
        assert (rows, firsts, size) == (own_rows, own_firsts, own_size)
        assert [value for value in firsts if value is not None] == [case.plots[1].vectors["f3db"][0]]
        reads.append(compiled)
    assert reads[0][0] == reads[1][0]  # one layout
    assert reads[0][3] != reads[1][3]
    # A vector more, or of another length, is another layout; any array the store would convert, or a
    # plot that is no compiled one, leaves the reading to the package.
    plots = finished[0].plots
    vectors = plots[1].vectors
    vectors["extra"] = np.zeros(2)
    with_extra = cb._native.read_plot_fields(plots)[0]
    vectors["extra"] = np.zeros(3)
    assert len({reads[0][0], with_extra, cb._native.read_plot_fields(plots)[0]}) == 3
    for other in (np.arange(6.0)[::2], np.zeros(3, dtype=np.float32), np.zeros((2, 2)), np.zeros(3, dtype=">f8"),
                  np.zeros(0, dtype=np.complex64), [0.0]):
        vectors["extra"] = other
        assert cb._native.read_plot_fields(plots) is None
    del vectors["extra"]
    assert cb._native.read_plot_fields(plots)[0] == reads[0][0]
    assert cb._native.read_plot_fields([plots[0], _as_stored_plots(plots)[1]]) is None


@needs_native_batch
def test_compiled_plots_are_stored_as_the_same_plots_read_by_the_package(tmp_path):
    # Two cases of one layout and a failure (k=0 is a resistor of infinite value, which ngspice refuses).
    finished = _run_natively(tmp_path, [{"r": 1e3, "c": 1e-9, "k": 1.0}, {"r": 2e3, "c": 1e-9, "k": 0.0},
                                        {"r": 4e3, "c": 1e-9, "k": 1.0}])
    assert [case.status != 0 for case in finished] == [False, True, False]
    fields = ("index", "status", "status_text", "message", "elapsed_seconds", "log", "work_dir", "missing_measures")
    again = [types.SimpleNamespace(**{name: getattr(case, name) for name in fields},
                                   plots=_as_stored_plots(case.plots)) for case in finished]
    paths = [tmp_path / "compiled.sqlite", tmp_path / "package.sqlite"]
    for path, records in zip(paths, (finished, again)):
        with cb.Store(path) as store:
            keys = [f"key-{case.index}" for case in records]
            batch_id = store.begin_batch(netlist_path="/x/rc.cir", netlist_sha256="abc", simulator="ngspice",
                                         simulator_version="ngspice-39", meta={}, keys=keys, corners=None)
            store.commit_finished(batch_id, records, keys, [case.index for case in records],
                                  [{"r": 1e3 * 2 ** case.index} for case in records])
    compiled, package = _stored_rows(paths[0]), _stored_rows(paths[1])
    assert compiled == package
    scalars = compiled[0]["scalars"]
    assert [(case_id, name) for case_id, name, _ in scalars] == [(1, "f3db"), (3, "f3db")]
    for (_, _, f3db), r in zip(scalars, (1e3, 4e3)):
        assert f3db == pytest.approx(1 / (2 * np.pi * r * 1e-9), rel=1e-3)

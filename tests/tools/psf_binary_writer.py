"""A small writer of binary PSF, in the layout Spectre writes, for the tests,
the Spectre emulator and the benchmarks: large swept files of any size, and
results of the emulator's analyses as a default Spectre run leaves them.

    write_psf_binary(path, header, sweep=("time", values), traces=[("out", "V", values)])
    write_psf_binary(path, header, entries=[("out", "V", 1.0), ("state", "stbstate", "stable")])

Swept files are TAGGED (each value after its column's id, row by row), or
WINDOWED (blocks of per-column runs, as Spectre writes transients) with
windowed=True; unswept files are ENTRIES. Integers and doubles big-endian,
strings as a length and their bytes padded to four. Values are numpy arrays:
complex128 for complex traces, float64 otherwise.
"""

import struct

import numpy as np

SECTION_END = 15
DECLARATION, GROUP, INDEX, PADDING, CONTAINER, SUBCONTAINER = 16, 17, 19, 20, 21, 22
PROP_STRING, PROP_INT, PROP_FLOAT = 33, 34, 35
FLOAT64, COMPLEX, STRING = 11, 12, 2
LAYOUT_NONE, LAYOUT_TAGGED, LAYOUT_WINDOWED, LAYOUT_ENTRIES = 0, 512, 1024, 1280
# The NaN Spectre writes between the columns of a block and in its unused slots.
SENTINEL = bytes.fromhex("ffffffff7fffffff")


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def string(text):
    data = text.encode()
    return u32(len(data)) + data + b"\0" * (-len(data) % 4)


def prop(name, value):
    if isinstance(value, str):
        return u32(PROP_STRING) + string(name) + string(value)
    if isinstance(value, (bool, int, np.integer)):
        return u32(PROP_INT) + string(name) + struct.pack(">i", int(value))
    return u32(PROP_FLOAT) + string(name) + struct.pack(">d", float(value))


def block_window(columns, buffer_bytes):
    """Values of each column a block of buffer_bytes holds: its header, and a
    separator between columns, take the rest."""
    return (buffer_bytes - 8 - 8 * (columns - 1)) // (8 * columns)


def tagged_rows(ids, columns):
    """The TAGGED rows of columns (arrays of equal length), each value after
    DECLARATION and its column's id."""
    points = len(columns[0])
    fields = []
    for i, values in enumerate(columns):
        width = 2 if np.iscomplexobj(values) else 1
        fields.append((f"t{i}", ">u4", (2,)))
        fields.append((f"v{i}", ">f8", (width,)))
    rows = np.empty(points, dtype=np.dtype(fields))
    for i, (column_id, values) in enumerate(zip(ids, columns)):
        rows[f"t{i}"] = (DECLARATION, column_id)
        if np.iscomplexobj(values):
            rows[f"v{i}"] = np.column_stack([values.real, values.imag])
        else:
            rows[f"v{i}"] = np.asarray(values, dtype=float)[:, None]
    return rows.tobytes()


def windowed_blocks(columns, window):
    """The WINDOWED blocks of columns: window slots per column and block,
    the unused ones and the separators between columns the NaN sentinel."""
    points = len(columns[0])
    out = []
    for first in range(0, points, window):
        count = min(window, points - first)
        block = np.empty((len(columns), window + 1), dtype=">f8")
        block.view(">u8")[:] = np.frombuffer(SENTINEL, dtype=">u8")[0]
        for c, values in enumerate(columns):
            block[c, :count] = values[first:first + count]
        out.append(u32(DECLARATION) + struct.pack(">HH", window, count) + block.tobytes()[:-8])
    return b"".join(out)


class _File:
    def __init__(self):
        self.parts = []
        self.size = 0

    def add(self, data):
        self.parts.append(data)
        self.size += len(data)

    def patch(self, offset, data):
        joined = b"".join(self.parts)
        joined = joined[:offset] + data + joined[offset + len(data):]
        self.parts = [joined]


def write_psf_binary(path, header, *, sweep=None, traces=(), entries=(), windowed=False,
                     buffer_bytes=None, first_block=4096, group=None):
    """Writes one binary PSF file. header: name to str, int or float. sweep:
    (name, values) for a swept file, whose traces are (name, type name,
    values); entries: (name, type name, float | complex | str) for an unswept
    one. group names a trace group holding every trace (Spectre groups the
    traces of a windowed transient)."""
    swept = sweep is not None
    layout = (LAYOUT_WINDOWED if windowed else LAYOUT_TAGGED) if swept else (
        LAYOUT_ENTRIES if entries else LAYOUT_NONE)
    columns = [np.asarray(sweep[1], dtype=float)] + [np.asarray(t[2]) for t in traces] if swept else []
    if swept and any(len(c) != len(columns[0]) for c in columns):
        raise ValueError("every trace needs as many points as the sweep")
    if windowed and any(np.iscomplexobj(c) for c in columns):
        raise ValueError("windowed columns are float64")
    buffer_bytes = buffer_bytes or 4096 * max(3, len(columns))
    window = block_window(len(columns), buffer_bytes) if windowed else 0

    # Types: one per type name, its kind from the values.
    kinds = {}
    if swept:
        kinds["sweep"] = FLOAT64
        for name, type_name, values in traces:
            kinds[type_name] = COMPLEX if np.iscomplexobj(values) else FLOAT64
    for name, type_name, value in entries:
        kinds[type_name] = STRING if isinstance(value, str) else COMPLEX if isinstance(value, complex) else FLOAT64
    type_ids = {name: 16 + i for i, name in enumerate(kinds)}
    next_id = 16 + len(kinds)

    full_header = dict(header)
    if swept:
        full_header.update({"PSF sweep points": len(columns[0]), "PSF traces": len(traces),
                            "PSF groups": 1 if group else 0})
        if windowed:
            full_header.update({"PSF buffer size": buffer_bytes, "PSF window size": first_block})

    out = _File()
    toc = []
    out.add(u32(layout))

    def container(section):
        if section is not None:
            out.add(u32(section))
        toc.append((section or 0, out.size))
        out.add(u32(CONTAINER))
        at = out.size
        out.add(u32(0))
        return at

    def close(pointer_at):
        # A container's word is the offset of the next section's container.
        out.patch(pointer_at, u32(out.size + 4))

    at = container(None)
    out.add(b"".join(prop(k, v) for k, v in full_header.items()))
    if kinds:
        close(at)
        at = container(1)
        sub = out.size
        out.add(u32(SUBCONTAINER) + u32(0))
        for name, kind in kinds.items():
            out.add(u32(DECLARATION) + u32(type_ids[name]) + string(name) + u32(0) + u32(kind))
        out.patch(sub + 4, u32(out.size))
        out.add(u32(INDEX) + u32(8 * len(kinds)) + b"".join(u32(type_ids[n]) + u32(i) for i, n in enumerate(kinds)))
    column_ids = []
    if swept:
        close(at)
        at = container(2)
        column_ids.append(next_id)
        out.add(u32(DECLARATION) + u32(next_id) + string(sweep[0]) + u32(type_ids["sweep"]))
        next_id += 1
        if traces:
            close(at)
            at = container(3)
            sub = out.size
            out.add(u32(SUBCONTAINER) + u32(0))
            if group:
                out.add(u32(GROUP) + u32(next_id) + string(group) + u32(len(traces)))
                next_id += 1
            for name, type_name, _ in traces:
                column_ids.append(next_id)
                out.add(u32(DECLARATION) + u32(next_id) + string(name) + u32(type_ids[type_name]))
                next_id += 1
            out.patch(sub + 4, u32(out.size))
            out.add(u32(INDEX) + u32(0))
    if swept or entries:
        close(at)
        at = container(4)
        if windowed:
            padding = max(0, first_block - (out.size + 8))
            out.add(u32(PADDING) + u32(padding) + b"\0" * padding)
            out.add(windowed_blocks(columns, window))
        elif swept:
            out.add(tagged_rows(column_ids, columns))
        else:
            sub = out.size
            out.add(u32(SUBCONTAINER) + u32(0))
            for name, type_name, value in entries:
                out.add(u32(DECLARATION) + u32(next_id) + string(name) + u32(type_ids[type_name]))
                next_id += 1
                if isinstance(value, str):
                    out.add(string(value))
                elif isinstance(value, complex):
                    out.add(struct.pack(">dd", value.real, value.imag))
                else:
                    out.add(struct.pack(">d", float(value)))
            out.patch(sub + 4, u32(out.size))
            out.add(u32(INDEX) + u32(0))
    close(at)
    out.add(u32(SECTION_END))
    toc_offset = out.size
    if windowed:
        out.add(u32(SECTION_END))
    out.add(b"".join(u32(section) + u32(offset) for section, offset in toc))
    out.add(b"Clarissa" + u32(toc_offset))
    with open(path, "wb") as file:
        file.writelines(out.parts)
    return out.size

#pragma once

// Reader of a whole PSF ASCII file (Spectre's -format psfascii, and the
// logFile it always writes as text) into the same PsfFile the binary reader
// gives: header fields, type catalogue, sweep, traces (groups flattened) and
// values, strings, structs and arrays included.
//
// The grammar, as Spectre writes it: the sections HEADER, TYPE, SWEEP,
// TRACE, VALUE and END, each a bare keyword; strings double-quoted with
// backslash escapes; PROP( "name" value ... ) after a type, a declaration or
// a value. Types are FLOAT DOUBLE, INT BYTE, INT LONG, COMPLEX DOUBLE,
// STRING *, ARRAY ( * ) <type> and STRUCT( "member" <type> ... ). A swept
// file's values are rows of "name" value; a trace group "g" GROUP n has its
// first member's value after the group's name and the others' values after
// it, unnamed. An unswept file's values are "name" "type" value. Numbers
// read with parse_number, plus nan, inf and -inf as Spectre writes an
// undefined value.
//
// A file without END reads up to its last complete row or entry and is
// marked truncated. Anything else that does not fit is a PARSE_ERROR naming
// the line and what was expected there.

#include <string>
#include <string_view>

#include "core/result.h"
#include "results/psf_data.h"

namespace cvn {

// True when bytes start like PSF ASCII: HEADER, after white space.
[[nodiscard]] bool looks_like_psf_ascii(std::string_view bytes) noexcept;

// The PSF ASCII file at path. FILE_NOT_FOUND when it cannot be opened,
// INVALID_INPUT when it is not a regular file, PARSE_ERROR for a damaged one.
[[nodiscard]] Result<PsfFile> read_psf_ascii(const std::string& path) noexcept;

// The same from bytes in memory; messages name source_name.
[[nodiscard]] Result<PsfFile> read_psf_ascii_bytes(std::string_view bytes, const std::string& source_name) noexcept;

}  // namespace cvn

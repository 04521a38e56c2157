// The binary PSF reader against the PSF ASCII twins of real files, against
// the physics of the circuit they simulate, and on damaged copies of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "psf_pairs.h"
#include "results/psf_ascii_file.h"
#include "results/psf_binary_reader.h"
#include "results/psf_file_reader.h"
#include "test_files.h"

namespace cvn {
namespace {

using test::psf_pairs_dir;

// The ASCII twin prints 16 significant digits.
bool close_to_print(double binary, double ascii) {
  if (std::isnan(binary) || std::isnan(ascii)) return std::isnan(binary) && std::isnan(ascii);
  if (binary == ascii) return true;
  return std::fabs(binary - ascii) <= 1e-15 * std::max(std::fabs(binary), std::fabs(ascii));
}

void expect_same_value(const PsfValue& binary, const PsfValue& ascii, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(binary.kind, ascii.kind);
  EXPECT_TRUE(close_to_print(binary.real, ascii.real)) << binary.real << " vs " << ascii.real;
  EXPECT_TRUE(close_to_print(binary.imag, ascii.imag)) << binary.imag << " vs " << ascii.imag;
  EXPECT_EQ(binary.integer, ascii.integer);
  EXPECT_EQ(binary.text, ascii.text);
  ASSERT_EQ(binary.field_names, ascii.field_names);
  ASSERT_EQ(binary.items.size(), ascii.items.size());
  for (std::size_t i = 0; i < binary.items.size(); ++i) {
    expect_same_value(binary.items[i], ascii.items[i],
                      where + "." + (i < binary.field_names.size() ? binary.field_names[i] : std::to_string(i)));
  }
}

// The structure both encodings share: sweep, column names, kinds and types,
// entry names and types.
void expect_same_shape(const PsfFile& binary, const PsfFile& ascii) {
  EXPECT_EQ(binary.sweep, ascii.sweep);
  ASSERT_EQ(binary.columns.size(), ascii.columns.size());
  for (std::size_t c = 0; c < binary.columns.size(); ++c) {
    EXPECT_EQ(binary.columns[c].name, ascii.columns[c].name);
    EXPECT_EQ(binary.columns[c].type_name, ascii.columns[c].type_name);
    EXPECT_EQ(binary.columns[c].is_complex, ascii.columns[c].is_complex);
  }
  ASSERT_EQ(binary.entries.size(), ascii.entries.size());
  for (std::size_t e = 0; e < binary.entries.size(); ++e) {
    EXPECT_EQ(binary.entries[e].name, ascii.entries[e].name);
    EXPECT_EQ(binary.entries[e].type_name, ascii.entries[e].type_name);
  }
}

// The Monte Carlo transients of the two encodings come from two runs whose
// random samples differ (the binary run's output diverges), so their twins
// share only the structure.
bool twin_is_another_run(const std::string& name) {
  return name.starts_with("mymonte-") && name.ends_with(".tran.tran");
}

TEST(PsfBinaryPairs, EveryBinaryFileGivesWhatItsAsciiTwinGives) {
  SKIP_WITHOUT_PSF_PAIRS();
  const std::vector<std::string> names = test::psf_pair_names();
  ASSERT_EQ(names.size(), 27U);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Result<PsfFile> binary = read_psf_binary(psf_pairs_dir() + "/binary/" + name);
    const Result<PsfFile> ascii = read_psf_ascii(psf_pairs_dir() + "/ascii/" + name);
    ASSERT_TRUE(binary.ok()) << binary.message;
    ASSERT_TRUE(ascii.ok()) << ascii.message;
    EXPECT_FALSE(binary.data.truncated);
    EXPECT_FALSE(ascii.data.truncated);
    expect_same_shape(binary.data, ascii.data);
    if (const PsfProperty* points = binary.data.header_field("PSF sweep points"); points != nullptr) {
      EXPECT_EQ(static_cast<std::int64_t>(binary.data.points), points->integer);
    }
    if (twin_is_another_run(name)) continue;
    ASSERT_EQ(binary.data.points, ascii.data.points);
    for (std::size_t c = 0; c < binary.data.columns.size(); ++c) {
      const auto& b = binary.data.columns[c].values;
      const auto& a = ascii.data.columns[c].values;
      ASSERT_EQ(b.size(), a.size());
      for (std::size_t k = 0; k < b.size(); ++k) {
        ASSERT_TRUE(close_to_print(b[k], a[k])) << binary.data.columns[c].name << "[" << k << "] " << b[k] << " vs " << a[k];
      }
    }
    for (std::size_t e = 0; e < binary.data.entries.size(); ++e) {
      expect_same_value(binary.data.entries[e].value, ascii.data.entries[e].value, binary.data.entries[e].name);
    }
    // The header fields both encodings write agree, but for the format's own
    // version (1.1 binary, 1.00 ASCII) and the time of the run.
    for (const PsfProperty& field : ascii.data.header) {
      if (field.name == "PSFversion" || field.name == "date") continue;
      const PsfProperty* other = binary.data.header_field(field.name);
      ASSERT_NE(other, nullptr) << field.name;
      EXPECT_EQ(other->text, field.text) << field.name;
      EXPECT_TRUE(close_to_print(other->number, field.number)) << field.name;
    }
  }
}

const PsfValue& field(const PsfFile& file, const std::string& entry, const std::string& member) {
  for (const PsfEntry& e : file.entries) {
    if (e.name != entry) continue;
    for (std::size_t i = 0; i < e.value.field_names.size(); ++i) {
      if (e.value.field_names[i] == member) return e.value.items[i];
    }
  }
  static const PsfValue none;
  ADD_FAILURE() << "no " << entry << "." << member;
  return none;
}

// The AC run of the RC low-pass: out = in / (1 + j 2 pi f R C), with R and C
// as the info file of the same run gives them.
TEST(PsfBinaryPairs, AcResponseIsTheRcLowPassOfTheInfoFile) {
  SKIP_WITHOUT_PSF_PAIRS();
  const Result<PsfFile> info = read_psf_binary(psf_pairs_dir() + "/binary/myinfo_all.info");
  const Result<PsfFile> ac = read_psf_binary(psf_pairs_dir() + "/binary/myac.ac");
  ASSERT_TRUE(info.ok() && ac.ok()) << info.message << ac.message;
  const double r_ohm = field(info.data, "R1", "r").real;
  const double c_farad = field(info.data, "C1", "c").real;
  ASSERT_EQ(r_ohm, 1000.0);
  ASSERT_EQ(c_farad, 1e-6);
  ASSERT_EQ(ac.data.columns.size(), 3U);
  ASSERT_EQ(ac.data.columns[1].name, "in");
  ASSERT_EQ(ac.data.columns[2].name, "out");
  const auto& f = ac.data.columns[0].values;
  const auto& in = ac.data.columns[1].values;
  const auto& out = ac.data.columns[2].values;
  const double corner_hz = 1.0 / (2.0 * M_PI * r_ohm * c_farad);
  for (std::size_t k = 0; k < ac.data.points; ++k) {
    const std::complex<double> h = 1.0 / std::complex<double>(1.0, f[k] / corner_hz);
    const std::complex<double> expected = std::complex<double>(in[2 * k], in[2 * k + 1]) * h;
    EXPECT_NEAR(out[2 * k], expected.real(), 1e-6) << f[k];
    EXPECT_NEAR(out[2 * k + 1], expected.imag(), 1e-6) << f[k];
  }
}

// The transient's input is a sine; the RC output lags and stays below its peak.
TEST(PsfBinaryPairs, WindowedTransientIsOneContinuousSweep) {
  SKIP_WITHOUT_PSF_PAIRS();
  const Result<PsfFile> tran = read_psf_binary(psf_pairs_dir() + "/binary/mytran.tran.tran");
  ASSERT_TRUE(tran.ok()) << tran.message;
  ASSERT_EQ(tran.data.points, 6002U);  // 11 full blocks of 511 and one of 381
  const auto& time = tran.data.columns[0].values;
  for (std::size_t k = 1; k < time.size(); ++k) ASSERT_GT(time[k], time[k - 1]) << k;
  const auto& in = tran.data.columns[1].values;
  const auto& out = tran.data.columns[2].values;
  EXPECT_LT(*std::max_element(out.begin(), out.end()), *std::max_element(in.begin(), in.end()));
}

// Newer Spectre versions pad windowed files after the trailer.
TEST(PsfBinaryPairs, PaddingAfterTheTrailerIsNoDamage) {
  SKIP_WITHOUT_PSF_PAIRS();
  const std::string bytes = test::read_bytes(psf_pairs_dir() + "/binary/mytran.tran.tran");
  const Result<PsfFile> plain = read_psf_binary_bytes(bytes, "plain");
  const Result<PsfFile> padded = read_psf_binary_bytes(bytes + std::string(30000, '\0'), "padded");
  ASSERT_TRUE(plain.ok() && padded.ok()) << plain.message << padded.message;
  EXPECT_FALSE(padded.data.truncated);
  EXPECT_EQ(padded.data.points, plain.data.points);
  // Without its trailer the same file is one cut short.
  const Result<PsfFile> cut = read_psf_binary_bytes(std::string_view(bytes).substr(0, bytes.size() - 12), "cut");
  ASSERT_TRUE(cut.ok()) << cut.message;
  EXPECT_TRUE(cut.data.truncated);
  EXPECT_EQ(cut.data.points, plain.data.points);
}

struct CutCase {
  const char* name;
  bool values_survive;  // a cut inside the values keeps the complete points
};

// Every cut of a real file either reads its complete part, marked truncated,
// or is a PARSE_ERROR that names an offset: never a crash or a read past the
// bytes (the sanitizer runs check that).
TEST(PsfBinaryDamage, EveryCutReadsItsCompletePartOrNamesAnOffset) {
  SKIP_WITHOUT_PSF_PAIRS();
  const CutCase cases[] = {{"myac.ac", true}, {"mytran.tran.tran", true}, {"myinfo_all.info", true},
                           {"myop.dc", true}, {"myinfo_Models.info", false}, {"mysweep_ac1.sweep", true}};
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = test::read_bytes(psf_pairs_dir() + "/binary/" + c.name);
    const Result<PsfFile> whole = read_psf_binary_bytes(bytes, c.name);
    ASSERT_TRUE(whole.ok()) << whole.message;
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 1500);
    std::size_t truncated_reads = 0;
    for (std::size_t size = 0; size < bytes.size(); size += step) {
      const Result<PsfFile> cut = read_psf_binary_bytes(std::string_view(bytes).substr(0, size), c.name);
      if (!cut.ok()) {
        ASSERT_EQ(cut.status, ResultStatus::PARSE_ERROR);
        ASSERT_NE(cut.message.find("offset"), std::string::npos) << cut.message;
        continue;
      }
      ASSERT_TRUE(cut.data.truncated) << size;
      ++truncated_reads;
      ASSERT_LE(cut.data.points, whole.data.points);
      ASSERT_LE(cut.data.entries.size(), whole.data.entries.size());
      for (std::size_t col = 0; col < cut.data.columns.size(); ++col) {
        const auto& part = cut.data.columns[col].values;
        const auto& full = whole.data.columns[col].values;
        ASSERT_TRUE(std::equal(part.begin(), part.end(), full.begin(),
                               [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }));
      }
    }
    if (c.values_survive) {
      EXPECT_GT(truncated_reads, 0U);
    }
  }
}

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}

struct CorruptCase {
  const char* file;
  std::size_t offset;      // of the word replaced
  std::uint32_t word;
  const char* message;     // a part of the message
};

TEST(PsfBinaryDamage, ACorruptWordIsAParseErrorNamingItsOffset) {
  SKIP_WITHOUT_PSF_PAIRS();
  const CorruptCase cases[] = {
      {"myop.dc", 0, 7, "at byte offset 0: expected the layout word"},
      {"myop.dc", 4, 99, "at byte offset 4: expected the header's container"},
      // The type "LogicV" given the unknown data kind 7.
      {"myop.dc", 0x510, 7, "at byte offset 1296: expected a data kind"},
      // The second row of myac.ac: the tag of its "in" value.
      {"myac.ac", 0xb24, 0x99, "at byte offset 2848: expected the value of column in in row 1"},
      // The entry "in" of myop.dc refers to an undeclared type.
      {"myop.dc", 0xa48, 0x4242, "at byte offset 2632: expected the id of a declared type"},
      // The first block of the transient announces more points than its window.
      {"mytran.tran.tran", 4100, (511U << 16) | 600U, "at byte offset 4100: expected a block's window"},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " @" + std::to_string(c.offset));
    std::string bytes = test::read_bytes(psf_pairs_dir() + "/binary/" + c.file);
    put_u32(bytes, c.offset, c.word);
    const Result<PsfFile> result = read_psf_binary_bytes(bytes, c.file);
    ASSERT_EQ(result.status, ResultStatus::PARSE_ERROR);
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find('\n'), std::string::npos);
  }
}

TEST(PsfFileReader, TellsTheEncodingsApartAndRefusesPsfxl) {
  test::ScratchDir dir;
  const std::string ascii = dir.write("op.dc", "HEADER\n\"analysis type\" \"dc\"\nEND\n");
  const std::string xl_stub = dir.write("tran.tran", std::string("\0\0\0\1", 4));
  (void)dir.write("tran.tran.psfxl", "x");
  const std::string xl = dir.file("tran.tran.psfxl");
  const std::string other = dir.write("notes.txt", "a note\n");
  struct Case {
    std::string path;
    ResultStatus status;
    const char* message;
  };
  const Case cases[] = {
      {ascii, ResultStatus::OK, ""},
      {xl_stub, ResultStatus::UNSUPPORTED_FORMAT, "is psfxl, whose layout is not public"},
      {xl, ResultStatus::UNSUPPORTED_FORMAT, "-format psfbin"},
      {other, ResultStatus::UNSUPPORTED_FORMAT, "neither binary PSF nor PSF ASCII"},
      {dir.file("missing.dc"), ResultStatus::FILE_NOT_FOUND, "No such file or directory"},
      {dir.str(), ResultStatus::INVALID_INPUT, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<PsfFile> result = read_psf_file(c.path);
    EXPECT_EQ(result.status, c.status) << result.message;
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
  }
}

TEST(PsfFileReader, ReadsBothEncodingsOfARealFileAlike) {
  SKIP_WITHOUT_PSF_PAIRS();
  const Result<PsfFile> binary = read_psf_file(psf_pairs_dir() + "/binary/mysweep_ac1.sweep");
  const Result<PsfFile> ascii = read_psf_file(psf_pairs_dir() + "/ascii/mysweep_ac1.sweep");
  ASSERT_TRUE(binary.ok() && ascii.ok()) << binary.message << ascii.message;
  const std::vector<double> expected = {1000.0, 2000.0, 3000.0};
  for (const PsfFile* file : {&binary.data, &ascii.data}) {
    EXPECT_EQ(file->sweep, "R1:r");
    ASSERT_EQ(file->columns.size(), 1U);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file->columns[0].values.begin(),
                           file->columns[0].values.end()));
  }
}

}  // namespace
}  // namespace cvn

#include "netlist/netlist_reading.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "core/sha256.h"
#include "netlist/case_deck.h"
#include "support/temp_dir.h"

namespace cvn {
namespace {

TEST(Sha256, MatchesTheStandardsExamples) {
  struct Row {
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message.substr(0, 20));
    Sha256 whole;
    whole.update(row.message);
    EXPECT_EQ(whole.hex_digest(), row.digest);
    Sha256 pieces;  // the same bytes in pieces that straddle the 64-byte blocks
    for (std::size_t at = 0; at < row.message.size(); at += 37) pieces.update(row.message.substr(at, 37));
    EXPECT_EQ(pieces.hex_digest(), row.digest);
  }
}

// "name(role)" of every file after the netlist, names relative to the folder.
std::string file_list(const NetlistReading& reading, const std::string& folder) {
  std::string text;
  for (std::size_t i = 1; i < reading.files.size(); ++i) {
    const NetlistSource& file = reading.files[i];
    if (!text.empty()) text += " ";
    text += file.real_path.substr(folder.size() + 1);
    if (file.role == NetlistFileRole::LIBRARY) text += "(lib)";
    if (file.role == NetlistFileRole::INPUT) text += "(input)";
    if (file.read_errno == ENOENT) text += "(missing)";
    if (file.in_circuit) text += "(circuit)";
  }
  return text;
}

TEST(NetlistReading, FollowsTheIncludeRules) {
  struct Row {
    const char* label;
    const char* netlist;
    const char* expected;
  };
  const Row rows[] = {
      {"top-level include, relative to the naming file", ".include sub/a.inc\n",
       "sub/a.inc(circuit) sub/b.inc(circuit)"},
      {"quoted, any case, each file once", ".INC 'sub/a.inc'\n.include \"sub/a.inc\"\n",
       "sub/a.inc(circuit) sub/b.inc(circuit)"},
      {"inside a subcircuit: read, not top level", ".subckt x a\n.include sub/b.inc\n.ends\n",
       "sub/b.inc"},
      {"in a control section and after .end", ".control\n.include sub/b.inc\n.endc\n.end\n.inc c.inc\n",
       "sub/b.inc c.inc"},
      {"a library file and its sections' includes", ".lib 'm.lib' tt\n", "m.lib(lib) c.inc"},
      {"a section opening names no file", ".lib tt\n.endl\n", ""},
      {"a missing file stays, with its errno", ".include nothing.inc\n", "nothing.inc(missing)(circuit)"},
      {"a loop ends", ".include loop.inc\n", "loop.inc(circuit)"},
      {"comment lines and inline comments name nothing", "* .include c.inc\nr1 a 0 1 $ .include c.inc\n", ""},
      {"input files of models, sources and control sections, after the named files",
       "a1 [a] [b] src\n.model src d_source(input_file=\"sub/stim.txt\")\n.include sub/b.inc\n"
       ".control\nload $inputdir/w.raw\nsource c.inc\nload $other/x.raw\n.endc\n",
       "sub/b.inc(circuit) sub/stim.txt(input) w.raw(input)(missing) c.inc(input)"},
  };
  testing::TempDir temp;
  temp.write("sub/a.inc", "* a\n.include b.inc\n");
  temp.write("sub/b.inc", "* b\n");
  temp.write("c.inc", "* c\n");
  temp.write("sub/stim.txt", "0 0\n");
  temp.write("m.lib", "* models\n.lib tt\n.include c.inc\n.endl tt\n.lib ss\n.endl ss\n");
  temp.write("loop.inc", ".include loop.inc\n.include tb.cir\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string netlist = temp.write("tb.cir", std::string("title\n") + row.netlist);
    const Result<NetlistReading> reading = read_netlist(netlist, SimulatorKind::NGSPICE);
    ASSERT_TRUE(reading.ok()) << reading.message;
    EXPECT_EQ(file_list(reading.data, temp.path()), row.expected);
  }
}

TEST(NetlistReading, SpectreIncludes) {
  testing::TempDir temp;
  temp.write("m.scs", "// models\n");
  temp.write("va.va", "// va\n");
  const std::string netlist =
      temp.write("top.scs", "include \"m.scs\" section=tt\nahdl_include \"va.va\"\nparameters r=1k\n");
  const Result<NetlistReading> reading = read_netlist(netlist, SimulatorKind::SPECTRE);
  ASSERT_TRUE(reading.ok()) << reading.message;
  EXPECT_EQ(file_list(reading.data, temp.path()), "m.scs(circuit) va.va(circuit)");
  EXPECT_EQ(reading_parameters(reading.data).size(), 1u);
}

TEST(NetlistReading, ControlSectionsSeedsAndParametersInAnyIncludedFile) {
  testing::TempDir temp;
  temp.write("bench.inc", "* bench\n.param w=1u\n.options seed=3\n.control\nop\n.endc\n");
  temp.write("m.lib", ".lib tt\n.param vt=0.4\n.option seed=9\n.endl tt\n");
  const std::string netlist =
      temp.write("tb.cir", "t\n.param r=1k\n.lib m.lib tt\n.include bench.inc\n.op\n.end\n");
  const Result<NetlistReading> reading = read_netlist(netlist, SimulatorKind::NGSPICE);
  ASSERT_TRUE(reading.ok()) << reading.message;
  const NetlistReading& read = reading.data;
  // The library's section is the library's: neither its parameter nor its seed is the netlist's.
  std::string names;
  for (const NetlistParameter& parameter : reading_parameters(read)) names += parameter.name + " ";
  EXPECT_EQ(names, "r w ");
  const std::vector<NetlistPlace> seeds = seed_option_places(read);
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(read.describe(seeds[0]), temp.file("bench.inc") + " line 3");
  const std::vector<NetlistPlace> controls = control_section_places(read);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(read.describe(controls[0]), temp.file("bench.inc") + " line 4");
  const CaseDeck deck(read);
  EXPECT_TRUE(deck.has_control());
  EXPECT_EQ(deck.seed_option_places(), std::vector<std::string>{temp.file("bench.inc") + " line 3"});
  // A case's seed replaces the included file's: the file is written in place of its include line.
  CaseChoices choices;
  choices.seed = 11;
  std::string deck_text;
  for (const std::string& line : deck.lines_for(choices)) deck_text += line + "\n";
  EXPECT_EQ(deck_text.find("seed=3"), std::string::npos) << deck_text;
  EXPECT_NE(deck_text.find(".option seed=11"), std::string::npos) << deck_text;
  // Without a case seed the netlist's own stays. The file is written in all the same, since
  // it holds a control section, which the worker runs in each case from the deck's lines.
  deck_text.clear();
  for (const std::string& line : deck.lines_for(CaseChoices{})) deck_text += line + "\n";
  EXPECT_NE(deck_text.find(".options seed=3"), std::string::npos) << deck_text;
  EXPECT_NE(deck_text.find("* .include bench.inc\n* bench\n"), std::string::npos) << deck_text;
}

TEST(NetlistReading, AnIncludeWithoutAControlSectionOrChangesStaysAnInclude) {
  testing::TempDir temp;
  temp.write("models.inc", "* models\n.param w=1u\n");
  const std::string netlist = temp.write("tb.cir", "t\n.param r=1k\n.include models.inc\n.op\n.end\n");
  const Result<NetlistReading> reading = read_netlist(netlist, SimulatorKind::NGSPICE);
  ASSERT_TRUE(reading.ok()) << reading.message;
  const CaseDeck deck(reading.data);
  EXPECT_FALSE(deck.has_control());
  std::string deck_text;
  for (const std::string& line : deck.lines_for(CaseChoices{})) deck_text += line + "\n";
  EXPECT_NE(deck_text.find(".include \"" + temp.file("models.inc") + "\""), std::string::npos) << deck_text;
}

TEST(NetlistReading, DigestCoversEveryFileAndTheMissingOnes) {
  testing::TempDir temp;
  temp.write("a.inc", "* a\n");
  const std::string netlist = temp.write("tb.cir", "t\n.include a.inc\n.include gone.inc\n");
  auto digest = [&] {
    const Result<NetlistReading> reading = read_netlist(netlist, SimulatorKind::NGSPICE);
    EXPECT_TRUE(reading.ok()) << reading.message;
    return netlist_digest(reading.data);
  };
  const std::string before = digest();
  EXPECT_EQ(digest(), before);
  temp.write("gone.inc", "");  // a missing include that appears, even empty, changes it
  const std::string appeared = digest();
  EXPECT_NE(appeared, before);
  temp.write("a.inc", "* b\n");
  EXPECT_NE(digest(), appeared);
}

TEST(NetlistReading, EmptyNetlists) {
  struct Row {
    const char* text;
    bool empty;
  };
  const Row rows[] = {
      {"title only\n", true},
      {"title\n* comment\n\n  // note\n.END\n", true},
      {"title\nr1 a 0 1\n", false},
      {".op\n", true},  // the title line is never a statement
  };
  testing::TempDir temp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string netlist = temp.write("tb.cir", row.text);
    EXPECT_EQ(netlist_is_empty(read_netlist_or_throw(netlist, SimulatorKind::NGSPICE)), row.empty);
  }
}

}  // namespace
}  // namespace cvn

namespace cvn {
namespace {

TEST(CaseDeckLines, MessagesNameTheLinesAsWritten) {
  testing::TempDir temp;
  const std::string models = temp.write("models.inc", "* models\n.param c=1n\n");
  // An include shifts the deck's lines (its own section before it), and an included file
  // that declares a parameter of the case is written into the deck.
  const std::string netlist = temp.write(
      "tb.cir", "t\n.include models.inc\n.param r=1k\n\nr1 a 0 {r}\nq1 a b\n.op\n.end\n");
  const CaseDeck deck(read_netlist_or_throw(netlist, SimulatorKind::NGSPICE));
  struct Row {
    const char* label;
    CaseChoices choices;
    std::string faulty;    // the deck's text of the line ngspice names
    std::string expected;  // its message as the user reads it
  };
  CaseChoices sets_c;
  sets_c.parameters["c"] = 2e-9;
  const Row rows[] = {
      {"after the include", CaseChoices{}, "q1 a b", "Error on line 6 or its substitute"},
      {"after an inlined include", sets_c, "q1 a b", "Error on line 6 or its substitute"},
      {"in the inlined file", sets_c, ".param c=2.00000000000000012e-09",
       "Error on line 2 of " + models + " or its substitute"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<DeckLineOrigin> origins;
    const std::vector<std::string> lines = deck.lines_for(row.choices, &origins);
    ASSERT_EQ(origins.size(), lines.size());
    std::size_t number = 0;
    for (std::size_t i = 0; i < lines.size() && number == 0; ++i) {
      if (lines[i].rfind(row.faulty, 0) == 0) number = i + 1;
    }
    ASSERT_NE(number, 0u);
    EXPECT_EQ(name_user_lines("Error on line " + std::to_string(number) + " or its substitute", origins,
                              deck.netlist_path()),
              row.expected);
  }
  // A line number past the deck, and no number at all, stay as they are.
  EXPECT_EQ(name_user_lines("line 999 and line x", {}, netlist), "line 999 and line x");
}

}  // namespace
}  // namespace cvn

namespace cvn {
namespace {

// Given a folder, a `.lib FILE SECTION` line reads a library of that section
// alone: the library's other sections are never read, its includes are
// absolute and a nested `.lib` reads a section library in turn. What cannot
// be written so stays a `.lib` line, for ngspice to read or to report.
TEST(CaseDeckLines, ALibraryLineReadsALibraryOfItsSectionAlone) {
  testing::TempDir temp;
  temp.write("pdk/models.inc", "* models\n");
  temp.write("pdk/corners.lib",
             "* corners\n.lib common\n.param vdd=1.8\n.endl common\n"
             ".LIB Fast\n.param k=2\n+ m=3\n.include models.inc\n.lib 'corners.lib' common\n.endl fast\n"
             ".lib slow\n.param k=1\n.endl slow\n.lib broken\n.lib corners.lib none\n.endl broken\n");
  const std::string netlist = temp.write("tb.cir", "t\n.lib pdk/corners.lib slow\nr1 a 0 {k}\n.op\n.end\n");
  const CaseDeck deck(read_netlist_or_throw(netlist, SimulatorKind::NGSPICE));
  const std::string library = temp.file("pdk/corners.lib");
  const std::string folder = temp.file("slot");
  struct Row {
    const char* section;
    std::vector<std::string> texts;  // the section libraries, nested ones first, the deck's last
  };
  const std::string common =
      "* section common of " + library + ", lines 2 to 4\n.lib common\n.param vdd=1.8\n.endl common\n";
  const Row rows[] = {
      {"fast", {common, "* section fast of " + library + ", lines 5 to 10\n.lib fast\n.param k=2\n+ m=3\n" +
                            ".include \"" + temp.path() + "/pdk/models.inc\"\n.lib \"@common\" common\n.endl fast\n"}},
      {"slow", {"* section slow of " + library + ", lines 11 to 13\n.lib slow\n.param k=1\n.endl slow\n"}},
      {"broken", {"* section broken of " + library + ", lines 14 to 16\n.lib broken\n.lib \"" + library +
                  "\" none\n.endl broken\n"}},
      {"missing", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.section);
    CaseChoices choices;
    choices.libraries.push_back(LibraryChoice{"", row.section});
    std::vector<SectionLibrary> libraries;
    std::string text;
    for (const std::string& line : deck.lines_for(choices, nullptr, folder, &libraries)) text += line + "\n";
    ASSERT_EQ(libraries.size(), row.texts.size());
    const std::string read = row.texts.empty() ? library : libraries.back().path;
    EXPECT_NE(text.find(".lib \"" + read + "\" " + row.section + "\n"), std::string::npos) << text;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
      EXPECT_EQ(libraries[i].path.rfind(folder + "/section-", 0), 0u) << libraries[i].path;
      std::string expected = row.texts[i];
      if (i == 1) expected.replace(expected.find("@common"), 7, libraries[0].path);
      EXPECT_EQ(libraries[i].text, expected);
    }
    // Without a folder the deck reads the library itself.
    text.clear();
    for (const std::string& line : deck.lines_for(choices)) text += line + "\n";
    EXPECT_NE(text.find(".lib \"" + library + "\" " + row.section + "\n"), std::string::npos) << text;
  }
  // The same section gives the same file, another section another.
  auto first_library = [&](const char* section) {
    CaseChoices choices;
    choices.libraries.push_back(LibraryChoice{"", section});
    std::vector<SectionLibrary> libraries;
    (void)deck.lines_for(choices, nullptr, folder, &libraries);
    return libraries.back().path;
  };
  EXPECT_EQ(first_library("slow"), first_library("slow"));
  EXPECT_NE(first_library("slow"), first_library("fast"));
  // ngspice fails any section's load when another section includes a missing file: the
  // `.lib` line stays, for ngspice to say so.
  temp.write("pdk/gaps.lib", ".lib slow\n.param k=1\n.endl slow\n.lib other\n.include gone.inc\n.endl other\n");
  const std::string gaps = temp.write("gaps.cir", "t\n.lib pdk/gaps.lib slow\nr1 a 0 {k}\n.op\n.end\n");
  const CaseDeck gaps_deck(read_netlist_or_throw(gaps, SimulatorKind::NGSPICE));
  std::vector<SectionLibrary> none;
  std::string gaps_text;
  for (const std::string& line : gaps_deck.lines_for(CaseChoices{}, nullptr, folder, &none)) gaps_text += line + "\n";
  EXPECT_TRUE(none.empty());
  EXPECT_NE(gaps_text.find(".lib \"" + temp.file("pdk/gaps.lib") + "\" slow\n"), std::string::npos) << gaps_text;
}

}  // namespace
}  // namespace cvn

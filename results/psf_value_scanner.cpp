/*
 * Walks a PSF ASCII file line by line and yields its value entries one call at a time. Before
 * VALUE, read_trace_line records the groups that hold a looked-for name, with the position of each
 * such member. After it, next() matches a row's name against those groups and counts the unnamed
 * rows that follow, while emit_pending turns the current row into one entry per matching member.
 * The group list stops changing at VALUE, which keeps the active_ pointer into it valid.
 */
#include "results/psf_value_scanner.h"

#include <charconv>
#include <utility>

#include "results/number_parser.h"

namespace cvn::parse {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A quoted name at the start of a trimmed line and what follows it.
bool split_quoted_name(std::string_view line, std::string_view& name, std::string_view& rest) noexcept {
  if (line.empty() || line.front() != '"') return false;
  const std::size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return false;
  name = line.substr(1, close - 1);
  rest = line.substr(close + 1);
  return true;
}

// The member count of a group declaration's rest: GROUP <n>.
bool parse_group_count(std::string_view rest, std::size_t& count) noexcept {
  const char* p = skip_stream_space(rest.data(), rest.data() + rest.size());
  const char* const last = rest.data() + rest.size();
  constexpr std::string_view keyword = "GROUP";
  // At least one character must follow the keyword and it must be a space, so "GROUP 3" passes
  // while "GROUPS" and an ordinary type word such as "V" do not.
  if (static_cast<std::size_t>(last - p) <= keyword.size() ||
      std::string_view(p, keyword.size()) != keyword || !is_stream_space(p[keyword.size()])) {
    return false;
  }
  p = skip_stream_space(p + keyword.size(), last);
  const auto [end, ec] = std::from_chars(p, last, count);
  return ec == std::errc{} && end != p;
}

}  // namespace

PsfValueScanner::PsfValueScanner(std::vector<std::string_view> member_names)
    : member_names_(std::move(member_names)) {}

bool PsfValueScanner::open(const std::string& path) noexcept { return reader_.open(path); }

void PsfValueScanner::close_group() {
  // group_open_ implies that groups_ is not empty, so back() is valid here. A group without hits
  // is dropped, and its rows later go through as ordinary lines.
  if (group_open_ && groups_.back().hits.empty()) groups_.pop_back();
  group_open_ = false;
}

void PsfValueScanner::read_trace_line(std::string_view line) {
  if (prop_depth_ > 0) {
    // Inside a PROP( ... ) block of a trace: its lines name properties, not traces.
    if (line == ")") {
      --prop_depth_;
    } else if (ends_with(line, "PROP(")) {
      ++prop_depth_;
    }
    return;
  }
  std::string_view name;
  std::string_view rest;
  if (split_quoted_name(line, name, rest)) {
    std::size_t count = 0;
    if (parse_group_count(rest, count)) {
      close_group();
      if (count > 0) {
        groups_.push_back(Group{std::string(name), count, 0, {}});
        group_open_ = true;
      }
    } else if (group_open_) {
      Group& group = groups_.back();
      // Every member takes a position, wanted or not, as the rows are matched by count: in a group
      // a, b, c with only b looked for, the single hit has position 1.
      const std::size_t position = group.size++;
      for (const std::string_view wanted : member_names_) {
        if (wanted == name) group.hits.push_back(Hit{position, wanted});
      }
      if (group.size == group.declared) close_group();
    }
  }
  // Tested after the name, so a line such as "a" "V" PROP( still counts as a member before its
  // block is skipped.
  if (ends_with(line, "PROP(")) ++prop_depth_;
}

bool PsfValueScanner::emit_pending(PsfValueView& entry) noexcept {
  while (pending_ && pending_next_ < active_->hits.size()) {
    const Hit& hit = active_->hits[pending_next_++];
    if (hit.position == position_) {
      entry = pending_value_;
      entry.name = hit.name;
      return true;
    }
  }
  pending_ = false;
  return false;
}

bool PsfValueScanner::next(PsfValueView& entry) {
  // Members of the last row come out before another line is read, as the next row would overwrite
  // pending_value_.
  if (active_ != nullptr && emit_pending(entry)) return true;
  std::string_view raw;
  while (!ended_ && reader_.next(raw)) {
    const std::string_view line = trim_psf_line(raw);
    if (line == "END") {
      ended_ = true;
      break;
    }
    if (!in_value_) {
      if (line == "VALUE") {
        close_group();
        in_value_ = true;
        in_trace_ = false;
      } else if (line == "TRACE") {
        in_trace_ = true;
      } else if (in_trace_ && !member_names_.empty()) {
        read_trace_line(line);
      }
      continue;
    }
    if (active_ != nullptr && !line.empty() && line.front() != '"') {
      if (position_ + 1 < active_->size) {
        // An unnamed row of the group being read: the member at the next position.
        ++position_;
        // position_ has already moved on, so a row that does not parse loses only its own value
        // and the later rows keep their members.
        PsfValueView value;
        if (parse_psf_value_text(line, value)) {
          pending_value_ = value;
          pending_next_ = 0;
          pending_ = true;
          if (emit_pending(entry)) return true;
        }
        continue;
      }
      active_ = nullptr;  // more unnamed rows than members: no longer the group's
      continue;
    }
    if (line.empty()) continue;
    active_ = nullptr;
    pending_ = false;
    PsfValueView value;
    if (!parse_psf_value_line(line, value)) continue;
    for (const Group& group : groups_) {
      if (group.name == value.name) {
        // The group row carries the first member; the rows after it the others.
        active_ = &group;
        position_ = 0;
        pending_value_ = value;
        pending_next_ = 0;
        pending_ = true;
        break;
      }
    }
    entry = value;
    return true;
  }
  return false;
}

}  // namespace cvn::parse

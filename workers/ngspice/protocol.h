#pragma once

// The protocol between a host and its ngspice worker: length-framed binary
// messages over two pipes (commands host -> worker, replies worker -> host),
// kept off the standard streams, which the ngspice library may use itself.
//
// A frame is a 12-byte header (magic, type, payload length; little-endian
// u32 each) followed by the payload. Payload fields are appended in order:
// u8, u32, u64, f64 (IEEE bits as u64), strings (u32 length + bytes) and
// arrays of doubles (u64 count + raw doubles). Header-only: the worker and
// the host session include it both.
//
// Exchange: the worker starts with HELLO (u8 ok, string version, string
// error, u32 protocol version). Then per case the host sends RUN (RunRequest
// below: u64 case number, u32 count, count x {string name, f64 value},
// string case folder, u8 write a rawfile) and the worker
// answers with any number of LOG frames (string line) and LOAD frames (u8
// 1: a load of the circuit, netlist and libraries, begins; 0: it ended; the
// host times a load by a limit of its own, which the case's does not
// include), then one RESULT
// (u8 outcome, string message, u64 nanoseconds the circuit took to load,
// u64 nanoseconds its analyses ran, the same two as u64 nanoseconds of CPU
// time, u64 nanoseconds reading the plots took,
// u64 nanoseconds the cleanup after the case before took (0 for the first),
// u8 where the values are (1: in the shared region, shared_vectors.h;
// 0: in this frame), u64 bytes of values in the shared region,
// u32 plots, per plot {string name, string title, string scale, u8 complex,
// u32 vectors, per vector {string name, string type, u8 complex, doubles}},
// u32 missing measures, per measure {string name, string ngspice's reason}).
// With the values in the shared region, a vector's doubles are its u64
// count only; its values follow the vector before it there, from offset 0.
// Between a RESULT and the next RUN the worker sends nothing. QUIT (empty)
// ends the worker.
//
// The worker is started as `corvantide-ngspice-worker <netlist> [--vectors
// <name>...]`: with --vectors, a result holds only the named vectors
// (ngspice's own names, "v(x)" standing for "x", in any case), each plot's
// scale when one of its vectors is kept, and every one-point vector (.meas
// results, an operating point); without, every vector.

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <errno.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

namespace cvn::worker_protocol {

inline constexpr std::uint32_t kMagic = 0x574E5643u;  // "CVNW" as little-endian bytes
// Changes whenever a frame's layout does; a host and a worker from different
// builds then part with a clear message instead of misreading each other.
inline constexpr std::uint32_t kProtocolVersion = 5;
inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::uint32_t kMaxPayloadBytes = 1u << 31;
// The descriptors the worker finds its pipes on.
inline constexpr int kCommandFd = 3;
inline constexpr int kReplyFd = 4;

enum class FrameType : std::uint32_t {
  HELLO = 1,
  RUN = 2,
  LOG = 3,
  RESULT = 4,
  QUIT = 5,
  LOAD = 6,
};

// How a case ended inside the worker.
enum class Outcome : std::uint8_t {
  OK = 0,
  FAILED = 1,    // ngspice reported an error or a vector is missing; the worker stays usable
  UNUSABLE = 2,  // the library signalled its controlled exit; the worker exits after the reply
};

// Appends payload fields.
class Writer {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
  }
  void u64(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) u8(static_cast<std::uint8_t>(value >> shift));
  }
  void f64(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    u64(bits);
  }
  void str(const std::string& text) {
    u32(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
  }
  // Raw doubles in host order; both ends run on the same machine.
  void doubles(const double* values, std::size_t count) {
    u64(count);
    bytes_.append(reinterpret_cast<const char*>(values), count * sizeof(double));
  }
  // The same on the wire, but the values are not copied: they are sent from
  // where they are by write_frame(), and must stay there until then.
  void doubles_in_place(const double* values, std::size_t count) {
    u64(count);
    if (count == 0) return;
    in_place_.push_back(InPlace{bytes_.size(), values, count * sizeof(double)});
    in_place_bytes_ += count * sizeof(double);
  }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() + in_place_bytes_; }
  // The frame: header and payload.
  [[nodiscard]] std::string frame(FrameType type) const {
    std::string frame = header(type);
    std::size_t copied = 0;
    for (const InPlace& piece : in_place_) {
      frame.append(bytes_, copied, piece.offset - copied);
      frame.append(reinterpret_cast<const char*>(piece.data), piece.bytes);
      copied = piece.offset;
    }
    frame.append(bytes_, copied, std::string::npos);
    return frame;
  }
  // Writes the frame to fd with as few system calls as it takes, after the
  // bytes in prefix (other frames, already encoded). False with errno set.
  [[nodiscard]] bool write_frame(int fd, FrameType type, const std::string& prefix = {}) const;
  void clear() {
    bytes_.clear();
    in_place_.clear();
    in_place_bytes_ = 0;
  }

 private:
  struct InPlace {
    std::size_t offset;  // in bytes_, where the values go
    const double* data;
    std::size_t bytes;
  };
  [[nodiscard]] std::string header(FrameType type) const {
    Writer header;
    header.u32(kMagic);
    header.u32(static_cast<std::uint32_t>(type));
    header.u32(static_cast<std::uint32_t>(size()));
    return std::move(header.bytes_);
  }

  std::string bytes_;
  std::vector<InPlace> in_place_;
  std::size_t in_place_bytes_ = 0;
};

// Doubles at any byte position, read one by one (no alignment needed).
struct UnalignedDoubles {
  using iterator_category = std::forward_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;
  const char* at = nullptr;

  double operator*() const noexcept {
    double value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  UnalignedDoubles& operator++() noexcept {
    at += sizeof(double);
    return *this;
  }
  UnalignedDoubles operator++(int) noexcept {
    UnalignedDoubles before = *this;
    at += sizeof(double);
    return before;
  }
  friend difference_type operator-(UnalignedDoubles a, UnalignedDoubles b) noexcept {
    return (a.at - b.at) / static_cast<difference_type>(sizeof(double));
  }
  friend bool operator==(UnalignedDoubles a, UnalignedDoubles b) noexcept { return a.at == b.at; }
};

// Reads payload fields; after a read past the end, ok() is false and every
// further read returns zero or empty.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit Reader(const std::string& payload) : Reader(payload.data(), payload.size()) {}

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return static_cast<std::uint8_t>(data_[position_ - 1]);
  }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= std::uint32_t{u8()} << shift;
    return value;
  }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 8) value |= std::uint64_t{u8()} << shift;
    return value;
  }
  double f64() {
    const std::uint64_t bits = u64();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::string str() {
    const std::uint32_t length = u32();
    if (!take(length)) return {};
    return std::string(data_ + position_ - length, length);
  }
  std::vector<double> doubles() {
    const std::uint64_t count = u64();
    if (count > (size_ - position_) / sizeof(double)) {
      ok_ = false;
      return {};
    }
    const char* first = data_ + position_;
    (void)take(static_cast<std::size_t>(count) * sizeof(double));
    // One pass from the payload into the vector, without clearing it first.
    return std::vector<double>(UnalignedDoubles{first},
                               UnalignedDoubles{first + count * sizeof(double)});
  }
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] bool at_end() const noexcept { return position_ == size_; }

 private:
  bool take(std::size_t count) {
    if (!ok_ || count > size_ - position_) {
      ok_ = false;
      return false;
    }
    position_ += count;
    return true;
  }

  const char* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

struct Header {
  std::uint32_t magic = 0;
  FrameType type = FrameType::QUIT;
  std::uint32_t length = 0;
};

// Decodes the 12 header bytes; false for a wrong magic or an oversized payload.
[[nodiscard]] inline bool decode_header(const char* bytes, Header* header) {
  Reader reader(bytes, kHeaderBytes);
  header->magic = reader.u32();
  header->type = static_cast<FrameType>(reader.u32());
  header->length = reader.u32();
  return header->magic == kMagic && header->length <= kMaxPayloadBytes;
}

// Writes all bytes, repeating on interruption and short writes. False with errno set.
[[nodiscard]] inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Writes all the pieces, repeating on interruption and short writes. The
// pieces are consumed (advanced) as they are written. False with errno set.
[[nodiscard]] inline bool write_all_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t written = ::writev(fd, &pieces[first], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    while (left > 0 && first < pieces.size()) {
      iovec& piece = pieces[first];
      const std::size_t taken = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      left -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return true;
}

inline bool Writer::write_frame(int fd, FrameType type, const std::string& prefix) const {
  const std::string head = header(type);
  std::vector<iovec> pieces;
  pieces.reserve(3 + 2 * in_place_.size());
  auto add = [&pieces](const void* data, std::size_t bytes) {
    if (bytes > 0) pieces.push_back(iovec{const_cast<void*>(data), bytes});
  };
  add(prefix.data(), prefix.size());
  add(head.data(), head.size());
  std::size_t copied = 0;
  for (const InPlace& piece : in_place_) {
    add(bytes_.data() + copied, piece.offset - copied);
    add(piece.data, piece.bytes);
    copied = piece.offset;
  }
  add(bytes_.data() + copied, bytes_.size() - copied);
  return write_all_pieces(fd, pieces);
}

// Reads exactly size bytes (blocking). False at end of file (errno 0) or on error.
[[nodiscard]] inline bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = 0;
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// RUN's payload as a type, encoded by the host and decoded by the worker
// with the pair below: u64 case number, u32 count, count x {string name, f64
// value}, string case folder, u8 write a rawfile.
struct RunRequest {
  std::uint64_t case_number = 0;  // the host's count, for its bookkeeping
  std::vector<std::pair<std::string, double>> values;  // as the case names them
  std::string run_dir;  // the case's own folder (absolute)
  bool write_rawfile = false;
};

inline void encode(const RunRequest& request, Writer& payload) {
  payload.u64(request.case_number);
  payload.u32(static_cast<std::uint32_t>(request.values.size()));
  for (const auto& [name, value] : request.values) {
    payload.str(name);
    payload.f64(value);
  }
  payload.str(request.run_dir);
  payload.u8(request.write_rawfile ? 1 : 0);
}

// False for a payload cut short or with bytes left over.
[[nodiscard]] inline bool decode(Reader& payload, RunRequest* request) {
  request->case_number = payload.u64();
  const std::uint32_t count = payload.u32();
  request->values.clear();
  for (std::uint32_t i = 0; i < count && payload.ok(); ++i) {
    std::string name = payload.str();
    const double value = payload.f64();
    request->values.emplace_back(std::move(name), value);
  }
  request->run_dir = payload.str();
  request->write_rawfile = payload.u8() != 0;
  return payload.ok() && payload.at_end();
}

// RESULT's payload begins with this head, encoded by the worker and decoded
// by the host with the pair below: u8 outcome, string message, six u64
// nanosecond counts, u8 values in the shared region, u64 their bytes. The
// plots follow (u32 count, each {string name, title, scale, u8 complex, u32
// vectors, each {string name, type, u8 complex, then u64 doubles in the
// region, or the doubles in the payload}}), then the missing measures.
struct ResultHead {
  Outcome outcome = Outcome::OK;
  std::string message;  // why the case failed; "" for OK
  std::uint64_t load_ns = 0;      // loading or rebuilding the circuit, wall
  std::uint64_t run_ns = 0;       // the analyses and control sections, wall
  std::uint64_t load_cpu_ns = 0;  // the same on the CPU
  std::uint64_t run_cpu_ns = 0;
  std::uint64_t read_ns = 0;              // finding the plots, writing a rawfile
  std::uint64_t previous_cleanup_ns = 0;  // cleaning up after the case before
  bool in_region = false;         // the vectors' values are in the shared region
  std::uint64_t region_bytes = 0;  // how many bytes of it they take
};

inline void encode(const ResultHead& head, Writer& payload) {
  payload.u8(static_cast<std::uint8_t>(head.outcome));
  payload.str(head.message);
  for (std::uint64_t count : {head.load_ns, head.run_ns, head.load_cpu_ns, head.run_cpu_ns,
                              head.read_ns, head.previous_cleanup_ns}) {
    payload.u64(count);
  }
  payload.u8(head.in_region ? 1 : 0);
  payload.u64(head.region_bytes);
}

// False for a payload cut short or an outcome it does not know.
[[nodiscard]] inline bool decode(Reader& payload, ResultHead* head) {
  const std::uint8_t outcome = payload.u8();
  if (outcome > static_cast<std::uint8_t>(Outcome::UNUSABLE)) return false;
  head->outcome = static_cast<Outcome>(outcome);
  head->message = payload.str();
  for (std::uint64_t* count : {&head->load_ns, &head->run_ns, &head->load_cpu_ns, &head->run_cpu_ns,
                               &head->read_ns, &head->previous_cleanup_ns}) {
    *count = payload.u64();
  }
  head->in_region = payload.u8() != 0;
  head->region_bytes = payload.u64();
  return payload.ok();
}

// The end of RESULT's payload: the measures that failed, each with
// ngspice's reason (u32 count, count x {string name, string reason}).
using MissingMeasures = std::vector<std::pair<std::string, std::string>>;

inline void encode(const MissingMeasures& missing, Writer& payload) {
  payload.u32(static_cast<std::uint32_t>(missing.size()));
  for (const auto& [name, reason] : missing) {
    payload.str(name);
    payload.str(reason);
  }
}

// False for a payload cut short or with bytes left over.
[[nodiscard]] inline bool decode(Reader& payload, MissingMeasures* missing) {
  const std::uint32_t count = payload.u32();
  missing->clear();
  for (std::uint32_t i = 0; i < count && payload.ok(); ++i) {
    std::string name = payload.str();
    std::string reason = payload.str();
    missing->emplace_back(std::move(name), std::move(reason));
  }
  return payload.ok() && payload.at_end();
}

}  // namespace cvn::worker_protocol

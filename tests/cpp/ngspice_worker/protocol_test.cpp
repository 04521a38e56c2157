/*
 * Checks that a run request survives encoding and decoding unchanged, and that a payload of the
 * wrong length is refused. The tests encode a request, drop the frame header and hand the rest to
 * the decoder, as it reads payloads only.
 */
#include "workers/ngspice/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace cvn::worker_protocol {
namespace {

// The frame starts with a header of kHeaderBytes, which decode() does not expect, so it is cut off
// here.
std::string encoded(const RunRequest& request) {
  Writer payload;
  encode(request, payload);
  return payload.frame(FrameType::RUN).substr(kHeaderBytes);
}

// Comparing with == would fail for a NaN that came back intact and would pass for -0.0 that came
// back as 0.0, so the bytes are compared.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(WorkerProtocol, RunRequestsRoundTripBitForBit) {
  struct Row {
    const char* label;
    RunRequest request;
  };
  const Row rows[] = {
      {"no values", {0, {}, "", false}},
      {"values as a case gives them",
       {7, {{"r", 1e3}, {"c", 1.0 / 3.0 * 1e-9}, {"lib=tt_mm", 0.0}, {"seed", 2147483647.0}},
        "/tmp/slot 1/run", true}},
      {"every double",
       {std::numeric_limits<std::uint64_t>::max(),
        {{"neg_zero", -0.0}, {"tiny", std::numeric_limits<double>::denorm_min()},
         {"huge", std::numeric_limits<double>::max()}, {"inf", -std::numeric_limits<double>::infinity()},
         {"nan", std::numeric_limits<double>::quiet_NaN()}},
        "/", false}},
      {"names and folders in any bytes", {1, {{std::string("a\0b", 3), 1.5}, {"\xc3\xa9t\xc3\xa9", 2.5}},
                                          std::string("x\ny\0z", 5), true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string payload = encoded(row.request);
    Reader reader(payload);
    RunRequest back;
    ASSERT_TRUE(decode(reader, &back));
    EXPECT_EQ(back.case_number, row.request.case_number);
    EXPECT_EQ(back.run_dir, row.request.run_dir);
    EXPECT_EQ(back.write_rawfile, row.request.write_rawfile);
    ASSERT_EQ(back.values.size(), row.request.values.size());
    for (std::size_t i = 0; i < back.values.size(); ++i) {
      EXPECT_EQ(back.values[i].first, row.request.values[i].first);
      EXPECT_TRUE(same_bits(back.values[i].second, row.request.values[i].second)) << i;
    }
  }
}

TEST(WorkerProtocol, RunRequestsCutShortOrTooLongAreRefused) {
  const std::string payload = encoded({3, {{"r", 1e3}, {"c", 1e-9}}, "/tmp/run", true});
  // Tries each proper prefix from zero bytes up, so a cut inside a number, a name or the last flag
  // is covered.
  for (std::size_t length = 0; length < payload.size(); ++length) {
    SCOPED_TRACE(length);
    Reader reader(payload.data(), length);
    RunRequest back;
    EXPECT_FALSE(decode(reader, &back));
  }
  // One byte left over after a complete request must also make decoding fail.
  const std::string longer = payload + '\0';
  Reader reader(longer);
  RunRequest back;
  EXPECT_FALSE(decode(reader, &back));
}

}  // namespace
}  // namespace cvn::worker_protocol

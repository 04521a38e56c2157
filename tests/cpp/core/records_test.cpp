/*
 * Pins the text and numeric forms of the core enums and the default, success, failure and error
 * shapes of the result records. The enum tests compare each value's string or number, so a renamed
 * or renumbered enumerator shows up as a mismatch. The record tests build their values directly
 * and look at fields, with no simulator or worker involved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/enums.h"
#include "core/result.h"
#include "core/task_result.h"

namespace cvn {
namespace {

TEST(StatusText, EveryStatusAndOutOfRange) {
  struct Row {
    std::string text;
    std::string expected;
  };
  // The casts step outside the named values: EXCEPTION is 5, so 6 is the first number past it, and
  // -1 lies below the range. Such values must still give a text. ResultFormat::UNKNOWN prints the
  // same "unknown", so the text alone does not tell it from a bad value.
  const Row rows[] = {
      {to_string(TaskStatus::SUCCESS), "success"},
      {to_string(TaskStatus::SIMULATION_FAILED), "simulation_failed"},
      {to_string(TaskStatus::STARTUP_FAILED), "startup_failed"},
      {to_string(TaskStatus::TIMEOUT), "timeout"},
      {to_string(TaskStatus::TRANSPORT_FAILURE), "transport_failure"},
      {to_string(TaskStatus::EXCEPTION), "exception"},
      {to_string(static_cast<TaskStatus>(6)), "unknown"},
      {to_string(static_cast<TaskStatus>(-1)), "unknown"},
      {to_string(ResultStatus::OK), "ok"},
      {to_string(ResultStatus::DIRECTORY_NOT_FOUND), "directory_not_found"},
      {to_string(ResultStatus::FILE_NOT_FOUND), "file_not_found"},
      {to_string(ResultStatus::SIGNAL_NOT_FOUND), "signal_not_found"},
      {to_string(ResultStatus::UNSUPPORTED_FORMAT), "unsupported_format"},
      {to_string(ResultStatus::PARSE_ERROR), "parse_error"},
      {to_string(ResultStatus::INVALID_INPUT), "invalid_input"},
      {to_string(static_cast<ResultStatus>(7)), "unknown"},
      {to_string(static_cast<ResultStatus>(-1)), "unknown"},
      {to_string(ResultFormat::UNKNOWN), "unknown"},
      {to_string(ResultFormat::PSF_ASCII), "psf_ascii"},
      {to_string(ResultFormat::BIN_PSF), "bin_psf"},
      {to_string(ResultFormat::PSFXL), "psfxl"},
      {to_string(ResultFormat::NSPICE_WRDATA), "nspice_wrdata"},
      {to_string(static_cast<ResultFormat>(7)), "unknown"},
      {to_string(SimulatorKind::SPECTRE), "spectre"},
      {to_string(SimulatorKind::NGSPICE), "ngspice"},
      {to_string(NgspiceBuiltinTask::RC_AC), "rc_ac"},
      {to_string(NgspiceBuiltinTask::RC_TRAN), "rc_tran"},
      {to_string(NgspiceBuiltinTask::RESISTOR_DIVIDER_DC), "resistor_divider_dc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.text, row.expected);
  }
}

TEST(EnumValues, AreFixed) {
  // Checks the highest value listed for each type. With implicit numbering, one enumerator
  // inserted before EXCEPTION would turn its 5 into 6 and fail here.
  EXPECT_EQ(static_cast<std::int32_t>(ResultFormat::NSPICE_WRDATA), 4);
  EXPECT_EQ(static_cast<std::int32_t>(NgspiceBuiltinTask::RESISTOR_DIVIDER_DC), 2);
  EXPECT_EQ(static_cast<std::int32_t>(TaskStatus::EXCEPTION), 5);
  EXPECT_EQ(static_cast<std::int32_t>(ResultStatus::INVALID_INPUT), 6);
  EXPECT_EQ(static_cast<std::int32_t>(SimulatorKind::NGSPICE), 1);
}

TEST(TaskResult, DefaultSuccessAndFailure) {
  const TaskResult empty;
  // A record nobody filled in reads as a failure, not as a success. Its exit_code is 0 all the
  // same, so the status has to be consulted, not the code.
  EXPECT_EQ(empty.status, TaskStatus::EXCEPTION);
  EXPECT_EQ(empty.result_format, ResultFormat::UNKNOWN);
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_TRUE(empty.work_dir.empty() && empty.message.empty() && empty.detail.empty());

  const TaskResult ok = TaskResult::success("w", "d");
  EXPECT_EQ(ok.status, TaskStatus::SUCCESS);
  EXPECT_EQ(ok.work_dir, "w");
  EXPECT_EQ(ok.detail, "d");
  EXPECT_TRUE(ok.message.empty());
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.result_format, ResultFormat::UNKNOWN);

  const TaskResult failed = TaskResult::failure(TaskStatus::TIMEOUT, "w", "m", 0);
  // TIMEOUT is 3. A failure carries its text in message and leaves detail empty, the reverse of
  // success above.
  EXPECT_EQ(static_cast<int>(failed.status), 3);
  EXPECT_EQ(failed.work_dir, "w");
  EXPECT_EQ(failed.message, "m");
  EXPECT_TRUE(failed.detail.empty());
  EXPECT_EQ(TaskResult::failure(TaskStatus::SIMULATION_FAILED, "w", "", 3).exit_code, 3);
}

TEST(Result, FailedResultIsEmptyButShapeConsistent) {
  const Result<AcResponse> failed =
      make_error<AcResponse>(ResultStatus::FILE_NOT_FOUND, "missing");
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.message.empty());
  EXPECT_TRUE(failed.data.signal.empty());
  // A failed result still holds a data object, and its shape check passes.
  EXPECT_TRUE(failed.data.shape_consistent());

  const Result<double> zero = make_ok(0.0);
  // ok() follows the status and not the payload, so a value of 0.0 is a success.
  EXPECT_TRUE(zero.ok());
  EXPECT_EQ(zero.data, 0.0);

  AcResponse uneven;
  uneven.frequency_hz = {1.0, 2.0};
  uneven.real = {1.0, 2.0};
  // One short array is enough: 2 frequencies and 2 real parts against 1 imaginary part.
  uneven.imag = {1.0};
  EXPECT_FALSE(uneven.shape_consistent());
}

}  // namespace
}  // namespace cvn

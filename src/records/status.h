// The statuses the procedure's operations return to the host and to each other. A status says
// how the step goes on; the message that explains it has been logged before it is returned.
#pragma once

namespace kav {

inline constexpr int kStatusOk = 0;
// An allocation failed (after the out-of-memory message).
inline constexpr int kStatusNoMemory = 1;
// A parameter block of another type than the object block (kParmBlockObject).
inline constexpr int kStatusWrongBlock = 1;
// A ROC/AUC request was abandoned (no view of the BY group, an estimator without an estimate,
// memory): the BY group's remaining requests are not run.
inline constexpr int kStatusAbandoned = 3;
// A call without what it needs (no statements, no model description) or a failed store call.
inline constexpr int kStatusFailed = 5;
// The step cannot go on: a missing precondition or a fault of the data pass or the analysis.
inline constexpr int kStatusStop = 9;
// The statement is skipped (a model store that cannot be used), or the BY group has no
// predictor to evaluate; the step goes on.
inline constexpr int kStatusSkip = 10;
// No such parameter object: an object kind other than estimates or covariance, or a model
// without parameters.
inline constexpr int kStatusNoObject = 13;
// The stored estimates do not fit the data (their score is far from zero).
inline constexpr int kStatusMisfit = 16;
// A parameter block that the current model's store cannot serve: not an estimates or a
// covariance block, no store name to open, or no memory for its values.
inline constexpr int kStatusBadParmBlock = 2;
// The store of the current model has no model for the input's BY group: the group is not
// evaluated (its reset says so), the step goes on.
inline constexpr int kStatusNoGroupModel = 12;

}  // namespace kav

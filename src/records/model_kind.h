// The kind of model behind a predictor source (SourceNode::kind) and the orientation of its
// score: every place that scores a source or hands its score on takes the sign from here.
#pragma once

#include <cstdint>

namespace kav {

// SourceNode::kind. A node left at kModelNone is scored as a Cox model.
enum ModelKind : std::int32_t {
  kModelNone = 0,
  kModelCox = 1,    // proportional hazards: a larger x'b means a higher hazard
  kModelAft = 2,    // accelerated failure time: a larger x'b means a longer time
  kModelOther = 4,
};

// The score of a source from its linear predictor: a larger score means an earlier failure,
// so an AFT model is scored by -x'b and every other kind by x'b. Example:
// OrientedScore(kModelAft, 1.5) == -1.5.
[[nodiscard]] constexpr double OrientedScore(std::int32_t kind, double linearPredictor) {
  return kind == kModelAft ? -linearPredictor : linearPredictor;
}

}  // namespace kav

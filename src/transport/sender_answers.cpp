/*
 * Keeps the newest freshness token and its age bound, ignoring answers whose token number does not
 * rise.
 */
#include "transport/sender_answers.h"

namespace vq {

SenderAnswers::Taken SenderAnswers::take(const Answer& answer) {
  if (answer.token.number <= token_.number) return Taken::Older;
  // Asked before token_ is replaced, as the answer changes with it.
  const bool first = awaiting_first_token();
  token_ = answer.token;
  age_bound_ = std::chrono::milliseconds(answer.age_bound_ms);
  return first ? Taken::First : Taken::Newer;
}

}  // namespace vq

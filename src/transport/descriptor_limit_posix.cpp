/*
 * Reads the RLIMIT_NOFILE pair and lifts the soft value to the hard one; when setrlimit refuses,
 * `now` keeps the value found in `before`.
 */
#include <sys/resource.h>

#include "transport/descriptor_limit.h"

namespace vq {

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return result;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.now = raised.rlim_cur;
  return result;
}

}  // namespace vq

/*
 * Answers each job that is still current with a histogram or error text, from the kept outcome
 * when stack and position match.
 */
#include "app/display/histogram_worker.hpp"

#include <utility>

namespace app {

void PlaneHistogramWorker::operator()(RenderHeader job) {
  if (!job.snapshot) return;
  {
    auto state = state_->lock();
    if (!render_result_current(job, *state)) return;
  }
  const ij::core::SharedStack& stack = job.snapshot->document.stack;
  if (last_ && last_->stack.lock() == stack && last_->c == job.c && last_->z == job.z && last_->t == job.t) {
    HistogramOutcome outcome = last_->outcome;
    deliver_(std::move(job), std::move(outcome), true);
    return;
  }
  HistogramOutcome outcome;
  if (auto plane = stack->plane_at_czt(job.c, job.z, job.t))
    outcome = std::make_shared<const ij::core::PlaneHistogram>(ij::core::histogram(**plane));
  else
    outcome = plane.error().message();
  // Stored before delivery, since `stack` refers into the snapshot `job` holds and `job` is moved
  // away next. Errors are kept too, so a repeated request does not retry a failed read.
  last_ = Last{stack, job.c, job.z, job.t, outcome};
  deliver_(std::move(job), std::move(outcome), false);
}

}  // namespace app

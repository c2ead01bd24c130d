/*
 * Runs commands on one thread per lane, so calls of a lane are answered in the order they came
 * while lanes don't wait for each other. Offer either answers on the calling thread or queues the
 * call, and serve takes it from there to answer. One mutex guards the queues, their running flags
 * and closed_.
 */
#include <exception>
#include <utility>

#include "apps/desktop/shell/bridge/bridge.h"

namespace desktop::bridge {

namespace {
constexpr const char* kClosing = "the desktop is closing";
}  // namespace

Bridge::Bridge(App& app) : app_(app) {
  for (size_t lane = 1; lane < kLanes; ++lane)
    workers_[lane] = std::jthread([this, lane](std::stop_token stop) { serve(lanes_[lane], stop); });
}

Bridge::~Bridge() {
  for (auto& worker : workers_) worker.request_stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // Comes after the joins, so a call already being run gets its own answer and only those still
  // queued are rejected.
  Close();
}

void Bridge::Close() {
  std::deque<Call> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& queue : lanes_) {
      for (auto& call : queue.pending) left.push_back(std::move(call));
      queue.pending.clear();
    }
  }
  // The replies are rejected with the mutex released, so their code can't hold up or deadlock the
  // lanes. A second Close finds the queues empty and rejects nothing.
  for (auto& call : left) call.reply->Reject(kClosing);
}

bool Bridge::Offer(std::string name, nlohmann::json args, std::shared_ptr<Reply> reply) {
  if (!IsCommand(name)) return false;
  const Lane lane = LaneOf(name);
  Queue& queue = lanes_[static_cast<size_t>(lane)];
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    reply->Reject(kClosing);
    return true;
  }
  // Empty pending is not enough, as a running call has already left it. With a save_settings under
  // way, get_settings is queued behind it and so reads the settings after the save.
  if (lane == Lane::kNone || (IsQuick(name) && queue.pending.empty() && !queue.running)) {
    // Every earlier call of its lane has been answered, and only this
    // thread adds more.
    lock.unlock();
    answer({std::move(name), std::move(args), std::move(reply)});
    return true;
  }
  queue.pending.push_back({std::move(name), std::move(args), std::move(reply)});
  lock.unlock();
  queue.ready.notify_one();
  return true;
}

void Bridge::answer(const Call& call) {
  std::optional<CommandResult> result;
  try {
    result = DispatchCommand(app_, call.name, call.args);
  } catch (const std::exception& e) {
    // A command that failed this way answers like any other failure; a
    // cell it held the lock of is marked poisoned.
    result = CommandResult(orvane::errors::Fail(std::string(e.what())));
  }
  if (!result) {
    // Offer took only the 19 names.
    call.reply->Reject("command " + call.name + " not found");
  } else if (*result) {
    call.reply->Resolve(std::move(**result));
  } else {
    call.reply->Reject(result->error().Message());
  }
}

void Bridge::serve(Queue& queue, std::stop_token stop) {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mu_);
      queue.ready.wait(lock, stop, [&] { return !queue.pending.empty(); });
      // A stop wins over waiting calls: they stay in the queue for Close to reject.
      if (stop.stop_requested()) return;
      call = std::move(queue.pending.front());
      queue.pending.pop_front();
      // Set under the same lock as the pop, so Offer can't see the lane as idle between the two.
      queue.running = true;
    }
    answer(call);
    std::lock_guard lock(mu_);
    queue.running = false;
  }
}

}  // namespace desktop::bridge

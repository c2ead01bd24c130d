#include <exception>
#include <utility>

#include "apps/desktop/shell/bridge/bridge.h"

namespace desktop::bridge {

Bridge::Bridge(App& app) : app_(app), worker_([this](std::stop_token stop) { serve(stop); }) {}

namespace {
constexpr const char* kClosing = "the desktop is closing";
}  // namespace

Bridge::~Bridge() {
  worker_.request_stop();
  worker_.join();
  Close();
}

void Bridge::Close() {
  std::deque<Call> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(pending_);
  }
  for (auto& call : left) call.reply->Reject(kClosing);
}

bool Bridge::Offer(std::string name, nlohmann::json args, std::shared_ptr<Reply> reply) {
  if (!IsCommand(name)) return false;
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    reply->Reject(kClosing);
    return true;
  }
  if (pending_.empty() && !running_ && IsQuick(name)) {
    // Every earlier call has been answered, and only this thread adds more.
    lock.unlock();
    answer({std::move(name), std::move(args), std::move(reply)});
    return true;
  }
  pending_.push_back({std::move(name), std::move(args), std::move(reply)});
  lock.unlock();
  ready_.notify_one();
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

void Bridge::serve(std::stop_token stop) {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, stop, [&] { return !pending_.empty(); });
      if (stop.stop_requested()) return;
      call = std::move(pending_.front());
      pending_.pop_front();
      running_ = true;
    }
    answer(call);
    std::lock_guard lock(mu_);
    running_ = false;
  }
}

}  // namespace desktop::bridge

// A value shared between threads behind a lock of its own, with a mark that
// says a holder of the lock failed while holding it. The mark stays for the
// rest of the run; every user of a cell decides what a marked cell means to
// it.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "pkg/errors/errors.h"

namespace desktop {

// The text of the failure that Lock answers for a poisoned cell.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Cell {
 public:
  explicit Cell(T initial = T()) : value_(std::move(initial)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Holds the cell's lock for as long as it lives. When it is destroyed by
  // an exception that leaves the scope it was made in, the cell is marked
  // poisoned before the lock is released.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
    }

    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class Cell;
    explicit Guard(Cell* cell) : cell_(cell), lock_(cell->mu_), exceptions_(std::uncaught_exceptions()) {}

    Cell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Takes the lock, waiting for another holder to let go. A poisoned cell
  // answers kPoisonedLock, with the lock already released. Any thread; a
  // thread holding a guard of this cell must not call it again.
  orvane::errors::Result<Guard> Lock() {
    Guard guard(this);
    if (poisoned_) return orvane::errors::Fail(kPoisonedLock);
    return guard;
  }

  // Whether a holder failed while holding the lock. Any thread.
  bool Poisoned() {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

}  // namespace desktop

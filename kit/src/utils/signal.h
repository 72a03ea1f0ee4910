#pragma once
// Reactive values: state that others watch.
//
//   kit::Signal<int> count{0};
//   kit::Computed<bool> many([&] { return count() > 3; });
//   kit::Effect e = kit::effect([&] { label.setText(many() ? "many" : "few"); });
//
// Rules:
// - A set notifies only when the new value differs (operator==). Values that
//   must notify on every new object are held as std::shared_ptr<const T>: the
//   pointers are compared, so a new object is always a change.
// - Effects run synchronously: when set() returns, every effect that depends on
//   the signal has run (there is no batching). An effect's dependencies are the
//   values it read in its last run, collected afresh on every run.
// - A write by a running effect to a value it read does not re-run that same
//   effect, so "read A, store A normalised" settles. A change made by another
//   effect while this one runs does re-run it once it returns.
// - An effect may dispose itself (or its scope) while it runs. An effect made
//   inside another one tracks its own reads; the outer one does not own it, so
//   keep its handle in a scope that the outer one clears when it runs again.
// - An exception from an effect goes to engine::reportUncaughtError; the other
//   effects still run and the failing one keeps watching what it had read.
// - Computed values are lazy: they recompute only when read after one of their
//   dependencies changed, and they notify their readers only when their value
//   differs.
//
// Everything here belongs to the event-loop thread: there is no locking, and
// reading or writing from another thread is a bug.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit {

namespace internal {

class Observer;

// Something that can be read and watched: a signal or a computed value.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source();

 protected:
  // Records a read by the running effect or computation, if any.
  void trackRead() const;
  // Bumps the version and runs everything that depends on this value.
  void changed();
  // Brings a lazy value up to date before its version is compared.
  virtual void refresh() {}

  std::uint64_t version_ = 0;

 private:
  friend class Observer;
  friend class ComputedNode;

  mutable std::vector<Observer*> observers_;
};

// Something that reads sources and is told when they change: an effect or a
// computed value.
class Observer {
 public:
  enum class State { Clean, Check, Dirty };  // Check: a computed source may have changed

  Observer() = default;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  virtual ~Observer();

  // Called while changes propagate; must not run user code.
  virtual void mark(State state) = 0;

  void track(Source* source);
  void dropSource(Source* source);  // the source is being destroyed

 protected:
  // Between these two, reads are recorded as this observer's new dependencies.
  void beginRun();
  void endRun();
  void clearDependencies();
  // True when a dependency's value is not the one seen in the last run.
  bool dependenciesChanged();

  State state_ = State::Dirty;
  bool collecting_ = false;
  bool detached_ = false;  // disposed: reads are no longer recorded

 private:
  struct Dependency {
    Source* source;
    std::uint64_t version;
  };
  std::vector<Dependency> deps_;
  std::size_t cursor_ = 0;  // dependencies confirmed so far in the current run
};

// The untyped half of Computed<T>.
class ComputedNode : public Source, public Observer {
 public:
  void mark(State state) override;

 protected:
  void refresh() override;
  // Runs the function; true when the stored value changed.
  virtual bool evaluate() = 0;

 private:
  bool computing_ = false;
  bool notified_ = false;  // readers were told since the last refresh
};

class EffectNode;

Observer* currentObserver();
Observer* exchangeCurrentObserver(Observer* observer);

template <class T>
bool sameValue(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return false;  // no way to tell: treat every set as a change
  }
}

}  // namespace internal

// A value that effects and computed values watch.
template <class T>
class Signal final : private internal::Source {
 public:
  explicit Signal(T initial = T{}) : value_(std::move(initial)) {}

  // Tracked read: the running effect or computation depends on this signal.
  const T& get() const {
    trackRead();
    return value_;
  }
  const T& operator()() const { return get(); }
  // Untracked read.
  const T& peek() const { return value_; }

  // Notifies when the value differs from the current one.
  void set(T value) {
    if (internal::sameValue(value_, value)) return;
    value_ = std::move(value);
    changed();
  }

  // Changes the value in place and always notifies: comparing would need a
  // copy of the old value, and in-place updates are made to change something.
  template <class F>
  void update(F&& f) {
    std::forward<F>(f)(value_);
    changed();
  }

 private:
  T value_;
};

// A value derived from signals (or other computed values), recomputed lazily.
// An exception from the function reaches the reader; the next read retries.
template <class T>
class Computed final : private internal::ComputedNode {
 public:
  template <class F>
    requires std::is_invocable_r_v<T, F&>
  explicit Computed(F&& fn) : fn_(std::forward<F>(fn)) {
    if (!fn_) throw std::invalid_argument("Computed needs a function");
  }

  // Tracked read; computes first if a dependency changed since the last read.
  const T& get() const {
    auto* self = const_cast<Computed*>(this);
    try {
      self->refresh();
    } catch (...) {
      trackRead();  // so the reader retries when the inputs change
      throw;
    }
    trackRead();
    return *value_;
  }
  const T& operator()() const { return get(); }
  // Untracked read, still up to date.
  const T& peek() const {
    const_cast<Computed*>(this)->refresh();
    return *value_;
  }

 private:
  bool evaluate() override {
    T next = fn_();
    if (value_ && internal::sameValue(*value_, next)) return false;
    value_.reset();
    value_.emplace(std::move(next));
    return true;
  }

  std::function<T()> fn_;
  std::optional<T> value_;
};

// Owns a running effect; destroying or disposing the handle stops it, so a
// handle that is not kept stops the effect at once.
class [[nodiscard]] Effect {
 public:
  Effect() = default;
  Effect(Effect&& other) noexcept = default;
  Effect& operator=(Effect&& other) noexcept;
  ~Effect();

  // Stops the effect for good and releases its function. Safe from inside the
  // effect itself, and more than once.
  void dispose();
  bool isActive() const;

 private:
  friend Effect effect(std::function<void()> fn);
  explicit Effect(std::shared_ptr<internal::EffectNode> node);

  std::shared_ptr<internal::EffectNode> node_;
};

using EffectHandle = Effect;

// Runs fn at once and again whenever a value it read in its last run changes.
Effect effect(std::function<void()> fn);

// Effects that die together, e.g. everything a screen watches while it is open.
class EffectScope {
 public:
  EffectScope() = default;
  EffectScope(const EffectScope&) = delete;
  EffectScope& operator=(const EffectScope&) = delete;
  ~EffectScope();

  void add(Effect effect);
  // Disposes every effect added so far, newest first. Safe from inside one of them.
  void dispose();
  bool empty() const { return effects_.empty(); }
  std::size_t size() const { return effects_.size(); }

 private:
  std::vector<Effect> effects_;
};

// Runs f without recording what it reads as dependencies of the running effect.
template <class F>
decltype(auto) untracked(F&& f) {
  struct Restore {
    internal::Observer* saved;
    ~Restore() { internal::exchangeCurrentObserver(saved); }
  } restore{internal::exchangeCurrentObserver(nullptr)};
  return std::forward<F>(f)();
}

}  // namespace kit

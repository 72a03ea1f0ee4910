#include "kit/src/utils/signal.h"

#include <algorithm>
#include <deque>
#include <exception>

#include "engine/errors.h"

namespace kit {
namespace internal {

// An effect whose dependencies keep changing under it (two effects feeding each
// other) is stopped after this many runs in a row instead of spinning for ever.
constexpr int kMaxRounds = 100;

class EffectNode final : public Observer, public std::enable_shared_from_this<EffectNode> {
 public:
  explicit EffectNode(std::function<void()> fn) : fn_(std::move(fn)) {}

  void mark(State state) override;
  void update();
  void run();
  void dispose();
  bool isActive() const { return !detached_; }

 private:
  void releaseFunction() {
    std::function<void()> fn;
    fn.swap(fn_);  // the captures may dispose other effects: let them see a consistent node
  }

  std::function<void()> fn_;
  bool running_ = false;
};

namespace {

// Single-threaded by design: see the header.
Observer* g_observer = nullptr;    // reads are recorded as its dependencies
EffectNode* g_writer = nullptr;    // innermost effect whose function is running
std::deque<std::shared_ptr<EffectNode>> g_queue;

void flush() {
  while (!g_queue.empty()) {
    auto node = std::move(g_queue.front());
    g_queue.pop_front();
    node->update();
  }
}

void eraseObserver(std::vector<Observer*>& observers, Observer* observer) {
  auto it = std::find(observers.begin(), observers.end(), observer);
  if (it != observers.end()) observers.erase(it);
}

struct ObserverScope {
  Observer* saved;
  explicit ObserverScope(Observer* observer) : saved(std::exchange(g_observer, observer)) {}
  ~ObserverScope() { g_observer = saved; }
};

}  // namespace

Observer* currentObserver() { return g_observer; }

Observer* exchangeCurrentObserver(Observer* observer) { return std::exchange(g_observer, observer); }

// ---- Source

Source::~Source() {
  for (Observer* observer : observers_) observer->dropSource(this);
}

void Source::trackRead() const {
  if (g_observer) g_observer->track(const_cast<Source*>(this));
}

void Source::changed() {
  ++version_;
  // Marking runs no user code, so the list cannot change under the loop.
  for (Observer* observer : observers_) observer->mark(Observer::State::Dirty);
  flush();
}

// ---- Observer

Observer::~Observer() { clearDependencies(); }

void Observer::track(Source* source) {
  if (!collecting_ || detached_) return;
  // Usual case: the same reads in the same order as last time.
  if (cursor_ < deps_.size() && deps_[cursor_].source == source) {
    deps_[cursor_++].version = source->version_;
    return;
  }
  for (std::size_t i = cursor_; i-- > 0;) {
    if (deps_[i].source == source) return;  // already read in this run
  }
  for (std::size_t i = cursor_ + 1; i < deps_.size(); ++i) {
    if (deps_[i].source == source) {  // read last time too, in another order
      std::swap(deps_[cursor_], deps_[i]);
      deps_[cursor_++].version = source->version_;
      return;
    }
  }
  source->observers_.push_back(this);
  deps_.push_back({source, source->version_});
  std::swap(deps_[cursor_], deps_.back());
  ++cursor_;
}

void Observer::dropSource(Source* source) {
  for (std::size_t i = 0; i < deps_.size(); ++i) {
    if (deps_[i].source != source) continue;
    deps_.erase(deps_.begin() + static_cast<std::ptrdiff_t>(i));
    if (collecting_ && i < cursor_) --cursor_;
    return;
  }
}

void Observer::beginRun() {
  cursor_ = 0;
  collecting_ = true;
}

void Observer::endRun() {
  collecting_ = false;
  // What the run did not read again is no longer a dependency.
  for (std::size_t i = cursor_; i < deps_.size(); ++i) eraseObserver(deps_[i].source->observers_, this);
  deps_.resize(std::min(cursor_, deps_.size()));
  cursor_ = 0;
}

void Observer::clearDependencies() {
  for (const auto& dep : deps_) eraseObserver(dep.source->observers_, this);
  deps_.clear();
  cursor_ = 0;
}

bool Observer::dependenciesChanged() {
  for (std::size_t i = 0; i < deps_.size(); ++i) {
    Source* source = deps_[i].source;
    const std::uint64_t seen = deps_[i].version;
    try {
      source->refresh();
    } catch (...) {
      return true;  // the reader will meet the error itself
    }
    if (source->version_ != seen) return true;
  }
  return false;
}

// ---- ComputedNode

void ComputedNode::mark(State state) {
  if (state > state_) state_ = state;
  if (notified_) return;
  notified_ = true;
  for (Observer* observer : observers_) observer->mark(State::Check);
}

void ComputedNode::refresh() {
  notified_ = false;  // whoever asks is up to date with us after this
  if (state_ == State::Clean) return;
  if (computing_) throw std::logic_error("a computed value depends on itself");
  if (state_ == State::Check && !dependenciesChanged()) {
    state_ = State::Clean;
    return;
  }
  computing_ = true;
  bool valueChanged = false;
  {
    ObserverScope scope(this);
    beginRun();
    try {
      valueChanged = evaluate();
    } catch (...) {
      endRun();
      computing_ = false;
      state_ = State::Dirty;
      throw;
    }
    endRun();
  }
  computing_ = false;
  state_ = State::Clean;
  if (valueChanged) ++version_;
}

// ---- EffectNode

void EffectNode::mark(State state) {
  if (detached_) return;
  if (running_) {
    // Its own writes do not re-run it; anybody else's do, once it returns.
    if (g_writer != this && state > state_) state_ = state;
    return;
  }
  if (state_ != State::Clean) {
    if (state > state_) state_ = state;
    return;
  }
  state_ = state;
  g_queue.push_back(shared_from_this());
}

void EffectNode::update() {
  if (detached_ || running_ || state_ == State::Clean) return;
  if (state_ == State::Check && !dependenciesChanged() && state_ == State::Check) {
    state_ = State::Clean;
    return;
  }
  run();
}

void EffectNode::run() {
  if (detached_) return;
  auto keepAlive = shared_from_this();  // the function may drop the last handle
  for (int round = 0;; ++round) {
    if (round == kMaxRounds) {
      state_ = State::Clean;
      engine::reportUncaughtError(std::make_exception_ptr(
          std::runtime_error("an effect keeps changing its own inputs; stopped after 100 runs")));
      break;
    }
    state_ = State::Clean;
    running_ = true;
    {
      ObserverScope scope(this);
      EffectNode* savedWriter = std::exchange(g_writer, this);
      beginRun();
      try {
        fn_();
      } catch (...) {
        engine::reportUncaughtError(std::current_exception());
      }
      endRun();
      g_writer = savedWriter;
    }
    running_ = false;
    if (detached_ || state_ == State::Clean) break;
    if (state_ == State::Check && !dependenciesChanged() && state_ == State::Check) {
      state_ = State::Clean;
      break;
    }
  }
  if (detached_) releaseFunction();
}

void EffectNode::dispose() {
  if (detached_) return;
  detached_ = true;
  clearDependencies();
  state_ = State::Clean;
  if (!running_) releaseFunction();  // else run() releases it when the call returns
}

}  // namespace internal

// ---- Effect

Effect::Effect(std::shared_ptr<internal::EffectNode> node) : node_(std::move(node)) {}

Effect& Effect::operator=(Effect&& other) noexcept {
  if (this != &other) {
    dispose();
    node_ = std::move(other.node_);
  }
  return *this;
}

Effect::~Effect() { dispose(); }

void Effect::dispose() {
  if (auto node = std::move(node_)) node->dispose();
}

bool Effect::isActive() const { return node_ && node_->isActive(); }

Effect effect(std::function<void()> fn) {
  if (!fn) throw std::invalid_argument("effect needs a function");
  auto node = std::make_shared<internal::EffectNode>(std::move(fn));
  node->run();
  return Effect(std::move(node));
}

// ---- EffectScope

EffectScope::~EffectScope() { dispose(); }

void EffectScope::add(Effect effect) { effects_.push_back(std::move(effect)); }

void EffectScope::dispose() {
  auto effects = std::move(effects_);
  effects_.clear();
  while (!effects.empty()) effects.pop_back();
}

}  // namespace kit

// The full-screen text page of a 240,000-character message, drawn offscreen
// at 300 x 585, for two shapes of text: /0 one line without a break (a pasted
// blob), /1 short lines with bold, code and bullets (a pasted log).
//
//   BM_OpenFullText       the page made, pushed and its first frame drawn
//   BM_FullTextScrollStep one wheel step of the text and the frame after it,
//                         back and forth near the start
//
// Median of the repetitions is the figure. Pinned to one core for ratios:
//   taskset -c 2 build/release/bin/chat_full_text_bench
#include <benchmark/benchmark.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <memory>

#include "app/pages/chat/chat_media_viewers.h"
#include "app/src/localization.h"
#include "app/ui/page_stack.h"
#include "app/ui/windows_scaler.h"
#include "bench/bench_main.h"

namespace {

constexpr int kCharacters = 240'000;

QString textOfShape(int shape) {
  QString text;
  if (shape == 0) {
    while (text.size() < kCharacters) text += QStringLiteral("a long pasted log line that goes on, ");
  } else {
    for (int line = 0; text.size() < kCharacters; ++line) {
      text += line % 7 == 0 ? QStringLiteral("- step %1: check `node-%1` and **retry**\n").arg(line)
                            : QStringLiteral("2026-12-17 10:%1 [info] tunnel keep-alive answered in 42 ms\n").arg(line % 60);
    }
  }
  text.truncate(kCharacters);
  return text;
}

struct Stack {
  app::PageStack* pages = new app::PageStack;
  std::unique_ptr<app::WindowsScaler> scaler;
  QImage frame{300, 585, QImage::Format_ARGB32_Premultiplied};

  Stack() {
    auto* root = new QLabel;
    pages->setRoot(root);
    scaler = std::make_unique<app::WindowsScaler>(pages);
    scaler->resize(300, 585);
    scaler->show();
    QCoreApplication::processEvents();
  }
  void draw() {
    scaler->render(&frame);
    benchmark::DoNotOptimize(frame.bits());
  }
  QWidget* open(const QString& text) {
    QWidget* page = app::chat::pushFullScreenText(pages, text, QStringLiteral("bob"), 1'766'000'000'000);
    draw();
    return page;
  }
  QAbstractScrollArea* body(QWidget* page) const {
    return page->findChild<QAbstractScrollArea*>(QStringLiteral("fullScreenTextBody"));
  }
  void close() {
    pages->pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
};

Stack& stack() {
  static auto* s = new Stack;
  return *s;
}

void BM_OpenFullText(benchmark::State& state) {
  const QString text = textOfShape(static_cast<int>(state.range(0)));
  Stack& s = stack();
  for (auto _ : state) {
    s.open(text);
    state.PauseTiming();
    s.close();
    state.ResumeTiming();
  }
  state.counters["characters"] = text.size();
}
BENCHMARK(BM_OpenFullText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FullTextScrollStep(benchmark::State& state) {
  const QString text = textOfShape(static_cast<int>(state.range(0)));
  Stack& s = stack();
  QWidget* page = s.open(text);
  QScrollBar* bar = s.body(page)->verticalScrollBar();
  const int step = bar->singleStep() * QApplication::wheelScrollLines();
  // A few screens in, then wheel steps back and forth.
  bar->setValue(5 * bar->pageStep());
  s.draw();
  int direction = 1;
  for (auto _ : state) {
    bar->setValue(bar->value() + direction * step);
    direction = -direction;
    s.draw();
  }
  state.counters["step_px"] = step;
  s.close();
}
BENCHMARK(BM_FullTextScrollStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  bench::useOwnHome(home);
  QApplication application(argc, argv);
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
  return bench::runBenchmarks(argc, argv);
}

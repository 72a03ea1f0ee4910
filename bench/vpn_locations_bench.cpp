// The server-locations page with a node list of 1,000 nodes (50 countries of
// 20) and 20 favourites:
//
//   BM_BuildSections/0, /1   the sections rebuilt, flat (0) and grouped (1)
//   BM_Filter/1, /3          the search over them, one and three letters
//   BM_OpenPage              the page made, shown and its first frame drawn
//                            offscreen at 300 x 585; counter "rows" is how
//                            many rows that frame painted
//   BM_OpenBareList          a bare QListView of 1,000 text rows, the same way
//
// Median of the repetitions is the figure; compare BM_OpenPage with
// BM_OpenBareList of the same run. Pinned to one core for ratios:
//   taskset -c 2 build/release/bin/vpn_locations_bench
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QListView>
#include <QStringListModel>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "app/pages/vpn_locations_page.h"
#include "app/pages/vpn_locations_view_model.h"
#include "app/services/host_channels.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/ui/windows_scaler.h"
#include "bench/bench_main.h"
#include "engine/messenger.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"
#include "testing/scripted_host.h"

namespace {

const char* const kCountries[] = {"HK", "JP", "SG", "US", "TW", "KR", "GB", "DE", "FR", "NL", "CA", "AU", "IN",
                                  "RU", "TR", "AE", "MY", "TH", "VN", "PH", "ID", "BR", "IT", "ES", "CH", "SE",
                                  "PL", "MX", "AR", "ZA", "MO", "IE", "AT", "BE", "CZ", "DK", "FI", "NO", "PT",
                                  "GR", "HU", "RO", "UA", "IL", "SA", "EG", "NG", "KE", "CL", "NZ"};

kit::NodesValue thousandNodes() {
  VpnNodesResponse list;
  int n = 0;
  for (const char* country : kCountries) {
    CountryNodes group;
    for (int i = 0; i < 20; ++i, ++n) {
      char text[48];
      VpnNode* node = group.add_nodes();
      std::snprintf(text, sizeof text, "10.%d.%d.1", n / 20, i);
      node->set_ip(text);
      std::snprintf(text, sizeof text, "%s-%d", country, i);
      node->set_code(text);
      std::snprintf(text, sizeof text, "%s Server %d", i % 2 ? "Tokyo" : "Metro", i);
      node->set_name(text);
      node->set_countrycode(country);
      if (n % 7 == 0) {
        node->set_speedtestresult("failed");
      } else if (n % 5 != 0) {
        std::snprintf(text, sizeof text, "success,%d,%d", 1 + n % 10, 20 + (n * 37) % 400);
        node->set_speedtestresult(text);
      }
    }
    kit::putCountryNodes(list, country, group);
  }
  return std::make_shared<const VpnNodesResponse>(list);
}

void setFavourites() {
  app::User& user = app::User::instance();
  if (user.favoriteNodesSignal.peek() && !user.favoriteNodesSignal.peek()->isEmpty()) return;
  for (int i = 0; i < 20; ++i) user.toggleFavoriteNode(QString::fromLatin1(kCountries[i * 2]) + QStringLiteral("-3"));
}

void BM_BuildSections(benchmark::State& state) {
  app::User::instance().setGroupByRegions(state.range(0) != 0);
  app::VpnLocationsViewModel vm;
  for (auto _ : state) {
    vm.rebuildForBench();
    benchmark::DoNotOptimize(vm.sections.peek());
  }
  if (vm.sections.peek()->size() != 2) state.SkipWithError("favourites and countries expected");
}
BENCHMARK(BM_BuildSections)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_Filter(benchmark::State& state) {
  app::User::instance().setGroupByRegions(false);
  app::VpnLocationsViewModel vm;
  const QString query = state.range(0) == 1 ? QStringLiteral("t") : QStringLiteral("tok");
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::VpnLocationsViewModel::filter(vm.sections.peek(), query));
  }
}
BENCHMARK(BM_Filter)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// Made, shown and drawn into an image, as the offscreen platform presents a frame.
template <class Make>
void firstFrame(Make make) {
  std::unique_ptr<QWidget> widget = make();
  widget->resize(300, 585);
  widget->show();
  QImage frame(widget->size(), QImage::Format_ARGB32_Premultiplied);
  widget->render(&frame);
  benchmark::DoNotOptimize(frame.bits());
}

void BM_OpenPage(benchmark::State& state) {
  app::User::instance().setGroupByRegions(false);
  for (auto _ : state) {
    firstFrame([] { return std::make_unique<app::WindowsScaler>(new app::VpnLocationsPage(QColor::fromRgba(0xFF08CFBB))); });
  }
  // Once more to count the rows painted by one first frame.
  auto* p = new app::VpnLocationsPage(QColor::fromRgba(0xFF08CFBB));
  app::WindowsScaler scaler(p);
  scaler.resize(300, 585);
  scaler.show();
  QImage frame(scaler.size(), QImage::Format_ARGB32_Premultiplied);
  scaler.render(&frame);
  state.counters["rows"] = p->rowDelegate()->paintCount();
  state.counters["listRows"] = p->listModel()->rowCount();
}
BENCHMARK(BM_OpenPage)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_OpenBareList(benchmark::State& state) {
  QStringList texts;
  for (int i = 0; i < 1000; ++i) texts << QStringLiteral("Server %1").arg(i);
  for (auto _ : state) {
    firstFrame([&] {
      auto list = std::make_unique<QListView>();
      list->setModel(new QStringListModel(texts, list.get()));
      return list;
    });
  }
}
BENCHMARK(BM_OpenBareList)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  bench::useOwnHome(home);
  QApplication application(argc, argv);
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
  QCoro::waitFor(kit::GlobalStorage::init(home.path() + QStringLiteral("/TolvoVPN")));
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  testing_support::ScriptedHost host{platformEnd};
  app::setHostMessenger(&appEnd);
  QCoro::waitFor(app::User::initialize());
  kit::nodesSignal().set(thousandNodes());
  setFavourites();

  const int result = bench::runBenchmarks(argc, argv);
  app::setHostMessenger(nullptr);
  return result;
}
